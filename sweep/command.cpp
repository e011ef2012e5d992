/*
 * Builds the command line of the sweep program: a subcommand binds its options to a struct held by
 * a shared pointer and leaves a callback that does the work. The callbacks run inside app.parse(),
 * so run_command_line() is where their exceptions become a message and an exit status. They load
 * the base description where they need one, read or make a design against it, and hand over to the
 * sweep, merge or file-writing code. The common options, the loading of the base and the two
 * checks of outputs against inputs are open to other commands through the header.
 */
#include "sweep/command.hpp"

#include "runtime/atomic_file.hpp"
#include "runtime/error.hpp"
#include "sweep/generate.hpp"

#include <cmath>
#include <cstdio>
#include <filesystem>
#include <iostream>
#include <memory>
#include <system_error>

#include "sweep/experiments.hpp"

namespace vess::sweep {

void add_sensitivity_command(CLI::App& app); // sensitivity.cpp

namespace {

const char* const program = "vessimor-sweep";

void print_error(const std::string& message) { std::fprintf(stderr, "%s: %s\n", program, message.c_str()); }

// A number above 0 (CLI11's own check prints its range with 300 digits).
const CLI::Validator above_zero(
    [](std::string& text) {
        // NaN and infinities do not get past parse_number(), so the comparison sees finite numbers
        // only. CLI11 takes the returned text as the error and an empty one as success.
        double v = 0.0;
        if (!parse_number(text, v) || !(v > 0.0))
            return "expected a number above 0, found " + quote_input(text);
        return std::string();
    },
    "NUMBER > 0");

// A budget: a whole number (steps) or a number (seconds) of 0 or more.
CLI::Validator budget(bool whole) {
    // The flag is captured by value because the validator outlives this call.
    return CLI::Validator(
        [whole](std::string& text) {
            double v = 0.0;
            // Whole budgets stop at 1e18, which still fits a 64-bit integer. 2.5 fails the floor
            // test as a step count but passes as seconds, and 0 passes both ways, since it means
            // no budget.
            if (!parse_number(text, v) || !(v >= 0.0) || (whole && (v != std::floor(v) || v > 1e18)))
                return std::string("expected ") + (whole ? "a whole number" : "a number") +
                       " of 0 or more (0: no budget), found " + quote_input(text);
            return std::string();
        },
        whole ? "STEPS >= 0" : "SECONDS >= 0");
}

// Options of the generator subcommands.
struct GeneratorOptions {
    std::filesystem::path base = ".";
    std::vector<std::string> axes;
    std::string out = "design.csv";
    bool log = false;
    std::size_t n = 0;
    std::uint64_t seed = 1;
};

enum class Generator { grid, zip, random, lhs };

void add_generator(CLI::App& app, Generator kind, const char* name, const char* summary) {
    // CLI11 keeps references to these fields and fills them during parsing, after this function
    // has returned; the callback's copy of the pointer keeps them alive until then.
    auto opts = std::make_shared<GeneratorOptions>();
    auto* sub = app.add_subcommand(name, summary);
    const bool sampled = kind == Generator::random || kind == Generator::lhs;
    sub->add_option(
           "axes", opts->axes,
           sampled
               ? "NAME=LO:HI[:log], one per varied name; LO and HI are numbers or *FACTOR of the base value"
               : "NAME=LO:HI:N[:log] or NAME=V1,V2,...; bounds are numbers or *FACTOR of the base value")
        ->required();
    sub->add_option("--base", opts->base, "description folder whose values factors refer to")
        ->capture_default_str();
    sub->add_option("-o,--out", opts->out, "design file to write (.csv or .tsv; - for standard output)")
        ->capture_default_str();
    sub->add_flag("--log", opts->log,
                  "logarithmic spacing (grid, zip) or log-uniform sampling for every axis");
    // For grid and zip the axes themselves carry the counts, so --n and --seed are unknown options
    // there.
    if (sampled) {
        sub->add_option("--n", opts->n, "number of points")->required()->check(above_zero);
        sub->add_option("--seed", opts->seed, "seed of the random generator")->capture_default_str();
    }
    // The name is captured as a pointer, so callers must pass text that lives as long as the app,
    // as string literals do.
    sub->callback([opts, kind, name] {
        // Only the base and the quiet flag matter here: no point is run, and quiet drops the
        // loader's notes while its warnings still show.
        CommonOptions quiet;
        quiet.base = opts->base;
        quiet.quiet = true;
        const Description base = load_base(quiet);
        // Checked before the design is made, so a refused output costs no further work and leaves
        // the input file as it was.
        refuse_output_over_inputs(opts->out, &base);
        std::vector<AxisSpec> axes;
        for (const auto& text : opts->axes) {
            axes.push_back(parse_axis(text));
            // --log can only switch an axis to logarithmic: one written with :log keeps it without
            // the flag, and with the flag no axis stays linear.
            axes.back().log = axes.back().log || opts->log;
        }
        Design d;
        switch (kind) {
        case Generator::grid: d = make_grid(base, axes); break;
        case Generator::zip: d = make_zip(base, axes); break;
        case Generator::random: d = make_random(base, axes, opts->n, opts->seed); break;
        case Generator::lhs: d = make_lhs(base, axes, opts->n, opts->seed); break;
        }
        std::string command = std::string(program) + " " + name;
        for (const auto& a : opts->axes) command += " " + a;
        if (opts->log) command += " --log";
        // The seed is recorded even when it was left at 1, so the file tells which sample it
        // holds.
        if (kind == Generator::random || kind == Generator::lhs)
            command += " --n " + std::to_string(opts->n) + " --seed " + std::to_string(opts->seed);
        const std::vector<std::string> comments{"design written by: " + command,
                                                std::to_string(d.points()) + " points"};
        // Standard output has no extension to choose a separator by, so it gets commas; a named
        // file goes through write_design(), which looks at the extension.
        if (opts->out == "-")
            write_file("-", design_text(d, ',', comments)); // a full disk is an error
        else
            write_design(d, opts->out, comments);
    });
}

struct RunCommand {
    CommonOptions common;
    std::filesystem::path design;
    std::string out;
    std::string chunk;
    std::vector<std::string> keep;
    std::filesystem::path keep_folder = "points";
    std::vector<std::string> outputs;
    bool restart = false;
};

// Chunk 2 of 5 gives "sweep.part-2-of-5.tsv", so the chunks of one design can run in one folder
// without sharing a table.
std::string default_table(const Chunk& c) {
    if (c.whole()) return "sweep.tsv";
    return "sweep.part-" + std::to_string(c.k) + "-of-" + std::to_string(c.n) + ".tsv";
}

void add_run(CLI::App& app) {
    auto opts = std::make_shared<RunCommand>();
    auto* sub = app.add_subcommand("run", "run every point of a design file; one table row per point");
    sub->add_option("design", opts->design,
                    "CSV or TSV file: a header row of .vals names (and optionally id), one row per point")
        ->required();
    add_common_options(*sub, opts->common);
    sub->add_option("-o,--out", opts->out,
                    "table to write (default sweep.tsv, with --chunk K/N sweep.part-K-of-N.tsv)");
    auto* chunk_option =
        sub->add_option("--chunk", opts->chunk, "run only the K-th of N equal slices of the design")
            ->type_name("K/N");
    sub->add_option("--keep", opts->keep, "ids of points whose full result folders are written")
        ->delimiter(',')
        ->type_name("ID,...");
    sub->add_option("--keep-dir", opts->keep_folder, "folder of the kept points' result folders")
        ->capture_default_str();
    sub->add_option("--outputs", opts->outputs,
                    "outputs whose clock figures are tabled (default: those of .ops)")
        ->delimiter(',')
        ->type_name("NAME,...");
    sub->add_flag("--restart", opts->restart,
                  "discard the rows an interrupted run kept with other options, design or base (without it "
                  "they stop the run)");
    sub->callback([opts, chunk_option] {
        SweepOptions options;
        if (chunk_option->count() > 0) // an empty value (an unset variable) is refused
            options.chunk = parse_chunk(opts->chunk);
        const Description base = load_base(opts->common);
        // A chunk reads only its own points of the design.
        const Design design = read_design(opts->design, base, options.chunk.k, options.chunk.n);
        options.run = opts->common.run;
        options.threads = opts->common.threads;
        options.keep = opts->keep;
        options.keep_folder = opts->keep_folder;
        options.restart = opts->restart;
        // The options hold a bare pointer to the analysis, so its owner must stay in this scope
        // until the sweep has returned.
        const auto analysis = clock_analysis(base, opts->outputs);
        options.analysis = analysis.get();
        const std::filesystem::path out = opts->out.empty() ? default_table(options.chunk) : opts->out;
        // The callback refers to the local path out, which lives until the sweep below has
        // returned. With --quiet no callback is set.
        if (!opts->common.quiet)
            options.resuming = [&out](std::size_t rows) {
                print_error(out.string() + ": resuming after the " + std::to_string(rows) +
                            " rows an earlier run of this sweep kept");
            };
        ConsoleProgress progress(progress_mode(opts->common));
        const FileSweep result = run_sweep_to_file(base, design, options, out, &progress);
        // Stands before the quiet return: --quiet silences progress and the closing notes, but not
        // the count of points with warnings.
        if (result.summary.warned)
            print_error("warning: " + std::to_string(result.summary.warned) + " of " +
                        std::to_string(result.summary.points) +
                        " points have warnings (the table's 'warnings' column); the first, point " +
                        result.summary.first_warning);
        if (opts->common.quiet) return;
        // Kept points can be written again even when the table was already finished, so both
        // messages below can end with this text.
        const std::string kept =
            result.kept_again ? " (" + std::to_string(result.kept_again) + " kept points written again)" : "";
        if (result.skipped)
            print_error(out.string() + " already holds the finished table of this sweep; nothing to run" +
                        kept);
        else if (result.kept_again)
            print_error(out.string() + ": finished" + kept);
    });
}

// The chunks of a design still to run, for the engines' recipes.
void add_pending(CLI::App& app) {
    // Shares the fields of run, so that base, solver options, ids to keep and outputs have the
    // same form here as in the commands whose tables are checked.
    struct PendingCommand : RunCommand {
        std::size_t chunks = 0;
        std::string parts;
        std::filesystem::path merged;
    };
    auto opts = std::make_shared<PendingCommand>();
    auto* sub = app.add_subcommand(
        "pending",
        "print the chunks of a design whose part table is not yet the finished table of this sweep");
    sub->add_option("design", opts->design, "the design file, as given to run")->required();
    add_common_options(*sub, opts->common);
    sub->add_option("--chunks", opts->chunks, "the number of chunks N")->required()->check(above_zero);
    sub->add_option("--parts", opts->parts,
                    "the part table of chunk K, with {} for K (DIR/part-{}-of-N.tsv; the last {} is K)")
        ->required();
    sub->add_option("-o,--out", opts->merged,
                    "the table the parts will be merged into: refused when it is the design or a file of "
                    "the base description");
    sub->add_option("--keep", opts->keep, "ids of points to keep (their chunks are always run)")
        ->delimiter(',')
        ->type_name("ID,...");
    sub->add_option("--keep-dir", opts->keep_folder, "as for run (accepted and not used)");
    sub->add_option("--outputs", opts->outputs, "as for run")->delimiter(',')->type_name("NAME,...");
    sub->footer("Prints one chunk number a line (nothing when every part table is finished). Give the same "
                "--base and run options as to the chunks' run commands.");
    sub->callback([opts] {
        // Also guarantees that rfind() in the part lambda finds something to replace.
        if (opts->parts.find("{}") == std::string::npos)
            throw InputError("--parts: expected a name with {} where the chunk number goes, found " +
                             quote_input(opts->parts));
        CommonOptions quiet = opts->common;
        quiet.quiet = true;
        const Description base = load_base(quiet);
        // The whole design is read, not a slice, because the list covers all its chunks.
        const Design design = read_design(opts->design, base);
        const NamedInput inputs[] = {{opts->design, "the design"}};
        // An -o left out gives an empty path, which the check lets through.
        refuse_output_over_inputs(opts->merged, &base, inputs);
        // With more chunks than points some slices would be empty: chunk 1 of 5 over 3 points ends
        // at row 1*3/5 = 0, where it starts.
        if (opts->chunks > design.points())
            throw InputError("--chunks: " + std::to_string(opts->chunks) + " chunks for the " +
                             std::to_string(design.points()) + " points of " + opts->design.string() +
                             "; give at most one chunk a point");
        SweepOptions options;
        options.run = opts->common.run;
        options.keep = opts->keep;
        const auto analysis = clock_analysis(base, opts->outputs);
        options.analysis = analysis.get();
        const auto part = [&](std::size_t k) {
            std::string name = opts->parts; // a {} in a folder's name stays as it is
            // For k = 3, "run-{}/part-{}.tsv" becomes "run-{}/part-3.tsv".
            return std::filesystem::path(name.replace(name.rfind("{}"), 2, std::to_string(k)));
        };
        // Collected first and written in one go, so an error while the parts are checked leaves
        // standard output empty instead of a short list that looks complete.
        std::string list;
        for (std::size_t k : pending_chunks(base, design, options, opts->chunks, part))
            list += std::to_string(k) + "\n";
        write_file("-", list);
    });
}

void add_merge(CLI::App& app) {
    struct MergeOptions {
        std::vector<std::filesystem::path> parts;
        std::filesystem::path out;
    };
    auto opts = std::make_shared<MergeOptions>();
    auto* sub = app.add_subcommand("merge",
                                   "join the part tables of a chunked sweep into one table, in design order");
    sub->add_option("parts", opts->parts,
                    "part tables written by run --chunk K/N, all N of them, in any order")
        ->required();
    sub->add_option("-o,--out", opts->out, "table to write")->required();
    sub->callback([opts] { merge_parts(opts->parts, opts->out); });
}

} // namespace

void refuse_output_over_inputs(const std::filesystem::path& out, const Description* base,
                               std::span<const NamedInput> inputs) {
    // Standard output and an output that was not given name no file to compare.
    if (out.empty() || out == "-") return;
    // Inputs are passed one by one so that the message can name the one that was hit; the base
    // files below share one label and go together.
    for (const auto& in : inputs)
        refuse_input_as_output(out, std::span<const std::filesystem::path>(&in.path, 1), in.what);
    if (!base) return;
    std::vector<std::filesystem::path> files;
    for (const auto& f : base->files) files.push_back(f.path);
    refuse_input_as_output(out, files, "a file of the base description");
}

void refuse_folder_over_inputs(const std::filesystem::path& folder, const Description* base,
                               std::span<const NamedInput> inputs) {
    if (folder.empty()) return;
    std::error_code ec;
    // equivalent() compares file identity, so another spelling of the folder or a link to it is
    // caught. A folder that does not exist yet gives an error or false, and passes.
    if (base && std::filesystem::equivalent(folder, base->folder, ec) && !ec)
        throw InputError(folder.string() +
                         ": is the base description's folder, an input of this command; write it elsewhere");
    // For the folder "out" and the input "data/design.csv" this tests "out/design.csv": it is
    // refused if that is the same file, not merely one of the same name.
    for (const auto& in : inputs)
        refuse_output_over_inputs(folder / in.path.filename(), nullptr, std::span<const NamedInput>(&in, 1));
    // Each target is compared with all files of the base, not just its namesake, as a link in the
    // folder could lead to another of them.
    if (base)
        for (const auto& f : base->files) refuse_output_over_inputs(folder / f.path.filename(), base);
}

void add_common_options(CLI::App& app, CommonOptions& options, const RunOptions& defaults) {
    // Set before the options are added, because capture_default_str() copies the value it finds at
    // that moment into the help text. The step and time budgets are those of a sweep point,
    // whatever the caller's defaults hold for them.
    options.run = defaults;
    options.run.max_steps = kPointMaxSteps;
    options.run.timeout = kPointTimeout;
    app.add_option("--base", options.base,
                   "description folder the points override (missing files from the search path)")
        ->capture_default_str();
    app.add_option("--reltol", options.run.reltol, "relative tolerance of the solver")
        ->capture_default_str()
        ->check(above_zero);
    app.add_option("--abstol", options.run.abstol, "absolute tolerance of the solver")
        ->capture_default_str()
        ->check(above_zero);
    app.add_option("--maxstep", options.run.maxstep, "longest solver step, hours")
        ->capture_default_str()
        ->check(above_zero);
    app.add_option("--max-steps", options.run.max_steps,
                   "budget of solver steps per point: a point that needs more stops with a status naming it "
                   "(0: none)")
        ->capture_default_str()
        ->check(budget(true));
    app.add_option(
           "--point-timeout", options.run.timeout,
           "budget of seconds per point: a point that runs longer stops with a status naming it (0: none)")
        ->capture_default_str()
        ->check(budget(false));
    // 0 stays allowed: it is the value the field has when the option is not given.
    app.add_option("--threads", options.threads,
                   "threads running points (default: every core; at most 16 a core and one a point)")
        ->check(CLI::Range(std::size_t{0}, std::size_t{4096}));
    app.add_flag("-q,--quiet", options.quiet, "no progress on standard error");
}

ProgressMode progress_mode(const CommonOptions& options) {
    return options.quiet ? ProgressMode::quiet : ProgressMode::automatic;
}

Description load_base(const CommonOptions& options) {
    LoadOptions load;
    if (options.quiet) // warnings still show; notes (files taken from the search path) do not
        load.warn = [](const std::string& line) {
            if (!line.starts_with("note:")) warn_to_stderr(line);
        };
    // The working directory named by its path (as the workflow recipes name
    // their default base, ".", made absolute) is read as the working
    // directory: missing files from the search path, as `--base .` does.
    std::error_code ec;
    // The form with an error code does not throw for a base that does not exist; such a path goes
    // to the loader unchanged.
    if (!options.base.empty() && std::filesystem::equivalent(options.base, ".", ec) && !ec)
        return vess::load_description(".", load);
    return vess::load_description(options.base, load);
}

int run_command_line(CLI::App& app, int argc, char** argv, const char* program) {
    auto print = [program](const std::string& message) {
        std::fprintf(stderr, "%s: %s\n", program, message.c_str());
    };
    try {
        // Parsing also runs the callback of the chosen subcommand, so errors of the work itself
        // arrive in the handlers below. ParseError is caught first as it is a std::exception too.
        app.parse(argc, argv);
    } catch (const CLI::ParseError& e) {
        // --help and --version exit 0; every usage error 2, as the manual pages say.
        const int status = app.exit(e);
        return status == 0 ? 0 : 2;
    } catch (const InternalError& e) {
        print(std::string("internal error: ") + e.what());
        return 3;
    } catch (const std::exception& e) {
        print(e.what());
        return 1;
    }
    return 0;
}

void add_sweep_commands(CLI::App& app) {
    add_run(app);
    add_merge(app);
    add_pending(app);
    add_generator(app, Generator::grid, "grid", "write a design of every combination of the axes' values");
    add_generator(app, Generator::zip, "zip", "write a design whose columns vary together");
    add_generator(app, Generator::random, "random", "write a design of uniformly random points");
    add_generator(app, Generator::lhs, "lhs", "write a Latin hypercube design");
}

int sweep_main(int argc, char** argv) {
    CLI::App app("Runs the clock model over a design of parameter, state and environment values, "
                 "one table row per point.",
                 program);
    app.set_version_flag("--version", std::string(program) + " " + program_version() + " (commit " +
                                          program_commit() + ")");
    app.require_subcommand(1);
    add_sweep_commands(app);
    // Done before parsing, as the commands that write files run inside it.
    remove_temporaries_on_signals();
    add_experiment_commands(app);
    add_sensitivity_command(app);
    // The empty filter asks CLI11 for all subcommands, where the call without an argument gives
    // those parsed. The loop must follow the last add, or a subcommand added later would lack the
    // flag.
    for (CLI::App* sub : app.get_subcommands({})) // `vessimor-sweep run --version` as well
        sub->set_version_flag("--version", std::string(program) + " " + program_version() + " (commit " +
                                               program_commit() + ")");
    return run_command_line(app, argc, argv, program);
}

} // namespace vess::sweep
