"""The package against the program: the same run gives the same numbers,
overrides act as .vals lines, errors keep their kind and message, and
descriptions travel to threads and processes."""
import concurrent.futures as cf
import gc
import os
import pickle
import shutil
import time
import subprocess
import sys
import warnings
from pathlib import Path

import numpy as np
import pandas as pd
import pytest

import vessimor
from conftest import EXAMPLE, run_program, program, set_vals


def read_column(path):
    return np.loadtxt(path, ndmin=1)


@pytest.fixture(scope="module")
def program_run(tmp_path_factory):
    """The program run once in an empty folder (the bundled example)."""
    folder = tmp_path_factory.mktemp("program")
    run_program([program("vessimor")], cwd=folder)
    return folder


def test_write_gives_the_programs_files_byte_for_byte(example_result, program_run, tmp_path):
    example_result.write(tmp_path)
    ours = sorted(p.name for p in tmp_path.iterdir())
    theirs = sorted(p.name for p in program_run.iterdir())
    assert ours == theirs
    assert "Time" in ours and "transcript1Peaks" in ours and "IntegratedDtranscript1" in ours
    for name in ours:
        assert (tmp_path / name).read_bytes() == (program_run / name).read_bytes(), name


def test_tables_hold_the_numbers_of_the_programs_files(example_result, program_run):
    r = example_result
    tc = r.timecourse
    assert tc.index.name == "time_h"
    assert list(tc.columns) == ["light"] + r.outputs
    np.testing.assert_allclose(tc.index.to_numpy(), read_column(program_run / "Time"), atol=5e-7, rtol=0)
    np.testing.assert_allclose(tc["light"].to_numpy(), read_column(program_run / "LD"), atol=5e-3, rtol=0)
    for name in r.outputs:
        np.testing.assert_allclose(tc[name].to_numpy(), read_column(program_run / name), atol=5e-7, rtol=0)
        for table, suffix in ((r.peaks, "Peaks"), (r.troughs, "Troughs")):
            mine = table[table["output"] == name][["time_h", "value"]].to_numpy()
            theirs = np.loadtxt(program_run / (name + suffix), ndmin=2)
            assert mine.shape == theirs.shape, name + suffix
            np.testing.assert_allclose(mine, theirs, atol=5e-7, rtol=0)
    ints = r.integrals
    assert list(ints.columns) == ["state", "interval", "start_h", "end_h", "value"]
    for state in ints["state"].unique():
        for kind, prefix in (("light", "IntegratedL"), ("dark", "IntegratedD")):
            values = ints[(ints["state"] == state) & (ints["interval"] == kind)]["value"].to_numpy()
            np.testing.assert_allclose(values, read_column(program_run / (prefix + state)), atol=5e-7, rtol=0)


def test_integral_intervals_follow_the_schedule(example_result):
    # 10 days of 12:12, 5 of constant light, 3 of darkness: light intervals
    # end at 12, 36, ..., 228 and at 360; dark ones run 12-24, ... and 360-432.
    ints = example_result.integrals
    t1 = ints[ints["state"] == "transcript1"]
    light, dark = t1[t1["interval"] == "light"], t1[t1["interval"] == "dark"]
    assert len(light) == 11 and len(dark) == 11
    np.testing.assert_allclose(light["end_h"], [12 + 24 * k for k in range(10)] + [360])
    np.testing.assert_allclose(light["start_h"].iloc[1:], [24 * k for k in range(1, 10)] + [240])
    np.testing.assert_allclose(dark["start_h"], [12 + 24 * k for k in range(10)] + [360])
    np.testing.assert_allclose(dark["end_h"], [24 * k for k in range(1, 11)] + [432])
    assert (t1["start_h"].diff().dropna() > 0).all()  # time order, light and dark interleaved


def test_read_run_reads_the_programs_folder_back(example, example_result, program_run):
    # The program ran the bundled example in an empty folder: the folder
    # holds no description and is read as the run was made, every file from
    # the search path (noted), or with the description given.
    with pytest.warns(vessimor.DescriptionNote, match="tavrin03_b.sts is not in"):
        alone = vessimor.read_run(program_run)
    pd.testing.assert_frame_equal(alone.timecourse, vessimor.read_run(program_run, example).timecourse)
    back = vessimor.read_run(program_run, example)
    assert back.outputs == example_result.outputs
    pd.testing.assert_frame_equal(back.timecourse, example_result.timecourse, check_exact=False, atol=5e-7, rtol=0)
    assert back.stats.sum() == 0  # counters are not in the files
    assert len(back.peaks) == len(example_result.peaks)


def test_timecourse_shares_memory_with_the_record_and_outlives_the_result(example):
    r = example.simulate()
    column = r.timecourse["transcript1"].to_numpy()
    assert np.shares_memory(column, r.output("transcript1"))
    assert np.shares_memory(r.timecourse.index.to_numpy(), r.time)
    assert not column.flags.writeable
    with pytest.raises(ValueError):
        column[0] = 1.0
    expected = column.copy()
    del r
    gc.collect()
    assert np.array_equal(column, expected)  # the view keeps the C++ result alive


def test_description_dicts_match_the_files(example):
    assert len(example.states) == 23 and len(example.parameters) == 103
    assert example.environment["cycling_end"] == 240
    assert example.parameters["protein4_export_rate"] == 0.0627724
    assert example.selected_outputs == ["transcript1", "transcript2", "transcript3", "activator", "transcript4",
                                        "transcript3_production", "transcript4_production", "activator_binding"]
    assert sum(example.outputs.values()) == 8 and not example.outputs["protein1"]
    assert example.protocol.tmax == 432
    assert example.find("cycling_end") == [("environment", 4)]


@pytest.mark.parametrize("protocol,phases,tmax", [
    (vessimor.Protocol(cycling_end=0, constant_length=48, constant_factor=0, final_dark_length=24),
     [("constant darkness", 0, 48), ("final darkness", 48, 72)], 72),
    (vessimor.Protocol(light_length=0, cycling_end=30, constant_length=6), [("light/dark", 0, 30),
                                                                            ("constant light", 30, 36)], 36),
])
def test_a_protocol_built_by_its_fields_has_the_programs_phases(protocol, phases, tmax):
    assert protocol.phases() == phases and protocol.tmax == tmax
    assert protocol.pulse() is None and protocol.perturbation() is None
    with pytest.raises(ValueError, match="15 environment values"):
        vessimor.Protocol.from_environment([24, 12, 0])


@pytest.mark.parametrize("name,value", [
    ("light_level", 2.5),                  # an environment value
    ("transcript3_repression_const", 0.7),  # a parameter
    ("transcript1", 0.4),                  # a state's initial value
    ("final_dark_length", 24),             # changes the run's length
])
def test_an_override_is_an_extra_vals_line(model_copy, example, name, value):
    set_vals(model_copy, **{name: value})
    from_file = vessimor.load(model_copy).simulate()
    overridden = example.simulate({name: value})
    pd.testing.assert_frame_equal(overridden.timecourse, from_file.timecourse, check_exact=True)
    pd.testing.assert_frame_equal(overridden.peaks, from_file.peaks, check_exact=True)
    assert overridden.tmax == from_file.tmax
    assert not overridden.timecourse.equals(example.simulate().timecourse)


def test_overrides_accept_pairs_and_solver_options_change_the_run(example):
    a = example.simulate([("light_level", 2.0)])
    b = example.simulate({"light_level": 2.0})
    assert a.timecourse.equals(b.timecourse)
    fine = example.simulate(reltol=1e-4, abstol=1e-6, maxstep=0.5)
    assert fine.stats["accepted_steps"] > a.stats["accepted_steps"]


@pytest.mark.parametrize("call,kind,words", [
    (lambda d: d.simulate({"light_levle": 2}), vessimor.InputError, ["light_levle", "light_level"]),
    (lambda d: d.simulate(reltol=-1), vessimor.InputError, ["reltol"]),
    (lambda d: d.simulate({"transcript1_removal_rate": -50}), vessimor.SolverError, ["step size"]),
    (lambda d: d.simulate({"light_level": float("nan")}), vessimor.InputError,
     ["override 'light_level=nan'", "not a finite number"]),
    (lambda d: d.simulate({"cycle_period": 0}), vessimor.InputError, ["'cycle_period' = 0 is the period"]),
    (lambda d: d.simulate(maxstep=1e-300), vessimor.InputError, ["MaxStep = 1e-300"]),
    # A sweep refuses before its first point, naming the point's row.
    (lambda d: vessimor.sweep(pd.DataFrame({"light_level": [1.0, -2.0]}), d), vessimor.InputError,
     ["design:2: 'light_level' = -2 is a light level below 0"]),
    (lambda d: vessimor.sweep(pd.DataFrame({"light_level": [1.0]}), d, outputs=["transcript1", "transcript1"]),
     vessimor.InputError, ["'transcript1' is named twice"]),
])
def test_failures_raise_their_own_type_with_the_programs_message(example, call, kind, words):
    with pytest.raises(kind) as info:
        call(example)
    message = str(info.value).lower()
    for w in words:
        assert w.lower() in message
    assert isinstance(info.value, vessimor.RunError)
    assert not issubclass(kind, vessimor.InternalError)


def test_a_bad_description_file_is_an_input_error_naming_file_and_line(model_copy):
    with open(model_copy / "tavrin03_b.ops", "a") as f:
        f.write("x7\n")
    with pytest.raises(vessimor.InputError, match=r"tavrin03_b\.ops:\d+"):
        vessimor.load(model_copy)
    assert not issubclass(vessimor.InternalError, vessimor.RunError)


def test_reader_warnings_become_python_warnings(model_copy):
    set_vals(model_copy, no_such_name=1.0)
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        d = vessimor.load(model_copy)
    notes = [str(w.message) for w in caught if issubclass(w.category, vessimor.DescriptionWarning)]
    assert any("no_such_name" in n for n in notes)
    assert d.warnings == notes
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        with pytest.raises(vessimor.DescriptionWarning):
            vessimor.load(model_copy)


def _snapshot(folder):
    return sorted((str(p.relative_to(folder)), p.is_dir() or p.read_bytes()) for p in folder.rglob("*"))


@pytest.mark.parametrize("call, message", [
    (lambda t: vessimor.load(t / "mY16"), r"mY16: no such folder .*name no folder"),
    (lambda t: vessimor.load(t / "empty"), r"empty: holds none of the description files .*name no folder"),
    (lambda t: vessimor.load(t / "misnamed"), r"misnamed: holds none .*found mymodel\.sts, mymodel\.vals"),
    (lambda t: vessimor.load(t / "misnamed" / "mymodel.vals"), r"mymodel\.vals: not a folder"),
    (lambda t: vessimor.load(t / "only_vals", search_path=t / "nowhere"), r"search path .*nowhere: no such folder"),
    (lambda t: vessimor.read_run(t / "mY16"), r"mY16: no such folder"),
    (lambda t: vessimor.read_run(t / "empty"), r"empty: holds none of the description files"),
    (lambda t: vessimor.load(t / "mispelled"), r"mispelled: no such folder; did you mean .*misspelled\?"),
    (lambda t: vessimor.read_run(t / "mispselled"), r"mispselled: no such folder; did you mean .*misspelled\?"),
], ids=["load_typo", "load_empty", "load_misnamed", "load_a_file", "load_search_path_typo", "read_run_typo",
        "read_run_of_nothing", "load_one_letter_dropped", "read_run_two_letters_swapped"])
def test_a_named_folder_that_is_not_a_description_is_refused(tmp_path, call, message):
    (tmp_path / "empty").mkdir()
    (tmp_path / "misnamed").mkdir()
    for ext in ("sts", "vals"):
        shutil.copy(EXAMPLE / f"tavrin03_b.{ext}", tmp_path / "misnamed" / f"mymodel.{ext}")
    (tmp_path / "only_vals").mkdir()
    shutil.copy(EXAMPLE / "tavrin03_b.vals", tmp_path / "only_vals")
    (tmp_path / "misspelled").mkdir()
    before = _snapshot(tmp_path)
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        with pytest.raises(vessimor.InputError, match=message):
            call(tmp_path)
    assert _snapshot(tmp_path) == before


def test_notes_and_warnings_are_python_warnings_of_our_own(tmp_path):
    (tmp_path / "only_vals").mkdir()
    with open(tmp_path / "only_vals" / "tavrin03_b.vals", "w") as f:
        f.write((EXAMPLE / "tavrin03_b.vals").read_text() + "\nno_such_name=1\n")
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        d = vessimor.load(tmp_path / "only_vals")
    kinds = {(w.category, str(w.message).split(" ")[0]) for w in caught}
    assert (vessimor.DescriptionNote, "note:") in kinds and any(c is vessimor.DescriptionWarning for c, _ in kinds)
    assert all(issubclass(w.category, vessimor.VessimorWarning) for w in caught)
    assert all(w.filename == __file__ for w in caught)  # the user's line, not the package's
    assert len(d.notes) == 6 and len(d.warnings) == 1
    # Notes alone can be raised, and the warnings left as they are.
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        warnings.simplefilter("error", vessimor.DescriptionNote)
        with pytest.raises(vessimor.DescriptionNote, match="tavrin03_b.sts is not in"):
            vessimor.load(tmp_path / "only_vals")


@pytest.mark.filterwarnings("ignore::vessimor.DescriptionNote")
def test_missing_files_come_from_the_search_path_or_not_at_all(tmp_path, model_copy, monkeypatch):
    (tmp_path / "only_vals").mkdir()
    (tmp_path / "only_vals" / "tavrin03_b.vals").write_text((model_copy / "tavrin03_b.vals").read_text())
    d = vessimor.load(tmp_path / "only_vals", search_path=model_copy)
    assert any("tavrin03_b.sts" in n for n in d.notes) and not d.warnings
    files = d.files.set_index("name")
    assert not files.loc["tavrin03_b.vals", "from_search_path"]
    assert files.loc["tavrin03_b.sts", "from_search_path"]
    with pytest.raises(vessimor.InputError, match="tavrin03_b"):
        vessimor.load(tmp_path / "only_vals", search_path="")
    # By default the files come from the package's own copy of the example,
    # not from the tree it was built in (which an installed package lacks).
    monkeypatch.delenv("VESSIMOR_SEARCH_PATH", raising=False)
    files = vessimor.load(tmp_path / "only_vals").files.set_index("name")
    assert files.loc["tavrin03_b.sts", "from_search_path"]
    assert Path(files.loc["tavrin03_b.sts", "path"]).parent == vessimor.EXAMPLE_FOLDER


def _simulate_peaks(args):
    description, overrides = args
    return description.simulate(overrides).peaks


POINTS = [{"light_level": v} for v in (0.5, 1.0, 1.5, 2.0, 3.0, 4.0)]


def test_a_description_pickles_with_its_content(model_copy):
    set_vals(model_copy, light_level=1.7)
    d = vessimor.load(model_copy)
    copy = pickle.loads(pickle.dumps(d))
    assert copy.parameters == d.parameters and copy.folder == d.folder
    (model_copy / "tavrin03_b.vals").unlink()  # the copy needs no file
    assert copy.simulate().timecourse.equals(d.simulate().timecourse)


@pytest.mark.parametrize("protocol", [0, 1, 2, pickle.HIGHEST_PROTOCOL])
def test_a_description_pickles_by_every_protocol(example, protocol):
    assert pickle.loads(pickle.dumps(example, protocol=protocol)).parameters == example.parameters
    assert pickle.loads(pickle.dumps(example._native, protocol=protocol)).parameters == example._native.parameters


@pytest.mark.parametrize("protocol", range(pickle.HIGHEST_PROTOCOL + 1))
def test_what_cannot_be_pickled_raises_type_error_by_every_protocol(example, example_result, protocol):
    for obj, name in [(example_result, "RunResult"), (example_result._native, "RunResult"),
                      (vessimor._vessimor.Schedule(), "Schedule"), (example._model(), "Model")]:
        with pytest.raises(TypeError, match=f"cannot pickle 'vessimor._vessimor.{name}' object"):
            pickle.dumps(obj, protocol=protocol)


def _spoil_partial(folder):
    (folder / ".transcript1.part4242-3").write_text("1.0\n")


def _spoil_stale(folder):
    later = (folder / "Time").stat().st_mtime + 60
    os.utime(folder / "tavrin03_b.vals", (later, later))


def _spoil_line(name, line, text):
    def spoil(folder):
        lines = (folder / name).read_text().splitlines()
        lines[line - 1] = text
        stamp = (folder / name).stat().st_mtime_ns
        (folder / name).write_text("\n".join(lines) + "\n")
        os.utime(folder / name, ns=(stamp, stamp))
    return spoil


@pytest.mark.parametrize("spoil,words", [
    (_spoil_partial, [".transcript1.part4242-3", "did not finish"]),
    (_spoil_stale, ["older than", "tavrin03_b.vals"]),
    (_spoil_line("Time", 5, "0.000000"), ["Time:5", "ascending"]),
    (_spoil_line("transcript2", 9, "inf"), ["transcript2:9", "finite number, found inf"]),
    (_spoil_line("transcript1Peaks", 2, "nan 4.0"), ["transcript1Peaks:2", "finite time and value, found nan 4"]),
    (_spoil_line("transcript1Peaks", 2, "22.0 inf"), ["transcript1Peaks:2", "found 22 inf"]),
    (_spoil_line("transcript1Peaks", 2, "99999.000000 4.0"), ["transcript1Peaks:2", "outside the run's 0 to 432 h"]),
    (_spoil_line("transcript1Troughs", 3, "0.500000 1.0"), ["transcript1Troughs:3", "ascending order"]),
])
def test_read_run_makes_the_checks_of_the_clock_command(model_copy, spoil, words):
    past = time.time() - 3600
    for f in model_copy.iterdir():
        os.utime(f, (past, past))
    vessimor.load(model_copy).simulate().write(model_copy)
    spoil(model_copy)
    with pytest.raises(vessimor.InputError) as info:
        vessimor.read_run(model_copy)
    for w in words:
        assert w in str(info.value)


def test_simulate_under_a_thread_pool_gives_the_serial_results(example):
    serial = [example.simulate(p).peaks for p in POINTS]
    with cf.ThreadPoolExecutor(max_workers=4) as pool:
        threaded = list(pool.map(lambda p: example.simulate(p).peaks, POINTS))
    for a, b in zip(serial, threaded):
        pd.testing.assert_frame_equal(a, b, check_exact=True)


def test_simulate_in_a_process_pool(example):
    serial = [example.simulate(p).peaks for p in POINTS[:3]]
    with cf.ProcessPoolExecutor(max_workers=2) as pool:
        remote = list(pool.map(_simulate_peaks, [(example, p) for p in POINTS[:3]]))
    for a, b in zip(serial, remote):
        pd.testing.assert_frame_equal(a, b, check_exact=True)


def test_import_neither_changes_the_folder_nor_writes_files(tmp_path):
    home, work = tmp_path / "home", tmp_path / "work"
    home.mkdir()
    work.mkdir()
    code = ("import os, sys; before = os.getcwd(); import vessimor; "
            "assert os.getcwd() == before; assert 'matplotlib' not in sys.modules; "
            "vessimor.load().simulate(); print('ok')")
    env = {k: v for k, v in os.environ.items() if k not in ("MPLCONFIGDIR", "XDG_CACHE_HOME", "XDG_CONFIG_HOME")}
    env.update(HOME=str(home), PYTHONDONTWRITEBYTECODE="1")
    p = subprocess.run([sys.executable, "-c", code], cwd=work, env=env, capture_output=True, text=True, timeout=60)
    assert p.returncode == 0, p.stderr
    assert p.stdout.strip() == "ok"
    assert list(home.iterdir()) == [] and list(work.iterdir()) == []


# -- budgets, Ctrl-C and run warnings -------------------------------------

# A million hours of darkness at steps of at most 0.1 h (ten million steps): a run of many
# minutes unless something stops it.
ENDLESS = {"final_dark_length": 1e6}


def _interrupt_after(seconds):
    import signal
    import threading
    timer = threading.Timer(seconds, os.kill, (os.getpid(), signal.SIGINT))
    timer.start()
    return timer


def test_budgets_stop_a_run_with_their_own_error(example):
    with pytest.raises(vessimor.BudgetError, match=r"step budget \(max steps\) of 50 steps ran out at t = "):
        example.simulate(max_steps=50)
    with pytest.raises(vessimor.BudgetError, match=r"time budget \(point timeout\) of 0.2 s ran out"):
        example.simulate(ENDLESS, maxstep=0.1, max_steps=None, timeout=0.2)
    assert issubclass(vessimor.BudgetError, vessimor.RunError)
    with pytest.raises(vessimor.InputError, match="max_steps"):
        example.simulate(max_steps=-1)
    # A run within its budgets is the run without them.
    assert example.simulate(max_steps=None, timeout=None).timecourse.equals(example.simulate().timecourse)


@pytest.mark.parametrize("call", [
    lambda d: d.simulate(ENDLESS, maxstep=0.1, max_steps=None, timeout=None),
    # Three quick points and one endless one, on two threads.
    lambda d: vessimor.sweep(pd.DataFrame({"final_dark_length": [1.0, 2.0, 1e6, 3.0]}), d, threads=2,
                             maxstep=0.1, max_steps=None, timeout=None),
], ids=["simulate", "sweep"])
def test_ctrl_c_stops_a_long_run_between_solver_steps(example, call):
    import time
    timer = _interrupt_after(0.3)
    started = time.monotonic()
    try:
        with pytest.raises(KeyboardInterrupt):
            call(example)
    finally:
        timer.cancel()
    # Without the cancel flag the run would go on for minutes.
    assert time.monotonic() - started < 10
    # The package is usable again at once.
    assert example.simulate().stats["accepted_steps"] > 0


def test_a_sweep_point_over_its_budget_fails_alone(example):
    design = pd.DataFrame({"id": ["a", "long", "b"], "final_dark_length": [1.0, 1e6, 2.0]})
    df = vessimor.sweep(design, example, threads=2, maxstep=0.1, max_steps=20000)
    status = dict(zip(df["id"], df["status"]))
    assert status["a"] == "ok" and status["b"] == "ok"
    assert "step budget (max steps) of 20000 steps ran out" in status["long"]


def test_run_warnings_become_python_warnings_and_stay_with_the_result(example):
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        r = example.simulate({"constitutive1_source": -5})
    lines = [str(w.message) for w in caught if issubclass(w.category, vessimor.RunWarning)]
    assert lines == r.warnings and len(lines) == 2
    assert "'constitutive1_source' = -5 is below 0" in lines[0]
    t, state, value = r.negative_state
    assert state == "constitutive1" and value < -vessimor.ABSTOL and t > 0
    assert example.simulate().negative_state is None
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        df = vessimor.sweep(pd.DataFrame({"constitutive1_source": [-5.0, 0.05]}), example, threads=1)
    assert df["warnings"].iloc[1] == "" and "is below 0" in df["warnings"].iloc[0]
    # No rhythm is read into a solution below 0.
    classes = {df[c].iloc[0] for c in df.columns if c.endswith(".class")}
    assert "negative-state" in classes and "limit-cycle" not in classes
    assert any("1 of 2 points have warnings" in str(w.message) for w in caught)
