// The variational integration: the model's functions handed to the
// solver's sensitivity integration.
#include "driver/api.hpp"
#include "runtime/error.hpp"
#include "solver/sensitivity.hpp"

#include <cmath>
#include <string>

namespace vess {

namespace {

void require_input(bool ok, const std::string& what) {
    if (!ok) throw InputError("integrate_variational: " + what);
}

} // namespace

VariationalResult integrate_variational(const Model& model, double t0, double t1, std::span<const double> x0,
                                        const VariationalOptions& options) {
    const std::size_t n = model.states();
    require_input(x0.size() == n, "the state holds " + std::to_string(x0.size()) + " entries (expected " +
                                      std::to_string(n) + ")");
    require_input(std::isfinite(t0) && std::isfinite(t1) && t0 != t1,
                  "the span [" + number_text(t0) + ", " + number_text(t1) + "] must be finite and not empty");
    for (double v : {options.reltol, options.abstol})
        require_input(v > 0 && std::isfinite(v),
                      "a tolerance of " + number_text(v) + " (expected a positive number)");
    require_input(options.maxstep > 0, "MaxStep = " + number_text(options.maxstep) + " must be positive");
    for (std::size_t k : options.parameters)
        require_input(k >= 1 && k <= model.parameters(), "no parameter " + std::to_string(k) +
                                                             " (expected 1 to " +
                                                             std::to_string(model.parameters()) + ")");
    const double dir = t1 > t0 ? 1.0 : -1.0;
    for (std::size_t i = 0; i < options.times.size(); ++i) {
        const double t = options.times[i];
        require_input(dir * (t - t0) >= 0 && dir * (t1 - t) >= 0,
                      "the time " + number_text(t) + " lies outside [" + number_text(std::min(t0, t1)) +
                          ", " + number_text(std::max(t0, t1)) + "]");
        require_input(i == 0 || dir * (t - options.times[i - 1]) > 0,
                      "the times must be in the direction of integration, without repeats");
    }

    const auto N = static_cast<Eigen::Index>(n);
    const Eigen::Index nm = options.monodromy ? N : 0;
    const auto np = static_cast<Eigen::Index>(options.parameters.size());
    const Eigen::Index m = nm + np;

    OdeOptions ode;
    ode.RelTol = options.reltol;
    ode.AbsTol = options.abstol;
    ode.MaxStep = options.maxstep;
    ode.KeepSolution = false;
    ode.JPattern = model.pattern();
    if (options.breakpoints && t1 > t0)
        ode.Breakpoints = [&model](double t) { return model.next_breakpoint(t); };
    const ModelFunction f = model.function();

    VariationalResult result;
    auto point = [&](double t, std::span<const double> y, const Eigen::MatrixXd& S) {
        VariationalPoint p;
        p.t = t;
        p.x = Eigen::Map<const Eigen::VectorXd>(y.data(), N);
        if (nm) p.monodromy = S.leftCols(nm);
        if (np) p.parameters = S.rightCols(np);
        return p;
    };

    if (m == 0) {
        // Nothing to differentiate: the state alone.
        OdeSolution s = ode15s(f, {t0, t1}, x0, ode);
        result.x = Eigen::Map<const Eigen::VectorXd>(s.y.data(), N);
        result.stats = s.stats;
        return result;
    }

    SensitivityProblem problem;
    problem.initial = Eigen::MatrixXd::Zero(N, m);
    if (nm) problem.initial.leftCols(nm).setIdentity();
    problem.jacobian = [&model](double t, std::span<const double> y, Eigen::MatrixXd& J) {
        J = model.jacobian(t, y);
    };
    if (np)
        problem.inhomogeneous = [&model, &options, nm, np](double t, std::span<const double> y,
                                                           Eigen::MatrixXd& B) {
            B.rightCols(np) = model.parameter_jacobian(t, y, options.parameters);
            (void)nm;
        };
    // A parameter's column scales as 1 / p.
    problem.abstol.assign(static_cast<std::size_t>(m), options.abstol);
    for (Eigen::Index c = 0; c < np; ++c) {
        const double p = model.parameter_values()[options.parameters[static_cast<std::size_t>(c)] - 1];
        if (p != 0) problem.abstol[static_cast<std::size_t>(nm + c)] = options.abstol / std::abs(p);
    }
    problem.error_control = options.error_control;
    if (options.keep_trajectory)
        problem.step = [&](double t, std::span<const double> y, const Eigen::MatrixXd& S) {
            result.trajectory.push_back(point(t, y, S));
        };
    problem.times = options.times;
    if (!options.times.empty())
        problem.at_time = [&](double t, std::span<const double> y, const Eigen::MatrixXd& S) {
            result.at_times.push_back(point(t, y, S));
        };
    Eigen::MatrixXd last;
    const SensitivityOutput keep_step = problem.step;
    problem.step = [&, keep_step](double t, std::span<const double> y, const Eigen::MatrixXd& S) {
        if (keep_step) keep_step(t, y, S);
        last = S;
    };
    OdeSolution s = ode15s_sensitivities(f, {t0, t1}, x0, ode, problem);
    result.x = Eigen::Map<const Eigen::VectorXd>(s.y.data(), N);
    if (nm) result.monodromy = last.leftCols(nm);
    if (np) result.parameters = last.rightCols(np);
    result.stats = s.stats;
    return result;
}

} // namespace vess
