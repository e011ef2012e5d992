"""The model's equations as functions on a Description: checked against
the runs themselves and against scipy's Radau; the SBML export from Python;
the package's own conventions (version, help, show_versions, typing,
pyflakes)."""
import importlib
import inspect
import io
import pickle
import subprocess
import sys
import xml.etree.ElementTree as ET
from pathlib import Path

import numpy as np
import pytest

import vessimor
from conftest import SOURCE_DIR

sys.path.insert(0, str(SOURCE_DIR / "examples" / "python"))
scipy_check = importlib.import_module("scipy_check")


def test_scipy_radau_on_rhs_agrees_with_the_projects_solver(example):
    # Peaks of transcript1 over the whole protocol (light/dark, constant
    # light, darkness) at RelTol 1e-10 in both.
    theirs, y_end = scipy_check.scipy_peaks(example)
    ours = example.simulate(reltol=1e-10, abstol=1e-12)
    mine = scipy_check.vessimor_peaks(ours)
    assert len(theirs) == len(mine) > 15
    np.testing.assert_allclose(mine, theirs, rtol=0, atol=1e-4)
    k = list(example.states).index("transcript1")
    assert y_end[k] == pytest.approx(ours.output("transcript1")[-1], rel=1e-7)


def test_rhs_outputs_and_light_are_the_runs_own(example, example_result):
    r = example_result
    y = example.y0
    # The output quantities: the states, and the terms of the equations
    # (transcript1's production less its removal is its derivative).
    q = example.output_quantities(5.0, y)
    assert q.shape == (67,)
    np.testing.assert_array_equal(q[:19], y[:19])
    assert q[19] - q[20] == pytest.approx(example.rhs(5.0, y)[0], rel=1e-12)
    np.testing.assert_array_equal(example.light(r.time), r.light)
    assert example.light(5.0) == r.protocol.light_level and example.light(13.0) == 0.0

    # Vectorised over columns, as solve_ivp(vectorized=True) passes states.
    rng = np.random.default_rng(3)
    Y = y[:, None] * rng.uniform(0.5, 2.0, size=(23, 4))
    F = example.rhs(7.5, Y)
    assert F.shape == (23, 4)
    for c in range(4):
        np.testing.assert_array_equal(F[:, c], example.rhs(7.5, Y[:, c]))
    assert example.output_quantities(7.5, Y).shape == (67, 4)

    # Overrides: a doubled light level doubles the light seen, and the
    # light-driven production of transcript1 follows it.
    assert example.light(5.0, {"light_level": 2.0}) == 2.0
    assert example.rhs(5.0, y, {"light_level": 2.0})[0] != example.rhs(5.0, y)[0]
    assert example.rhs(13.0, y, {"light_level": 2.0})[0] == example.rhs(13.0, y)[0]
    with pytest.raises(vessimor.InputError, match="23 states"):
        example.rhs(0.0, y[:5])
    # A time that is not finite has no light level: refused, not read as darkness.
    for bad in (float("nan"), float("inf"), -float("inf")):
        for call in (lambda: example.rhs(bad, y), lambda: example.jacobian(bad, y),
                     lambda: example.output_quantities(bad, y), lambda: example.light(bad),
                     lambda: example.light([1.0, bad])):
            with pytest.raises(vessimor.InputError, match="expected a finite time in hours"):
                call()


def test_jacobian_is_d_rhs_dy_with_rows_for_equations(example):
    y, t = example.y0, 30.0
    J = example.jacobian(t, y)
    assert J.shape == (23, 23)
    f0 = example.rhs(t, y)
    for j in (0, 3, 13, 18):  # a few columns by central differences
        h = 1e-6 * max(abs(y[j]), 1e-3)
        e = np.zeros(23)
        e[j] = h
        column = (example.rhs(t, y + e) - example.rhs(t, y - e)) / (2 * h)
        np.testing.assert_allclose(J[:, j], column, rtol=1e-5, atol=1e-8 * np.abs(f0).max())
    # Equation 1 reads transcript1 and the activator only.
    assert set(np.flatnonzero(J[0])) <= {0, 13}


def test_description_with_models_pickles(example):
    example.rhs(0.0, example.y0)
    back = pickle.loads(pickle.dumps(example))
    np.testing.assert_array_equal(back.rhs(1.0, back.y0), example.rhs(1.0, example.y0))
    np.testing.assert_array_equal(back.p, example.p)


@pytest.mark.skipif(not getattr(vessimor._vessimor, "HAVE_SBML", False), reason="built without libSBML")
def test_to_sbml_writes_the_model(example, tmp_path):
    path = tmp_path / "model.xml"
    example.to_sbml(path)
    ns = {"s": "http://www.sbml.org/sbml/level3/version2/core"}
    root = ET.parse(path).getroot()
    assert root.get("level") == "3" and root.get("version") == "2"
    model = root.find("s:model", ns)
    assert model.get("timeUnits") == "hour"
    species = [s.get("id") for s in model.iterfind("s:listOfSpecies/s:species", ns)]
    assert species == list(example.states)
    rate_rules = [r.get("variable") for r in model.iterfind("s:listOfRules/s:rateRule", ns)]
    assert rate_rules == species
    values = {p.get("id"): float(p.get("value")) for p in model.iterfind("s:listOfParameters/s:parameter", ns)
              if p.get("value") is not None}
    for name, value in example.parameters.items():
        assert values[name] == pytest.approx(value, rel=1e-14), name


# -- the package's conventions ------------------------------------------------

def _public_functions():
    for name in vessimor.__all__:
        obj = getattr(vessimor, name)
        if inspect.isfunction(obj):
            yield name, obj
    for name, obj in inspect.getmembers(vessimor.Description, inspect.isfunction):
        if not name.startswith("_"):
            yield f"Description.{name}", obj


def test_every_public_function_has_help(capsys):
    for name, fn in _public_functions():
        doc = inspect.getdoc(fn) or ""
        assert len(doc) > 40, f"{name} has no help"
    # The model functions and the new ones document their parameters.
    for fn in (vessimor.Description.rhs, vessimor.Description.jacobian, vessimor.Description.to_sbml,
               vessimor.Description.simulate, vessimor.load, vessimor.read_run, vessimor.sweep, vessimor.prc,
               vessimor.entrainment, vessimor.sensitivity, vessimor.grid, vessimor.show_versions,
               vessimor.plot_entrainment, vessimor.read_table):
        doc = inspect.getdoc(fn)
        assert "Parameters\n----------" in doc, fn.__name__
    help(vessimor.load)
    assert "search_path" in capsys.readouterr().out


def test_version_and_show_versions():
    assert vessimor.__version__.count(".") >= 1
    out = io.StringIO()
    vessimor.show_versions(out)
    text = out.getvalue()
    lines = dict(line.split(None, 1) for line in text.splitlines())
    assert lines["vessimor"] == vessimor.__version__
    assert lines["numpy"] == np.__version__
    assert lines["compiler"].startswith("GNU ")
    for key in ("pandas", "matplotlib", "build_type", "flags"):
        assert lines[key].strip(), key


def test_errors_are_the_python_kinds():
    # A bad input is a ValueError, still a RunError and a RuntimeError.
    assert issubclass(vessimor.InputError, ValueError)
    assert issubclass(vessimor.InputError, vessimor.RunError)
    assert issubclass(vessimor.InputError, RuntimeError)
    assert not issubclass(vessimor.InternalError, vessimor.RunError)
    for bad in (lambda: vessimor.sweep({"light_level": [1.0]}, threads=0),
                lambda: vessimor.load().simulate(max_steps=-1)):
        with pytest.raises(vessimor.InputError):
            bad()


def test_the_package_is_typed_and_its_stub_lists_the_extension():
    pkg = Path(vessimor.__file__).parent
    assert (pkg / "py.typed").exists()
    stub = (pkg / "_vessimor.pyi").read_text()
    native = vessimor._vessimor
    public = [n for n in dir(native) if not n.startswith("_")]
    for name in public:
        assert f"def {name}(" in stub or f"class {name}(" in stub or f"class {name}:" in stub \
            or f"{name}:" in stub, f"_vessimor.{name} is not in the stub"


def test_pyflakes_finds_nothing():
    paths = [SOURCE_DIR / "python" / "vessimor", SOURCE_DIR / "tests" / "python", SOURCE_DIR / "examples" / "python"]
    p = subprocess.run([sys.executable, "-m", "pyflakes", *map(str, paths)], capture_output=True, text=True)
    assert p.returncode == 0, p.stdout + p.stderr


def test_grid_and_unequal_design_columns():
    g = vessimor.grid(light_level=[0.5, 1.0, 2.0], cycle_period=[22.0, 24.0])
    assert g.shape == (6, 2)
    assert list(g.itertuples(index=False, name=None))[:3] == [(0.5, 22.0), (0.5, 24.0), (1.0, 22.0)]
    with pytest.raises(vessimor.InputError, match=r"light_level \(3\), cycle_period \(2\).*vessimor\.grid\("):
        vessimor.sweep({"light_level": [0.5, 1.0, 2.0], "cycle_period": [22.0, 24.0]})
    with pytest.raises(vessimor.InputError, match="has no values"):
        vessimor.grid(light_level=[])
