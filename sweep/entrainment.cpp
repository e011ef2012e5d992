#include "sweep/entrainment.hpp"

#include "sweep/command.hpp"
#include "sweep/design.hpp"
#include "sweep/experiments.hpp"
#include "sweep/sweep.hpp"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <limits>
#include <numbers>

namespace vess::sweep {

EntrainmentOptions::EntrainmentOptions() : run(experiment_run_options()) {}

namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// Change of the peak time after lights-on from the first peak to the
// last, unwrapped step by step (each step wrapped to half a cycle).
double phase_change(std::span<const double> peaks, double T) {
    double change = 0;
    for (std::size_t i = 1; i < peaks.size(); ++i) change += wrap_half(peaks[i] - peaks[i - 1] - T, T);
    return change;
}

// One run's figures and the verdict it allows: "yes", "no", or empty when
// only a longer run can tell.
class EntrainmentAnalysis : public PointAnalysis {
public:
    EntrainmentAnalysis(std::size_t output, const EntrainmentOptions& options, std::string output_name,
                        double free_running)
        : output_(output), options_(options), output_name_(std::move(output_name)),
          free_running_(free_running) {}

    std::vector<Column> columns() const override { return entrainment_columns(); }

    void analyse(const RunResult& result, std::span<Cell> cells) const override {
        const double T = env_value(result, Env::cycle_period);
        const double end = env_value(result, Env::cycling_end);
        const double cycles = std::round(end / T);
        cells[0] = env_value(result, Env::light_length) / T;
        cells[7] = static_cast<std::int64_t>(cycles); // a whole number of cycles
        const std::vector<double> peaks = marker_peaks(result, output_, end - options_.judge_cycles * T, end);
        const std::vector<double> late = marker_peaks(result, output_, end - cycles / 2 * T, end);
        cells[6] = count_cell(peaks.size());
        if (peaks.size() < 2 || late.size() < 2) {
            cells[1] = std::string("no"); // no rhythm left to entrain
            return;
        }
        const double period = mean_period(peaks);
        const double change = phase_change(peaks, T);
        const double late_change = phase_change(late, T);
        cells[2] = period;
        cells[4] = change;
        cells[5] = late_change;
        const bool once_per_cycle =
            std::fabs(static_cast<double>(peaks.size()) - options_.judge_cycles) <= 1.0;
        if (once_per_cycle && std::fabs(period - T) <= options_.period_tolerance_h &&
            std::fabs(change) <= options_.phase_tolerance_h &&
            std::fabs(late_change) <= options_.phase_tolerance_h) {
            cells[1] = std::string("yes");
            std::vector<double> after;
            for (double p : peaks) after.push_back(wrap_cycle(p, T));
            double sx = 0, sy = 0;
            for (double a : after) {
                sx += std::cos(2 * std::numbers::pi * a / T);
                sy += std::sin(2 * std::numbers::pi * a / T);
            }
            double phase = std::atan2(sy, sx) / (2 * std::numbers::pi) * T;
            if (phase < 0) phase += T;
            if (phase >= T) phase = 0;
            cells[3] = phase;
        } else if (std::fabs(late_change) >= T / 4) {
            cells[1] = std::string("no");
        }
    }

    std::vector<std::string> provenance() const override {
        return {
            "experiment: entrainment",
            "marker: refined peaks of " + output_name_,
            "free-running period_h (constant darkness): " + number_text(free_running_),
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
    std::size_t output_;
    EntrainmentOptions options_;
    std::string output_name_;
    double free_running_;
};

} // namespace

std::vector<Column> entrainment_columns() {
    return {{"light_fraction", CellType::number},  {"entrained", CellType::text},
            {"marker_period_h", CellType::number}, {"phase_h", CellType::number},
            {"phase_change_h", CellType::number},  {"late_change_h", CellType::number},
            {"peaks", CellType::integer},          {"cycles", CellType::integer}};
}

EntrainmentResult run_entrainment(const Description& base, const EntrainmentOptions& options,
                                  Progress* progress) {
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
    if (!(options.cycles >= 2 * options.judge_cycles))
        throw InputError("--cycles: must be at least twice --judge-cycles (" +
                         number_text(options.judge_cycles) + "), found " + number_text(options.cycles));
    if (!(options.max_cycles >= options.cycles && std::isfinite(options.max_cycles)))
        throw InputError("--max-cycles: must be at least --cycles (" + number_text(options.cycles) +
                         "), found " + number_text(options.max_cycles));
    const std::size_t k = marker_output(base, options.output);
    const double tau = free_running_period(base, k, options.run);
    const double base_T = env_value(base, Env::cycle_period);
    const double base_fraction = base_T > 0 ? env_value(base, Env::light_length) / base_T : 0.5;
    const std::vector<double> periods = experiment_axis(options.periods, tau, "--periods");
    const std::vector<double> levels =
        experiment_axis(options.levels, env_value(base, Env::light_level), "--levels");
    const std::vector<double> fractions =
        experiment_axis(options.photoperiods, base_fraction, "--photoperiods");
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

    Design design;
    design.columns = {env_name(base, Env::cycle_period),      env_name(base, Env::light_length),
                      env_name(base, Env::light_level),       env_name(base, Env::cycle_phase),
                      env_name(base, Env::cycling_end),       env_name(base, Env::constant_length),
                      env_name(base, Env::final_dark_length), env_name(base, Env::pulse_start),
                      env_name(base, Env::pulse_end),         env_name(base, Env::perturbed_parameter)};
    std::size_t n = 0;
    for (double T : periods)
        for (double level : levels)
            for (double f : fractions) {
                const std::vector<double> v = {T,   f * T, level, 0.0, options.cycles * T,
                                               0.0, 0.0,   0.0,   0.0, 0.0};
                design.add_point(std::to_string(++n), v);
            }
    check_design(design, base);

    EntrainmentAnalysis analysis(k, options, base.outputs[k - 1], tau);
    SweepOptions sweep;
    sweep.run = options.run;
    sweep.threads = options.threads;
    sweep.analysis = &analysis;

    // Rounds: every point first, then those without a verdict for twice
    // the cycles, until the longest run.
    const std::size_t c_end = 4; // cycling_end in the design
    Table table;
    std::string rounds;
    std::vector<std::size_t> pending(design.points());
    for (std::size_t i = 0; i < pending.size(); ++i) pending[i] = i;
    for (double cycles = options.cycles;; cycles *= 2) {
        Design round;
        round.columns = design.columns;
        for (std::size_t i : pending) {
            std::vector<double> v(design.point(i).begin(), design.point(i).end());
            v[c_end] = cycles * v[0];
            round.add_point(design.ids[i], v);
        }
        if (!table.columns.empty())
            rounds +=
                (rounds.empty() ? "" : ", ") + std::to_string(pending.size()) + " for " + number_text(cycles);
        MemoryTable sink;
        run_sweep(base, round, sweep, sink, progress);
        const Table& t = sink.table();
        if (table.columns.empty()) {
            table.comments = t.comments;
            table.columns = t.columns;
            table.rows.resize(design.points());
        }
        const std::size_t c_status = t.column("status"), c_verdict = t.column("entrained");
        const bool last = !(cycles * 2 <= options.max_cycles);
        std::vector<std::size_t> next;
        for (std::size_t j = 0; j < pending.size(); ++j) {
            std::vector<Cell> row = t.rows[j];
            if (cell_text(row[c_status]) == "ok" && is_empty(row[c_verdict])) {
                if (!last) {
                    next.push_back(pending[j]);
                    continue;
                }
                row[c_verdict] = std::string("undetermined");
            }
            table.rows[pending[j]] = std::move(row);
        }
        if (next.empty()) break;
        pending = std::move(next);
    }

    table.comments.push_back(
        "run again without a verdict: " + (rounds.empty() ? std::string("none") : rounds) +
        " cycles (the design columns hold each point's last run)");
    EntrainmentResult result;
    result.free_running_h = tau;
    result.table = std::move(table);
    const Table& t = result.table;
    const std::size_t c_status = t.column("status"), c_fraction = t.column("light_fraction"),
                      c_entrained = t.column("entrained"), c_period = t.column("marker_period_h"),
                      c_phase = t.column("phase_h"), c_change = t.column("phase_change_h"),
                      c_late = t.column("late_change_h"), c_peaks = t.column("peaks"),
                      c_cycles = t.column("cycles");
    for (std::size_t i = 0; i < t.rows.size(); ++i) {
        const auto& row = t.rows[i];
        EntrainmentRow r;
        r.id = design.ids[i];
        r.period_h = design.at(i, 0);
        r.level = design.at(i, 2);
        r.light_fraction = cell_number(row[c_fraction]);
        if (!std::isfinite(r.light_fraction)) r.light_fraction = design.at(i, 1) / r.period_h;
        r.status = cell_text(row[c_status]);
        r.verdict = cell_text(row[c_entrained]);
        r.entrained = r.verdict == "yes";
        r.marker_period_h = cell_number(row[c_period]);
        r.phase_h = cell_number(row[c_phase]);
        r.phase_change_h = cell_number(row[c_change]);
        r.late_change_h = cell_number(row[c_late]);
        if (const auto* n = std::get_if<std::int64_t>(&row[c_peaks])) r.peaks = static_cast<std::size_t>(*n);
        r.cycles = cell_number(row[c_cycles]);
        result.rows.push_back(r);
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
    auto s = std::make_shared<Settings>();
    CLI::App* cmd = app.add_subcommand(
        "entrainment", "entrainment range: a grid of cycle periods x light levels x photoperiods, each point "
                       "entrained 1:1 or not, with its phase angle where entrained");
    s->common.run = experiment_run_options();
    add_common_options(*cmd, s->common, experiment_run_options());
    cmd->add_option("--output", s->e.output, "marker output (default: the first recorded output)");
    cmd->add_option("--periods", s->e.periods,
                    "Cycle periods T (hours): LO:HI:N or a list; *f is f times the free-running period")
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
    cmd->callback([s]() {
        EntrainmentOptions o = s->e;
        o.run = s->common.run;
        o.threads = s->common.threads;
        const Description base = load_base(s->common);
        for (const auto& out : {s->out, s->design_out}) refuse_output_over_inputs(out, &base);
        ConsoleProgress progress(progress_mode(s->common), stderr, {}, "vessimor-sweep entrainment");
        const EntrainmentResult r = run_entrainment(base, o, &progress);
        write_experiment_table(r.table, s->out, s->design_out);
        if (!s->common.quiet) {
            std::size_t entrained = 0, undetermined = 0;
            for (const EntrainmentRow& row : r.rows) {
                entrained += row.entrained;
                undetermined += row.verdict == "undetermined";
            }
            std::printf(
                "free-running period %s h; %zu of %zu points entrained 1:1, %zu undetermined; table %s\n",
                number_text(std::round(r.free_running_h * 1000) / 1000).c_str(), entrained, r.rows.size(),
                undetermined, s->out.string().c_str());
        }
    });
}

} // namespace vess::sweep
