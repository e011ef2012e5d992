#pragma once
// The clock experiments as subcommands of vessimor-sweep: `prc` (phase
// response to a light pulse) and `entrainment` (the range of cycle periods
// and light levels the clock follows).
#include <CLI/CLI.hpp>

namespace vess::sweep {

// Adds the experiment subcommands to the program's command line.
void add_experiment_commands(CLI::App& app);

} // namespace vess::sweep
