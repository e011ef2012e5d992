#include "sweep/experiments.hpp"

namespace vess::sweep {

void add_experiment_commands(CLI::App& /*app*/) {}

} // namespace vess::sweep
