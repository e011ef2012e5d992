#!/usr/bin/python3
"""How one parameter sets the clock's period and phase, and a fit of two
parameters to a target period and phase.

1. A sweep of `transcript3_repression_const` (the repression that closes the
   main loop) from 0.6 to 1.6 times its value: the free-running period in
   constant darkness and the phase of transcript1's peak under 12:12
   light/dark, drawn into period_and_phase.png.
2. scipy.optimize.minimize (Nelder-Mead: the estimated periods move in
   small steps when a cycle enters or leaves the analysed stretch, which
   upsets finite differences) fits `transcript3_repression_const` and
   `transcript1_max_rate` so that the free-running period is 24.0 h in
   constant darkness and 22.0 h in constant light (under this model the
   phase of entrainment follows the period, so the two are not fitted
   apart; the two periods are).

Run from the build tree:  PYTHONPATH=build/python/package /usr/bin/python3 examples/python/period_and_phase.py
(figures into results/examples/python/; --refresh rewrites the committed ones here)
"""
import os
import sys
import time
from concurrent.futures import ThreadPoolExecutor
from pathlib import Path

import matplotlib

matplotlib.use("Agg")
import matplotlib.pyplot as plt  # noqa: E402
import numpy as np  # noqa: E402
from scipy.optimize import minimize  # noqa: E402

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
OUTPUT = "transcript1"
# The example's protocol with its constant phase made dark and longer: ten
# days of 12:12, then ten of constant darkness.
PROTOCOL = {"constant_light_factor": 0, "constant_light_length": 240, "final_dark_length": 0}
LIGHT = {**PROTOCOL, "constant_light_factor": 1}  # the same with constant light
# Tighter than the program's defaults, so that period and phase move
# smoothly with the parameters (the fit differentiates them numerically).
SOLVER = dict(reltol=1e-5, abstol=1e-7, maxstep=0.5)

model = vessimor.load()


def figures(result):
    """(free-running period in darkness, peak phase after lights-on under 12:12)."""
    clock = result.clock.set_index(["output", "segment"])
    return clock.loc[(OUTPUT, "constant"), "period_h"], clock.loc[(OUTPUT, "cycling"), "peak_phase_h"]


# 1. The sweep: one row per point, clock figures in named columns.
name = "transcript3_repression_const"
value = model.parameters[name]
factors = np.linspace(0.6, 1.6, 11)
design = {name: value * factors, **{k: [v] * len(factors) for k, v in PROTOCOL.items()}}
start = time.perf_counter()
table = vessimor.sweep(design, model, outputs=[OUTPUT], **SOLVER)
print(f"sweep of {len(table)} points: {time.perf_counter() - start:.2f} s")
period = table[f"{OUTPUT}.constant.period_h"]
# Peak times after lights-on, wrapped to (-12, 12] so that a peak just
# before lights-on is not drawn a day late.
phase = 12 - (12 - table[f"{OUTPUT}.cycling.peak_phase_h"]) % 24
entrained = table[f"{OUTPUT}.cycling.entrained"].fillna(False).astype(bool)
print(table[[name, f"{OUTPUT}.constant.period_h", f"{OUTPUT}.cycling.peak_phase_h", f"{OUTPUT}.cycling.entrained"]]
      .to_string(index=False))

fig, (top, bottom) = plt.subplots(2, 1, sharex=True, figsize=(6, 5), layout="constrained")
top.plot(table[name], period, marker="o")
top.axvline(value, color="0.5", lw=0.8, ls="--")
top.set_ylabel("free-running period\nin darkness (h)")
bottom.plot(table[name], phase, color="C1")
bottom.plot(table[name][entrained], phase[entrained], "o", color="C1", label="entrained to 12:12")
bottom.plot(table[name][~entrained], phase[~entrained], "o", mfc="white", color="C1", label="not entrained")
bottom.legend(fontsize=8)
bottom.axvline(value, color="0.5", lw=0.8, ls="--")
bottom.set_ylabel(f"{OUTPUT} peak\nafter lights-on (h)")
bottom.set_xlabel(f"{name} (dashed: the example's value)")
top.set_title("period and phase against one parameter", fontsize=10)
fig.savefig(OUT / "period_and_phase.png", dpi=110)

# 2. The fit: two parameters (on a log scale) to two free-running periods.
TARGET = np.array([24.0, 22.0])  # constant darkness, constant light
fitted = ["transcript3_repression_const", "transcript1_max_rate"]
start_values = np.array([model.parameters[p] for p in fitted])
runs = 0


pool = ThreadPoolExecutor(2)  # simulate releases the interpreter lock: both runs at once


def periods(values):
    global runs
    runs += 2
    overrides = dict(zip(fitted, values))
    results = pool.map(lambda protocol: model.simulate({**protocol, **overrides}, **SOLVER), (PROTOCOL, LIGHT))
    return np.array([figures(r)[0] for r in results])


def residual(log_factors):
    try:
        return periods(start_values * np.exp(log_factors)) - TARGET
    except vessimor.RunError:
        return np.array([1e3, 1e3])  # a failed run is far from any target


start = time.perf_counter()
before = periods(start_values)
fit = minimize(lambda x: float(np.sum(residual(x) ** 2)), x0=np.zeros(2), method="Nelder-Mead",
               options={"xatol": 1e-4, "fatol": 1e-6, "initial_simplex": [[0, 0], [0.1, 0], [0, 0.1]]})
seconds = time.perf_counter() - start
found = start_values * np.exp(fit.x)
after = TARGET + residual(fit.x)
print(f"fit: {runs} runs in {seconds:.2f} s")
for p, v0, v in zip(fitted, start_values, found):
    print(f"  {p}: {v0:.6g} -> {v:.6g} (x{v / v0:.3f})")
print(f"  period in darkness {before[0]:.3f} -> {after[0]:.3f} h (target {TARGET[0]}), "
      f"in light {before[1]:.3f} -> {after[1]:.3f} h (target {TARGET[1]})")
sys.exit(0 if np.all(np.abs(after - TARGET) < 0.02) else 1)
