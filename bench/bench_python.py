#!/usr/bin/python3
"""simulate() from Python against the same run in C++ alone, side by side.

Each round times, in turn, the C++ in-process run (vessimor.run called from
C++, no Python in the loop) and description.simulate() followed by building
result.timecourse (the DataFrame over the record: no copy on the way). The
rounds interleave the two so that a busy machine slows both alike; the
figure is the ratio of the medians. Exits 1 when the ratio exceeds --limit.

    PYTHONPATH=build/python/package /usr/bin/python3 bench/bench_python.py [--rounds N] [--limit 1.2]

With --clock-round it instead times, once each, N x simulate(), the .clock
of N finished results and N x simulate().clock, for every N of --runs,
serially and on --threads threads of one ThreadPoolExecutor, and prints the
seconds as one JSON object (bench/compare-revisions runs it round by round
against two builds' modules; it uses only the public API).
"""
import argparse
import concurrent.futures
import json
import statistics
import sys
import time

import numpy as np

import vessimor
from vessimor import _vessimor


def clock_round(d, runs, threads):
    """Seconds of each Python measurement, keyed 'WHAT N serial|threads'."""
    pool = concurrent.futures.ThreadPoolExecutor(max_workers=threads)
    list(pool.map(lambda _: d.simulate().clock, range(2 * threads)))  # warm-up: threads started, imports done
    out = {}

    def timed(key, work):
        start = time.perf_counter()
        work()
        out[key] = time.perf_counter() - start

    for n in runs:
        for mode, each in (("serial", lambda f, xs: [f(x) for x in xs]),
                           ("threads", lambda f, xs: list(pool.map(f, xs)))):
            timed(f"simulate {n} {mode}", lambda: each(lambda _: d.simulate(), range(n)))
            results = [d.simulate() for _ in range(n)]
            timed(f"clock {n} {mode}", lambda: each(lambda r: r.clock, results))
            del results
            timed(f"simulate+clock {n} {mode}", lambda: each(lambda _: d.simulate().clock, range(n)))
    pool.shutdown()
    return out


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--rounds", type=int, default=200)
    ap.add_argument("--limit", type=float, default=1.2)
    ap.add_argument("--folder", default=None, help="description folder (default: the bundled example)")
    ap.add_argument("--clock-round", action="store_true",
                    help="one round of simulate() and Result.clock timings, as JSON")
    ap.add_argument("--runs", default="20,60", help="with --clock-round: numbers of runs, comma-separated")
    ap.add_argument("--threads", type=int, default=8, help="with --clock-round: threads of the pool")
    args = ap.parse_args()

    d = vessimor.load(args.folder)
    if args.clock_round:
        print(json.dumps(clock_round(d, [int(n) for n in args.runs.split(",")], args.threads)))
        return 0
    opts = (vessimor.RELTOL, vessimor.ABSTOL, vessimor.MAXSTEP)
    native, python = [], []
    for _ in range(10):  # warm-up
        d.simulate().timecourse
        _vessimor.time_native_run(d._native, [], *opts, 1)
    for _ in range(args.rounds):
        native += _vessimor.time_native_run(d._native, [], *opts, 1)
        start = time.perf_counter()
        r = d.simulate()
        tc = r.timecourse
        python.append(time.perf_counter() - start)
        assert np.shares_memory(tc["light"].to_numpy(), r.light)
        rows = len(tc)
        del r, tc  # freed outside the timing, as the C++ loop frees its result after the clock stops
    n, p = statistics.median(native), statistics.median(python)
    print("| run | median (ms) | ratio |")
    print("|---|---:|---:|")
    print(f"| C++ in-process `vess::run` ({rows} steps) | {n * 1e3:.2f} | 1.00 |")
    print(f"| Python `simulate()` + `.timecourse` | {p * 1e3:.2f} | {p / n:.3f} |")
    print(f"\n{args.rounds} interleaved rounds; limit {args.limit}")
    return 0 if p / n <= args.limit else 1


if __name__ == "__main__":
    sys.exit(main())
