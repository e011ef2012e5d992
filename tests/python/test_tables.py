"""Tables the programs write, read back: the end line covers every line
above it, by the programs' own check (one implementation, in C++)."""
import numpy as np
import pytest

import vessimor
from vessimor import _vessimor
from conftest import EXAMPLE, program, run_program


@pytest.fixture(scope="module")
def table(tmp_path_factory):
    """A three-point sweep table written by vessimor-sweep, and its text."""
    folder = tmp_path_factory.mktemp("table")
    (folder / "d.csv").write_text("id,light_level\na,0.5\nb,1\nc,2\n")
    run_program([program("vessimor-sweep"), "run", "d.csv", "--base", EXAMPLE, "--quiet", "--out", "t.tsv"],
                folder)
    return folder / "t.tsv", (folder / "t.tsv").read_text()


def _ids_end_line(ids):
    """The end line of tables of an earlier version: a hash of the ids only."""
    h = 0xcbf29ce484222325
    for i in ids:
        for b in f"{len(i.encode())}:{i}".encode():
            h = ((h ^ b) * 0x100000001b3) & 0xFFFFFFFFFFFFFFFF
    return f"# end: rows {len(ids)}, ids fnv1a64={h:016x}\n"


def test_a_table_of_the_program_reads_back_and_a_table_written_again_too(table, tmp_path):
    path, text = table
    t = vessimor.read_table(path)
    assert list(t["id"]) == ["a", "b", "c"] and list(t["light_level"]) == [0.5, 1.0, 2.0]
    assert text.splitlines()[-1].startswith("# end: rows 3, content fnv1a64=")
    # Line breaks of another system change no line.
    (tmp_path / "crlf.tsv").write_bytes(text.replace("\n", "\r\n").encode())
    assert vessimor.read_table(tmp_path / "crlf.tsv").equals(t)


@pytest.mark.parametrize("edit,words", [
    (lambda s: s.replace("\nb\t1\t", "\nb\t7\t"), "but the lines above it make"),  # value edited, id kept
    (lambda s: s.replace("# design-hash:", "# design-hash: x"), "every line above it"),
    (lambda s: s.replace("\nc\t", "\nd\t"), "one was added, removed or edited"),
    (lambda s: s[:s.index("\nc\t") + 1] + s[s.index("# end: "):], "but the lines above it make"),
    (lambda s: s[:s.index("# end: ")], "unfinished: no end line after its 3 rows"),
])
def test_an_edited_table_is_refused_saying_what_the_end_line_covers(table, tmp_path, edit, words):
    _, text = table
    (tmp_path / "t.tsv").write_text(edit(text))
    with pytest.raises(ValueError, match=words):
        vessimor.read_table(tmp_path / "t.tsv")


def test_a_table_of_an_earlier_version_is_read_by_its_ids(table, tmp_path):
    _, text = table
    earlier = text[:text.index("# end: ")] + _ids_end_line(["a", "b", "c"])
    (tmp_path / "t.tsv").write_text(earlier)
    assert list(vessimor.read_table(tmp_path / "t.tsv")["id"]) == ["a", "b", "c"]
    (tmp_path / "t.tsv").write_text(earlier.replace("\nc\t", "\nd\t"))
    with pytest.raises(ValueError, match="covers the rows' ids"):
        vessimor.read_table(tmp_path / "t.tsv")


def test_the_description_file_hash_is_the_programs(table):
    _, text = table
    vals = EXAMPLE / "tavrin03_b.vals"
    assert f"# description-file: tavrin03_b.vals fnv1a64={_vessimor.file_hash(vals)}" in text
    with pytest.raises(vessimor.InputError, match="cannot be read"):
        _vessimor.file_hash(EXAMPLE / "absent")


@pytest.mark.parametrize("design,words", [
    ({"light_level": [1 + 2j]}, "column 'light_level' holds a complex number"),
    ({"light_level": np.array([1 + 0j, 2])}, "holds a complex number"),
    ({"light_level": [1.0, "x"]}, "every cell must be a number"),
    ({"light_level": [1.0, np.nan]}, "not a number"),
    ({"light_level": [1.0, np.inf]}, "is not a finite number .expected a number; only the ends of the pulse"),
])
def test_a_design_value_that_is_not_a_real_number_is_refused(example, design, words):
    with pytest.raises(vessimor.InputError, match=words):
        vessimor.sweep(design, example)


def test_a_window_end_of_inf_is_taken_as_a_vals_line_takes_it(example, tmp_path):
    t = vessimor.sweep({"pulse_end": [np.inf]}, example)
    assert t.loc[0, "status"] == "ok" and t.loc[0, "pulse_end"] == np.inf
    (tmp_path / "d.csv").write_text("id,pulse_end\na,inf\n")
    assert vessimor.sweep(tmp_path / "d.csv", example).loc[0, "status"] == "ok"
