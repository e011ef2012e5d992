"""Shared fixtures: the bundled example, one run of it, the programs built
beside the package, and a runner for them."""
import os
import shutil
import subprocess
from pathlib import Path

import matplotlib
import pytest

matplotlib.use("Agg")

import vessimor  # noqa: E402

SOURCE_DIR = Path(os.environ.get("VESSIMOR_SOURCE_DIR", Path(__file__).resolve().parents[2]))
EXAMPLE = SOURCE_DIR / "examples" / "tavrin03_b"


def program(name):
    """Path of a program of the build (from VESSIMOR_BIN's folder tree), or skip."""
    main = os.environ.get("VESSIMOR_BIN")
    if name == "vessimor":
        path = main
    else:
        path = os.environ.get("VESSIMOR_" + name.replace("vessimor-", "").upper() + "_BIN")
    if not path or not Path(path).exists():
        pytest.skip(f"{name} not built (set VESSIMOR_BIN / VESSIMOR_*_BIN)")
    return path


def run_program(args, cwd, check=True):
    p = subprocess.run([str(a) for a in args], cwd=cwd, capture_output=True, text=True, timeout=300)
    if check and p.returncode != 0:
        raise AssertionError(f"{args} exited {p.returncode}: {p.stderr}")
    return p


@pytest.fixture(scope="session")
def example():
    return vessimor.load()


@pytest.fixture(scope="session")
def example_result(example):
    return example.simulate()


@pytest.fixture
def model_copy(tmp_path):
    """A writable copy of the bundled example's seven files."""
    folder = tmp_path / "model"
    shutil.copytree(EXAMPLE, folder)
    return folder


def set_vals(folder, **values):
    """Appends `name=value` lines to a copy's .vals (the last line of a name wins)."""
    with open(folder / "tavrin03_b.vals", "a") as f:
        for name, value in values.items():
            f.write(f"\n{name}={value!r}\n")
