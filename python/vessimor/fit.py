"""Fits in-process: the values of parameters, initial states or environment
values that make the model reproduce measured time courses and clock
figures, from many starts on threads, with their standard errors (what
`vessimor-fit` does, as Python objects)."""
from __future__ import annotations

import io
import json
import os
from pathlib import Path
from typing import Mapping, Optional, Sequence, Union

import pandas as pd

from . import _vessimor
from ._files import write_atomically
from ._model import Description, _whole
from .experiments import Base, _base, _threads, _with_progress
from .tables import typed_frame

Source = Union[str, "os.PathLike[str]", pd.DataFrame]


def _inputs(items, kind: str, columns: Sequence[str]) -> list[tuple[str, str, str, str]]:
    """(source, text, path, experiment) per file or DataFrame; a DataFrame
    goes as CSV text. `items`: one source, a list of sources or of
    (experiment, source) pairs, or a mapping experiment -> source(s)."""
    if items is None:
        return []
    if isinstance(items, Mapping):
        tagged = []
        for name, sources in items.items():
            if isinstance(sources, (str, os.PathLike, pd.DataFrame)):
                sources = [sources]
            tagged.extend((str(name), s) for s in sources)
        items = tagged
    if isinstance(items, (str, os.PathLike, pd.DataFrame)):
        items = [items]
    out = []
    for k, item in enumerate(items, start=1):
        experiment = ""
        if isinstance(item, tuple) and len(item) == 2 and isinstance(item[0], str):
            experiment, item = item
        if isinstance(item, pd.DataFrame):
            missing = [c for c in columns if c not in item.columns]
            if missing:
                raise _vessimor.InputError(f"{kind} table {k}: no column {missing[0]!r} "
                                           f"(expected {', '.join(columns)} and optionally sd)")
            buf = io.StringIO()
            item.to_csv(buf, index=False)
            out.append((f"{kind} table {k}", buf.getvalue(), "", experiment))
        elif isinstance(item, (str, os.PathLike)):
            out.append((os.fspath(item), "", os.fspath(item), experiment))
        else:
            raise TypeError(f"{kind}: a file name or a DataFrame, not {type(item).__name__}")
    return out


def _experiments(experiments) -> list[tuple[str, str, list[tuple[str, float]]]]:
    """(name, folder, values) per experiment: a mapping name -> a folder, or
    name -> a mapping of values changed from the base."""
    if experiments is None:
        return []
    if not isinstance(experiments, Mapping):
        raise TypeError("experiments: a mapping of name -> folder or -> {name: value}")
    out = []
    for name, spec in experiments.items():
        if isinstance(spec, (str, os.PathLike)):
            out.append((str(name), os.fspath(spec), []))
        elif isinstance(spec, Mapping):
            values = []
            for key, value in spec.items():
                if isinstance(value, complex) or not isinstance(value, (int, float)):
                    raise TypeError(f"experiments[{name!r}][{key!r}]: a real number, not {type(value).__name__}")
                values.append((str(key), float(value)))
            out.append((str(name), "", values))
        else:
            raise TypeError(f"experiments[{name!r}]: a folder or a mapping of values, not {type(spec).__name__}")
    return out


def _params(params) -> list[str]:
    """Names as vessimor-fit reads them: "NAME", "NAME=LO:HI[:log|:lin]", or a
    mapping NAME -> None | (LO, HI) | "LO:HI"; a bound may be "*FACTOR"."""
    if isinstance(params, str):
        return [p for p in params.split(",") if p.strip()]
    if isinstance(params, Mapping):
        out = []
        for name, bounds in params.items():
            if bounds is None:
                out.append(str(name))
            elif isinstance(bounds, str):
                out.append(f"{name}={bounds}")
            else:
                lo, hi = (b if isinstance(b, str) else repr(float(b)) for b in bounds)
                out.append(f"{name}={lo}:{hi}")
        return out
    return [str(p) for p in params]


class FitResult:
    """What a fit gives: `table` (one row per start, best first: start,
    status, cost, iterations, evaluations and each fitted value), `best`
    (the description with the best values bound), `values` (name -> best
    value), `report` (the dict `vessimor-fit --report` writes: standard
    errors, correlations, the names the data do not determine, residuals
    per data file, the best fit's curves) and `starts` (the starts table,
    as `vessimor-fit --starts-out` writes it)."""

    def __init__(self, table: pd.DataFrame, best: Description, report: dict, starts: pd.DataFrame):
        self.table = table
        self.best = best
        self.report = report
        self.starts = starts

    @property
    def values(self) -> dict[str, float]:
        return {p["name"]: p["value"] for p in self.report["parameters"]}

    @property
    def standard_errors(self) -> dict[str, Optional[float]]:
        return {p["name"]: p["se"] for p in self.report["parameters"]}

    @property
    def non_identifiable(self) -> list[str]:
        return list(self.report["non_identifiable"])

    def write_report(self, path) -> None:
        """Writes the report as JSON, as the programs write their files: whole
        or not at all, a device written in place, a link followed."""
        text = (json.dumps(self.report, indent=1) + "\n").encode()
        write_atomically(Path(os.fspath(path)), lambda f: f.write(text))

    def write_best(self, folder) -> None:
        """Writes the best fit as a description folder `vessimor` runs as is."""
        _vessimor.write_description_folder(self.best._native, list(self.values.items()), os.fspath(folder))

    def __repr__(self) -> str:
        vals = ", ".join(f"{k}={v:.6g}" for k, v in self.values.items())
        return f"<vessimor.FitResult cost={self.report['cost']:.6g}: {vals}>"


def fit(base: Base = None, *, data=None, targets=None, params, experiments=None, scale: Sequence[str] = (), starts: int = 8,
        seed: int = 1, reltol: Optional[float] = None, abstol: Optional[float] = None,
        maxstep: Optional[float] = None, threads: Optional[int] = None, max_iterations: Optional[int] = None,
        function_tolerance: Optional[float] = None, parameter_tolerance: Optional[float] = None,
        difference_step: Optional[float] = None, profile: Optional[str] = None, profile_points: int = 13,
        progress=False) -> FitResult:
    """Fits `params` of `base` (a Description, a folder, or the bundled
    example when None) to `data` (time courses: files or DataFrames with
    columns output, time_h, value and optionally sd, as `vessimor-clock
    export timecourse --layout long` writes them) and `targets` (clock
    figures: output, segment, figure, value, sd), from `starts` starts (the
    base values, then a Latin hypercube from `seed`).

    `params`: names, "NAME=LO:HI" texts (numbers or "*FACTOR" of the base
    value, default *0.1:*10; ":lin" to fit a positive name on a linear
    scale), or a mapping name -> (lo, hi) or None. A row without sd weighs
    in the data's own units. `scale`: outputs fitted up to a factor. Solver
    options default to the fit's tight ones (RelTol 1e-8), the iteration
    cap and the stopping tolerances to `vessimor-fit`'s. `profile`: a
    fitted name whose profile likelihood goes into the report. `progress`
    as for `sweep`. `experiments`: protocols of their own, a mapping name ->
    a description folder or name -> {value name: value} changed from the
    base (a DD run: {"cycling_end": 0, ...}); tag data and targets with
    one by (name, source) pairs or a mapping name -> sources. One cost
    covers them all; the report has residuals and curves per experiment.
    Bad input raises InputError naming the file and line."""
    b = _base(base)
    o = _vessimor.fit_run_options()
    table, report, best, starts_table = _with_progress(progress, "fit", lambda reporter: _vessimor.fit(
        b._native, _experiments(experiments), _inputs(data, "data", ("output", "time_h", "value")),
        _inputs(targets, "targets", ("output", "segment", "figure", "value")), _params(params),
        [str(s) for s in ([scale] if isinstance(scale, str) else scale)], _whole(starts, "starts", 1),
        _whole(seed, "seed", 0),
        float(o["reltol"] if reltol is None else reltol), float(o["abstol"] if abstol is None else abstol),
        float(o["maxstep"] if maxstep is None else maxstep), _threads(threads),
        _whole(_or(max_iterations, o["max_iterations"]), "max_iterations", 0),
        float(_or(function_tolerance, o["function_tolerance"])),
        float(_or(parameter_tolerance, o["parameter_tolerance"])), float(difference_step or 0.0), profile,
        _whole(profile_points, "profile_points", 0), reporter))
    return FitResult(typed_frame(*table), Description(best), json.loads(report), typed_frame(*starts_table))


def _or(value, default):
    return default if value is None else value


def read_report(path) -> dict:
    """A report that `vessimor-fit --report` wrote."""
    with open(os.fspath(path)) as f:
        return json.load(f)
