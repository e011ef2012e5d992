#include "fit/command.hpp"

#include "fit/report.hpp"
#include "fit/starts.hpp"
#include "runtime/error.hpp"
#include "sweep/command.hpp"
#include "sweep/generate.hpp"

#include <CLI/CLI.hpp>

#include <cmath>
#include <cstdio>
#include <iostream>
#include <memory>
#include <thread>

namespace vess::fit {

namespace {

const char* const program = "vessimor-fit";

// A normal deviate from two uniform ones (Box-Muller).
double gaussian(sweep::Random& rng) {
    const double u1 = 1.0 - rng.uniform(), u2 = rng.uniform();
    return std::sqrt(-2.0 * std::log(u1)) * std::cos(2.0 * M_PI * u2);
}

struct FitCommand {
    sweep::CommonOptions common;
    std::vector<std::filesystem::path> data, targets;
    std::vector<std::string> params, scaled;
    std::size_t starts = 8;
    std::uint64_t seed = 1;
    std::string chunk;
    std::filesystem::path starts_from, starts_out, report, best_dir;
    std::string out;
    std::string profile;
    std::size_t profile_points = 13;
    Control control;
};

Setup make_setup(const FitCommand& c, const Description& base) {
    Setup s;
    for (const auto& f : c.data) s.data.push_back(read_data(f, base));
    for (const auto& f : c.targets) {
        auto t = read_targets(f, base);
        s.targets.insert(s.targets.end(), t.begin(), t.end());
    }
    s.params = parse_params(c.params, base);
    s.scaled = c.scaled;
    s.run = c.common.run;
    return s;
}

std::string part_name(const sweep::Chunk& k) {
    return "fit-starts.part-" + std::to_string(k.k) + "-of-" + std::to_string(k.n) + ".tsv";
}

void run_fit(const FitCommand& c) {
    StartsOptions so;
    so.starts = c.starts;
    so.seed = c.seed;
    so.threads = c.common.threads;
    if (!c.chunk.empty()) so.chunk = sweep::parse_chunk(c.chunk);
    if (!so.chunk.whole()) {
        for (const auto& [given, name] : {std::pair{!c.report.empty(), "--report"},
                                          {!c.best_dir.empty(), "--best-dir"},
                                          {!c.profile.empty(), "--profile"},
                                          {!c.starts_from.empty(), "--starts-from"},
                                          {!c.starts_out.empty(), "--starts-out"}})
            if (given)
                throw InputError(
                    std::string(name) +
                    " needs every start: run the chunks, join their tables with vessimor-sweep merge, "
                    "then give the joined table to --starts-from");
    }
    if (c.starts == 0) throw InputError("--starts: expected a whole number above 0");
    const Description base = sweep::load_base(c.common);
    {
        std::vector<sweep::NamedInput> inputs;
        for (const auto& f : c.data) inputs.push_back({f, "a data file"});
        for (const auto& f : c.targets) inputs.push_back({f, "a targets file"});
        if (!c.starts_from.empty()) inputs.push_back({c.starts_from, "the starts table"});
        for (const auto& out : {std::filesystem::path(c.out), c.report, c.starts_out})
            sweep::refuse_output_over_inputs(out, &base, inputs);
        sweep::refuse_folder_over_inputs(c.best_dir, &base, inputs);
    }
    const Problem problem(base, make_setup(c, base));
    if (!c.profile.empty()) {
        const auto& ps = problem.setup().params;
        if (std::none_of(ps.begin(), ps.end(), [&](const Param& p) { return p.name == c.profile; }))
            throw InputError("--profile: " + quote_input(c.profile) +
                             " is not one of the fitted names (--params)");
    }
    Control control = c.control;
    control.threads = c.common.threads ? c.common.threads : std::max(1u, std::thread::hardware_concurrency());

    sweep::ConsoleProgress progress(sweep::progress_mode(c.common), stderr, {}, program);
    if (!so.chunk.whole()) {
        sweep::TableFile sink(c.out.empty() ? std::filesystem::path(part_name(so.chunk))
                                            : std::filesystem::path(c.out));
        run_starts(problem, control, so, sink, &progress);
        return;
    }
    sweep::Table starts;
    const auto provenance = starts_provenance(problem, control, so);
    if (!c.starts_from.empty()) {
        starts = sweep::read_table(c.starts_from);
        if (starts.comments != provenance)
            throw InputError(
                c.starts_from.string() +
                ": not the starts table of this fit (its description, data, targets, names, bounds, "
                "starts, seed or controls differ from the command line's)");
    } else {
        sweep::MemoryTable sink;
        run_starts(problem, control, so, sink, &progress);
        starts = std::move(sink.table());
        if (!c.starts_out.empty()) write_text_file(c.starts_out, sweep::table_text(starts));
    }
    if (starts.rows.size() != c.starts)
        throw InputError(c.starts_from.string() + ": holds " + std::to_string(starts.rows.size()) + " of " +
                         std::to_string(c.starts) + " starts");
    const auto rows = best_first(read_start_rows(starts, problem));
    write_text_file(c.out.empty() ? std::filesystem::path("fit.tsv") : std::filesystem::path(c.out),
                    sweep::table_text(results_table(rows, problem, provenance)));
    if (rows.empty() || !rows.front().outcome.ok)
        throw SolverError("no start reached a minimum; the table lists why each failed");
    if (!c.report.empty()) {
        ReportOptions ro;
        if (!c.profile.empty()) ro.profile = c.profile;
        ro.profile_points = c.profile_points;
        write_text_file(c.report, make_report(problem, rows, control, ro).dump(1) + "\n");
    }
    if (!c.best_dir.empty())
        write_description_folder(base, problem.overrides(rows.front().outcome.values), c.best_dir);
}

void add_make_data(CLI::App& app) {
    struct Options {
        sweep::CommonOptions common;
        std::filesystem::path out;
        std::vector<std::string> set;
        std::vector<std::string> outputs;
        MakeDataOptions data;
        double sd = 0, cv = 0, from = 0, to = 0;
    };
    auto o = std::make_shared<Options>();
    auto* sub =
        app.add_subcommand("make-data", "write synthetic data: a run's recorded outputs at even times, "
                                        "with seeded Gaussian noise of a known sd");
    sub->add_option("out", o->out, "CSV file to write (output,time_h,value,sd)")->required();
    sweep::add_common_options(*sub, o->common, fit_run_options());
    sub->add_option("--set", o->set, "NAME=VALUE: a value changed from the base description (repeatable)")
        ->type_name("NAME=VALUE");
    sub->add_option("--outputs", o->outputs, "recorded outputs to write (default: every recorded one)")
        ->delimiter(',')
        ->type_name("NAME,...");
    sub->add_option("--every", o->data.every, "hours between rows")
        ->capture_default_str()
        ->check(CLI::PositiveNumber);
    auto* from = sub->add_option("--from", o->from, "first time (h; default 0)");
    auto* to = sub->add_option("--to", o->to, "last time (h; default the end of the run)");
    auto* sd =
        sub->add_option("--sd", o->sd, "sd of the noise, in the outputs' units")->check(CLI::PositiveNumber);
    auto* cv = sub->add_option("--cv", o->cv, "sd of the noise as a fraction of each output's mean")
                   ->check(CLI::PositiveNumber);
    sd->excludes(cv);
    sub->add_option("--seed", o->data.seed, "seed of the noise")->capture_default_str();
    sub->callback([o, sub, from, to, sd, cv] {
        if (!*sd && !*cv) throw InputError("make-data: give the noise as --sd S or --cv C");
        if (*sd) o->data.sd = o->sd;
        if (*cv) o->data.cv = o->cv;
        if (*from) o->data.from = o->from;
        if (*to) o->data.to = o->to;
        o->data.outputs = o->outputs;
        const Description base = sweep::load_base(o->common);
        std::vector<Override> overrides;
        std::string command = std::string(program) + " make-data";
        for (const auto& s : o->set) {
            overrides.push_back(parse_override(s, "--set"));
            command += " --set " + s;
        }
        (void)sub;
        const std::vector<std::string> comments{
            "data made by: " + command, "seed: " + std::to_string(o->data.seed),
            "noise: " + (o->data.sd ? "sd " + number_text(*o->data.sd)
                                    : "sd " + number_text(*o->data.cv) + " of each output's mean")};
        write_text_file(o->out, make_data(base, overrides, o->common.run, o->data, comments));
    });
}

} // namespace

std::string make_data(const Description& base, std::span<const Override> overrides,
                      const RunOptions& run_options, const MakeDataOptions& options,
                      std::span<const std::string> comments) {
    const RunResult r = vess::run(base, overrides, run_options);
    std::vector<std::size_t> outputs;
    if (options.outputs.empty())
        outputs = base.selected;
    else
        for (const auto& name : options.outputs) {
            const auto k = std::find_if(base.selected.begin(), base.selected.end(),
                                        [&](std::size_t i) { return base.outputs[i - 1] == name; });
            if (k == base.selected.end())
                throw InputError("--outputs: " + quote_input(name) + " is not a recorded output");
            outputs.push_back(*k);
        }
    const double t0 = options.from.value_or(0.0), t1 = options.to.value_or(r.tmax());
    if (!(options.every > 0)) throw InputError("--every: expected a number above 0");
    if (t0 < 0 || t1 > r.tmax() || !(t0 <= t1))
        throw InputError("--from/--to: the window must lie within the run (0 to " + number_text(r.tmax()) +
                         " h)");
    std::vector<double> times;
    for (std::size_t i = 0;; ++i) {
        const double t = t0 + options.every * static_cast<double>(i);
        if (t > t1 + 1e-9 * options.every) break;
        times.push_back(std::min(t, t1));
    }
    sweep::Random rng(options.seed);
    std::string text;
    for (const auto& c : comments) text += "# " + c + "\n";
    text += "output,time_h,value,sd\n";
    for (std::size_t k : outputs) {
        std::vector<double> clean;
        for (double t : times) clean.push_back(interpolate_at(r.time(), r.light(), r.output(k), t));
        double sd = options.sd.value_or(0.0);
        if (!options.sd) {
            double mean = 0;
            for (double v : clean) mean += v;
            mean /= static_cast<double>(clean.size());
            sd = options.cv.value_or(0.1) * std::abs(mean);
            if (!(sd > 0))
                throw InputError("--cv: output '" + base.outputs[k - 1] + "' has mean 0 in the window");
        }
        for (std::size_t i = 0; i < times.size(); ++i)
            text += base.outputs[k - 1] + "," + number_text(times[i]) + "," +
                    number_text(clean[i] + sd * gaussian(rng)) + "," + number_text(sd) + "\n";
    }
    return text;
}

int fit_main(int argc, char** argv) {
    CLI::App app("Fits parameters, initial states or environment values of the clock model to measured time "
                 "courses and clock figures, from many starts, with their standard errors.",
                 program);
    app.set_version_flag("--version", std::string(program) + " " + sweep::program_version() + " (commit " +
                                          sweep::program_commit() + ")");
    app.require_subcommand(0, 1);
    auto c = std::make_shared<FitCommand>();
    sweep::add_common_options(app, c->common, fit_run_options());
    app.add_option("--data", c->data,
                   "time course in the long layout (output,time_h,value[,sd]; repeatable); residuals are "
                   "(model - value) / sd, and a row without sd weighs in the data's own units")
        ->type_name("FILE");
    app.add_option("--targets", c->targets,
                   "clock targets: output,segment,figure,value,sd rows (segment cycling, constant, final as "
                   "vessimor-clock names them, or free_running: the period in constant darkness)")
        ->type_name("FILE");
    app.add_option("--params", c->params,
                   "names to fit, NAME[=LO:HI][:log|:lin]; bounds are numbers or *FACTOR of the base value "
                   "(default *0.1:*10); log space for a positive base value")
        ->delimiter(',')
        ->type_name("NAME[=LO:HI],...");
    app.add_option("--scale", c->scaled,
                   "an output whose data are fitted up to a factor (reporters in arbitrary units)")
        ->delimiter(',')
        ->type_name("OUTPUT");
    app.add_option("--starts", c->starts, "starts: the base values, then a Latin hypercube over the bounds")
        ->capture_default_str();
    app.add_option("--seed", c->seed, "seed of the Latin hypercube")->capture_default_str();
    app.add_option("--chunk", c->chunk,
                   "fit only the K-th of N slices of the starts into a part table (join the parts with "
                   "vessimor-sweep merge, then --starts-from)")
        ->type_name("K/N");
    app.add_option("--starts-from", c->starts_from,
                   "the joined starts table of a chunked fit: no start is run again")
        ->type_name("TABLE");
    app.add_option("--starts-out", c->starts_out,
                   "also write the starts table (start order, as vessimor-sweep merge joins it)")
        ->type_name("TABLE");
    app.add_option("-o,--out", c->out,
                   "table of the starts, best first (default fit.tsv; with --chunk K/N the part "
                   "table, default fit-starts.part-K-of-N.tsv)")
        ->type_name("FILE");
    app.add_option("--report", c->report,
                   "JSON report of the best fit: values, standard errors, correlations, "
                   "identifiability, residuals per data file")
        ->type_name("FILE.json");
    app.add_option("--best-dir", c->best_dir,
                   "write the best fit as a description folder vessimor runs as is")
        ->type_name("DIR");
    app.add_option("--profile", c->profile,
                   "profile likelihood of one fitted name over its bounds (in the report)")
        ->type_name("NAME");
    app.add_option("--profile-points", c->profile_points, "grid points of the profile")
        ->capture_default_str();
    app.add_option("--max-iterations", c->control.max_iterations, "iterations of one local fit at most")
        ->capture_default_str();
    app.add_option("--function-tolerance", c->control.function_tolerance,
                   "relative change of the cost that ends a local fit")
        ->capture_default_str()
        ->check(CLI::PositiveNumber);
    app.add_option("--parameter-tolerance", c->control.parameter_tolerance,
                   "relative change of the fitted coordinates that ends a local fit")
        ->capture_default_str()
        ->check(CLI::PositiveNumber);
    app.add_option("--difference-step", c->control.difference_step,
                   "step of the central differences (default: the cube root of --reltol)")
        ->check(CLI::PositiveNumber);
    add_make_data(app);
    app.callback([c, &app] {
        if (app.get_subcommands().empty()) {
            if (c->params.empty()) throw InputError("--params: give the names to fit (see --help)");
            run_fit(*c);
        }
    });
    return sweep::run_command_line(app, argc, argv, program);
}

} // namespace vess::fit
