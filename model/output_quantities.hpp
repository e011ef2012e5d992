#pragma once
// The output quantities of one model evaluation: the states, the constant
// sources and the rate terms of the equations, 67 in all.
#include "model/terms.hpp"

namespace vess {

// For k = 1..67 in order: if flags[k-1] is non-zero, outputs[k-1] := quantity
// k of the evaluation with states y (23 entries), parameters P (at least 103)
// and light level FORCE. Entries whose flag is 0 are left as they are.
// Sizes are the caller's to guarantee.
void refresh_outputs(const double* y, const double* P, double FORCE, const double* flags, double* outputs);

// The same from the rate terms r of that evaluation, already formed.
void refresh_outputs(const terms::RateTerms& r, const double* y, const double* P, const double* flags,
                     double* outputs);

} // namespace vess
