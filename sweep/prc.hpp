#pragma once
// Phase response curve to a light pulse.
//
// Every run is entrained for a number of cycles under the base's light/dark
// cycle, released into constant darkness at a lights-on, and (but for the
// control) given one light pulse. Circadian time comes from the control:
// CT 0 of the pulse day is the release plus whole cycles of the control's
// free-running period tau, and CT c lies c * tau / 24 hours later; a
// pulse's time is its onset. The shift of a pulsed run is how much earlier
// its marker peaks come than the control's from `window_from` to
// `window_to` cycles after the pulse (advances positive), in circadian
// hours wrapped to (-12, 12].
//
// Pulse times may also be given in hours after the release. That is what a
// damped clock takes (one whose rhythm dies out in constant darkness, as
// below a Hopf point): it has no free-running period, so no circadian time.
// Its shift is measured the same way, against the unpulsed control's
// damped peaks: each pulsed peak against the control's nearest, wrapped to
// half the control's peak spacing there, the window's cycles being the
// damped rhythm's (the control's mean peak spacing in the darkness); ct,
// shift_ct and new_phase_ct stay empty, and the resetting type is
// undetermined.
//
// The phase transition curve (new phase = CT + shift, modulo 24) tells the
// type of resetting: its winding number over the cycle is 1 for type 1
// (weak) resetting, 0 for type 0 (strong).
#include "driver/api.hpp"
#include "sweep/progress.hpp"
#include "sweep/table.hpp"

#include <cstddef>
#include <optional>
#include <string>
#include <vector>

namespace vess::sweep {

struct PrcOptions {
    std::string output;                // marker output; empty: the first recorded one
    double entrain_cycles = 10;        // light/dark cycles before the release
    double pulse_hours = 1.0;          // pulse duration
    std::optional<double> pulse_level; // unset: the base's light level
    std::vector<double> ct;            // circadian times of the pulses; empty: 0, 1, ..., 23
    std::vector<double> hours;         // or the onsets in hours after the release (a damped clock's)
    double dark_cycles = 1;            // free-running cycles from the release to CT 0 of the pulse day
    double window_from = 3;            // shifts measured on the peaks from this many cycles
    double window_to = 6;              // ... to this many after the pulse
    RunOptions run;                    // solver options (set to experiment_run_options() by default)
    std::size_t threads = 0;           // 0: every core
    PrcOptions();
};

struct PrcRow {
    std::string id;
    double ct = 0;              // circadian time of the pulse onset; NaN for a damped clock
    double onset_h = 0;         // hour of the onset in the run
    double after_release_h = 0; // hours of the onset after the release into darkness
    std::string status;         // "ok" or why the point has no shift
    double shift_h = 0;         // phase shift in hours (advance positive); NaN unless ok
    double shift_ct = 0;        // the same in circadian hours, in (-12, 12]
    double new_phase_ct = 0;    // ct + shift_ct in [0, 24): the phase transition curve
    double spread_h = 0;        // largest minus smallest shift of single peaks in the window
    std::size_t cycles = 0;     // peaks the shift rests on
};

struct PrcResult {
    double period_h = 0;  // the control's free-running period; NaN for a damped clock
    double release_h = 0; // start of the constant darkness
    double ct0_h = 0;     // hour of CT 0 of the pulse day; NaN for a damped clock
    std::string damped;   // why the control does not free-run; empty when it does
    std::vector<PrcRow> rows;
    double winding = 0;      // of the phase transition curve; NaN when the grid cannot tell
    int resetting_type = -1; // 1, 0, or -1 when undetermined
    Table table;             // the table as write_prc writes it
};

// Runs the control and one run per pulse (in-process, on threads); a point
// whose run fails gets its message as status and the others go on.
// InputError for options that cannot work (an output that is not recorded,
// a control that does not oscillate, a window past the run).
PrcResult run_prc(const Description& base, const PrcOptions& options, Progress* progress = nullptr);

// Winding number of the phase transition curve of the ok rows: the sum of
// its steps from one pulse to the next (each wrapped to half a cycle, the
// last back to the first a cycle later) over 24. NaN with fewer than four
// points or a gap over 6 circadian hours between neighbours (a wider gap
// could hide a whole turn).
double winding_number(const std::vector<PrcRow>& rows);

// The columns the PRC adds to a sweep row, with their types.
std::vector<Column> prc_columns();

// "type 1", "type 0" or "undetermined".
std::string resetting_text(const PrcResult& result);

// The infinitesimal PRC: the free-running cycle's phase response to the
// light level, Z(t)^T df/d(level) (orbit/sensitivity.hpp), at the options'
// circadian times as the PRC's control defines them (the cycle's time of
// each CT from the control's late peaks), in hours of advance per (level x
// hour) of light: a short pulse of level L and d hours shifts by about
// iprc_h L d.
struct IprcRow {
    double ct = 0;
    double cycle_h = 0; // hours after the marker's peak on the free-running cycle
    double iprc_h = 0;  // hours of advance per (level x hour)
    double iprc_ct = 0; // the same in circadian hours
};
struct IprcResult {
    double period_h = 0;         // the free-running cycle's
    double control_period_h = 0; // the control's, which the circadian times use
    double ct0_h = 0;
    std::vector<IprcRow> rows;
    Table table;
};
// InputError as run_prc; InputError naming the pulsed PRC when the base has
// no free-running limit cycle.
IprcResult run_iprc(const Description& base, const PrcOptions& options);

} // namespace vess::sweep
