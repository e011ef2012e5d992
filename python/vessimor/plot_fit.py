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
    one panel per output. `data`: a FitResult, its report dict, or the
    path of a report that `vessimor-fit --report` wrote. `window` =
    (start_h, end_h) cuts the time axis (default: the data's span and a
    little more); `ax`: one Axes per panel."""
    report = _report(data)
    curves = report.get("curves")
    if not curves:
        raise ValueError("the report holds no time course (the fit had no --data)")
    points: dict[str, list[dict]] = {}
    for f in report["data"]:
        for p in f["points"]:
            points.setdefault(p["output"], []).append(p)
    names = list(points) if outputs is None else ([outputs] if isinstance(outputs, str) else list(outputs))
    missing = [n for n in names if n not in points]
    if missing:
        raise KeyError(f"no data of {', '.join(map(repr, missing))} in the report (it has {', '.join(points)})")
    t = np.asarray(curves["time_h"], dtype=float)
    light = np.asarray(curves["light"], dtype=float)
    if window is None:
        times = [p["time_h"] for n in names for p in points[n]]
        pad = max(2.0, 0.02 * (max(times) - min(times)))
        window = (max(float(t[0]), min(times) - pad), min(float(t[-1]), max(times) + pad))
    t0, t1 = float(window[0]), float(window[1])

    if ax is not None:
        axes = list(ax) if np.iterable(ax) else [ax]
        if len(axes) != len(names):
            raise ValueError(f"{len(names)} panels to draw, but {len(axes)} Axes given")
        fig = axes[0].figure
    else:
        fig = _figure(figsize or (10, 1.2 + 2.2 * len(names)))
        axes = fig.subplots(len(names), 1, sharex=True, squeeze=False)[:, 0]
    dark = dark_intervals(t, light)
    scales = report.get("scales", {})
    for a, name in zip(axes, names):
        _shade_dark(a, dark, lo=t0, hi=t1)
        keep = (t >= t0) & (t <= t1)
        label = "best fit" + (f" (× {scales[name]:.3g})" if name in scales else "")
        a.plot(t[keep], np.asarray(curves["outputs"][name], dtype=float)[keep], color=MODEL, lw=1.3, label=label,
               zorder=2)
        pts = points[name]
        x = np.array([p["time_h"] for p in pts])
        y = np.array([p["value"] for p in pts])
        sd = np.array([np.nan if p["sd"] is None else p["sd"] for p in pts])
        a.errorbar(x, y, yerr=None if np.isnan(sd).all() else np.nan_to_num(sd), fmt="o", ms=3, color=DATA,
                   ecolor=DATA, elinewidth=0.8, capsize=1.5, label="data", zorder=3)
        a.set_ylabel(name)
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
