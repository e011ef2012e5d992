#include "state/run_state.hpp"

namespace vess {
namespace detail {

thread_local RunContext* active_context = nullptr;

RunContext& thread_context() {
    thread_local RunContext context;
    return context;
}

} // namespace detail

void reset_run_state() { run_state() = RunState{}; }

} // namespace vess
