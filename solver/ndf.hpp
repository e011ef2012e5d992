#pragma once
// Inner parts of the NDF integrator behind ode15s, exposed for tests: the
// formula coefficients, the rescaling of the backward differences and a
// fixed-order, fixed-step integration.
#include "runtime/function_table.hpp"
#include "solver/ode15s.hpp"
#include "solver/sensitivity.hpp"

#include <Eigen/Dense>

#include <array>

namespace vess::ndf {

inline constexpr int kMaxOrder = 5;

// Indexed by the order k = 1..5 (entry 0 unused).
struct Coefficients {
    std::array<double, kMaxOrder + 1> kappa{};
    std::array<double, kMaxOrder + 1> gamma{}; // sum_{j=1..k} 1/j
    std::array<double, kMaxOrder + 1> alpha{}; // (1 - kappa_k) gamma_k
    std::array<double, kMaxOrder + 1> error{}; // kappa_k gamma_k + 1/(k+1)
};
const Coefficients& coefficients();

// Turns the first k columns of `dif` (backward differences 1..k of the
// solution at spacing h) into the differences at spacing rho h: D := D R U.
void rescale(Eigen::MatrixXd& dif, int k, double rho);

// The solve behind ode15s, with checked options and the tolerances in use;
// with `sensitivities` (checked) those too.
OdeSolution integrate(const ModelFunction& f, std::array<double, 2> tspan, std::span<const double> y0,
                      const OdeOptions& options, double rtol, double atol,
                      const SensitivityProblem* sensitivities = nullptr);

// Integrates `steps` steps of order k with the signed step h held fixed,
// from (t0, y0) whose backward differences 1..k are the columns of `dif0`,
// with the Newton iteration converged to rounding and no error control.
// Returns the final y. Raises a RuntimeError if an iteration fails.
Eigen::VectorXd integrate_fixed(const ModelFunction& f, double t0, const Eigen::VectorXd& y0,
                                const Eigen::MatrixXd& dif0, int k, double h, int steps);

} // namespace vess::ndf
