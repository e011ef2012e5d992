#pragma once
// The solver's output function: records a row per accepted step, finds the
// turning points of the selected outputs and integrates selected states
// over the light and dark intervals.
#include <span>
#include <string_view>

namespace vess {

// flag "" is a step call, "done" the final call, anything else the initial
// call. Returns 0 (go on).
int writedata(double t, std::span<const double> y, std::string_view flag);

// Called by writedata after each step call's row is stored and on the final
// call. Exposed for tests.
void IntegrateData(double t, std::span<const double> y, std::string_view flag);

// Forgets the observer's own values between calls (tests only).
void reset_observer();

} // namespace vess
