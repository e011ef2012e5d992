"""The tavrin03_b clock equations, the light schedule and helpers to simulate them.

Indices follow the model: y[1]..y[23] are the states and P[1]..P[103] the
parameters (entry 0 of both lists is unused), so every line below reads like
the equation table of the model.
"""
import math

import numpy as np
from scipy.integrate import solve_ivp

N_STATES = 23
N_PARAMS = 103


def pw(a, b):
    """a^b for a >= 0. A negative base occurs only at trial points of the
    solver far off the solution; it is taken as 0 there so the power stays real."""
    return a ** b if a > 0.0 else 0.0


def rhs(y, P, F):
    """Derivatives of the 23 states (list d[1..23], d[0] unused) for states y,
    parameters P and light level F."""
    d = [0.0] * 24
    d[1] = (F + 1) * P[1] * (pw(y[14], P[3]) / (pw(y[14], P[3]) + pw(P[2], P[3]))) - P[4] * (y[1] / (y[1] + P[5])) - P[6] * y[1]
    d[2] = P[7] * (pw(y[14], P[9]) / (pw(y[14], P[9]) + pw(P[8], P[9]))) - P[10] * (y[2] / (y[2] + P[11])) - P[12] * y[2]
    d[3] = P[13] * (pw(P[14], P[15]) / (pw(P[14], P[15]) + pw(y[19], P[15]))) - P[16] * (y[3] / (y[3] + P[17])) - P[18] * y[3]
    d[4] = P[19] * y[1] + P[100] * y[20] - P[20] * (y[4] / (P[21] + y[4])) + P[22] * (y[6] / (P[23] + y[6])) + P[24] * y[8] - P[25] * y[4] * y[5] - P[26] * y[4]
    d[5] = P[27] * y[2] + P[101] * y[21] - P[28] * (y[5] / (P[29] + y[5])) + P[30] * (y[7] / (P[31] + y[7])) + P[24] * y[8] - P[25] * y[4] * y[5] - P[32] * y[5]
    d[6] = P[20] * (y[4] / (y[4] + P[21])) - P[22] * (y[6] / (y[6] + P[23])) - P[33] * (y[6] / (y[6] + P[34])) - P[35] * y[6]
    d[7] = P[28] * (y[5] / (y[5] + P[29])) - P[30] * (y[7] / (y[7] + P[31])) - P[36] * (y[7] / (y[7] + P[37])) - P[38] * y[7]
    d[8] = (-P[39]) * (y[8] / (P[40] + y[8])) + P[41] * (y[10] / (P[42] + y[10])) - P[24] * y[8] + P[25] * y[4] * y[5] + P[43] * y[9] - P[44] * y[8] - P[45] * y[8]
    d[9] = (-P[46]) * (y[9] / (P[47] + y[9])) + P[48] * (y[11] / (P[49] + y[11])) - P[43] * y[9] + P[44] * y[8] - P[50] * y[14] * y[9] + P[51] * y[16] - P[52] * y[9]
    d[10] = P[39] * (y[8] / (P[40] + y[8])) - P[41] * (y[10] / (P[42] + y[10])) - P[53] * (y[10] / (y[10] + P[54])) - P[55] * y[10]
    d[11] = P[46] * (y[9] / (P[47] + y[9])) - P[48] * (y[11] / (P[49] + y[11])) - P[56] * (y[11] / (y[11] + P[57])) - P[58] * y[11]
    d[12] = P[59] * y[3] + P[102] * y[22] - P[60] * (y[12] / (P[61] + y[12])) + P[62] * (y[13] / (P[63] + y[13])) - P[64] * y[12] + P[65] * y[14] - P[66] * y[12]
    d[13] = P[60] * (y[12] / (P[61] + y[12])) - P[62] * (y[13] / (P[63] + y[13])) - P[67] * (y[13] / (y[13] + P[68])) - P[69] * y[13]
    d[14] = (-P[70]) * (y[14] / (P[71] + y[14])) + P[72] * (y[15] / (P[73] + y[15])) + P[64] * y[12] - P[65] * y[14] - P[50] * y[14] * y[9] + P[51] * y[16] - P[74] * y[14]
    d[15] = P[70] * (y[14] / (P[71] + y[14])) - P[72] * (y[15] / (P[73] + y[15])) - P[75] * (y[15] / (y[15] + P[76])) - P[77] * y[15]
    d[16] = (-P[51]) * y[16] + P[50] * y[14] * y[9] - P[78] * (y[16] / (y[16] + P[79])) - P[80] * y[16]
    d[17] = P[81] * (pw(y[14], P[83]) / (pw(y[14], P[83]) + pw(P[82], P[83]))) - P[84] * (y[17] / (y[17] + P[85])) - P[86] * y[17]
    d[18] = P[87] * y[17] + P[103] * y[23] - P[88] * y[18] + P[89] * y[19] - P[90] * (y[18] / (y[18] + P[91])) - P[92] * y[18]
    d[19] = P[88] * y[18] - P[89] * y[19] - P[93] * (y[19] / (y[19] + P[94])) - P[95] * y[19]
    d[20] = P[96] - P[4] * (y[20] / (y[20] + P[5])) - P[6] * y[20]
    d[21] = P[97] - P[10] * (y[21] / (y[21] + P[11])) - P[12] * y[21]
    d[22] = P[98] - P[16] * (y[22] / (y[22] + P[17])) - P[18] * y[22]
    d[23] = P[99] - P[84] * (y[23] / (y[23] + P[85])) - P[86] * y[23]
    return d


# Which parameters and states each equation reads (equation 1 also reads the light level).
def _r(a, b):
    return list(range(a, b + 1))


DEPENDENCIES = {
    1: (_r(1, 6), [1, 14]),
    2: (_r(7, 12), [2, 14]),
    3: (_r(13, 18), [3, 19]),
    4: (_r(19, 26) + [100], [1, 4, 5, 6, 8, 20]),
    5: ([24, 25] + _r(27, 32) + [101], [2, 4, 5, 7, 8, 21]),
    6: (_r(20, 23) + _r(33, 35), [4, 6]),
    7: (_r(28, 31) + _r(36, 38), [5, 7]),
    8: ([24, 25] + _r(39, 45), [4, 5, 8, 9, 10]),
    9: ([43, 44] + _r(46, 52), [8, 9, 11, 14, 16]),
    10: (_r(39, 42) + _r(53, 55), [8, 10]),
    11: (_r(46, 49) + _r(56, 58), [9, 11]),
    12: (_r(59, 66) + [102], [3, 12, 13, 14, 22]),
    13: (_r(60, 63) + _r(67, 69), [12, 13]),
    14: ([50, 51, 64, 65] + _r(70, 74), [9, 12, 14, 15, 16]),
    15: (_r(70, 73) + _r(75, 77), [14, 15]),
    16: ([50, 51] + _r(78, 80), [9, 14, 16]),
    17: (_r(81, 86), [14, 17]),
    18: (_r(87, 92) + [103], [17, 18, 19, 23]),
    19: ([88, 89] + _r(93, 95), [18, 19]),
    20: (_r(4, 6) + [96], [20]),
    21: (_r(10, 12) + [97], [21]),
    22: (_r(16, 18) + [98], [22]),
    23: (_r(84, 86) + [99], [23]),
}

# Parameters that are not rates: saturation constants and Hill exponents.
# Multiplying every other parameter by s speeds the whole model up by s.
HILL_EXPONENTS = [3, 9, 15, 83]
SATURATION_CONSTANTS = [2, 8, 14, 82, 5, 11, 17, 21, 23, 29, 31, 34, 37, 40, 42, 47, 49,
                        54, 57, 61, 63, 68, 71, 73, 76, 79, 85, 91, 94]
RATE_PARAMETERS = [k for k in range(1, N_PARAMS + 1)
                   if k not in HILL_EXPONENTS and k not in SATURATION_CONSTANTS]


def check_equations():
    """Asserts numerically that the transcription reads exactly the parameters
    and states of the dependency table, and a few exact values."""
    rng = np.random.default_rng(7)
    for trial in range(3):
        y = [0.0] + list(rng.uniform(0.2, 3.0, N_STATES))
        P = [0.0] + list(rng.uniform(0.2, 3.0, N_PARAMS))
        F = float(trial % 2)
        base = rhs(y, P, F)
        for k in range(1, N_PARAMS + 1):
            Q = list(P)
            Q[k] *= 1.37
            d = rhs(y, Q, F)
            changed = {i for i in range(1, 24) if d[i] != base[i]}
            expected = {i for i, (ps, _) in DEPENDENCIES.items() if k in ps}
            assert changed == expected, f"parameter {k}: equations {sorted(changed)}, table {sorted(expected)}"
        for j in range(1, N_STATES + 1):
            z = list(y)
            z[j] *= 1.37
            d = rhs(z, P, F)
            changed = {i for i in range(1, 24) if d[i] != base[i]}
            expected = {i for i, (_, ss) in DEPENDENCIES.items() if j in ss}
            assert changed == expected, f"state {j}: equations {sorted(changed)}, table {sorted(expected)}"
        d = rhs(y, P, F + 1.0)
        assert [i for i in range(1, 24) if d[i] != base[i]] == [1], "light must reach equation 1 only"
    # Every parameter is read; shared ones are those listed for the model.
    readers = {k: sorted(i for i, (ps, _) in DEPENDENCIES.items() if k in ps) for k in range(1, N_PARAMS + 1)}
    assert all(readers[k] for k in readers), "unread parameter"
    shared = sorted(k for k in readers if len(readers[k]) > 1)
    assert shared == (_r(4, 6) + _r(10, 12) + _r(16, 18) + _r(20, 25) + _r(28, 31) + _r(39, 44)
                      + _r(46, 51) + _r(60, 65) + _r(70, 73) + _r(84, 86) + [88, 89]), shared
    # All states 0: only the repressed transcript and the constant sources move.
    P = [0.0] + list(rng.uniform(0.2, 3.0, N_PARAMS))
    d = rhs([0.0] * 24, P, 0.0)
    nonzero = {i: d[i] for i in range(1, 24) if d[i] != 0.0}
    assert nonzero == {3: P[13], 20: P[96], 21: P[97], 22: P[98], 23: P[99]}, nonzero
    # Half-activation points.
    y = [0.0] + list(rng.uniform(0.2, 3.0, N_STATES))
    y[14] = P[2]
    d1 = rhs(y, P, 0.0)[1]
    assert math.isclose(d1, P[1] / 2 - P[4] * (y[1] / (y[1] + P[5])) - P[6] * y[1], rel_tol=1e-12)
    assert sorted(RATE_PARAMETERS + HILL_EXPONENTS + SATURATION_CONSTANTS) == _r(1, N_PARAMS)


def light(t, env):
    """Light level at time t for the environment values env[1..15]."""
    if env[8] <= t < env[9]:
        return env[10]
    if t >= env[4] + env[5]:
        return 0.0
    if t >= env[4]:
        return env[7] * env[6]
    c = (env[3] + t) - math.floor((env[3] + t) / env[1]) * env[1] if env[1] != 0 else env[3] + t
    return env[6] if c < env[2] else 0.0


def make_env(**kw):
    env = [0.0] * 16
    defaults = dict(period=24.0, light_len=12.0, phase=0.0, cycling_end=240.0, constant_len=120.0,
                    level=1.0, constant_factor=1.0, pulse_start=0.0, pulse_end=0.0, pulse_level=0.0,
                    final_dark=72.0)
    defaults.update(kw)
    keys = ["", "period", "light_len", "phase", "cycling_end", "constant_len", "level",
            "constant_factor", "pulse_start", "pulse_end", "pulse_level", "final_dark"]
    for i in range(1, 12):
        env[i] = float(defaults[keys[i]])
    return env


def light_switches(env, t0, t1):
    """Times in (t0, t1) where the light level may change (pieces are smooth between them)."""
    pts = set()
    if env[1] > 0:
        k0 = math.floor((t0 + env[3]) / env[1]) - 1
        k = k0
        while True:
            on = k * env[1] - env[3]
            off = on + env[2]
            if on >= t1:
                break
            for s in (on, off):
                if t0 < s < t1 and s < env[4]:
                    pts.add(s)
            k += 1
    for s in (env[4], env[4] + env[5], env[8], env[9]):
        if t0 < s < t1:
            pts.add(s)
    return sorted(pts)


class Simulator:
    def __init__(self, P, rtol=1e-9, atol=1e-11, method="LSODA"):
        assert len(P) == N_PARAMS + 1, "parameters are indexed 1..103"
        self.P = [0.0] + [float(v) for v in P[1:]]
        self.rtol, self.atol, self.method = rtol, atol, method

    def f(self, F):
        P = self.P

        def fun(t, x):
            return rhs([0.0] + x.tolist(), P, F)[1:]
        return fun

    def run(self, y0, t0, t1, env=None, level=None, dt=0.05):
        """Integrates from t0 to t1, either under the schedule env or at a constant
        light level. Returns (times, states) on a grid of spacing dt."""
        if env is None:
            pieces = [(t0, t1, level if level is not None else 0.0)]
        else:
            cuts = [t0] + light_switches(env, t0, t1) + [t1]
            pieces = [(a, b, light(0.5 * (a + b), env)) for a, b in zip(cuts[:-1], cuts[1:]) if b > a]
        ts, ys = [], []
        y = np.asarray(y0, dtype=float)
        for a, b, F in pieces:
            n = max(2, int(round((b - a) / dt)) + 1)
            grid = np.linspace(a, b, n)
            sol = solve_ivp(self.f(F), (a, b), y, method=self.method, t_eval=grid,
                            rtol=self.rtol, atol=self.atol)
            if not sol.success:
                raise RuntimeError(f"integration failed at t={sol.t[-1] if len(sol.t) else a}: {sol.message}")
            y = sol.y[:, -1]
            if ts:
                ts.append(sol.t[1:])
                ys.append(sol.y[:, 1:])
            else:
                ts.append(sol.t)
                ys.append(sol.y)
        return np.concatenate(ts), np.concatenate(ys, axis=1)


def peaks(t, x, kind="peak"):
    """Turning points of a sampled curve, refined by a parabola through the
    three samples around each."""
    s = x if kind == "peak" else -x
    idx = np.where((s[1:-1] > s[:-2]) & (s[1:-1] >= s[2:]))[0] + 1
    out = []
    for i in idx:
        a, b, c = s[i - 1], s[i], s[i + 1]
        den = a - 2 * b + c
        off = 0.5 * (a - c) / den if den != 0 else 0.0
        h = t[i + 1] - t[i]
        out.append((t[i] + off * h, x[i]))
    return out
