"""The README's section "Using the model elsewhere", run as it stands: its
Python snippet (scipy on the model's functions) and its SBML command."""
import os
import re
import subprocess
import sys
from pathlib import Path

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


def _indented_block_after(text, marker):
    """The indented lines of the first block after `marker`."""
    rest = text[text.index(marker):].split("\n")
    block, started = [], False
    for line in rest[1:]:
        if line.startswith("    "):
            block.append(line[4:])
            started = True
        elif started or line.strip():
            if started:
                break
    return block


def test_the_clock_table_excerpt_is_what_the_program_prints(tmp_path):
    # The bundled example run in an empty folder, then vessimor-clock there.
    subprocess.run([program("vessimor")], cwd=tmp_path, check=True, capture_output=True)
    out = subprocess.run([program("vessimor-clock")], cwd=tmp_path, check=True, capture_output=True,
                         text=True).stdout.splitlines()
    excerpt = _indented_block_after(README, "each phase left out (excerpt):")
    assert excerpt[0].startswith("output ") and len(excerpt) >= 4
    # The README narrows the name column; the fields are the program's.
    printed = [line.split() for line in out]
    for line in excerpt:
        assert line.split() in printed, f"README excerpt line not printed by vessimor-clock:\n{line}\nprinted:\n" \
            + "\n".join(out)


def test_the_experiments_summaries_are_what_the_commands_print(tmp_path):
    block = _indented_block_after(README, "Three sweeps of their own, each writing one table:")
    pairs = [(block[i], block[i + 1][2:]) for i in range(len(block) - 1)
             if block[i].startswith("vessimor-sweep ") and block[i + 1].startswith("# ")]
    assert len(pairs) == 2
    for command, summary in pairs:
        args = [a.strip("'") for a in command.split()]
        args[0] = program("vessimor-sweep")
        if "entrainment" in args and b"__asan_init" in open(args[0], "rb").read():
            continue  # a forced orbit per point takes over an hour of CPU under the sanitizers
        args = [str(SOURCE_DIR / a) if a.startswith("examples/") else a for a in args]
        # The 200-point entrainment sweep takes a few minutes of all cores; a machine busy with other
        # builds can make that several times longer.
        p = subprocess.run(args, cwd=tmp_path, capture_output=True, text=True, timeout=1200)
        assert p.returncode == 0, p.stderr
        assert summary in (p.stdout + p.stderr).splitlines(), (command, p.stdout, p.stderr)


def test_the_examples_clock_figures_are_what_the_program_prints(tmp_path):
    # examples/README.md's table of the transcripts' figures, each cell as
    # vessimor-clock --tsv gives it to the digits the table shows.
    text = (SOURCE_DIR / "examples" / "README.md").read_text()
    rows = re.findall(r"^\| `(transcript\d)` \| (\S+) h, (\S+) h \| (\S+) h \((\d+) cycles?\), LS (\S+) h \| "
                      r"(\S+) h \((\d+) cycles?\) \|$", text, re.M)
    assert len(rows) == 4, "the table of the transcripts' clock figures was not found"
    subprocess.run([program("vessimor")], cwd=tmp_path, check=True, capture_output=True)
    tsv = subprocess.run([program("vessimor-clock"), "--tsv"], cwd=tmp_path, check=True, capture_output=True,
                         text=True).stdout.splitlines()
    header = tsv[0].split("\t")
    figures = {(c[0], c[1]): dict(zip(header, c)) for c in (line.split("\t") for line in tsv[1:])}
    for name, period, phase, ll, ll_cycles, ll_ls, dd, dd_cycles in rows:
        shown = [figures[name, "cycling"]["period_h"], figures[name, "cycling"]["peak_phase_h"],
                 figures[name, "constant"]["period_h"], figures[name, "constant"]["cycles"],
                 figures[name, "constant"]["ls_period_h"], figures[name, "final"]["period_h"],
                 figures[name, "final"]["cycles"]]
        printed = [f"{float(v):.2f}" if "." in v else v for v in shown]
        assert [period, phase, ll, ll_cycles, ll_ls, dd, dd_cycles] == printed, (name, printed)
        assert figures[name, "cycling"]["entrained"] == ""  # 9 cycles after the first: too few to judge


def test_the_fit_summary_is_what_the_example_fit_prints(tmp_path):
    # The README's summary table is the one examples/fit/run's fit prints
    # without --quiet: its two commands read from the script and run here.
    fit = Path(program("vessimor")).parents[1] / "fit" / "vessimor-fit"
    if not fit.exists():
        pytest.skip("vessimor-fit not built")
    if b"__asan_init" in fit.read_bytes():
        pytest.skip("eight starts of the fit take minutes under the sanitizers")
    text = section("Fits")
    summary = _indented_block_after(text, "a whole fit ends with this summary on standard error:")
    assert summary[0].split() == ["name", "value", "s.e.", "flag"] and summary[-1].split()[0] == "cost"
    script = (SOURCE_DIR / "examples" / "fit" / "run").read_text().replace("\\\n", " ")
    commands = [line.split()[1:] for line in script.splitlines() if line.startswith('"$fit" ')]
    assert len(commands) == 2 and commands[0][0] == "make-data"
    for args in commands:
        p = subprocess.run([str(fit), *[a for a in args if a != "-q" or args[0] == "make-data"]], cwd=tmp_path,
                           capture_output=True, text=True, timeout=300)
        assert p.returncode == 0, p.stderr
    printed = [line.split() for line in p.stderr.splitlines()]
    for line in summary:
        assert line.split() in printed, f"README summary line not printed by the example's fit:\n{line}\n" \
            + p.stderr
