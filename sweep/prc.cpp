/*
 * Measures how far a light pulse shifts a clock, as a curve over the time of the pulse. An
 * unpulsed control comes first: its release hour, peaks, period and CT 0 place the pulses and
 * serve as the reference for the shifts. run_prc then sweeps one run per pulse, PrcAnalysis
 * compares each run's peaks with the control's, and the finished table is read back into rows and
 * a type of resetting. run_iprc uses the same control but takes its values from the cycle's light
 * response instead of pulsed runs. For a damped control the period and CT 0 stay NaN, and later
 * steps test for that.
 */
#include "sweep/prc.hpp"

#include "orbit/sensitivity.hpp"
#include "sweep/clock_figures.hpp"
#include "sweep/command.hpp"
#include "sweep/design.hpp"
#include "sweep/experiments.hpp"
#include "sweep/hash.hpp"
#include "sweep/sweep.hpp"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <limits>

namespace vess::sweep {

// Starts from the experiments' tolerances, so a caller that fills in the options itself gets them
// too, not only the subcommand.
PrcOptions::PrcOptions() : run(experiment_run_options()) {}

namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// The unpulsed control and the clock it sets: the runs' schedule, the
// release into darkness, the control's peaks and free-running period, and
// CT 0 of the pulse day; for a damped clock no period and no CT 0, and a
// window's cycles are those of its damped rhythm.
struct Control {
    ProtocolSchedule schedule; // of the pulsed runs; the pulse is its last three values
    // release is an hour of the run's own time; dark is the length of the pulsed runs' darkness,
    // which can be shorter than the control's.
    double release = 0, dark = 0;
    // From the release to the end of the control's darkness, in rising order, which the search for
    // the nearest peak needs.
    std::vector<double> peaks;
    // Set together or not at all: a finite tau is the test for a free-running clock throughout.
    double tau = kNaN, ct0 = kNaN;
    double cycle = 0;   // hours of a window's cycle: tau, or the damped rhythm's peak spacing
    std::string damped; // why the control does not free-run; empty when it does
};

// The hours a pulsed peak's shift is wrapped to: the free-running period,
// or for a damped clock the mean spacing of the control's peaks from a
// cycle before `t0` to a cycle after `t1` (NaN with fewer than two there).
double shift_period(std::span<const double> control, double tau, double cycle, double t0, double t1) {
    // A damped rhythm has no single period, so its spacing is taken locally. The extra cycle on
    // each side lets even a window with one control peak find neighbours to measure a spacing
    // from.
    if (std::isfinite(tau)) return tau;
    std::vector<double> near;
    for (double c : control)
        if (c >= t0 - cycle && c <= t1 + cycle) near.push_back(c);
    return mean_period(near);
}

// Shift of each pulsed run against the control's peaks.
class PrcAnalysis : public PointAnalysis {
public:
    // The control and options are copied into the object, and analyse writes only to the cells it
    // is given, so the points can be analysed in any order. output is the 1-based index of the
    // marker.
    PrcAnalysis(std::size_t output, const Control& control, const PrcOptions& options,
                std::string output_name)
        : output_(output), control_(control), options_(options), output_name_(std::move(output_name)) {}

    std::vector<Column> columns() const override { return prc_columns(); }

    // Finds the pulsed run's peaks in the window after the onset, takes each one's distance from
    // the nearest control peak and averages them. The cells are filled by position in the order of
    // prc_columns, so the two must change together.
    void analyse(const RunResult& result, std::span<Cell> cells) const override {
        const double onset = env_value(result, Env::pulse_start);
        const double tau = control_.tau;
        // Circadian time: as asked, or for onsets given in hours that of
        // the onset within its cycle.
        if (std::isfinite(tau)) {
            // With CT 0 at hour 290, a period of 25 h and an onset at 302.5, ct is 12.5 * 24 / 25
            // = 12. Rounding to 1e-9 removes the noise of going from circadian time to hours and
            // back. A time asked as CT 30 stays 30; one given in hours is brought into a single
            // cycle.
            const double ct = (onset - control_.ct0) * 24.0 / tau;
            cells[0] = std::round((options_.hours.empty() ? ct : wrap_cycle(ct, 24.0)) * 1e9) / 1e9;
        }
        cells[1] = onset;
        cells[2] = std::round((onset - control_.release) * 1e9) / 1e9;
        // The window counts from the pulse's onset, not its end: 3 to 6 cycles of 24 h after an
        // onset at hour 100 is hours 172 to 244.
        const double t0 = onset + options_.window_from * control_.cycle,
                     t1 = onset + options_.window_to * control_.cycle;
        const std::vector<double>& control = control_.peaks;
        const std::vector<double> peaks = marker_peaks(result, output_, t0, t1);
        const double period = shift_period(control, tau, control_.cycle, t0, t1);
        // The first cells are already set and keep their values; read_rows later turns the missing
        // shift into a status that says why. The negated test also catches a NaN period.
        if (peaks.empty() || control.empty() || !(period > 0)) return; // no shift: empty cells
        std::vector<double> d;
        for (double p : peaks) {
            // The control peak nearest p.
            auto it = std::lower_bound(control.begin(), control.end(), p);
            // lower_bound gives the first control peak at or after p, so the one before must be
            // compared too. With control peaks at 100 and 124 and p = 110, the earlier is 10 h
            // away and the later 14, so c is 100 and the shift -10 h, a delay. Past the last
            // control peak, the last is taken.
            double c = it == control.end() ? control.back() : *it;
            if (it != control.begin() && (it == control.end() || p - *(it - 1) < *it - p)) c = *(it - 1);
            double s = wrap_half(c - p, period);
            // Later shifts are put on the first one's side of the wrap. With a period of 24,
            // shifts of 11.9 and -11.9 are really 0.2 h apart: the second becomes 12.1 and the
            // mean 12, where a plain mean would give 0.
            if (!d.empty()) s = d.front() + wrap_half(s - d.front(), period);
            d.push_back(s);
        }
        double sum = 0;
        for (double s : d) sum += s;
        const double shift_h = sum / static_cast<double>(d.size());
        const auto [lo, hi] = std::minmax_element(d.begin(), d.end());
        cells[3] = shift_h;
        if (std::isfinite(tau)) {
            const double ct = cell_number(cells[0]);
            // The mean can lie slightly beyond half a period after the step above, so it is
            // wrapped again in circadian hours.
            const double shift_ct = wrap_half(shift_h * 24.0 / tau, 24.0);
            // fmod keeps the sign of its argument: CT 2 shifted by -5 gives -3, which the next
            // line turns into 21. A ct of 24 or more is folded here as well.
            double phase = std::fmod(ct + shift_ct, 24.0);
            if (phase < 0) phase += 24.0;
            cells[4] = shift_ct;
            cells[5] = phase;
        }
        // The gap between the largest and smallest shift in the window; a large one means the
        // shift had not settled there.
        cells[6] = *hi - *lo;
        cells[7] = count_cell(d.size());
    }

    // These lines describe in words what analyse computes, so a change to the window, the sign or
    // the wrapping there has to be made here too. The damped case explains why its circadian
    // columns are empty.
    std::vector<std::string> provenance() const override {
        const std::string window =
            number_text(options_.window_from) + " to " + number_text(options_.window_to);
        std::vector<std::string> lines = {"experiment: prc", "marker: refined peaks of " + output_name_,
                                          "release into constant darkness at hour: " +
                                              number_text(control_.release)};
        if (std::isfinite(control_.tau)) {
            lines.push_back("control free-running period_h: " + number_text(control_.tau));
            lines.push_back("ct 0 of the pulse day at hour: " + number_text(control_.ct0));
            lines.push_back("pulse time: its onset, ct = (onset_h - ct0) * 24 / period, after_release_h = "
                            "onset_h - release");
        } else {
            lines.push_back("control: " + control_.damped +
                            "; no circadian time (ct, shift_ct, new_phase_ct empty)");
            lines.push_back("pulse time: its onset, after_release_h = onset_h - release");
        }
        lines.push_back("pulse: " + number_text(options_.pulse_hours) + " h");
        if (std::isfinite(control_.tau))
            lines.push_back(
                "shift: control peak minus pulsed peak (advances positive), mean over the peaks " + window +
                " cycles after the onset; shift_ct in circadian hours wrapped to (-12, 12]");
        else
            lines.push_back(
                "shift: the damped control's nearest peak minus the pulsed peak (advances positive), each "
                "wrapped to half the control's peak spacing there, mean over the peaks " +
                window + " cycles of the damped rhythm (the control's mean peak spacing in the darkness, " +
                number_text(control_.cycle) + " h) after the onset");
        lines.push_back("new_phase_ct: ct + shift_ct modulo 24 (the phase transition curve)");
        return lines;
    }

private:
    std::size_t output_;
    // A copy, peaks included, so nothing here depends on the caller's control staying alive.
    Control control_;
    PrcOptions options_;
    std::string output_name_;
};

} // namespace

// The order is the one analyse fills by index; read_rows finds the columns by name, so a renamed
// column must be changed there.
std::vector<Column> prc_columns() {
    return {
        {"ct", CellType::number},       {"onset_h", CellType::number},  {"after_release_h", CellType::number},
        {"shift_h", CellType::number},  {"shift_ct", CellType::number}, {"new_phase_ct", CellType::number},
        {"spread_h", CellType::number}, {"cycles", CellType::integer}};
}

// Follows the new phase once round the circle of pulse times and counts its turns. With pulses at
// CT 0, 6, 12, 18 and new phases 1, 7, 13, 19, the steps are 6, 6, 6 and, back to the start, 1 -
// 19 = -18 wrapped to 6: 24 in all, one turn. If every pulse led to the same phase, all steps
// would be 0 and so would the result.
double winding_number(const std::vector<PrcRow>& rows) {
    std::vector<std::pair<double, double>> pts;
    for (const PrcRow& r : rows)
        if (r.status == "ok" && std::isfinite(r.new_phase_ct)) {
            // Pulse times of a second cycle are folded onto the first, so CT 30 lies next to CT 6.
            double c = std::fmod(r.ct, 24.0);
            if (c < 0) c += 24.0;
            pts.emplace_back(c, r.new_phase_ct);
        }
    // Four points are the fewest that can cover 24 h with gaps of at most 6 h, and the test keeps
    // the code below from reading an empty list.
    if (pts.size() < 4) return kNaN;
    std::sort(pts.begin(), pts.end());
    for (std::size_t i = 0; i < pts.size(); ++i) {
        const double next = i + 1 < pts.size() ? pts[i + 1].first : pts.front().first + 24.0;
        // Each step is taken the short way round, which across a wide gap could be the wrong way.
        // A gap of exactly 6 h still passes; the last one runs from the latest pulse to the first
        // of the next day.
        if (next - pts[i].first > 6.0) return kNaN;
    }
    double total = 0;
    for (std::size_t i = 0; i < pts.size(); ++i) {
        const double next = pts[(i + 1) % pts.size()].second;
        total += wrap_half(next - pts[i].second, 24.0);
    }
    // The unwrapped steps add up to 0 round the circle and wrapping changes each by a multiple of
    // 24, so this is a whole number but for rounding.
    return total / 24.0;
}

std::string resetting_text(const PrcResult& result) {
    // A winding number other than 0 or 1 also reads "undetermined", as does one that could not be
    // computed.
    if (result.resetting_type == 1) return "type 1";
    if (result.resetting_type == 0) return "type 0";
    return "undetermined";
}

namespace {

void check_options(const PrcOptions& options) {
    // The conditions are written as what must hold and then negated, so NaN fails them; infinity
    // is refused by isfinite.
    if (!(options.pulse_hours > 0 && std::isfinite(options.pulse_hours)))
        throw InputError("--pulse-hours: must be a number above 0, found " +
                         number_text(options.pulse_hours));
    if (!(options.entrain_cycles >= 1 && std::isfinite(options.entrain_cycles)))
        throw InputError("--entrain-cycles: must be a number of at least 1, found " +
                         number_text(options.entrain_cycles));
    if (!(options.dark_cycles >= 0 && std::isfinite(options.dark_cycles)))
        throw InputError("--dark-cycles: must be a number of at least 0, found " +
                         number_text(options.dark_cycles));
    // Checked only when given. A level of 0 is allowed.
    if (options.pulse_level && !(*options.pulse_level >= 0 && std::isfinite(*options.pulse_level)))
        throw InputError("--pulse-level: expected a light level of 0 or more, found " +
                         number_text(*options.pulse_level));
    if (!(options.window_from >= 0 && options.window_to > options.window_from &&
          std::isfinite(options.window_to)))
        throw InputError("--window: expected FROM:TO cycles with 0 <= FROM < TO");
    if (!options.ct.empty() && !options.hours.empty())
        throw InputError("--ct and --hours: give the pulse times one way, circadian times or hours after the "
                         "release");
}

// The pulse times: the options' hours after the release, or their
// circadian times, or every hour of one cycle.
std::vector<double> pulse_times(const PrcOptions& options) {
    // The values keep the order of the options, because read_rows matches them to the table's rows
    // by index. Their unit depends on the choice: hours after the release, or circadian times.
    if (!options.hours.empty()) {
        for (double h : options.hours)
            if (!(h >= 0 && std::isfinite(h)))
                throw InputError("--hours: the pulse onsets are hours after the release into darkness, 0 or "
                                 "more, found " +
                                 number_text(h));
        return options.hours;
    }
    std::vector<double> cts = options.ct;
    if (cts.empty())
        for (int c = 0; c < 24; ++c) cts.push_back(c);
    const double ct_max = *std::max_element(cts.begin(), cts.end());
    const double ct_min = *std::min_element(cts.begin(), cts.end());
    // Up to 48, so that pulses may be spread over two cycles; times below 0 would fall before CT 0
    // of the pulse day.
    if (ct_min < 0 || ct_max >= 48) throw InputError("--ct: circadian times must lie in [0, 48)");
    return cts;
}

// The latest pulse onset after the release the runs' darkness must hold
// (with its window): hours as given, or CTs at up to 1.5 T a cycle.
Control run_control(const Description& base, const PrcOptions& options, std::size_t k, double level,
                    const std::vector<double>& times, bool infinitesimal = false) {
    // The clock figures' protocol: release at the first lights-on after the
    // entrainment cycles, then darkness long enough for the latest window
    // with a period up to 1.5 T.
    const double T = env_value(base, Env::cycle_period);
    // The clock's period is not known yet, so the darkness is sized for one of up to 1.5 T and
    // checked against the measured period at the end. With T = 24, a latest onset of 10 h, a 1 h
    // pulse and a window up to 6 cycles, it is 10 + 1 + 7.5 * 36 = 281 h.
    const double latest = *std::max_element(times.begin(), times.end());
    const bool hours = !options.hours.empty();
    ClockProtocol protocol;
    protocol.entrain_cycles = options.entrain_cycles;
    protocol.phase_cycles = 1;
    protocol.dark_h = hours ? latest + options.pulse_hours + (options.window_to + 1.5) * 1.5 * T
                            : (options.dark_cycles + latest / 24.0 + options.window_to + 1.5) * 1.5 * T;
    Control c;
    c.schedule = protocol_schedule(base, protocol);
    c.release = c.schedule.release_h;
    c.dark = protocol.dark_h;

    // The control: its peaks, and its free-running period as the clock
    // figures measure it (cycles 3 to 10 of the darkness; the control's own
    // darkness is long enough for them), unless its rhythm damps.
    ClockProtocol control_protocol = protocol;
    // The figures' own window can need more darkness than the pulsed runs: up to cycle 10 with T =
    // 24 it takes 11.5 * 36 = 414 h, so a control beside runs of 281 h is made longer.
    control_protocol.dark_h = std::max(c.dark, (control_protocol.window_to + 1.5) * 1.5 * T);
    std::vector<Override> control_overrides = protocol_schedule(base, control_protocol).overrides;
    // The last override is the pulse level, as in pulse_design. The control gets the level of the
    // pulsed runs, while its pulse start and end stay as the protocol set them.
    control_overrides.back().value = level;
    const RunResult control = run(base, control_overrides, options.run);
    // The end of the pulsed runs, not of the control: the check on the last pulse's window must
    // use the shorter one.
    const double end = c.release + c.dark;
    c.peaks = marker_peaks(control, k, c.release, c.release + control_protocol.dark_h);
    const ClockFigures figures = clock_figures(control, k, c.release, control_protocol);
    // k counts from 1, the list of outputs from 0.
    const std::string output = base.outputs[k - 1];
    // Whether the clock free-runs is the base's own in constant darkness
    // (the control's darkness starts with the release's transient).
    c.damped = free_running(base, k, options.run).damped;
    // A clock that keeps its rhythm from the base's initial state may still give no period after
    // the release; it is then treated as damped as well, with the figures' status as the reason.
    if (c.damped.empty() && !(figures.period_h > 0))
        c.damped = "output '" + output + "' does not oscillate in constant darkness (" + figures.status + ")";
    if (!c.damped.empty()) {
        // From here on the reasons to stop depend on what was asked: the infinitesimal PRC and
        // circadian times both need a period, while pulse times in hours can go on with the damped
        // rhythm.
        if (infinitesimal)
            throw InputError("the control's " + c.damped +
                             "; the infinitesimal PRC needs a free-running cycle");
        if (!hours)
            throw InputError("the control's " + c.damped +
                             "; circadian times need a free-running period: give the pulse times in hours "
                             "after the release into darkness (--hours)");
        // Two peaks are the fewest that give a spacing, and without one a window given in cycles
        // has no length in hours.
        if (c.peaks.size() < 2)
            throw InputError("the control's " + c.damped + ", and its rhythm is gone (" +
                             std::to_string(c.peaks.size()) +
                             " peaks in the darkness): a pulse's shift has no peaks to be measured against");
        // A window's cycles are the damped rhythm's: the control's mean
        // peak spacing in the darkness.
        c.cycle = mean_period(c.peaks);
    } else {
        c.tau = figures.period_h;
        c.cycle = c.tau;
        // The release counts as CT 0 of the first cycle, and the pulse day starts whole cycles
        // later: a release at hour 240 with a period of 25 h and 2 dark cycles puts CT 0 at hour
        // 290.
        c.ct0 = c.release + options.dark_cycles * c.tau;
    }
    const double last_onset = hours ? c.release + latest : c.ct0 + latest / 24.0 * c.tau;
    // Now tested with the measured cycle, since the darkness was sized from a guess. Half a cycle
    // is added to the window's end. Without this check a slow clock's last windows would reach
    // past the end of the runs and lose peaks.
    if (last_onset + options.pulse_hours + (options.window_to + 0.5) * c.cycle > end)
        throw InputError(
            "the control's " +
            std::string(c.damped.empty() ? "free-running period" : "damped rhythm's peak spacing") + " (" +
            number_text(c.cycle) + " h) is too long for the darkness of the runs");
    return c;
}

// One point per pulse: the control's schedule with the pulse's start, end
// and level.
Design pulse_design(const Description& base, const Control& control, const std::vector<double>& times,
                    bool hours, double pulse_hours, double level) {
    Design design;
    // Every value of the control's schedule becomes a column, so a pulsed run differs from the
    // protocol only in the three pulse values set below.
    for (const Override& o : control.schedule.overrides) design.columns.push_back(o.name);
    for (double c : times) {
        // CT 12 with CT 0 at hour 290 and a period of 25 h is hour 302.5. analyse turns this back
        // into circadian time, so the two formulas must stay inverse to each other.
        const double onset = hours ? control.release + c : control.ct0 + c * control.tau / 24.0;
        std::vector<double> v;
        for (const Override& o : control.schedule.overrides) v.push_back(o.value);
        // Counted from the end: the pulse's start, end and level are the last three overrides of
        // the schedule, and this breaks if others are added after them.
        v[v.size() - 3] = onset;
        v[v.size() - 2] = onset + pulse_hours;
        v[v.size() - 1] = level;
        design.add_point((hours ? "h" : "ct") + number_text(c), v);
    }
    check_design(design, base);
    return design;
}

// The rows of the result from its table; an ok point without a shift gets
// the reason as its status, in the table too.
void read_rows(PrcResult& result, const Design& design, const std::vector<double>& times, bool hours,
               const Control& control, const PrcOptions& options, const std::string& output) {
    // A read-only view of the table; the one change to it, a status, goes through result.table
    // below. Row i belongs to design point i and to times[i].
    const Table& t = result.table;
    const std::size_t c_ct = t.column("ct"), c_status = t.column("status"), c_shift = t.column("shift_h"),
                      c_shift_ct = t.column("shift_ct"), c_phase = t.column("new_phase_ct"),
                      c_spread = t.column("spread_h"), c_cycles = t.column("cycles");
    for (std::size_t i = 0; i < t.rows.size(); ++i) {
        const auto& row = t.rows[i];
        PrcRow r;
        r.id = design.ids[i];
        // The times asked for are used as they were given rather than read back from hours; only
        // the one that was not given is derived.
        r.ct = hours ? cell_number(row[c_ct]) : times[i];
        // The onset comes from the design, so a run without results has it too. Index 4 is the
        // pulse start in a schedule of seven columns, the third from the end as in pulse_design.
        r.onset_h = design.at(i, 4);
        r.after_release_h = hours ? times[i] : r.onset_h - control.release;
        r.status = std::get<std::string>(row[c_status]);
        r.shift_h = cell_number(row[c_shift]);
        r.shift_ct = cell_number(row[c_shift_ct]);
        r.new_phase_ct = cell_number(row[c_phase]);
        r.spread_h = cell_number(row[c_spread]);
        // A row without a shift has no count in this cell, and r.cycles then keeps its default.
        if (const auto* n = std::get_if<std::int64_t>(&row[c_cycles]))
            r.cycles = static_cast<std::size_t>(*n);
        // The run itself succeeded but analyse left the shift empty. The same window and period
        // are worked out again to tell the two causes apart: a usable period means the pulsed run
        // had no peak, otherwise the control had too few.
        if (r.status == "ok" && !std::isfinite(r.shift_h)) {
            const double t0 = r.onset_h + options.window_from * control.cycle,
                         t1 = r.onset_h + options.window_to * control.cycle;
            r.status = shift_period(control.peaks, control.tau, control.cycle, t0, t1) > 0
                           ? "no prominent peak of " + output + " in the window"
                           : "the damped control has no peaks of " + output +
                                 " left in the window (an earlier --window)";
            // Changed in the table as well, so the written file and the returned rows give the
            // same status.
            result.table.rows[i][c_status] = r.status;
        }
        result.rows.push_back(r);
    }
}

// The winding number, the type of resetting it tells and its comment line.
void add_resetting(PrcResult& result) {
    // Needs the rows after read_rows has corrected their status, as only ok rows with a finite new
    // phase count. A damped clock has none, so its winding number is NaN and the type keeps its
    // initial value.
    result.winding = winding_number(result.rows);
    if (std::isfinite(result.winding)) {
        // The sum carries rounding errors, so 0.9999999 must count as 1. Whole numbers other than
        // 0 and 1 get -1.
        const double w = std::round(result.winding);
        result.resetting_type = w == 1.0 ? 1 : w == 0.0 ? 0 : -1;
    }
    result.table.comments.push_back(
        "resetting: " + resetting_text(result) + " (winding number of the phase " + "transition curve " +
        (std::isfinite(result.winding) ? number_text(std::round(result.winding * 1000) / 1000)
                                       : std::string("undetermined")) +
        ")");
}

} // namespace

// The order is fixed by what each step needs: the options are checked before any run, the control
// before the design because it places the pulses, and the rows before the type of resetting.
PrcResult run_prc(const Description& base, const PrcOptions& options, Progress* progress) {
    check_options(options);
    const std::size_t k = marker_output(base, options.output);
    // Without a level of its own, the pulse is as bright as the base's light phase.
    const double level = options.pulse_level.value_or(env_value(base, Env::light_level));
    const std::vector<double> times = pulse_times(options);
    const bool hours = !options.hours.empty();
    const Control control = run_control(base, options, k, level, times);
    const Design design = pulse_design(base, control, times, hours, options.pulse_hours, level);

    PrcAnalysis analysis(k, control, options, base.outputs[k - 1]);
    SweepOptions sweep;
    sweep.run = options.run;
    sweep.threads = options.threads;
    // Only a pointer is passed, so the analysis must live until run_sweep returns.
    sweep.analysis = &analysis;
    // Held in memory rather than written at once, because read_rows and add_resetting still change
    // statuses and add a comment line.
    MemoryTable sink;
    run_sweep(base, design, sweep, sink, progress);

    PrcResult result;
    result.period_h = control.tau;
    result.release_h = control.release;
    result.ct0_h = control.ct0;
    result.damped = control.damped;
    result.table = sink.table();
    read_rows(result, design, times, hours, control, options, base.outputs[k - 1]);
    add_resetting(result);
    return result;
}

// Runs the control only to fix circadian time, so that the rows line up with those of the pulsed
// PRC; the response itself comes from the free-running cycle.
IprcResult run_iprc(const Description& base, const PrcOptions& options) {
    check_options(options);
    const std::size_t k = marker_output(base, options.output);
    if (!options.hours.empty())
        throw InputError("--hours: the infinitesimal PRC is the free-running cycle's, at circadian times "
                         "(--ct)");
    const std::vector<double> cts = pulse_times(options);
    // The last argument makes a damped control an error, so the period and CT 0 used below are
    // finite.
    const Control control =
        run_control(base, options, k, env_value(base, Env::light_level), cts, /*infinitesimal=*/true);
    orbit::LightResponse response;
    try {
        // The control may oscillate where no cycle is found; the error then points to the pulsed
        // PRC, which needs none.
        response = orbit::light_response(base, {}, k);
    } catch (const orbit::NoCycleError& e) {
        throw InputError(
            std::string(e.what()) +
            "; the infinitesimal PRC needs one: the pulsed PRC (without --infinitesimal) measures "
            "the runs instead");
    }
    IprcResult r;
    r.period_h = response.period;
    r.control_period_h = control.tau;
    r.ct0_h = control.ct0;
    // The control's last peak is on the cycle: the cycle's time of an hour
    // of the control is its distance from that peak.
    const double peak = control.peaks.back();
    Table& t = r.table;
    t.comments = {"vessimor-sweep prc --infinitesimal: the phase response to the light level on the "
                  "free-running cycle, one row per circadian time",
                  std::string("program: vessimor-sweep ") + program_version() + " commit " +
                      program_commit()};
    for (const auto& f : base.files)
        t.comments.push_back("description-file: " + f.name + " fnv1a64=" + file_hash(f.path) +
                             (f.from_search_path ? " (from the search path)" : ""));
    t.comments.push_back(
        "solver: reltol=1e-10 abstol=1e-12 (the cycle and its adjoint); the control's reltol=" +
        number_text(options.run.reltol) + " abstol=" + number_text(options.run.abstol) +
        " maxstep=" + number_text(options.run.maxstep));
    t.comments.push_back("experiment: infinitesimal prc");
    t.comments.push_back("marker: peaks of " + base.outputs[k - 1]);
    t.comments.push_back("free-running cycle period_h: " + number_text(response.period) +
                         "; cycle_h = hours after the marker's peak on it");
    t.comments.push_back("control free-running period_h: " + number_text(control.tau));
    t.comments.push_back("ct 0 of the pulse day at hour: " + number_text(control.ct0));
    t.comments.push_back("ct: as the PRC's, (hour - ct0) * 24 / period of the control");
    t.comments.push_back(
        "iprc_h: Z^T df/d(light level) in hours of advance per (level x hour) of light (a short "
        "pulse of level L and d hours shifts by about iprc_h L d); iprc_ct the same in "
        "circadian hours");
    t.columns = {{"ct", CellType::number},
                 {"cycle_h", CellType::number},
                 {"iprc_h", CellType::number},
                 {"iprc_ct", CellType::number}};
    for (double c : cts) {
        IprcRow row;
        row.ct = c;
        // The last peak usually lies after the pulse day, so the difference is negative and
        // wrapping brings it into the cycle: hour 302.5 with a peak at 640 and a period of 25 h is
        // -337.5, which becomes 12.5 h after a peak.
        row.cycle_h = wrap_cycle(control.ct0 + c * control.tau / 24.0 - peak, response.period);
        row.iprc_h = response.at(row.cycle_h);
        // Scaled with the control's period and not the cycle's, to match the ct of the same row.
        row.iprc_ct = row.iprc_h * 24.0 / control.tau;
        t.rows.push_back({row.ct, row.cycle_h, row.iprc_h, row.iprc_ct});
        r.rows.push_back(row);
    }
    return r;
}

void add_prc_command(CLI::App& app) {
    struct Settings {
        CommonOptions common;
        PrcOptions prc;
        // 24 values from 0 to 23, so one pulse for each circadian hour.
        std::string ct_spec = "0:23:24";
        std::string hours_spec;
        std::string window = "3:6";
        // NaN only fills the field; whether a level was given is asked of the option itself, and
        // otherwise run_prc takes the base's.
        double pulse_level = kNaN;
        std::filesystem::path out = "prc.tsv";
        std::filesystem::path design_out;
        bool infinitesimal = false;
    };
    // The options write into these fields and the callback reads them after this function has
    // returned, so they must live on the heap; the callback's copy of the pointer keeps them
    // alive.
    auto s = std::make_shared<Settings>();
    CLI::App* cmd = app.add_subcommand(
        "prc",
        "phase response curve: entrain, release into darkness, give a light pulse at each circadian time "
        "of a grid and measure the steady phase shift against an unpulsed control");
    s->common.run = experiment_run_options();
    add_common_options(*cmd, s->common, experiment_run_options());
    cmd->add_option("--output", s->prc.output, "marker output (default: the first recorded output)");
    cmd->add_option("--entrain-cycles", s->prc.entrain_cycles, "light/dark cycles before the release")
        ->capture_default_str();
    cmd->add_option("--pulse-hours", s->prc.pulse_hours, "pulse duration (hours)")->capture_default_str();
    CLI::Option* pulse_level = cmd->add_option("--pulse-level", s->pulse_level,
                                               "pulse light level (default: the base's light level)");
    CLI::Option* ct = cmd->add_option("--ct", s->ct_spec, "circadian times of the pulses: LO:HI:N or a list")
                          ->capture_default_str();
    cmd->add_option("--hours", s->hours_spec,
                    "pulse onsets in hours after the release into darkness, LO:HI:N or a list, in place of "
                    "--ct: what a damped clock (no free-running period, so no circadian time) takes");
    cmd->add_option("--dark-cycles", s->prc.dark_cycles,
                    "Free-running cycles from the release to CT 0 of the pulse day")
        ->capture_default_str();
    cmd->add_option("--window", s->window,
                    "cycles after the pulse whose peaks give the shift: FROM:TO (of the free-running "
                    "period, or of a damped clock's rhythm)")
        ->capture_default_str();
    cmd->add_option("--out", s->out, "the table to write")->capture_default_str();
    cmd->add_option("--design", s->design_out, "also write the design of the pulsed runs to this file");
    cmd->add_flag("--infinitesimal", s->infinitesimal,
                  "the infinitesimal PRC instead: the free-running cycle's phase response to the light level "
                  "at each circadian time, in hours of advance per (level x hour) of light, from the cycle's "
                  "adjoint (no pulsed runs; --pulse-hours, --pulse-level and --window do not apply)");
    cmd->callback([s, pulse_level, ct]() {
        PrcOptions o = s->prc;
        o.run = s->common.run;
        o.threads = s->common.threads;
        if (pulse_level->count()) o.pulse_level = s->pulse_level;
        if (!s->hours_spec.empty()) {
            // ct_spec has a default and is never empty by itself, so only the option's count tells
            // whether the user gave --ct too.
            if (ct->count())
                throw InputError("--ct and --hours: give the pulse times one way, circadian times or hours "
                                 "after the release");
            // A reference of 1 makes a factor read as the plain number: "*6" is 6 hours.
            o.hours = experiment_axis(s->hours_spec, 1.0, "--hours");
        } else {
            o.ct = experiment_axis(s->ct_spec, 1.0, "--ct");
        }
        {
            // Only the form is checked here; the order and sign of the two numbers are left to
            // check_options.
            const auto colon = s->window.find(':');
            double a = kNaN, b = kNaN;
            if (colon == std::string::npos ||
                !parse_number(std::string_view(s->window).substr(0, colon), a) ||
                !parse_number(std::string_view(s->window).substr(colon + 1), b))
                throw InputError("--window: cannot read '" + s->window +
                                 "' (expected FROM:TO cycles, like 3:6)");
            o.window_from = a;
            o.window_to = b;
        }
        const Description base = load_base(s->common);
        // Done before any run, so a bad output path costs no computing time.
        for (const auto& out : {s->out, s->design_out}) refuse_output_over_inputs(out, &base);
        if (s->infinitesimal) {
            if (!s->design_out.empty()) throw InputError("--design: the infinitesimal PRC runs no pulses");
            const IprcResult r = run_iprc(base, o);
            write_experiment_table(r.table, s->out, {});
            if (!s->common.quiet)
                std::printf("free-running cycle %s h; infinitesimal PRC at %zu circadian times; table %s\n",
                            number_text(std::round(r.period_h * 1000) / 1000).c_str(), r.rows.size(),
                            s->out.string().c_str());
            return;
        }
        // Progress goes to stderr, which leaves stdout to the closing summary.
        ConsoleProgress progress(progress_mode(s->common), stderr, {}, "vessimor-sweep prc");
        const PrcResult r = run_prc(base, o, &progress);
        write_experiment_table(r.table, s->out, s->design_out);
        if (!s->common.quiet) {
            std::size_t ok = 0;
            // Counts after read_rows has changed the status of runs without a shift, so those are
            // not reported as measured.
            for (const PrcRow& row : r.rows) ok += row.status == "ok";
            if (r.damped.empty())
                std::printf("free-running period %s h; %zu of %zu pulses measured; resetting %s; table %s\n",
                            number_text(std::round(r.period_h * 1000) / 1000).c_str(), ok, r.rows.size(),
                            resetting_text(r).c_str(), s->out.string().c_str());
            else
                std::printf("a damped clock (no free-running period); %zu of %zu pulses measured; table %s\n",
                            ok, r.rows.size(), s->out.string().c_str());
        }
    });
}

} // namespace vess::sweep
