#!/usr/bin/python3
"""Checks the source tree's layering from its #include lines.

Each folder may include only the folders below it (and itself). Above
driver/, callers reach the run through driver/api.hpp only: no other
driver header and nothing from state/, model/, observer/ or solver/.
Prints every offending line (file:line: what it includes, what is
allowed) and exits 1 when there is one.

    tests/layers/check_layers.py [SOURCE_DIR]
"""
import pathlib
import re
import sys

# What each folder may include besides itself.
CORE = {
    "runtime": set(),
    "state": {"runtime"},
    "model": {"runtime", "state"},
    "observer": {"runtime", "state", "model"},
    "solver": {"runtime"},
    "driver": {"runtime", "state", "model", "observer", "solver"},
}
# Layers over the API: they may include runtime/, driver/api.hpp and these.
OVER_API = {
    "analysis": set(),
    "orbit": set(),
    "sweep": {"analysis", "orbit"},
    "fit": {"analysis", "orbit", "sweep"},
    "python": {"analysis", "orbit", "sweep", "fit"},
    "bench": {"analysis", "orbit", "sweep", "fit"},
}
# The earlier solvers the stiff-set bench rebuilds from the history are
# solver code themselves.
SOLVER_CODE = ("bench/compare/baseline/",)
INCLUDE = re.compile(r'^\s*#\s*include\s+"([A-Za-z_]+)/([^"]+)"')
ALL = set(CORE) | set(OVER_API)


def problems(root):
    for path in sorted(root.rglob("*")):
        rel = path.relative_to(root).as_posix()
        if path.suffix not in (".cpp", ".hpp", ".h") or rel.startswith(("build", "tests/", "fuzz/", "tools/")):
            continue
        folder = rel.split("/", 1)[0]
        if folder not in ALL:
            continue
        for number, line in enumerate(path.read_text(errors="replace").splitlines(), 1):
            m = INCLUDE.match(line)
            if not m or m.group(1) not in ALL or m.group(1) == folder:
                continue
            target, header = m.group(1), m.group(2)
            if folder in CORE or rel.startswith(SOLVER_CODE):
                allowed = CORE.get(folder, {"runtime", "solver"})
                if target not in allowed:
                    yield f"{rel}:{number}: includes {target}/{header}; {folder}/ may include {sorted(allowed)}"
            elif target == "runtime" or target in OVER_API[folder]:
                continue
            elif target == "driver" and header == "api.hpp":
                continue
            else:
                yield (f"{rel}:{number}: includes {target}/{header}; {folder}/ may include runtime/, "
                       f"driver/api.hpp and {sorted(OVER_API[folder]) or 'nothing else'}")


def main():
    root = pathlib.Path(sys.argv[1] if len(sys.argv) > 1 else pathlib.Path(__file__).resolve().parents[2])
    found = list(problems(root))
    for p in found:
        print(p)
    if found:
        print(f"{len(found)} include(s) against the layering", file=sys.stderr)
    return 1 if found else 0


if __name__ == "__main__":
    sys.exit(main())
