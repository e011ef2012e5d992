#!/usr/bin/python3
"""Searches parameter values for the bundled tavrin03_b example clock and writes
its description files.

    /usr/bin/python3 tools/find_parameters.py search  [--seed N] [--tries N] [--jobs N] [--program VESSIMOR]
    /usr/bin/python3 tools/find_parameters.py write   [--params FILE] [--out DIR]
    /usr/bin/python3 tools/find_parameters.py measure [--folder DIR] [--program VESSIMOR]
    /usr/bin/python3 tools/find_parameters.py rank    [--params FILE] [--program VESSIMOR] [--variants N]

How candidates are made. Each candidate starts from chosen steady levels y* of
the 23 states. Saturation constants are drawn near the level of the state they
act on, Hill exponents from 1.4 to 2.7, turnover rates from a range of a few
hours; then one production or conversion rate per equation is solved for so
that y* is a steady state of the model in darkness. A candidate whose steady
state is unstable through a complex pair of eigenvalues of the Jacobian is
integrated in constant darkness; if it settles on a large-amplitude cycle, all
rate constants are multiplied by one factor so that the free-running period is
the target (the equations are autonomous in darkness, so this only changes the
time scale), and the candidate is then checked in 12:12 light/dark, in constant
light, from two starting points half a cycle apart, and with the loose
tolerances of the program itself (relative 0.01, absolute 0.001, steps of at
most 1 h), once stepping across the light switches and once stopping at each.
With --program, each passing set is also run through the built simulator (the
build's Python package, in-process: the program's own code), from
its entrained start and from nine starts disturbed by about 1 % (which moves
the solver's steps), and must keep the day 4-10 peaks of every transcript 24 h
apart with a margin. The passing sets are ranked by those margins and by how
far every state stays from zero; the best is kept as "chosen" in
tools/found_parameters.json, the others after it, each with its measured
periods, phases and amplitudes. "write" turns the chosen set into the seven
description files, "measure" re-measures the files as written (with
--program also through the program), "rank" runs every kept set through a
program again, for instance after a change of the solver.

The example was made with
    search --seed 1 --tries 6000 --program build/driver/vessimor
(about 30 minutes on 14 cores); "search --seed 1465 --tries 1" finds the
chosen set alone.

Requires numpy and scipy (Debian: python3-scipy), run with /usr/bin/python3.
"""
import argparse
import json
import math
import os
import sys
from multiprocessing import Pool

import numpy as np
from scipy.integrate import solve_ivp

sys.dont_write_bytecode = True
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import tavrin_model as tm  # noqa: E402

HERE = os.path.dirname(os.path.abspath(__file__))
DEFAULT_JSON = os.path.join(HERE, "found_parameters.json")
TRANSCRIPTS = [1, 2, 3, 17]
TARGET_PERIOD = 24.4


# --------------------------------------------------------------------------
# Candidate construction


def loguni(rng, lo, hi):
    return float(math.exp(rng.uniform(math.log(lo), math.log(hi))))


def hill_act(a, K, n):
    return a ** n / (a ** n + K ** n)


def mm(a, K):
    return a / (a + K)


def draw_states(rng):
    """The steady state y* to build the parameters around (1-based)."""
    y = [0.0] * (tm.N_STATES + 1)
    for k in range(1, 20):
        y[k] = loguni(rng, 0.3, 3.0)
    for k in range(20, 24):
        y[k] = loguni(rng, 0.01, 0.04)

    # The activator is largely held in its complex with the nuclear complex 9,
    # which is how light (through transcript 1) reaches the rhythm.
    y[16] = y[14] * loguni(rng, 1.0, 4.0)
    y[15] = y[14] * loguni(rng, 0.2, 1.0)
    return y


def draw_free_parameters(rng, y, P):
    """The parameters drawn at random around y*: Hill exponents and constants,
    removal, conversion constants, exchange rates, constitutive translation."""
    def removal(state, iv, ik, ic, lo=0.08, hi=0.8):
        """Saturable plus linear removal of a state: V at index iv, K at ik, linear at ic."""
        rate = loguni(rng, lo, hi)
        frac = rng.uniform(0.3, 0.9)
        K = y[state] * loguni(rng, 0.1, 2.0)
        P[ik] = K
        P[iv] = frac * rate * y[state] / mm(y[state], K)
        P[ic] = (1 - frac) * rate

    # Hill exponents and activation/repression constants near the activator/repressor levels.
    for n in (3, 9, 15, 83):
        P[n] = rng.uniform(1.4, 2.7)
    P[2] = y[14] * loguni(rng, 0.5, 2.0)
    P[8] = y[14] * loguni(rng, 0.5, 2.0)
    P[82] = y[14] * loguni(rng, 0.5, 2.0)
    P[14] = y[19] * loguni(rng, 0.5, 2.0)

    # Removal of the four transcripts; their constitutive partners share these rates.
    removal(1, 4, 5, 6)
    removal(2, 10, 11, 12)
    removal(3, 16, 17, 18)
    removal(17, 84, 85, 86)
    # Removal of modified forms and of the other species with saturable removal.
    removal(6, 33, 34, 35, lo=0.03, hi=0.3)
    removal(7, 36, 37, 38)
    removal(10, 53, 54, 55)
    removal(11, 56, 57, 58)
    removal(13, 67, 68, 69)
    removal(15, 75, 76, 77, lo=0.03, hi=0.3)
    removal(16, 78, 79, 80, lo=0.2, hi=1.0)
    removal(18, 90, 91, 92, lo=0.05, hi=0.5)
    removal(19, 93, 94, 95, lo=0.05, hi=0.5)
    # Linear removal of the species without a saturable one.
    for k in (26, 32, 45, 52, 66, 74):
        P[k] = loguni(rng, 0.01, 0.1)

    # Back conversions (modified -> plain) and their constants.
    for iv, ik, src in ((22, 23, 6), (30, 31, 7), (41, 42, 10), (48, 49, 11), (62, 63, 13), (72, 73, 15)):
        P[ik] = y[src] * loguni(rng, 0.2, 2.0)
        P[iv] = loguni(rng, 0.05, 0.5) * y[src] / mm(y[src], P[ik])
    # Forward conversion constants.
    for ik, src in ((21, 4), (29, 5), (40, 8), (47, 9), (61, 12), (71, 14)):
        P[ik] = y[src] * loguni(rng, 0.2, 2.0)

    # Exchange and binding rates that are drawn.
    P[43] = loguni(rng, 0.02, 0.3)    # nuclear complex back to the cytoplasm
    P[51] = loguni(rng, 0.02, 0.3)    # activator complex dissociation
    P[24] = loguni(rng, 0.02, 0.3)    # complex dissociation
    P[65] = loguni(rng, 0.01, 0.1)    # activator back to protein 3
    P[89] = loguni(rng, 0.02, 0.3)    # nuclear protein 4 back to the cytoplasm
    # Constitutive transcripts: translation rates (their sources are solved below).
    for k in (100, 101, 102, 103):
        P[k] = loguni(rng, 0.05, 0.5)


def solve_rates(y, P):
    """The rates solved, one per equation, so that y* is a steady state in
    darkness."""
    # Conversions into the modified forms (eqs 6, 7, 10, 11, 13, 15).
    for fwd, kf, src, dst, back, kb, rv, rk, rc in (
            (20, 21, 4, 6, 22, 23, 33, 34, 35),
            (28, 29, 5, 7, 30, 31, 36, 37, 38),
            (39, 40, 8, 10, 41, 42, 53, 54, 55),
            (46, 47, 9, 11, 48, 49, 56, 57, 58),
            (60, 61, 12, 13, 62, 63, 67, 68, 69),
            (70, 71, 14, 15, 72, 73, 75, 76, 77)):
        out = P[back] * mm(y[dst], P[kb]) + P[rv] * mm(y[dst], P[rk]) + P[rc] * y[dst]
        P[fwd] = out / mm(y[src], P[kf])

    def net_conv(fwd, kf, src, back, kb, dst):
        return P[fwd] * mm(y[src], P[kf]) - P[back] * mm(y[dst], P[kb])

    # eq 16: binding of activator and nuclear complex.
    bind16 = P[51] * y[16] + P[78] * mm(y[16], P[79]) + P[80] * y[16]
    P[50] = bind16 / (y[14] * y[9])
    netbind = P[50] * y[14] * y[9] - P[51] * y[16]
    # eq 9: import of the complex.
    P[44] = (net_conv(46, 47, 9, 48, 49, 11) + P[43] * y[9] + netbind + P[52] * y[9]) / y[8]
    # eq 8: association of proteins 1 and 2.
    P[25] = (net_conv(39, 40, 8, 41, 42, 10) + P[24] * y[8] - P[43] * y[9] + P[44] * y[8]
             + P[45] * y[8]) / (y[4] * y[5])
    netcx = P[25] * y[4] * y[5] - P[24] * y[8]
    # eq 4, 5: translation of transcripts 1 and 2.
    P[19] = (net_conv(20, 21, 4, 22, 23, 6) + netcx + P[26] * y[4] - P[100] * y[20]) / y[1]
    P[27] = (net_conv(28, 29, 5, 30, 31, 7) + netcx + P[32] * y[5] - P[101] * y[21]) / y[2]
    # eq 14: import of protein 3 into the activator pool.
    P[64] = (net_conv(70, 71, 14, 72, 73, 15) + P[65] * y[14] + netbind + P[74] * y[14]) / y[12]
    # eq 12: translation of transcript 3.
    P[59] = (net_conv(60, 61, 12, 62, 63, 13) + P[64] * y[12] - P[65] * y[14] + P[66] * y[12]
             - P[102] * y[22]) / y[3]
    # eq 19, 18: nuclear import of protein 4 and translation of transcript 17.
    P[88] = (P[89] * y[19] + P[93] * mm(y[19], P[94]) + P[95] * y[19]) / y[18]
    P[87] = (P[88] * y[18] - P[89] * y[19] + P[90] * mm(y[18], P[91]) + P[92] * y[18]
             - P[103] * y[23]) / y[17]
    # eqs 1, 2, 3, 17: maximal transcription rates.
    P[1] = (P[4] * mm(y[1], P[5]) + P[6] * y[1]) / hill_act(y[14], P[2], P[3])
    P[7] = (P[10] * mm(y[2], P[11]) + P[12] * y[2]) / hill_act(y[14], P[8], P[9])
    P[13] = (P[16] * mm(y[3], P[17]) + P[18] * y[3]) / hill_act(P[14], y[19], P[15])
    P[81] = (P[84] * mm(y[17], P[85]) + P[86] * y[17]) / hill_act(y[14], P[82], P[83])
    # eqs 20-23: constant sources.
    P[96] = P[4] * mm(y[20], P[5]) + P[6] * y[20]
    P[97] = P[10] * mm(y[21], P[11]) + P[12] * y[21]
    P[98] = P[16] * mm(y[22], P[17]) + P[18] * y[22]
    P[99] = P[84] * mm(y[23], P[85]) + P[86] * y[23]


def make_candidate(rng):
    """Returns (P, ystar) with P[1..103] such that ystar is a steady state in darkness,
    or None when a solved rate came out non-positive."""
    P = [0.0] * (tm.N_PARAMS + 1)
    y = draw_states(rng)
    draw_free_parameters(rng, y, P)
    solve_rates(y, P)
    if min(P[1:]) <= 0:
        return None
    d = tm.rhs(y, P, 0.0)
    assert max(abs(v) for v in d[1:]) < 1e-9 * max(1.0, max(P[1:])), d
    return P, y


def jacobian(P, y, F=0.0):
    base = np.array(tm.rhs(y, P, F)[1:])
    J = np.zeros((tm.N_STATES, tm.N_STATES))
    for j in range(1, tm.N_STATES + 1):
        z = list(y)
        h = 1e-7 * max(abs(y[j]), 1e-3)
        z[j] += h
        J[:, j - 1] = (np.array(tm.rhs(z, P, F)[1:]) - base) / h
    return J


def scaled(P, s):
    """Every rate constant multiplied by s: the same cycle run s times faster."""
    Q = list(P)
    for k in tm.RATE_PARAMETERS:
        Q[k] *= s
    return Q


# --------------------------------------------------------------------------
# Measurements


def cycle_stats(t, x, t_from):
    """Peak times, mean period, its spread and the trough-to-peak ratio of a curve after t_from."""
    m = t >= t_from
    pk = [p for p in tm.peaks(t[m], x[m], "peak")]
    tr = [p for p in tm.peaks(t[m], x[m], "trough")]
    if len(pk) < 3 or len(tr) < 2:
        return None
    times = np.array([p[0] for p in pk])
    d = np.diff(times)
    return dict(peaks=times, period=float(d.mean()), spread=float(d.max() - d.min()),
                peak=float(max(p[1] for p in pk)), trough=float(min(p[1] for p in tr)),
                ratio=float(min(p[1] for p in pk) / max(max(p[1] for p in tr), 1e-300)))


def free_run(P, y0, level, hours, rtol=1e-8, atol=1e-10):
    sim = tm.Simulator(P, rtol=rtol, atol=atol)
    t, Y = sim.run(y0, 0.0, hours, level=level, dt=0.05)
    return t, Y


def screen_dd(P, y, hours=900.0):
    """Integrates a candidate in darkness from a point near its steady state.
    Returns the cycle statistics of transcript 3 (the repressed one) or None."""
    y0 = [v * (1.0 + 0.3 * math.sin(3.0 * i)) for i, v in enumerate(y[1:], start=1)]
    try:
        t, Y = free_run(P, y0, 0.0, hours, rtol=1e-6, atol=1e-9)
    except RuntimeError:
        return None
    if Y.min() <= 0:
        return None
    stats = {}
    for k in TRANSCRIPTS:
        s = cycle_stats(t, Y[k - 1], hours * 0.6)
        if s is None or s["spread"] > 0.02 * s["period"]:
            return None
        stats[k] = s
    periods = [stats[k]["period"] for k in TRANSCRIPTS]
    if max(periods) - min(periods) > 1e-3 * max(periods):
        return None
    return dict(period=periods[0], ratios=[stats[k]["ratio"] for k in TRANSCRIPTS], y_end=Y[:, -1])


def entrained_phase(t, x, t_from, period=24.0):
    pk = [p for p in tm.peaks(t, x, "peak") if p[0] >= t_from]
    return [(p[0] % period) for p in pk], pk


def check_candidate(P, y_end):
    """Full test of a rescaled candidate; returns the measurements or a reason for refusal."""
    res = {}
    # Constant darkness: period and stability from two starting points half a cycle apart.
    t, Y = free_run(P, y_end, 0.0, 40 * 24.0)
    if Y.min() <= 0:
        return None, "state not positive in darkness"
    dd = {k: cycle_stats(t, Y[k - 1], 25 * 24.0) for k in TRANSCRIPTS}
    if any(v is None for v in dd.values()):
        return None, "no cycle in darkness"
    T = dd[3]["period"]
    if not 23.0 <= T <= 25.5:
        return None, f"darkness period {T:.2f}"
    i_half = np.searchsorted(t, t[-1] - T / 2)
    t2, Y2 = free_run(P, Y[:, i_half], 0.0, 40 * 24.0)
    d2 = cycle_stats(t2, Y2[2], 25 * 24.0)
    if d2 is None or abs(d2["period"] - T) > 1e-3 or abs(d2["peak"] - dd[3]["peak"]) > 1e-4 * dd[3]["peak"]:
        return None, "second start reaches another cycle"
    res["dd_period"] = T
    res["dd"] = {k: dict(peak=dd[k]["peak"], trough=dd[k]["trough"], ratio=dd[k]["ratio"]) for k in TRANSCRIPTS}
    if min(dd[k]["ratio"] for k in TRANSCRIPTS) < 2.0:
        return None, "darkness amplitude below 2x"

    # Constant light.
    tl, YL = free_run(P, y_end, 1.0, 40 * 24.0)
    if YL.min() <= 0:
        return None, "state not positive in constant light"
    ll = {k: cycle_stats(tl, YL[k - 1], 25 * 24.0) for k in TRANSCRIPTS}
    if any(v is None for v in ll.values()) or any(v["spread"] > 0.01 * v["period"] for v in ll.values()):
        return None, "no cycle in constant light"
    # Amplitude must not be decaying: compare the late window with the one before.
    early = cycle_stats(tl, YL[2], 15 * 24.0)
    if early is None or ll[3]["ratio"] < 0.98 * min(early["ratio"], ll[3]["ratio"] * 1.02):
        return None, "light cycle decaying"
    res["ll_period"] = ll[3]["period"]
    res["ll"] = {k: dict(peak=ll[k]["peak"], trough=ll[k]["trough"], ratio=ll[k]["ratio"]) for k in TRANSCRIPTS}
    if min(ll[k]["ratio"] for k in TRANSCRIPTS) < 1.5:
        return None, "constant-light amplitude too small"

    # 12:12 light/dark from four phases of the free-running cycle.
    env = tm.make_env(cycling_end=1e9, constant_len=0.0)
    sim = tm.Simulator(P, rtol=1e-8, atol=1e-10)
    phases = []
    for q in range(4):
        i0 = np.searchsorted(t, t[-1] - q * T / 4)
        tt, YY = sim.run(Y[:, min(i0, len(t) - 1)], 0.0, 30 * 24.0, env=env, dt=0.05)
        if YY.min() <= 0:
            return None, "state not positive in light/dark"
        ph = {}
        for k in TRANSCRIPTS:
            late = [p for p in tm.peaks(tt, YY[k - 1]) if p[0] >= 20 * 24.0]
            if len(late) != 10:
                return None, f"transcript {k}: {len(late)} peaks in 10 light/dark days"
            d = np.diff([p[0] for p in late])
            if np.max(np.abs(d - 24.0)) > 0.01:
                return None, f"transcript {k} not entrained"
            # Peak phase after lights-on, on the circle.
            ph[k] = float(late[-1][0] % 24.0)
            tr = [p for p in tm.peaks(tt, YY[k - 1], "trough") if p[0] >= 20 * 24.0]
            ratio = min(p[1] for p in late) / max(p[1] for p in tr)
            if ratio < 2.0:
                return None, f"transcript {k}: light/dark amplitude {ratio:.2f}"
            if q == 0:
                res.setdefault("ld", {})[k] = dict(phase=ph[k], peak=float(late[-1][1]),
                                                   trough=float(min(p[1] for p in tr)), ratio=float(ratio))
        phases.append(ph)
        if q == 0:
            # The state at lights-on of the entrained cycle: the initial state of the example.
            i_on = np.searchsorted(tt, 29 * 24.0)
            res["y_on"] = [float(v) for v in YY[:, i_on]]
            res["min_state"] = float(YY[:, tt >= 20 * 24.0].min())
    for k in TRANSCRIPTS:
        spread = max(abs(((p[k] - phases[0][k] + 12) % 24) - 12) for p in phases)
        if spread > 0.01:
            return None, f"transcript {k}: entrained phase depends on the start ({spread:.2f} h)"
    return res, "ok"


def protocol_run(P, y0, rtol, atol, method, max_step=np.inf, record=False, stop_at_switches=False):
    """The example's protocol: 10 days 12:12, 5 days constant light, 3 days darkness.
    With record, returns the solver's own step points (as the program records them),
    either stepping across the light switches or stopping at each of them."""
    env = tm.make_env()
    sim = tm.Simulator(P, rtol=rtol, atol=atol, method=method)
    if not record:
        return sim.run(y0, 0.0, 432.0, env=env, dt=0.05)

    def fun(t, x):
        return tm.rhs([0.0] + x.tolist(), sim.P, tm.light(t, env))[1:]
    cuts = [0.0] + (tm.light_switches(env, 0.0, 432.0) if stop_at_switches else []) + [432.0]
    ts, ys, y = [], [], np.asarray(y0, dtype=float)
    for a, b in zip(cuts[:-1], cuts[1:]):
        F = tm.light(0.5 * (a + b), env) if stop_at_switches else None
        f = fun if F is None else (lambda t, x, F=F: tm.rhs([0.0] + x.tolist(), sim.P, F)[1:])
        sol = solve_ivp(f, (a, b), y, method=method, rtol=rtol, atol=atol, max_step=max_step)
        ts.append(sol.t[1:])
        ys.append(sol.y[:, 1:])
        y = sol.y[:, -1]
    return np.concatenate(ts), np.concatenate(ys, axis=1)


def step_peaks(t, x):
    """Peaks judged on the solver's step points only, as the program records them."""
    out = []
    last = 0
    for r in range(1, len(x)):
        d = 1 if x[r] > x[r - 1] else (-1 if x[r] < x[r - 1] else 0)
        if r >= 2 and d < last:
            out.append(t[r - 1])
        last = d
    return np.array(out)


def clock_checks(peak_times):
    """The example's clock checks on the peak times of one transcript in the protocol.
    Returns (day 4-10 spacings, peaks in constant light, peaks in final darkness) or a reason."""
    pk = np.asarray(peak_times)
    ld = pk[(pk >= 72) & (pk < 240)]
    ll = pk[(pk >= 240) & (pk < 360)]
    dd = pk[pk >= 360]
    if len(ld) < 6:
        return None, f"{len(ld)} peaks in days 4-10"
    d = np.diff(ld)
    if np.max(np.abs(d - 24.0)) > 1.0 or abs(d.mean() - 24.0) > 0.1:
        return None, f"peak spacing {np.round(d, 2)}"
    if len(ll) < 3 or len(dd) < 1:
        return None, f"peaks in constant light {len(ll)}, in final darkness {len(dd)}"
    return (d, len(ll), len(dd)), "ok"


def check_protocol(P, y0):
    """Checks the example protocol integrated loosely (the program's tolerances), once
    stepping across the light switches and once stopping at each: daily peaks 24 h apart
    in days 4-10, peaks in constant light and in the final darkness."""
    out = {}
    for stop in (False, True):
        t, Y = protocol_run(P, y0, 1e-2, 1e-3, "BDF", max_step=1.0, record=True, stop_at_switches=stop)
        if Y.min() <= 0:
            return None, "loose run leaves a state non-positive"
        for k in TRANSCRIPTS:
            c, why = clock_checks(step_peaks(t, Y[k - 1]))
            if c is None:
                return None, f"loose run: transcript {k}: {why}"
            if not stop:
                out[k] = dict(ld_spacing=[float(v) for v in c[0]], ll_peaks=c[1], dd_peaks=c[2])
            else:
                out[k]["ld_spacing_stopping"] = [float(v) for v in c[0]]
    return out, "ok"


def distinct(P, digits=6):
    vals = [float(f"{v:.{digits}g}") for v in P[1:]]
    return len(set(vals)) == len(vals)


def try_seed(seed):
    rng = np.random.default_rng(seed)
    c = make_candidate(rng)
    if c is None:
        return seed, None, "non-positive solved rate"
    P, y = c
    ev = np.linalg.eigvals(jacobian(P, y))
    unstable = [e for e in ev if e.real > 0]
    if not unstable or all(abs(e.imag) < 1e-9 for e in unstable):
        return seed, None, "stable steady state"
    s = screen_dd(P, y)
    if s is None:
        return seed, None, "no clean cycle in darkness"
    if min(s["ratios"]) < 2.2:
        return seed, None, f"small amplitude {min(s['ratios']):.2f}"
    # Rescale to the target free-running period.
    Q = scaled(P, s["period"] / TARGET_PERIOD)
    Q = [0.0] + [float(f"{v:.6g}") for v in Q[1:]]
    if not distinct(Q):
        return seed, None, "repeated values"
    res, why = check_candidate(Q, s["y_end"])
    if res is None:
        return seed, None, why
    prot, why = check_protocol(Q, res["y_on"])
    if prot is None:
        return seed, None, why
    res["loose_protocol"] = prot
    res["P"] = Q
    if res["min_state"] < 0.004:
        return seed, None, "a state comes near zero"
    if PROGRAM:
        w, why = program_robustness(PROGRAM, res, 10)
        if w is None:
            return seed, None, f"program: {why}"
        if w[0] > 0.06 or w[1] > 0.7:
            return seed, None, "program: daily peaks too loose"
        res["program"] = dict(worst_mean_deviation=w[0], worst_single_deviation=w[1])
    res["seed"] = seed
    res["ystar"] = y
    return seed, res, "ok"


def score(res):
    """Smaller is better: how far the loosely integrated daily peaks stray from 24 h
    (in the program when it was run), and how close any state comes to zero."""
    lp = res["loose_protocol"].values()
    worst_mean = max(abs(np.mean(v[key]) - 24.0) for v in lp for key in ("ld_spacing", "ld_spacing_stopping"))
    worst_step = max(abs(d - 24.0) for v in lp for key in ("ld_spacing", "ld_spacing_stopping") for d in v[key])
    s = worst_mean + 0.1 * worst_step + 0.005 / res["min_state"]
    if "program" in res:
        s += 2 * res["program"]["worst_mean_deviation"] + 0.2 * res["program"]["worst_single_deviation"]
    return s


PROGRAM = None


def _init_worker(program):
    global PROGRAM
    PROGRAM = program


def cmd_search(args):
    tm.check_equations()
    seeds = range(args.seed, args.seed + args.tries)
    found = []
    reasons = {}
    program = os.path.abspath(args.program) if args.program else None
    with Pool(args.jobs, initializer=_init_worker, initargs=(program,)) as pool:
        for seed, res, why in pool.imap_unordered(try_seed, seeds, chunksize=4):
            key = why.split(":")[0] if not why.startswith("small") else "small amplitude"
            if why.startswith("program"):
                key = why
            reasons[key] = reasons.get(key, 0) + 1
            if args.verbose and why not in ("non-positive solved rate", "stable steady state"):
                print(f"seed {seed}: {why}", flush=True)
            if res is not None:
                found.append(res)
    print("outcomes:", json.dumps(reasons, indent=1))
    if not found:
        print("no candidate passed")
        return 1
    found.sort(key=score)
    for r in found:
        print(f"seed {r['seed']}: score {score(r):.3f}, darkness {r['dd_period']:.3f} h, "
              f"constant light {r['ll_period']:.3f} h, lowest state {r['min_state']:.4f}"
              + (f", program: day 4-10 peak spacing off 24 h by {r['program']['worst_mean_deviation']:.3f} h "
                 f"on average, {r['program']['worst_single_deviation']:.2f} h at most" if "program" in r else ""))
    with open(args.params, "w") as f:
        json.dump(dict(chosen=found[0], others=found[1:]), f, indent=1)
    print(f"chose seed {found[0]['seed']}; written to {args.params}")
    return 0


def load(path):
    with open(path) as f:
        return json.load(f)["chosen"]


def fmt(v):
    """A value as plain decimal text (no exponent), six significant digits."""
    return np.format_float_positional(float(f"{v:.6g}"), trim="-")


ENV_VALUES = [24, 12, 0, 240, 120, 1, 1, 0, 0, 1, 72, 0, 1, 0, 0]
OPS = [1, 2, 3, 17, 14, 24, 26, 46]


def cmd_write(args):
    r = load(args.params)
    P, y0 = r["P"], r["y_on"]
    # The written values must give back the parameters that were checked.
    assert all(float(fmt(v)) == v for v in P[1:]), "parameters do not survive their text form"
    base = write_files(args.out, P, y0)
    print(f"wrote {base}.sts .prm .ldt .out .vals .int .ops")
    return 0


def read_vals(folder):
    """Parameter values and initial states as written in a description folder."""
    import tavrin_names as nm
    vals = {}
    with open(os.path.join(folder, "tavrin03_b.vals")) as f:
        for line in f:
            if "=" in line:
                k, v = line.strip().split("=", 1)
                vals[k] = float(v)
    P = [0.0] + [vals.get(n, 0.0) for n, _ in nm.PARAMETERS]
    y0 = [vals.get(n, 0.0) for n, _ in nm.STATES]
    return P, y0


def simulator(program):
    """The in-process simulator of the build that made `program` (BUILD/driver/vessimor):
    the Python package in BUILD/python/package, which runs the same code without a
    process and result files per run."""
    build = os.path.dirname(os.path.dirname(os.path.abspath(program)))
    package = os.path.join(build, "python", "package")
    if not os.path.isdir(os.path.join(package, "vessimor")):
        raise RuntimeError(f"no Python package in {package}: build the project first (scripts/build)")
    if package not in sys.path:
        sys.path.insert(0, package)
    import vessimor
    return vessimor


def run_set(program, folder):
    """Runs the description written in `folder` in-process; returns the result."""
    import warnings
    vm = simulator(program)
    with warnings.catch_warnings():
        warnings.simplefilter("error")  # a name that names nothing is a fault of write_files
        return vm.load(folder, search_path="").simulate()


def program_extrema(program, P, y0, env):
    """Runs the simulator with the environment values env; returns per transcript
    its peaks and troughs as arrays of (time, value) rows."""
    import tempfile
    import tavrin_names as nm
    with tempfile.TemporaryDirectory() as d:
        write_files(d, P, y0, env)
        r = run_set(program, d)
        out = {}
        for k in TRANSCRIPTS:
            name = nm.STATES[k - 1][0]
            pk, tr = r.peaks, r.troughs
            out[k] = (pk.loc[pk.output == name, ["time_h", "value"]].to_numpy(),
                      tr.loc[tr.output == name, ["time_h", "value"]].to_numpy())
        return out


def measure_program(program, P, y0):
    """The example's figures as the program itself produces them: free-running periods
    from 50-day runs in darkness and in constant light (peaks after day 25), and the
    phases, amplitudes and peak spacing of the protocol's light/dark days 4-10."""
    import tavrin_names as nm
    days = 50 * 24
    dark = [24, 12, 0, 0, 0, 1, 1, 0, 0, 1, days, 0, 1, 0, 0]
    light = [24, 12, 0, 0, days, 1, 1, 0, 0, 1, 0, 0, 1, 0, 0]
    runs = {"darkness": program_extrema(program, P, y0, dark),
            "constant light": program_extrema(program, P, y0, light),
            "12:12": program_extrema(program, P, y0, None)}
    print(f"with the program ({program}):")
    for label in ("darkness", "constant light"):
        per = []
        for k in TRANSCRIPTS:
            pk = runs[label][k][0]
            late = pk[pk[:, 0] >= days / 2, 0]
            per.append((late[-1] - late[0]) / (len(late) - 1))
        print(f"  free-running period, {label}: " + ", ".join(f"{p:.2f}" for p in per) + " h (transcripts 1 2 3 4)")
    print("| transcript | peak after lights-on, days 4-10 (h) | day 4-10 peak spacing, mean and range (h) "
          "| 12:12 trough..peak | darkness trough..peak | constant light trough..peak |")
    print("|---|---|---|---|---|---|")
    for k in TRANSCRIPTS:
        cells = []
        pk, tr = runs["12:12"][k]
        sel = pk[(pk[:, 0] >= 72) & (pk[:, 0] < 240)]
        gaps = np.diff(sel[:, 0])
        cells.append(f"{np.mean(sel[:, 0] % 24):.1f}")
        cells.append(f"{gaps.mean():.2f} ({gaps.min():.2f}..{gaps.max():.2f})")
        for label, a, b in (("12:12", 72, 240), ("darkness", days / 2, days), ("constant light", days / 2, days)):
            pk, tr = runs[label][k]
            p = pk[(pk[:, 0] >= a) & (pk[:, 0] < b), 1].mean()
            t = tr[(tr[:, 0] >= a) & (tr[:, 0] < b), 1].mean()
            cells.append(f"{t:.3g}..{p:.3g} (x{p / t:.1f})")
        print(f"| {nm.STATES[k - 1][0]} | " + " | ".join(cells) + " |")


def cmd_measure(args):
    """Measures the written example: periods, entrained phases, amplitudes, and the
    protocol run with the program's loose tolerances."""
    import tavrin_names as nm
    tm.check_equations()
    P, y0 = read_vals(args.folder)
    res, why = check_candidate(P, y0)
    if res is None:
        print("the example fails:", why)
        return 1
    prot, why = check_protocol(P, res["y_on"])
    print(f"free-running period, constant darkness: {res['dd_period']:.2f} h")
    print(f"free-running period, constant light:    {res['ll_period']:.2f} h")
    print("| state | 12:12 peak after lights-on (h) | 12:12 trough..peak | darkness trough..peak | constant light trough..peak |")
    print("|---|---|---|---|---|")
    for k in TRANSCRIPTS:
        ld, dd, ll = res["ld"][k], res["dd"][k], res["ll"][k]
        print(f"| {k} {nm.STATES[k - 1][0]} | {ld['phase']:.1f} | {ld['trough']:.3g}..{ld['peak']:.3g} (x{ld['ratio']:.1f}) "
              f"| {dd['trough']:.3g}..{dd['peak']:.3g} (x{dd['ratio']:.1f}) | {ll['trough']:.3g}..{ll['peak']:.3g} (x{ll['ratio']:.1f}) |")
    if prot is None:
        print("loose protocol run fails:", why)
        return 1
    if args.program:
        measure_program(os.path.abspath(args.program), P, y0)
    for k in TRANSCRIPTS:
        sp = prot[k]["ld_spacing"]
        print(f"loose protocol run, {nm.STATES[k - 1][0]}: day 4-10 peak spacing mean {np.mean(sp):.3f} h, "
              f"largest deviation {max(abs(v - 24) for v in sp):.2f} h; peaks in constant light {prot[k]['ll_peaks']}, "
              f"in final darkness {prot[k]['dd_peaks']}")
    return 0


def write_files(folder, P, y0, env=None):
    """Writes the seven description files of parameters P and initial state y0
    (and the example's protocol, or the environment values env)."""
    import tavrin_names as nm
    os.makedirs(folder, exist_ok=True)
    base = os.path.join(folder, "tavrin03_b")

    def lines(path, rows):
        with open(path, "w") as f:
            f.write("".join(row + "\n" for row in rows))
    lines(base + ".sts", [f"{i},{n},{d}" for i, (n, d) in enumerate(nm.STATES, start=1)])
    lines(base + ".prm", [f"{i},{n},{d}" for i, (n, d) in enumerate(nm.PARAMETERS, start=1)])
    lines(base + ".ldt", [f"{i},{n}" for i, n in enumerate(nm.ENVIRONMENT, start=1)])
    lines(base + ".out", [f"{i},{n},{d}" for i, (n, d) in enumerate(nm.OUTPUTS, start=1)])
    vals = [f"{n}={fmt(v)}" for (n, _), v in zip(nm.STATES, y0)]
    vals += [f"{n}={fmt(v)}" for (n, _), v in zip(nm.PARAMETERS, P[1:])]
    vals += [f"{n}={fmt(v)}" for n, v in zip(nm.ENVIRONMENT, env or ENV_VALUES)]
    lines(base + ".vals", vals)
    integrate = set(TRANSCRIPTS)
    lines(base + ".int", [" ".join("1" if (i == j and i in integrate) else "0" for j in range(1, 24))
                          for i in range(1, 24)])
    lines(base + ".ops", [str(k) for k in OPS])
    return base


def program_check(program, P, y0):
    """Runs the simulator on a set and applies the example's clock checks to its
    peaks; the states are recorded too, to see them stay positive.
    Returns (worst mean deviation, worst single deviation) of the day 4-10 peak
    spacing from 24 h, or a reason for refusal as a string."""
    import tempfile
    import tavrin_names as nm
    with tempfile.TemporaryDirectory() as d:
        base = write_files(d, P, y0)
        state_outputs = list(range(1, 20)) + [52, 56, 60, 64]
        with open(base + ".ops", "w") as f:
            f.write("".join(f"{k}\n" for k in sorted(set(OPS + state_outputs))))
        try:
            r = run_set(program, d)
        except Exception as e:  # a failed run refuses the set
            return f"program failed: {e}"
        for k in state_outputs:
            if r.timecourse[nm.OUTPUTS[k - 1][0]].min() <= 0:
                return f"state {nm.OUTPUTS[k - 1][0]} not positive"
        worst_mean = worst_step = 0.0
        for k in TRANSCRIPTS:
            name = nm.STATES[k - 1][0]
            c, why = clock_checks(r.peaks.loc[r.peaks.output == name, "time_h"].to_numpy())
            if c is None:
                return f"{name}: {why}"
            worst_mean = max(worst_mean, abs(c[0].mean() - 24.0))
            worst_step = max(worst_step, float(np.max(np.abs(c[0] - 24.0))))
        return worst_mean, worst_step


def program_robustness(program, r, variants, seed=3):
    """The program's clock checks from the entrained start and from starts disturbed
    by about 1 % (which shifts the solver's steps): the worst figures over all."""
    rng = np.random.default_rng(seed)
    worst = [0.0, 0.0]
    for v in range(variants):
        y0 = np.array(r["y_on"]) * (1.0 if v == 0 else np.exp(rng.normal(0, 0.01, tm.N_STATES)))
        o = program_check(program, r["P"], list(y0))
        if isinstance(o, str):
            return None, o
        worst = [max(worst[0], o[0]), max(worst[1], o[1])]
    return worst, "ok"


def cmd_rank(args):
    """Runs the program on every found set and reports how the day 4-10 peaks keep 24 h."""
    with open(args.params) as f:
        d = json.load(f)
    for r in [d["chosen"]] + d["others"]:
        w, why = program_robustness(os.path.abspath(args.program), r, args.variants)
        if w is None:
            print(f"seed {r['seed']}: fails: {why}")
        else:
            print(f"seed {r['seed']}: worst mean deviation {w[0]:.3f} h, worst single {w[1]:.2f} h")
    return 0


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    sub = ap.add_subparsers(dest="cmd", required=True)
    s = sub.add_parser("search", help="search a parameter set")
    s.add_argument("--seed", type=int, default=1)
    s.add_argument("--tries", type=int, default=2000)
    s.add_argument("--jobs", type=int, default=max(1, (os.cpu_count() or 2) - 1))
    s.add_argument("--params", default=DEFAULT_JSON)
    s.add_argument("--verbose", action="store_true")
    s.add_argument("--program", help="the built vessimor, to run every passing set through it too")
    w = sub.add_parser("write", help="write the description files of the chosen set")
    w.add_argument("--params", default=DEFAULT_JSON)
    w.add_argument("--out", default=os.path.join(HERE, "..", "examples", "tavrin03_b"))
    m = sub.add_parser("measure", help="measure the example as written in a description folder")
    m.add_argument("--folder", default=os.path.join(HERE, "..", "examples", "tavrin03_b"))
    m.add_argument("--program", help="the built vessimor, to measure the example with it too")
    k = sub.add_parser("rank", help="run the program on every found set")
    k.add_argument("--params", default=DEFAULT_JSON)
    k.add_argument("--program", default=os.path.join(HERE, "..", "build", "driver", "vessimor"))
    k.add_argument("--variants", type=int, default=20)
    args = ap.parse_args()
    return {"search": cmd_search, "write": cmd_write, "measure": cmd_measure, "rank": cmd_rank}[args.cmd](args)


if __name__ == "__main__":
    sys.exit(main())
