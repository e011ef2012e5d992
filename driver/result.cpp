// The one place a RunResult is filled, for a run and for a read-back.
#include "driver/detail/result.hpp"

namespace vess::detail {

// Fills a RunResult from the gathered parts, which are moved from and must not be used afterwards,
// and from the names and selection of the description. tmax is worked out before
// environment_values is moved, because the schedule is built from that vector.
RunResult make_result(const Description& d, ResultParts&& parts) {
    RunResult result;
    result.record_ = std::move(parts.record);
    result.selected_ = d.selected;
    result.output_names_ = d.outputs;
    result.state_names_ = d.states;
    result.environment_names_ = d.environment;
    result.tmax_ = Schedule(parts.environment_values).tmax();
    result.initial_states_ = std::move(parts.initial_states);
    result.parameter_values_ = std::move(parts.parameter_values);
    result.environment_values_ = std::move(parts.environment_values);
    result.stats_ = parts.stats;
    result.solution_ = std::move(parts.solution);
    result.warnings_ = std::move(parts.warnings);
    result.negative_ = std::move(parts.negative);
    return result;
}

} // namespace vess::detail
