#include "solver/ode15s.hpp"

#include "runtime/error.hpp"

namespace vess {

OdeOptions odeset(std::initializer_list<std::pair<std::string_view, OdesetValue>>) { return {}; }

OdeSolution ode15s(const ModelFunction&, std::array<double, 2>, std::span<const double>, const OdeOptions&) {
    throw RuntimeError("ode15s: not built yet");
}

OdeSolution ode15s(std::string_view name, std::array<double, 2> tspan, std::span<const double> y0,
                   const OdeOptions& options) {
    return ode15s(function_table().find(name).model, tspan, y0, options);
}

} // namespace vess
