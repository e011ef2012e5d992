#!/usr/bin/env bash
# Every example run as the README says, its outputs into a scratch folder
# ($VESSIMOR_EXAMPLE_OUT): each exits 0, writes what it says, and leaves the
# source tree's files as they were (git status, ignored files included,
# the same before and after).
# Usage: run_examples.sh SOURCE_DIR BUILD_DIR
set -euo pipefail
src="$(cd "$1" && pwd)"
build="$(cd "$2" && pwd)"
fail() { echo "FAIL: $*" >&2; exit 1; }
git -C "$src" rev-parse --git-dir >/dev/null 2>&1 || { echo "not a git checkout: skipped"; exit 77; }
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
export VESSIMOR_EXAMPLE_OUT="$work/out" PYTHONPATH="$build/python/package" MPLBACKEND=Agg PYTHONDONTWRITEBYTECODE=1
mkdir -p "$VESSIMOR_EXAMPLE_OUT"
before="$(git -C "$src" status --porcelain --ignored -- examples)"

cd "$work"
"$src/examples/fit/run" "$build" >fit.log 2>&1 || { cat fit.log >&2; fail "examples/fit/run"; }
for f in data.csv fit.tsv fit.json fit.png best/tavrin03_b.vals; do
  [ -s "$VESSIMOR_EXAMPLE_OUT/$f" ] || fail "examples/fit/run wrote no $f"
done
for script in "$src"/examples/python/*.py; do
  /usr/bin/python3 "$script" >"$(basename "$script").log" 2>&1 || { cat "$(basename "$script").log" >&2; fail "$script"; }
done
for f in prc.png prc_pulse_run.png period_and_phase.png; do
  [ -s "$VESSIMOR_EXAMPLE_OUT/$f" ] || fail "no $f from examples/python"
done

after="$(git -C "$src" status --porcelain --ignored -- examples)"
[ "$before" = "$after" ] || fail "the examples changed the source tree: $(diff <(echo "$before") <(echo "$after"))"
echo "every example ran; examples/ as it was"
