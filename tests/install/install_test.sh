#!/usr/bin/env bash
# `cmake --install` into a scratch prefix other than the configured one,
# the installed tree then moved elsewhere, and the source and build trees
# hidden (an empty file system mounted over them in a mount namespace of
# this test's own): from an empty folder every installed program runs on
# the installed example, every man page renders with `man -l` and names
# the version and the example's place, the installed Python package imports
# and simulates, the README's C++ snippet builds against the installed API
# with find_package(vessimor CONFIG REQUIRED) (and through pkg-config), and
# the README's Python snippet runs. `cpack -G DEB` packages the same pieces
# (dpkg-deb -c), its man page naming the package's own prefix.
# Usage: install_test.sh BUILD_DIR SOURCE_DIR
set -euo pipefail
fail() { echo "FAIL: $*" >&2; exit 1; }
if [ "${VESS_INSTALL_TEST_HIDDEN:-}" != 1 ]; then
  build="$(cd "$1" && pwd)"
  src="$(cd "$2" && pwd)"
else # absolute already, and hidden now
  build="$1"
  src="$2"
fi

if [ "${VESS_INSTALL_TEST_HIDDEN:-}" != 1 ]; then
  command -v unshare >/dev/null && unshare -m --propagation private true 2>/dev/null \
    || { echo "cannot make a mount namespace here (unshare -m): skipped"; exit 77; }
  work="$(mktemp -d)"
  trap 'rm -rf "$work"' EXIT
  version="$(sed -n 's/^CMAKE_PROJECT_VERSION:STATIC=//p' "$build/CMakeCache.txt")"
  configured="$(sed -n 's/^CMAKE_INSTALL_PREFIX:PATH=//p' "$build/CMakeCache.txt")"
  other="/opt/vessimor-install-test-$$"
  [ "$other" != "$configured" ] || fail "the scratch prefix is the configured one"

  DESTDIR="$work/stage" cmake --install "$build" --prefix "$other" >/dev/null
  mv "$work/stage$other" "$work/moved"
  # The sources read as they are (man doc/PAGE.1): no configure placeholder.
  for page in "$src"/doc/*.1; do
    ! grep -q "@[A-Z_]*@" "$page" || fail "$page has a configure placeholder"
  done

  # The Debian package, built now: cpack needs the build tree.
  (cd "$work" && cpack -G DEB --config "$build/CPackConfig.cmake" -B "$work/deb" >"$work/cpack.log" 2>&1) \
    || { cat "$work/cpack.log" >&2; fail "cpack failed"; }
  deb="$(ls "$work"/deb/*.deb | head -1)"
  dpkg-deb -c "$deb" | awk '{ print $NF }' | sed 's|^\./||' >"$work/deb.list"
  depends="$(dpkg-deb -f "$deb" Depends)"
  for pkg in python3-numpy python3-pandas python3-matplotlib; do
    grep -qw "$pkg" <<<"$depends" || fail "the package's Depends lack $pkg: $depends"
  done
  py="$(/usr/bin/python3 -c 'import sys; print(f"{sys.version_info[0]}.{sys.version_info[1]}")')"
  site="lib/python$py/dist-packages"
  [ "$configured" = /usr ] && site=lib/python3/dist-packages
  p="${configured#/}"
  for f in bin/vessimor bin/vessimor-clock bin/vessimor-sweep bin/vessimor-fit \
           share/man/man1/vessimor.1 share/man/man1/vessimor-clock.1 share/man/man1/vessimor-sweep.1 \
           share/man/man1/vessimor-fit.1 share/vessimor/examples/tavrin03_b/tavrin03_b.vals \
           share/vessimor/workflows/parallel/sweep-parallel share/vessimor/workflows/README.md \
           include/vessimor/driver/api.hpp include/vessimor/sweep/sweep.hpp lib/libvess_driver.a \
           lib/cmake/vessimor/vessimorConfig.cmake lib/pkgconfig/vessimor.pc \
           "$site/vessimor/__init__.py" "$site/vessimor/_version.py" "$site/vessimor/example/tavrin03_b.sts"; do
    grep -qx "$p/$f" "$work/deb.list" || fail "$p/$f not in $(basename "$deb")"
  done
  grep -q "^$p/$site/vessimor/_vessimor\..*\.so$" "$work/deb.list" || fail "no extension module in the package"
  mkdir "$work/debroot" && dpkg-deb -x "$deb" "$work/debroot"
  grep -q "$configured/share/vessimor/examples/tavrin03_b" "$work/debroot/$p/share/man/man1/vessimor.1" \
    || fail "the packaged man page does not name $configured/share/vessimor/examples/tavrin03_b"
  cp "$work/deb.list" "$build/installed/deb-contents.txt"

  # The README's snippets, and this script, read from copies: the
  # source tree is hidden from here on.
  cp "$src/README.md" "$work/README.md"
  cp "$0" "$work/test.sh"
  hide="mount -t tmpfs none '$src'"
  case "$build/" in "$src"/*) ;; *) hide="$hide && mount -t tmpfs none '$build'" ;; esac
  status=0
  unshare -m --propagation private bash -c "$hide && VESS_INSTALL_TEST_HIDDEN=1 VESS_WORK='$work' \
    VESS_OTHER='$other' VESS_VERSION='$version' VESS_PY='$py' bash '$work/test.sh' '$build' '$src'" || status=$?
  exit "$status"
fi

# --- In the mount namespace: the trees are empty folders now. ---
work="$VESS_WORK"
root="$work/moved"
[ ! -e "$src/CMakeLists.txt" ] || fail "the source tree is still visible"
[ ! -e "$build/CMakeCache.txt" ] || fail "the build tree is still visible"
export PATH="$root/bin:/usr/bin:/bin"
unset VESSIMOR_SEARCH_PATH PYTHONPATH VESSIMOR_BIN VESSIMOR_SWEEP_BIN VESSIMOR_CLOCK_BIN VESSIMOR_SOURCE_DIR
export PYTHONDONTWRITEBYTECODE=1 MPLBACKEND=Agg
example="$root/share/vessimor/examples/tavrin03_b"

# Every program on the installed example, from an empty folder.
mkdir "$work/empty" && cd "$work/empty"
vessimor 2>"$work/notes" || fail "vessimor in an empty folder: $(cat "$work/notes")"
grep -q "taken from $example\$" "$work/notes" || fail "vessimor did not take the example from $example: $(head -1 "$work/notes")"
[ -s Time ] && [ -s transcript1Peaks ] || fail "vessimor wrote no results"
vessimor-clock -q >"$work/clock.txt" || fail "vessimor-clock in the run folder"
grep -q "^transcript1 *cycling *LD" "$work/clock.txt" || fail "no clock figures: $(cat "$work/clock.txt")"
for prog in vessimor-clock vessimor-sweep vessimor-fit; do
  [ "$($prog --version | head -1 | awk '{ print $2 }')" = "$VESS_VERSION" ] || fail "$prog --version: $($prog --version)"
done
vessimor-sweep grid light_level=1:2:2 -o d.csv 2>/dev/null || fail "vessimor-sweep grid"
vessimor-sweep run d.csv --base "$example" --keep 2 --quiet --out t.tsv || fail "vessimor-sweep run"
grep -q "^# program: vessimor-sweep $VESS_VERSION commit [0-9a-f]" t.tsv || fail "provenance: $(grep program t.tsv)"
[ -f points/2/tavrin03_b.vals ] || fail "the kept point has no description"
vessimor-clock -q points/2 --tsv >/dev/null || fail "vessimor-clock on the kept point"
vessimor-clock export timecourse --every 24 --layout long -o tc.csv || fail "export"
vessimor-fit --base "$example" --data tc.csv --params transcript1_removal_rate --starts 1 --reltol 1e-4 \
  --abstol 1e-6 --maxstep 1 --quiet >/dev/null 2>&1 || fail "vessimor-fit"
# A folder named that is not a description is refused, not the example.
if vessimor-sweep run d.csv --base mY16 --quiet --out u.tsv 2>/dev/null; then fail "--base mY16 ran"; fi
[ ! -e u.tsv ] || fail "--base mY16 wrote a table"
"$root/share/vessimor/workflows/parallel/sweep-parallel" --help >/dev/null || fail "sweep-parallel --help"

# The model as SBML, by the command and from Python, when built with libSBML.
if vessimor-clock export sbml --help >/dev/null 2>&1; then
  vessimor-clock export sbml -o model.xml || fail "vessimor-clock export sbml"
  grep -q "<rateRule" model.xml || fail "export sbml wrote no rate rules"
  PYTHONPATH="$root/lib/python$VESS_PY/site-packages" /usr/bin/python3 -c \
    'import vessimor; vessimor.load().to_sbml("model-py.xml")' || fail "Description.to_sbml"
  cmp -s model.xml model-py.xml || fail "to_sbml and export sbml differ"
fi

# Man pages: rendered, with the version and the example under the prefix
# the install was made for.
for page in vessimor vessimor-clock vessimor-sweep vessimor-fit; do
  out="$(MANWIDTH=200 man -l "$root/share/man/man1/$page.1" 2>"$work/man.err")" || fail "man -l $page.1"
  [ ! -s "$work/man.err" ] || fail "man -l $page.1: $(cat "$work/man.err")"
  grep -q "vessimor $VESS_VERSION" <<<"$out" || fail "$page.1 does not name version $VESS_VERSION"
  ! grep -q "@VESSIMOR_\|PREFIX/share" <<<"$out" || fail "$page.1 has an unfilled placeholder"
done
grep -q "$VESS_OTHER/share/vessimor/examples/tavrin03_b" <<<"$(MANWIDTH=200 man -l "$root/share/man/man1/vessimor.1")" \
  || fail "vessimor.1 does not name $VESS_OTHER/share/vessimor/examples/tavrin03_b"

# The Python package from its installed folder.
site="$root/lib/python$VESS_PY/site-packages"
PYTHONPATH="$site" /usr/bin/python3 - "$site" "$VESS_VERSION" <<'PY' || fail "the installed Python package"
import sys
from pathlib import Path
import vessimor
site = Path(sys.argv[1]).resolve()
assert site in Path(vessimor.__file__).resolve().parents, vessimor.__file__
assert vessimor.__version__ == sys.argv[2], vessimor.__version__
r = vessimor.load().simulate()
assert len(r.timecourse) > 100 and len(r.peaks) > 10
try:
    vessimor.load("mY16")
except vessimor.InputError as e:
    assert "no such folder" in str(e), e
else:
    raise AssertionError("load('mY16') gave a description")
PY
# The README's Python snippet, in a folder of its own.
mkdir "$work/py" && cd "$work/py"
awk '/^```python$/ { on = 1; next } /^```$/ { on = 0 } on' "$work/README.md" >snippet.py
[ -s snippet.py ] || fail "no Python snippet in the README"
PYTHONPATH="$site" /usr/bin/python3 snippet.py >/dev/null || fail "the README's Python snippet"

# The README's C++ snippet as the body of a program built against the
# installed API by a ten-line CMake project, and once through pkg-config.
mkdir -p "$work/app" && cd "$work/app"
{
  echo '#include <cstdio>'
  awk '/^```cpp$/ { on = 1; next } /^```$/ { on = 0 } on && /^#include/' "$work/README.md"
  echo 'int main() {'
  awk '/^```cpp$/ { on = 1; next } /^```$/ { on = 0 } on && !/^#include/' "$work/README.md"
  echo '}'
} >main.cpp
grep -q "load_description" main.cpp || fail "no C++ snippet in the README"
cat >CMakeLists.txt <<'CMAKE'
cmake_minimum_required(VERSION 3.25)
project(app LANGUAGES CXX)
set(CMAKE_CXX_STANDARD 20)
find_package(vessimor CONFIG REQUIRED)
add_executable(app main.cpp)
target_link_libraries(app PRIVATE vessimor::vessimor)
CMAKE
cmake -S . -B build -DCMAKE_PREFIX_PATH="$root" -DCMAKE_BUILD_TYPE=Release >build.log 2>&1 \
  && cmake --build build -j4 >>build.log 2>&1 || { cat build.log >&2; fail "the CMake project against the installed API"; }
mkdir run && cp "$example"/tavrin03_b.* run/ && mkdir run/my-model && cp "$example"/tavrin03_b.* run/my-model/
(cd run && ../build/app >out.txt) || fail "the README's C++ snippet failed"
grep -q "transcript1: [0-9]* peaks" run/out.txt || fail "the C++ snippet printed: $(head -3 run/out.txt)"
[ -s run/my-model/Time ] || fail "the C++ snippet wrote no results"

# A program of one's own reading the working directory, run in an empty
# folder: every description file comes from the installed example, which
# the CMake package hands the program (VESSIMOR_EXAMPLE_DIR), as pkg-config's
# exampledir does; never from the hidden build tree.
mkdir -p "$work/own/empty" && cd "$work/own"
cat >main.cpp <<'CPP'
#include "driver/api.hpp"
#include <cstdio>
int main() {
    vess::LoadOptions o;
    o.warn = {};
    const vess::Description d = vess::load_description(".", o);
    for (const auto& f : d.files) std::printf("%s\n", f.path.c_str());
    return vess::run(d).rows() > 100 ? 0 : 1;
}
CPP
cp "$work/app/CMakeLists.txt" .
cmake -S . -B build -DCMAKE_PREFIX_PATH="$root" -DCMAKE_BUILD_TYPE=Release >build.log 2>&1 \
  && cmake --build build -j4 >>build.log 2>&1 || { cat build.log >&2; fail "a program reading '.' against the installed API"; }
(cd empty && ../build/app >files.txt 2>err.txt) || fail "load_description(\".\") in an empty folder: $(cat empty/err.txt)"
[ "$(grep -c "^$example/tavrin03_b\." empty/files.txt)" = 7 ] || fail "not the installed example: $(cat empty/files.txt)"
exampledir="$(PKG_CONFIG_PATH="$root/lib/pkgconfig" pkg-config --variable=exampledir vessimor)"
# shellcheck disable=SC2046
g++ -O1 -o app-pc main.cpp -DVESSIMOR_EXAMPLE_DIR="\"$exampledir\"" \
  $(PKG_CONFIG_PATH="$root/lib/pkgconfig" pkg-config --cflags --libs vessimor) || fail "a build through pkg-config"
(cd empty && ../app-pc >files-pc.txt) || fail "the pkg-config build in an empty folder"
[ "$(grep -c "/share/vessimor/examples/tavrin03_b/tavrin03_b\." empty/files-pc.txt)" = 7 ] \
  || fail "pkg-config's build did not read the installed example: $(cat empty/files-pc.txt)"
cd "$work/app"

PKG_CONFIG_PATH="$root/lib/pkgconfig" pkg-config --exists vessimor || fail "pkg-config vessimor"
# shellcheck disable=SC2046
g++ -O1 -o app-pc main.cpp $(PKG_CONFIG_PATH="$root/lib/pkgconfig" pkg-config --cflags --libs vessimor) \
  || fail "a build through pkg-config"
echo "installed under $VESS_OTHER, moved, and used with the trees hidden"
