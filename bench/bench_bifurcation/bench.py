#!/usr/bin/python3
"""Continuation against brute force, side by side in one process, one
thread each, rounds alternated, medians reported.

diagram: the cycle's period and transcript1's min/max along
  transcript3_max_rate from the Hopf point to 8 by `vessimor.bifurcation`
  (cycles, start="hopf"), against long runs in darkness at the same
  parameter values, each doubled from 480 h until its last cycle's period is
  within --period-tol h and its min/max within --amp-tol relative of the
  continuation's (an oracle no brute-force user has: the brute side's cost
  is a lower bound), capped at --cap hours.
edges: the 1:1 entrainment edges at level 1 located to 0.001 h by
  `vessimor.bifurcation(kind="entrainment")`, against the grid of
  `vessimor.entrainment` runs at 0.01 h steps over a window of --window h
  on each side of each edge (the window placed with the answer known: a
  lower bound again).

    PYTHONPATH=build/python/package bench/bench_bifurcation/bench.py [--rounds N] [--points N]
"""
import argparse
import statistics
import sys
import time

import numpy as np

import vessimor


def last_cycle(tc, column):
    """Period (upward crossings of the mean, linearly interpolated) and
    min/max over the last full cycle of a time course."""
    t = tc.index.to_numpy(float)
    x = tc[column].to_numpy(float)
    half = x[len(x) // 2:]
    level = 0.5 * (half.min() + half.max())
    up = np.nonzero((x[:-1] < level) & (x[1:] >= level))[0]
    if len(up) < 3:
        return np.nan, np.nan, np.nan
    cross = t[up] + (level - x[up]) / (x[up + 1] - x[up]) * (t[up + 1] - t[up])
    a, b = up[-2], up[-1]
    return cross[-1] - cross[-2], x[a:b + 1].min(), x[a:b + 1].max()


def brute_diagram(d, values, reference, args):
    hours_total = 0.0
    unreached = 0
    for v, (period, lo, hi) in zip(values, reference):
        hours = 480.0
        while True:
            r = d.simulate({"transcript3_max_rate": v, "cycling_end": 0, "constant_light_length": 0,
                            "final_dark_length": hours}, reltol=1e-10, abstol=1e-12)
            p, a, b = last_cycle(r.timecourse, "transcript1")
            ok = (abs(p - period) < args.period_tol and abs(a - lo) < args.amp_tol * hi and
                  abs(b - hi) < args.amp_tol * hi)
            hours_total += hours
            if ok:
                break
            if hours >= args.cap:
                unreached += 1
                break
            hours *= 2
    return hours_total, unreached


def main(argv=None):
    ap = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    ap.add_argument("--rounds", type=int, default=3)
    ap.add_argument("--points", type=int, default=200)
    ap.add_argument("--period-tol", type=float, default=1e-3)
    ap.add_argument("--amp-tol", type=float, default=1e-3)
    ap.add_argument("--cap", type=float, default=30720.0)
    ap.add_argument("--window", type=float, default=0.5)
    ap.add_argument("--skip", choices=("diagram", "edges"), action="append", default=[])
    args = ap.parse_args(argv)
    d = vessimor.load()
    times = {"diagram": ([], []), "edges": ([], [])}
    for k in range(args.rounds):
        if "diagram" not in args.skip:
            t0 = time.perf_counter()
            df = vessimor.bifurcation(d, "cycles", parameter="transcript3_max_rate", range="1:8", start="hopf",
                                      points=args.points)
            t1 = time.perf_counter()
            cyc = df[df.kind == "cycle"]
            cyc = cyc.iloc[np.linspace(0, len(cyc) - 1, min(args.points, len(cyc))).astype(int)]
            ref = list(zip(cyc.period_h, cyc.transcript1_min, cyc.transcript1_max))
            t2 = time.perf_counter()
            hours, unreached = brute_diagram(d, list(cyc.transcript3_max_rate), ref, args)
            t3 = time.perf_counter()
            times["diagram"][0].append(t1 - t0)
            times["diagram"][1].append(t3 - t2)
            print(f"round {k + 1} diagram: continuation {t1 - t0:.1f} s ({len(df)} points, {len(cyc)} cycles); "
                  f"brute force {t3 - t2:.1f} s ({hours:.0f} h simulated, {unreached} capped at {args.cap:g} h)",
                  file=sys.stderr)
        if "edges" not in args.skip:
            t0 = time.perf_counter()
            e = vessimor.bifurcation(d, "entrainment", periods="16:36", tolerance=1e-3)
            t1 = time.perf_counter()
            edges = sorted(e[e.label.isin(["LP", "NS"])].cycle_period)
            t2 = time.perf_counter()
            found = []
            for edge in edges:
                lo = np.floor((edge - args.window) * 100) / 100
                n = int(round(2 * args.window * 100)) + 1
                g = vessimor.entrainment(d, periods=f"{lo}:{lo + (n - 1) / 100}:{n}", threads=1)
                yes = g[g.entrained == "yes"][g.attrs["period_column"]]
                found.append((float(yes.min()), float(yes.max())))
            t3 = time.perf_counter()
            times["edges"][0].append(t1 - t0)
            times["edges"][1].append(t3 - t2)
            print(f"round {k + 1} edges: continuation {t1 - t0:.1f} s (edges {', '.join(f'{x:.3f}' for x in edges)});"
                  f" grid {t3 - t2:.1f} s (entrained ranges in the windows {found})", file=sys.stderr)
    print("comparison\tcontinuation_s\tbrute_force_s\tratio")
    for name, (ours, brute) in times.items():
        if ours:
            a, b = statistics.median(ours), statistics.median(brute)
            print(f"{name}\t{a:.2f}\t{b:.2f}\t{b / a:.1f}")


if __name__ == "__main__":
    main()
