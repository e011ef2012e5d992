"""The light schedule of a run, for tables and plots.

`Protocol` holds the fifteen environment values (by role, whatever the
`.ldt` calls them): the protocol's phases, the light pulse and the timed
parameter change. `light_intervals` splits a recorded light column into its
light and dark intervals exactly as the program's observer does when it
integrates states over them, so a table of integrals and a shaded plot agree
with the result files. Both are the program's own schedule (the native
`Schedule`); nothing of its arithmetic is repeated here.
"""
from __future__ import annotations

import math
from dataclasses import dataclass
from typing import Optional, Sequence

import numpy as np

from . import _vessimor

# The labels of the protocol phases in figures, by the schedule's names.
_PHASE_LABELS = {"cycling": "light/dark", "final": "final darkness"}

# The schedule's own defaults (a 24 h cycle of 12 h light, nothing else).
_DEFAULT = _vessimor.Schedule()


@dataclass(frozen=True)
class Protocol:
    """The schedule set by the environment values (hours)."""

    period: float = _DEFAULT.period
    light_length: float = _DEFAULT.light_length
    phase: float = _DEFAULT.phase
    cycling_end: float = _DEFAULT.cycling_end
    constant_length: float = _DEFAULT.constant_length
    light_level: float = _DEFAULT.light_level
    constant_factor: float = _DEFAULT.constant_factor
    pulse_start: float = _DEFAULT.pulse_start
    pulse_end: float = _DEFAULT.pulse_end
    pulse_level: float = _DEFAULT.pulse_level
    final_dark_length: float = _DEFAULT.final_dark_length
    perturbed_parameter: int = int(_DEFAULT.perturbed_parameter)
    perturbation_factor: float = _DEFAULT.perturbation_factor
    perturbation_start: float = _DEFAULT.perturbation_start
    perturbation_end: float = _DEFAULT.perturbation_end
    perturbed_name: Optional[str] = None

    @classmethod
    def from_environment(cls, values: Sequence[float], parameter_names: Sequence[str] = ()) -> "Protocol":
        """From the environment values in `.ldt` order (at least 15)."""
        v = [float(x) for x in values]
        if len(v) < _vessimor.SCHEDULE_VALUES:
            raise ValueError(f"a protocol needs {_vessimor.SCHEDULE_VALUES} environment values, got {len(v)}")
        schedule = _vessimor.Schedule(v)
        roles = {name: getattr(schedule, name) for name in _vessimor.Schedule.roles}
        index = roles["perturbed_parameter"]
        index = int(index) if math.isfinite(index) else 0
        roles["perturbed_parameter"] = index
        name = parameter_names[index - 1] if 1 <= index <= len(parameter_names) else None
        return cls(**roles, perturbed_name=name)

    def _schedule(self):
        return _vessimor.Schedule([float(getattr(self, name)) for name in _vessimor.Schedule.roles])

    @property
    def tmax(self) -> float:
        return self._schedule().tmax

    def phases(self) -> list[tuple[str, float, float]]:
        """(label, start_h, end_h) of each protocol phase of positive length."""
        out = []
        for name, a, b, light in self._schedule().segments(0.0):
            if name == "constant":
                label = "constant light" if light == "LL" else "constant darkness"
            else:
                label = _PHASE_LABELS[name]
            out.append((label, a, b))
        return out

    def pulse(self) -> Optional[tuple[float, float, float]]:
        """(start_h, end_h, level) of the light pulse, or None when its window is empty."""
        if self._schedule().has_pulse:
            return (self.pulse_start, self.pulse_end, self.pulse_level)
        return None

    def perturbation(self) -> Optional[tuple[str, float, float, float]]:
        """(parameter, factor, start_h, end_h) of the timed parameter change, or None when off."""
        if not self._schedule().has_perturbation:
            return None
        name = self.perturbed_name or f"parameter {self.perturbed_parameter}"
        return (name, self.perturbation_factor, self.perturbation_start, self.perturbation_end)


def light_intervals(time: np.ndarray, light: np.ndarray) -> list[tuple[bool, float, float]]:
    """The light and dark intervals of a record, as the observer closes them.

    Returns (lit, start_h, end_h) per closed interval, in time order. An
    interval ends on the first row whose light state (zero or not) differs
    from the row before; the next starts there. The last interval is closed
    only when the last two rows agree (as the observer closes it when the run
    ends); these are the intervals the integrals are taken over.
    """
    return _vessimor.light_intervals(np.asarray(time, dtype=float), np.asarray(light, dtype=float))


def dark_intervals(time: np.ndarray, light: np.ndarray) -> list[tuple[float, float]]:
    """(start_h, end_h) of every dark interval of a record."""
    return [(a, b) for lit, a, b in light_intervals(time, light) if not lit]
