#pragma once
// The model's variational equations integrated with it on the solver's own
// steps: the state, dx(t1)/dx(t0) (the monodromy matrix over a period) and
// dx(t1)/dp for chosen parameters. Included by driver/api.hpp.
//
//     vess::Model m(d);
//     m.set_constant_light(0.0);
//     vess::VariationalResult v = vess::integrate_variational(m, 0, period, x0, {});
//     Eigen::VectorXcd floquet = v.monodromy.eigenvalues();
#include "driver/model.hpp"
#include "solver/ode15s.hpp"

#include <Eigen/Dense>

#include <cstddef>
#include <limits>
#include <span>
#include <vector>

namespace vess {

struct VariationalOptions {
    double reltol = 1e-10;
    double abstol = 1e-12; // of the states and of the monodromy's columns
    double maxstep = std::numeric_limits<double>::infinity();
    // Step onto the model's jumps and restart there (forward spans only; a
    // backward span steps across them).
    bool breakpoints = true;
    bool monodromy = true;               // dx(t1)/dx(t0)
    std::vector<std::size_t> parameters; // 1-based: dx(t1)/dp for these, in this order
    // The sensitivities in the error test (the step then keeps them to the
    // tolerances too); off, they follow the state's steps.
    bool error_control = true;
    // The sensitivities' right-hand sides J v + df/dp_k as differences of
    // the model along (v, e_k) at the state's last Newton iterate: one
    // evaluation per column and corrector iteration at RelTol 1e-7 and
    // above (one-sided, near 1e-8 of each product), two below (central,
    // near 1e-10), the corrector stopped by the state's own test; J
    // (central differences grouped on the declared pattern) and df/dp only
    // where a column does not converge. Off: the Model's jacobian() and
    // parameter_jacobian() at every converged state, the corrector iterated
    // to 1e-3 RelTol. For a few columns (the fit's parameters) several
    // times cheaper, the sensitivities as accurate as the state.
    bool products = false;
    // Keep every accepted step (t, x and the sensitivities there).
    bool keep_trajectory = false;
    // Times in [t0, t1] in the direction of integration, strictly ordered:
    // x and the sensitivities at each, interpolated on the solver's own
    // polynomial of the step that covers it (t0 and step ends exact).
    std::vector<double> times;
};

struct VariationalPoint {
    double t = 0.0;
    Eigen::VectorXd x;
    Eigen::MatrixXd monodromy;  // n x n, or empty
    Eigen::MatrixXd parameters; // n x k, or empty
};

struct VariationalResult {
    Eigen::VectorXd x;                        // the state at t1
    Eigen::MatrixXd monodromy;                // dx(t1)/dx(t0) when asked, else empty
    Eigen::MatrixXd parameters;               // dx(t1)/dp, one column per asked parameter
    std::vector<VariationalPoint> trajectory; // t0 and every accepted step, when kept
    std::vector<VariationalPoint> at_times;   // one per VariationalOptions::times
    OdeStats stats;
    // Model evaluations of the differences with products (the run's own are
    // in stats.evaluations); 0 without.
    std::size_t derivative_evaluations = 0;
    // Among them, those forming J and df/dp for the corrector's exact
    // solves (where a column does not converge).
    std::size_t formation_evaluations = 0;
};

// Integrates the model from (t0, x0) to t1 with its sensitivities. The
// Jacobians are the Model's (jacobian(), parameter_jacobian()) at each
// corrector's converged state. Raises InputError for a state of the wrong
// size, an empty span, a bad option or parameter index; SolverError when
// the integration fails.
VariationalResult integrate_variational(const Model& model, double t0, double t1, std::span<const double> x0,
                                        const VariationalOptions& options = {});

} // namespace vess
