#pragma once
// Entrainment range (the Arnold tongue): a grid of light/dark cycle periods
// T x light levels x photoperiods, each run from the base's initial state
// for a number of cycles of its own T and judged on its last
// `judge_cycles` (at least 10):
//   yes           entrained 1:1: one marker peak per cycle, their mean
//                 spacing within `period_tolerance_h` of T, and their time
//                 after lights-on moving by at most `phase_tolerance_h` from
//                 the first cycle of the window to the last (a total, robust
//                 to the marker's cycle-to-cycle noise at a light switch),
//                 and by no more over the last half of the run (so that a
//                 slow slip caught at its slowest is not taken for
//                 entrainment);
//   no            the peak time after lights-on still moves by a quarter of
//                 a cycle or more over the last half of the run (the rhythm
//                 slips through the cycle), or the marker has no rhythm;
//   undetermined  neither at `max_cycles`.
// A point neither yes nor no is run again for twice the cycles, until
// `max_cycles`: near the edges of the range the phase converges over tens
// of cycles. Where entrained, the phase angle of entrainment is the
// marker's mean peak time after lights-on.
//
// A damped clock (its rhythm dies out in constant darkness, as below a Hopf
// point) is judged the same way: a driven damped oscillator follows the
// light cycle where the map over one cycle has a stable fixed point. It has
// no free-running period, so its cycle periods must be given in hours (not
// as factors "*f"), and free_running_h is NaN.
#include "driver/api.hpp"
#include "sweep/progress.hpp"
#include "sweep/table.hpp"

#include <cstddef>
#include <limits>
#include <string>
#include <vector>

namespace vess::sweep {

struct EntrainmentOptions {
    std::string output; // marker output; empty: the first recorded one
    // Axes as LO:HI:N or V1,V2,...; a factor "*f" is relative to the
    // free-running period (periods), the base's light level (levels) and
    // the base's fraction of light in the cycle (photoperiods).
    std::string periods = "*0.8:*1.2:9"; // cycle periods T, hours
    std::string levels = "*1";           // light levels
    std::string photoperiods = "*1";     // fraction of each cycle that is light
    double cycles = 40;                  // cycles of T of a point's first run
    double max_cycles = 160;             // longest run (doubling from `cycles`)
    double judge_cycles = 10;            // the last cycles a point is judged on
    double period_tolerance_h = 0.01;
    double phase_tolerance_h = 0.1; // over the judged cycles
    RunOptions run;                 // set to experiment_run_options() by default
    bool orbit_verdict = true;      // judge each point by its forced orbit (else by the run's drift alone)
    // Also the edges of the 1:1 range in T at each light level and
    // photoperiod of the grid, from the forced orbit continued in T over
    // the grid's periods (located to 0.001 h).
    bool edges = false;
    std::size_t threads = 0;
    EntrainmentOptions();
};

struct EntrainmentRow {
    std::string id;
    double period_h = 0; // T
    double level = 0;
    double light_fraction = 0;
    std::string status;         // "ok" or the run's failure
    bool entrained = false;     // verdict "yes"
    std::string verdict;        // "yes", "no", "undetermined" (empty when the run failed)
    double marker_period_h = 0; // mean peak spacing in the judged cycles; NaN without two peaks
    double phase_h = 0;         // mean peak time after lights-on, [0, T); NaN unless entrained
    double phase_change_h = 0;  // change of the peak time after lights-on over the judged cycles
    double late_change_h = 0;   // the same over the last half of the run
    std::size_t peaks = 0;      // peaks in the judged cycles
    double cycles = 0;          // cycles of T the verdict rests on
    std::string drift_verdict;  // the run's own verdict from its drift ("yes", "no", "undetermined")
    double orbit_max_multiplier =
        std::numeric_limits<double>::quiet_NaN(); // of the stable forced orbit found
};

// The 1:1 range at one light level and photoperiod from the continuation.
struct EntrainmentEdgesRow {
    double level = 0, light_fraction = 0;
    double lower = std::numeric_limits<double>::quiet_NaN(); // T, hours; NaN: none inside the grid's periods
    double upper = std::numeric_limits<double>::quiet_NaN();
    std::string lower_kind, upper_kind; // "LP" (a fold) or "NS" (a torus point)
    std::string note;                   // why there are none, when there are none
};

struct EntrainmentResult {
    double free_running_h = 0; // in constant darkness; NaN for a damped clock
    std::string damped;        // why the clock does not free-run; empty when it does
    std::vector<EntrainmentRow> rows;
    std::vector<EntrainmentEdgesRow> edges; // with EntrainmentOptions::edges
    Table table;                            // the table as the command writes it
};

// The columns the entrainment experiment adds to a sweep row, with their
// types.
std::vector<Column> entrainment_columns();

EntrainmentResult run_entrainment(const Description& base, const EntrainmentOptions& options,
                                  Progress* progress = nullptr);

} // namespace vess::sweep
