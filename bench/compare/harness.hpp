#pragma once
// Side-by-side runs of our NDF solver and of the CVODE baseline on one
// problem, with the same per-step recording, and the global error of each
// run against a tight-tolerance reference trajectory.
#include "driver/api.hpp"
#include "runtime/function_table.hpp"

#include <cstddef>
#include <functional>
#include <limits>
#include <span>
#include <string>
#include <vector>

namespace vess::compare {

struct Tolerances {
    double rel = 1e-2;
    double abs = 1e-3;
};

// An initial-value problem together with what a run of the program does
// around the solver: a fresh record before each run and the observer called
// at each accepted step.
struct Problem {
    std::string name;
    ModelFunction f;
    std::vector<double> y0;
    double t0 = 0.0;
    double tfinal = 0.0;
    double max_step = std::numeric_limits<double>::infinity();
    Tolerances tolerances;          // the program's
    std::function<void()> prepare;  // before every run; may be empty
    OutputFunction record;          // the observer ("init", "" per step, "done"); may be empty
    BreakpointFunction breakpoints; // the times where f jumps; may be empty
    DependencePattern pattern;      // what each derivative reads, for our solver; may be empty
};

// Whether a run stops at the problem's breakpoints and restarts there.
enum class Breakpoints { used, ignored };

// What a run cost. `evaluations` counts every call of the model function,
// also the one at each accepted point that precedes the observer's step call.
struct Work {
    std::size_t steps = 0;
    std::size_t failed = 0; // rejected attempts (error test or Newton failure)
    std::size_t evaluations = 0;
    std::size_t jacobians = 0;
    std::size_t factorisations = 0;
    std::size_t newton_iterations = 0; // corrector solves (CVODE: nonlinear iterations)
};

// The accepted points of a run, t0 excluded: t[i] and the states y[i*n .. i*n+n-1].
struct Trajectory {
    std::size_t n = 0;
    std::vector<double> t;
    std::vector<double> y;
    std::size_t rows() const { return t.size(); }
};

struct Run {
    Work work;
    Trajectory trajectory;
    double seconds = 0.0; // wall time of the solve, observer included
};

enum class Solver { ours, cvode };
const char* solver_name(Solver s);

// One run with the given tolerances; the problem's MaxStep and observer.
// With breakpoints used, our solver gets them among its options; CVODE is
// told to stop at each (CVodeSetStopTime), the step there is recorded like
// any other and CVODE is restarted from it (CVodeReInit), as ours restarts.
Run run_ours(const Problem& p, Tolerances tol, Breakpoints b = Breakpoints::used);
Run run_cvode(const Problem& p, Tolerances tol, Breakpoints b = Breakpoints::used);
Run run(Solver s, const Problem& p, Tolerances tol, Breakpoints b = Breakpoints::used);

// The states at each of `times` (increasing, after t0) from CVODE's BDF
// method at tolerances `tol` in normal mode, told to stop exactly at every
// time in turn, so that no value is interpolated, and restarted at every
// breakpoint of the problem. The problem's MaxStep is kept; the observer is
// not called.
Trajectory reference_at(const Problem& p, std::span<const double> times, Tolerances tol);

// Global error of `run` against `ref` (same times): per recorded time and
// state, |y - yref| / max(|yref|, floor); `max` is the largest over the
// whole run and `rms` the root mean square over all times and states.
struct GlobalError {
    double max = 0.0;
    double rms = 0.0;
};
GlobalError global_error(const Trajectory& run, const Trajectory& ref, double floor);

// Tolerances RelTol `rel` with AbsTol scaled so that AbsTol/RelTol stays as
// in `base`.
Tolerances scaled(Tolerances base, double rel);

double median(std::vector<double> v);

} // namespace vess::compare
