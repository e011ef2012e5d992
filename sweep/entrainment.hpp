#pragma once
// Entrainment range (the Arnold tongue): a grid of light/dark cycle periods
// T x light levels x photoperiods, each run for a number of cycles of its
// own T from the base's initial state and judged on its last cycles:
// entrained 1:1 when the marker's peaks come once per cycle with a mean
// spacing within `period_tolerance_h` of T and their time after lights-on
// drifts by less than `drift_tolerance_h` per cycle. Where entrained, the
// phase angle of entrainment is the marker's mean peak time after
// lights-on.
#include "driver/api.hpp"
#include "sweep/progress.hpp"
#include "sweep/table.hpp"

#include <cstddef>
#include <string>
#include <vector>

namespace vess::sweep {

struct EntrainmentOptions {
    std::string output;                 // marker output; empty: the first recorded one
    // Axes as LO:HI:N or V1,V2,...; a factor "*f" is relative to the
    // free-running period (periods), the base's light level (levels) and
    // the base's fraction of light in the cycle (photoperiods).
    std::string periods = "*0.8:*1.2:9"; // cycle periods T, hours
    std::string levels = "*1";           // light levels
    std::string photoperiods = "*1";     // fraction of each cycle that is light
    double cycles = 30;                  // cycles of T per run
    double judge_cycles = 6;             // the last cycles the point is judged on
    double period_tolerance_h = 0.1;
    double drift_tolerance_h = 0.1;      // per cycle
    RunOptions run;                      // set to experiment_run_options() by default
    std::size_t threads = 0;
    EntrainmentOptions();
};

struct EntrainmentRow {
    std::string id;
    double period_h = 0;        // T
    double level = 0;
    double light_fraction = 0;
    std::string status;         // "ok" or the run's failure
    bool entrained = false;
    double marker_period_h = 0; // mean peak spacing in the judged cycles; NaN without two peaks
    double phase_h = 0;         // mean peak time after lights-on, [0, T); NaN unless entrained
    double drift_h = 0;         // change of the peak time after lights-on per cycle; NaN without two peaks
    std::size_t peaks = 0;      // peaks in the judged cycles
};

struct EntrainmentResult {
    double free_running_h = 0; // in constant darkness
    std::vector<EntrainmentRow> rows;
    Table table;               // the table as the command writes it
};

EntrainmentResult run_entrainment(const Description& base, const EntrainmentOptions& options,
                                  Progress* progress = nullptr);

} // namespace vess::sweep
