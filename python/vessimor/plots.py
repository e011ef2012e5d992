"""The figures clock modellers draw: time courses under the light schedule,
double-plotted actograms, phase response curves and entrainment maps.

Every function returns a matplotlib Figure and leaves the backend alone (a
notebook keeps its own); the command line and the tests use Agg. Given
`ax` (or, for the many-panel actogram, `figure`: a Figure or SubFigure),
a function draws into the caller's figure instead of a new one, so the
figures compose into panels of one. The data
may be a `vessimor.Result` or plain pandas tables of the same shape, so the
figures also draw tables read from files.
"""
from __future__ import annotations

import math
from typing import TYPE_CHECKING, Optional, Sequence, Union

import numpy as np
import pandas as pd
from matplotlib.figure import Figure

from .schedule import Protocol, dark_intervals

if TYPE_CHECKING:
    from matplotlib.axes import Axes
    from matplotlib.figure import SubFigure

    from ._model import Result

#: What the time-course figures draw: a Result, or a time course indexed by
#: time_h with a `light` column (a Result's `timecourse`, a read-back table).
TimeCourse = Union["Result", pd.DataFrame]
FigSize = Optional[tuple[float, float]]

DARK = "0.82"          # darkness
PULSE = "#f2c12e"      # the light pulse
CHANGE = "#7a4fbf"     # the timed parameter change
PEAK = "#c0392b"       # peak markers


def _figure(figsize) -> Figure:
    # A Figure without pyplot: not registered with any backend's window
    # manager, so nothing is shown or kept alive behind the caller's back.
    from matplotlib.backends.backend_agg import FigureCanvasAgg

    fig = Figure(figsize=figsize, layout="constrained")
    FigureCanvasAgg(fig)
    return fig


def _unpack(data, protocol: Optional[Protocol]):
    """(timecourse DataFrame, peaks DataFrame or None, protocol or None)."""
    if hasattr(data, "timecourse"):
        return data.timecourse, data.peaks, protocol if protocol is not None else data.protocol
    if not isinstance(data, pd.DataFrame):
        raise TypeError("expected a vessimor.Result or a DataFrame indexed by time_h")
    return data, None, protocol


def _shade_dark(ax, intervals, offset=0.0, lo=-math.inf, hi=math.inf, **kw):
    for a, b in intervals:
        a, b = max(a - offset, lo), min(b - offset, hi)
        if b > a:
            ax.axvspan(a, b, color=DARK, lw=0, zorder=0, **kw)


def _mark_protocol(ax, protocol: Protocol, t0: float, t1: float, label: bool = True):
    """Phase boundaries and names along the top; the pulse and the parameter
    change as coloured bands."""
    phases = [(n, max(a, t0), min(b, t1)) for n, a, b in protocol.phases()]
    phases = [(n, a, b) for n, a, b in phases if b > a]
    trans = ax.get_xaxis_transform()
    bounds = sorted({a for _, a, _ in phases if a > t0})
    if bounds:
        ax.vlines(bounds, 0, 1, transform=trans, colors="0.35", linestyles="dashed", lw=0.8, zorder=1)
    if label:
        for name, a, b in phases:
            ax.text((a + b) / 2, 1.01, name, transform=trans, ha="center", va="bottom", fontsize=8)
    pulse = protocol.pulse()
    if pulse is not None and pulse[1] > t0 and pulse[0] < t1:
        ax.axvspan(pulse[0], pulse[1], color=PULSE, alpha=0.8, lw=0, zorder=0.5)
        if label:
            ax.text(pulse[1], 0.97, f" pulse {pulse[2]:g}", transform=trans, ha="left", va="top",
                    fontsize=8, color="#8a6d00")
    change = protocol.perturbation()
    if change is not None and change[3] > t0 and change[2] < t1:
        name, factor, a, b = change
        ax.axvspan(a, b, ymin=0.0, ymax=0.04, color=CHANGE, lw=0, zorder=3)
        ax.axvspan(a, b, facecolor="none", edgecolor=CHANGE, hatch="///", lw=0, alpha=0.35, zorder=0.6)
        if label:
            ax.text((a + b) / 2, 0.05, f"{name} ×{factor:g}", transform=trans, ha="center", va="bottom",
                    fontsize=8, color=CHANGE)


def plot_timecourse(data: TimeCourse, outputs: Optional[Sequence[str]] = None, *,
                    protocol: Optional[Protocol] = None, separate: bool = False, peaks: bool = False,
                    logy: bool = False, window: Optional[tuple[float, float]] = None,
                    ax: Union[None, "Axes", Sequence["Axes"]] = None, figsize: FigSize = None,
                    title: Optional[str] = None) -> Figure:
    """Time courses of `outputs` (default: every recorded output) against
    time, darkness shaded (from the `light` column), the protocol's phases
    labelled, the light pulse and the timed parameter change marked.

    One panel for all outputs, or one per output with `separate`; `peaks`
    marks the recorded peaks; `window` = (start_h, end_h) cuts the time axis.
    `ax`: an Axes to draw into, or with `separate` one Axes per output.
    """
    tc, peak_table, protocol = _unpack(data, protocol)
    if outputs is None:
        outputs = [c for c in tc.columns if c != "light"]
    elif isinstance(outputs, str):
        outputs = [outputs]
    missing = [o for o in outputs if o not in tc.columns]
    if missing:
        known = ", ".join(c for c in tc.columns if c != "light")
        raise KeyError(f"no output {', '.join(map(repr, missing))} in the time course (it has {known})")
    if not outputs:
        raise ValueError("no output to plot")
    t = tc.index.to_numpy()
    t0, t1 = (float(t[0]), float(t[-1])) if window is None else (float(window[0]), float(window[1]))
    dark = dark_intervals(t, tc["light"].to_numpy()) if "light" in tc.columns else []

    n_panels = len(outputs) if separate else 1
    if ax is not None:
        axes = list(ax) if np.iterable(ax) else [ax]
        if len(axes) != n_panels:
            raise ValueError(f"{n_panels} panel{'s' if n_panels > 1 else ''} to draw, "
                             f"but {len(axes)} Axes given")
        fig = axes[0].figure
    else:
        if figsize is None:
            figsize = (10, 3.2 if n_panels == 1 else 1.5 + 1.7 * n_panels)
        fig = _figure(figsize)
        axes = fig.subplots(n_panels, 1, sharex=True, squeeze=False)[:, 0]
    for p, ax in enumerate(axes):
        _shade_dark(ax, dark)
        if protocol is not None:
            _mark_protocol(ax, protocol, t0, t1, label=(p == 0))
        names = [outputs[p]] if separate else list(outputs)
        for name in names:
            ax.plot(t, tc[name].to_numpy(), lw=1.2, label=name, zorder=2)
            if peaks and peak_table is not None:
                pk = peak_table[peak_table["output"] == name]
                ax.plot(pk["time_h"], pk["value"], ls="none", marker="v", ms=4, color=PEAK, zorder=4)
        if logy:
            ax.set_yscale("log")
        ax.set_xlim(t0, t1)
        ax.set_ylabel(names[0] if separate else "level")
        if not separate and len(names) > 1:
            ax.legend(loc="upper left", bbox_to_anchor=(1.0, 1.0), fontsize=8, frameon=False)
    axes[-1].set_xlabel("time (h)")
    _ticks_every_day(axes[-1], t0, t1, protocol.period if protocol is not None else 24.0)
    if title:
        if ax is None:
            fig.suptitle(title)
        else:
            axes[0].set_title(title, pad=14 if protocol is not None else 6)
    return fig


def _ticks_every_day(ax, t0, t1, period):
    if not (period > 0 and math.isfinite(period)):
        return
    span = t1 - t0
    step = period * max(1, math.ceil(span / period / 24))
    if span / step >= 2:
        ax.set_xticks(np.arange(math.ceil(t0 / step) * step, t1 + 1e-9, step))


def plot_actogram(data: TimeCourse, output: Optional[str] = None, *, period: Optional[float] = None,
                  style: str = "threshold", threshold: Optional[float] = None,
                  peaks: Union[bool, pd.DataFrame, Sequence[float]] = True,
                  figure: Union[None, Figure, "SubFigure"] = None, figsize: FigSize = None,
                  title: Optional[str] = None) -> Figure:
    """A double-plotted actogram of one output: row k holds days k and k+1
    (0 to 2 x `period` hours), darkness shaded on both halves, peaks marked
    on both halves. `style` "threshold" draws bars where the level exceeds
    `threshold` (default: the output's mean), "grey" a grey scale of the
    level (darker is higher). One panel per day, in a new figure or in
    `figure` (a Figure or a SubFigure of one, which it fills)."""
    tc, peak_table, protocol = _unpack(data, None)
    if output is None:
        output = next((c for c in tc.columns if c != "light"), None)
        if output is None:
            raise ValueError("no output to plot")
    if output not in tc.columns:
        raise KeyError(f"no output {output!r} in the time course")
    if style not in ("threshold", "grey"):
        raise ValueError(f"style is 'threshold' or 'grey', not {style!r}")
    if period is None:
        period = protocol.period if protocol is not None and protocol.period > 0 else 24.0
    t = tc.index.to_numpy()
    y = tc[output].to_numpy()
    dark = dark_intervals(t, tc["light"].to_numpy()) if "light" in tc.columns else []
    if isinstance(peaks, bool):
        peak_times = (peak_table.loc[peak_table["output"] == output, "time_h"].to_numpy()
                      if peaks and peak_table is not None else (_step_peaks(t, y) if peaks else np.array([])))
    elif isinstance(peaks, pd.DataFrame):
        peak_times = peaks.loc[peaks["output"] == output, "time_h"].to_numpy()
    else:
        peak_times = np.asarray(peaks, dtype=float)

    days = max(1, math.ceil((t[-1] - t[0]) / period - 1e-9))
    start = math.floor(t[0] / period) * period
    if figure is not None:
        fig = figure  # its layout stays the caller's
    else:
        if figsize is None:
            figsize = (8, 0.9 + 0.32 * days)
        fig = _figure(figsize)
        fig.get_layout_engine().set(h_pad=0.0, hspace=0.0)
    axes = fig.subplots(days, 1, sharex=True, squeeze=False)[:, 0]
    level = threshold if threshold is not None else float(np.mean(y))
    lo, hi = float(np.min(y)), float(np.max(y))
    grid_step = period / 240
    first_day = int(round(start / period)) + 1  # row k: days first_day + k and the one after
    for k, ax in enumerate(axes):
        a = start + k * period
        _shade_dark(ax, dark, offset=a, lo=0.0, hi=2 * period)
        inside = (t >= a) & (t <= a + 2 * period)
        if style == "threshold":
            ax.fill_between(t[inside] - a, 0.12, 0.85, where=y[inside] > level, color="k", lw=0, zorder=2)
        else:
            xs = np.arange(max(a, t[0]), min(a + 2 * period, t[-1]) + grid_step / 2, grid_step)
            if len(xs) > 1:
                vals = np.interp(xs, t, y)[None, :]
                ax.imshow(vals, extent=(xs[0] - a, xs[-1] - a, 0.3, 0.88), aspect="auto", cmap="Greys",
                          vmin=lo, vmax=hi, interpolation="nearest", zorder=2)
        mine = peak_times[(peak_times >= a) & (peak_times <= a + 2 * period)]
        if len(mine):
            # Inside the row, so that no marker reaches into the title above.
            ax.plot(mine - a, np.full(len(mine), 0.93), ls="none", marker="v", ms=4, color=PEAK, zorder=4)
        ax.set_xlim(0, 2 * period)
        ax.set_ylim(0, 1)
        ax.set_yticks([])
        ax.set_ylabel(f"day {first_day + k}", rotation=0, ha="right", va="center", fontsize=7)
        ax.vlines(period, 0, 1, colors="0.4", lw=0.5, zorder=3)
        for side in ("top", "right", "left"):
            ax.spines[side].set_visible(False)
    axes[-1].set_xticks(np.linspace(0, 2 * period, 9))
    axes[-1].set_xlabel("time of day (h), two days per row")
    mode = f"above {level:.3g}" if style == "threshold" else f"grey scale {lo:.3g}..{hi:.3g}"
    # The title of the first row, not of the figure: the layout then keeps
    # it clear of the rows packed below it.
    axes[0].set_title(title or f"{output}: double-plotted, {mode}", fontsize=10, pad=6)
    return fig


def _step_peaks(t, y):
    """Local maxima at the recorded steps, for a table without peaks."""
    if len(y) < 3:
        return np.array([])
    k = np.flatnonzero((y[1:-1] > y[:-2]) & (y[1:-1] >= y[2:])) + 1
    return t[k]


def plot_prc(table: pd.DataFrame, *, phase: Optional[str] = None, shift: Optional[str] = None,
             double_plot: bool = False, period: float = 24.0, ax: Optional["Axes"] = None,
             figsize: FigSize = (6, 4), title: Optional[str] = None, iprc: Optional[pd.DataFrame] = None,
             pulse: Optional[float] = None) -> Figure:
    """The phase response curve: phase shift (h, advances positive, up)
    against the circadian time of the pulse (columns: `ct` and `shift_h` of
    a PRC table unless named). `double_plot` repeats the curve
    over a second cycle (0 to 2 x `period`). Points whose shift is missing
    (failed runs) are left out. `iprc` (a table of `iprc`) overlays the
    infinitesimal PRC scaled by the pulse's size `pulse` = level x hours
    (default: from the table's pulse_level, pulse_start and pulse_end
    columns), drawn at the pulses' onsets (its value at their midpoints):
    where the pulse is weak the two curves agree."""
    from .plot_columns import prc_columns

    phase, shift = prc_columns(table, phase, shift)
    d = table[[phase, shift]].apply(pd.to_numeric, errors="coerce").dropna().sort_values(phase)
    if ax is None:
        fig = _figure(figsize)
        ax = fig.add_subplot()
    else:
        fig = ax.figure
    x, s = d[phase].to_numpy(), d[shift].to_numpy()
    cycles = 2 if double_plot else 1
    for c in range(cycles):
        ax.plot(x + c * period, s, marker="o", ms=3.5, lw=1.3, color="C0", zorder=2,
                label="phase shift" if c == 0 else None)
    lim_values = [s]
    if iprc is not None:
        size, hours = _pulse_size(table, pulse)
        unit_col = "iprc_ct" if shift.endswith("_ct") else "iprc_h"
        i = iprc[["ct", unit_col]].apply(pd.to_numeric, errors="coerce").dropna().sort_values("ct")
        xi = (i["ct"].to_numpy() - hours / 2 * 24.0 / float(iprc.attrs.get("control_period_h", 24.0))) % period
        order = np.argsort(xi)
        yi = i[unit_col].to_numpy()[order] * size
        for c in range(cycles):
            ax.plot(xi[order] + c * period, yi, lw=1.6, color="C3", zorder=3,
                    label=f"infinitesimal PRC × {size:g} (level × h)" if c == 0 else None)
        lim_values.append(yi)
        ax.legend(loc="best", fontsize="small", frameon=False)
    ax.hlines(0, 0, cycles * period, colors="0.3", lw=0.8, zorder=1)
    # Subjective night (CT 12-24) shaded, as in published PRCs.
    for c in range(cycles):
        ax.axvspan(c * period + period / 2, (c + 1) * period, color=DARK, lw=0, zorder=0)
    ax.set_xlim(0, cycles * period)
    ax.set_xticks(np.arange(0, cycles * period + 1e-9, period / 4))
    ax.set_xlabel("circadian time of the pulse (CT h)")
    unit = "circadian h" if shift.endswith("_ct") else "h"
    ax.set_ylabel(f"phase shift ({unit})\n← delay   advance →")
    values = np.concatenate(lim_values)
    lim = max(1.0, float(np.nanmax(np.abs(values))) * 1.15) if len(values) else 1.0
    ax.set_ylim(-lim, lim)
    if title:
        ax.set_title(title)
    return fig


def _pulse_size(table: pd.DataFrame, pulse: Optional[float]) -> tuple[float, float]:
    """The pulse's level x hours (`pulse`, or the table's pulse columns) and
    its hours (0 when not known)."""
    hours = 0.0
    if {"pulse_start", "pulse_end"} <= set(table.columns):
        hours = float((pd.to_numeric(table["pulse_end"]) - pd.to_numeric(table["pulse_start"])).median())
    if pulse is not None:
        return float(pulse), hours
    if "pulse_level" not in table.columns or not hours:
        raise ValueError("plot_prc: give pulse= (level x hours): the table has no pulse_level, pulse_start and "
                         "pulse_end columns")
    return float(pd.to_numeric(table["pulse_level"]).median()) * hours, hours


_AXIS_LABELS = {"light_fraction": "light fraction of the cycle (photoperiod)"}
UNDETERMINED = "0.93"  # undetermined points: a light hatched grey


def _verdict(v) -> str:
    """"yes", "no" or "undetermined" of an entrained cell (a verdict, a
    truth value or a number)."""
    if isinstance(v, str) and v.strip().lower() == "undetermined":
        return "undetermined"
    return "yes" if _truth(v) > 0.5 else "no"


def _entrainment_data(table, x, y, entrained, phase, ax):
    """The entrainment table's columns, its points (verdicts, numbers, the
    phase angle wrapped into (-T/2, T/2]) and panels, one a value of the
    facet column if there is one; refuses points that would be mixed."""
    from .plot_columns import entrainment_columns

    x, y, entrained, phase = entrainment_columns(table, x, y, entrained, phase)
    level_column = entrainment_columns(table)[1]
    facet = None
    for candidate in (("light_fraction", level_column) if y != "light_fraction" else (level_column,)):
        if candidate in table.columns and candidate not in (x, y):
            values = pd.to_numeric(table[candidate], errors="coerce").dropna().unique()
            if len(values) > 1:
                facet = candidate
                break
    cols = [x, y, entrained, phase] + ([facet] if facet else [])
    d = table[cols].copy()
    for c in (x, y, phase) + ((facet,) if facet else ()):
        d[c] = pd.to_numeric(d[c], errors="coerce")
    d["verdict"] = d[entrained].map(_verdict)
    d = d.dropna(subset=[x, y])
    source = table.attrs.get("source", "table")
    panels = [(None, d)] if facet is None else [(v, d[d[facet] == v]) for v in np.sort(d[facet].unique())]
    if facet is not None and ax is not None:
        raise ValueError(f"{source}: {len(panels)} values of {facet} ({', '.join(f'{v:g}' for v, _ in panels)}) "
                         f"would be mixed in one map: draw them into a figure of their own (no ax), one panel "
                         f"each, or select one")
    for v, part in panels:
        dup = part.duplicated(subset=[x, y])
        if dup.any():
            row = part[dup].iloc[0]
            raise ValueError(f"{source}: more than one point at {x}={row[x]:g}, {y}={row[y]:g}"
                             + (f" ({facet}={v:g})" if facet else "") + ": the map would mix them")
    # The phase angle as a signed angle of the point's own cycle, (-T/2, T/2].
    period = d[x].to_numpy(dtype=float)
    wrapped = np.mod(d[phase].to_numpy(dtype=float), period)
    d[phase] = np.where(wrapped > period / 2, wrapped - period, wrapped)
    half = float(np.nanmax(period)) / 2 if len(d) else 12.0
    return x, y, entrained, phase, level_column, facet, d, panels, half


def _entrainment_panel(a, part, x, y, phase, xs, ys, xe, ye, half, facet):
    """One panel of the map: the points that do not entrain grey, the
    entrained ones by phase angle, the undetermined hatched, the entrained
    region outlined. Returns the phase mesh and whether any point was
    undetermined."""
    rows = np.arange(len(ys), dtype=float)
    verdict = part.pivot(index=y, columns=x, values="verdict").reindex(index=rows, columns=xs)
    ph = part.pivot(index=y, columns=x, values=phase).reindex(index=rows, columns=xs).to_numpy(dtype=float)
    yes = (verdict == "yes").to_numpy()
    undetermined = (verdict == "undetermined").to_numpy()
    a.pcolormesh(xe, ye, np.where((verdict == "no").to_numpy(), 1.0, np.nan), cmap=_not_entrained(),
                 vmin=0, vmax=1, shading="flat", zorder=0)
    # A cyclic colour map over one cycle, its ends (+-T/2, light) the
    # same colour, a peak at lights-on dark; none of its colours is the
    # neutral mid grey of the points that do not entrain.
    mesh = a.pcolormesh(xe, ye, np.ma.masked_invalid(np.where(yes, ph, np.nan)), cmap="twilight",
                        vmin=-half, vmax=half, shading="flat", zorder=1)
    for i, j in zip(*np.nonzero(undetermined)):
        a.add_patch(_hatched(xe[j], ye[i], xe[j + 1] - xe[j], ye[i + 1] - ye[i]))
    _outline(a, yes, xe, ye)
    a.set_xlim(xe[0], xe[-1])
    a.set_ylim(ye[0], ye[-1])
    a.set_yticks(rows, [f"{v:g}" for v in ys])
    a.set_xlabel("cycle period T (h)")
    if facet is not None:
        column, v = facet
        what = "photoperiod" if column == "light_fraction" else "light level"
        a.set_title(f"{what} {v:g}", fontsize=9)
    return mesh, bool(undetermined.any())


def plot_entrainment(table: pd.DataFrame, *, x: Optional[str] = None, y: Optional[str] = None,
                     entrained: Optional[str] = None, phase: Optional[str] = None, ax: Optional["Axes"] = None,
                     figsize: FigSize = None, title: Optional[str] = None) -> Figure:
    """The entrainment map: cycle period T against light level (or, with
    `y`, another column such as light_fraction), each value of `y` an
    equal, labelled row; entrained points coloured by their phase angle of
    entrainment, the others grey, undetermined ones hatched, the edge of the
    entrained region outlined (columns: those of an entrainment table unless
    named). A table of several photoperiods (or, under y=light_fraction,
    several light levels) is drawn as one panel per value, sharing the
    colour scale; into a single `ax` it is refused rather than mixed.

    The phase angle is cyclic: it is drawn as a signed angle in (-T/2, T/2]
    of the point's own cycle (a peak 0.6 h before lights-on is -0.6 h, not
    T - 0.6 h) on a cyclic colour map whose two ends, +-T/2, meet.

    Parameters
    ----------
    table : pandas.DataFrame
        An entrainment table (`vessimor.entrainment`, `read_table`).
    x, y, entrained, phase : str, optional
        Its columns of the cycle period, the rows' values, the verdict and
        the phase angle (h), when not those of an entrainment table.
    ax : matplotlib.axes.Axes, optional
        Draw into these axes (one panel only).
    figsize : (float, float), optional
        The new figure's size in inches.
    title : str, optional
        The heading.

    Returns
    -------
    matplotlib.figure.Figure
    """
    x, y, entrained, phase, level_column, facet, d, panels, half = _entrainment_data(
        table, x, y, entrained, phase, ax)
    if ax is None:
        n = len(panels)
        fig = _figure(figsize or (6.5 if n == 1 else 1.2 + 4.3 * n, 4.5))
        axes = list(np.atleast_1d(fig.subplots(1, n, sharey=True, squeeze=False)[0]))
    else:
        fig = ax.figure
        axes = [ax]
    xs = np.sort(d[x].unique())
    ys = np.sort(d[y].unique())
    # Rows of equal height, one per value of y, labelled by their values.
    xe, ye = _edges(xs), np.arange(len(ys) + 1, dtype=float) - 0.5
    d[y] = np.searchsorted(ys, d[y].to_numpy(dtype=float)).astype(float)
    mesh = None
    undetermined_seen = False
    for (v, part), a in zip(panels, axes):
        mesh, seen = _entrainment_panel(a, d.loc[part.index], x, y, phase, xs, ys, xe, ye, half,
                                        None if facet is None else (facet, v))
        undetermined_seen |= seen
    axes[0].set_ylabel(_AXIS_LABELS.get(y, "light level" if y == level_column else y))
    bar = fig.colorbar(mesh, ax=axes, label=f"phase angle of entrainment (h), wraps at ±T/2 (±{half:g} h)\n"
                                            f"+: peak after lights-on, −: before")
    bar.set_ticks(np.linspace(-half, half, 5))
    if undetermined_seen:
        from matplotlib.patches import Patch

        axes[-1].legend(handles=[Patch(facecolor=UNDETERMINED, hatch="///", edgecolor="0.55", label="undetermined")],
                        loc="upper right", fontsize=7.5, framealpha=0.9)
    heading = title or "entrained region (coloured) and phase angle"
    if facet is not None and ax is None:
        fig.suptitle(heading, fontsize=10)
    else:
        axes[0].set_title(heading, fontsize=10)
    return fig


def _hatched(x0, y0, w, h):
    from matplotlib.patches import Rectangle

    return Rectangle((x0, y0), w, h, facecolor=UNDETERMINED, edgecolor="0.55", hatch="///", lw=0, zorder=0.5)


def _outline(ax, inside: np.ndarray, xe: np.ndarray, ye: np.ndarray):
    """The edge of the region of cells marked `inside` (rows: y, columns: x),
    drawn along the cell edges."""
    from matplotlib.collections import LineCollection

    pad = np.zeros((inside.shape[0] + 2, inside.shape[1] + 2), dtype=bool)
    pad[1:-1, 1:-1] = inside
    segments = []
    # Vertical edges: between columns j-1 and j of each row.
    for i in range(inside.shape[0]):
        for j in range(inside.shape[1] + 1):
            if pad[i + 1, j] != pad[i + 1, j + 1]:
                segments.append([(xe[j], ye[i]), (xe[j], ye[i + 1])])
    # Horizontal edges: between rows i-1 and i of each column.
    for j in range(inside.shape[1]):
        for i in range(inside.shape[0] + 1):
            if pad[i, j + 1] != pad[i + 1, j + 1]:
                segments.append([(xe[j], ye[i]), (xe[j + 1], ye[i])])
    if segments:
        # Not clipped: an edge along the axes' frame stays as wide as the rest.
        ax.add_collection(LineCollection(segments, colors="k", linewidths=1.5, zorder=2, clip_on=False))


def _truth(v) -> float:
    if isinstance(v, str):
        s = v.strip().lower()
        if s in ("1", "true", "yes", "entrained", "y"):
            return 1.0
        if s in ("0", "false", "no", "", "n", "not entrained", "nan"):
            return 0.0
        try:
            return float(float(s) != 0)
        except ValueError:
            return 0.0
    if v is None or v is pd.NA or (isinstance(v, float) and math.isnan(v)):
        return 0.0
    return float(bool(v))


def _not_entrained():
    from matplotlib.colors import ListedColormap

    return ListedColormap(["0.62"], name="not entrained")


def _edges(centres: np.ndarray) -> np.ndarray:
    """Cell edges around sorted cell centres."""
    c = np.asarray(centres, dtype=float)
    if len(c) == 1:
        return np.array([c[0] - 0.5, c[0] + 0.5]) if c[0] == 0 else np.array([c[0] * 0.95, c[0] * 1.05])
    mid = (c[1:] + c[:-1]) / 2
    return np.concatenate([[c[0] - (mid[0] - c[0])], mid, [c[-1] + (c[-1] - mid[-1])]])


_SENSITIVITY = {
    # figure: (column, axis label, what a positive and a negative coefficient do)
    "period": ("period_C", "period control coefficient  ∂ ln τ / ∂ ln p", "lengthens the period",
               "shortens the period"),
    "phase": ("phase_dh", "phase coefficient  ∂ φ / ∂ ln p  (h)", "later peak after lights-on",
              "earlier peak after lights-on"),
    "amplitude": ("amplitude_C", "amplitude control coefficient  ∂ ln A / ∂ ln p", "raises the amplitude",
                  "lowers the amplitude"),
}
RAISE, LOWER = "#2e6fad", "#c0392b"


def plot_sensitivity(table: pd.DataFrame, figure: str = "period", *, top: int = 20,
                     descriptions: Optional[dict] = None, ax: Optional["Axes"] = None, figsize: FigSize = None,
                     title: Optional[str] = None) -> Figure:
    """The `top` parameters by |coefficient| of `figure` ("period", "phase"
    or "amplitude") of a sensitivity table, as horizontal bars ranked from
    the top, with their error estimates as error bars and each parameter's
    name over its description (`descriptions`, default the table's
    `attrs["descriptions"]`). Bars that raise the figure are blue, those
    that lower it red; rows without a coefficient are left out."""
    import textwrap

    if figure not in _SENSITIVITY:
        raise ValueError(f"figure is one of {', '.join(_SENSITIVITY)}, not {figure!r}")
    column, label, up, down = _SENSITIVITY[figure]
    from .plot_columns import require_frame

    require_frame(table, "a sensitivity")
    source = table.attrs.get("source", "table")
    for c in ("parameter", column):
        if c not in table.columns:
            raise KeyError(f"{source}: no column {c!r} (expected a table of vessimor-sweep sensitivity "
                           f"with the {figure} figure); it has {', '.join(map(str, table.columns))}")
    if int(top) < 1:
        raise ValueError(f"top must be at least 1, not {top}")
    err_col = column + "_err"
    d = pd.DataFrame({"parameter": table["parameter"].astype(str),
                      "c": pd.to_numeric(table[column], errors="coerce"),
                      "e": pd.to_numeric(table[err_col], errors="coerce") if err_col in table.columns else np.nan})
    total = int(d["c"].notna().sum())
    d = d.dropna(subset=["c"])
    d = d.reindex(d["c"].abs().sort_values(ascending=False, kind="stable").index).head(int(top))
    if d.empty:
        raise ValueError(f"{source}: no parameter has a {column} coefficient")
    if descriptions is None:
        descriptions = table.attrs.get("descriptions") or {}
    n = len(d)
    if ax is None:
        fig = _figure(figsize or (8.5, 1.1 + 0.42 * n))
        ax = fig.add_subplot()
    else:
        fig = ax.figure
    y = np.arange(n)[::-1]  # the largest on top
    c = d["c"].to_numpy()
    e = d["e"].to_numpy()
    colours = [RAISE if v >= 0 else LOWER for v in c]
    ax.barh(y, c, height=0.62, color=colours, zorder=2)
    has_err = np.isfinite(e)
    if has_err.any():
        ax.errorbar(c[has_err], y[has_err], xerr=e[has_err], fmt="none", ecolor="0.15", elinewidth=1.0,
                    capsize=2.5, zorder=3)
    ax.axvline(0, color="0.3", lw=0.8, zorder=1)
    labels = []
    for name in d["parameter"]:
        text = descriptions.get(name, "")
        labels.append(name + ("\n" + textwrap.shorten(text, 64, placeholder="…") if text else ""))
    ax.set_yticks(y, labels, fontsize=7.5 if descriptions else 8.5, linespacing=1.15)
    ax.set_ylim(-0.6, n - 0.4)
    reach = np.abs(c) + np.where(has_err, e, 0.0)
    left, right = min(0.0, float(np.min(np.where(c < 0, -reach, 0.0)))), max(0.0, float(np.max(np.where(c > 0, reach, 0.0))))
    pad = 0.16 * (right - left) or 1.0
    ax.set_xlim(left - (pad if left < 0 else 0.03 * pad), right + (pad if right > 0 else 0.03 * pad))
    for yi, v, r in zip(y, c, reach):
        ax.text(r if v >= 0 else -r, yi, f" {v:+.3g} " if figure != "phase" else f" {v:+.3g} h ", va="center",
                ha="left" if v >= 0 else "right", fontsize=7, color="0.15", zorder=4)
    ax.set_xlabel(label)
    ax.grid(axis="x", color="0.9", zorder=0)
    from matplotlib.patches import Patch

    ax.legend(handles=[Patch(color=RAISE, label=up), Patch(color=LOWER, label=down)], loc="best",
              fontsize=7.5, frameon=False)
    ax.set_title(title or f"which parameters set the {figure}: the top {n} of {total}", fontsize=10)
    return fig
