"""vessimor: the tavrin03_b clock model, simulated in-process.

    import vessimor
    d = vessimor.load()                       # the bundled example
    r = d.simulate({"light_level": 2.0})      # the interpreter lock is released meanwhile
    r.timecourse                              # pandas, sharing memory with the run record
    r.peaks, r.troughs, r.integrals, r.stats
    vessimor.plot_timecourse(r, ["transcript1"]).savefig("t1.png")

The plotting functions load matplotlib only when first called, and importing
the package neither changes the working directory nor writes any file.
"""
from ._vessimor import BudgetError, InputError, InternalError, RunError, SolverError
from ._model import (ABSTOL, EXAMPLE_FOLDER, MAX_STEPS, MAXSTEP, RELTOL, TIMEOUT, Description, DescriptionNote,
                     DescriptionWarning, Result, RunWarning, VessimorWarning, load, read_run)
from .bifurcation import bifurcation, read_bifurcation
from .experiments import entrainment, grid, iprc, prc, read_sensitivity, sensitivity, sweep
from .fit import FitResult, fit, read_report
from .schedule import Protocol
from .tables import read_table

from ._version import __version__
from ._versions import show_versions

__all__ = [
    "__version__", "show_versions", "grid",
    "ABSTOL", "EXAMPLE_FOLDER", "MAX_STEPS", "MAXSTEP", "RELTOL", "TIMEOUT",
    "BudgetError", "Description", "DescriptionNote", "DescriptionWarning", "InputError", "InternalError", "Protocol",
    "Result", "RunError", "RunWarning", "VessimorWarning",
    "SolverError", "entrainment", "iprc", "load", "prc", "read_run", "read_table", "sweep",
    "read_sensitivity", "sensitivity", "plot_sensitivity",
    "FitResult", "fit", "read_report", "plot_fit",
    "plot_actogram", "plot_entrainment", "plot_prc", "plot_timecourse",
    "bifurcation", "read_bifurcation", "plot_bifurcation", "plot_tongue",
]

_PLOTS = {"plot_actogram", "plot_entrainment", "plot_prc", "plot_sensitivity", "plot_timecourse"}


def __getattr__(name):
    # The plots import matplotlib, which is slow to import and may write its
    # caches: only when a plot is asked for.
    if name == "plot_fit":
        from .plot_fit import plot_fit

        return plot_fit
    if name in ("plot_bifurcation", "plot_tongue"):
        import sys

        return getattr(sys.modules[__name__ + ".bifurcation"], name)
    if name in _PLOTS:
        from . import plots

        return getattr(plots, name)
    raise AttributeError(f"module 'vessimor' has no attribute {name!r}")
