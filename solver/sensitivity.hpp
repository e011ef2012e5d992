#pragma once
// Forward sensitivities on the NDF integrator's own steps: columns
// S' = J(t, y) S + B(t, y) integrated with the state, staggered. After the
// state's corrector has converged on a step, the sensitivity corrector (a
// linear system at the converged state) is iterated with the state's
// factored iteration matrix I - cJ, one back-substitution per column per
// iteration; should that not converge in three iterations (six with
// products, below), I - cJ(t, y) at the converged state is factored and
// solved once, exactly. A breakpoint
// restart carries S over unchanged (the state does not jump).
#include "solver/ode15s.hpp"

#include <Eigen/Dense>

#include <cstddef>
#include <functional>
#include <span>
#include <vector>

namespace vess {

// Receives (t, y, S) with S the n x m sensitivity matrix at t.
using SensitivityOutput = std::function<void(double t, std::span<const double> y, const Eigen::MatrixXd& S)>;

struct SensitivityProblem {
    // S at t0: n x m.
    Eigen::MatrixXd initial;
    // J := df/dy at (t, y), n x n (sized by the solver); required. It is
    // asked for at every step's converged state, so it must be accurate and
    // smooth in (t, y): differences whose increments adapt from call to
    // call (as the integrator's own) make the error test fail on their
    // noise.
    std::function<void(double t, std::span<const double> y, Eigen::MatrixXd& J)> jacobian;
    // B := the inhomogeneous columns at (t, y), n x m (sized and zeroed by
    // the solver once; columns the callee never writes stay 0). Empty: B = 0.
    std::function<void(double t, std::span<const double> y, Eigen::MatrixXd& B)> inhomogeneous;
    // out := J v + B(:, column) at (t, y), for v of n entries; fy = f(t, y)
    // is given (a one-sided directional derivative costs one evaluation).
    // Given, the start and the corrector use it at the state's last Newton
    // iterate, the corrector stops by the state's own test, and J and B
    // are formed only for a column that does not converge in six
    // iterations; empty: J and B are formed at every step.
    std::function<void(double t, std::span<const double> y, std::span<const double> fy, Eigen::Index column,
                       const Eigen::VectorXd& v, Eigen::VectorXd& out)>
        product;
    // Absolute tolerance of each column in the error test; empty: AbsTol
    // for every column. RelTol is the state's.
    std::vector<double> abstol;
    // Whether the sensitivities take part in the error test (and so in the
    // choice of the step). Off, they follow the state's steps.
    bool error_control = true;
    // Called at t0 and at every accepted step.
    SensitivityOutput step;
    // Times in [t0, tfinal], increasing, at which `at_time` gets y and S
    // interpolated on the integrator's own polynomials (of the step that
    // covers each; t0 and the steps' ends exactly).
    std::vector<double> times;
    SensitivityOutput at_time;
};

// ode15s with forward sensitivities; the options and their checks are
// those of ode15s. Raises a RuntimeError for a problem whose sizes do not
// fit y0 or whose times are out of order or outside the span.
OdeSolution ode15s_sensitivities(const ModelFunction& f, std::array<double, 2> tspan,
                                 std::span<const double> y0, const OdeOptions& options,
                                 const SensitivityProblem& problem);

} // namespace vess
