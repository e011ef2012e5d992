#include "model/ld.hpp"

#include "model/schedule.hpp"
#include "state/run_state.hpp"

namespace vess {

// The schedule's light level at t, from ENVVALUES as they stand.
double ld(double t) {
    const Vector& env = run_state().ENVVALUES;
    // Too short a list is the record's own indexing error.
    if (env.size() < static_cast<std::size_t>(Env::pulse_level))
        (void)env(static_cast<std::size_t>(Env::pulse_level));
    return Schedule(env.span()).light_at(t);
}

} // namespace vess
