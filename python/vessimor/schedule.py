"""The light schedule of a run, for tables and plots.

`Protocol` reads the fifteen environment values (by position, whatever the
`.ldt` calls them) into the protocol's phases, the light pulse and the timed
parameter change. `light_runs` splits a recorded light column into its light
and dark intervals exactly as the program's observer does when it integrates
states over them, so a table of integrals and a shaded plot agree with the
result files.
"""
from __future__ import annotations

import math
from dataclasses import dataclass
from typing import Optional, Sequence

import numpy as np


@dataclass(frozen=True)
class Protocol:
    """The schedule set by the environment values (hours)."""

    period: float = 24.0
    light_length: float = 12.0
    phase: float = 0.0
    cycling_end: float = 0.0
    constant_length: float = 0.0
    light_level: float = 1.0
    constant_factor: float = 1.0
    pulse_start: float = 0.0
    pulse_end: float = 0.0
    pulse_level: float = 1.0
    final_dark_length: float = 0.0
    perturbed_parameter: int = 0
    perturbation_factor: float = 1.0
    perturbation_start: float = 0.0
    perturbation_end: float = 0.0
    perturbed_name: Optional[str] = None

    @classmethod
    def from_environment(cls, values: Sequence[float], parameter_names: Sequence[str] = ()) -> "Protocol":
        """From the environment values in `.ldt` order (at least 15)."""
        v = [float(x) for x in values]
        if len(v) < 15:
            raise ValueError(f"a protocol needs 15 environment values, got {len(v)}")
        index = int(v[11]) if math.isfinite(v[11]) else 0
        name = parameter_names[index - 1] if 1 <= index <= len(parameter_names) else None
        return cls(period=v[0], light_length=v[1], phase=v[2], cycling_end=v[3], constant_length=v[4],
                   light_level=v[5], constant_factor=v[6], pulse_start=v[7], pulse_end=v[8], pulse_level=v[9],
                   final_dark_length=v[10], perturbed_parameter=index, perturbation_factor=v[12],
                   perturbation_start=v[13], perturbation_end=v[14], perturbed_name=name)

    @property
    def tmax(self) -> float:
        return self.cycling_end + self.constant_length + self.final_dark_length

    def phases(self) -> list[tuple[str, float, float]]:
        """(label, start_h, end_h) of each protocol phase of positive length."""
        c = self.cycling_end
        k = c + self.constant_length
        level = self.constant_factor * self.light_level
        constant = "constant darkness" if level == 0 else "constant light"
        out = [("light/dark", 0.0, c), (constant, c, k), ("final darkness", k, self.tmax)]
        return [(label, a, b) for label, a, b in out if b > a]

    def pulse(self) -> Optional[tuple[float, float, float]]:
        """(start_h, end_h, level) of the light pulse, or None when its window is empty."""
        if self.pulse_end > self.pulse_start:
            return (self.pulse_start, self.pulse_end, self.pulse_level)
        return None

    def perturbation(self) -> Optional[tuple[str, float, float, float]]:
        """(parameter, factor, start_h, end_h) of the timed parameter change, or None when off."""
        if self.perturbed_parameter == 0 or not self.perturbation_end > self.perturbation_start:
            return None
        name = self.perturbed_name or f"parameter {self.perturbed_parameter}"
        return (name, self.perturbation_factor, self.perturbation_start, self.perturbation_end)


def light_runs(time: np.ndarray, light: np.ndarray) -> list[tuple[bool, int, int, bool]]:
    """The light and dark intervals of a record, as the observer closes them.

    Returns (lit, first_row, last_row, closed) per interval, 0-based rows. An
    interval ends on the first row whose light state (zero or not) differs
    from the row before; the next starts there. The last interval counts as
    closed only when the last two rows agree (as the observer closes it when
    the run ends); the intervals with `closed` set are the ones integrated.
    """
    n = len(time)
    if n == 0:
        return []
    lit = np.asarray(light) != 0
    change = np.flatnonzero(lit[1:] != lit[:-1]) + 1  # rows that start a new state
    runs = []
    start = 0
    for row in change:
        runs.append((bool(lit[row - 1]), start, int(row), True))
        start = int(row)
    closed = n >= 2 and lit[n - 1] == lit[n - 2]
    if start < n - 1 or closed:
        runs.append((bool(lit[n - 1]), start, n - 1, bool(closed)))
    return runs


def dark_intervals(time: np.ndarray, light: np.ndarray) -> list[tuple[float, float]]:
    """(start_h, end_h) of every dark interval of a record."""
    t = np.asarray(time)
    return [(float(t[a]), float(t[b])) for lit, a, b, _ in light_runs(t, light) if not lit and b > a]
