#pragma once
// The light schedule: light level at time t (hours) from ENVVALUES(1..10).
namespace vess {

double ld(double t);

} // namespace vess
