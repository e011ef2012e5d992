#!/usr/bin/env python3
"""Whole-program runs of vessimor at growing run lengths.

Each run copies the bundled example's description into a fresh temporary
folder, selects every output (.ops lists 1..nOutputs) and sets the
environment values so that tmax = ENVVALUES(4) + ENVVALUES(5) + ENVVALUES(11)
is the length asked for: the cycling phase ENVVALUES(4) is stretched and the
example's constant phase and final darkness are kept (both are set to 0 when
they alone are longer than the run). The program then runs there several
times: wall time from the start of the child to its end (hyperfine, without a
shell), peak resident memory as GNU time reports it for the child.

Prints a Markdown table: wall time per simulated hour and peak memory per
recorded row, each also above a one-hour run that holds the fixed cost
(process start, reading the description, writing the files), and the whole
peak against the bytes of the record's selected columns (time, light level
and the selected outputs, 8 bytes each per row).
"""
import argparse
import json
import os
import re
import shutil
import statistics
import subprocess
import sys
import tempfile
import time

MODEL = "tavrin03_b"
TIME = "/usr/bin/time"
EXTENSIONS = [".sts", ".prm", ".ldt", ".out", ".vals", ".int", ".ops"]


def fail(message):
    print("scale.py: " + message, file=sys.stderr)
    sys.exit(1)


def names(path):
    """Second comma field of every line (the names of a .sts/.ldt/.out file)."""
    out = []
    with open(path) as f:
        for line in f:
            line = line.rstrip("\r\n")
            if not line.strip():
                continue
            fields = line.split(",")
            if len(fields) < 2:
                fail(f"{path}: expected number,name on every line, found {line!r}")
            out.append(fields[1])
    return out


def bindings(path):
    """name -> value of the last line binding it (as the program binds them)."""
    values = {}
    with open(path) as f:
        for line in f:
            m = re.match(r"([^=]*)=\s*([-+0-9.eE]+)", line)
            if m:
                values[m.group(1)] = float(m.group(2))
    return values


def prepare(example, folder, tmax):
    for ext in EXTENSIONS:
        src = os.path.join(example, MODEL + ext)
        if not os.path.exists(src):
            fail(f"{src}: missing (the bundled example must hold all seven description files)")
        shutil.copy(src, folder)
    outputs = names(os.path.join(example, MODEL + ".out"))
    env = names(os.path.join(example, MODEL + ".ldt"))
    if len(env) < 11:
        fail(f"{example}: {MODEL}.ldt names fewer than 11 environment values")
    vals = bindings(os.path.join(example, MODEL + ".vals"))
    value = lambda k: vals.get(env[k - 1], 1.0)  # unbound environment values are 1
    constant, final_dark = value(5), value(11)
    if tmax - constant - final_dark <= 0:
        constant = final_dark = 0.0
    with open(os.path.join(folder, MODEL + ".ops"), "w") as f:
        f.write("".join(f"{k}\n" for k in range(1, len(outputs) + 1)))
    with open(os.path.join(folder, MODEL + ".vals"), "a") as f:  # the last binding wins
        f.write(f"\n{env[3]}={tmax - constant - final_dark!r}\n{env[4]}={constant!r}\n{env[10]}={final_dark!r}\n")
    return len(outputs)


def check_run(cmd, folder):
    with tempfile.TemporaryFile() as err:
        code = subprocess.call(cmd, cwd=folder, stdout=subprocess.DEVNULL, stderr=err)
        if code != 0:
            err.seek(0)
            fail(f"{' '.join(cmd)} failed in {folder} (exit {code}): "
                 f"{err.read().decode(errors='replace').strip()}")


def wall_seconds(binary, folder, repeats):
    """Median wall time of `repeats` runs (hyperfine, no shell, one warm-up run)."""
    check_run([binary], folder)
    if shutil.which("hyperfine"):
        with tempfile.NamedTemporaryFile(suffix=".json") as js:
            check_run(["hyperfine", "-N", "--style", "none", "--warmup", "1", "--runs", str(repeats),
                       "--export-json", js.name, binary], folder)
            return json.load(open(js.name))["results"][0]["median"]
    times = []
    for _ in range(repeats):
        start = time.perf_counter()
        check_run([binary], folder)
        times.append(time.perf_counter() - start)
    return statistics.median(times)


def peak_rss(binary, folder, repeats):
    """Median peak resident memory (bytes) of the child, from GNU time's %M."""
    values = []
    with tempfile.NamedTemporaryFile(mode="r", suffix=".rss") as out:
        for _ in range(repeats):
            check_run([TIME, "-f", "%M", "-o", out.name, binary], folder)
            out.seek(0)
            values.append(int(out.read().split()[-1]) * 1024)
    return statistics.median(values)


def measure(binary, example, tmax, repeats, keep, where=None):
    """Runs of the example in a fresh folder; tmax None keeps it as shipped."""
    folder = tempfile.mkdtemp(prefix="vessimor-scale-", dir=where)
    try:
        if tmax is None:
            for ext in EXTENSIONS:
                shutil.copy(os.path.join(example, MODEL + ext), folder)
            n_outputs = sum(1 for line in open(os.path.join(folder, MODEL + ".ops")) if line.strip())
            env = names(os.path.join(example, MODEL + ".ldt"))
            vals = bindings(os.path.join(example, MODEL + ".vals"))
            tmax = sum(vals.get(env[k - 1], 1.0) for k in (4, 5, 11))
        else:
            n_outputs = prepare(example, folder, tmax)
        seconds = wall_seconds(binary, folder, repeats)
        rss = peak_rss(binary, folder, min(repeats, 3))
        with open(os.path.join(folder, "Time")) as f:
            rows = sum(1 for line in f if line.strip())
        n_states = len(names(os.path.join(folder, MODEL + ".sts")))
        return {
            "tmax": tmax,
            "rows": rows,
            "seconds": seconds,
            "rss": rss,
            "outputs": n_outputs,
            "states": n_states,
        }
    finally:
        if not keep:
            shutil.rmtree(folder, ignore_errors=True)


def process_start(repeats):
    """The same measurement of a program that does nothing."""
    true = shutil.which("true") or "/bin/true"
    folder = tempfile.gettempdir()
    return wall_seconds(true, folder, repeats), peak_rss(true, folder, min(repeats, 3))


def main():
    here = os.path.dirname(os.path.abspath(__file__))
    root = os.path.dirname(os.path.dirname(here))
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--vessimor", default=os.path.join(root, "build-bench", "driver", "vessimor"))
    ap.add_argument("--example", default=os.path.join(root, "examples", MODEL))
    ap.add_argument("--repeats", type=int, default=5)
    ap.add_argument("--tmax", type=float, nargs="+", default=[1e2, 1e3, 1e4, 1e5])
    ap.add_argument("--dir", default="/dev/shm" if os.access("/dev/shm", os.W_OK) else None,
                    help="where the run folders are made (default /dev/shm, memory-backed, so that "
                         "the disk's cost of creating files is left out; else the system's temporary "
                         "folder); the example as shipped is also run in the system's temporary folder")
    ap.add_argument("--keep", action="store_true", help="keep the temporary folders")
    a = ap.parse_args()
    if not os.access(a.vessimor, os.X_OK):
        fail(f"{a.vessimor}: not an executable (build vessimor first)")
    if a.repeats < 1:
        fail("--repeats must be at least 1")

    where = a.dir or tempfile.gettempdir()
    start_s, start_rss = process_start(a.repeats)
    shipped = measure(a.vessimor, a.example, None, a.repeats, a.keep, where)
    on_disk = None
    if os.path.realpath(where) != os.path.realpath(tempfile.gettempdir()):
        on_disk = measure(a.vessimor, a.example, None, a.repeats, a.keep, tempfile.gettempdir())
    base = measure(a.vessimor, a.example, 1.0, a.repeats, a.keep, where)
    results = [measure(a.vessimor, a.example, t, a.repeats, a.keep, where) for t in a.tmax]

    # What a recorded row needs: one double per selected output, its time and
    # its light level.
    need = 8 * (base["outputs"] + 2)
    print(f"Whole program, median of {a.repeats} runs each (hyperfine, wall time from spawn to exit); "
          f"peak RSS from GNU time. Run folders in {where} unless said otherwise.\n")
    print("| run | tmax, h | outputs selected | rows | wall, ms | peak RSS, MiB |")
    print("|---|---:|---:|---:|---:|---:|")
    print(f"| process start only (`true`) | | | | {1e3 * start_s:.2f} | {start_rss / 2**20:.2f} |")
    rows = [("bundled example as shipped", shipped)]
    if on_disk:
        rows.append((f"bundled example as shipped, folder in {tempfile.gettempdir()}", on_disk))
    rows.append(("one hour, all outputs (fixed cost)", base))
    for label, r in rows:
        print(f"| {label} | {r['tmax']:g} | {r['outputs']} | {r['rows']} | {1e3 * r['seconds']:.2f} "
              f"| {r['rss'] / 2**20:.2f} |")
    print()
    print("| tmax, h | rows | wall, ms | µs per simulated hour | µs per hour above fixed cost "
          "| peak RSS, MiB | RSS above fixed cost per row, B | per row / need "
          f"({need} B) | peak / selected columns |")
    print("|---:|---:|---:|---:|---:|---:|---:|---:|---:|")
    for r in results:
        per_hour = 1e6 * r["seconds"] / r["tmax"]
        above = 1e6 * (r["seconds"] - base["seconds"]) / (r["tmax"] - base["tmax"])
        extra = max(r["rss"] - base["rss"], 0) / max(r["rows"] - base["rows"], 1)
        print(f"| {r['tmax']:.0f} | {r['rows']} | {1e3 * r['seconds']:.2f} | {per_hour:.2f} | {above:.2f} "
              f"| {r['rss'] / 2**20:.2f} | {extra:.0f} | {extra / need:.2f} "
              f"| {r['rss'] / (need * r['rows']):.2f} |")


if __name__ == "__main__":
    main()
