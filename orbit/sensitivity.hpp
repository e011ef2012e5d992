#pragma once
// The clock figures of a description from its orbits, with their
// derivatives in every parameter at once (orbit/adjoint.hpp):
//   period     the free-running limit cycle's period in constant darkness,
//              dT/dp = -integral over the cycle of Z^T df/dp (Z the phase
//              response, Z^T f = 1);
//   amplitude  (peak - trough) / (peak + trough) of a marker output over
//              that cycle; the peak's and the trough's values move with the
//              cycle's periodic sensitivity, read by adjoints that jump by
//              the output's gradient at the extreme (projected off Z, so
//              the period's change, which moves no extreme value, drops
//              out);
//   phase      the marker's peak time after lights-on on the orbit
//              entrained by the light/dark cycle (the fixed point of the
//              map over one cycle): ġ = 0 there, so dt*/dp = -(c^T s(t*) +
//              dġ/dp) / g̈ with c the gradient of ġ and s the orbit's
//              periodic sensitivity, read by an adjoint that jumps by c.
// Every derivative is computed twice, at the tight tolerances and at a
// looser pair; their difference is the error estimate (the looser result's
// own error, which bounds the tighter one's where the results converge).
// A parameter no equation reads, and no output, gets 0 exactly.
#include "orbit/adjoint.hpp"
#include "runtime/error.hpp"

#include <cstddef>
#include <limits>
#include <span>
#include <string>
#include <vector>

namespace vess::orbit {

// The base has no free-running limit cycle (its rhythm settles in
// darkness), or does not entrain to its light/dark cycle.
class NoCycleError : public InputError {
public:
    using InputError::InputError;
};

struct ClockSetup {
    std::size_t marker = 1;              // 1-based output the figures are read on
    double cycle_period = 24;            // the light/dark cycle: hours,
    double light_hours = 12;             // hours of light from lights-on,
    double light_level = 1;              // level of the light
    std::vector<std::size_t> parameters; // 1-based; empty: all
    IntegrationTolerances tolerances = {1e-9, 1e-11};
    IntegrationTolerances check = {1e-7, 1e-9}; // the second computation
    std::size_t threads = 0;                    // 0: every core
    double settle_cycles = 12; // loose cycles run from the initial state before the Newton solves
};

struct FigureDerivatives {
    double value = std::numeric_limits<double>::quiet_NaN();
    std::vector<double> derivative, error; // d figure / d p, one per parameter
};

struct ClockSensitivity {
    std::vector<std::size_t> parameters; // 1-based, in the order of the derivatives
    FigureDerivatives period;            // hours
    FigureDerivatives phase;             // hours after lights-on
    FigureDerivatives amplitude;         // relative amplitude
    double peak = 0, trough = 0;         // the marker's extremes over the free-running cycle
    std::size_t cycle_steps = 0, entrained_steps = 0;
};

// A guess of the free-running limit cycle: a state near it and its period.
struct CycleStart {
    Vec state;
    double period = 0;
};

// A run from the initial state in darkness for `settle_cycles` of 24 h (at
// least 5), loose: its last cycle as the guess. NoCycleError when the
// rhythm settles.
CycleStart settle_free(const Description& description, std::span<const Override> overrides,
                       std::size_t marker, double settle_cycles = 12);

// The free-running limit cycle in darkness by Newton on its shooting
// equations (orbit/cycle.hpp) from `start` (or a settling run), sampled
// on the solver's steps, with its monodromy. NoCycleError when there is no
// stable cycle near the guess.
Orbit free_cycle(const Description& description, std::span<const Override> overrides, std::size_t marker,
                 const IntegrationTolerances& tolerances, const CycleStart* start = nullptr,
                 double settle_cycles = 12);

// A light/dark cycle from lights-on: `light_hours` at `level`, then dark
// to `period`.
struct LightDark {
    double period = 24, light_hours = 12, level = 1;
};

// The state at lights-on after at most `settle_cycles` loose cycles from
// the initial state: fewer (three at least) once the distance left, judged
// by how fast the cycles' changes shrink, is below the run's tolerance.
Vec settle_entrained(const Description& description, std::span<const Override> overrides,
                     const LightDark& cycle, double settle_cycles = 12);

// The orbit entrained by the light/dark cycle, from lights-on at t = 0: the
// fixed point of the map over one cycle by Newton (orbit/forced.hpp) from
// `start` (or a settling run), its monodromy and its steps split at the
// switch to darkness. NoCycleError when there is no stable fixed point.
Orbit entrained_orbit(const Description& description, std::span<const Override> overrides,
                      const LightDark& cycle, const IntegrationTolerances& tolerances,
                      const Vec* start = nullptr, double settle_cycles = 12);

// The solution over one cycle from a state on (or near) an orbit, as an
// orbit with the flow's monodromy: the second computation's orbits, from
// the first's states at the looser tolerances (not closed again, so that
// their own integration error shows).
Orbit orbit_through(const Description& description, std::span<const Override> overrides, const Vec& state,
                    double period, const IntegrationTolerances& tolerances);
Orbit orbit_through(const Description& description, std::span<const Override> overrides, const Vec& state,
                    const LightDark& cycle, const IntegrationTolerances& tolerances);

// The time of the highest peak of output `marker` on the orbit, in [0, period).
double peak_time(const Orbit& orbit, std::size_t marker);
// The time of the lowest trough.
double trough_time(const Orbit& orbit, std::size_t marker);

ClockSensitivity clock_sensitivity(const Description& description, std::span<const Override> overrides,
                                   const ClockSetup& setup);

// The infinitesimal phase response to light: Z(t)^T df/d(light level)
// over the free-running cycle in darkness, in hours of advance per (level
// x hour) of light; t = 0 at the marker's peak.
struct LightResponse {
    double period = 0;
    double peak = 0; // the marker's peak on `cycle`, whose time starts elsewhere
    std::vector<double> t, response;
    Orbit cycle;
    Adjoints z;
    double at(double time) const; // Z^T df/dL at `time` of the cycle
};
LightResponse light_response(const Description& description, std::span<const Override> overrides,
                             std::size_t marker, const IntegrationTolerances& tolerances = {1e-10, 1e-12});

} // namespace vess::orbit
