"""The figure of a fit: the data with their error bars over the best fit's
time course, darkness shaded as in the time-course plot, one panel per
output."""
from __future__ import annotations

import json
import os
from typing import Optional, Sequence

import numpy as np
from matplotlib.figure import Figure

from .plots import _figure, _shade_dark
from .schedule import dark_intervals

DATA = "#1f3b73"   # data points
MODEL = "#c0392b"  # the best fit


def _report(data) -> dict:
    if hasattr(data, "report"):
        return data.report
    if isinstance(data, dict):
        return data
    if isinstance(data, (str, os.PathLike)):
        with open(os.fspath(data)) as f:
            return json.load(f)
    raise TypeError("expected a vessimor.FitResult, a report dict or the path of a report")


def plot_fit(data, outputs: Optional[Sequence[str]] = None, *, window: Optional[tuple[float, float]] = None,
             ax=None, figsize=None, title: Optional[str] = None) -> Figure:
    """Data with error bars (their sd, where given) over the best fit's time
    course of each output in the fit's data (or `outputs`), darkness shaded,
    one panel per output (per experiment and output for a fit of several). `data`: a FitResult, its report dict, or the
    path of a report that `vessimor-fit --report` wrote. `window` =
    (start_h, end_h) cuts the time axis (default: the data's span and a
    little more); `ax`: one Axes per panel."""
    report = _report(data)
    curves = report.get("curves")
    if not curves:
        raise ValueError("the report holds no time course (the fit had no --data)")
    # Panels: (experiment, output, its curves, its points); a fit of several
    # experiments draws each experiment's outputs over its own run.
    per = report.get("experiment_curves") or {"base": curves}
    points: dict[tuple[str, str], list[dict]] = {}
    for f in report["data"]:
        for p in f["points"]:
            points.setdefault((f.get("experiment", "base"), p["output"]), []).append(p)
    known = list(dict.fromkeys(o for _, o in points))
    names = known if outputs is None else ([outputs] if isinstance(outputs, str) else list(outputs))
    missing = [n for n in names if n not in known]
    if missing:
        raise KeyError(f"no data of {', '.join(map(repr, missing))} in the report (it has {', '.join(known)})")
    panels = [(x, n) for (x, n) in points if n in names]
    several = len(per) > 1 or "base" not in per

    if ax is not None:
        axes = list(ax) if np.iterable(ax) else [ax]
        if len(axes) != len(panels):
            raise ValueError(f"{len(panels)} panels to draw, but {len(axes)} Axes given")
        fig = axes[0].figure
    else:
        fig = _figure(figsize or (10, 1.2 + 2.2 * len(panels)))
        axes = fig.subplots(len(panels), 1, sharex=not several, squeeze=False)[:, 0]
    scales = report.get("scales", {})
    for a, (experiment, name) in zip(axes, panels):
        c = per[experiment]
        t = np.asarray(c["time_h"], dtype=float)
        light = np.asarray(c["light"], dtype=float)
        pts = points[(experiment, name)]
        if window is None:
            times = [p["time_h"] for (x, n), ps in points.items() if x == experiment and n in names for p in ps]
            pad = max(2.0, 0.02 * (max(times) - min(times)))
            t0, t1 = max(float(t[0]), min(times) - pad), min(float(t[-1]), max(times) + pad)
        else:
            t0, t1 = float(window[0]), float(window[1])
        _shade_dark(a, dark_intervals(t, light), lo=t0, hi=t1)
        keep = (t >= t0) & (t <= t1)
        label = "best fit" + (f" (× {scales[name]:.3g})" if name in scales else "")
        a.plot(t[keep], np.asarray(c["outputs"][name], dtype=float)[keep], color=MODEL, lw=1.3, label=label,
               zorder=2)
        x = np.array([p["time_h"] for p in pts])
        y = np.array([p["value"] for p in pts])
        sd = np.array([np.nan if p["sd"] is None else p["sd"] for p in pts])
        a.errorbar(x, y, yerr=None if np.isnan(sd).all() else np.nan_to_num(sd), fmt="o", ms=3, color=DATA,
                   ecolor=DATA, elinewidth=0.8, capsize=1.5, label="data", zorder=3)
        a.set_ylabel(f"{experiment}: {name}" if several else name)
        a.set_xlim(t0, t1)
        a.legend(loc="upper right", fontsize=8, frameon=False)
    axes[-1].set_xlabel("time (h)")
    if title is None:
        vals = ", ".join(
            f"{p['name']} = {p['value']:.4g}" + (f" ± {p['se']:.2g}" if p["se"] is not None else " (not determined)")
            for p in report["parameters"])
        title = f"best fit (start {report['best_start']}, cost {report['cost']:.4g})\n{vals}"
    if title:
        (axes[0].figure if ax is not None else fig).suptitle(title, fontsize=9)
    return fig
