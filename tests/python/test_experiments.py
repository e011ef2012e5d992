"""Sweeps, PRC and entrainment from Python: the tables vessimor-sweep
writes, failures kept per point."""
import io
import os
import signal
import threading

import numpy as np
import pandas as pd
import pytest

import vessimor
from vessimor.experiments import ProgressLine
from conftest import EXAMPLE, program, run_program, set_vals

FAILING = -50.0  # transcript1_removal_rate that makes the solver give up


def table_of(path):
    return vessimor.read_table(path)


def assert_same_table(ours, theirs):
    """Equal cells, comments apart (they name the commit and the chunk)."""
    pd.testing.assert_frame_equal(ours, theirs, check_exact=True)


def test_sweep_rows_in_design_order_with_a_failing_point(example):
    design = pd.DataFrame({"id": ["slow", "fails", "fast"],
                           "transcript3_repression_const": [2.0, 1.0, 0.5],
                           "transcript1_removal_rate": [example.parameters["transcript1_removal_rate"], FAILING,
                                                        example.parameters["transcript1_removal_rate"]]})
    t = vessimor.sweep(design, example, threads=2)
    assert t["id"].tolist() == ["slow", "fails", "fast"]
    assert t.loc[0, "status"] == "ok" and t.loc[2, "status"] == "ok"
    assert "step size" in t.loc[1, "status"]
    assert pd.isna(t.loc[1, "accepted_steps"]) and t["accepted_steps"].dtype == "Int64"
    period = "transcript1.cycling.period_h"
    assert abs(t.loc[0, period] - 24) < 0.1  # still entrained to 12:12
    # The same points one by one.
    alone = example.simulate({"transcript3_repression_const": 0.5})
    assert t.loc[2, "accepted_steps"] == alone.stats["accepted_steps"]


def test_sweep_equals_the_command(example, tmp_path):
    design = pd.DataFrame({"light_level": [0.5, 1.0, 2.0], "transcript1_removal_rate": [0.2, 0.3, FAILING]})
    design.to_csv(tmp_path / "design.csv", index=False)
    run_program([program("vessimor-sweep"), "run", "design.csv", "--base", EXAMPLE, "--out", "out.tsv",
                 "--threads", "2", "--quiet"], cwd=tmp_path)
    assert_same_table(vessimor.sweep(design, example, threads=3), table_of(tmp_path / "out.tsv"))
    # A design file works as well as a DataFrame.
    assert_same_table(vessimor.sweep(tmp_path / "design.csv", example), table_of(tmp_path / "out.tsv"))


def test_a_design_file_reads_as_the_command_reads_it(example, tmp_path):
    # A first line of only a byte order mark, a comment, one output named
    # as a string, and more threads than the machine would start.
    (tmp_path / "d.csv").write_text("\ufeff\n# made by hand\nid,light_level\na,1\nb,2\n", encoding="utf-8")
    t = vessimor.sweep(tmp_path / "d.csv", example, threads=40000, outputs="transcript1")
    assert list(t["id"]) == ["a", "b"] and list(t["status"]) == ["ok", "ok"]
    assert any(c.startswith("transcript1.") for c in t.columns)
    assert not any(c.startswith("transcript2.") for c in t.columns)
    (tmp_path / "e.csv").write_text("id,light_level\na,1\n#b,2\n")
    with pytest.raises(vessimor.InputError, match="e.csv:3: a line starting with '#'"):
        vessimor.sweep(tmp_path / "e.csv", example)


def test_an_unknown_design_column_names_the_nearest_name(example):
    with pytest.raises(vessimor.InputError, match="light_levle.*light_level"):
        vessimor.sweep({"light_levle": [1.0]}, example)


def test_sweep_progress_reports_and_stops_on_request(example, capsys):
    design = {"light_level": [1.0 + 0.01 * k for k in range(6)],
              "transcript1_removal_rate": [0.3] * 5 + [FAILING]}
    seen = []
    t = vessimor.sweep(design, example, threads=2, progress=lambda *a: seen.append(a))
    assert seen[0] == (0, 0, 6) and seen[-1] == (6, 1, 6)
    assert [d for d, _, _ in seen] == sorted(d for d, _, _ in seen)
    assert len(t) == 6

    # Standard error here is not a terminal: plain lines, no carriage return.
    vessimor.sweep(design, example, progress=True)
    err = capsys.readouterr().err
    assert "\r" not in err
    lines = err.splitlines()
    assert lines[0] == "sweep: 0/6 points" and lines[-1].startswith("sweep: 6/6 points, 1 failed, ")
    assert lines[-1].endswith("/s") and len(lines) <= 3

    # On a terminal one line drawn over itself and ended once.
    class Terminal(io.StringIO):
        def isatty(self):
            return True

    term = Terminal()
    line = ProgressLine("sweep", term)
    for done in range(7):
        line(done, done // 6, 6)
    line.close()
    text = term.getvalue()
    assert text.startswith("\rsweep: 0/6 points") and text.count("\r") == 7
    assert "\rsweep: 6/6 points, 1 failed, " in text and text.endswith("/s\n") and text.count("\n") == 1

    # The callback's exception, and Ctrl-C, stop the sweep before its end.
    many = {"light_level": [1.0 + 1e-4 * k for k in range(1000)]}

    def give_up(done, failed, total):
        if done:
            raise ValueError("enough")

    with pytest.raises(ValueError, match="enough"):
        vessimor.sweep(many, example, threads=2, progress=give_up)

    last = []
    timer = threading.Timer(0.3, lambda: os.kill(os.getpid(), signal.SIGINT))
    timer.start()
    try:
        with pytest.raises(KeyboardInterrupt):
            vessimor.sweep(many, example, threads=2, progress=lambda d, f, n: last.append(d))
    finally:
        timer.cancel()
    assert last and last[-1] < 1000
    # Nothing is left behind: the next sweep runs as usual.
    assert len(vessimor.sweep(design, example, threads=2)) == 6



@pytest.fixture(scope="module")
def free_running_period(example):
    """The clock's period in constant darkness from its limit cycle, solved
    tightly by the orbit layer (RelTol 1e-10)."""
    t = vessimor.bifurcation(example, "cycles", parameter="transcript3_max_rate", range="*0.9999:*1.0001",
                             points=2, reltol=1e-10, abstol=1e-12)
    base = t[t["transcript3_max_rate"] == example.parameters["transcript3_max_rate"]]
    assert len(base) == 1
    return float(base["period_h"].iloc[0])

def test_prc_equals_the_command_and_advances_are_positive(example, free_running_period, tmp_path):
    prc = vessimor.prc(example, ct=[0, 6, 12, 18, 21], threads=3)
    run_program([program("vessimor-sweep"), "prc", "--base", EXAMPLE, "--ct", "0,6,12,18,21", "--out", "prc.tsv",
                 "--quiet"], cwd=tmp_path)
    assert_same_table(prc, table_of(tmp_path / "prc.tsv"))
    assert prc["status"].eq("ok").all()
    # Measured from the run's peaks in darkness: within a few hundredths of the limit cycle's.
    assert abs(prc.attrs["period_h"] - free_running_period) < 0.05
    # A light pulse late in the subjective night advances the clock.
    assert prc.set_index("ct").loc[21, "shift_h"] > 0.5
    assert prc.attrs["resetting"] in ("type 1", "type 0", "undetermined")
    # The command's "LO:HI:N" text is not a list of times: refused by name,
    # never read a character at a time.
    for call, name in [(lambda: vessimor.prc(example, ct="0:21:8"), "ct"),
                       (lambda: vessimor.prc(example, hours="5"), "hours"),
                       (lambda: vessimor.iprc(example, ct="4"), "ct"),
                       (lambda: vessimor.prc(example, ct=4), "ct")]:
        with pytest.raises(TypeError, match=f"{name}: expected numbers"):
            call()


def test_iprc_equals_the_command_and_scales_a_small_pulse(example, free_running_period, tmp_path):
    i = vessimor.iprc(example, ct=[4, 21.5])
    run_program([program("vessimor-sweep"), "prc", "--infinitesimal", "--base", EXAMPLE, "--ct", "4,21.5", "--out",
                 "i.tsv", "--quiet"], cwd=tmp_path)
    # The reader's last digit may differ (pandas' own number parser).
    pd.testing.assert_frame_equal(i, table_of(tmp_path / "i.tsv"), check_exact=False, rtol=1e-14)
    assert list(i.columns) == ["ct", "cycle_h", "iprc_h", "iprc_ct"]
    assert abs(i.attrs["period_h"] - free_running_period) < 1e-4
    # Pulses of level 0.1 for 0.1 h: their shift per (level x hour) is the iPRC.
    p = vessimor.prc(example, ct=[4, 21.5], pulse_level=0.1, pulse_hours=0.1, threads=2, reltol=1e-9, abstol=1e-11,
                     maxstep=0.02)
    peak = i["iprc_h"].abs().max()
    assert np.all(np.abs(p["shift_h"].to_numpy() / 0.01 - i["iprc_h"].to_numpy()) < 0.03 * peak)


def test_entrainment_equals_the_command(example, tmp_path):
    ent = vessimor.entrainment(example, periods=[20.0, 24.0], levels="1,2", cycles=20, max_cycles=40, threads=4)
    run_program([program("vessimor-sweep"), "entrainment", "--base", EXAMPLE, "--periods", "20,24", "--levels", "1,2",
                 "--cycles", "20", "--max-cycles", "40", "--out", "ent.tsv", "--quiet"], cwd=tmp_path)
    # The forced orbit's multiplier: the reader's last digit may differ (pandas' own number parser).
    written = table_of(tmp_path / "ent.tsv")
    pd.testing.assert_series_equal(ent.pop("orbit_max_multiplier"), written.pop("orbit_max_multiplier"),
                                   check_exact=False, rtol=1e-14)
    assert_same_table(ent, written)
    at24 = ent[ent["cycle_period"] == 24.0]
    assert (at24["entrained"] == "yes").all()  # 24 h cycles entrain the 24.4 h clock
    assert ent.attrs["period_column"] == "cycle_period" and ent.attrs["level_column"] == "light_level"


def test_a_damped_clock_takes_pulses_in_hours_and_periods_in_hours(model_copy, tmp_path):
    # Below the Hopf point along transcript3_max_rate (2.3768) the rhythm dies out in darkness.
    set_vals(model_copy, transcript3_max_rate=2.2)
    damped = vessimor.load(model_copy)
    with pytest.raises(vessimor.InputError, match=r"--hours"):
        vessimor.prc(damped, ct=[0])
    prc = vessimor.prc(damped, hours=[4, 12], threads=2)
    run_program([program("vessimor-sweep"), "prc", "--base", model_copy, "--hours", "4,12", "--out", "prc.tsv",
                 "--quiet"], cwd=tmp_path)
    assert_same_table(prc, table_of(tmp_path / "prc.tsv"))
    assert list(prc["after_release_h"]) == [4, 12] and prc["ct"].isna().all() and prc["shift_h"].notna().all()
    assert np.isnan(prc.attrs["period_h"]) and "damps" in prc.attrs["damped"]
    with pytest.raises(vessimor.InputError, match=r"give the cycle periods in hours"):
        vessimor.entrainment(damped, periods="*1")
    ent = vessimor.entrainment(damped, periods=[24.0], cycles=20, max_cycles=40)
    assert list(ent["entrained"]) == ["yes"]
    assert np.isnan(ent.attrs["free_running_h"]) and "damps" in ent.attrs["damped"]


def test_sensitivity_equals_the_command_typed_and_refuses_bad_names(example, free_running_period, tmp_path):
    params = ["transcript1_max_rate", "transcript3_hill", "protein4_import_rate"]
    s = vessimor.sensitivity(example, params=params, threads=3)
    run_program([program("vessimor-sweep"), "sensitivity", "--base", EXAMPLE, "--params", ",".join(params),
                 "--out", "s.tsv", "--quiet"], cwd=tmp_path)
    assert_same_table(s, vessimor.read_sensitivity(tmp_path / "s.tsv"))
    assert list(s.columns) == ["rank", "parameter", "index", "value", "status", "period_C", "period_C_err",
                               "phase_dh", "phase_dh_err", "amplitude_C", "amplitude_C_err"]
    assert str(s["rank"].dtype) == "Int64" and s["index"].dtype == np.int64 and s["period_C"].dtype == float
    assert list(s["rank"]) == [1, 2, 3]
    assert s["period_C"].abs().is_monotonic_decreasing
    assert s.loc[0, "parameter"] == "transcript1_max_rate" and s.loc[0, "index"] == 1
    assert abs(s.attrs["period_h"] - free_running_period) < 1e-4
    assert s.attrs["method"] == "orbit"  # the default where the base has a limit cycle
    assert (s["period_C_err"] < 1e-6).all()
    assert "transcription rate" in s.attrs["descriptions"]["transcript1_max_rate"]
    # One figure: its columns alone; a row that stops the clock keeps a missing rank.
    p = vessimor.sensitivity(example, figures="phase", params=["transcript3_repression_const", "activator_binding_rate"],
                             step=0.9, threads=2, method="differences")
    assert p.attrs["method"] == "differences"
    assert list(p.columns[5:]) == ["phase_dh", "phase_dh_err"]
    assert p["rank"].isna().sum() == 1 and p["phase_dh"].isna().sum() == 1
    with pytest.raises(vessimor.InputError, match="did you mean 'transcript3_hill'"):
        vessimor.sensitivity(example, params=["transcript3_hil"])
    with pytest.raises(vessimor.InputError, match="--step"):
        vessimor.sensitivity(example, params=["transcript3_hill"], step=1.5)
    with pytest.raises(vessimor.InputError, match="'fourier' is not a method"):
        vessimor.sensitivity(example, params=["transcript3_hill"], method="fourier")
