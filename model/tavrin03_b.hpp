#pragma once
// The clock model: 23 equations over 103 parameters, driven by the light
// level. Every evaluation sets FORCE, takes its parameters from
// peturbation(t) and refreshes the selected entries of OUTPUT.
#include <cstddef>
#include <span>

namespace vess {

inline constexpr std::size_t kModelStates = 23;
inline constexpr std::size_t kModelParameters = 103;
inline constexpr std::size_t kModelOutputs = 67;

// dydt := f(t, y); y and dydt hold 23 entries.
void tavrin03_b(double t, std::span<const double> y, std::span<double> dydt);

} // namespace vess
