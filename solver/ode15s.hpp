#pragma once
// The stiff solver: variable-order numerical differentiation formulas with
// quasi-constant step size, configured with odeset.
#include "runtime/function_table.hpp"
#include "runtime/matrix.hpp"

#include <array>
#include <cstddef>
#include <functional>
#include <initializer_list>
#include <limits>
#include <span>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace vess {

// Breakpoints: the first time strictly after t at which the model jumps,
// or +infinity when there is none.
using BreakpointFunction = std::function<double(double t)>;

// Which states each derivative depends on: entry i lists the states
// (0-based) that equation i reads. Empty when not known.
using DependencePattern = std::vector<std::vector<std::size_t>>;

struct OdeOptions {
    OutputFunction OutputFcn;                                 // may be empty
    double Refine = 1;                                        // output points per step (1 only)
    double MaxStep = std::numeric_limits<double>::infinity(); // largest |h|
    double RelTol = 1e-3;                                     // raised to 100 eps if smaller
    double AbsTol = 1e-6;
    BreakpointFunction Breakpoints; // may be empty
    bool KeepSolution = true;       // return every step's t and y
    // Called before every step from the last accepted point on; what it
    // raises ends the integration (a cancel flag, a budget). Not an odeset
    // option: set it on the options odeset returns.
    std::function<void()> BetweenSteps; // may be empty
    // With a pattern, Jacobian columns that no equation reads together are
    // differenced in one evaluation; without one, column by column.
    DependencePattern JPattern;
};

using OdesetValue =
    std::variant<double, OutputFunction, BreakpointFunction, std::vector<double>, DependencePattern>;

// Builds the options from ("Name", value) pairs; an unknown name or a value
// of the wrong kind raises a RuntimeError. "Breakpoints" takes a
// BreakpointFunction or a list of times (any order); "KeepSolution" takes
// the number 0 or 1; "JPattern" a DependencePattern.
OdeOptions odeset(std::initializer_list<std::pair<std::string_view, OdesetValue>> pairs);

struct OdeStats {
    std::size_t accepted_steps = 0;
    std::size_t failed_steps = 0; // attempts rejected by the error test or by a Newton
                                  // failure with a fresh Jacobian (the retry is shorter
                                  // or, after a first error-test failure, of lower order)
    std::size_t evaluations = 0;  // every call of the model function
    std::size_t jacobians = 0;
    std::size_t lu_factorisations = 0;
    std::size_t newton_iterations = 0; // corrector solves, each with one model evaluation
};

// With KeepSolution (the default) `time` and `y` hold t0 and every accepted
// step; without it they hold only the last accepted point, one row.
struct OdeSolution {
    std::vector<double> time; // output times, t0 first
    std::vector<double> y;    // row-major: row r holds the n states at time[r]
    std::size_t n = 0;        // number of states
    OdeStats stats;
    double y_at(std::size_t row, std::size_t state) const {
        return y[(row - 1) * n + (state - 1)];
    } // 1-based
};

// Integrates y' = f(t, y) from tspan[0] to tspan[1]. The output function
// gets one call with flag "init" (t0, y0), one call with flag "" per
// accepted step (the model having just been evaluated at that step's t and
// y) and one call with flag "done"; a non-zero status ends the integration
// after that step. A step never passes a breakpoint in (t0, tfinal): the
// step that reaches one ends on it, its model evaluations are made at the
// double just below it (the old side of the jump), the accepted point is
// evaluated at the breakpoint itself, and the integration restarts there at
// order 1 with a fresh initial step (breakpoints need a forward span).
// Failures raise a RuntimeError: the step size falling below the smallest
// the arithmetic allows at t, or the model returning a non-finite
// derivative at an accepted point.
OdeSolution ode15s(const ModelFunction& f, std::array<double, 2> tspan, std::span<const double> y0,
                   const OdeOptions& options);

// The same, with the model function found by name in the function table;
// the entry's declared dependence pattern is used when the options give none.
OdeSolution ode15s(std::string_view name, std::array<double, 2> tspan, std::span<const double> y0,
                   const OdeOptions& options);

} // namespace vess
