#pragma once
// The vessimor-sweep command line, for the program and for subcommands
// added by other parts (experiments) that share its options.
#include "driver/api.hpp"
#include "sweep/progress.hpp"
#include "sweep/sweep.hpp"

#include <CLI/CLI.hpp>

#include <filesystem>
#include <span>
#include <string>
#include <vector>

namespace vess::sweep {

// Options every subcommand that runs points shares.
struct CommonOptions {
    std::filesystem::path base = "."; // --base FOLDER
    RunOptions run;                   // --reltol --abstol --maxstep
    std::size_t threads = 0;          // --threads N
    bool quiet = false;               // --quiet
};
// Adds --base, --reltol, --abstol, --maxstep, --threads and --quiet to `app`;
// `defaults` gives the solver options' defaults shown in --help.
void add_common_options(CLI::App& app, CommonOptions& options, const RunOptions& defaults = {});
// The progress display the options ask for.
ProgressMode progress_mode(const CommonOptions& options);
// The base description of the options (warnings to standard error).
Description load_base(const CommonOptions& options);

// A file a command reads, named for messages ("the design").
struct NamedInput {
    std::filesystem::path path;
    std::string what;
};
// Refuses, before any work, an output that is by file identity one of
// `inputs` or a file of the base description `base` (when given): raises
// InputError "OUT: is also an input of this command (WHAT); write it
// elsewhere". An empty output, "-" and a device are never refused. Every
// command and recipe that writes files calls this for each output it
// names.
void refuse_output_over_inputs(const std::filesystem::path& out, const Description* base,
                               std::span<const NamedInput> inputs = {});
// The same for a folder the command writes files into (named as the
// inputs are, a description's files among them): refused when it is the
// base description's folder or would receive a file of the same name as
// one of `inputs` that is that very file.
void refuse_folder_over_inputs(const std::filesystem::path& folder, const Description* base,
                               std::span<const NamedInput> inputs = {});

// Adds the run, merge and generator subcommands to `app`.
void add_sweep_commands(CLI::App& app);
// The whole program: parses, runs, prints errors; returns the exit status.
int sweep_main(int argc, char** argv);
// Parses the command line into `app`, which runs what it names, and
// returns the exit status: 0, CLI11's own for a usage error, --help or
// --version, 3 after an InternalError (a bug), 1 after any other error;
// an error is printed on standard error as "PROGRAM: message".
int run_command_line(CLI::App& app, int argc, char** argv, const char* program);

} // namespace vess::sweep
