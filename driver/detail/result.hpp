#pragma once
// How a RunResult is made: a run and a read-back both hand their parts to
// make_result, the one place that fills one.
#include "driver/api.hpp"

#include <optional>
#include <string>
#include <vector>

namespace vess::detail {

// What a result holds besides the description's names and selection.
struct ResultParts {
    RunState record;
    // The values the run used, overrides applied; tmax follows from the
    // environment values.
    std::vector<double> initial_states, parameter_values, environment_values;
    // Known only to a run in this process.
    OdeStats stats;
    OdeSolution solution;
    std::vector<std::string> warnings;
    std::optional<NegativeState> negative;
};

} // namespace vess::detail
