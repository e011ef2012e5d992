"""Each figure renders to a file of the expected size with the expected
panels, lines and bands; the command line writes PNG and SVG or fails
cleanly."""
import os
import stat
import subprocess
import sys

import matplotlib.image as mpimg
import numpy as np
import pandas as pd
import pytest
from matplotlib.collections import LineCollection, QuadMesh
from matplotlib.patches import Polygon, Rectangle
from matplotlib.colors import to_rgba

import vessimor
from vessimor import plots
from vessimor.cli import main

KEEP = os.environ.get("VESSIMOR_KEEP_PLOTS")  # a folder to keep the PNGs in, to look at them


def save(fig, tmp_path, name, dpi=100):
    folder = KEEP or tmp_path
    path = os.path.join(folder, name)
    fig.savefig(path, dpi=dpi)
    return mpimg.imread(path)


def bands(ax, colour):
    """The axvspan bands of one colour, as (start, end) in data units."""
    out = []
    for p in ax.patches:
        if isinstance(p, (Polygon, Rectangle)) and np.allclose(p.get_facecolor()[:3], to_rgba(colour)[:3]):
            xs = p.get_xy()[:, 0] if isinstance(p, Polygon) else [p.get_x(), p.get_x() + p.get_width()]
            out.append((min(xs), max(xs)))
    return sorted(out)


@pytest.fixture
def synthetic():
    """Four days: 12:12 for two, then constant light, then darkness with a
    2-hour pulse; two outputs with a 24-hour rhythm."""
    t = np.arange(0, 96.001, 0.25)
    light = np.where(t < 48, (np.mod(t, 24) < 12).astype(float), np.where(t < 72, 1.0, 0.0))
    light[(t >= 80) & (t < 82)] = 3.0
    tc = pd.DataFrame({"light": light, "a": 2 + np.sin(2 * np.pi * t / 24), "b": 1 + np.cos(2 * np.pi * t / 24)},
                      index=pd.Index(t, name="time_h"))
    env = [24, 12, 0, 48, 24, 1, 1, 80, 82, 3, 24, 2, 1.5, 10, 20]
    protocol = vessimor.Protocol.from_environment(env, ["k1", "k2", "k3"])
    return tc, protocol


def test_timecourse_one_panel_shades_darkness_and_marks_the_protocol(synthetic, tmp_path):
    tc, protocol = synthetic
    fig = plots.plot_timecourse(tc, protocol=protocol, figsize=(10, 3.2))
    image = save(fig, tmp_path, "timecourse.png")
    assert image.shape[:2] == (320, 1000)
    (ax,) = fig.axes
    assert [l.get_label() for l in ax.get_lines()] == ["a", "b"]
    assert bands(ax, plots.DARK) == [(12, 24), (36, 48), (72, 80), (82, 96)]
    assert bands(ax, plots.PULSE) == [(80, 82)]
    texts = [t.get_text() for t in ax.texts]
    assert {"light/dark", "constant light", "final darkness"} <= set(texts)
    assert "k2 ×1.5" in texts and any("pulse 3" in t for t in texts)
    boundaries = [c for c in ax.collections if isinstance(c, LineCollection)]
    assert sorted(seg[0][0] for seg in boundaries[0].get_segments()) == [48, 72]


def test_timecourse_separate_panels_and_peaks_of_a_run(example, tmp_path):
    r = example.simulate({"pulse_start": 380, "pulse_end": 382, "pulse_level": 3})
    fig = plots.plot_timecourse(r, ["transcript1", "transcript3"], separate=True, peaks=True, figsize=(9, 5))
    image = save(fig, tmp_path, "timecourse_run.png")
    assert image.shape[:2] == (500, 900)
    assert len(fig.axes) == 2
    for ax, name in zip(fig.axes, ["transcript1", "transcript3"]):
        line, marks = ax.get_lines()
        assert line.get_label() == name
        assert len(marks.get_xdata()) == (r.peaks["output"] == name).sum()
        assert len(bands(ax, plots.DARK)) == 12  # ten nights, and the final darkness split by the pulse
        assert bands(ax, plots.PULSE) == [(380, 382)]
    with pytest.raises(KeyError, match="nope"):
        plots.plot_timecourse(r, ["nope"])


@pytest.mark.parametrize("style,artist", [("threshold", "collections"), ("grey", "images")])
def test_actogram_is_double_plotted(synthetic, tmp_path, style, artist):
    tc, _ = synthetic
    peaks = [6.0, 30.0, 54.0, 78.0]
    fig = plots.plot_actogram(tc, "a", style=style, peaks=peaks, figsize=(8, 3))
    image = save(fig, tmp_path, f"actogram_{style}.png")
    assert image.shape[:2] == (300, 800)
    assert len(fig.axes) == 4  # a row per day
    for k, ax in enumerate(fig.axes):
        (marks,) = ax.get_lines()
        # Row k shows days k and k+1: each peak on both halves it falls in.
        expected = [p - 24 * k for p in peaks if 24 * k <= p <= 24 * k + 48]
        assert list(marks.get_xdata()) == expected
        assert ax.get_xlim() == (0, 48)
        assert len(getattr(ax, artist)) >= 1
    # Darkness on both halves: day 1's night at 12-24 and day 2's at 36-48.
    assert bands(fig.axes[0], plots.DARK) == [(12, 24), (36, 48)]
    # Rows named by their day; the title is the first row's, so the layout
    # keeps it above the row (a figure title overlapped it).
    assert [ax.get_ylabel() for ax in fig.axes] == ["day 1", "day 2", "day 3", "day 4"]
    assert fig.axes[0].get_title().startswith("a: double-plotted") and not fig._suptitle
    assert bands(fig.axes[3], plots.DARK) == [(0, 8), (10, 24)]  # 72-96 around the pulse


def test_actogram_of_a_run_marks_its_recorded_peaks(example_result, tmp_path):
    fig = plots.plot_actogram(example_result, "transcript3")
    save(fig, tmp_path, "actogram_run.png")
    assert len(fig.axes) == 18  # 432 h
    marked = sum(len(ax.get_lines()[0].get_xdata()) for ax in fig.axes if ax.get_lines())
    n = (example_result.peaks["output"] == "transcript3").sum()
    assert marked == 2 * n - (example_result.peaks.query("output == 'transcript3'")["time_h"] < 24).sum()


@pytest.mark.parametrize("double,lines,xmax", [(False, 1, 24), (True, 2, 48)])
def test_prc_advances_up_and_double_plot(tmp_path, double, lines, xmax):
    ct = np.arange(0, 24, 2.0)
    table = pd.DataFrame({"ct": ct, "shift_h": 2 * np.sin(2 * np.pi * (ct - 18) / 24)})
    table.loc[3, "shift_h"] = np.nan  # a failed point is left out
    fig = plots.plot_prc(table, double_plot=double, figsize=(6, 4))
    image = save(fig, tmp_path, f"prc_{int(double)}.png")
    assert image.shape[:2] == (400, 600)
    (ax,) = fig.axes
    drawn = ax.get_lines()
    assert len(drawn) == lines and ax.get_xlim() == (0, xmax)
    ok = table.dropna()
    assert np.array_equal(drawn[0].get_ydata(), ok["shift_h"])  # advances positive: not flipped
    if double:
        assert np.array_equal(drawn[1].get_xdata(), ok["ct"] + 24)
    assert ax.get_ylim()[0] < 0 < ax.get_ylim()[1]
    assert ax.get_ylabel().startswith("phase shift (h)")
    in_ct = plots.plot_prc(table.assign(shift_ct=table["shift_h"]), shift="shift_ct")
    assert in_ct.axes[0].get_ylabel().startswith("phase shift (circadian h)")


def test_prc_overlays_the_infinitesimal_prc_scaled_by_the_pulse(tmp_path):
    # A 2 h pulse of level 0.5 (size 1) at its onsets, the iPRC at their midpoints.
    ct = np.arange(0, 24, 2.0)
    table = pd.DataFrame({"ct": ct, "shift_h": np.sin(2 * np.pi * (ct - 18) / 24), "pulse_level": 0.5,
                          "pulse_start": 100 + ct, "pulse_end": 102 + ct})
    iprc = pd.DataFrame({"ct": ct + 1, "iprc_h": 2 * np.sin(2 * np.pi * (ct - 17) / 24)})
    iprc.attrs["control_period_h"] = 24.0
    fig = plots.plot_prc(table, iprc=iprc)
    image = save(fig, tmp_path, "prc_iprc.png")
    red = np.all(np.abs(image[:, :, :3] - to_rgba("C3")[:3]) < 0.1, axis=2)
    assert red.sum() > 200  # the overlay is drawn
    pulse, overlay = fig.axes[0].get_lines()
    assert np.allclose(overlay.get_xdata(), ct)  # moved back by half the pulse
    assert np.allclose(overlay.get_ydata(), 2 * np.sin(2 * np.pi * (ct - 17) / 24))
    assert "× 1 (level × h)" in overlay.get_label()
    half = plots.plot_prc(table, iprc=iprc, pulse=0.25).axes[0].get_lines()[1]
    assert np.allclose(half.get_ydata(), 0.5 * np.sin(2 * np.pi * (ct - 17) / 24))
    with pytest.raises(ValueError, match="give pulse="):
        plots.plot_prc(table[["ct", "shift_h"]], iprc=iprc)


def test_entrainment_map_colours_the_entrained_region(tmp_path):
    # Light levels 0.5, 1, 2 and 10 (rows of equal height); the phase angles
    # as the sweep writes them, in [0, T): 23.43 h at T = 24 is -0.57 h.
    T, L = np.meshgrid([20.0, 22.0, 24.0, 26.0, 28.0], [0.5, 1.0, 2.0, 10.0])
    entrained = np.abs(T - 24) <= np.minimum(L, 2) * 2
    phase = np.mod(T - 24.57, T)  # 23.43 h at T = 24
    table = pd.DataFrame({"id": range(T.size), "cycle_period": T.ravel(), "cycle_light_length": T.ravel() / 2,
                          "light_level": L.ravel(), "status": "ok", "entrained": entrained.ravel(),
                          "phase_h": np.where(entrained, phase, np.nan).ravel()})
    fig = plots.plot_entrainment(table, figsize=(6.5, 4.5))
    image = save(fig, tmp_path, "entrainment.png")
    assert image.shape[:2] == (450, 650)
    ax, colourbar = fig.axes
    assert colourbar.get_ylabel().startswith("phase angle") and "wraps at ±T/2 (±14 h)" in colourbar.get_ylabel()
    meshes = [c for c in ax.collections if isinstance(c, QuadMesh)]
    assert len(meshes) == 2
    coloured = meshes[1]
    assert coloured.get_cmap().name == "twilight" and coloured.get_clim() == (-14.0, 14.0)
    cells = coloured.get_array().reshape(4, 5)
    assert (~np.ma.getmaskarray(cells)).sum() == entrained.sum()
    assert cells[1, 2] == pytest.approx(-0.57) and cells[1, 3] == pytest.approx(1.43)  # T = 24 and 26
    assert ax.get_ylim() == (-0.5, 3.5)
    assert [t.get_text() for t in ax.get_yticklabels()] == ["0.5", "1", "2", "10"]
    (outline,) = [c for c in ax.collections if isinstance(c, LineCollection)]
    assert len(outline.get_segments()) > 0
    assert ax.get_xlabel().startswith("cycle period")


def test_entrainment_map_facets_photoperiods_labels_its_axis_and_hatches_undetermined(tmp_path):
    T, L, F = (a.ravel() for a in np.meshgrid([22.0, 24.0, 26.0], [1.0, 2.0], [0.25, 0.5]))
    verdict = np.where(T == 24.0, "yes", np.where(T == 22.0, "undetermined", "no"))
    table = pd.DataFrame({"cycle_period": T, "light_level": L, "light_fraction": F, "entrained": verdict,
                          "phase_h": np.where(verdict == "yes", 2.0 + F, np.nan)})
    fig = plots.plot_entrainment(table)
    save(fig, tmp_path, "entrainment_facets.png")
    maps = [ax for ax in fig.axes if ax.get_label() != "<colorbar>"]
    assert [ax.get_title() for ax in maps] == ["photoperiod 0.25", "photoperiod 0.5"]
    assert len(fig.axes) == 3  # one colour bar for both
    assert maps[0].get_ylabel() == "light level"
    assert maps[0].get_ylim() == (-0.5, 1.5) and [t.get_text() for t in maps[0].get_yticklabels()] == ["1", "2"]
    hatched = [p for p in maps[0].patches if p.get_hatch() == "///"]
    assert len(hatched) == 2  # T = 22 at both levels
    # Across photoperiods at each level under --y light_fraction: faceted by level.
    by_level = plots.plot_entrainment(table, y="light_fraction")
    maps = [ax for ax in by_level.axes if ax.get_label() != "<colorbar>"]
    assert [ax.get_title() for ax in maps] == ["light level 1", "light level 2"]
    assert maps[0].get_ylabel().startswith("light fraction")
    # Into one Axes the photoperiods would be mixed: refused; so are doubled points.
    with pytest.raises(ValueError, match="2 values of light_fraction"):
        plots.plot_entrainment(table, ax=plots._figure((4, 3)).add_subplot())
    with pytest.raises(ValueError, match="more than one point at cycle_period=22"):
        plots.plot_entrainment(pd.concat([table, table]).query("light_fraction == 0.5"))


def test_figures_compose_into_the_callers_panels(synthetic, tmp_path):
    """Given Axes (or a SubFigure for the actogram), each function draws
    there, adds no figure of its own and returns the (sub)figure it drew in."""
    tc, protocol = synthetic
    fig = plots._figure((12, 8))
    top, bottom = fig.subfigures(2, 1)
    left, right = top.subplots(1, 2)
    pair = bottom.subfigures(1, 2)
    both = pair[0].subplots(2, 1)

    assert plots.plot_timecourse(tc, "a", protocol=protocol, ax=left, title="a") is top
    assert [l.get_label() for l in left.get_lines()] == ["a"]
    assert bands(left, plots.DARK) == [(12, 24), (36, 48), (72, 80), (82, 96)]
    assert left.get_title() == "a" and not fig._suptitle
    assert plots.plot_timecourse(tc, ["a", "b"], separate=True, ax=both) is pair[0]
    assert [ax.get_lines()[0].get_label() for ax in both] == ["a", "b"]
    with pytest.raises(ValueError, match="2 panels to draw, but 1 Axes given"):
        plots.plot_timecourse(tc, ["a", "b"], separate=True, ax=left)

    ct = np.arange(0, 24, 3.0)
    plots.plot_prc(pd.DataFrame({"ct": ct, "shift_h": np.cos(ct)}), ax=right)
    assert len(right.get_lines()) == 1

    assert plots.plot_actogram(tc, "a", peaks=[6.0], figure=pair[1]) is pair[1]
    assert len(pair[1].axes) == 4 and fig.get_layout_engine().get()["h_pad"] > 0

    T, L = np.meshgrid([22.0, 24.0, 26.0], [1.0, 2.0])
    table = pd.DataFrame({"cycle_period": T.ravel(), "light_level": L.ravel(), "entrained": True,
                          "phase_h": T.ravel() - 20})
    lone = plots._figure((5, 4))
    target = lone.add_subplot()
    assert plots.plot_entrainment(table, ax=target) is lone
    assert len(lone.axes) == 2  # the map and its colour bar

    # 2 time-course panels + 1 + PRC + 4 actogram rows.
    assert len(fig.axes) == 8
    image = save(fig, tmp_path, "composed.png")
    assert image.shape[:2] == (800, 1200)


def cli(args, cwd):
    env = dict(os.environ, MPLBACKEND="Agg")
    return subprocess.run([sys.executable, "-m", "vessimor", *map(str, args)], cwd=cwd, env=env,
                          capture_output=True, text=True, timeout=120)


def test_cli_writes_png_and_svg(tmp_path):
    ct = np.arange(0, 24, 3.0)
    pd.DataFrame({"id": range(8), "status": "ok", "ct": ct, "shift_h": np.cos(ct)}).to_csv(
        tmp_path / "prc.tsv", sep="\t", index=False)
    p = cli(["plot", "prc", "prc.tsv", "--double", "-o", "prc.png", "--size", "6x4", "--dpi", "50"], tmp_path)
    assert p.returncode == 0 and p.stdout == "" and p.stderr == "", p.stderr
    assert mpimg.imread(tmp_path / "prc.png").shape[:2] == (200, 300)
    p = cli(["plot", "timecourse", "--model", "-", "--set", "light_level=2", "--outputs", "transcript1",
             "-o", "t.svg"], tmp_path)
    assert p.returncode == 0, p.stderr
    assert (tmp_path / "t.svg").read_text().lstrip().startswith("<?xml")
    assert sorted(os.listdir(tmp_path)) == ["prc.png", "prc.tsv", "t.svg"]  # no temporary left


def test_cli_figures_take_the_users_file_mode_and_leave_devices_alone(tmp_path, monkeypatch):
    ct = np.arange(0, 24, 3.0)
    pd.DataFrame({"ct": ct, "shift_h": np.cos(ct)}).to_csv(tmp_path / "prc.tsv", sep="\t", index=False)
    monkeypatch.chdir(tmp_path)
    for mask in (0o022, 0o077):
        old = os.umask(mask)
        try:
            assert main(["plot", "prc", "prc.tsv", "-o", "m.png", "--dpi", "20"]) == 0
        finally:
            os.umask(old)
        assert (tmp_path / "m.png").stat().st_mode & 0o777 == 0o666 & ~mask
    os.mkfifo(tmp_path / "f.svg")  # written in place, never replaced
    reader = subprocess.Popen(["cat", str(tmp_path / "f.svg")], stdout=subprocess.PIPE)
    assert main(["plot", "prc", "prc.tsv", "-o", "f.svg"]) == 0
    assert reader.communicate(timeout=60)[0].lstrip().startswith(b"<?xml")
    assert stat.S_ISFIFO((tmp_path / "f.svg").stat().st_mode)
    # A link at the name given is followed: the file it names is replaced.
    (tmp_path / "real").mkdir()
    (tmp_path / "real" / "r.svg").write_text("old")
    os.symlink("real/r.svg", tmp_path / "l.svg")
    assert main(["plot", "prc", "prc.tsv", "-o", "l.svg"]) == 0
    assert (tmp_path / "l.svg").is_symlink()
    assert (tmp_path / "real" / "r.svg").read_text().lstrip().startswith("<?xml")
    assert os.listdir(tmp_path / "real") == ["r.svg"]
    assert sorted(os.listdir(tmp_path)) == ["f.svg", "l.svg", "m.png", "prc.tsv", "real"]


@pytest.mark.parametrize("args,status,words", [
    (["plot", "prc", "prc.tsv", "-o", "x.jpg"], 2, [".svg or .pdf"]),
    (["plot", "prc", "prc.tsv", "--shift", "nope", "-o", "x.png"], 1, ["prc.tsv", "nope"]),
    (["plot", "prc", "missing.tsv", "-o", "x.png"], 1, ["missing.tsv: No such file or directory"]),
    (["plot", "timecourse", "--model", "-", "--set", "light_levle=2", "-o", "x.png"], 1, ["light_levle"]),
    (["plot", "actogram", "--run", ".", "-o", "x.png"], 1, ["Time"]),
    (["plot", "prc", "binary.tsv", "-o", "x.png"], 1, ["binary.tsv", "not a text table"]),
    (["plot", "timecourse", "--set", "a=1", "-o", "x.png"], 2, ["--model"]),
    # Named by the figure asked for, not by the temporary written beside it.
    (["plot", "prc", "prc.tsv", "-o", "no/x.png"], 1, ["no/x.png: No such file or directory"]),
    (["plot", "tongue", "prc.tsv", "-o", "x.png"], 1, ["not a table of vessimor-bifurcation: no column 'branch'"]),
    (["plot", "bifurcation", "prc.tsv", "-o", "x.png"], 1, ["not a table of vessimor-bifurcation"]),
])
def test_cli_errors_name_the_problem_and_leave_no_file(tmp_path, monkeypatch, capsys, args, status, words):
    pd.DataFrame({"ct": [0.0, 12.0], "shift_h": [1.0, -1.0]}).to_csv(tmp_path / "prc.tsv", sep="\t", index=False)
    monkeypatch.chdir(tmp_path)
    if "binary.tsv" in args:
        (tmp_path / "binary.tsv").write_bytes(b"\x89PNG\r\n\x1a\n\xff\xfe")
    assert main(args) == status
    err = capsys.readouterr().err
    for w in words:
        assert w in err
    assert len(err.strip().splitlines()) == 1
    assert sorted(os.listdir(tmp_path)) == sorted(["prc.tsv"] + (["binary.tsv"] if "binary.tsv" in args else []))


@pytest.mark.parametrize("args,words", [(["--version"], ["vessimor 0"]), (["plot", "actogram", "--help"], ["--style"])])
def test_cli_help_and_version(capsys, args, words):
    with pytest.raises(SystemExit) as info:
        main(args)
    assert info.value.code == 0
    out = capsys.readouterr().out
    for w in words:
        assert w in out


def test_sensitivity_bars_ranked_with_error_bars_names_and_descriptions(tmp_path):
    table = pd.DataFrame({"rank": [1, 2, 3, pd.NA], "parameter": ["k_big", "k_neg", "k_small", "k_failed"],
                          "index": [1, 2, 3, 4], "value": [1.0, 2.0, 3.0, 4.0],
                          "status": ["ok", "ok", "ok", "at k_failed x exp(0.02): no rhythm"],
                          "period_C": [0.5, -0.3, 0.01, np.nan], "period_C_err": [0.02, 0.01, 0.001, np.nan]})
    fig = plots.plot_sensitivity(table, top=2, descriptions={"k_big": "the big one"})
    image = save(fig, tmp_path, "sensitivity.png")
    assert image.shape[0] > 100
    (ax,) = fig.axes
    bars = sorted(ax.patches[:2], key=lambda b: -b.get_y())  # top first
    assert [round(b.get_width(), 3) for b in bars] == [0.5, -0.3]
    assert to_rgba(bars[0].get_facecolor())[:3] != to_rgba(bars[1].get_facecolor())[:3]
    labels = [t.get_text() for t in ax.get_yticklabels()]
    assert labels == ["k_big\nthe big one", "k_neg"]  # top first
    (errors,) = [c for c in ax.collections if isinstance(c, LineCollection)]
    assert len(errors.get_segments()) == 2
    assert "top 2 of 3" in ax.get_title()
    with pytest.raises(KeyError, match="phase_dh"):
        plots.plot_sensitivity(table, "phase")
    with pytest.raises(ValueError, match="figure is one of"):
        plots.plot_sensitivity(table, "tau")


# A table that is not a DataFrame, or a time course without outputs, is
# refused by what it should be.
@pytest.mark.parametrize("call,kind,words", [
    (lambda: plots.plot_prc(5), TypeError, "expected a DataFrame of a phase response curve"),
    (lambda: plots.plot_entrainment("entrainment.tsv"), TypeError, "expected a DataFrame of an entrainment sweep"),
    (lambda: plots.plot_sensitivity([1, 2], "period"), TypeError, "expected a DataFrame of a sensitivity"),
    (lambda: plots.plot_actogram(pd.DataFrame({"light": [1.0, 0.0]}, index=pd.Index([0.0, 1.0], name="time_h"))),
     ValueError, "no output to plot"),
])
def test_wrong_tables_are_refused_by_what_they_should_be(call, kind, words):
    with pytest.raises(kind, match=words):
        call()


def test_cli_plots_a_sensitivity_table_as_png_and_pdf(tmp_path):
    table = ("# description-file: other.prm fnv1a64=0000000000000000\n"
             "rank\tparameter\tindex\tvalue\tstatus\tperiod_C\tperiod_C_err\n"
             "1\ttranscript3_max_rate\t13\t4.18737\tok\t0.5\t0.001\n"
             "2\ttranscript1_max_rate\t1\t0.83\tok\t-0.4\t0.002\n")
    (tmp_path / "s.tsv").write_text(table)
    p = cli(["plot", "sensitivity", "s.tsv", "--top", "5", "-o", "s.pdf"], tmp_path)
    assert p.returncode == 0 and p.stderr == "", p.stderr
    assert (tmp_path / "s.pdf").read_bytes().startswith(b"%PDF")
    p = cli(["plot", "sensitivity", "s.tsv", "--model", "-", "-o", "s.png", "--dpi", "60"], tmp_path)
    assert p.returncode == 0, p.stderr
    p = cli(["plot", "sensitivity", "s.tsv", "--figure", "phase", "-o", "x.png"], tmp_path)
    assert p.returncode == 1 and "phase_dh" in p.stderr
    assert sorted(os.listdir(tmp_path)) == ["s.pdf", "s.png", "s.tsv"]


def test_cli_notes_and_warnings_keep_their_own_word(tmp_path):
    # A results folder of the bundled example, its description from the
    # search path: the notes are notes, with no "warning: note:".
    from conftest import program
    (tmp_path / "out").mkdir()
    subprocess.run([program("vessimor")], cwd=tmp_path / "out", check=True, capture_output=True)
    p = cli(["plot", "timecourse", "--run", "out", "--outputs", "transcript1", "-o", "t.png"], tmp_path)
    assert p.returncode == 0, p.stderr
    lines = p.stderr.splitlines()
    assert lines and all(line.startswith("vessimor plot: note: ") for line in lines), p.stderr
    assert "warning: note:" not in p.stderr
