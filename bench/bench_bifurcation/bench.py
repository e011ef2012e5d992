#!/usr/bin/python3
"""Continuation against brute force, side by side in one process, one
thread each, rounds alternated, medians reported.

diagram: the cycle's period and transcript1's min/max along
  transcript3_max_rate from the Hopf point to 8 by `vessimor.bifurcation`
  (cycles, start="hopf"), against long runs in darkness at the same
  parameter values traced to the same precision (--period-tol h in the
  period, --amp-tol relative in min/max), two ways:
  fair    each run doubled from 480 h until two successive estimates (the
          last cycle of the run and of the run before) agree to that
          precision, capped at --cap hours: what a user without the answer
          does;
  oracle  each run doubled until it agrees with the continuation's answer
          (a lower bound no brute-force user reaches).
edges: the 1:1 entrainment edges at level 1 to 0.001 h by
  `vessimor.bifurcation(kind="entrainment")` over --periods, against the
  runs' own verdicts (`vessimor.entrainment(orbit_verdict=False)`, the drift
  of runs of 40 to 160 cycles):
  fair    a 0.01 h grid over the same --periods (the range a user scans);
  oracle  a 0.01 h grid over --window h on each side of each edge, placed
          with the answer known.
tongue: the 1:1 tongue at --levels, its edges continued as curves in
  (T, level) (tongue="curves") against the edges located level by level
  (tongue="levels"); the time of each (wall: the curves' two edges and the
  levels each on a thread of their own) and the largest difference of the
  edges at the levels both give.
Both sides run at the same solver tolerances (--reltol, --abstol; the
continuation's default). --tight adds the continuation at RelTol 1e-10,
the setting of the comparison with AUTO-07p, as a column.

    PYTHONPATH=build/python/package bench/bench_bifurcation/bench.py [--rounds N] [--points N]
"""
import argparse
import statistics
import sys
import time

import numpy as np

import vessimor


def last_cycles(tc, column):
    """Period (upward crossings of the mid level, linearly interpolated)
    and min/max of the last full cycle of a time course, and the same for
    the cycle before it."""
    t = tc.index.to_numpy(float)
    x = tc[column].to_numpy(float)
    half = x[len(x) // 2:]
    level = 0.5 * (half.min() + half.max())
    up = np.nonzero((x[:-1] < level) & (x[1:] >= level))[0]
    if len(up) < 4:
        return None
    cross = t[up] + (level - x[up]) / (x[up + 1] - x[up]) * (t[up + 1] - t[up])
    out = []
    for k in (-1, -2):
        a, b = up[k - 1], up[k]
        out.append((cross[k] - cross[k - 1], x[a:b + 1].min(), x[a:b + 1].max()))
    return out


def close(a, b, args):
    return (abs(a[0] - b[0]) < args.period_tol and abs(a[1] - b[1]) < args.amp_tol * b[2] and
            abs(a[2] - b[2]) < args.amp_tol * b[2])


def run(d, v, hours, args):
    r = d.simulate({"transcript3_max_rate": v, "cycling_end": 0, "constant_light_length": 0,
                    "final_dark_length": hours}, reltol=args.reltol, abstol=args.abstol)
    return last_cycles(r.timecourse, "transcript1")


def brute_diagram(d, values, reference, args, oracle):
    """Total hours simulated, points capped unsettled, and the points whose
    answer is off the continuation's by more than the precision."""
    hours_total, unsettled, off = 0.0, 0, 0
    for v, ref in zip(values, reference):
        hours, previous = 480.0, None
        while True:
            c = run(d, v, hours, args)
            hours_total += hours
            last = c[0] if c else None
            if last is not None:
                if oracle and close(last, ref, args):
                    break
                # Two successive estimates: the run's last cycle against the
                # last cycle of the run half as long.
                if not oracle and previous is not None and close(last, previous, args):
                    off += not close(last, ref, args)
                    break
            if hours >= args.cap:
                unsettled += 1
                break
            previous = last
            hours *= 2
    return hours_total, unsettled, off


def grid(d, lo, hi, args):
    n = int(round((hi - lo) * 100)) + 1
    g = vessimor.entrainment(d, periods=f"{lo:.2f}:{lo + (n - 1) / 100:.2f}:{n}", threads=1,
                             orbit_verdict=False, reltol=args.reltol, abstol=args.abstol)
    col = g.attrs["period_column"]
    yes = g[g.entrained == "yes"][col].to_numpy(float)
    und = int((g.entrained == "undetermined").sum())
    return (float(yes.min()), float(yes.max())) if len(yes) else (np.nan, np.nan), n, und


def parse(argv):
    ap = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    ap.add_argument("--rounds", type=int, default=3)
    ap.add_argument("--points", type=int, default=200)
    ap.add_argument("--period-tol", type=float, default=1e-3)
    ap.add_argument("--amp-tol", type=float, default=1e-3)
    ap.add_argument("--cap", type=float, default=30720.0)
    ap.add_argument("--window", type=float, default=0.5)
    ap.add_argument("--periods", default="16:36")
    ap.add_argument("--reltol", type=float, default=1e-7)
    ap.add_argument("--abstol", type=float, default=1e-9)
    ap.add_argument("--tight", action="store_true", help="also the continuation at RelTol 1e-10")
    ap.add_argument("--levels", default="0.25,0.5,1,2,4", help="the tongue's light levels")
    ap.add_argument("--skip", choices=("diagram", "edges", "fair", "tongue"), action="append", default=[])
    return ap.parse_args(argv)


def diagram_round(k, d, args, tol, times, timed):
    cont = lambda **kw: vessimor.bifurcation(d, "cycles", parameter="transcript3_max_rate", range="1:8",
                                             start="hopf", points=args.points, **kw)
    # Alternate which side goes first from round to round.
    order = ["cont", "brute"] if k % 2 == 0 else ["brute", "cont"]
    df = cont(**tol)  # the reference values (untimed in the first round's brute-first order)
    cyc = df[df.kind == "cycle"]
    values = list(cyc.transcript3_max_rate)
    ref = list(zip(cyc.period_h, cyc.transcript1_min, cyc.transcript1_max))
    for side in order:
        if side == "cont":
            timed("diagram", "continuation", lambda: cont(**tol))
            if args.tight:
                timed("diagram", "tight", lambda: cont(reltol=1e-10, abstol=1e-12))
        else:
            if "fair" not in args.skip:
                fair = timed("diagram", "fair", lambda: brute_diagram(d, values, ref, args, False))
            orc = timed("diagram", "oracle", lambda: brute_diagram(d, values, ref, args, True))
    print(f"round {k + 1} diagram: {len(df)} points, {len(cyc)} cycles; continuation "
          f"{times['diagram']['continuation'][-1]:.2f} s"
          + (f", tight {times['diagram']['tight'][-1]:.2f} s" if args.tight else "")
          + ("" if "fair" in args.skip else
             f"; fair {times['diagram']['fair'][-1]:.1f} s ({fair[0]:.0f} h, {fair[1]} capped, "
             f"{fair[2]} settled off the orbit's answer)")
          + f"; oracle {times['diagram']['oracle'][-1]:.1f} s ({orc[0]:.0f} h, {orc[1]} capped)",
          file=sys.stderr)


def edges_round(k, d, args, tol, times, timed):
    order = ["cont", "brute"] if k % 2 == 0 else ["brute", "cont"]
    lo, hi = (float(x) for x in args.periods.split(":"))
    edges_of = lambda **kw: vessimor.bifurcation(d, "entrainment", periods=args.periods, tolerance=1e-3, **kw)
    e = edges_of(**tol)
    edges = sorted(e[e.label.isin(["LP", "NS"])].cycle_period)

    def windows():
        out = []
        for edge in edges:
            a = np.floor((edge - args.window) * 100) / 100
            out.append(grid(d, a, a + 2 * args.window, args)[0])
        return out

    for side in order:
        if side == "cont":
            timed("edges", "continuation", lambda: edges_of(**tol))
            if args.tight:
                timed("edges", "tight", lambda: edges_of(reltol=1e-10, abstol=1e-12))
        else:
            if "fair" not in args.skip:
                fair = timed("edges", "fair", lambda: grid(d, lo, hi, args))
            orc = timed("edges", "oracle", windows)
    print(f"round {k + 1} edges: continuation {times['edges']['continuation'][-1]:.2f} s (edges "
          f"{', '.join(f'{x:.4f}' for x in edges)})"
          + (f", tight {times['edges']['tight'][-1]:.2f} s" if args.tight else "")
          + ("" if "fair" in args.skip else
             f"; fair grid {times['edges']['fair'][-1]:.1f} s ({fair[1]} points, entrained "
             f"{fair[0][0]:.2f} to {fair[0][1]:.2f} h, {fair[2]} undetermined)")
          + f"; oracle windows {times['edges']['oracle'][-1]:.1f} s (entrained ranges {orc})",
          file=sys.stderr)


def tongue_round(k, d, args, tol, times, timed):
    levels = [float(x) for x in args.levels.split(",")]
    order = ["curves", "levels"] if k % 2 == 0 else ["levels", "curves"]
    out = {}
    for side in order:
        out[side] = timed("tongue", side, lambda: vessimor.bifurcation(
            d, "entrainment", periods=args.periods, levels=levels, tolerance=1e-3, tongue=side, **tol))
    diff = 0.0
    for b in (1, 2):
        for level in levels:
            at = [float(df[(df.branch == b) & (df.light_level == level)].cycle_period.iloc[0])
                  for df in (out["curves"], out["levels"])]
            diff = max(diff, abs(at[0] - at[1]))
    times["tongue"]["diff"].append(diff)
    times["tongue"]["points"].append(len(out["curves"]))
    print(f"round {k + 1} tongue: curves {times['tongue']['curves'][-1]:.2f} s ({len(out['curves'])} points), "
          f"levels {times['tongue']['levels'][-1]:.2f} s; edges differ by at most {diff:.2e} h", file=sys.stderr)


def report(times):
    if not any(t.get("continuation") for t in times.values()):
        return
    print("comparison\tcontinuation_s\ttight_s\tfair_brute_s\toracle_brute_s\tfair/continuation\t"
          "oracle/continuation")
    med = lambda xs: statistics.median(xs) if xs else float("nan")
    for key, t in times.items():
        if t.get("continuation"):
            c = med(t["continuation"])
            print(f"{key}\t{c:.2f}\t{med(t['tight']):.2f}\t{med(t['fair']):.2f}\t{med(t['oracle']):.2f}\t"
                  f"{med(t['fair']) / c:.1f}\t{med(t['oracle']) / c:.1f}")


def main(argv=None):
    args = parse(argv)
    d = vessimor.load()
    tol = dict(reltol=args.reltol, abstol=args.abstol)
    names = ["continuation", "tight", "fair", "oracle"]
    times = {k: {n: [] for n in names} for k in ("diagram", "edges")}
    times["tongue"] = {n: [] for n in ("curves", "levels", "diff", "points")}

    def timed(key, name, f):
        t0 = time.perf_counter()
        out = f()
        times[key][name].append(time.perf_counter() - t0)
        return out

    for k in range(args.rounds):
        if "diagram" not in args.skip:
            diagram_round(k, d, args, tol, times, timed)
        if "edges" not in args.skip:
            edges_round(k, d, args, tol, times, timed)
        if "tongue" not in args.skip:
            tongue_round(k, d, args, tol, times, timed)
    report(times)
    t = times["tongue"]
    if t["curves"]:
        med = statistics.median
        print("tongue\tcurves_s\tlevels_s\tlevels/curves\tcurve_points\tmax_edge_difference_h")
        print(f"tongue\t{med(t['curves']):.2f}\t{med(t['levels']):.2f}\t{med(t['levels']) / med(t['curves']):.2f}\t"
              f"{t['points'][-1]}\t{max(t['diff']):.1e}")


if __name__ == "__main__":
    main()
