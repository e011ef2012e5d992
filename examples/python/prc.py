#!/usr/bin/python3
"""The phase response curve of the bundled example to a 1-hour light pulse,
double-plotted (prc.png), and the time course of the pulse that advances
the clock most (prc_pulse_run.png).

Run from the build tree:  PYTHONPATH=build/python/package /usr/bin/python3 examples/python/prc.py
(figures into results/examples/python/; --refresh rewrites the committed ones here)
"""
import os
import sys
import time
from pathlib import Path

import matplotlib

matplotlib.use("Agg")

import vessimor  # noqa: E402

HERE = Path(__file__).resolve().parent

def output_folder() -> Path:
    """Where the figures go: $VESSIMOR_EXAMPLE_OUT, else results/examples/python/
    of the source tree; with --refresh, this folder, whose committed figures
    the README shows."""
    if "--refresh" in sys.argv[1:]:
        return HERE
    folder = Path(os.environ.get("VESSIMOR_EXAMPLE_OUT") or HERE.parents[1] / "results" / "examples" / "python")
    folder.mkdir(parents=True, exist_ok=True)
    return folder


OUT = output_folder()

model = vessimor.load()
start = time.perf_counter()
prc = vessimor.prc(model, output="transcript1", ct=range(24), pulse_hours=1.0)
print(f"PRC of {len(prc)} pulses: {time.perf_counter() - start:.2f} s; control period {prc.attrs['period_h']:.2f} h, "
      f"{prc.attrs['resetting']} resetting")
print(prc[["ct", "shift_h", "shift_ct", "new_phase_ct", "status"]].to_string(index=False))
best = prc.loc[prc["shift_h"].idxmax()]
worst = prc.loc[prc["shift_h"].idxmin()]
print(f"largest advance {best.shift_h:+.2f} h at CT {best.ct:g}, largest delay {worst.shift_h:+.2f} h at CT {worst.ct:g}")

fig = vessimor.plot_prc(prc, double_plot=True, title="transcript1: phase shift to a 1 h light pulse")
fig.savefig(OUT / "prc.png", dpi=110)

# The pulsed run with the largest advance: its design row holds the schedule.
schedule = ["cycling_end", "constant_light_length", "final_dark_length", "pulse_start", "pulse_end", "pulse_level"]
run = model.simulate({k: best[k] for k in schedule})
fig = vessimor.plot_timecourse(run, ["transcript1", "transcript3"], separate=True, peaks=True,
                               window=(best.cycling_end - 48, best.pulse_start + 96),
                               title=f"the pulse at CT {best.ct:g}: {best.shift_h:+.2f} h")
fig.savefig(OUT / "prc_pulse_run.png", dpi=100)
