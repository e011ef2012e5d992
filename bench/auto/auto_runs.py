# AUTO-07p's runs on the clock, under AUTO's own Python (see ./run): the
# equilibrium branch along each parameter named on the command line with its
# Hopf points, and for the first the periodic branch born at its first Hopf
# point, with periods at chosen values and any fold (LP), period doubling
# (PD) or torus point (TR). Writes reference.tsv in the working directory.
import sys

import numpy

numpy.bool = bool  # AUTO's Python still names the alias newer numpy dropped
from auto import run  # noqa: E402

def rows_of(branch, parameter, kind):
    rows = []
    for s in branch():
        ty = s["TY name"]
        if ty in ("No Label", "RG"):
            continue
        period = s["period"] if kind == "cycle" else float("nan")
        rows.append((parameter, kind, ty, s["p"], period, s["L2-NORM"] if "L2-NORM" in s.coordnames else float("nan")))
    return rows


def main(argv):
    problem, cycle_points = argv[1], [float(x) for x in argv[2].split(",")]
    parameters = argv[3:]
    rows = []
    for k, parameter in enumerate(parameters):
        name = f"{problem}_{parameter}"
        h = run(name, c=problem, ICP=[3], UZSTOP={3: 0.0}, DS=-0.05, DSMAX=0.1)
        start = h("UZ1")
        base = start["p"]
        RANGE = [0.12 * base, 2.9 * base]  # the continued parameter from 1/8 to 3 times its value
        up = run(start, ICP=[1], UZSTOP={1: RANGE}, PAR={3: 0.0}, DS=0.01)
        down = run(start, ICP=[1], UZSTOP={1: RANGE}, PAR={3: 0.0}, DS=-0.01)
        rows += rows_of(up, parameter, "equilibrium") + rows_of(down, parameter, "equilibrium")
        hopf = (up + down)("HB")
        if k == 0 and len(hopf):
            cycles = run(hopf[0], IPS=2, ICP=[1, 11], ISP=2, UZR={1: cycle_points}, UZSTOP={1: RANGE}, NMX=400,
                         DSMAX=0.1, DS=0.01)
            rows += rows_of(cycles, parameter, "cycle")
    with open("reference.tsv", "w") as out:
        out.write("parameter\tkind\tlabel\tvalue\tperiod_h\n")
        for parameter, kind, ty, value, period, _ in rows:
            out.write(f"{parameter}\t{kind}\t{ty}\t{value:.12g}\t{period:.12g}\n")


if __name__ == "__main__":
    main(sys.argv)
