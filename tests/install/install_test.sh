#!/usr/bin/env bash
# `cmake --install` puts the program, its man page and the bundled example
# under the prefix, and the installed program looks for missing description
# files there; `cpack -G DEB` packages the same files.
# Usage: install_test.sh BUILD_DIR INSTALL_PREFIX
set -euo pipefail
build="$1"
prefix="$2"
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
fail() { echo "FAIL: $*" >&2; exit 1; }

DESTDIR="$work/root" cmake --install "$build" >/dev/null
root="$work/root$prefix"
[ -x "$root/bin/vessimor" ] || fail "no $root/bin/vessimor"
[ -f "$root/share/man/man1/vessimor.1" ] || fail "no man page"
for ext in sts prm ldt out vals int ops; do
  [ -f "$root/share/vessimor/examples/tavrin03_b/tavrin03_b.$ext" ] || fail "no example .$ext"
done
# The man page renders without complaint where man is there.
if command -v groff >/dev/null; then
  out="$(groff -man -Tutf8 -ww "$root/share/man/man1/vessimor.1" 2>&1 >/dev/null)"
  [ -z "$out" ] || fail "groff: $out"
fi

# Its built-in search path is the example under the prefix (not yet there:
# the files sit under DESTDIR), so a run in an empty folder names it.
mkdir "$work/empty"
set +e
msg="$(cd "$work/empty" && env -u VESSIMOR_SEARCH_PATH "$root/bin/vessimor" 2>&1)"
status=$?
set -e
[ "$status" -ne 0 ] || fail "ran without description files"
expected="tavrin03_b.sts: File not found. (looked in the working directory and in $prefix/share/vessimor/examples/tavrin03_b)"
[ "$msg" = "$expected" ] || fail "expected '$expected', got '$msg'"
# Pointed at the installed example, it runs the bundled model.
(cd "$work/empty" && VESSIMOR_SEARCH_PATH="$root/share/vessimor/examples/tavrin03_b" "$root/bin/vessimor" 2>/dev/null) \
  || fail "the installed program failed on the installed example"
[ -s "$work/empty/Time" ] || fail "no Time written"

# The Debian package holds the same files.
(cd "$work" && cpack -G DEB --config "$build/CPackConfig.cmake" -B "$work/deb" >/dev/null) || fail "cpack failed"
deb="$(ls "$work"/deb/*.deb | head -1)"
listing="$(dpkg-deb -c "$deb")"
for f in "bin/vessimor" "share/man/man1/vessimor.1" "share/vessimor/examples/tavrin03_b/tavrin03_b.vals"; do
  grep -q "\.$prefix/$f\$" <<<"$listing" || fail "$f not in $deb"
done
echo "installed and packaged: $(basename "$deb")"
