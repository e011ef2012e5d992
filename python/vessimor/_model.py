"""Descriptions and results: the C++ objects with pandas views on top."""
from __future__ import annotations

import functools
import os
import warnings
from pathlib import Path
from typing import Iterable, Mapping, Optional, Union

import numpy as np
import pandas as pd

from . import _vessimor
from .schedule import Protocol, light_intervals

PathLike = Union[str, "os.PathLike[str]"]
Overrides = Union[None, Mapping[str, float], Iterable[tuple[str, float]]]

#: The solver options of the program (relative and absolute tolerance,
#: largest step in hours), as the C++ API defines them.
RELTOL: float = _vessimor.RELTOL
ABSTOL: float = _vessimor.ABSTOL
MAXSTEP: float = _vessimor.MAXSTEP

#: The budgets of one run unless the caller sets others: a run that takes
#: more solver steps, or more seconds, stops with BudgetError. Far beyond a
#: sound run (the bundled example takes some thousand steps and
#: milliseconds); None switches a budget off.
MAX_STEPS = getattr(_vessimor, "point_max_steps", 10_000_000)
TIMEOUT = getattr(_vessimor, "point_timeout", 600.0)

#: The bundled example, shipped inside the package.
EXAMPLE_FOLDER = Path(__file__).resolve().parent / "example"


class VessimorWarning(UserWarning):
    """What the package warns of; filter this to see, silence or raise all
    of its warnings at once."""


class DescriptionWarning(VessimorWarning):
    """A warning of the description reader: a likely mistake that the files
    allow (the run goes on)."""


class DescriptionNote(VessimorWarning):
    """A note of the description reader: a description file missing from
    the folder was taken from the search path (the bundled example unless
    told otherwise), so the run is not of that folder alone."""


class RunWarning(VessimorWarning):
    """A warning of a run (the run goes on): an override no rate of the
    model takes, a state going below 0."""


def _budget(value, name: str, whole: bool = False):
    """A budget for the native layer: 0 for none."""
    if value is None:
        return 0
    v = float(value)
    if not v >= 0 or (whole and v != int(v)):
        raise _vessimor.InputError(f"{name}: expected {'a whole number' if whole else 'a number'} of 0 or more "
                                   f"(None: no budget), found {value!r}")
    return int(v) if whole else v


def _whole(value, name: str, least: int) -> int:
    """A count or seed for the native layer: a whole number of `least` or
    more, never one truncated or wrapped around."""
    try:
        v = float(value)
    except (TypeError, ValueError):
        v = float("nan")
    if isinstance(value, bool) or not v >= least or v != int(v):
        raise _vessimor.InputError(f"{name}: expected a whole number of {least} or more, found {value!r}")
    return int(v)


def _time(t) -> float:
    """A time in hours for the model's functions: a NaN or infinite time has
    no light level, so it is refused rather than read as darkness."""
    v = float(t)
    if not np.isfinite(v):
        raise _vessimor.InputError(f"t: expected a finite time in hours, found {v!r}")
    return v


def _first_wins(names, values) -> dict:
    out: dict = {}
    for name, value in zip(names, values):
        out.setdefault(name, float(value))
    return out


def _override_pairs(overrides: Overrides) -> list[tuple[str, float]]:
    if overrides is None:
        return []
    items = overrides.items() if isinstance(overrides, Mapping) else overrides
    pairs = []
    for item in items:
        try:
            name, value = item
        except (TypeError, ValueError):
            raise TypeError(f"an override is a (name, value) pair, got {item!r}") from None
        if not isinstance(name, str):
            raise TypeError(f"an override's name is a string, got {name!r}")
        try:
            pairs.append((name, float(value)))
        except (TypeError, ValueError):
            raise TypeError(f"the override {name!r} needs a number, got {value!r}") from None
    return pairs


class Description:
    """A model description as read and checked: names, values and schedule.

    `states`, `parameters` and `environment` map each name to its value as
    bound from `.vals` (initial values for the states); `outputs` maps each
    output name to whether `.ops` selects it. A description pickles with its
    full content, so it can be sent to other processes.
    """

    def __init__(self, native: "_vessimor.Description", lines: Iterable[str] = ()):
        self._native = native
        lines = list(lines)
        #: The reader's notes (where a file was taken from; issued as
        #: DescriptionNote by load()) ...
        self.notes = [s for s in lines if s.startswith("note:")]
        #: ... and its warnings (issued as DescriptionWarning by load()).
        self.warnings = [s for s in lines if not s.startswith("note:")]

    @property
    def folder(self) -> Path:
        return Path(self._native.folder)

    @property
    def files(self) -> pd.DataFrame:
        """Where each of the seven files was read (name, path, from_search_path)."""
        return pd.DataFrame(self._native.files, columns=["name", "path", "from_search_path"])

    @functools.cached_property
    def states(self) -> dict[str, float]:
        return _first_wins(self._native.states, self._native.initial_states)

    @functools.cached_property
    def parameters(self) -> dict[str, float]:
        return _first_wins(self._native.parameters, self._native.parameter_values)

    @functools.cached_property
    def environment(self) -> dict[str, float]:
        return _first_wins(self._native.environment, self._native.environment_values)

    @functools.cached_property
    def outputs(self) -> dict[str, bool]:
        chosen = set(self._native.selected)
        out: dict[str, bool] = {}
        for k, name in enumerate(self._native.outputs, start=1):
            out[name] = out.get(name, False) or k in chosen
        return out

    @property
    def selected_outputs(self) -> list[str]:
        """Names of the recorded outputs, in index order."""
        names = self._native.outputs
        return [names[k - 1] for k in self._native.selected]

    @property
    def protocol(self) -> Protocol:
        return Protocol.from_environment(self._native.environment_values, self._native.parameters)

    def __getstate__(self) -> dict:
        # The native models are a cache, rebuilt on demand.
        state = self.__dict__.copy()
        state.pop("_models", None)
        return state

    def switch_times(self, overrides: Overrides = None) -> np.ndarray:
        """The times in (0, tmax) at which the right-hand side jumps (the
        light switches, the pulse and perturbation windows open or close):
        where an integrator of `rhs` should stop and restart."""
        model = self._model(overrides)
        tmax = self.protocol.tmax
        out, t = [], model.next_breakpoint(0.0)
        while t < tmax:
            out.append(t)
            t = model.next_breakpoint(t)
        return np.array(out, dtype=float)

    # -- the model as functions ------------------------------------------
    def _model(self, overrides: Overrides = None) -> "_vessimor.Model":
        """The C++ model with this description's values (and `overrides`),
        kept for the last few override sets asked for."""
        key = tuple(_override_pairs(overrides))
        cache = self.__dict__.setdefault("_models", {})
        if key not in cache:
            if len(cache) >= 8:
                cache.pop(next(iter(cache)))
            cache[key] = _vessimor.Model(self._native, list(key))
        return cache[key]

    @property
    def y0(self) -> np.ndarray:
        """The initial states, in `.sts` order (a copy)."""
        return np.array(self._native.initial_states, dtype=float)

    @property
    def p(self) -> np.ndarray:
        """The parameter vector, in `.prm` order (a copy)."""
        return np.array(self._native.parameter_values, dtype=float)

    def rhs(self, t: float, y: "np.typing.ArrayLike", overrides: Overrides = None) -> np.ndarray:
        """The model's right-hand side dy/dt at time `t`, as the solver of a
        run integrates it (bit for bit): the light schedule, the pulse and
        the parameter perturbation included.

        Parameters
        ----------
        t : float
            Time in hours.
        y : array_like
            The 23 states, or a 23 x k array of k state vectors (columns),
            as ``scipy.integrate.solve_ivp(..., vectorized=True)`` passes
            them.
        overrides : mapping or iterable of (name, value), optional
            `.vals` values to apply, as for `simulate`.

        Returns
        -------
        numpy.ndarray
            dy/dt, of the shape of `y`.

        Examples
        --------
        >>> from scipy.integrate import solve_ivp
        >>> d = vessimor.load()
        >>> sol = solve_ivp(d.rhs, (0, 48), d.y0, method="Radau", jac=d.jacobian, vectorized=True)
        """
        return self._model(overrides).rhs(_time(t), np.asarray(y, dtype=float))

    def jacobian(self, t: float, y: "np.typing.ArrayLike", overrides: Overrides = None) -> np.ndarray:
        """The dense 23 x 23 Jacobian d f / d y at (t, y), from differences
        over the model's declared dependence pattern (entries the pattern
        rules out are exactly 0).

        Parameters
        ----------
        t : float
            Time in hours.
        y : array_like
            The 23 states.
        overrides : mapping or iterable of (name, value), optional
            As for `rhs`.

        Returns
        -------
        numpy.ndarray
            J[i, j] = d f_i / d y_j.
        """
        y = np.asarray(y, dtype=float)
        if y.ndim == 2 and y.shape[1] == 1:
            y = y[:, 0]
        return self._model(overrides).jacobian(_time(t), y)

    def output_quantities(self, t: float, y: "np.typing.ArrayLike", overrides: Overrides = None) -> np.ndarray:
        """The 67 output quantities of `.out` at (t, y) (of a 23 x k array:
        67 x k), in `.out` order: the values the result files record.

        Parameters
        ----------
        t : float
            Time in hours.
        y : array_like
            The 23 states, or a 23 x k array of them.
        overrides : mapping or iterable of (name, value), optional
            As for `rhs`.

        Returns
        -------
        numpy.ndarray
            The quantities; `Description.outputs` names them in order.
        """
        return self._model(overrides).outputs(_time(t), np.asarray(y, dtype=float))

    def light(self, t: "np.typing.ArrayLike", overrides: Overrides = None) -> Union[float, np.ndarray]:
        """The light level the model sees at `t` (hours; a number or an array).

        Parameters
        ----------
        t : float or array_like
            Times in hours.
        overrides : mapping or iterable of (name, value), optional
            As for `rhs`.

        Returns
        -------
        float or numpy.ndarray
            The level of the schedule (pulse included) at each time.
        """
        model = self._model(overrides)
        if np.ndim(t) == 0:
            return model.light(_time(t))
        return np.array([model.light(_time(x)) for x in np.ravel(t)]).reshape(np.shape(t))

    def to_sbml(self, path: PathLike) -> None:
        """Writes the model with this description's values as SBML Level 3
        Version 2 (as `vessimor-clock export sbml` does): states, parameters
        named by their `.prm` descriptions, rate rules, the light schedule as
        piecewise functions of time, the recorded outputs.

        Parameters
        ----------
        path : str or os.PathLike
            The file to write ("-": standard output).

        Raises
        ------
        RuntimeError
            When the package was built without libSBML.
        """
        if not getattr(_vessimor, "HAVE_SBML", False):
            raise RuntimeError("this vessimor was built without libSBML (libsbml5-dev): no SBML export")
        _vessimor.write_sbml(self._native, Path(os.fspath(path)))

    def find(self, name: str) -> list[tuple[str, int]]:
        """What a `.vals` name refers to: (kind, 1-based index) pairs."""
        return self._native.find(name)

    def simulate(self, overrides: Overrides = None, *, reltol: float = RELTOL, abstol: float = ABSTOL,
                 maxstep: float = MAXSTEP, max_steps: Optional[int] = MAX_STEPS,
                 timeout: Optional[float] = TIMEOUT) -> "Result":
        """Runs the description in-process with `overrides` applied as extra
        `.vals` lines; writes no file. The interpreter lock is released while
        it runs, and Ctrl-C stops it between two solver steps. Raises
        InputError for a name that names nothing or a bad option, SolverError
        when the integration fails, BudgetError when it would take more than
        `max_steps` steps or `timeout` seconds (None: no budget). The run's
        warnings are issued as RunWarning and kept in `Result.warnings`.

        Parameters
        ----------
        overrides : mapping or iterable of (name, value), optional
            `.vals` names (states, parameters, environment values) and values.
        reltol, abstol : float
            The solver's tolerances (default: the program's, RELTOL, ABSTOL).
        maxstep : float
            The largest step in hours (MAXSTEP).
        max_steps : int or None
            The budget of solver steps (MAX_STEPS; None: no budget).
        timeout : float or None
            The budget in seconds (TIMEOUT; None: no budget).

        Returns
        -------
        Result
            The record, its peaks, troughs, integrals and clock figures.

        Raises
        ------
        InputError
            A name that names nothing, a value or option that cannot work.
        SolverError
            The integration failed.
        BudgetError
            The run would take more than its budget.
        """
        pairs = _override_pairs(overrides)
        native = _vessimor.run(self._native, pairs, float(reltol), float(abstol), float(maxstep),
                               _budget(max_steps, "max_steps", whole=True), _budget(timeout, "timeout"))
        for line in native.warnings:
            warnings.warn(line, RunWarning, stacklevel=2)
        return Result(native, self)

    def __repr__(self) -> str:
        return (f"<vessimor.Description {str(self.folder)!r}: {len(self._native.states)} states, "
                f"{len(self._native.parameters)} parameters, {len(self._native.selected)} outputs recorded>")


def load(folder: Optional[PathLike] = None, *, search_path: Optional[PathLike] = None) -> Description:
    """Reads the seven description files of `folder` (the bundled example
    when None). A folder that does not exist or holds none of the files is
    an InputError, never the bundled model. A file missing from a folder
    that holds some is taken from `search_path` (default:
    $VESSIMOR_SEARCH_PATH, else the bundled example; "" turns the fallback
    off). Raises InputError naming the file and line; the reader's warnings
    are issued as DescriptionWarning and its notes (a file taken from the
    search path) as DescriptionNote, both kept in `.warnings` and `.notes`.

    A folder that holds a run's result files and no description (the
    program run in an empty folder wrote it) is read as that run was made,
    every file from the search path.

    Parameters
    ----------
    folder : str or os.PathLike, optional
        A description folder (default: the bundled example).
    search_path : str or os.PathLike, optional
        Where missing description files are taken from ("" for nowhere).

    Returns
    -------
    Description

    Raises
    ------
    InputError
        A folder that does not exist (with the name one edit away, when
        there is one) or holds nothing to read, a bad file, naming it and
        its line.
    """
    path = EXAMPLE_FOLDER if folder is None else Path(os.fspath(folder))
    if search_path is None and "VESSIMOR_SEARCH_PATH" not in os.environ:
        # The reader's own fallback is the example in the source tree the
        # extension was built from, which an installed package does not
        # have; the copy inside the package is wherever the package is.
        search_path = EXAMPLE_FOLDER
    sp = None if search_path is None else Path(os.fspath(search_path))
    native, lines = _vessimor.load(path, sp)
    d = Description(native, lines)
    for line in lines:
        warnings.warn(line, DescriptionNote if line.startswith("note:") else DescriptionWarning,
                      stacklevel=_caller_level())
    return d


def _caller_level() -> int:
    """The stack level of the first frame outside this package, so that a
    warning names the user's line whichever of our functions loaded."""
    import sys

    here = Path(__file__).resolve().parent
    frame, level = sys._getframe(1), 1
    while frame is not None and Path(frame.f_code.co_filename).resolve().parent == here:
        frame, level = frame.f_back, level + 1
    return level


def read_run(folder: PathLike, description: Optional[Description] = None) -> "Result":
    """The result of a finished run read back from the files it wrote into
    `folder` (values at the files' six decimals; the solver's counters are
    not in the files and read as 0). The description is read from the same
    folder unless given: a folder without description files (a run of the
    bundled example in an empty folder) is read with the description on the
    search path, as the run was made.

    Parameters
    ----------
    folder : str or os.PathLike
        The folder the run wrote its result files into.
    description : Description, optional
        The run's description (default: read from `folder`).

    Returns
    -------
    Result
        With the solver's counters at 0.

    Raises
    ------
    InputError
        A missing or partial result file, results older than the
        description, a cut or non-finite value, a run that stopped early.
    """
    path = Path(os.fspath(folder))
    # The checks vessimor-clock makes: a partial file of a run that did not
    # finish, results older than the description or newer than Time, a
    # cut or non-finite value, times out of order, a run that stopped early.
    if description is None:
        description = load(path)
    if hasattr(_vessimor, "check_folder"):
        _vessimor.check_folder(path, description._native)
    return Result(_vessimor.read_results(description._native, path), description)


_STATS = ["accepted_steps", "failed_steps", "evaluations", "jacobians", "lu_factorisations", "newton_iterations"]


class Result:
    """What one run produced. The time course shares memory with the C++
    record (read-only); the other tables are small and built on first use."""

    def __init__(self, native: "_vessimor.RunResult", description: Optional[Description] = None):
        self._native = native
        self.description = description

    # -- the record ---------------------------------------------------------
    @property
    def time(self) -> np.ndarray:
        return self._native.time

    @property
    def light(self) -> np.ndarray:
        return self._native.light

    @property
    def outputs(self) -> list[str]:
        """Names of the recorded outputs, in index order."""
        names = self._native.output_names
        return [names[k - 1] for k in self._native.selected]

    def output(self, name: str) -> np.ndarray:
        """The recorded values of one output (a read-only view)."""
        return self._native.output(self._index(name))

    def _index(self, name: str) -> int:
        names = self._native.output_names
        for k in self._native.selected:
            if names[k - 1] == name:
                return k
        raise KeyError(f"{name!r} is not a recorded output (recorded: {', '.join(self.outputs)})")

    @functools.cached_property
    def timecourse(self) -> pd.DataFrame:
        """Indexed by `time_h`: `light`, then one column per recorded output."""
        n = self._native
        columns = {"light": n.light}
        names = n.output_names
        for k in n.selected:
            columns.setdefault(names[k - 1], n.output(k))
        index = pd.Index(n.time, name="time_h", copy=False)
        return pd.DataFrame(columns, index=index, copy=False)

    def _turning(self, which: str) -> pd.DataFrame:
        names = self._native.output_names
        parts = []
        for k in self._native.selected:
            pts = getattr(self._native, which)(k)
            parts.append(pd.DataFrame({"output": names[k - 1], "time_h": pts[:, 0], "value": pts[:, 1]}))
        if not parts:
            return pd.DataFrame({"output": pd.Series(dtype=object), "time_h": pd.Series(dtype=float),
                                 "value": pd.Series(dtype=float)})
        return pd.concat(parts, ignore_index=True)

    @functools.cached_property
    def peaks(self) -> pd.DataFrame:
        """One row per peak: output, time_h, value."""
        return self._turning("peaks")

    @functools.cached_property
    def troughs(self) -> pd.DataFrame:
        """One row per trough: output, time_h, value."""
        return self._turning("troughs")

    @functools.cached_property
    def integrals(self) -> pd.DataFrame:
        """Integral of each integrated state over each closed light and dark
        interval: state, interval ("light" or "dark"), start_h, end_h, value,
        in time order per state."""
        n = self._native
        t = n.time
        closed = light_intervals(t, n.light)
        lit_runs = [(a, b) for lit, a, b in closed if lit]
        dark_runs = [(a, b) for lit, a, b in closed if not lit]
        rows = []
        for i, state in enumerate(n.state_names, start=1):
            if not n.integrated(i):
                continue
            li, di = n.light_integrals(i), n.dark_integrals(i)
            if len(li) != len(lit_runs) or len(di) != len(dark_runs):
                raise _vessimor.InternalError(
                    f"{state}: {len(li)} light and {len(di)} dark integrals for {len(lit_runs)} light and "
                    f"{len(dark_runs)} dark intervals in the record")
            for (a, b), v in zip(lit_runs, li):
                rows.append((state, "light", a, b, v))
            for (a, b), v in zip(dark_runs, di):
                rows.append((state, "dark", a, b, v))
        df = pd.DataFrame(rows, columns=["state", "interval", "start_h", "end_h", "value"])
        order = {s: k for k, s in enumerate(n.state_names)}
        df["_order"] = df["state"].map(order)
        df = df.sort_values(["_order", "start_h"], kind="stable").drop(columns="_order")
        return df.reset_index(drop=True)

    @functools.cached_property
    def clock(self) -> pd.DataFrame:
        """The clock figures of every recorded output in every protocol phase
        (segment cycling, constant, final): period_h, period_sd_h,
        ls_period_h, peak_phase_h, amplitude, relative_amplitude, damping,
        class, entrained, ... as `vessimor-clock --tsv` gives them; missing
        where a figure cannot be had."""
        from .tables import typed_frame

        return typed_frame([], _vessimor.clock_table(self._native))

    @property
    def warnings(self) -> list[str]:
        """The run's warnings, one line each."""
        return list(self._native.warnings)

    @property
    def negative_state(self) -> Optional[tuple[float, str, float]]:
        """(time, state name, value) of the first step with a state below 0
        by more than the absolute tolerance; None when there is none."""
        n = self._native.negative_state
        if n is None:
            return None
        return (n[0], self._native.state_names[n[1] - 1], n[2])

    @property
    def stats(self) -> pd.Series:
        """The solver's counters."""
        s = self._native.stats
        return pd.Series({k: int(s[k]) for k in _STATS}, name="stats")

    # -- what the run used --------------------------------------------------
    @property
    def tmax(self) -> float:
        return self._native.tmax

    @property
    def environment(self) -> dict[str, float]:
        return _first_wins(self._native.environment_names, self._native.environment_values)

    @property
    def parameters(self) -> dict[str, float]:
        if self.description is None:
            raise AttributeError("the parameter names are those of the description, which this result lacks")
        return _first_wins(self.description._native.parameters, self._native.parameter_values)

    @property
    def initial_states(self) -> dict[str, float]:
        return _first_wins(self._native.state_names, self._native.initial_states)

    @property
    def protocol(self) -> Protocol:
        names = self.description._native.parameters if self.description is not None else ()
        return Protocol.from_environment(self._native.environment_values, names)

    # -- files --------------------------------------------------------------
    def write(self, folder: PathLike) -> None:
        """Writes the result files into `folder` (each through a temporary
        file and a rename), as the program does."""
        _vessimor.write_results(self._native, Path(os.fspath(folder)))

    def __repr__(self) -> str:
        return (f"<vessimor.Result: {self._native.rows} steps over {self.tmax:g} h, "
                f"outputs {', '.join(self.outputs)}>")
