/*
 * Holds the process-wide run record, built on first use and reset by assignment.
 */
#include "driver/run_state.hpp"

namespace vess {

RunState& run_state() {
    static RunState state;
    return state;
}

void reset_run_state() { run_state() = RunState{}; }

} // namespace vess
