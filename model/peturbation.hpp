#pragma once
// The timed parameter change: PARAMVALUES with entry ENVVALUES(12) scaled by
// ENVVALUES(13) for ENVVALUES(14) <= t < ENVVALUES(15).
#include "runtime/matrix.hpp"

namespace vess {

// The parameter vector at time t: PARAMVALUES itself outside the window,
// a scaled copy of it inside. The reference stays valid until the next
// call, which may overwrite the copy; PARAMVALUES itself is never changed.
const Vector& peturbation(double t);

} // namespace vess
