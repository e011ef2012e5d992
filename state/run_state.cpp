#include "state/run_state.hpp"

#include <utility>

namespace vess {
namespace {

thread_local RunContext* active_context = nullptr;

// The run record of a thread on which no run is active.
RunContext& thread_context() {
    thread_local RunContext context;
    return context;
}

} // namespace

RunContext& active_run() {
    RunContext* c = active_context;
    return c ? *c : thread_context();
}

namespace detail {
RunContext* exchange_active(RunContext* context) { return std::exchange(active_context, context); }
} // namespace detail

void reset_run_state() { run_state() = RunState{}; }

} // namespace vess
