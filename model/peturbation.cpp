#include "model/peturbation.hpp"

#include "model/schedule.hpp"
#include "runtime/error.hpp"
#include "state/run_state.hpp"

#include <algorithm>
#include <cmath>
#include <string>

namespace vess {

namespace {

// The parameter vector handed out by peturbation(); the run's own, reused
// by every call, so once it has the size of PARAMVALUES no call allocates.
Vector& parameter_buffer() { return active_run().parameters; }

[[noreturn]] void raise_bad_index(double index, std::size_t nParams) {
    throw RuntimeError("peturbation: ENVVALUES(12) = " + number_text(index) +
                       " is not a valid index of the perturbed parameter (expected 0 for none, or a "
                       "whole number from 1 to " +
                       std::to_string(nParams) + ", the number of parameters); it is set in tavrin03_b.vals");
}

} // namespace

// PARAMVALUES as they stand; inside the window ENVVALUES(14) <= t <
// ENVVALUES(15) a copy of them whose entry ENVVALUES(12) is scaled once by
// ENVVALUES(13). Outside the window no copy is made: the stored values are
// what a copy would hold. An invalid index is only noticed when it is used.
const Vector& peturbation(double t) {
    const RunState& rs = run_state();
    const Vector& stored = rs.PARAMVALUES;
    const Vector& env = rs.ENVVALUES;

    // Too short a list is the record's own indexing error.
    if (env.size() < kScheduleValues) (void)env(kScheduleValues);
    const Schedule schedule(env.span());
    if (!schedule.perturbed(t)) return stored;
    Vector& P = parameter_buffer();
    if (P.size() != stored.size()) P.resize(stored.size());
    std::copy(stored.begin(), stored.end(), P.data());
    const double index = schedule.perturbed_parameter();
    if (!(index >= 1.0 && index <= static_cast<double>(P.size()) && index == std::floor(index)))
        raise_bad_index(index, P.size());
    const std::size_t k = static_cast<std::size_t>(index);
    P[k - 1] = P[k - 1] * schedule.perturbation_factor();
    return P;
}

} // namespace vess
