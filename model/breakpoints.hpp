#pragma once
// The times at which the schedule jumps: ld(t) or peturbation(t) takes a
// new value (a switch of the light/dark cycle, the start of the constant
// phase, the start of the final darkness, an edge of the pulse window or of
// the perturbation window). Each is the exact double at which the new value
// begins: the value at the double just below it is the old one.
#include <vector>

namespace vess {

// The first breakpoint strictly after t, or +infinity when there is none.
// Reads ENVVALUES and PARAMVALUES as they stand; produces one breakpoint
// per call, so a very short cycle costs time but no memory.
double next_breakpoint(double t);

// Every breakpoint in (t0, t1), increasing, without duplicates.
std::vector<double> schedule_breakpoints(double t0, double t1);

} // namespace vess
