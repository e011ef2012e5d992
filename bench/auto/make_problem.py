#!/usr/bin/python3
"""Write the clock's AUTO-07p problem file from a description folder.

    make_problem.py FOLDER PARAMETER LEVEL START OUT.f90

FOLDER holds tavrin03_b.prm and tavrin03_b.vals (the parameter names and
values), PARAMETER is the .prm name AUTO continues as PAR(1), LEVEL the
constant light level (PAR(2)), START a file of the 23 starting states (one
value a line) or "vals" for the description's own initial values.
"""
import pathlib
import sys


def read_names(path):
    names = []
    for line in pathlib.Path(path).read_text().splitlines():
        if line.strip():
            names.append(line.split(",")[1].strip())
    return names


def read_values(path):
    values = {}
    for line in pathlib.Path(path).read_text().splitlines():
        if "=" in line:
            key, value = line.split("=", 1)
            values[key.strip()] = float(value)
    return values


def fortran_list(values):
    items = [f"{v:.17e}".replace("e", "D") for v in values]
    lines = []
    for k in range(0, len(items), 4):
        lines.append("    " + ", ".join(items[k:k + 4]))
    return ", &\n".join(lines)


def main(argv):
    if len(argv) != 6:
        sys.exit(__doc__)
    folder, parameter, level, start, out = argv[1:]
    folder = pathlib.Path(folder)
    names = read_names(folder / "tavrin03_b.prm")
    states = read_names(folder / "tavrin03_b.sts")
    values = read_values(folder / "tavrin03_b.vals")
    if len(names) != 103 or len(states) != 23:
        sys.exit(f"{folder}: expected 103 parameters and 23 states, found {len(names)} and {len(states)}")
    missing = [n for n in names + states if n not in values]
    if missing:
        sys.exit(f"{folder / 'tavrin03_b.vals'}: no value for {', '.join(missing)}")
    if parameter not in names:
        sys.exit(f"{parameter}: not a parameter of {folder / 'tavrin03_b.prm'}")
    y0 = ([values[s] for s in states] if start == "vals" else
          [float(x) for x in pathlib.Path(start).read_text().split()])
    if len(y0) != 23:
        sys.exit(f"{start}: expected 23 states, found {len(y0)}")
    template = (pathlib.Path(__file__).parent / "tavrin03_b_rhs.f90.in").read_text()
    text = (template.replace("@KP@", str(names.index(parameter) + 1))
            .replace("@VALUES@", fortran_list([values[n] for n in names]))
            .replace("@START@", fortran_list(y0))
            .replace("@LEVEL@", fortran_list([float(level)]).strip()))
    pathlib.Path(out).write_text(text)


if __name__ == "__main__":
    main(sys.argv)
