#!/usr/bin/python3
"""vessimor's answer checked with scipy: the bundled model's right-hand side
integrated by scipy's Radau at a relative tolerance of 1e-10, stopped and
restarted at every switch of the light schedule, against vessimor's own
solver at the same tolerance. Prints the largest difference of
transcript1's peak times and of the states at the end.

Run from the build tree:  PYTHONPATH=build/python/package /usr/bin/python3 examples/python/scipy_check.py
"""
import numpy as np
from scipy.integrate import solve_ivp

import vessimor

OUTPUT = "transcript1"


def scipy_peaks(d, rtol=1e-10, atol=1e-12):
    """Peak times of `OUTPUT` (a state of the model) and the final state."""
    k = list(d.states).index(OUTPUT)

    def falling(t, y):
        return d.rhs(t, y)[k]

    falling.direction = -1
    edges = [0.0, *d.switch_times(), d.protocol.tmax]
    y, peaks = d.y0, []
    for a, b in zip(edges[:-1], edges[1:]):
        sol = solve_ivp(d.rhs, (a, b), y, method="Radau", jac=d.jacobian, vectorized=True, rtol=rtol, atol=atol,
                        events=falling)
        peaks.extend(sol.t_events[0])
        y = sol.y[:, -1]
    return np.array(peaks), y


def vessimor_peaks(result, output=OUTPUT):
    """Peak times of a recorded output, each refined by the maximum of a
    quartic through the five recorded steps around it."""
    t, x = result.time, result.output(output)
    at = np.where((x[1:-1] > x[:-2]) & (x[1:-1] >= x[2:]))[0] + 1
    out = []
    for k in at[(at >= 2) & (at < len(t) - 2)]:
        p = np.polynomial.Polynomial.fit(t[k - 2:k + 3], x[k - 2:k + 3], 4)
        roots = p.deriv().roots()
        roots = roots[np.isreal(roots)].real
        out.append(roots[np.argmin(abs(roots - t[k]))])
    return np.array(out)


def main():
    d = vessimor.load()
    ours = d.simulate(reltol=1e-10, abstol=1e-12)
    theirs, y_end = scipy_peaks(d)
    mine = vessimor_peaks(ours)
    nearest = np.array([mine[np.argmin(abs(mine - p))] for p in theirs])
    print(f"{OUTPUT}: {len(theirs)} peaks by scipy's Radau, {len(mine)} by vessimor")
    print(f"largest difference of the peak times: {np.abs(nearest - theirs).max():.2e} h")
    final = np.array([ours.output(name)[-1] for name in ours.outputs if name in d.states])
    index = [list(d.states).index(name) for name in ours.outputs if name in d.states]
    print(f"largest relative difference of the recorded states at t = {ours.tmax:g} h: "
          f"{np.max(np.abs(final - y_end[index]) / np.abs(y_end[index])):.2e}")


if __name__ == "__main__":
    main()
