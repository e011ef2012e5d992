"""Reading the tables the commands write (sweep, PRC and entrainment tables:
"# key: value" comment lines, a header row, tab- or comma-separated rows)."""
from __future__ import annotations

import os
from pathlib import Path
from typing import Optional, Union

import numpy as np
import pandas as pd

from . import _vessimor


def _column(kind: str, data) -> pd.api.extensions.ExtensionArray | np.ndarray | list:
    if kind == "number":
        return data
    if kind == "integer":
        values, missing = data
        return pd.arrays.IntegerArray(values, missing)
    if kind == "flag":
        values, missing = data
        return pd.arrays.BooleanArray(values, missing)
    return np.array(data, dtype=object)


def typed_frame(comments, columns, attrs: Optional[dict] = None) -> pd.DataFrame:
    """A table as the native module hands it over: comment lines and typed
    columns, (name, type, data) each, type "number" (float64, NaN where
    empty), "integer" (Int64), "flag" (boolean) or "text" (str, "" where
    empty). A column's dtype is its declared type, whatever its values.
    The comment lines go to `df.attrs["comments"]`."""
    arrays = [_column(kind, values) for _, kind, values in columns]
    names = pd.Index([name for name, _, _ in columns], dtype=object)
    rows = len(arrays[0]) if arrays else 0
    # The columns as they are, without the checks and copies of the
    # DataFrame constructor: a third of its time.
    df = pd.DataFrame._from_arrays(arrays, columns=names, index=pd.RangeIndex(rows), verify_integrity=False)
    df.attrs["comments"] = list(comments)
    if attrs:
        df.attrs.update(attrs)
    return df


def _text_column(kind: Optional[str], cells: list[str]):
    """Cells read from a file as a column of their declared type; a column
    of a table these programs do not write (kind None) is typed by its
    values."""
    if kind == "text":
        return list(cells)
    if kind == "number":
        return np.array([float(c) if c else np.nan for c in cells], dtype=float)
    if kind == "integer":
        missing = np.array([not c for c in cells], dtype=bool)
        return (np.array([int(c) if c else 0 for c in cells], dtype=np.int64), missing)
    if kind == "flag":
        # Anything but yes/no (true/false) is missing: empty, or "edge" (a
        # point on the border of stability, which is neither).
        low = [c.lower() for c in cells]
        missing = np.array([c not in ("yes", "true", "no", "false") for c in low], dtype=bool)
        return (np.array([c in ("yes", "true") for c in low], dtype=bool), missing)
    return None


def _guessed(col: pd.Series) -> pd.Series:
    text = col.astype(str).str.strip()
    filled = text[text != ""]
    if filled.empty:
        return pd.Series(np.nan, index=col.index, name=col.name)
    low = filled.str.lower()
    if low.isin(["true", "false"]).all() or low.isin(["yes", "no"]).all():
        return text.str.lower().map({"true": True, "yes": True, "false": False, "no": False, "": None})
    num = pd.to_numeric(filled, errors="coerce")
    if num.notna().all():
        out = pd.to_numeric(text.replace("", np.nan), errors="coerce")
        if out.notna().all() and not filled.str.contains(r"[.eEnN]").any():
            return out.astype("int64")
        return out.astype(float)
    return text


def frame(table: tuple, attrs: Optional[dict] = None) -> pd.DataFrame:
    """A table of text cells (comments, columns, rows) as a DataFrame: the
    columns of the tables these programs write get their declared types (as
    `typed_frame`); any other column is typed by its values (numbers,
    yes/no or true/false flags, else text)."""
    comments, columns, rows = table
    kinds = _vessimor.known_column_types([str(c) for c in columns])
    typed = []
    guessed = {}
    for k, (name, kind) in enumerate(zip(columns, kinds)):
        cells = [r[k] for r in rows]
        data = _text_column(kind, cells)
        if data is None:
            guessed[name] = k
            typed.append((name, "text", cells))
        else:
            typed.append((name, kind, data))
    df = typed_frame(comments, typed, attrs)
    for name, k in guessed.items():
        df[name] = _guessed(pd.Series([r[k] for r in rows], dtype=object, name=name))
    return df


def parse_table(text: str, source: str = "table") -> pd.DataFrame:
    """A table's text as a DataFrame, typed as `frame` does; its comment
    lines (without "# ") go to `df.attrs["comments"]`. The separator is a
    tab when the header row holds one, else a comma. Empty cells are
    missing values."""
    lines = [line.removesuffix("\r") for line in text.removeprefix("\ufeff").split("\n")]
    comments = []
    k = 0
    while k < len(lines) and (lines[k].startswith("#") or not lines[k].strip()):
        if lines[k].startswith("#"):
            comments.append(lines[k][1:].strip())
        k += 1
    if k == len(lines):
        raise ValueError(f"{source}: no header row (expected a row of column names)")
    header = lines[k]
    sep = "\t" if "\t" in header else ","
    columns = [c.strip() for c in header.split(sep)]
    rows = []
    end = None
    for number, line in enumerate(lines[k + 1:], start=k + 2):
        if line.startswith("# end: "):
            end = (number, line[2:])
            continue
        if not line.strip() or line.startswith("#"):
            continue
        cells = [c.strip() for c in line.split(sep)]
        if len(cells) != len(columns):
            raise ValueError(f"{source}:{number}: expected {len(columns)} cells as in the header row, "
                             f"found {len(cells)}")
        rows.append(cells)
    _check_end(source, comments, rows, end, lines)
    return frame((comments, columns, rows), {"source": source})


def _check_end(source: str, comments: list, rows: list, end, lines: list) -> None:
    """A table the programs wrote ends with "# end: rows N, content fnv1a64=H",
    H the hash of every line above it: without it (or with other lines
    above it) the table is not finished. The check is the programs' own."""
    written = any(c.startswith("vessimor-sweep table") for c in comments)
    if end is None:
        if written:
            raise ValueError(f"{source}: unfinished: no end line after its {len(rows)} rows (the sweep that wrote "
                             "it did not finish; run the same command again to resume it)")
        return
    above = [line for line in lines[:end[0] - 1] if line]
    problem = _vessimor.table_end_problem(source, above, [r[0] for r in rows], end[0], end[1])
    if problem:
        raise ValueError(problem)


def read_table(path: Union[str, "os.PathLike[str]"]) -> pd.DataFrame:
    """Reads a table the programs wrote (a sweep, a PRC, an entrainment or
    a sensitivity table, TSV or CSV) into a typed DataFrame, the `#`
    provenance lines kept in `df.attrs["comments"]` (see parse_table).

    Parameters
    ----------
    path : str or os.PathLike
        The table file.

    Returns
    -------
    pandas.DataFrame
        One column per field, typed as the program wrote it.
    """
    p = Path(os.fspath(path))
    try:
        text = p.read_text(encoding="utf-8")
    except UnicodeDecodeError as e:
        raise ValueError(f"{p}: not a text table (byte {e.start} is not UTF-8; expected a table the programs "
                         "write)") from None
    except IsADirectoryError:
        raise ValueError(f"{p}: is a folder (expected a table file)") from None
    return parse_table(text, str(p))
