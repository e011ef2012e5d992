#!/usr/bin/env python3
"""The whole vessimor program against the CVODE program of the bench
(build-bench/bench/compare/cvode_program: the same description, the run set
up as vessimor sets it up, CVODE in place of our solver, the result files
written once each with fopen/fprintf/fclose), side by side.

    bench/compare/program_vs_cvode.py [--vessimor BIN] [--cvode BIN]
                                      [--before BIN] [--rounds N]
                                      [--case TEXT]...

For each case (the bundled example as shipped and with all 67 outputs
selected, in a folder on disk and in /dev/shm; a 10^5-hour run with all
outputs in /dev/shm) the programs run in alternated rounds (the order
reversed every other round), each in a folder of its own holding the same
description, and the medians and their ratio are printed. With --before, a
second vessimor (an earlier build) runs in the same rounds, so that before
and after are measured under the same load. --case keeps only the cases
whose name contains TEXT (given again, those matching any).
"""
import argparse
import os
import shutil
import statistics
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(os.path.dirname(HERE))
sys.path.insert(0, HERE)
import scale  # noqa: E402  (prepare: the example stretched to a run length, every output selected)


def run_once(binary, folder):
    start = time.perf_counter()
    code = subprocess.call([binary], cwd=folder, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    seconds = time.perf_counter() - start
    if code != 0:
        sys.exit(f"program_vs_cvode: {binary} failed in {folder} (exit {code})")
    return seconds


def make_folder(where, example, tmax, all_outputs):
    folder = tempfile.mkdtemp(prefix="vessimor-cmp-", dir=where)
    if tmax is None and not all_outputs:
        for ext in scale.EXTENSIONS:
            shutil.copy(os.path.join(example, scale.MODEL + ext), folder)
    elif tmax is None:
        for ext in scale.EXTENSIONS:
            shutil.copy(os.path.join(example, scale.MODEL + ext), folder)
        n = len(scale.names(os.path.join(example, scale.MODEL + ".out")))
        with open(os.path.join(folder, scale.MODEL + ".ops"), "w") as f:
            f.write("".join(f"{k}\n" for k in range(1, n + 1)))
    else:
        scale.prepare(example, folder, tmax)
    return folder


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--vessimor", default=os.path.join(ROOT, "build-bench", "driver", "vessimor"))
    ap.add_argument("--cvode", default=os.path.join(ROOT, "build-bench", "bench", "compare", "cvode_program"))
    ap.add_argument("--before", help="an earlier vessimor, run in the same rounds")
    ap.add_argument("--example", default=os.path.join(ROOT, "examples", scale.MODEL))
    ap.add_argument("--rounds", type=int, default=21)
    ap.add_argument("--long-rounds", type=int, default=5, help="rounds of the 10^5-hour case")
    ap.add_argument("--disk", default=tempfile.gettempdir(), help="a folder on disk")
    ap.add_argument("--case", action="append", default=[], help="only the cases whose name holds this")
    a = ap.parse_args()
    programs = [("vessimor", os.path.abspath(a.vessimor)), ("CVODE program", os.path.abspath(a.cvode))]
    if a.before:
        programs.insert(1, ("vessimor before", os.path.abspath(a.before)))
    for _, b in programs:
        if not os.access(b, os.X_OK):
            sys.exit(f"program_vs_cvode: {b}: not an executable (build the bench first)")
    shm = "/dev/shm" if os.access("/dev/shm", os.W_OK) else a.disk
    cases = [
        ("bundled example (8 outputs), disk", a.disk, None, False, a.rounds),
        ("bundled example (8 outputs), /dev/shm", shm, None, False, a.rounds),
        ("all 67 outputs, disk", a.disk, None, True, a.rounds),
        ("all 67 outputs, /dev/shm", shm, None, True, a.rounds),
        ("10^5 h, all 67 outputs, /dev/shm", shm, 1e5, True, a.long_rounds),
    ]
    if a.case:
        cases = [c for c in cases if any(t in c[0] for t in a.case)]
    head = "| case | " + " | ".join(f"{n}, ms" for n, _ in programs) + " | vessimor / CVODE |"
    if a.before:
        head += " before / CVODE |"
    print(f"Wall time from spawn to exit, median of alternated rounds (each program in a folder of its "
          f"own holding the same description); disk: {a.disk}.\n")
    print(head)
    print("|---|" + "---:|" * (len(programs) + 1 + (1 if a.before else 0)))
    for name, where, tmax, all_outputs, rounds in cases:
        folders = [make_folder(where, a.example, tmax, all_outputs) for _ in programs]
        try:
            times = [[] for _ in programs]
            for r in range(rounds):
                # The order reversed every other round: none is always first.
                order = range(len(programs)) if r % 2 == 0 else reversed(range(len(programs)))
                for i in order:
                    times[i].append(run_once(programs[i][1], folders[i]))
            med = [statistics.median(t) for t in times]
            row = f"| {name} | " + " | ".join(f"{1e3 * m:.2f}" for m in med)
            row += f" | {med[0] / med[-1]:.2f} |"
            if a.before:
                row += f" {med[1] / med[-1]:.2f} |"
            print(row, flush=True)
        finally:
            for f in folders:
                shutil.rmtree(f, ignore_errors=True)


if __name__ == "__main__":
    main()
