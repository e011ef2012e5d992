#pragma once
// Clock figures of every output in every protocol phase: period, phase,
// amplitude, damping and what kind of rhythm it is.
//
//     vess::RunResult r = vess::run(vess::load_description("my-model"));
//     for (const auto& f : vess::analysis::analyse(r))
//         if (f.period_h) std::printf("%s %s %.2f h\n", f.output.c_str(), f.segment.c_str(), *f.period_h);
//
// The first cycle of each phase is a transient and is left out of every
// figure: the figures rest on the markers from one cycle after the start of
// the phase on (one light/dark period under cycling, the median interval of
// the phase's peaks in constant conditions).
#include "analysis/markers.hpp"
#include "analysis/periodogram.hpp"
#include "analysis/record.hpp"
#include "driver/api.hpp" // Schedule

#include <cstddef>
#include <optional>
#include <string>
#include <vector>

namespace vess {
class RunResult;
}

namespace vess::analysis {

struct Options {
    MarkerOptions markers;
    PeriodogramOptions periodogram;
    // Limit cycle: the amplitude of the last full cycle within this fraction
    // of the first's, and the standard deviation of the peak intervals
    // within this fraction of their mean.
    double amplitude_tolerance = 0.05;
    double period_tolerance = 0.03;
    // Also a limit cycle: the amplitude changes by less than this fraction
    // per cycle over the last four full cycles (settled by the end).
    double settle_tolerance = 0.01;
    // Entrained under light/dark cycling: the period within this many hours
    // of the cycle period, and the peak phase drifting by less than this many
    // hours per cycle, judged only over an analysed stretch of at least this
    // many cycles (the fewest the entrainment sweep judges on: fewer cannot
    // tell a slow slip from entrainment); over fewer, undetermined.
    double entrainment_period = 0.1;
    double entrainment_drift = 0.1;
    double entrainment_cycles = 10;
};

enum class RhythmClass {
    none,        // too few cycles to tell
    limit_cycle, // amplitude and period steady (or settled by the end)
    damped,      // amplitude falling, or the oscillation dies out
    steady,      // no prominent peaks
    irregular,   // peaks without a steady period or amplitude
    negative,    // a state went below 0 in or before the segment: no concentration, so no rhythm
};
// "limit-cycle", "damped", "steady", "irregular", "negative-state"; "" for
// none.
const char* class_name(RhythmClass c);

// The figures of one output in one segment. Unset: the figure cannot be
// had (too few markers, no lights-on, not under cycling).
struct Figures {
    std::string output;
    Segment segment;
    double analysed_from = 0.0;  // start of the stretch after the transient
    std::size_t cycles = 0;      // peak-to-peak intervals behind the period
    std::size_t peaks = 0;       // peaks behind the phase and amplitude
    std::size_t full_cycles = 0; // trough-peak-trough cycles behind the damping
    std::optional<double> period_h, period_sd_h;
    std::optional<double> crossing_period_h; // from the mid-level upward crossings
    std::optional<double> ls_period_h;
    // Peak time after lights-on: under cycling modulo the cycle period; in
    // constant conditions after the last lights-on, modulo the phase's own
    // period, also in circadian time (hours * 24 / period).
    std::optional<double> peak_phase_h, peak_phase_sd_h, peak_ct;
    std::optional<double> phase_drift_h; // per cycle, under cycling
    std::optional<double> mean_peak, mean_trough;
    std::optional<double> amplitude, relative_amplitude, damping;
    RhythmClass rhythm = RhythmClass::none;
    std::optional<bool> entrained; // under cycling only, over entrainment_cycles or more
};

// Figures of every series in every segment of the record: one entry per
// series and segment, series in record order, segments in time order. A
// segment that ends after a state went below 0 is classed negative, with
// no entrainment: its figures describe no concentration.
std::vector<Figures> analyse(const Record& record, const Options& options = {});
std::vector<Figures> analyse(const RunResult& result, const Options& options = {});

// The figures of one series over one segment.
Figures analyse_series(std::span<const double> time, std::span<const double> values, const Schedule& schedule,
                       const Segment& segment, const Options& options = {});

// Circular mean and circular standard deviation of angles given as values
// modulo `period`, in the same units; the mean lies in [0, period).
struct CircularStats {
    double mean = 0.0;
    double sd = 0.0;
};
CircularStats circular_stats(std::span<const double> values, double period);

} // namespace vess::analysis
