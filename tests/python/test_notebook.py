"""examples/notebooks/clock.ipynb executed as a user would run it (Debian's
nbclient and an IPython kernel), in a scratch folder: every cell runs and
every figure it saves is there and is a real picture. The notebook is
stored without outputs."""
import os

import matplotlib.image as mpimg
import pytest

from conftest import SOURCE_DIR

nbformat = pytest.importorskip("nbformat")
nbclient = pytest.importorskip("nbclient")

NOTEBOOK = SOURCE_DIR / "examples" / "notebooks" / "clock.ipynb"


def test_the_notebook_is_stored_without_outputs():
    nb = nbformat.read(NOTEBOOK, as_version=4)
    for cell in nb.cells:
        if cell.cell_type == "code":
            assert cell.outputs == [] and cell.execution_count is None, cell.source[:60]


def test_the_notebook_runs_and_draws_its_figures(tmp_path, monkeypatch):
    nb = nbformat.read(NOTEBOOK, as_version=4)
    # The kernel is a child of this interpreter: it sees the package on the
    # same PYTHONPATH, draws with the Agg backend and writes into the
    # output folder it is given.
    os.environ.setdefault("MPLBACKEND", "Agg")
    monkeypatch.setenv("VESSIMOR_EXAMPLE_OUT", str(tmp_path))
    client = nbclient.NotebookClient(nb, timeout=120, kernel_name="python3", resources={"metadata": {"path": tmp_path}})
    client.execute()
    errors = [o for c in nb.cells if c.cell_type == "code" for o in c.outputs if o.output_type == "error"]
    assert errors == []
    for name in ("timecourse", "prc", "entrainment", "sensitivity", "fit"):
        image = mpimg.imread(tmp_path / "figures" / f"{name}.png")
        assert image.shape[0] > 200 and image.shape[1] > 300, name
        assert image[..., :3].std() > 0.05, f"{name}.png is blank"
    # The tables the cells end with are shown.
    shown = [o for c in nb.cells if c.cell_type == "code" for o in c.outputs if o.output_type == "execute_result"]
    assert any("transcript1_max_rate" in str(o.get("data", {}).get("text/plain", "")) for o in shown)


def test_the_notebook_in_its_own_folder_writes_into_the_checkouts_results(tmp_path):
    # As Jupyter runs it: in the notebook's folder, here of a copy of the
    # examples; the outputs go to results/, nothing beside the notebook.
    import shutil
    copy = tmp_path / "checkout"
    shutil.copytree(SOURCE_DIR / "examples" / "notebooks", copy / "examples" / "notebooks")
    nb = nbformat.read(NOTEBOOK, as_version=4)
    nb.cells = nb.cells[:4]  # the set-up and the first figure
    os.environ.setdefault("MPLBACKEND", "Agg")
    env = os.environ.pop("VESSIMOR_EXAMPLE_OUT", None)
    try:
        nbclient.NotebookClient(nb, timeout=120, kernel_name="python3",
                                resources={"metadata": {"path": copy / "examples" / "notebooks"}}).execute()
    finally:
        if env is not None:
            os.environ["VESSIMOR_EXAMPLE_OUT"] = env
    assert sorted(p.name for p in (copy / "examples" / "notebooks").iterdir()) == ["clock.ipynb"]
    assert (copy / "results" / "examples" / "notebooks" / "figures" / "timecourse.png").stat().st_size > 0
