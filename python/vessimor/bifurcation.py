"""Bifurcation diagrams and entrainment tongues: the branches of
`vessimor-bifurcation` as DataFrames, and their classic figures."""
from __future__ import annotations

import os
from typing import Optional, Sequence, Union

import numpy as np
import pandas as pd

from . import _vessimor
from ._model import _whole
from .experiments import _base
from .tables import read_table, typed_frame

Base = Union[None, str, "os.PathLike[str]", object]

KINDS = ("equilibria", "cycles", "entrainment")


def bifurcation(base: Base = None, kind: str = "equilibria", *, parameter: str = "", range: str = "*0.5:*2",
                level: float = 0.0, start: str = "run", points: int = 200, outputs: Optional[Sequence[str]] = None,
                reltol: float = 1e-7, abstol: float = 1e-9, periods: str = "16:32",
                levels: Optional[Sequence[float]] = None, photoperiod: Optional[float] = None, cycles: int = 1,
                tolerance: float = 1e-3, tongue: str = "curves") -> pd.DataFrame:
    """The table of `vessimor-bifurcation KIND`: one row per point of each
    branch, continued by pseudo-arclength.

    kind "equilibria": the equilibrium in constant light `level` along
    `parameter` inside `range` ("LO:HI", a bound "*F" is F times the base
    value), eigenvalues and stability, Hopf points (HB) and folds (LP).
    "cycles": the free-running cycle (from a converged run, or with
    start="hopf" from the equilibria's first Hopf point, whose branch then
    comes first): period, Floquet multipliers, LP, PD and NS. "entrainment":
    the forced orbit of the light/dark cycle continued in its period T
    inside `periods` until its edges (located to `tolerance` hours); with
    several `levels` the two edges followed over the levels (the tongue):
    tongue="curves" continues each edge from its located point at one level
    as a curve in (T, level), the fold (LP) by Newton on the fixed point
    with a bordered test function, the torus point (NS) on its pair's
    modulus, and solves each asked level's edge on it; where a torus curve
    ends on a fold curve the point is labelled R1 (a double multiplier +1).
    tongue="levels" locates the edges at each level afresh.

    Columns: branch, kind, label, the parameter (and the tongue's level),
    stable, period_h, max_multiplier, OUTPUT_min and OUTPUT_max per output.
    `stable` is boolean, missing (<NA>; "edge" in the command's table) at a
    located point on the border of stability: an edge of the tongue, or a
    special point where the branch's stability changes.
    `df.attrs["branches"]` holds each branch's status and message,
    `df.attrs["comments"]` the provenance lines."""
    if kind not in KINDS:
        raise ValueError(f"kind: expected one of {', '.join(KINDS)}, found {kind!r}")
    b = _base(base)
    table, branches = _vessimor.bifurcation(
        b._native, kind, parameter, range, float(level), start, _whole(points, "points", 2),
        [str(o) for o in outputs or []], float(reltol), float(abstol), periods, [float(v) for v in levels or []],
        None if photoperiod is None else float(photoperiod), _whole(cycles, "cycles", 1), float(tolerance),
        str(tongue))
    return typed_frame(*table, {"branches": branches})


def read_bifurcation(path: Union[str, "os.PathLike[str]"]) -> pd.DataFrame:
    """A table written by `vessimor-bifurcation`, typed as `bifurcation`
    returns it."""
    df = read_table(path)
    if "branch" in df.columns:
        df["branch"] = pd.to_numeric(df["branch"]).astype("int64")
    if "stable" in df.columns and str(df["stable"].dtype) != "boolean":
        # yes/no; "edge" (on the border of stability) and empty as missing.
        text = df["stable"].astype(str).str.lower()
        df["stable"] = pd.array([True if t in ("yes", "true", "1") else False if t in ("no", "false", "0")
                                 else pd.NA for t in text], dtype="boolean")
    for c in df.columns:
        if c not in ("branch", "kind", "label", "stable"):
            df[c] = pd.to_numeric(df[c], errors="coerce").astype(float)
    return df


def _parameter_column(table: pd.DataFrame) -> str:
    return str(table.columns[3])


def _require_diagram(table, needed) -> None:
    """A table of another command (a sweep's, a PRC's) is named as such,
    not met as a missing column deep in the drawing."""
    if not isinstance(table, pd.DataFrame):
        raise TypeError(f"expected a DataFrame of vessimor.bifurcation or read_bifurcation, not "
                        f"{type(table).__name__}")
    missing = [c for c in needed if c not in table.columns]
    if missing:
        raise ValueError(f"not a table of vessimor-bifurcation: no column {missing[0]!r} "
                         f"(it has {', '.join(map(str, table.columns))})")


def _runs(mask: np.ndarray):
    """(start, stop) index pairs of the runs of equal values in `mask`,
    each run extended by one point so that neighbouring pieces meet."""
    out = []
    start = 0
    for k in range(1, len(mask) + 1):
        if k == len(mask) or mask[k] != mask[start]:
            out.append((start, min(k + 1, len(mask)), bool(mask[start])))
            start = k
    return out


def plot_bifurcation(table: pd.DataFrame, output: Optional[str] = None, *, parameter: Optional[str] = None,
                     title: Optional[str] = None, figsize=(8, 6.5)):
    """The classic bifurcation diagram of a `bifurcation` table: on the upper
    panel the equilibria's value of `output` (default the first reported
    output) and the cycles' minimum and maximum of it (the envelope), stable
    solid and unstable dashed, special points marked and labelled; on the
    lower panel the cycles' period. Returns a matplotlib Figure."""
    from .plots import _figure

    _require_diagram(table, ("branch", "kind", "label", "stable", "period_h"))
    p = parameter or _parameter_column(table)
    outs = [c[:-4] for c in table.columns if str(c).endswith("_min")]
    if not outs:
        raise ValueError("the table has no OUTPUT_min column")
    out = output or outs[0]
    if out not in outs:
        raise ValueError(f"{out!r} is not an output of the table (it has {', '.join(outs)})")
    fig = _figure(figsize)
    top, bottom = fig.subplots(2, 1, sharex=True, gridspec_kw={"height_ratios": [3, 2]})
    colours = {"equilibrium": "black", "cycle": "tab:blue", "forced": "tab:green"}
    drawn = set()
    for (branch, kind), part in table.groupby(["branch", "kind"], sort=False):
        part = part.sort_index()
        x = part[p].to_numpy(float)
        # A point on the border of stability ("edge", missing) joins either
        # side: the pieces overlap by a point anyway.
        stable = part["stable"].astype("boolean").fillna(False).to_numpy(bool)
        colour = colours.get(kind, "tab:gray")
        for a, z, s in _runs(stable):
            style = "-" if s else "--"
            label = f"{kind}, {'stable' if s else 'unstable'}"
            show = label not in drawn
            drawn.add(label)
            lo = part[f"{out}_min"].to_numpy(float)[a:z]
            hi = part[f"{out}_max"].to_numpy(float)[a:z]
            top.plot(x[a:z], hi, style, color=colour, lw=1.6, label=label if show else None)
            if kind != "equilibrium":
                top.plot(x[a:z], lo, style, color=colour, lw=1.6)
                bottom.plot(x[a:z], part["period_h"].to_numpy(float)[a:z], style, color=colour, lw=1.6)
    special = table[table["label"].isin(["HB", "LP", "PD", "NS", "BP"])]
    for _, row in special.iterrows():
        y = row[f"{out}_max"]
        top.plot([row[p]], [y], "o", color="tab:red", ms=6, zorder=5)
        top.annotate(row["label"], (row[p], y), textcoords="offset points", xytext=(6, 6), color="tab:red",
                     fontsize=10, fontweight="bold")
        if np.isfinite(row["period_h"]):
            bottom.plot([row[p]], [row["period_h"]], "o", color="tab:red", ms=6, zorder=5)
            bottom.annotate(row["label"], (row[p], row["period_h"]), textcoords="offset points", xytext=(6, 6),
                            color="tab:red", fontsize=10, fontweight="bold")
    top.set_ylabel(f"{out} (equilibrium; cycle min and max)")
    bottom.set_ylabel("period (h)")
    bottom.set_xlabel(p)
    top.legend(loc="best", fontsize=9)
    top.grid(alpha=0.3)
    bottom.grid(alpha=0.3)
    if title:
        top.set_title(title)
    return fig


def plot_tongue(table: pd.DataFrame, *, title: Optional[str] = None, figsize=(7, 5),
                output_file: Optional[str] = None):
    """The entrainment tongue of a `bifurcation(kind="entrainment")` table
    with several levels: the cycle period T at the lower and the upper edge
    against the light level (the curves' points, or one per level), each
    stretch of an edge labelled LP (a fold) or NS (a torus point), a point
    where two curves meet (R1, LPPD, LPNS) marked, the entrained region
    between them shaded.
    Returns the matplotlib figure."""
    from .plots import _figure

    _require_diagram(table, ("branch", "kind", "label", "stable"))
    t = _parameter_column(table)
    level = str(table.columns[4])
    edges = table[table["label"].isin(["LP", "NS"])] if table["branch"].nunique() < 2 else table
    fig = _figure(figsize)
    ax = fig.add_subplot()
    curves = []
    for branch, part in edges.groupby("branch", sort=True):
        # In the table's order: a curve of edges may turn in the level.
        curves.append(part.sort_values(level))
        ax.plot(part[t], part[level], "o-", lw=1.6, ms=4, label="lower edge" if branch == 1 else "upper edge")
        # How the orbit is lost there, once per stretch of the edge: a fold
        # (LP) or a torus point (NS); where two curves meet (R1, LPNS,
        # LPPD) a marker of its own.
        labels = part["label"].tolist()
        k = 0
        while k < len(labels):
            z = k
            while z + 1 < len(labels) and labels[z + 1] == labels[k]:
                z += 1
            row = part.iloc[(k + z) // 2]
            meet = labels[k] not in ("LP", "NS")
            if meet:
                ax.plot([row[t]], [row[level]], "D", color="tab:red", ms=6, zorder=5)
            ax.annotate(labels[k], (row[t], row[level]), textcoords="offset points",
                        xytext=(-16 if branch == 1 else 5, 4) if not meet else (8, -10), fontsize=8,
                        color="tab:red" if meet else "dimgray")
            k = z + 1
    if len(curves) == 2:
        lo, hi = curves
        levels = np.union1d(lo[level], hi[level])
        ax.fill_betweenx(levels, np.interp(levels, lo[level], lo[t]), np.interp(levels, hi[level], hi[t]),
                         color="tab:green", alpha=0.2, label="entrained 1:1")
    ax.set_xlabel("cycle period T (h)")
    ax.set_ylabel("light level")
    ax.set_yscale("log")
    shown = np.unique(edges[level].to_numpy(float))
    if len(shown) > 12:  # curves: ticks at the powers of 2 they span
        shown = 2.0 ** np.arange(np.ceil(np.log2(shown.min())), np.floor(np.log2(shown.max())) + 1)
    if 0 < len(shown) <= 12:
        ax.set_yticks(shown, [f"{v:g}" for v in shown])
        ax.minorticks_off()
    ax.legend(loc="best")
    ax.grid(alpha=0.3)
    if title:
        ax.set_title(title)
    return fig
