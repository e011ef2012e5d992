#!/usr/bin/env python3
"""Markdown table of Google Benchmark JSON files (median aggregates).

    micro_table.py bench_model.json bench_solver.json ...

One row per benchmark: the median wall and CPU time over the repetitions
and every user counter of the median entry (rates in M/s, MB/s for bytes).
Runs without repetitions contribute their single iteration entry.
"""
import json
import os
import sys

STANDARD = {
    "name", "family_index", "per_family_instance_index", "run_name", "run_type", "repetitions",
    "repetition_index", "threads", "iterations", "real_time", "cpu_time", "time_unit",
    "aggregate_name", "aggregate_unit", "error_occurred", "error_message", "label",
}


def counter_text(key, value):
    if key == "bytes_per_second":
        return f"{value / 1e6:.0f} MB/s"
    if key == "items_per_second":
        return f"{value / 1e6:.2f} M items/s"
    if isinstance(value, float) and value != int(value):
        return f"{key}={value:.3g}"
    return f"{key}={int(value)}"


def main():
    if len(sys.argv) < 2:
        print(__doc__.strip(), file=sys.stderr)
        sys.exit(2)
    print("| program | benchmark | wall (median) | CPU (median) | counters |")
    print("|---|---|---:|---:|---|")
    for path in sys.argv[1:]:
        program = os.path.splitext(os.path.basename(path))[0]
        with open(path) as f:
            data = json.load(f)
        entries = data.get("benchmarks", [])
        has_median = any(e.get("aggregate_name") == "median" for e in entries)
        for e in entries:
            if has_median and e.get("aggregate_name") != "median":
                continue
            if e.get("error_occurred"):
                print(f"| {program} | {e['run_name']} | skipped: {e.get('error_message', '')} | | |")
                continue
            # Complexity fits (BigO, RMS) have no times of their own.
            if "real_time" not in e or e.get("aggregate_unit") == "percentage":
                continue
            name = e.get("run_name", e["name"])
            unit = e["time_unit"]
            counters = ", ".join(counter_text(k, v) for k, v in e.items()
                                 if k not in STANDARD and isinstance(v, (int, float)))
            print(f"| {program} | {name} | {e['real_time']:.4g} {unit} | {e['cpu_time']:.4g} {unit} "
                  f"| {counters} |")


if __name__ == "__main__":
    main()
