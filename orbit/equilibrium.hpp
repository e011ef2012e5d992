#pragma once
// Equilibria in constant light: Newton, eigenvalues, continuation with Hopf
// points and folds located.
#include "orbit/branch.hpp"

namespace vess::orbit {

struct Equilibrium {
    Vec state;
    Mat jacobian;
    std::vector<std::complex<double>> eigenvalues; // largest real part first
    bool stable = false;
    std::size_t iterations = 0;
};

// Newton on f(x) = 0 at the system's current parameters and constant light
// from `guess`; SolverError when it does not converge.
Equilibrium find_equilibrium(System& system, const Vec& guess, double tolerance = 1e-11);

// The mean of a run of `hours` in the system's light from x0 (the
// customary start for Newton), the run's first `skip` hours left out.
Vec run_mean(System& system, const Vec& x0, double hours, double skip = 0.0);

// Continues the equilibrium from `start` (Newton first) in one parameter;
// HB, LP and BP labelled and located to options.locate_tolerance.
Branch continue_equilibria(System& system, const Vec& start, const ContinuationOptions& options);

} // namespace vess::orbit
