/*
 * Maps where a light cycle entrains a model's rhythm, over a grid of cycle periods, light levels
 * and light fractions. run_entrainment measures the free-running period first, because the grid's
 * periods may be multiples of it, then simulates the grid in rounds that lengthen the runs whose
 * peaks give no verdict. EntrainmentAnalysis judges each run from its peak times, and typed_row
 * turns the table's rows into EntrainmentRow values. If asked, judge_points then replaces those
 * verdicts by ones from the forced orbit, and range_edges follows the orbit in the cycle period
 * from points already judged entrained, so it has to come last. Grid points, typed rows and table
 * rows are matched by index alone, so their order must not change between steps.
 */
#include "sweep/entrainment.hpp"

#include "sweep/command.hpp"
#include "sweep/design.hpp"
#include "sweep/experiments.hpp"
#include "sweep/sweep.hpp"

#include "orbit/forced.hpp"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdio>
#include <exception>
#include <limits>
#include <mutex>
#include <numbers>
#include <numeric>
#include <thread>

namespace vess::sweep {

// Takes the run settings from experiment_run_options(), the same source the command uses for its
// own defaults.
EntrainmentOptions::EntrainmentOptions() : run(experiment_run_options()) {}

namespace {

// Marks a phase that does not exist; write_verdicts turns it into an empty cell.
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// Change of the peak time after lights-on from the first peak to the
// last, unwrapped step by step (each step wrapped to half a cycle).
double phase_change(std::span<const double> peaks, double T) {
    // Summing wrapped steps lets the total pass half a cycle. With T = 24 and peaks every 25 h,
    // each step adds 1 h, so 21 peaks give 20 h, where wrapping only last minus first would give
    // -4 h.
    double change = 0;
    for (std::size_t i = 1; i < peaks.size(); ++i) change += wrap_half(peaks[i] - peaks[i - 1] - T, T);
    return change;
}

// One run's figures and the verdict it allows: "yes", "no", or empty when
// only a longer run can tell.
class EntrainmentAnalysis : public PointAnalysis {
public:
    // `free_running` is in hours and not finite for a damped clock; analyse and provenance both
    // test for that.
    EntrainmentAnalysis(std::size_t output, const EntrainmentOptions& options, std::string output_name,
                        double free_running)
        : output_(output), options_(options), output_name_(std::move(output_name)),
          free_running_(free_running) {}

    std::vector<Column> columns() const override { return entrainment_columns(); }

    // Cells are addressed by their position in entrainment_columns(). The verdict cell is left
    // unset on purpose when the peaks are inconclusive, since run_rounds takes an empty verdict as
    // the request for a longer run.
    void analyse(const RunResult& result, std::span<Cell> cells) const override {
        const double T = env_value(result, Env::cycle_period);
        const double end = env_value(result, Env::cycling_end);
        // grid_design sets the end to cycles * T, so the quotient can miss a whole number by a
        // rounding error.
        const double cycles = std::round(end / T);
        cells[0] = env_value(result, Env::light_length) / T;
        cells[7] = static_cast<std::int64_t>(cycles); // a whole number of cycles
        const std::vector<double> peaks = marker_peaks(result, output_, end - options_.judge_cycles * T, end);
        // The second window is the last half of the run. For 40 cycles of 24 h it spans 480 h,
        // while 10 judged cycles span 240 h; check_options keeps the judged window no longer than
        // this one in the first round, and later rounds only lengthen the half.
        const std::vector<double> late = marker_peaks(result, output_, end - cycles / 2 * T, end);
        cells[6] = count_cell(peaks.size());
        if (peaks.size() < 2 || late.size() < 2) {
            // No rhythm left to entrain; unless the judged cycles are too
            // short to hold two cycles of the free-running rhythm (a damped
            // clock's forced rhythm has the light cycle's period).
            const double own = std::isfinite(free_running_) ? free_running_ : T;
            // With a free-running period of 24 h and 10 judged cycles, T = 4 gives a window of 40
            // h, under the 48 h that two rhythm cycles need, so missing peaks prove nothing; T =
            // 24 gives 240 h and "no". "undetermined" written here is not empty, so run_rounds
            // does not run the point again. For a damped clock T stands in, and with at least 10
            // judged cycles the answer is "no".
            cells[1] = std::string(options_.judge_cycles * T < 2 * own ? "undetermined" : "no");
            return;
        }
        const double period = mean_period(peaks);
        const double change = phase_change(peaks, T);
        const double late_change = phase_change(late, T);
        cells[2] = period;
        cells[4] = change;
        cells[5] = late_change;
        // The window's ends can cut off or let in one peak, so 10 judged cycles accept 9 to 11
        // peaks. Two peaks per cycle would give about 20 and fail.
        const bool once_per_cycle =
            std::fabs(static_cast<double>(peaks.size()) - options_.judge_cycles) <= 1.0;
        // The late change catches a slip too slow for the judged window. With a slip of 0.05 h per
        // cycle, 10 peaks move by 0.45 h but 20 peaks by 0.95 h, so a tolerance of 0.5 h is passed
        // by the first and failed by the second.
        if (once_per_cycle && std::fabs(period - T) <= options_.period_tolerance_h &&
            std::fabs(change) <= options_.phase_tolerance_h &&
            std::fabs(late_change) <= options_.phase_tolerance_h) {
            cells[1] = std::string("yes");
            std::vector<double> after;
            for (double p : peaks) after.push_back(wrap_cycle(p, T));
            // The mean is taken on the circle, since peak times near lights-on straddle the wrap:
            // with T = 24, peaks at 23.5 and 0.5 average to 0 here, where a plain mean would give
            // 12.
            double sx = 0, sy = 0;
            for (double a : after) {
                sx += std::cos(2 * std::numbers::pi * a / T);
                sy += std::sin(2 * std::numbers::pi * a / T);
            }
            double phase = std::atan2(sy, sx) / (2 * std::numbers::pi) * T;
            // atan2 gives an angle from minus to plus half a cycle, so negative phases move up by
            // T: -2 becomes 22 at T = 24.
            if (phase < 0) phase += T;
            // A tiny negative phase plus T can round to T itself; folding it to 0 keeps the phase
            // in [0, T).
            if (phase >= T) phase = 0;
            cells[3] = phase;
        } else if (std::fabs(late_change) >= T / 4) {
            // A quarter cycle is 6 h at T = 24. A smaller change that still misses the conditions
            // for "yes" leaves the verdict empty, and run_rounds doubles the cycles.
            cells[1] = std::string("no");
        }
    }

    // The thresholds are printed from the same options that analyse reads, so the table's comments
    // state the rule in force. A change to the verdict's conditions needs a change to these
    // sentences too.
    std::vector<std::string> provenance() const override {
        return {
            "experiment: entrainment",
            "marker: refined peaks of " + output_name_,
            std::isfinite(free_running_)
                ? "free-running period_h (constant darkness): " + number_text(free_running_)
                : "free-running period_h (constant darkness): none, the clock damps; the periods are hours",
            "cycles per run: " + number_text(options_.cycles) + ", doubled up to " +
                number_text(options_.max_cycles) + " until a verdict; judged on the last " +
                number_text(options_.judge_cycles),
            "entrained yes: one peak per cycle, mean spacing within " +
                number_text(options_.period_tolerance_h) +
                " h of the cycle period, peak time after lights-on moving by at most " +
                number_text(options_.phase_tolerance_h) +
                " h from the first judged cycle to the last, and "
                "over the last half of the run",
            "entrained no: the peak time after lights-on moves by a quarter cycle or more over the last half "
            "of the run, or no rhythm; undetermined: neither at the longest run",
            "phase_h: mean peak time after lights-on where entrained; phase_change_h and late_change_h: "
            "change of the peak time after lights-on over the judged cycles and over the last half of the "
            "run; "
            "cycles: the run's cycles"};
    }

private:
    // Counted from 1: run_entrainment looks its name up as outputs[k - 1].
    std::size_t output_;
    EntrainmentOptions options_;
    std::string output_name_;
    double free_running_;
};

} // namespace

// The order is a contract: analyse fills cells by index 0 to 7, and typed_row reads them by offset
// from light_fraction. Inserting or moving a column means changing both.
std::vector<Column> entrainment_columns() {
    return {{"light_fraction", CellType::number},  {"entrained", CellType::text},
            {"marker_period_h", CellType::number}, {"phase_h", CellType::number},
            {"phase_change_h", CellType::number},  {"late_change_h", CellType::number},
            {"peaks", CellType::integer},          {"cycles", CellType::integer}};
}

namespace {

// The conditions are written as !(x >= limit) so that NaN, which fails every such comparison, is
// refused as well.
void check_options(const EntrainmentOptions& options) {
    if (!(options.cycles >= 2 && std::isfinite(options.cycles)))
        throw InputError("--cycles: must be a number of at least 2, found " + number_text(options.cycles));
    if (!(options.period_tolerance_h > 0 && std::isfinite(options.period_tolerance_h)))
        throw InputError("--period-tolerance: expected a number of hours above 0, found " +
                         number_text(options.period_tolerance_h));
    if (!(options.phase_tolerance_h > 0 && std::isfinite(options.phase_tolerance_h)))
        throw InputError("--phase-tolerance: expected a number of hours above 0, found " +
                         number_text(options.phase_tolerance_h));
    if (!(options.judge_cycles >= 10 && std::isfinite(options.judge_cycles)))
        throw InputError(
            "--judge-cycles: must be at least 10 (fewer cannot tell a slow slip from entrainment), "
            "found " +
            number_text(options.judge_cycles));
    // Keeps the judged cycles within the last half of the run, which analyse compares them with:
    // 10 judged cycles need at least 20.
    if (!(options.cycles >= 2 * options.judge_cycles))
        throw InputError("--cycles: must be at least twice --judge-cycles (" +
                         number_text(options.judge_cycles) + "), found " + number_text(options.cycles));
    // The limit has to be finite because run_rounds doubles the cycles until they would pass it;
    // with an infinite one a point that never gets a verdict would run forever.
    if (!(options.max_cycles >= options.cycles && std::isfinite(options.max_cycles)))
        throw InputError("--max-cycles: must be at least --cycles (" + number_text(options.cycles) +
                         "), found " + number_text(options.max_cycles));
}

// The points of the grid, in the order of their rows.
struct GridPoint {
    // light_fraction is a share of the cycle from 0 to 1; grid_design multiplies it by period_h to
    // get hours.
    double period_h, level, light_fraction;
};

// Expands the three axis texts into the full grid. `tau` is the unit for periods given with '*';
// for a damped clock run_entrainment has already refused such texts.
std::vector<GridPoint> grid_points(const Description& base, const EntrainmentOptions& options, double tau) {
    const double base_T = env_value(base, Env::cycle_period);
    // A base without a light cycle has no fraction of its own, so half light is taken and the
    // division by zero avoided.
    const double base_fraction = base_T > 0 ? env_value(base, Env::light_length) / base_T : 0.5;
    const std::vector<double> periods = experiment_axis(options.periods, tau, "--periods");
    const std::vector<double> levels =
        experiment_axis(options.levels, env_value(base, Env::light_level), "--levels");
    const std::vector<double> fractions =
        experiment_axis(options.photoperiods, base_fraction, "--photoperiods");
    // The negated comparison refuses NaN here and in the two checks below. A period of 0 would
    // also break the divisions by T in analyse.
    for (double T : periods)
        if (!(T > 0))
            throw InputError("--periods: a cycle period must be above 0 (found " + number_text(T) + ")");
    for (double level : levels)
        if (!(level >= 0))
            throw InputError("--levels: a light level must be 0 or more (found " + number_text(level) + ")");
    for (double f : fractions)
        if (!(f >= 0 && f <= 1))
            throw InputError("--photoperiods: a light fraction must lie in [0, 1] (found " + number_text(f) +
                             ")");
    std::vector<GridPoint> points;
    // The light fraction varies fastest and the period slowest: with 2 periods, 1 level and 3
    // fractions, points 0 to 2 share the first period. A point's index plus 1 becomes its id.
    for (double T : periods)
        for (double level : levels)
            for (double f : fractions) points.push_back({T, level, f});
    return points;
}

// The runs' design: a point per grid point, each `cycles` of its own T.
Design grid_design(const Description& base, std::span<const GridPoint> points,
                   std::span<const std::string> ids, double cycles) {
    Design design;
    // The names must stay in the order of the values passed to add_point below, one value per
    // column.
    design.columns = {env_name(base, Env::cycle_period),      env_name(base, Env::light_length),
                      env_name(base, Env::light_level),       env_name(base, Env::cycle_phase),
                      env_name(base, Env::cycling_end),       env_name(base, Env::constant_length),
                      env_name(base, Env::final_dark_length), env_name(base, Env::pulse_start),
                      env_name(base, Env::pulse_end),         env_name(base, Env::perturbed_parameter)};
    for (std::size_t i = 0; i < points.size(); ++i) {
        const GridPoint& g = points[i];
        // For T = 20, a fraction of 0.5 and 40 cycles this gives a light length of 10 and a
        // cycling end of 800. The zeros override whatever the base holds for the other columns, so
        // that all points differ only in the grid's settings and their length.
        design.add_point(ids[i], std::vector<double>{g.period_h, g.light_fraction * g.period_h, g.level, 0.0,
                                                     cycles * g.period_h, 0.0, 0.0, 0.0, 0.0, 0.0});
    }
    return design;
}

// Rounds: every point first, then those without a verdict for twice the
// cycles, until the longest run. Returns the table of each point's last
// run, in grid order.
Table run_rounds(const Description& base, std::span<const GridPoint> points,
                 const EntrainmentOptions& options, const SweepOptions& sweep, Progress* progress) {
    std::vector<std::string> ids;
    for (std::size_t i = 0; i < points.size(); ++i) ids.push_back(std::to_string(i + 1));
    // Checks the names and ids of the whole grid before anything is simulated; later rounds reuse
    // the same columns and a subset of these ids.
    check_design(grid_design(base, points, ids, options.cycles), base);
    Table table;
    std::string rounds;
    // Indices into the grid of the points still without a final row; the j-th point of a round is
    // pending[j].
    std::vector<std::size_t> pending(points.size());
    for (std::size_t i = 0; i < pending.size(); ++i) pending[i] = i;
    // Each round starts again from the beginning with twice the cycles and does not continue the
    // earlier runs. With 20 cycles and a limit of 100 the rounds are 20, 40 and 80, since 160
    // would pass the limit.
    for (double cycles = options.cycles;; cycles *= 2) {
        std::vector<GridPoint> round_points;
        std::vector<std::string> round_ids;
        for (std::size_t i : pending) round_points.push_back(points[i]), round_ids.push_back(ids[i]);
        // The columns are empty only before the first round, so the text lists just the repeats,
        // like "3 for 40, 1 for 80".
        if (!table.columns.empty())
            rounds +=
                (rounds.empty() ? "" : ", ") + std::to_string(pending.size()) + " for " + number_text(cycles);
        MemoryTable sink;
        run_sweep(base, grid_design(base, round_points, round_ids, cycles), sweep, sink, progress);
        const Table& t = sink.table();
        // The first round supplies the comments and columns for the whole table; those of later
        // rounds are dropped. Rows are sized to the full grid so that each can be placed by its
        // index.
        if (table.columns.empty()) {
            table.comments = t.comments;
            table.columns = t.columns;
            table.rows.resize(points.size());
        }
        const std::size_t c_status = t.column("status"), c_verdict = t.column("entrained");
        // True when doubling once more would pass the limit. No point is then put back in `next`,
        // which is what ends the loop.
        const bool last = !(cycles * 2 <= options.max_cycles);
        std::vector<std::size_t> next;
        for (std::size_t j = 0; j < pending.size(); ++j) {
            std::vector<Cell> row = t.rows[j];
            // Only a run that succeeded without a verdict is repeated; a row with another status
            // is kept as it is, with its status for the reader.
            if (cell_text(row[c_status]) == "ok" && is_empty(row[c_verdict])) {
                if (!last) {
                    next.push_back(pending[j]);
                    continue;
                }
                row[c_verdict] = std::string("undetermined");
            }
            // A row is stored once, when its point leaves the pending list, so the figures and
            // design columns are those of its longest run.
            table.rows[pending[j]] = std::move(row);
        }
        if (next.empty()) break;
        pending = std::move(next);
    }
    table.comments.push_back(
        "run again without a verdict: " + (rounds.empty() ? std::string("none") : rounds) +
        " cycles (the design columns hold each point's last run)");
    return table;
}

// A row of the table as the typed row it reports.
EntrainmentRow typed_row(const Table& t, std::size_t i, const GridPoint& g) {
    const auto& row = t.rows[i];
    // The eight analysis columns sit side by side, so one lookup and fixed offsets reach them all.
    const std::size_t first =
        t.column("light_fraction"); // the analysis' columns, in entrainment_columns() order
    EntrainmentRow r;
    r.id = std::to_string(i + 1);
    r.period_h = g.period_h;
    r.level = g.level;
    r.light_fraction = cell_number(row[first]);
    // A row whose cell holds no finite fraction falls back on the grid's value, so that it still
    // belongs to its setting.
    if (!std::isfinite(r.light_fraction)) r.light_fraction = g.light_fraction;
    r.status = cell_text(row[t.column("status")]);
    r.verdict = cell_text(row[first + 1]);
    // Kept apart because judge_by_orbit overwrites `verdict` but still needs to know whether the
    // run itself slipped.
    r.drift_verdict = r.verdict;
    r.entrained = r.verdict == "yes";
    r.marker_period_h = cell_number(row[first + 2]);
    r.phase_h = cell_number(row[first + 3]);
    r.phase_change_h = cell_number(row[first + 4]);
    r.late_change_h = cell_number(row[first + 5]);
    if (const auto* n = std::get_if<std::int64_t>(&row[first + 6])) r.peaks = static_cast<std::size_t>(*n);
    // judge_by_orbit and range_edges multiply this by the period to recompute the state at the end
    // of the run.
    r.cycles = cell_number(row[first + 7]);
    return r;
}

// The verdict of the forced orbit: Newton on the map over n light cycles
// (n = 1 first, then 2 to 4) from the state after the run's cycles; a
// stable fixed point over one cycle is 1:1 entrainment ("yes"), over n
// cycles with m rhythm cycles in them "n:m" (m > 1 rhythm cycles in one
// light cycle: "1:m"); a stable one that does not draw in the state of a
// run that slips coexists with it and does not count; only unstable ones: "no";
// none: "no" where the run slips and "undetermined" where it does not.
bool draws_in(orbit::System& system, const orbit::ForcedOrbit& f, const orbit::Vec& x0,
              const orbit::ForcedOptions& fo) {
    // Applies the orbit's own map four times to x0 and compares the distance to the fixed point
    // before and after.
    orbit::FlowOptions o;
    o.reltol = fo.reltol;
    o.abstol = fo.abstol;
    // Only the end state is used, so the derivative of the flow is not computed.
    o.monodromy = false;
    o.cancel = fo.cancel;
    const double span = f.period * static_cast<double>(f.cycles);
    const double d0 = (x0 - f.state).norm();
    orbit::Vec x = x0;
    try {
        // Each pass can start at time 0 because the span is a whole number of light cycles, after
        // which the lighting repeats.
        for (int k = 0; k < 4; ++k) x = system.flow(0.0, span, x, o).x;
    } catch (const SolverError&) {
        // A state that cannot be integrated is counted as not drawn in.
        return false;
    }
    const double d = (x - f.state).norm();
    // Halving over four maps asks for a shrink to about 0.84 per map, as 0.84^4 is just under 0.5.
    // The second test accepts a state that starts practically on the orbit, where d0 is too small
    // for halving to show.
    return d < 0.5 * d0 || d < 1e-6 * f.state.norm();
}

void judge_by_orbit(const Description& base, std::size_t k, const RunOptions& run, EntrainmentRow& r) {
    // Failed runs, zero light and light that is always on or always off offer no light cycle to
    // lock to; the row then keeps the verdict and phase from its drift.
    if (r.status != "ok" || !(r.level > 0) || !(r.light_fraction > 0 && r.light_fraction < 1)) return;
    orbit::ModelSystem system(base);
    system.set_light(orbit::Lighting{r.level, r.period_h, r.light_fraction});
    orbit::ForcedOptions fo;
    // The map is integrated at least as tightly as the run, and never looser than these limits.
    fo.reltol = std::min(run.reltol, 1e-9);
    fo.abstol = std::min(run.abstol, 1e-11);
    fo.outputs = {k};
    fo.phase_output = k;
    fo.keep_trajectory = false;
    fo.cancel = run.cancel;
    // The table keeps no end state, so the run is integrated again from the initial states.
    // r.cycles is a whole number, so the guess falls on the start of a light cycle, where the map
    // starts too.
    const orbit::Vec guess = system.trajectory(0.0, r.cycles * r.period_h, system.initial_states(), 1e-8).x;
    // Set by any fixed point that Newton reaches, even one passed over below; after the loop it
    // separates "no" from "undetermined".
    bool converged = false;
    // The smallest n goes first because a 1:1 orbit is also a fixed point of the maps over 2, 3
    // and 4 cycles.
    for (std::size_t n = 1; n <= 4; ++n) {
        fo.cycles = n;
        // A SolverError for one n only moves the search on to the next; other exceptions leave the
        // function and are collected by judge_points.
        try {
            const orbit::ForcedOrbit f = orbit::find_forced_orbit(system, guess, fo);
            converged = true;
            // A fixed point over n cycles whose rhythm cycles share a factor
            // with n is no n:m locking of its own (2:2 is a doubled 1:1).
            if (!f.stable || f.rhythm_cycles == 0 || std::gcd(n, f.rhythm_cycles) != 1) continue;
            // A run that slips is on another attractor when the stable
            // fixed point does not draw its state in: four maps from it
            // must at least halve the distance.
            if (r.drift_verdict == "no" && !draws_in(system, f, guess, fo)) continue;
            // Recorded only for the orbit that decides the verdict.
            r.orbit_max_multiplier = f.max_multiplier;
            if (n == 1 && f.rhythm_cycles == 1) {
                r.verdict = "yes";
                r.phase_h = f.phase;
            } else {
                // Light cycles come first: n = 2 with 3 rhythm cycles gives "2:3", n = 1 with 2
                // gives "1:2". The phase is cleared, as it is reported for 1:1 entrainment only.
                r.verdict = std::to_string(n) + ":" + std::to_string(f.rhythm_cycles);
                r.phase_h = kNaN;
            }
            r.entrained = n == 1 && f.rhythm_cycles == 1;
            return;
        } catch (const SolverError&) {}
    }
    // No stable fixed point over 1 to 4 cycles. An unstable one (a saddle
    // or a repelling focus: the rhythm leaves it) is no entrainment,
    // whatever the run's drift looked like; without any fixed point near
    // the run's state the verdict is "no" where the run slips through the
    // cycle, and "undetermined" where it does not (a rhythm near the edge
    // whose phase has not yet moved, or a Newton that failed).
    r.entrained = false;
    // Clears the phase the drift may have left, so that no phase stands beside a verdict other
    // than "yes".
    r.phase_h = kNaN;
    if (converged)
        r.verdict = "no";
    else
        r.verdict = r.drift_verdict == "no" ? "no" : "undetermined";
}

// Each point judged by its forced orbit, on `threads` threads.
void judge_points(const Description& base, std::size_t k, const EntrainmentOptions& options,
                  std::vector<EntrainmentRow>& rows) {
    // An option of 0 means the hardware's thread count, which may itself be reported as 0; the
    // outer max still gives one thread. More threads than rows would have nothing to do.
    const std::size_t threads = std::max<std::size_t>(
        1, std::min<std::size_t>(options.threads ? options.threads : std::thread::hardware_concurrency(),
                                 rows.size()));
    // Hands each row index to exactly one thread, so the rows are written without a lock; only
    // `failure` is shared and needs the mutex.
    std::atomic<std::size_t> next{0};
    std::exception_ptr failure;
    std::mutex failure_mutex;
    std::vector<std::thread> pool;
    for (std::size_t t = 0; t < threads; ++t)
        pool.emplace_back([&] {
            // The try sits inside the loop, so an exception costs only its own row and the thread
            // goes on with the next. Letting it escape the thread would terminate the program.
            for (std::size_t i; (i = next++) < rows.size();) try {
                    judge_by_orbit(base, k, options.run, rows[i]);
                } catch (...) {
                    const std::lock_guard<std::mutex> lock(failure_mutex);
                    // Keeps the first failure and drops later ones.
                    if (!failure) failure = std::current_exception();
                }
        });
    // All threads must be joined before the rethrow: they use this function's locals by reference,
    // and destroying a joinable thread terminates the program.
    for (auto& t : pool) t.join();
    if (failure) std::rethrow_exception(failure);
}

// The verdicts back into the table, the drift's own kept beside them.
void write_verdicts(Table& t, const std::vector<EntrainmentRow>& rows) {
    // The appended columns go to the end, so these indices stay valid. Each row must gain exactly
    // two cells below, empty ones included, to stay as wide as the header; calling this twice
    // would add the columns twice.
    const std::size_t c_verdict = t.column("entrained"), c_phase = t.column("phase_h");
    t.columns.push_back({"drift_entrained", CellType::text});
    t.columns.push_back({"orbit_max_multiplier", CellType::number});
    for (std::size_t i = 0; i < rows.size(); ++i) {
        auto& row = t.rows[i];
        const EntrainmentRow& r = rows[i];
        if (!r.verdict.empty()) row[c_verdict] = r.verdict;
        // Written even when there is no phase, so that the drift's phase is erased where the
        // orbit's verdict is not 1:1.
        row[c_phase] = std::isfinite(r.phase_h) ? Cell(r.phase_h) : Cell();
        row.push_back(r.drift_verdict.empty() ? Cell() : Cell(r.drift_verdict));
        row.push_back(std::isfinite(r.orbit_max_multiplier) ? Cell(r.orbit_max_multiplier) : Cell());
    }
    t.comments.push_back(
        "entrained: the forced orbit's verdict: yes where Newton on the map over one light "
        "cycle, from the state after the run's cycles, converges to a fixed point with every "
        "multiplier inside the unit circle, N:M where that holds for the map over N cycles "
        "(N up to 4) with M rhythm cycles in them, no where only unstable fixed points were "
        "found or, none found, the run slips, undetermined where Newton finds no fixed point "
        "and the run does not slip; phase_h from the orbit; "
        "drift_entrained: the run's own verdict from its drift");
}

// The edges at each level and photoperiod of the grid: the stable forced
// orbit at the grid's entrained period nearest the free-running one (from
// the state after that point's run), continued in T both ways over the
// grid's periods to where it folds or loses stability.
std::vector<EntrainmentEdgesRow> range_edges(const Description& base, const std::vector<EntrainmentRow>& rows,
                                             double tau) {
    // The grid's smallest and largest periods bound the continuation for every setting.
    double t_min = INFINITY, t_max = -INFINITY;
    std::vector<std::pair<double, double>> settings;
    for (const auto& r : rows) {
        t_min = std::min(t_min, r.period_h);
        t_max = std::max(t_max, r.period_h);
        const std::pair<double, double> key{r.level, r.light_fraction};
        if (std::find(settings.begin(), settings.end(), key) == settings.end()) settings.push_back(key);
    }
    std::vector<EntrainmentEdgesRow> out;
    for (const auto& [level, fraction] : settings) {
        EntrainmentEdgesRow e;
        e.level = level;
        e.light_fraction = fraction;
        const EntrainmentRow* start = nullptr;
        for (const auto& r : rows)
            if (r.level == level && r.light_fraction == fraction && r.verdict == "yes" &&
                (!start || std::abs(r.period_h - tau) < std::abs(start->period_h - tau)))
                start = &r;
        // An empty note tells the callers that the edges were worked out; each branch or failure
        // that yields none must fill it in.
        if (!start) {
            e.note = "no point of the grid entrained 1:1 to start from";
        } else if (!(start->period_h > t_min && start->period_h < t_max)) {
            // A start on the grid's end would leave no periods to follow on one side.
            e.note = "the only entrained points lie on the grid's ends";
        } else {
            orbit::ModelSystem system(base);
            system.set_light(orbit::Lighting{level, start->period_h, fraction});
            orbit::ForcedOptions fo;
            // Looser than judge_by_orbit's tolerances, with the Newton tolerance set above the
            // integration's. The comment that run_entrainment adds to the table quotes this
            // RelTol, so the two must change together.
            fo.reltol = 1e-7;
            fo.abstol = 1e-9;
            fo.tolerance = 1e-6;
            fo.error_control = false;
            fo.keep_trajectory = false;
            try {
                // Rebuilds the end state of the starting point's run in the same way as
                // judge_by_orbit.
                const orbit::Vec guess =
                    system.trajectory(0.0, start->cycles * start->period_h, system.initial_states(), 1e-8).x;
                const orbit::ForcedOrbit f = orbit::find_forced_orbit(system, guess, fo);
                orbit::ContinuationOptions co;
                co.newton_tolerance = 1e-6;
                const orbit::EntrainmentEdges edges =
                    orbit::entrainment_edges(system, f, t_min, t_max, 1e-3, fo, co);
                // An edge that was not reached leaves its field untouched, and edge_text prints a
                // value that is not finite as "beyond the grid".
                if (edges.lower) {
                    e.lower = *edges.lower;
                    e.lower_kind = orbit::label_name(edges.lower_kind);
                }
                if (edges.upper) {
                    e.upper = *edges.upper;
                    e.upper_kind = orbit::label_name(edges.upper_kind);
                }
            } catch (const SolverError& err) {
                // A failure becomes this setting's note, so the remaining settings are still
                // worked through.
                e.note = std::string("the forced orbit's continuation failed: ") + err.what();
            } catch (const InputError& err) {
                e.note = err.what();
            }
        }
        out.push_back(std::move(e));
    }
    return out;
}

std::string edge_text(double T, const std::string& kind) {
    // Three decimals match the 0.001 h to which the edges are located: 22.34567 prints as 22.346.
    return std::isfinite(T) ? number_text(std::round(T * 1000) / 1000) + " h (" + kind + ")"
                            : std::string("beyond the grid");
}

} // namespace

EntrainmentResult run_entrainment(const Description& base, const EntrainmentOptions& options,
                                  Progress* progress) {
    // Comes before free_running so that a bad option is refused before any simulation.
    check_options(options);
    const std::size_t k = marker_output(base, options.output);
    // A damped clock has no free-running period: its cycle periods are
    // hours, and it entrains where the light cycle's map has a stable fixed
    // point, as a free-running one does.
    const FreeRunning free = free_running(base, k, options.run);
    const double tau = free.period_h;
    // Checked before the grid is built, since a factor of a period that does not exist would give
    // no usable cycle period.
    if (!free.damped.empty() && options.periods.find('*') != std::string::npos)
        throw InputError("--periods: '" + options.periods +
                         "' counts in free-running periods, and the clock has none: " + free.damped +
                         "; give the cycle periods in hours, like 20:28:9");
    const std::vector<GridPoint> points = grid_points(base, options, tau);
    // The sweep holds only a pointer to this object, so it must live until run_rounds returns.
    EntrainmentAnalysis analysis(k, options, base.outputs[k - 1], tau);
    SweepOptions sweep;
    sweep.run = options.run;
    sweep.threads = options.threads;
    sweep.analysis = &analysis;
    EntrainmentResult result;
    result.free_running_h = tau;
    result.damped = free.damped;
    result.table = run_rounds(base, points, options, sweep, progress);
    for (std::size_t i = 0; i < points.size(); ++i)
        result.rows.push_back(typed_row(result.table, i, points[i]));
    if (options.orbit_verdict) {
        // Has to precede the edges: range_edges starts from rows whose verdict is "yes", and this
        // step can change them.
        judge_points(base, k, options, result.rows);
        write_verdicts(result.table, result.rows);
    }
    if (options.edges) {
        // Without a free-running period, the base's cycle period serves as the point to start
        // nearest to.
        result.edges =
            range_edges(base, result.rows, free.damped.empty() ? tau : env_value(base, Env::cycle_period));
        for (const auto& e : result.edges)
            result.table.comments.push_back(
                "edges: level " + number_text(e.level) + ", light fraction " + number_text(e.light_fraction) +
                ": " +
                (e.note.empty()
                     ? edge_text(e.lower, e.lower_kind) + " to " + edge_text(e.upper, e.upper_kind) +
                           " (the forced orbit continued in T over the grid's periods, RelTol 1e-7, "
                           "located to 0.001 h)"
                     : "none (" + e.note + ")"));
    }
    return result;
}

void add_entrainment_command(CLI::App& app) {
    struct Settings {
        CommonOptions common;
        EntrainmentOptions e;
        std::filesystem::path out = "entrainment.tsv";
        std::filesystem::path design_out;
    };
    // The options are bound to fields of this object and the callback runs during parsing, after
    // this function has returned; the callback's shared pointer keeps it alive until then.
    auto s = std::make_shared<Settings>();
    CLI::App* cmd = app.add_subcommand(
        "entrainment", "entrainment range: a grid of cycle periods x light levels x photoperiods, each point "
                       "entrained 1:1 or not, with its phase angle where entrained");
    s->common.run = experiment_run_options();
    add_common_options(*cmd, s->common, experiment_run_options());
    cmd->add_option("--output", s->e.output, "marker output (default: the first recorded output)");
    cmd->add_option(
           "--periods", s->e.periods,
           "Cycle periods T (hours): LO:HI:N or a list; *f is f times the free-running period (a damped "
           "clock has none: give hours)")
        ->capture_default_str();
    cmd->add_option("--levels", s->e.levels,
                    "light levels: LO:HI:N or a list; *f is f times the base's level")
        ->capture_default_str();
    cmd->add_option(
           "--photoperiods", s->e.photoperiods,
           "Fractions of each cycle that are light: LO:HI:N or a list; *f is f times the base's fraction")
        ->capture_default_str();
    cmd->add_option("--cycles", s->e.cycles, "cycles of T of each point's first run")->capture_default_str();
    cmd->add_option("--max-cycles", s->e.max_cycles,
                    "longest run: a point without a verdict runs again for twice the cycles, up to this many")
        ->capture_default_str();
    cmd->add_option("--judge-cycles", s->e.judge_cycles,
                    "the last cycles each point is judged on (at least 10)")
        ->capture_default_str();
    cmd->add_option("--period-tolerance", s->e.period_tolerance_h,
                    "Largest difference of the marker's period from T when entrained (hours)")
        ->capture_default_str();
    cmd->add_option(
           "--phase-tolerance", s->e.phase_tolerance_h,
           "Largest change of the peak time after lights-on from the first judged cycle to the last when "
           "entrained (hours)")
        ->capture_default_str();
    cmd->add_option("--out", s->out, "the table to write")->capture_default_str();
    cmd->add_option("--design", s->design_out, "also write the design of the runs to this file");
    cmd->add_flag("--edges", s->e.edges,
                  "also the edges of the 1:1 range in T at each level and photoperiod, from the forced orbit "
                  "continued over the grid's periods (printed and in the table's # lines)");
    cmd->callback([s]() {
        // The run settings and thread count are parsed into `common`, so they are copied over
        // here; the ones inside `e` never see the command line.
        EntrainmentOptions o = s->e;
        o.run = s->common.run;
        o.threads = s->common.threads;
        const Description base = load_base(s->common);
        // Both paths are checked before the sweep, so that a refusal does not come after a long
        // computation.
        for (const auto& out : {s->out, s->design_out}) refuse_output_over_inputs(out, &base);
        ConsoleProgress progress(progress_mode(s->common), stderr, {}, "vessimor-sweep entrainment");
        const EntrainmentResult r = run_entrainment(base, o, &progress);
        // Written before the summary and also with the quiet option, which silences only the
        // printing below.
        write_experiment_table(r.table, s->out, s->design_out);
        if (!s->common.quiet) {
            std::size_t entrained = 0, undetermined = 0;
            for (const EntrainmentRow& row : r.rows) {
                // Adds 1 for a 1:1 point only; an N:M locking counts neither as entrained nor as
                // undetermined.
                entrained += row.entrained;
                undetermined += row.verdict == "undetermined";
            }
            // The temporary strings behind c_str() live until the end of the full expression, so
            // they outlast the printf call.
            std::printf("%s; %zu of %zu points entrained 1:1, %zu undetermined; table %s\n",
                        r.damped.empty() ? ("free-running period " +
                                            number_text(std::round(r.free_running_h * 1000) / 1000) + " h")
                                               .c_str()
                                         : "a damped clock (no free-running period)",
                        entrained, r.rows.size(), undetermined, s->out.string().c_str());
            // Prints nothing unless edges were requested, since the list is otherwise empty.
            for (const auto& e : r.edges)
                std::printf("edges at level %s, light fraction %s: %s\n", number_text(e.level).c_str(),
                            number_text(e.light_fraction).c_str(),
                            (e.note.empty() ? edge_text(e.lower, e.lower_kind) + " to " +
                                                  edge_text(e.upper, e.upper_kind)
                                            : "none (" + e.note + ")")
                                .c_str());
        }
    });
}

} // namespace vess::sweep
