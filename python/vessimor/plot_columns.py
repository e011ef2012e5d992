"""Which columns of a PRC or entrainment table the plots read: the ones
named on the command line, else the first known name the table has."""
from __future__ import annotations

from typing import Optional, Sequence

import pandas as pd

PRC_PHASE = ("ct", "ct_h", "pulse_ct_h", "ct", "phase_h")
PRC_SHIFT = ("shift_h", "phase_shift_h", "shift")
ENT_PERIOD = ("T_h", "cycle_period_h", "cycle_period", "T", "period_h")
ENT_LEVEL = ("light_level", "level")
ENT_ENTRAINED = ("entrained",)
ENT_PHASE = ("phase_h", "phase_angle_h", "phase_angle", "psi_h")


def require_frame(table, what: str) -> None:
    """A table that is not a DataFrame (a number, a file name) is refused
    by what it should be, not met as a missing attribute."""
    if not isinstance(table, pd.DataFrame):
        raise TypeError(f"expected a DataFrame of {what} (or one read with vessimor.read_table), not "
                        f"{type(table).__name__}")


def pick(table: pd.DataFrame, given: Optional[str], known: Sequence[str], what: str) -> str:
    if given is not None:
        if given not in table.columns:
            raise KeyError(f"{table.attrs.get('source', 'table')}: no column {given!r} ({what}); "
                           f"it has {', '.join(map(str, table.columns))}")
        return given
    for name in known:
        if name in table.columns:
            return name
    raise KeyError(f"{table.attrs.get('source', 'table')}: no column for {what} (expected one of "
                   f"{', '.join(known)}; it has {', '.join(map(str, table.columns))})")


def prc_columns(table, phase=None, shift=None):
    require_frame(table, "a phase response curve")
    return (pick(table, phase, PRC_PHASE, "the circadian time of the pulse"),
            pick(table, shift, PRC_SHIFT, "the phase shift"))


def _design_columns(table) -> list:
    """The design columns of a sweep table: between `id` and `status`."""
    cols = list(map(str, table.columns))
    if "id" in cols and "status" in cols and cols.index("status") > cols.index("id"):
        return cols[cols.index("id") + 1:cols.index("status")]
    return []


def entrainment_columns(table, x=None, y=None, entrained=None, phase=None):
    require_frame(table, "an entrainment sweep")
    # An entrainment table of vessimor-sweep names T and the level by the
    # description's environment names: its design's first and third columns.
    design = _design_columns(table)
    attrs = getattr(table, "attrs", {})
    px = ((attrs.get("period_column"),) if attrs.get("period_column") else ()) + ENT_PERIOD
    py = ((attrs.get("level_column"),) if attrs.get("level_column") else ()) + ENT_LEVEL
    if len(design) >= 3:
        px, py = px + (design[0],), py + (design[2],)
    return (pick(table, x, px, "the cycle period"),
            pick(table, y, py, "the light level"),
            pick(table, entrained, ENT_ENTRAINED, "entrained or not"),
            pick(table, phase, ENT_PHASE, "the phase angle"))
