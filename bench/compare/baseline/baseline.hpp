#pragma once
// Earlier versions of the NDF solver, side by side with the current one in
// the comparison programs: the one at commit dbf3b14 (Jacobian formed
// column by column at every start and after a Newton failure with an old
// one) and the one at commit b89bc61 (Jacobian kept across restarts and
// renewed by age, columns grouped by a pattern learnt from the differences,
// convergence rate kept across factorisations).
#include "solver/ndf.hpp"
#include "solver/ode15s.hpp"

namespace vess::ndf_dbf3b14 {
using ndf::Coefficients;
using ndf::kMaxOrder;
OdeSolution integrate(const ModelFunction& f, std::array<double, 2> tspan, std::span<const double> y0,
                      const OdeOptions& options, double rtol, double atol);
} // namespace vess::ndf_dbf3b14

namespace vess::ndf_b89bc61 {
using ndf::Coefficients;
using ndf::kMaxOrder;
OdeSolution integrate(const ModelFunction& f, std::array<double, 2> tspan, std::span<const double> y0,
                      const OdeOptions& options, double rtol, double atol);
} // namespace vess::ndf_b89bc61
