#pragma once
// The clock model: 23 equations over 103 parameters, driven by the light
// level. Every evaluation sets FORCE, takes its parameters from
// peturbation(t) and refreshes the selected entries of OUTPUT.
#include <cstddef>
#include <span>
#include <vector>

namespace vess {

inline constexpr std::size_t kModelStates = 23;
inline constexpr std::size_t kModelParameters = 103;
inline constexpr std::size_t kModelOutputs = 67;

// dydt := f(t, y). y holds 23 states (entries past 23 are not read), dydt
// at least 23 entries (any further ones are set to 0). A parameter vector,
// state vector, derivative vector or OPREQUIRED too short for the model
// raises a RuntimeError before any derivative is computed.
void tavrin03_b(double t, std::span<const double> y, std::span<double> dydt);

// Which states each derivative reads, from the equations: entry i lists
// the states (0-based) that dydt(i + 1) depends on.
const std::vector<std::vector<std::size_t>>& tavrin03_b_reads();

} // namespace vess
