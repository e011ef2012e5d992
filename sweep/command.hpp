#pragma once
// The vessimor-sweep command line, for the program and for subcommands
// added by other parts (experiments) that share its options.
#include "driver/api.hpp"
#include "sweep/progress.hpp"
#include "sweep/sweep.hpp"

#include <CLI/CLI.hpp>

#include <filesystem>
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
