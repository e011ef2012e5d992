"""vessimor.fit and its figure: a one-parameter fit of synthetic data on a
short schedule, given as a DataFrame; the report, the best description,
bad input; plot_fit and `python3 -m vessimor plot fit` render."""
import subprocess
import sys

import numpy as np
import pandas as pd
import pytest

import vessimor

SHORT = {"cycling_end": 72.0, "constant_light_length": 0.0, "final_dark_length": 24.0}
TRUTH = 0.95


@pytest.fixture(scope="module")
def fitted(tmp_path_factory):
    folder = tmp_path_factory.mktemp("base")
    (folder / "tavrin03_b.vals").write_text(
        (vessimor.EXAMPLE_FOLDER / "tavrin03_b.vals").read_text().rstrip("\n") + "\n"
        + "".join(f"{k}={v}\n" for k, v in SHORT.items()))
    base = vessimor.load(folder)
    run = base.simulate({"transcript1_max_rate": TRUTH}, reltol=1e-8, abstol=1e-10, maxstep=0.1)
    tc = run.timecourse
    times = np.arange(0.0, 96.0 + 1e-9, 3.0)
    rng = np.random.default_rng(3)
    clean = np.interp(times, tc.index.to_numpy(), tc["transcript1"].to_numpy())
    sd = 0.03 * clean.mean()
    data = pd.DataFrame({"output": "transcript1", "time_h": times, "value": clean + rng.normal(0, sd, times.size),
                         "sd": sd})
    return vessimor.fit(base, data=data, params={"transcript1_max_rate": ("*0.5", "*2")}, starts=3, threads=3,
                        max_iterations=20, function_tolerance=1e-7), base


def test_fit_recovers_the_value_and_reports_it(fitted):
    r, base = fitted
    value = r.values["transcript1_max_rate"]
    se = r.standard_errors["transcript1_max_rate"]
    assert abs(value - TRUTH) < 0.03 and abs(value - TRUTH) < 4 * se
    assert list(r.table.columns[:5]) == ["start", "status", "cost", "iterations", "evaluations"]
    assert len(r.table) == 3 and r.table["cost"].is_monotonic_increasing
    assert r.non_identifiable == []
    assert r.best.parameters["transcript1_max_rate"] == pytest.approx(value)
    assert r.best.environment["cycling_end"] == 72.0
    assert r.report["data"][0]["rows"] == 33
    assert len(r.starts) == 3 and "fit.transcript1_max_rate" in r.starts.columns


def test_best_folder_runs_and_report_round_trips(fitted, tmp_path):
    r, _ = fitted
    r.write_best(tmp_path / "best")
    again = vessimor.load(tmp_path / "best")
    assert again.parameters["transcript1_max_rate"] == pytest.approx(r.values["transcript1_max_rate"], rel=1e-15)
    r.write_report(tmp_path / "fit.json")
    assert vessimor.read_report(tmp_path / "fit.json")["best_start"] == r.report["best_start"]
    # A link at the name is followed: the file it names gets the report.
    (tmp_path / "kept.json").write_text("old")
    (tmp_path / "link.json").symlink_to("kept.json")
    r.write_report(tmp_path / "link.json")
    assert (tmp_path / "link.json").is_symlink()
    assert vessimor.read_report(tmp_path / "kept.json")["best_start"] == r.report["best_start"]
    assert sorted(p.name for p in tmp_path.iterdir() if p.name.startswith(".")) == []


def test_bad_input_names_the_table_and_row(fitted):
    _, base = fitted
    bad = pd.DataFrame({"output": ["transcript1"], "time_h": [500.0], "value": [1.0]})
    with pytest.raises(vessimor.InputError, match=r"data table 1:2: time 500 h lies outside the run"):
        vessimor.fit(base, data=bad, params=["transcript1_max_rate"], starts=1)
    with pytest.raises(vessimor.InputError, match="did you mean 'transcript1_max_rate'"):
        vessimor.fit(base, data=bad, params=["transcript1_max_rat"], starts=1)
    # Counts are whole numbers, never truncated (1.5 starts) or wrapped (-1).
    for option, value in [("starts", 1.5), ("starts", -1), ("starts", 0), ("starts", "many"), ("seed", -1),
                          ("max_iterations", 2.5), ("profile_points", float("nan")), ("starts", True),
                          ("threads", 1.5)]:
        with pytest.raises(vessimor.InputError, match=f"{option}: expected a whole number"):
            vessimor.fit(base, data=bad, params=["transcript1_max_rate"], **{option: value})
    # An experiment's value no run takes is named with its experiment.
    with pytest.raises(vessimor.InputError, match="--experiment 'DD': override 'cycling_end=nan'"):
        vessimor.fit(base, data={"DD": bad}, experiments={"DD": {"cycling_end": float("nan")}},
                     params=["transcript1_max_rate"], starts=1)


def test_plot_fit_and_the_command_line_render(fitted, tmp_path):
    r, _ = fitted
    fig = vessimor.plot_fit(r)
    assert len(fig.axes) == 1 and fig.axes[0].get_ylabel() == "transcript1"
    r.write_report(tmp_path / "fit.json")
    out = tmp_path / "fit.png"
    p = subprocess.run([sys.executable, "-m", "vessimor", "plot", "fit", str(tmp_path / "fit.json"), "-o", str(out)],
                       capture_output=True, text=True)
    assert p.returncode == 0, p.stderr
    assert out.read_bytes()[:8] == b"\x89PNG\r\n\x1a\n" and out.stat().st_size > 10000
    (tmp_path / "bad.json").write_text("{not json")
    p = subprocess.run([sys.executable, "-m", "vessimor", "plot", "fit", str(tmp_path / "bad.json"), "-o",
                        str(tmp_path / "bad.png")], capture_output=True, text=True)
    assert p.returncode == 1 and "not a JSON report" in p.stderr


def test_two_experiments_make_one_cost_with_residuals_and_panels_per_experiment(fitted, tmp_path):
    _, base = fitted
    dd = {"cycling_end": 0.0, "constant_light_length": 0.0, "final_dark_length": 72.0}
    frames = {}
    for name, values in (("base", {}), ("DD", dd)):
        run = base.simulate({"transcript1_max_rate": TRUTH, **values}, reltol=1e-8, abstol=1e-10, maxstep=0.1)
        tc = run.timecourse
        times = np.arange(0.0, 72.0 + 1e-9, 4.0)
        clean = np.interp(times, tc.index.to_numpy(), tc["transcript1"].to_numpy())
        frames[name] = pd.DataFrame({"output": "transcript1", "time_h": times, "value": clean, "sd": 0.01})
    r = vessimor.fit(base, data={"base": frames["base"], "DD": frames["DD"]}, experiments={"DD": dd},
                     params={"transcript1_max_rate": ("*0.5", "*2")}, starts=2, threads=2, max_iterations=20)
    assert r.values["transcript1_max_rate"] == pytest.approx(TRUTH, rel=1e-3)
    assert [f["experiment"] for f in r.report["data"]] == ["base", "DD"]
    assert r.report["cost"] == pytest.approx(sum(f["cost"] for f in r.report["data"]))
    assert r.report["experiment_curves"]["DD"]["time_h"][-1] == pytest.approx(72.0)
    from vessimor.plot_fit import plot_fit
    fig = plot_fit(r)
    assert [a.get_ylabel() for a in fig.axes] == ["base: transcript1", "DD: transcript1"]
    fig.savefig(tmp_path / "two.png")
    assert (tmp_path / "two.png").stat().st_size > 10000
    with pytest.raises(vessimor.InputError, match="no experiment 'LL'"):
        vessimor.fit(base, data=[("LL", frames["DD"])], experiments={"DD": dd}, params=["transcript1_max_rate"],
                     starts=1)
