"""Reading the tables the commands write (sweep, PRC and entrainment tables:
"# key: value" comment lines, a header row, tab- or comma-separated rows)."""
from __future__ import annotations

import io
import os
from pathlib import Path
from typing import Union

import pandas as pd


def parse_table(text: str, source: str = "table") -> pd.DataFrame:
    """A table's text as a DataFrame; its comment lines (without "# ") go to
    `df.attrs["comments"]`. The separator is a tab when the header row holds
    one, else a comma. Empty cells read as NaN."""
    lines = text.splitlines()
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
    body = "\n".join(lines[k:]) + "\n"
    try:
        df = pd.read_csv(io.StringIO(body), sep=sep, comment=None, skip_blank_lines=True)
    except pd.errors.ParserError as e:
        raise ValueError(f"{source}: {e}") from None
    df.columns = [str(c).strip() for c in df.columns]
    df.attrs["comments"] = comments
    df.attrs["source"] = source
    return df


def read_table(path: Union[str, "os.PathLike[str]"]) -> pd.DataFrame:
    """Reads a table file (see parse_table)."""
    p = Path(os.fspath(path))
    return parse_table(p.read_text(encoding="utf-8"), str(p))
