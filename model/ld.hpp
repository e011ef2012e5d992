#pragma once
// The light schedule: light level at time t (hours) from ENVVALUES(1..10).
namespace vess {

double ld(double t);

// Floored remainder a - floor(a / b) * b, computed exactly: it has the sign
// of b and lies in [0, b) for b > 0; for b = 0 it is a.
double floored_mod(double a, double b);

} // namespace vess
