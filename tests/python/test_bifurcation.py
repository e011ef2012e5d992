"""vessimor.bifurcation against the Hopf point AUTO-07p finds (bench/auto),
its refusals, and the diagram and tongue figures drawn from tables."""
import os

import matplotlib.image as mpimg
import numpy as np
import pandas as pd
import pytest

import vessimor
from vessimor.cli import main

KEEP = os.environ.get("VESSIMOR_KEEP_PLOTS")


def test_equilibria_frame_has_autos_hopf_point_and_typed_columns():
    df = vessimor.bifurcation(kind="equilibria", parameter="transcript3_max_rate", range="1:8")
    assert list(df.columns[:7]) == ["branch", "kind", "label", "transcript3_max_rate", "stable", "period_h",
                                    "max_multiplier"]
    hb = df[df.label == "HB"]
    assert len(hb) == 1
    assert hb.transcript3_max_rate.iloc[0] == pytest.approx(2.3767803654, rel=1e-5)
    assert str(df.stable.dtype) == "boolean"
    below = df[df.transcript3_max_rate < 2.37]
    above = df[df.transcript3_max_rate > 2.38]
    assert below.stable.all() and not above.stable.any()
    assert hb.stable.isna().all()  # "edge": on the border of stability
    assert df.attrs["branches"][0]["status"] == "completed"


@pytest.mark.parametrize("kwargs, message", [
    (dict(parameter="transcript3_max_rat"), "transcript3_max_rate"),
    (dict(parameter="transcript3_max_rate", range="8:1"), "reversed"),
    (dict(parameter="transcript3_max_rate", range="3:3"), "empty"),
    (dict(parameter="transcript3_max_rate", kind="orbits"), "equilibria"),
    (dict(parameter="transcript3_max_rate", points=2.5), "points: expected a whole number of 2 or more"),
    (dict(kind="entrainment", cycles=0), "cycles: expected a whole number of 1 or more"),
    (dict(parameter="transcript1"), "'transcript1' is a state, not a parameter"),
])
def test_bad_requests_are_refused(kwargs, message):
    with pytest.raises((vessimor.InputError, ValueError), match=message):
        vessimor.bifurcation(**kwargs)


def diagram_table():
    """A small supercritical Hopf diagram: a stable equilibrium turning
    unstable at p = 2, the stable cycle born there growing as sqrt(p - 2)."""
    p_eq = np.linspace(1, 4, 13)
    p_cy = np.linspace(2, 4, 9)
    amp = np.sqrt(p_cy - 2)
    rows = [dict(branch=1, kind="equilibrium", label="HB" if p == 2 else "", p=p, stable=p < 2, period_h=np.nan,
                 max_multiplier=(p - 2) / 10, x_min=1.0, x_max=1.0) for p in p_eq]
    rows += [dict(branch=2, kind="cycle", label="", p=p, stable=True, period_h=20 + 2 * p,
                  max_multiplier=0.5, x_min=1 - a, x_max=1 + a) for p, a in zip(p_cy, amp)]
    return pd.DataFrame(rows)


def save(fig, tmp_path, name):
    path = os.path.join(KEEP or tmp_path, name)
    fig.savefig(path, dpi=80)
    return mpimg.imread(path)


def test_diagram_draws_stable_solid_unstable_dashed_envelope_and_period(tmp_path):
    fig = vessimor.plot_bifurcation(diagram_table(), title="Hopf")
    top, bottom = fig.axes
    styles = {}
    for line in top.get_lines():
        x = line.get_xdata()
        if len(x) > 1:
            styles.setdefault(line.get_linestyle(), []).append((min(x), max(x), line.get_color()))
    # The equilibrium: solid up to the Hopf point, dashed after it.
    assert any(a == 1 and b == 2 for a, b, _ in styles["-"])
    assert any(a == 2 and b == 4 for a, b, _ in styles["--"])
    # The cycle's max and min both drawn (solid, its own colour).
    cycle = [s for s in styles["-"] if s[0] == 2 and s[1] == 4]
    assert len(cycle) == 2
    ys = sorted(line.get_ydata()[-1] for line in top.get_lines() if line.get_color() == "tab:blue")
    assert ys == pytest.approx([1 - np.sqrt(2), 1 + np.sqrt(2)])
    assert [t.get_text() for t in top.texts] == ["HB"]
    assert bottom.get_ylabel() == "period (h)"
    assert bottom.get_lines()[0].get_ydata()[-1] == pytest.approx(28)
    image = save(fig, tmp_path, "bifurcation.png")
    assert image.shape[0] > 300 and image.std() > 0.05


def tongue_table():
    levels = [0.25, 0.5, 1, 2, 4]
    rows = []
    for b, edge in ((1, lambda l: 24 - 2 * np.sqrt(l)), (2, lambda l: 24.5 + np.sqrt(l))):
        rows += [dict(branch=b, kind="forced", label="LP", cycle_period=edge(l), light_level=l, stable=False,
                      period_h=edge(l), max_multiplier=1.0, x_min=0.1, x_max=2.0) for l in levels]
    return pd.DataFrame(rows)


def test_tongue_draws_both_edges_and_shades_between(tmp_path):
    fig = vessimor.plot_tongue(tongue_table())
    ax = fig.axes[0]
    lower, upper = [line for line in ax.get_lines()]
    assert lower.get_xdata()[-1] == pytest.approx(20) and upper.get_xdata()[-1] == pytest.approx(26.5)
    assert list(lower.get_ydata()) == [0.25, 0.5, 1, 2, 4]
    assert len(ax.collections) == 1  # the entrained region
    assert [t.get_text() for t in ax.texts] == ["LP"] * 2  # once per stretch of an edge
    assert ax.get_yscale() == "log"
    save(fig, tmp_path, "tongue.png")


def test_command_line_draws_both_from_table_files(tmp_path):
    diagram = diagram_table()
    diagram["stable"] = diagram["stable"].map({True: "yes", False: "no"})
    diagram.to_csv(tmp_path / "d.tsv", sep="\t", index=False)
    tongue = tongue_table()
    tongue["stable"] = "edge"
    tongue.to_csv(tmp_path / "t.tsv", sep="\t", index=False)
    read = vessimor.read_bifurcation(tmp_path / "t.tsv")
    assert str(read.stable.dtype) == "boolean" and read.stable.isna().all()
    assert vessimor.read_bifurcation(tmp_path / "d.tsv").stable.tolist() == diagram_table().stable.tolist()
    assert main(["plot", "bifurcation", str(tmp_path / "d.tsv"), "-o", str(tmp_path / "d.png")]) == 0
    assert main(["plot", "tongue", str(tmp_path / "t.tsv"), "-o", str(tmp_path / "t.svg")]) == 0
    assert mpimg.imread(tmp_path / "d.png").shape[1] > 300
    assert (tmp_path / "t.svg").read_text().lstrip().startswith("<?xml")
    assert main(["plot", "bifurcation", str(tmp_path / "d.tsv"), "--output", "y", "-o",
                 str(tmp_path / "e.png")]) != 0
