/*
 * Parses and carries out the fit command and its make-data subcommand. Options land in a
 * FitCommand; run_fit checks them, builds the Problem from the base description and its
 * experiments, and gets one table of local fits, either by running the starts or by reading a
 * joined table back. The rows are then ranked, and the best one feeds the report, the description
 * folder and the summary. A chunk stops after its part table, since ranking needs all the starts.
 * Bad options and unusable output names are refused before the first start runs, because the
 * starts are the long part. make-data takes a separate path: one model run, sampled and given
 * seeded noise.
 */
#include "fit/command.hpp"

#include "fit/report.hpp"
#include "fit/starts.hpp"
#include "runtime/atomic_file.hpp"
#include "runtime/error.hpp"
#include "sweep/command.hpp"
#include "sweep/generate.hpp"

#include <CLI/CLI.hpp>

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <iostream>
#include <memory>
#include <thread>

#include <unistd.h>

namespace vess::fit {

namespace {

const char* const program = "vessimor-fit";

// A normal deviate from two uniform ones (Box-Muller).
double gaussian(sweep::Random& rng) {
    // Taking 1 - uniform() keeps the logarithm finite when uniform() returns 0: u1 is then 1 and
    // the deviate 0. The two draws are made in this fixed order, so a seed gives the same noise
    // each time.
    const double u1 = 1.0 - rng.uniform(), u2 = rng.uniform();
    // Only the cosine half of the pair is used, so each deviate costs two draws; keeping the sine
    // half as well would change the data made from a given seed.
    return std::sqrt(-2.0 * std::log(u1)) * std::cos(2.0 * M_PI * u2);
}

// The options as typed, before any check that needs the base description. The parser writes into
// these fields through references, so the object has to outlive parsing; fit_main holds it in a
// shared_ptr for that. Names, bounds, experiments and the chunk stay text until run_fit and
// make_setup parse them.
struct FitCommand {
    sweep::CommonOptions common;
    std::vector<std::string> data, targets, experiments;
    std::vector<std::string> params, scaled;
    // Signed, so that a negative count reaches checked_starts as itself and is refused with its
    // own value in the message.
    long long starts = 8;
    std::uint64_t seed = 1;
    std::string chunk;
    std::filesystem::path starts_from, starts_out, report, best_dir;
    std::string out;
    std::string profile;
    std::size_t profile_points = 13;
    Control control;
    std::string jacobian = "sensitivities";
};

// A data or target file, tagged EXPERIMENT:FILE when the part before the
// first ':' names an experiment.
std::pair<std::size_t, std::filesystem::path> tagged_file(const std::string& text, const Setup& s,
                                                          const char* option) {
    // Returns the experiment's index and the path without its tag. Index 0 is the base and
    // experiment k of the list is k + 1, matching the order of `described` in make_setup.
    const std::size_t colon = text.find(':');
    if (colon != std::string::npos) {
        const std::string tag = text.substr(0, colon);
        // "base:" is tried first, so it means the base description even if an experiment carries
        // that name.
        if (tag == "base") return {0, text.substr(colon + 1)};
        for (std::size_t k = 0; k < s.experiments.size(); ++k)
            if (s.experiments[k].name == tag) return {k + 1, text.substr(colon + 1)};
        // An unknown tag may simply be part of a file name. An existing file such as "run:2.csv",
        // or a colon after a folder as in "runs/a:b.csv", falls through and is taken whole as a
        // base file; anything else is reported as a missing experiment. The error_code keeps a
        // failed lookup from throwing, so it counts as a file that does not exist.
        std::error_code ec;
        if (!std::filesystem::exists(text, ec) && tag.find('/') == std::string::npos)
            throw InputError(std::string(option) + " " + quote_input(text) + ": no experiment " +
                             quote_input(tag) + " (declare it with --experiment " + tag +
                             "=FOLDER_OR_VALUES)");
    }
    return {0, text};
}

// The experiments must be parsed first, because tagged_file looks the tags up in s.experiments.
Setup make_setup(const FitCommand& c, const Description& base) {
    Setup s;
    for (const auto& x : c.experiments) s.experiments.push_back(parse_experiment(x));
    // described[0] is the base and described[k] the k-th experiment, so two experiments give three
    // entries. Each data and target file is read against the description it belongs to, whose
    // outputs may differ from the base's.
    std::vector<Description> described{base};
    for (const auto& x : s.experiments) described.push_back(experiment_description(base, x));
    for (const auto& f : c.data) {
        const auto [k, path] = tagged_file(f, s, "--data");
        s.data.push_back(read_data(path, described[k]));
        s.data.back().experiment = k;
    }
    for (const auto& f : c.targets) {
        const auto [k, path] = tagged_file(f, s, "--targets");
        auto t = read_targets(path, described[k]);
        // One file yields many targets, and each carries the index, since the files' boundaries
        // are lost once the targets are joined into one list.
        for (auto& x : t) x.experiment = k;
        s.targets.insert(s.targets.end(), t.begin(), t.end());
    }
    s.params = parse_params(c.params, base);
    // A fitted name is applied to all the protocols, so its value is checked against the whole
    // list and not the base alone.
    check_fitted_values(s.params, described);
    s.scaled = c.scaled;
    s.run = c.common.run;
    return s;
}

// Chunk 2 of 5 gives "fit-starts.part-2-of-5.tsv", so parts run side by side in one folder do not
// share a file.
std::string part_name(const sweep::Chunk& k) {
    return "fit-starts.part-" + std::to_string(k.k) + "-of-" + std::to_string(k.n) + ".tsv";
}

void write_table(sweep::TableFile& out, const sweep::Table& t) {
    out.begin(t.comments, t.columns);
    for (const auto& r : t.rows) out.row(r);
    out.finish();
}

// The most starts a fit takes: each start is a local fit, its design
// point and its row held in memory.
constexpr long long max_starts = 1'000'000;

// Takes the signed count and the number of fitted names; the cast at the end is sound because both
// bounds have been tested by then.
std::size_t checked_starts(long long starts, std::size_t names) {
    if (starts < 1)
        throw InputError("--starts: expected a whole number above 0, found " + std::to_string(starts));
    if (starts > max_starts) {
        // A rough size in doubles, so that a huge count cannot overflow. For 2,000,000 starts and
        // 3 names: 48 * (2 * 3 + 10) + 200 = 968 bytes a start, 1.936e9 in all, printed as 1.9 GB.
        const double bytes =
            static_cast<double>(starts) * (48.0 * static_cast<double>(2 * names + 10) + 200.0);
        char gb[64];
        std::snprintf(gb, sizeof gb, "%.1f", bytes / 1e9);
        throw InputError("--starts: " + std::to_string(starts) + " starts hold about " + gb +
                         " GB in memory (their design and table) and as many local fits; at most " +
                         std::to_string(max_starts));
    }
    return static_cast<std::size_t>(starts);
}

void refuse_whole_fit_options(const FitCommand& c) {
    // When several of these are given, the first in this order is the one named in the message.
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

// The starts table of a whole fit: read back from --starts-from, or run.
sweep::Table whole_starts(const FitCommand& c, const Problem& problem, const Control& control,
                          const StartsOptions& so, sweep::Progress& progress) {
    // The provenance lines describe the fit that this command line asks for. They are compared
    // whole and in order with the comments of the table read back, so a table from another seed or
    // other bounds cannot be ranked as if it belonged to this fit.
    const auto provenance = starts_provenance(problem, control, so);
    sweep::Table starts;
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
        // Written before the ranking and the report, so the finished starts are already on disk if
        // a later step throws, and --starts-from can pick them up.
        if (!c.starts_out.empty()) write_text_file(c.starts_out, sweep::table_text(starts));
    }
    // Matching comments do not prove that the table is complete: with 8 starts asked for, a joined
    // table holding 6 rows has the right provenance and is refused here.
    if (starts.rows.size() != so.starts)
        throw InputError(c.starts_from.string() + ": holds " + std::to_string(starts.rows.size()) + " of " +
                         std::to_string(so.starts) + " starts");
    return starts;
}

// The report, the starts table and the best fit's folder are written after
// the fit: a name where they cannot be written is refused before it, so that
// the command stops at once and writes no table.
void check_file_target(const std::filesystem::path& file, const char* option) {
    namespace fs = std::filesystem;
    // An empty path means that the option was not given; "-" is passed through without the folder
    // checks.
    if (file.empty() || file == "-") return;
    std::error_code ec;
    const std::string named = std::string(option) + " " + file.string();
    // A file that does not exist yet is the usual case: its status is "not found" rather than an
    // exception, both tests below are false, and the checks go on to the parent folder.
    const auto status = fs::status(file, ec);
    if (fs::is_directory(status)) throw InputError(named + ": is a folder (expected a file to write)");
    // A device or a pipe is written in place.
    if (fs::exists(status) && !fs::is_regular_file(status)) return;
    // A bare name such as "report.json" has an empty parent path, which stands for the working
    // directory.
    const fs::path parent = file.parent_path().empty() ? fs::path(".") : file.parent_path();
    if (!fs::is_directory(parent, ec))
        throw InputError(named + ": there is no folder " + parent.string() +
                         " to write it in (expected a file in an existing folder)");
    // Tests write permission on the folder, not on an existing file of that name. It holds for
    // this moment only, so the write after the fit can still fail.
    if (::access(parent.c_str(), W_OK) != 0)
        throw InputError(named + ": cannot write in " + parent.string() + ": " + std::strerror(errno));
}

void check_folder_target(const std::filesystem::path& folder, const char* option) {
    namespace fs = std::filesystem;
    if (folder.empty()) return;
    std::error_code ec;
    const std::string named = std::string(option) + " " + folder.string();
    // The folder need not exist yet, so the check climbs to its nearest existing ancestor. For
    // "out/best/a" with only "out" present, "out" is tested. A relative path of which no part
    // exists ends empty and becomes ".".
    fs::path existing = folder;
    while (!existing.empty() && !fs::exists(existing, ec)) existing = existing.parent_path();
    if (existing.empty()) existing = ".";
    // The ancestor found may be a plain file, either the named path itself or something above it;
    // the message tells the two apart.
    if (!fs::is_directory(existing, ec))
        throw InputError(
            named + ": " +
            (existing == folder ? std::string("not a folder") : existing.string() + " is not a folder") +
            " (expected a folder to write the best fit's description files into)");
    if (::access(existing.c_str(), W_OK) != 0)
        throw InputError(named + ": cannot write in " + existing.string() + ": " + std::strerror(errno));
}

void run_fit(const FitCommand& c) {
    StartsOptions so;
    so.seed = c.seed;
    so.threads = c.common.threads;
    if (!c.chunk.empty()) so.chunk = sweep::parse_chunk(c.chunk);
    // Done before the base is loaded, since it depends on the command line alone.
    if (!so.chunk.whole()) refuse_whole_fit_options(c);
    so.starts = checked_starts(c.starts, c.params.size());
    const Description base = sweep::load_base(c.common);
    const Problem problem(base, make_setup(c, base));
    {
        // Collects the files this fit reads, so that no output named on the command line can
        // overwrite one of them or the base description's files.
        std::vector<sweep::NamedInput> inputs;
        for (const auto& d : problem.setup().data) inputs.push_back({d.path, "a data file"});
        for (const auto& t : problem.setup().targets) inputs.push_back({t.source, "a targets file"});
        if (!c.starts_from.empty()) inputs.push_back({c.starts_from, "the starts table"});
        for (const auto& out : {std::filesystem::path(c.out), c.report, c.starts_out})
            sweep::refuse_output_over_inputs(out, &base, inputs);
        sweep::refuse_folder_over_inputs(c.best_dir, &base, inputs);
        check_file_target(c.report, "--report");
        check_file_target(c.starts_out, "--starts-out");
        check_folder_target(c.best_dir, "--best-dir");
    }
    if (!c.profile.empty()) {
        const auto& ps = problem.setup().params;
        // Compared with the parsed names, because the text of --params may carry bounds and a
        // scale, as in "k=0.1:10:log". Checking here saves running all the starts before a
        // mistyped name is found.
        if (std::none_of(ps.begin(), ps.end(), [&](const Param& p) { return p.name == c.profile; }))
            throw InputError("--profile: " + quote_input(c.profile) +
                             " is not one of the fitted names (--params)");
    }
    Control control = c.control;
    control.sensitivities = c.jacobian == "sensitivities";
    // A thread count of 0 means one per hardware thread; hardware_concurrency() may itself return
    // 0 when it cannot tell, hence the floor of 1.
    control.threads = c.common.threads ? c.common.threads : std::max(1u, std::thread::hardware_concurrency());

    sweep::ConsoleProgress progress(sweep::progress_mode(c.common), stderr, {}, program);
    if (!so.chunk.whole()) {
        // A part resumes from the starts its partial file holds; a finished
        // part is not fitted again.
        run_starts_to_file(problem, control, so,
                           c.out.empty() ? std::filesystem::path(part_name(so.chunk))
                                         : std::filesystem::path(c.out),
                           &progress);
        return;
    }
    // The table's file is locked from here on: a second fit to it stops.
    sweep::TableFile out(c.out.empty() ? std::filesystem::path("fit.tsv") : std::filesystem::path(c.out));
    const sweep::Table starts = whole_starts(c, problem, control, so, progress);
    const auto rows = best_first(read_start_rows(starts, problem));
    // Relies on best_first putting successful starts ahead of failed ones, so that looking at the
    // first row decides for all. The table is still written before the throw, because its rows
    // hold the reasons.
    if (rows.empty() || !rows.front().outcome.ok) {
        write_table(out, results_table(rows, problem, starts_provenance(problem, control, so)));
        throw SolverError("no start reached a minimum; the table lists why each failed");
    }
    // Filled when a report file or the console summary is wanted. The two dereferences below sit
    // under those same conditions, so a change to one condition has to be made to the other as
    // well.
    std::optional<nlohmann::ordered_json> report;
    if (!c.report.empty() || !c.common.quiet) {
        ReportOptions ro;
        // A profile has no place but the report file, so it is not computed for the console
        // summary alone.
        if (!c.profile.empty() && !c.report.empty()) ro.profile = c.profile;
        ro.profile_points = c.profile_points;
        report = make_report(problem, rows, control, ro);
    }
    write_table(out, results_table(rows, problem, starts_provenance(problem, control, so)));
    if (!c.report.empty()) write_text_file(c.report, report->dump(1) + "\n");
    // The best start's values are laid over the base description as overrides; the experiments'
    // own changes are not part of this folder.
    if (!c.best_dir.empty())
        write_description_folder(base, problem.overrides(rows.front().outcome.values), c.best_dir);
    if (!c.common.quiet) std::fputs(summary_text(*report).c_str(), stderr);
}

// NAME=VALUE, or NAME=*FACTOR of its base value as --params' bounds take.
Override set_value(const std::string& text, const Description& base) {
    const std::size_t eq = text.find('=');
    // The length test comes before text[eq + 1] is read, so "k=" is not indexed past its end and
    // goes on to parse_override.
    if (eq != std::string::npos && eq + 1 < text.size() && text[eq + 1] == '*') {
        const std::string name = text.substr(0, eq);
        double factor = 0;
        if (!sweep::parse_number(text.substr(eq + 2), factor) || !std::isfinite(factor))
            throw InputError("--set " + quote_input(text) + ": expected NAME=VALUE or NAME=*FACTOR");
        // The factor needs the base value: with k at 2, "k=*1.5" returns k = 3. The result is an
        // absolute value, so giving the same name twice does not compound the factors.
        const auto v = base.value(name);
        if (!v) {
            std::string message = "--set " + quote_input(text) + ": " + quote_input(name) +
                                  " names no state, parameter or environment value";
            if (auto near = base.nearest(name)) message += " (did you mean " + quote_input(*near) + "?)";
            throw InputError(message);
        }
        return {name, *v * factor};
    }
    Override o = parse_override(text, "--set");
    // parse_override sees only the text, so an unknown name has to be caught here, where the base
    // is at hand.
    if (base.find(o.name).empty()) {
        std::string message = "--set " + quote_input(text) + ": " + quote_input(o.name) +
                              " names no state, parameter or environment value";
        if (auto near = base.nearest(o.name)) message += " (did you mean " + quote_input(*near) + "?)";
        throw InputError(message);
    }
    return o;
}

// A finite number above 0 (CLI11's PositiveNumber lets NaN through).
const CLI::Validator finite_positive(
    [](std::string& text) {
        double v = 0;
        // The test is !(v > 0) rather than v <= 0 so that NaN fails it too. In CLI11 an empty
        // string returned from a validator means accepted; any other text is the error.
        if (!sweep::parse_number(text, v) || !std::isfinite(v) || !(v > 0))
            return "expected a finite number above 0, found " + text;
        return std::string();
    },
    "NUMBER > 0");

void add_make_data(CLI::App& app) {
    struct Options {
        sweep::CommonOptions common;
        std::filesystem::path out;
        std::vector<std::string> set;
        std::vector<std::string> outputs;
        MakeDataOptions data;
        // Plain numbers for the parser to fill. MakeDataOptions keeps these as optionals, and the
        // callback copies one over only if its option was given, so an absent --to still means the
        // end of the run and not 0.
        double sd = 0, cv = 0, from = 0, to = 0;
    };
    // Shared with the callback, which runs during parsing, after this function has returned; a
    // local object would be gone by then.
    auto o = std::make_shared<Options>();
    auto* sub =
        app.add_subcommand("make-data", "write synthetic data: a run's recorded outputs at even times, "
                                        "with seeded Gaussian noise of a known sd");
    sub->add_option("out", o->out, "CSV file to write (output,time_h,value,sd)")->required();
    sweep::add_common_options(*sub, o->common, fit_run_options());
    sub->add_option("--set", o->set,
                    "NAME=VALUE or NAME=*FACTOR of its base value: a value changed from the base description "
                    "(repeatable)")
        ->type_name("NAME=VALUE");
    sub->add_option("--outputs", o->outputs, "recorded outputs to write (default: every recorded one)")
        ->delimiter(',')
        ->type_name("NAME,...");
    sub->add_option("--every", o->data.every, "hours between rows")
        ->capture_default_str()
        ->check(finite_positive);
    auto* from = sub->add_option("--from", o->from, "first time (h; default 0)");
    auto* to = sub->add_option("--to", o->to, "last time (h; default the end of the run)");
    auto* sd =
        sub->add_option("--sd", o->sd, "sd of the noise, in the outputs' units")->check(finite_positive);
    auto* cv = sub->add_option("--cv", o->cv, "sd of the noise as a fraction of each output's mean")
                   ->check(finite_positive);
    // With this exclusion and the callback's first test, exactly one of sd and cv is set when
    // make_data is called.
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
        // The recorded command holds the --set changes only; the seed and the noise get comment
        // lines of their own below.
        std::string command = std::string(program) + " make-data";
        for (const auto& s : o->set) {
            overrides.push_back(set_value(s, base));
            command += " --set " + s;
        }
        (void)sub;
        const std::vector<std::string> comments{
            "data made by: " + command, "seed: " + std::to_string(o->data.seed),
            "noise: " + (o->data.sd ? "sd " + number_text(*o->data.sd)
                                    : "sd " + number_text(*o->data.cv) + " of each output's mean")};
        // The text is complete before write_text_file is called, so a refusal inside make_data
        // leaves an existing file untouched.
        write_text_file(o->out, make_data(base, overrides, o->common.run, o->data, comments));
    });
}

// The local fit's controls and the Jacobian's kind.
void add_control_options(CLI::App& app, FitCommand& command) {
    FitCommand* c = &command;
    app.add_option("--max-iterations", c->control.max_iterations, "iterations of one local fit at most")
        ->capture_default_str();
    app.add_option("--function-tolerance", c->control.function_tolerance,
                   "relative change of the cost that ends a local fit")
        ->capture_default_str()
        ->check(finite_positive);
    app.add_option("--parameter-tolerance", c->control.parameter_tolerance,
                   "relative change of the fitted coordinates that ends a local fit")
        ->capture_default_str()
        ->check(finite_positive);
    app.add_option("--difference-step", c->control.difference_step,
                   "step of the central differences in the fitted coordinates, 1e-10 to 0.5 (default: the "
                   "cube root of --reltol)")
        ->check(CLI::Validator(
            [](std::string& text) {
                double v = 0;
                // Written as a negated range so that NaN, for which both comparisons are false, is
                // refused as well.
                if (!sweep::parse_number(text, v) || !(v >= 1e-10 && v <= 0.5))
                    return "expected a step from 1e-10 to 0.5, found " + text +
                           " (a smaller one differences the solver's rounding, a larger one the curvature)";
                return std::string();
            },
            "STEP"));
    // Limited to these two words, which is why run_fit can compare with "sensitivities" and treat
    // anything else as differences.
    app.add_option("--jacobian", c->jacobian,
                   "sensitivities: the Jacobian from the variational equations integrated with each run "
                   "(where every fitted name is a parameter and every residual a time-course row; "
                   "differences otherwise); differences: central differences of runs, the check")
        ->capture_default_str()
        ->check(CLI::IsMember({"sensitivities", "differences"}));
}

// Binds the options to fields of `command`, which must therefore live until parsing and the
// callback are over. Checks that need other options or the base description are left to run_fit.
void add_fit_options(CLI::App& app, FitCommand& command) {
    FitCommand* c = &command;
    sweep::add_common_options(app, c->common, fit_run_options());
    app.add_option("--data", c->data,
                   "time course in the long layout (output,time_h,value[,sd]; repeatable); residuals are "
                   "(model - value) / sd, and a row without sd weighs in the data's own units; "
                   "EXPERIMENT:FILE for the data of an --experiment")
        ->type_name("[EXPERIMENT:]FILE");
    app.add_option("--targets", c->targets,
                   "clock targets: output,segment,figure,value,sd rows (segment cycling, constant, final as "
                   "vessimor-clock names them, or free_running: the period in constant darkness); "
                   "EXPERIMENT:FILE for the targets of an --experiment")
        ->type_name("[EXPERIMENT:]FILE");
    app.add_option("--experiment", c->experiments,
                   "a protocol of its own for the data and targets tagged NAME: a description folder, or "
                   "values changed from the base, KEY=VALUE;KEY=VALUE (repeatable; one cost over all)")
        ->type_name("NAME=FOLDER|NAME=KEY=VALUE;...");
    // Commas separate the names here, so bounds are written with a colon: "a=1:5,b" is two names.
    // --data and --targets set no delimiter, so a comma in a file name is kept.
    app.add_option("--params", c->params,
                   "names to fit, NAME[=LO:HI][:log|:lin]; bounds are numbers or *FACTOR of the base value "
                   "(default *0.1:*10); log space for a positive base value")
        ->delimiter(',')
        ->type_name("NAME[=LO:HI],...");
    app.add_option("--scale", c->scaled,
                   "an output whose data are fitted up to a factor (reporters in arbitrary units)")
        ->delimiter(',')
        ->type_name("OUTPUT");
    // No validator here: the range is tested by checked_starts, which can also estimate the memory
    // from the number of names.
    app.add_option("--starts", c->starts,
                   "starts: the base values, then a Latin hypercube over the bounds (at most 10^6)")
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
    add_control_options(app, command);
}

} // namespace

// Builds the CSV text without touching a file. The window and the size are checked before the
// model runs, and the same arguments draw the same noise.
std::string make_data(const Description& base, std::span<const Override> overrides,
                      const RunOptions& run_options, const MakeDataOptions& options,
                      std::span<const std::string> comments) {
    std::vector<std::size_t> outputs;
    // base.selected holds 1-based output numbers, hence the i - 1 and k - 1 wherever a name is
    // looked up. An output that the model has but does not record is refused, as the run keeps no
    // values for it.
    if (options.outputs.empty())
        outputs = base.selected;
    else
        for (const auto& name : options.outputs) {
            const auto k = std::find_if(base.selected.begin(), base.selected.end(),
                                        [&](std::size_t i) { return base.outputs[i - 1] == name; });
            if (k == base.selected.end())
                throw InputError("--outputs: " + quote_input(name) + " is not a recorded output");
            if (std::find(outputs.begin(), outputs.end(), *k) != outputs.end())
                throw InputError("--outputs: " + quote_input(name) + " is given twice");
            // The order given is kept. It matters beyond the layout: one generator serves the
            // outputs in turn, so swapping two names gives each different noise for the same seed.
            outputs.push_back(*k);
        }
    // Taken from the description with the overrides applied, since a --set of an environment value
    // can change the length of the run.
    const double tmax = Schedule(with_values(base, overrides).environment_values).tmax();
    const double t0 = options.from.value_or(0.0), t1 = options.to.value_or(tmax);
    if (!(options.every > 0)) throw InputError("--every: expected a number above 0");
    // The negated comparison also refuses a NaN bound. Equal bounds are allowed and give a single
    // row per output.
    if (t0 < 0 || t1 > tmax || !(t0 <= t1))
        throw InputError("--from/--to: the window must lie within the run (0 to " + number_text(tmax) +
                         " h)");
    // From 0 to 24 h every 5 h gives floor(4.8) + 1 = 5 rows: 0, 5, 10, 15 and 20. The count stays
    // a double, so a tiny step cannot overflow an integer before the limit below is tested.
    const double rows = std::floor((t1 - t0) / options.every) + 1;
    constexpr double max_rows = 1e7;
    if (rows * static_cast<double>(outputs.size()) > max_rows) {
        char what[160];
        // The size assumes 60 bytes a row: 1e7 rows of 3 outputs come to about 1.8 GB.
        std::snprintf(what, sizeof what, "%.3g rows of %zu outputs, about %.3g GB of text", rows,
                      outputs.size(), rows * static_cast<double>(outputs.size()) * 60 / 1e9);
        throw InputError("--every " + number_text(options.every) + ": " + what + "; at most 10^7 rows");
    }
    const RunResult r = vess::run(base, overrides, run_options);
    std::vector<double> times;
    for (std::size_t i = 0;; ++i) {
        // Computed from the index rather than by repeated addition, so rounding errors do not pile
        // up over a long series.
        const double t = t0 + options.every * static_cast<double>(i);
        // The slack keeps a last row that rounding pushes just past the end. With a step of 0.1 up
        // to 0.3, 0.1 * 3 comes out slightly above 0.3 and would otherwise be dropped; the min
        // below then brings it back to t1, inside the run.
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
        // With cv the sd is constant within an output but differs between outputs: a mean of 2
        // over the sampled times and a cv of 0.1 give 0.2. The division is sound because `times`
        // holds at least t0.
        if (!options.sd) {
            double mean = 0;
            for (double v : clean) mean += v;
            mean /= static_cast<double>(clean.size());
            sd = options.cv.value_or(0.1) * std::abs(mean);
            // A zero sd would add no noise and put a zero in the column by which a fit divides its
            // residuals.
            if (!(sd > 0))
                throw InputError("--cv: output '" + base.outputs[k - 1] + "' has mean 0 in the window");
        }
        // The sd written is the one the noise was drawn with. Values are not clamped, so noise can
        // take a small output below zero.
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
    // No subcommand means a fit; make-data is the other choice.
    app.require_subcommand(0, 1);
    auto c = std::make_shared<FitCommand>();
    add_fit_options(app, *c);
    add_make_data(app);
    // A fit stopped by SIGINT, SIGTERM or SIGHUP leaves no temporary (a
    // chunk's part keeps its starts for the rerun).
    remove_temporaries_on_signals();
    // CLI11 runs this callback for a subcommand too, so the test keeps a make-data call from
    // starting a fit. --params is checked here and not marked as required, since that would make
    // the parser demand it from make-data as well.
    app.callback([c, &app] {
        if (app.get_subcommands().empty()) {
            if (c->params.empty()) throw InputError("--params: give the names to fit (see --help)");
            run_fit(*c);
        }
    });
    return sweep::run_command_line(app, argc, argv, program);
}

} // namespace vess::fit
