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

class EntrainmentAnalysis : public PointAnalysis {
public:
    EntrainmentAnalysis(std::size_t output, const EntrainmentOptions& options, std::string output_name,
                        double free_running)
        : output_(output), options_(options), output_name_(std::move(output_name)), free_running_(free_running) {}

    std::vector<std::string> columns() const override {
        return {"light_fraction", "entrained", "marker_period_h", "phase_h", "drift_h", "peaks"};
    }

    void analyse(const RunResult& result, std::span<std::string> cells) const override {
        const double T = env_value(result, Env::cycle_period);
        const double end = result.tmax();
        cells[0] = format_number(env_value(result, Env::light_length) / T);
        const std::vector<double> peaks =
            marker_peaks(result, output_, end - options_.judge_cycles * T, end);
        cells[5] = std::to_string(peaks.size());
        if (peaks.size() < 2) {
            cells[1] = "no";
            return;
        }
        const double period = mean_period(peaks);
        // Peak time after lights-on (lights on at whole multiples of T).
        std::vector<double> after;
        for (double p : peaks) after.push_back(wrap_cycle(p, T));
        double drift = 0;
        for (std::size_t i = 1; i < after.size(); ++i)
            drift = std::max(drift, std::fabs(wrap_half(after[i] - after[i - 1], T)));
        const double expected = options_.judge_cycles;
        const bool once_per_cycle = std::fabs(static_cast<double>(peaks.size()) - expected) <= 1.0;
        const bool entrained = once_per_cycle && std::fabs(period - T) <= options_.period_tolerance_h &&
                               drift <= options_.drift_tolerance_h;
        cells[1] = entrained ? "yes" : "no";
        cells[2] = format_number(period);
        cells[4] = format_number(drift);
        if (entrained) {
            double sx = 0, sy = 0;
            for (double a : after) {
                sx += std::cos(2 * std::numbers::pi * a / T);
                sy += std::sin(2 * std::numbers::pi * a / T);
            }
            double phase = std::atan2(sy, sx) / (2 * std::numbers::pi) * T;
            if (phase < 0) phase += T;
            if (phase >= T) phase = 0;
            cells[3] = format_number(phase);
        }
    }

    std::vector<std::string> provenance() const override {
        return {"experiment: entrainment",
                "marker: refined peaks of " + output_name_,
                "free-running period_h (constant darkness): " + format_number(free_running_),
                "cycles per run: " + format_number(options_.cycles) + ", judged on the last " +
                    format_number(options_.judge_cycles),
                "entrained: one peak per cycle, mean spacing within " + format_number(options_.period_tolerance_h) +
                    " h of the cycle period, peak time after lights-on changing by at most " +
                    format_number(options_.drift_tolerance_h) + " h from cycle to cycle",
                "phase_h: mean peak time after lights-on where entrained; drift_h: largest change of the peak "
                "time after lights-on from one cycle to the next"};
    }

private:
    std::size_t output_;
    EntrainmentOptions options_;
    std::string output_name_;
    double free_running_;
};

} // namespace

EntrainmentResult run_entrainment(const Description& base, const EntrainmentOptions& options,
                                  Progress* progress) {
    if (!(options.cycles >= 2 && std::isfinite(options.cycles)))
        throw InputError("--cycles: must be a number of at least 2, found " + format_number(options.cycles));
    if (!(options.period_tolerance_h > 0 && std::isfinite(options.period_tolerance_h)))
        throw InputError("--period-tolerance: expected a number of hours above 0, found " +
                         format_number(options.period_tolerance_h));
    if (!(options.drift_tolerance_h > 0 && std::isfinite(options.drift_tolerance_h)))
        throw InputError("--drift-tolerance: expected a number of hours above 0, found " +
                         format_number(options.drift_tolerance_h));
    if (!(options.judge_cycles >= 2 && options.judge_cycles < options.cycles))
        throw InputError("--judge-cycles: must be at least 2 and below --cycles");
    const std::size_t k = marker_output(base, options.output);
    const double tau = free_running_period(base, k, options.run);
    const double base_T = env_value(base, Env::cycle_period);
    const double base_fraction = base_T > 0 ? env_value(base, Env::light_length) / base_T : 0.5;
    const std::vector<double> periods = experiment_axis(options.periods, tau, "--periods");
    const std::vector<double> levels = experiment_axis(options.levels, env_value(base, Env::light_level), "--levels");
    const std::vector<double> fractions = experiment_axis(options.photoperiods, base_fraction, "--photoperiods");
    for (double T : periods)
        if (!(T > 0)) throw InputError("--periods: a cycle period must be above 0 (found " + format_number(T) + ")");
    for (double level : levels)
        if (!(level >= 0)) throw InputError("--levels: a light level must be 0 or more (found " + format_number(level) + ")");
    for (double f : fractions)
        if (!(f >= 0 && f <= 1))
            throw InputError("--photoperiods: a light fraction must lie in [0, 1] (found " + format_number(f) + ")");

    Design design;
    design.columns = {env_name(base, Env::cycle_period),        env_name(base, Env::light_length),
                      env_name(base, Env::light_level),         env_name(base, Env::cycle_phase),
                      env_name(base, Env::cycling_end),         env_name(base, Env::constant_length),
                      env_name(base, Env::final_dark_length),   env_name(base, Env::pulse_start),
                      env_name(base, Env::pulse_end),           env_name(base, Env::perturbed_parameter)};
    std::size_t n = 0;
    for (double T : periods)
        for (double level : levels)
            for (double f : fractions) {
                const std::vector<double> v = {T, f * T, level, 0.0, options.cycles * T, 0.0, 0.0, 0.0, 0.0, 0.0};
                design.add_point(std::to_string(++n), v);
            }
    check_design(design, base);

    EntrainmentAnalysis analysis(k, options, base.outputs[k - 1], tau);
    SweepOptions sweep;
    sweep.run = options.run;
    sweep.threads = options.threads;
    sweep.analysis = &analysis;
    MemoryTable sink;
    run_sweep(base, design, sweep, sink, progress);

    EntrainmentResult result;
    result.free_running_h = tau;
    result.table = sink.table();
    const Table& t = result.table;
    const std::size_t c_status = t.column("status"), c_fraction = t.column("light_fraction"),
                      c_entrained = t.column("entrained"), c_period = t.column("marker_period_h"),
                      c_phase = t.column("phase_h"), c_drift = t.column("drift_h"), c_peaks = t.column("peaks");
    for (std::size_t i = 0; i < t.rows.size(); ++i) {
        const auto& row = t.rows[i];
        EntrainmentRow r;
        r.id = design.ids[i];
        r.period_h = design.at(i, 0);
        r.level = design.at(i, 2);
        r.light_fraction = cell_number(row[c_fraction]);
        if (!std::isfinite(r.light_fraction)) r.light_fraction = design.at(i, 1) / r.period_h;
        r.status = row[c_status];
        r.entrained = row[c_entrained] == "yes";
        r.marker_period_h = cell_number(row[c_period]);
        r.phase_h = cell_number(row[c_phase]);
        r.drift_h = cell_number(row[c_drift]);
        r.peaks = row[c_peaks].empty() ? 0 : static_cast<std::size_t>(cell_number(row[c_peaks]));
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
    cmd->add_option("--levels", s->e.levels, "light levels: LO:HI:N or a list; *f is f times the base's level")
        ->capture_default_str();
    cmd->add_option("--photoperiods", s->e.photoperiods,
                    "Fractions of each cycle that are light: LO:HI:N or a list; *f is f times the base's fraction")
        ->capture_default_str();
    cmd->add_option("--cycles", s->e.cycles, "cycles of T per run")->capture_default_str();
    cmd->add_option("--judge-cycles", s->e.judge_cycles, "the last cycles each point is judged on")
        ->capture_default_str();
    cmd->add_option("--period-tolerance", s->e.period_tolerance_h,
                    "Largest difference of the marker's period from T when entrained (hours)")
        ->capture_default_str();
    cmd->add_option("--drift-tolerance", s->e.drift_tolerance_h,
                    "Largest change of the phase from cycle to cycle when entrained (hours)")
        ->capture_default_str();
    cmd->add_option("--out", s->out, "the table to write")->capture_default_str();
    cmd->add_option("--design", s->design_out, "also write the design of the runs to this file");
    cmd->callback([s]() {
        EntrainmentOptions o = s->e;
        o.run = s->common.run;
        o.threads = s->common.threads;
        const Description base = load_base(s->common);
        ConsoleProgress progress(progress_mode(s->common), stderr, {}, "vessimor-sweep entrainment");
        const EntrainmentResult r = run_entrainment(base, o, &progress);
        write_experiment_table(r.table, s->out, s->design_out);
        if (!s->common.quiet) {
            std::size_t entrained = 0;
            for (const EntrainmentRow& row : r.rows) entrained += row.entrained;
            std::printf("free-running period %s h; %zu of %zu points entrained 1:1; table %s\n",
                        format_number(std::round(r.free_running_h * 1000) / 1000).c_str(), entrained,
                        r.rows.size(), s->out.string().c_str());
        }
    });
}

} // namespace vess::sweep
