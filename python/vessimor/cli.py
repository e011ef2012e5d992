"""`python3 -m vessimor plot ...`: the package's figures as files."""
from __future__ import annotations

import argparse
import json
import sys
import warnings
from pathlib import Path
from typing import Optional, Sequence

from ._files import write_atomically

FORMATS = (".png", ".svg", ".pdf")


def _common_options(p):
    p.add_argument("-o", "--out", required=True, metavar="FILE", help="the figure file, .png, .svg or .pdf")
    p.add_argument("--size", metavar="WxH", help="figure size in inches, e.g. 10x4")
    p.add_argument("--dpi", type=float, default=150, help="resolution of a PNG (default 150)")
    p.add_argument("--title", help="a title for the figure")


def _run_source(p):
    g = p.add_mutually_exclusive_group()
    g.add_argument("--run", metavar="FOLDER",
                   help="a finished run's folder: its result and description files (default: .)")
    g.add_argument("--model", metavar="FOLDER",
                   help="a description folder to simulate now, in-process ('-' for the bundled example)")
    p.add_argument("--set", action="append", default=[], metavar="NAME=VALUE",
                   help="with --model: an extra .vals line (repeatable)")


def _add_run_plots(kinds):
    """Figures of one run: time courses and the actogram."""
    tc = kinds.add_parser("timecourse", help="time courses with the light schedule",
                          description="Time courses of outputs, darkness shaded, protocol phases labelled, "
                                      "the light pulse and the timed parameter change marked.")
    _run_source(tc)
    tc.add_argument("--outputs", metavar="A,B,...", help="outputs to draw (default: every recorded output)")
    tc.add_argument("--separate", action="store_true", help="one panel per output")
    tc.add_argument("--peaks", action="store_true", help="mark the recorded peaks")
    tc.add_argument("--log", action="store_true", help="logarithmic level axis")
    tc.add_argument("--from", dest="t0", type=float, metavar="H", help="start of the time window (h)")
    tc.add_argument("--to", dest="t1", type=float, metavar="H", help="end of the time window (h)")
    _common_options(tc)

    act = kinds.add_parser("actogram", help="double-plotted actogram of one output",
                           description="Double-plotted actogram: each row two consecutive days.")
    _run_source(act)
    act.add_argument("--output", metavar="NAME", help="the output (default: the first recorded)")
    act.add_argument("--style", choices=("threshold", "grey"), default="threshold",
                     help="bars above a threshold, or a grey scale of the level (default threshold)")
    act.add_argument("--threshold", type=float, help="level of the bars (default: the output's mean)")
    act.add_argument("--period", type=float, help="hours per row half (default: the light/dark period)")
    _common_options(act)


def _add_experiment_plots(kinds):
    """Figures of the experiments' tables: PRC, entrainment map, bifurcation diagram, tongue."""
    prc = kinds.add_parser("prc", help="phase response curve from a PRC table",
                           description="Phase response curve from a table (vessimor-sweep prc, or any "
                                       "CSV/TSV with a header row).")
    prc.add_argument("table", metavar="TABLE")
    prc.add_argument("--phase", default=None, help="column of the circadian time (default: as vessimor-sweep)")
    prc.add_argument("--shift", default=None, help="column of the phase shift (default: as vessimor-sweep)")
    prc.add_argument("--double", action="store_true", help="double-plotted: two cycles side by side")
    prc.add_argument("--period", type=float, default=24.0, help="circadian hours per cycle (default 24)")
    _common_options(prc)

    ent = kinds.add_parser("entrainment", help="entrainment map from an entrainment table",
                           description="Entrainment map (cycle period x light level) from a table.")
    ent.add_argument("table", metavar="TABLE")
    ent.add_argument("--x", default=None, help="column of the cycle period T")
    ent.add_argument("--y", default=None, help="column of the light level")
    ent.add_argument("--entrained", default=None, help="column saying whether the point entrained")
    ent.add_argument("--phase", default=None, help="column of the phase angle of entrainment")
    _common_options(ent)

    bif = kinds.add_parser("bifurcation", help="bifurcation diagram from a vessimor-bifurcation table",
                           description="Bifurcation diagram: equilibria and the cycle's min/max envelope, stable "
                                       "solid, unstable dashed, special points labelled, the period below.")
    bif.add_argument("table", metavar="TABLE")
    bif.add_argument("--output", default=None, help="the model output drawn (default the table's first)")
    _common_options(bif)
    tongue = kinds.add_parser("tongue", help="entrainment tongue from a vessimor-bifurcation entrainment table",
                              description="The edges of the entrainment range in T against the light level.")
    tongue.add_argument("table", metavar="TABLE")
    _common_options(tongue)


def _add_analysis_plots(kinds):
    """Figures of a sensitivity table and a fit's report."""
    sens = kinds.add_parser("sensitivity", help="ranked control coefficients from a sensitivity table",
                            description="The parameters with the largest control coefficients of one clock "
                                        "figure (a table of vessimor-sweep sensitivity), as ranked bars with "
                                        "their error estimates.")
    sens.add_argument("table", metavar="TABLE")
    sens.add_argument("--figure", choices=("period", "phase", "amplitude"), default="period",
                      help="which coefficients (default period)")
    sens.add_argument("--top", type=int, default=20, help="how many parameters (default 20)")
    sens.add_argument("--model", metavar="FOLDER",
                      help="description folder whose .prm gives the parameters' descriptions (default: the "
                           "bundled example when the table was made from it)")
    _common_options(sens)

    fit = kinds.add_parser("fit", help="data and best fit from a vessimor-fit report",
                           description="The data with their error bars over the best fit's time course, "
                                       "one panel per output, darkness shaded.")
    fit.add_argument("report", metavar="REPORT", help="the JSON report of vessimor-fit --report")
    fit.add_argument("--outputs", metavar="A,B,...", help="outputs to draw (default: every output of the data)")
    fit.add_argument("--from", dest="t0", type=float, metavar="H", help="start of the time window (h)")
    fit.add_argument("--to", dest="t1", type=float, metavar="H", help="end of the time window (h)")
    _common_options(fit)


def _parser() -> argparse.ArgumentParser:
    from . import __version__

    top = argparse.ArgumentParser(
        prog="python3 -m vessimor",
        description="Figures of vessimor runs and clock experiments, written as PNG, SVG or PDF.")
    top.add_argument("--version", action="version", version=f"vessimor {__version__}")
    sub = top.add_subparsers(dest="command", metavar="COMMAND", required=True)
    plot = sub.add_parser("plot", help="draw a figure into a file",
                          description="Draw a figure into a PNG, SVG or PDF file (the extension of -o says which).")
    kinds = plot.add_subparsers(dest="kind", metavar="KIND", required=True)
    _add_run_plots(kinds)
    _add_experiment_plots(kinds)
    _add_analysis_plots(kinds)
    return top


class UsageError(Exception):
    pass


def _size(text: Optional[str]):
    if text is None:
        return None
    try:
        w, h = (float(v) for v in text.lower().split("x"))
        if w > 0 and h > 0:
            return (w, h)
    except ValueError:
        pass
    raise UsageError(f"--size: expected WIDTHxHEIGHT in inches (e.g. 10x4), found {text!r}")


def _result(args):
    from . import load, read_run

    if args.model is not None:
        overrides = []
        for item in args.set:
            name, eq, value = item.partition("=")
            try:
                overrides.append((name.strip(), float(value)))
            except ValueError:
                eq = ""
            if not eq or not name.strip():
                raise UsageError(f"--set: expected NAME=VALUE with a number, found {item!r}")
        return load(None if args.model == "-" else args.model).simulate(overrides)
    if args.set:
        raise UsageError("--set needs --model (a finished run is drawn as it is)")
    return read_run(args.run or ".")


def _figure(args):
    from . import plots
    from .tables import read_table

    size = _size(args.size)
    extra = {"figsize": size} if size else {}
    if args.kind == "timecourse":
        r = _result(args)
        outputs = [o.strip() for o in args.outputs.split(",")] if args.outputs else None
        window = None
        if args.t0 is not None or args.t1 is not None:
            t = r.time
            window = (args.t0 if args.t0 is not None else float(t[0]), args.t1 if args.t1 is not None else float(t[-1]))
        return plots.plot_timecourse(r, outputs, separate=args.separate, peaks=args.peaks, logy=args.log,
                                     window=window, title=args.title, **extra)
    if args.kind == "actogram":
        r = _result(args)
        return plots.plot_actogram(r, args.output, style=args.style, threshold=args.threshold,
                                   period=args.period, title=args.title, **extra)
    if args.kind == "fit":
        from .plot_fit import _report, plot_fit

        try:
            report = _report(args.report)
        except json.JSONDecodeError as e:
            raise ValueError(f"{args.report}: not a JSON report ({e})") from None
        outputs = [o.strip() for o in args.outputs.split(",")] if args.outputs else None
        window = None
        if args.t0 is not None or args.t1 is not None:
            t = report.get("curves", {}).get("time_h") or [0.0]
            window = (args.t0 if args.t0 is not None else t[0], args.t1 if args.t1 is not None else t[-1])
        return plot_fit(report, outputs, window=window, title=args.title, **extra)
    if args.kind == "sensitivity":
        from .experiments import read_sensitivity

        table = read_sensitivity(args.table)
        return plots.plot_sensitivity(table, args.figure, top=args.top, descriptions=_descriptions(table, args.model),
                                      title=args.title, **extra)
    if args.kind in ("bifurcation", "tongue"):
        from .bifurcation import plot_bifurcation, plot_tongue, read_bifurcation

        table = read_bifurcation(args.table)
        if args.kind == "tongue":
            return plot_tongue(table, title=args.title, **extra)
        return plot_bifurcation(table, args.output, title=args.title, **extra)
    table = read_table(args.table)
    if args.kind == "prc":
        return plots.plot_prc(table, phase=args.phase, shift=args.shift, double_plot=args.double, period=args.period,
                              title=args.title, **extra)
    return plots.plot_entrainment(table, x=args.x, y=args.y, entrained=args.entrained, phase=args.phase,
                                  title=args.title, **extra)


def _descriptions(table, model: Optional[str]) -> dict:
    """The parameters' descriptions: from `model`'s .prm, or from the
    bundled example's when the table names its .prm by the same hash."""
    from . import _vessimor, load
    from .experiments import _parameter_descriptions

    if model is not None:
        return _parameter_descriptions(load(None if model == "-" else model))
    d = load(None)
    for name, path, _ in d._native.files:
        if str(name).endswith(".prm"):
            line = f"description-file: {name} fnv1a64={_vessimor.file_hash(path)}"
            if any(c.startswith(line) for c in table.attrs.get("comments", [])):
                return _parameter_descriptions(d)
    return {}


def _save(fig, out: Path, dpi: float):
    """Writes the figure through a temporary beside `out` and a rename: a
    figure file is there complete or not at all, with the user's usual file
    mode."""
    suffix = out.suffix.lower()
    write_atomically(out, lambda f: fig.savefig(f, format=suffix[1:], dpi=dpi))


def main(argv: Optional[Sequence[str]] = None) -> int:
    args = _parser().parse_args(argv)
    from . import InternalError, RunError

    out = Path(args.out)
    if out.suffix.lower() not in FORMATS:
        print(f"vessimor plot: {out}: the figure file must end in .png, .svg or .pdf", file=sys.stderr)
        return 2
    try:
        with warnings.catch_warnings(record=True) as caught:
            warnings.simplefilter("always")
            fig = _figure(args)
        for w in caught:
            # A line that says what it is ("note: ...", "FILE:LINE: warning: ...")
            # keeps its own word; only a bare one is called a warning.
            message = str(w.message)
            said = message.startswith(("note:", "warning:")) or ": warning: " in message
            print(f"vessimor plot: {message}" if said else f"vessimor plot: warning: {message}", file=sys.stderr)
        _save(fig, out, args.dpi)
    except UsageError as e:
        print(f"vessimor plot: {e}", file=sys.stderr)
        return 2
    except (RunError, KeyError, ValueError, OSError) as e:
        message = e.args[0] if isinstance(e, KeyError) and e.args else e
        if isinstance(e, OSError) and e.filename and e.strerror:
            message = f"{e.filename}: {e.strerror}"
        print(f"vessimor plot: {message}", file=sys.stderr)
        return 1
    except InternalError as e:
        print(f"vessimor plot: internal error: {e}", file=sys.stderr)
        return 3
    return 0
