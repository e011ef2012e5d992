"""Sweeps and the clock experiments, run in-process on threads: the same
tables as `vessimor-sweep run`, `prc` and `entrainment`, as DataFrames."""
from __future__ import annotations

import os
import sys
import time
from pathlib import Path
from typing import Callable, Iterable, Mapping, Optional, Sequence, TextIO, Union

import numpy as np
import pandas as pd

import itertools
import warnings

from . import _vessimor
from ._model import ABSTOL, MAX_STEPS, MAXSTEP, RELTOL, TIMEOUT, Description, RunWarning, _budget, _whole, load
from .tables import read_table, typed_frame

Base = Union[None, Description, str, "os.PathLike[str]"]
#: What `progress=` takes: False or None for nothing, True for the default
#: display, or a callable called as progress(done, failed, total).
Progress = Union[None, bool, Callable[[int, int, int], object]]


def _base(base: Base) -> Description:
    if isinstance(base, Description):
        return base
    return load(base)


def _threads(threads: Optional[int]) -> int:
    if threads is None:
        return 0
    return _whole(threads, "threads", 1)


class ProgressLine:
    """The default progress display of a sweep on standard error: points
    done, failures, rate and time left. On a terminal one line redrawn in
    place and ended with a line break when the sweep ends; elsewhere (a log
    file, a pipe) plain lines, one every `every` seconds and one at the
    end. Any callable taking (done, failed, total) can stand in its place."""

    def __init__(self, label: str, stream: Optional[TextIO] = None, every: float = 10.0):
        self.label = label
        self.stream = stream if stream is not None else sys.stderr
        self.started = time.monotonic()
        self.drawn = False
        isatty = getattr(self.stream, "isatty", None)
        self.terminal = bool(isatty and isatty())
        self.every = every
        self.last: Optional[float] = None

    def __call__(self, done: int, failed: int, total: int) -> None:
        now = time.monotonic()
        elapsed = now - self.started
        text = f"{self.label}: {done}/{total} points"
        if failed:
            text += f", {failed} failed"
        if done and elapsed > 0:
            rate = done / elapsed
            text += f", {rate:.3g}/s"
            if done < total:
                text += f", {(total - done) / rate:.0f} s left"
        if not self.terminal:
            if done >= total or self.last is None or now - self.last >= self.every:
                self.stream.write(text + "\n")
                self.stream.flush()
                self.last = now
            return
        self.stream.write("\r" + text)
        self.drawn = True
        if done >= total:
            self.close()
        else:
            self.stream.flush()

    def close(self) -> None:
        if self.drawn:
            self.stream.write("\n")
            self.stream.flush()
            self.drawn = False


def _progress(progress, label: str):
    """progress= of the sweeps: False/None nothing, True the default line,
    or a callable (done, failed, total)."""
    if progress is None or progress is False:
        return None
    if progress is True:
        return ProgressLine(label)
    if callable(progress):
        return progress
    raise TypeError("progress is True, False or a callable (done, failed, total)")


def _with_progress(progress, label: str, call):
    """Runs call(reporter); a line the default display began is always
    ended, also when the sweep is interrupted."""
    reporter = _progress(progress, label)
    try:
        return call(reporter)
    finally:
        if isinstance(reporter, ProgressLine):
            reporter.close()


def _design(design, base: Description) -> tuple[list[str], list[str], list[float]]:
    if isinstance(design, (str, os.PathLike)):
        # A design file is read by the program's own reader (a byte order
        # mark, comments, ids and separators as vessimor-sweep takes them).
        columns, ids, values = _vessimor.read_design(os.fspath(design), base._native)
        return list(columns), list(ids), list(values)
    if isinstance(design, Mapping):
        design = _columns_frame(design)
    if not isinstance(design, pd.DataFrame):
        raise TypeError("a design is a DataFrame (or dict of columns, or a design file) with .vals names as columns")
    df = design
    if "id" in df.columns:
        ids = [str(v) for v in df["id"]]
        df = df.drop(columns="id")
    elif isinstance(df.index, pd.RangeIndex):
        ids = [str(k + 1) for k in range(len(df))]
    else:
        ids = [str(v) for v in df.index]
    columns = [str(c) for c in df.columns]
    for name, c in zip(columns, df.columns):
        col = df[c]
        # numpy casts a complex number to its real part with a warning only.
        if col.dtype.kind == "c" or (col.dtype == object and any(isinstance(v, (complex, np.complexfloating))
                                                                 for v in col)):
            raise _vessimor.InputError(f"design: column '{name}' holds a complex number (expected real numbers)")
    try:
        values = df.to_numpy(dtype=float).ravel().tolist()
    except (TypeError, ValueError):
        raise _vessimor.InputError("design: every cell must be a number") from None
    # inf is left to the run's checks, which take it where a .vals line may hold it.
    bad = [c for c in columns if np.isnan(df[c].to_numpy(dtype=float)).any()]
    if bad:
        raise _vessimor.InputError(f"design: column '{bad[0]}' holds a value that is not a number (NaN)")
    return columns, ids, values


def _columns_frame(columns: Mapping) -> pd.DataFrame:
    """A design from a dict of columns, each a list of values (or one value
    for every point); lists of unequal length are an InputError that names
    them, since a product of values is what grid() makes."""
    lengths = {str(k): len(v) for k, v in columns.items() if np.ndim(v) > 0}
    if len(set(lengths.values())) > 1:
        listed = ", ".join(f"{k} ({n})" for k, n in lengths.items())
        raise _vessimor.InputError(
            f"design: the columns hold different numbers of values: {listed}; a design lists one row per "
            f"point (every column as long as the others); for every combination of the values use "
            f"vessimor.grid({', '.join(f'{k}=[...]' for k in lengths)})")
    if not lengths:
        return pd.DataFrame({k: [v] for k, v in columns.items()})
    return pd.DataFrame(dict(columns))


def grid(columns: Optional[Mapping[str, Sequence[float]]] = None, **named: Sequence[float]) -> pd.DataFrame:
    """Every combination of the values given per name: a design for `sweep`.

    Parameters
    ----------
    columns : mapping of str to sequence of float, optional
        `.vals` names (those that are not Python identifiers) and their values.
    **named : sequence of float
        Further names and their values.

    Returns
    -------
    pandas.DataFrame
        One column per name, one row per combination, the last name varying
        fastest.

    Examples
    --------
    >>> vessimor.grid(light_level=[0.5, 1, 2], cycle_period=[22, 24]).shape
    (6, 2)
    """
    values = dict(columns or {})
    values.update(named)
    if not values:
        raise _vessimor.InputError("grid: give at least one name and its values")
    lists = {}
    for name, v in values.items():
        v = [v] if np.ndim(v) == 0 else list(v)
        if not v:
            raise _vessimor.InputError(f"grid: {name} has no values")
        lists[str(name)] = v
    rows = list(itertools.product(*lists.values()))
    return pd.DataFrame(rows, columns=list(lists))


def sweep(design, base: Base = None, threads: Optional[int] = None, *, reltol: float = RELTOL,
          abstol: float = ABSTOL, maxstep: float = MAXSTEP, outputs: Optional[Sequence[str]] = None,
          progress: Progress = False, max_steps: Optional[int] = MAX_STEPS, timeout: Optional[float] = TIMEOUT) -> pd.DataFrame:
    """Runs every point of `design` (columns: `.vals` names, plus an optional
    `id`; a DataFrame, a dict of columns or a design file) on `base` (a
    Description, a folder, or the bundled example when None), each analysed
    for its clock figures (of `outputs`, default the recorded ones). One row
    per point, as `vessimor-sweep run` writes it: id, the design values,
    status ("ok" or the point's error message), its warnings, the solver
    counters and the clock figures ("OUTPUT.SEGMENT.FIGURE"). A failing
    point never stops the sweep; a point that would take more than
    `max_steps` solver steps or `timeout` seconds (None: no budget) stops
    with a status naming the budget. An unknown column, or a value or option
    that cannot work, raises InputError before the first point. When points
    have warnings, one RunWarning says how many.

    `progress`: True draws a line on standard error, a callable is called
    as progress(done, failed, total) a few times a second. Ctrl-C
    (KeyboardInterrupt) stops the sweep; so does an exception raised by
    the callable.

    Parameters
    ----------
    design : pandas.DataFrame, mapping of str to list, or str or os.PathLike
        One row per point; a dict's lists must be equally long (`grid` makes
        every combination of values).
    base : Description, str or os.PathLike, optional
        The description the points change (default: the bundled example).
    threads : int, optional
        Threads to run on (default: one per core).
    reltol, abstol, maxstep : float
        Solver options of every point (the program's by default).
    outputs : sequence of str, optional
        The outputs analysed (default: the recorded ones).
    progress : bool or callable
        True for a line on standard error, or progress(done, failed, total).
    max_steps, timeout : int or float or None
        Each point's budgets (None: none).

    Returns
    -------
    pandas.DataFrame
        One row per point, typed as `read_table` types the program's table.
    """
    b = _base(base)
    columns, ids, values = _design(design, b)
    if isinstance(outputs, str):
        outputs = [outputs]
    steps, seconds = _budget(max_steps, "max_steps", whole=True), _budget(timeout, "timeout")
    table = _with_progress(progress, "sweep", lambda reporter: _vessimor.sweep(
        b._native, columns, ids, values, float(reltol), float(abstol), float(maxstep), _threads(threads),
        list(outputs or []), reporter, steps, seconds))
    df = typed_frame(*table)
    warned = df[df["warnings"] != ""] if "warnings" in df.columns else df.iloc[0:0]
    if len(warned):
        warnings.warn(f"{len(warned)} of {len(df)} points have warnings (the 'warnings' column); the first, "
                      f"point {warned['id'].iloc[0]}: {warned['warnings'].iloc[0]}", RunWarning, stacklevel=2)
    return df


def _times(values, name: str) -> list[float]:
    """The numbers of a `ct` or `hours` argument: a text (iterable by its
    characters) is refused by name, not read as one number a character."""
    if values is None:
        return []
    if isinstance(values, (str, bytes)):
        raise TypeError(f"{name}: expected numbers (a list, a range or an array), not the text {values!r}")
    try:
        return [float(v) for v in values]
    except TypeError:
        raise TypeError(f"{name}: expected numbers (a list, a range or an array), not "
                        f"{type(values).__name__}") from None


def prc(base: Base = None, *, output: str = "", ct: Optional[Iterable[float]] = None, pulse_hours: float = 1.0,
        pulse_level: Optional[float] = None, entrain_cycles: float = 10, dark_cycles: float = 1,
        window_from: float = 3, window_to: float = 6, reltol: Optional[float] = None,
        abstol: Optional[float] = None, maxstep: Optional[float] = None, threads: Optional[int] = None,
        progress: Progress = False, hours: Optional[Iterable[float]] = None) -> pd.DataFrame:
    """Phase response curve to a light pulse of `pulse_hours` at each
    circadian time in `ct` (default 0, 1, ..., 23), or at each onset in
    `hours` after the release into darkness, measured on `output` (default
    the first recorded one) against an unpulsed control; the table of
    `vessimor-sweep prc` (columns ct, after_release_h, shift_h advances
    positive, shift_ct, new_phase_ct, ...). `df.attrs` holds the control's
    period, the resetting type, "damped" and the table's comment lines.
    Solver options default to the experiments' tighter ones; `progress` as
    for `sweep`.

    A damped clock (its rhythm dies out in constant darkness) has no
    free-running period and so no circadian time: give it `hours`. Its
    shifts are measured against the control's damped peaks (each pulsed
    peak against the nearest, the window in cycles of the damped rhythm);
    ct, shift_ct and new_phase_ct are empty, `attrs["period_h"]` is NaN and
    `attrs["damped"]` says why. `ct` on a damped clock raises InputError.

    Parameters
    ----------
    base : Description, str or os.PathLike, optional
        The description (default: the bundled example).
    output : str
        The marker output (default: the first recorded one).
    ct : iterable of float, optional
        Circadian times of the pulses.
    hours : iterable of float, optional
        The pulse onsets in hours after the release into darkness, in place
        of `ct` (what a damped clock takes).
    pulse_hours, pulse_level : float
        The pulse's length and level (default level: the base's light level).
    entrain_cycles, dark_cycles, window_from, window_to : float
        The protocol: cycles of entrainment, release into darkness, and the
        cycles after the pulse the shift is measured over.
    threads : int, optional
    progress : bool or callable

    Returns
    -------
    pandas.DataFrame
        One row per pulse; `attrs` as above.
    """
    b = _base(base)
    cts = _times(ct, "ct")
    onsets = _times(hours, "hours")
    table, info = _with_progress(progress, "prc", lambda reporter: _vessimor.prc(
        b._native, output, float(entrain_cycles), float(pulse_hours),
        None if pulse_level is None else float(pulse_level), cts, float(dark_cycles), float(window_from),
        float(window_to), reltol, abstol, maxstep, _threads(threads), reporter, onsets))
    return typed_frame(*table, dict(info))


def iprc(base: Base = None, *, output: str = "", ct: Optional[Iterable[float]] = None, entrain_cycles: float = 10,
         dark_cycles: float = 1, reltol: Optional[float] = None, abstol: Optional[float] = None,
         maxstep: Optional[float] = None) -> pd.DataFrame:
    """The infinitesimal phase response curve to light: the free-running
    limit cycle's phase response Z(t) times df/d(light level), at each
    circadian time in `ct` (default 0, 1, ..., 23) as `prc` defines them
    (from the same unpulsed control: `entrain_cycles`, `dark_cycles`, the
    solver options), measured on `output`; the table of `vessimor-sweep prc
    --infinitesimal` (columns ct, cycle_h: hours after the marker's peak on
    the cycle, iprc_h: hours of advance per (level x hour) of light, iprc_ct
    the same in circadian hours). A short pulse of level L and d hours
    shifts the clock by about iprc_h L d. `df.attrs` holds the cycle's
    period ("period_h"), the control's and the table's comment lines."""
    b = _base(base)
    cts = _times(ct, "ct")
    table, info = _vessimor.iprc(b._native, output, cts, float(entrain_cycles), float(dark_cycles), reltol,
                                 abstol, maxstep)
    return typed_frame(*table, dict(info))


def _axis(spec) -> str:
    if isinstance(spec, str):
        return spec
    if isinstance(spec, (int, float)):
        return repr(float(spec))
    return ",".join(repr(float(v)) for v in spec)


def entrainment(base: Base = None, *, output: str = "", periods: Union[str, Sequence[float]] = "*0.8:*1.2:9",
                levels: Union[str, Sequence[float]] = "*1", photoperiods: Union[str, Sequence[float]] = "*1",
                cycles: float = 40, max_cycles: float = 160, judge_cycles: float = 10,
                period_tolerance_h: float = 0.01, phase_tolerance_h: float = 0.1, reltol: Optional[float] = None,
                abstol: Optional[float] = None, maxstep: Optional[float] = None, threads: Optional[int] = None,
                progress: Progress = False, orbit_verdict: bool = True) -> pd.DataFrame:
    """The entrainment range: every cycle period T in `periods` x light level
    in `levels` x light fraction in `photoperiods` (each a list of values, or
    "LO:HI:N" / "V1,V2" text where "*f" is a factor of the free-running
    period, the base's level and light fraction), judged "yes" (entrained
    1:1), "no" or "undetermined" after runs of `cycles`, doubled up to
    `max_cycles` until a verdict, on the last `judge_cycles`; with the phase
    angle (phase_h) where entrained; the table of `vessimor-sweep
    entrainment`. `df.attrs["period_column"]` and
    `["level_column"]` name the columns of T and the light level;
    `progress` as for `sweep`.

    A damped clock (its rhythm dies out in constant darkness) is judged the
    same way, by the forced orbit: entrained where the map over one light
    cycle has a stable fixed point. It has no free-running period, so
    `periods` must be hours (a factor "*f" raises InputError);
    `attrs["free_running_h"]` is NaN and `attrs["damped"]` says why.

    Parameters
    ----------
    base : Description, str or os.PathLike, optional
    output : str
        The marker output (default: the first recorded one).
    periods, levels, photoperiods : str or sequence of float
        The axes of the map.
    cycles, max_cycles, judge_cycles : float
        Cycles run first, at most, and judged.
    period_tolerance_h, phase_tolerance_h : float
        How close the period must be to T, and the phase to itself from
        cycle to cycle, to count as entrained.
    threads : int, optional
    progress : bool or callable
    orbit_verdict : bool
        Judge each point by its forced orbit (the default); False keeps the
        runs' own verdicts from their drift (a brute-force map).

    Returns
    -------
    pandas.DataFrame
        One row per point of the map (`plot_entrainment` draws it).
    """
    b = _base(base)
    table, info = _with_progress(progress, "entrainment", lambda reporter: _vessimor.entrainment(
        b._native, output, _axis(periods), _axis(levels), _axis(photoperiods), float(cycles), float(max_cycles),
        float(judge_cycles), float(period_tolerance_h), float(phase_tolerance_h), reltol, abstol, maxstep,
        _threads(threads), reporter, bool(orbit_verdict)))
    env = b._native.environment
    info = dict(info, period_column=env[0], level_column=env[5])
    return typed_frame(*table, info)


FIGURES = ("period", "phase", "amplitude")


def _parameter_descriptions(b: Description) -> dict:
    """The third field of each .prm line: what the parameter is."""
    files = b._native.files
    out = {}
    for name, path, _ in files:
        if str(name).endswith(".prm"):
            try:
                for line in Path(path).read_text(encoding="utf-8").splitlines():
                    parts = line.split(",", 2)
                    if len(parts) == 3:
                        out[parts[1].strip()] = parts[2].strip()
            except OSError:
                pass
    return out


def sensitivity(base: Base = None, *, figures: Union[str, Sequence[str]] = FIGURES,
                params: Optional[Union[str, Sequence[str]]] = None, step: float = 0.01, output: str = "",
                entrain_cycles: float = 10, window: tuple[float, float] = (3, 10), reltol: Optional[float] = None,
                abstol: Optional[float] = None, maxstep: Optional[float] = None, threads: Optional[int] = None,
                method: Optional[str] = None, progress: Progress = False) -> pd.DataFrame:
    """Scaled control coefficients of the clock figures to the parameters:
    the table of `vessimor-sweep sensitivity`, one row per parameter ranked
    by |coefficient| of the first of `figures` ("period": the free-running
    period in constant darkness, "phase": the marker's peak time after
    lights-on when entrained, "amplitude": its relative amplitude in
    darkness), measured on `output` (default the first recorded one) on the
    PRC control's protocol (`entrain_cycles` light/dark cycles, release
    into darkness, `window` cycles after it).

    Columns: rank (missing where a point failed), parameter, index, value,
    status, then per figure its coefficient and error estimate: period_C =
    d ln period / d ln p and amplitude_C = d ln amplitude / d ln p
    (dimensionless), phase_dh = d phase / d ln p (hours), each with its
    error estimate `..._err`. `method` "orbit" takes them from the orbits
    (the free-running limit cycle's adjoint and periodic sensitivity, the
    entrained orbit's linearisation; errors from a second computation at a
    looser tolerance), "differences" by central differences in ln p of
    `step` of the protocol's runs (errors from twice the step and the
    figures' noise); by default the orbits where the base has a limit
    cycle. `params` defaults to every parameter whose value is not 0.
    `df.attrs` holds the method, the base's figures, the sum of the period
    coefficients ("period_C_sum") and the parameters' descriptions;
    `progress` as for `sweep`.

    Parameters
    ----------
    base : Description, str or os.PathLike, optional
    figures : str or sequence of str
        Of "period", "phase", "amplitude"; the first ranks the rows.
    params : str or sequence of str, optional
        The parameters (default: every one not 0).
    step : float
        The step in ln p.
    output : str
    entrain_cycles : float
    window : (float, float)
    threads : int, optional
    progress : bool or callable

    Returns
    -------
    pandas.DataFrame
        One row per parameter, ranked (`plot_sensitivity` draws it).
    """
    b = _base(base)
    figs = [figures] if isinstance(figures, str) else [str(f) for f in figures]
    names = [] if params is None else ([params] if isinstance(params, str) else [str(p) for p in params])
    lo, hi = window
    table, info = _with_progress(progress, "sensitivity", lambda reporter: _vessimor.sensitivity(
        b._native, figs, names, float(step), output, float(entrain_cycles), float(lo), float(hi), reltol, abstol,
        maxstep, _threads(threads), "" if method is None else str(method), reporter))
    df = typed_frame(*table, dict(info, descriptions=_parameter_descriptions(b)))
    return _typed_sensitivity(df)


def _typed_sensitivity(df: pd.DataFrame) -> pd.DataFrame:
    """The sensitivity table's own types: rank and index integers (rank
    missing where there is no coefficient), text for parameter and status,
    floats for the values and coefficients (also when a column is empty)."""
    if "rank" in df.columns:
        df["rank"] = pd.to_numeric(df["rank"], errors="coerce").astype("Int64")
    if "index" in df.columns:
        df["index"] = pd.to_numeric(df["index"], errors="coerce").astype("int64")
    for c in ("parameter", "status"):
        if c in df.columns:
            df[c] = df[c].astype(str)
    for c in df.columns:
        if c == "value" or str(c).endswith(("_C", "_dh", "_err")):
            df[c] = pd.to_numeric(df[c], errors="coerce").astype(float)
    return df


def read_sensitivity(path: Union[str, "os.PathLike[str]"]) -> pd.DataFrame:
    """A sensitivity table written by `vessimor-sweep sensitivity`, typed as
    `sensitivity` returns it."""
    return _typed_sensitivity(read_table(path))
