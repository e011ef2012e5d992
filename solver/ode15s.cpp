/*
 * Builds solver options from name and value pairs and checks them, with the problem they apply to,
 * before handing over to the NDF integrator. The overloads that take a model function share one
 * set of checks, which also yields the relative tolerance in use; the sensitivity variant adds
 * checks of its own, and the lookup by name resolves a table entry and then takes the ordinary
 * route. No stepping happens here: ndf::integrate receives inputs that have passed these checks. A
 * violated rule raises a RuntimeError before the integration starts.
 */
#include "solver/ode15s.hpp"

#include "runtime/error.hpp"
#include "solver/ndf.hpp"
#include "solver/sensitivity.hpp"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <limits>
#include <string>

namespace vess {
namespace {

// Shown in the message for an unknown option; the list is separate from the branches of odeset, so
// a new option has to be added in both places.
constexpr const char* kOptionNames =
    "OutputFcn, Refine, MaxStep, RelTol, AbsTol, Breakpoints, KeepSolution, JPattern";

// %g keeps six significant digits, so two values that differ only beyond those look the same in a
// message.
std::string number(double v) {
    char buf[64];
    std::snprintf(buf, sizeof buf, "%g", v);
    return buf;
}

double number_option(std::string_view name, const OdesetValue& value) {
    if (const double* v = std::get_if<double>(&value)) return *v;
    throw RuntimeError("odeset: the value of \"" + std::string(name) + "\" must be a number.");
}

// The text in `what` is built before the call even when the check passes, so the expressions in it
// must be valid for good and bad input alike.
void require(bool ok, const std::string& what) {
    if (!ok) throw RuntimeError("ode15s: " + what);
}

} // namespace

// Starts from the defaults of OdeOptions and applies the pairs in order, so a name given twice
// keeps its last value. Only the kind of a value is checked here, apart from NaN breakpoints and
// KeepSolution; ranges are left to checked_rtol, which also covers options set without odeset.
OdeOptions odeset(std::initializer_list<std::pair<std::string_view, OdesetValue>> pairs) {
    OdeOptions o;
    for (const auto& [name, value] : pairs) {
        if (name == "OutputFcn") {
            const OutputFunction* fn = std::get_if<OutputFunction>(&value);
            if (!fn) throw RuntimeError("odeset: the value of \"OutputFcn\" must be an output function.");
            o.OutputFcn = *fn;
        } else if (name == "Breakpoints") {
            if (const BreakpointFunction* fn = std::get_if<BreakpointFunction>(&value)) {
                o.Breakpoints = *fn;
            } else if (const std::vector<double>* list = std::get_if<std::vector<double>>(&value)) {
                std::vector<double> times = *list;
                // NaN has no place in the ordering that std::sort requires, so it must be refused
                // before the sort.
                for (double t : times)
                    if (std::isnan(t)) throw RuntimeError("odeset: a breakpoint is NaN.");
                std::sort(times.begin(), times.end());
                times.erase(std::unique(times.begin(), times.end()), times.end());
                // The closure owns the sorted list, so the options may outlive the caller's
                // vector. Even an empty list sets a function, which then answers infinity for
                // every t.
                o.Breakpoints = [times = std::move(times)](double t) {
                    // upper_bound finds the first time strictly greater than t, so a restart at a
                    // breakpoint is given the next one. The list {5, 2, 5} is stored as {2, 5}: t
                    // = 2 gives 5, and t = 5 gives infinity.
                    auto it = std::upper_bound(times.begin(), times.end(), t);
                    return it == times.end() ? std::numeric_limits<double>::infinity() : *it;
                };
            } else {
                throw RuntimeError(
                    "odeset: the value of \"Breakpoints\" must be a list of times or a breakpoint function.");
            }
        } else if (name == "JPattern") {
            const DependencePattern* pattern = std::get_if<DependencePattern>(&value);
            if (!pattern)
                throw RuntimeError("odeset: the value of \"JPattern\" must be a dependence pattern.");
            o.JPattern = *pattern;
        } else if (name == "Refine") {
            o.Refine = number_option(name, value);
        } else if (name == "MaxStep") {
            o.MaxStep = number_option(name, value);
        } else if (name == "RelTol") {
            o.RelTol = number_option(name, value);
        } else if (name == "AbsTol") {
            o.AbsTol = number_option(name, value);
        } else if (name == "KeepSolution") {
            const double v = number_option(name, value);
            // NaN is refused here too, being unequal to both numbers.
            if (v != 0 && v != 1)
                throw RuntimeError("odeset: the value of \"KeepSolution\" must be 0 or 1, not " + number(v) +
                                   ".");
            o.KeepSolution = v == 1;
        } else {
            throw RuntimeError("odeset: unknown option \"" + std::string(name) + "\" (expected one of " +
                               kOptionNames + ").");
        }
    }
    return o;
}

namespace {

// The checks of ode15s; returns the RelTol in use.
double checked_rtol(const ModelFunction& f, std::array<double, 2> tspan, std::span<const double> y0,
                    const OdeOptions& options) {
    require(static_cast<bool>(f), "no model function given.");
    require(!y0.empty(), "the initial state vector is empty.");
    require(std::isfinite(tspan[0]) && std::isfinite(tspan[1]),
            "the time span [" + number(tspan[0]) + ", " + number(tspan[1]) + "] must be finite.");
    require(tspan[0] != tspan[1], "the time span [" + number(tspan[0]) + ", " + number(tspan[1]) +
                                      "] must have two different ends.");
    for (std::size_t i = 0; i < y0.size(); ++i)
        require(std::isfinite(y0[i]), "initial state " + std::to_string(i + 1) + " is " + number(y0[i]) +
                                          " (expected a finite number).");
    // Written as `> 0` so that NaN fails as well; the same form guards AbsTol and MaxStep. MaxStep
    // alone may be infinite, which is its default and means no limit.
    require(options.RelTol > 0 && std::isfinite(options.RelTol),
            "RelTol = " + number(options.RelTol) + " must be a positive number.");
    require(options.AbsTol > 0 && std::isfinite(options.AbsTol),
            "AbsTol = " + number(options.AbsTol) + " must be a positive number.");
    require(options.MaxStep > 0, "MaxStep = " + number(options.MaxStep) + " must be positive.");
    require(!options.Breakpoints || tspan[1] > tspan[0],
            "breakpoints are supported for a forward time span only.");
    require(options.Refine == 1, "Refine = " + number(options.Refine) +
                                     " is not supported (one output point per step, Refine 1).");
    // An empty pattern means the dependences are not known and skips these checks. Otherwise there
    // must be one row per equation, and each 0-based entry must be below the state count; messages
    // count from 1, so entry 3 with three states is reported as state 4 of 3.
    if (!options.JPattern.empty()) {
        require(options.JPattern.size() == y0.size(),
                "JPattern has " + std::to_string(options.JPattern.size()) + " rows for " +
                    std::to_string(y0.size()) + " equations.");
        for (std::size_t i = 0; i < y0.size(); ++i)
            for (std::size_t j : options.JPattern[i])
                require(j < y0.size(), "JPattern: equation " + std::to_string(i + 1) + " reads state " +
                                           std::to_string(j + 1) + " of " + std::to_string(y0.size()) + ".");
    }
    // Below about 100 eps the error test asks for more than the arithmetic holds.
    return std::max(options.RelTol, 100 * std::numeric_limits<double>::epsilon());
}

} // namespace

OdeSolution ode15s(const ModelFunction& f, std::array<double, 2> tspan, std::span<const double> y0,
                   const OdeOptions& options) {
    const double rtol = checked_rtol(f, tspan, y0, options);
    return ndf::integrate(f, tspan, y0, options, rtol, options.AbsTol);
}

// The state's checks run first, since the later ones rely on a non-empty y0 and on a finite span
// with two different ends. The problem is passed on by address, not copied.
OdeSolution ode15s_sensitivities(const ModelFunction& f, std::array<double, 2> tspan,
                                 std::span<const double> y0, const OdeOptions& options,
                                 const SensitivityProblem& problem) {
    const double rtol = checked_rtol(f, tspan, y0, options);
    const auto n = static_cast<Eigen::Index>(y0.size());
    require(problem.initial.rows() == n && problem.initial.cols() > 0,
            "the initial sensitivities are " + std::to_string(problem.initial.rows()) + " x " +
                std::to_string(problem.initial.cols()) + " (expected " + std::to_string(n) +
                " rows and at least one column).");
    require(static_cast<bool>(problem.jacobian), "the sensitivities need a Jacobian function.");
    require(problem.initial.allFinite(), "the initial sensitivities must be finite.");
    require(problem.abstol.empty() ||
                problem.abstol.size() == static_cast<std::size_t>(problem.initial.cols()),
            "the sensitivities' AbsTol has " + std::to_string(problem.abstol.size()) + " entries for " +
                std::to_string(problem.initial.cols()) + " columns.");
    for (double a : problem.abstol)
        require(a > 0 && std::isfinite(a),
                "a sensitivity AbsTol = " + number(a) + " must be a positive number.");
    // Multiplying by the direction lets one set of comparisons serve both spans. For the span [10,
    // 0], dir is -1 and t = 4 gives 6 and 4, both non-negative, so it lies inside; a following
    // time of 3 gives 1 and is in order, while a second 4 gives 0 and is refused.
    const double dir = tspan[1] > tspan[0] ? 1.0 : -1.0;
    for (std::size_t i = 0; i < problem.times.size(); ++i) {
        const double t = problem.times[i];
        require(dir * (t - tspan[0]) >= 0 && dir * (tspan[1] - t) >= 0,
                "the sensitivity time " + number(t) + " lies outside the span.");
        require(i == 0 || dir * (t - problem.times[i - 1]) > 0,
                "the sensitivity times must be in order, without repeats.");
    }
    return ndf::integrate(f, tspan, y0, options, rtol, options.AbsTol, &problem);
}

OdeSolution ode15s(std::string_view name, std::array<double, 2> tspan, std::span<const double> y0,
                   const OdeOptions& options) {
    const FunctionEntry& entry = function_table().find(name);
    if (!entry.model) throw RuntimeError("ode15s: \"" + std::string(name) + "\" is not a model function.");
    check_arguments(entry, 2, 1);
    // A pattern in the options wins over the entry's. The options are copied only when the entry's
    // pattern is filled in, leaving the caller's untouched, and that pattern then passes the same
    // size and index checks against y0.
    if (options.JPattern.empty() && !entry.pattern.empty()) {
        OdeOptions with_pattern = options;
        with_pattern.JPattern = entry.pattern;
        return ode15s(entry.model, tspan, y0, with_pattern);
    }
    return ode15s(entry.model, tspan, y0, options);
}

} // namespace vess
