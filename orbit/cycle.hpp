#pragma once
// Periodic orbits of the autonomous system (constant light): a single orbit
// by multiple shooting on the project's solver with the variational
// equations, branches of them by orthogonal collocation (collocation.hpp).
#include "orbit/branch.hpp"
#include "orbit/equilibrium.hpp"

namespace vess::orbit {

struct CycleOptions {
    std::size_t segments = 4; // shooting segments
    double reltol = 1e-10;    // the flows' tolerances
    double abstol = 1e-12;
    bool error_control = true;  // the variational columns in the flows' error test
    double jacobian_reltol = 0; // the variational flows' (0: reltol), as ContinuationOptions'
    double tolerance = 1e-9;    // Newton, on the residual relative to the state
    std::size_t max_iterations = 30;
    std::vector<std::size_t> outputs; // 1-based outputs for min/max; empty: as ContinuationOptions
    bool keep_trajectory = true;      // the orbit over one period (for adjoints)
    const std::atomic<bool>* cancel = nullptr;
    // continue_cycles: the branch by collocation (off: by shooting, every
    // point's Jacobian from a variational flow), on `intervals` mesh
    // intervals of `degree` Gauss points (0: from the tolerance, 20 at
    // RelTol 1e-9 and looser, 50 tighter).
    bool collocation = true;
    std::size_t intervals = 0;
    std::size_t degree = 4;
};

struct PeriodicOrbit {
    double period = kNaN;                          // hours
    Vec state;                                     // x at phase 0 (the phase condition's point)
    Mat monodromy;                                 // ∂x(T)/∂x(0)
    std::vector<std::complex<double>> multipliers; // largest modulus first
    std::complex<double> trivial = {kNaN, kNaN};   // the multiplier nearest 1
    double max_multiplier = kNaN;                  // largest modulus of the others
    bool stable = false;
    std::vector<std::size_t> outputs; // 1-based
    std::vector<double> output_min, output_max;
    // The orbit over [0, period]: every accepted step of the solver.
    std::vector<double> time;
    std::vector<Vec> states;
    std::size_t iterations = 0;
};

// The orbit through a guess (x0, T): Newton on the shooting equations with
// a Poincaré phase condition at x0. SolverError when it does not converge.
PeriodicOrbit find_cycle(System& system, const Vec& x0, double period_guess,
                         const CycleOptions& options = {});

// Runs `hours` in the system's constant light from x0, checks that the
// run oscillates (InputError naming the Hopf start when it does not: the
// run settles), takes its last cycle as the guess and converges it.
PeriodicOrbit cycle_from_run(System& system, const Vec& x0, double hours, const CycleOptions& options = {});

// The small cycle born at a Hopf point (an HB point of an equilibrium
// branch at its located parameter): x* + eps (Re q cos wt - Im q sin wt),
// T = 2 pi / w, converged at a parameter moved by the branch's side.
// Returns the cycle and sets the parameter where it was converged.
PeriodicOrbit cycle_from_hopf(System& system, const BranchPoint& hopf, const std::string& parameter,
                              double amplitude, const CycleOptions& options = {});

// The mesh intervals continue_cycles collocates on at the flows' RelTol.
std::size_t cycle_mesh_intervals(const CycleOptions& options, double reltol);

// Continues a converged cycle in one parameter through folds; LP, PD and
// NS labelled and located; unstable cycles followed too.
Branch continue_cycles(System& system, const PeriodicOrbit& start, const ContinuationOptions& options,
                       const CycleOptions& cycle = {});

} // namespace vess::orbit
