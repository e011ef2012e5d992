#!/usr/bin/env bash
# `pip install .` into a virtual environment over Debian's numpy, pandas and
# matplotlib builds the package with CMake, and the installed package works
# on its own: it is imported from the environment, runs the example it
# carries, and takes missing description files from that example once the
# tree it was built from is gone.
# Usage: pip_install_test.sh SOURCE_DIR
# The tracked and untracked (not ignored) files of SOURCE_DIR are copied to a
# scratch folder and built there, so the source tree is left as it was.
set -euo pipefail
src="$(cd "$1" && pwd)"
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
fail() { echo "FAIL: $*" >&2; exit 1; }

mkdir "$work/src"
if git -C "$src" rev-parse --git-dir >/dev/null 2>&1; then
  (cd "$src" && git ls-files -z --cached --others --exclude-standard \
     | while IFS= read -r -d '' f; do [ -e "$f" ] && printf '%s\0' "$f"; done \
     | tar --null -T - -cf -) | tar -C "$work/src" -xf -
else
  tar -C "$src" --exclude='./build*' -cf - . | tar -C "$work/src" -xf -
fi

/usr/bin/python3 -m venv --system-site-packages "$work/venv"
export CMAKE_BUILD_PARALLEL_LEVEL="${CMAKE_BUILD_PARALLEL_LEVEL:-$(nproc)}"
start=$SECONDS
(cd "$work" && env -u PYTHONPATH "$work/venv/bin/pip" install --no-build-isolation --no-deps --no-input \
   --disable-pip-version-check --no-cache-dir ./src >"$work/pip.log" 2>&1) || { cat "$work/pip.log" >&2; fail "pip install failed"; }
echo "pip install took $((SECONDS - start)) s"

# A folder with only a .vals file, then nothing of the build is left to
# fall back on.
mkdir -p "$work/elsewhere/only_vals"
cp "$work/src/examples/tavrin03_b/tavrin03_b.vals" "$work/elsewhere/only_vals/"
rm -rf "$work/src"
cd "$work/elsewhere"
env -u PYTHONPATH -u VESSIMOR_SEARCH_PATH PYTHONDONTWRITEBYTECODE=1 MPLBACKEND=Agg \
    "$work/venv/bin/python" - "$work/venv" <<'PY' || fail "the installed package"
import importlib.metadata
import sys
from pathlib import Path

import vessimor
import vessimor._vessimor

venv = Path(sys.argv[1]).resolve()
for f in (vessimor.__file__, vessimor._vessimor.__file__, vessimor.EXAMPLE_FOLDER):
    assert venv in Path(f).resolve().parents, f"{f} is not in {venv}"
assert importlib.metadata.version("vessimor") == vessimor.__version__, \
    (importlib.metadata.version("vessimor"), vessimor.__version__)

d = vessimor.load()
r = d.simulate()
assert len(r.timecourse) > 100, len(r.timecourse)
try:
    d.simulate({"no_such_name": 1.0})
except vessimor.InputError as e:
    assert "no_such_name" in str(e), e
else:
    raise AssertionError("an unknown override name was accepted")

files = vessimor.load("only_vals").files.set_index("name")
assert files.loc["tavrin03_b.sts", "from_search_path"]
assert Path(files.loc["tavrin03_b.sts", "path"]).parent == vessimor.EXAMPLE_FOLDER, files
print(f"imported from {vessimor.__file__}: {len(r.timecourse)} rows")
PY
