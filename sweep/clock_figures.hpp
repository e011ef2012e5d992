#pragma once
// The clock figures of a description on the PRC control's protocol: entrained
// for `entrain_cycles` of its own light/dark cycle, released into constant
// darkness at a lights-on, no pulse. On the marker's refined peaks:
//   period_h            mean peak spacing from `window_from` to `window_to`
//                       cycles (of the base's T) after the release;
//   relative_amplitude  (mean peak - mean trough) / (mean peak + mean trough)
//                       over the same window;
//   phase_h             circular mean of the peak times after lights-on over
//                       the last `phase_cycles` entrained cycles, in [0, T).
#include "driver/api.hpp"

#include <cstddef>
#include <limits>
#include <span>
#include <string>
#include <vector>

namespace vess::sweep {

struct ClockProtocol {
    std::string output;         // marker output; empty: the first recorded one
    double entrain_cycles = 10; // light/dark cycles before the release
    double window_from = 3;     // darkness cycles the period and amplitude are measured on:
    double window_to = 10;      // from this many after the release to this many
    double phase_cycles = 3;    // last entrained cycles the phase is measured on
    double dark_h = 0;          // length of the darkness; 0: window_to + 1.5 cycles of T
    RunOptions run;             // experiment_run_options() by default
    ClockProtocol();
};

struct ClockFigures {
    std::string status = "ok"; // or why a figure is missing (the run's error, no rhythm)
    double period_h = std::numeric_limits<double>::quiet_NaN();
    double relative_amplitude = std::numeric_limits<double>::quiet_NaN();
    double phase_h = std::numeric_limits<double>::quiet_NaN();
    std::size_t cycles = 0; // darkness peaks the period rests on
};

// The environment overrides that lay the protocol's schedule over `base`
// (cycle end at the release, the darkness, no constant light, no pulse),
// and the hour of the release. InputError when the base has no light/dark
// cycle to release from, or options that cannot work.
struct ProtocolSchedule {
    std::vector<Override> overrides;
    double release_h = 0;
};
ProtocolSchedule protocol_schedule(const Description& base, const ClockProtocol& protocol);

// The figures of a finished protocol run of output `k` (1-based) released
// at `release_h`. Never throws for a run without rhythm: the status says so.
ClockFigures clock_figures(const RunResult& run, std::size_t k, double release_h,
                           const ClockProtocol& protocol);

// Runs `base` with `overrides` (parameters, say) on the protocol and
// measures it. A failing run's message becomes the status; InputError only
// for bad options or names.
ClockFigures measure_clock_figures(const Description& base, std::span<const Override> overrides,
                                   const ClockProtocol& protocol = {});

} // namespace vess::sweep
