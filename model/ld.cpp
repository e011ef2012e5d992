#include "model/ld.hpp"

#include "model/schedule.hpp"
#include "state/run_state.hpp"

#include <algorithm>
#include <array>
#include <cstring>

namespace vess {

namespace {

// The light at the latest time asked on this thread, with the values it
// came from: the solver asks at one time several times over (the
// iterations of a step, the columns of a Jacobian, the step's end). Times
// and values are compared bit for bit, so a hit returns what light_at
// would.
struct KeptLight {
    double t = 0.0;
    std::array<double, kScheduleValues> env{};
    std::size_t n = 0;
    double light = 0.0;
    bool set = false;
};

bool same_bits(const double* a, const double* b, std::size_t n) {
    return std::memcmp(a, b, n * sizeof(double)) == 0;
}

} // namespace

// The schedule's light level at t, from ENVVALUES as they stand.
double ld(double t) {
    const Vector& env = run_state().ENVVALUES;
    // Too short a list is the record's own indexing error.
    if (env.size() < static_cast<std::size_t>(Env::pulse_level))
        (void)env(static_cast<std::size_t>(Env::pulse_level));
    static thread_local KeptLight kept;
    const std::size_t n = std::min(env.size(), kScheduleValues);
    if (kept.set && kept.n == n && same_bits(&t, &kept.t, 1) && same_bits(env.data(), kept.env.data(), n))
        return kept.light;
    kept.light = Schedule(env.span()).light_at(t);
    kept.t = t;
    std::copy(env.data(), env.data() + n, kept.env.data());
    kept.n = n;
    kept.set = true;
    return kept.light;
}

} // namespace vess
