"""The README's section "Using the model elsewhere", run as it stands: its
Python snippet (scipy on the model's functions) and its SBML command."""
import os
import re
import subprocess
import sys

import pytest

import vessimor
from conftest import SOURCE_DIR, program

README = (SOURCE_DIR / "README.md").read_text()


def section(title):
    start = README.index(f"\n## {title}\n")
    end = README.index("\n## ", start + 1)
    return README[start:end]


def test_the_scipy_snippet_runs_and_agrees(tmp_path):
    text = section("Using the model elsewhere")
    code = re.search(r"```python\n(.*?)```", text, re.S).group(1)
    env = dict(os.environ, PYTHONPATH=str(vessimor.EXAMPLE_FOLDER.parents[1]))
    p = subprocess.run([sys.executable, "-c", code], cwd=tmp_path, env=env, capture_output=True, text=True,
                       timeout=120)
    assert p.returncode == 0, p.stderr
    m = re.fullmatch(r"transcript1 at 432 h: scipy (\S+), vessimor (\S+)\n", p.stdout)
    assert m, p.stdout
    assert float(m.group(1)) == pytest.approx(float(m.group(2)), rel=1e-6)


@pytest.mark.skipif(not getattr(vessimor._vessimor, "HAVE_SBML", False), reason="built without libSBML")
def test_the_sbml_command_runs(tmp_path):
    text = section("Using the model elsewhere")
    commands = re.findall(r"^    (vessimor-clock export sbml .*)$", text, re.M)
    assert commands
    for command in commands:
        args = command.split()
        args[0] = program("vessimor-clock")
        args = [str(SOURCE_DIR / a) if a.startswith("examples/") else a for a in args]
        p = subprocess.run(args, cwd=tmp_path, capture_output=True, text=True, timeout=60)
        assert p.returncode == 0 and p.stdout == "" and p.stderr == "", p.stderr
        written = tmp_path / args[args.index("-o") + 1]
        assert "<rateRule" in written.read_text()
    # The Python call writes the same document.
    vessimor.load(SOURCE_DIR / "examples" / "tavrin03_b").to_sbml(tmp_path / "py.xml")
    assert (tmp_path / "py.xml").read_text() == written.read_text()
