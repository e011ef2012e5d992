// The variational integration: the model's functions handed to the
// solver's sensitivity integration.
#include "driver/api.hpp"
#include "runtime/error.hpp"
#include "solver/sensitivity.hpp"

#include <algorithm>
#include <cmath>
#include <memory>
#include <string>

namespace vess {

namespace {

// The test must be phrased so that a NaN makes it false: v > 0 fails for NaN and throws, while !(v
// <= 0) would let it through.
void require_input(bool ok, const std::string& what) {
    if (!ok) throw InputError("integrate_variational: " + what);
}

// The model's derivatives by differences on a copy of it whose parameters
// move: J v + df/dp_k along (v, e_k), one-sided from a point where f is
// known (a step of sqrt(eps) of each component's size: truncation and
// rounding near 1e-8 of the result) at RelTol 1e-7 and above, central
// below (a step of cbrt(eps): near 1e-10); J (central, columns grouped so
// that no two in a group are read by one equation) and df/dp (central)
// for the corrector's exact solve. A component's size is |y_i| floored at
// AbsTol / RelTol, or |p_k|.
class Differences {
public:
    // Inverts the model's pattern (equation to states read) into readers_ (state to equations
    // reading it) and colours the columns for jacobian(). The division by reltol relies on
    // check_inputs having required it positive.
    Differences(const Model& model, const VariationalOptions& options, Eigen::Index monodromy_columns)
        : work_(model), parameters_(options.parameters), nm_(monodromy_columns),
          floor_(options.abstol / options.reltol), central_(options.reltol < kOneSidedTolerance),
          n_(static_cast<Eigen::Index>(model.states())), yp_(model.states()), ym_(model.states()), fp_(n_),
          fm_(n_) {
        const DependencePattern& reads = model.pattern();
        std::vector<std::vector<std::size_t>> readers(model.states());
        for (std::size_t i = 0; i < reads.size(); ++i)
            for (std::size_t j : reads[i]) readers[j].push_back(i);
        // Greedy grouping: a column joins the first group none of whose
        // columns shares an equation with it.
        std::vector<std::vector<bool>> rows_of_group;
        // With equations reading {0,1}, {1,2} and {2}, column 0 opens group 0, column 1 shares
        // equation 0 and opens group 1, and column 2 fits group 0 again: two groups, so four
        // evaluations for J instead of six.
        for (std::size_t j = 0; j < readers.size(); ++j) {
            std::size_t g = 0;
            for (; g < groups_.size(); ++g)
                if (std::none_of(readers[j].begin(), readers[j].end(),
                                 [&](std::size_t i) { return rows_of_group[g][i]; }))
                    break;
            if (g == groups_.size()) {
                groups_.emplace_back();
                rows_of_group.emplace_back(reads.size(), false);
            }
            groups_[g].push_back(j);
            for (std::size_t i : readers[j]) rows_of_group[g][i] = true;
        }
        readers_ = std::move(readers);
    }

    // out := J v + B(:, column) at (t, y), f(t, y) = fy given: one-sided
    // along (v, e_k), one evaluation.
    void product(double t, std::span<const double> y, std::span<const double> fy, Eigen::Index column,
                 const Eigen::VectorXd& v, Eigen::VectorXd& out) {
        // Columns below nm_ belong to the monodromy and move no parameter (k = 0). The others
        // index parameters_, whose entries are 1-based, hence the k - 1 on reading the value.
        const std::size_t k = column < nm_ ? 0 : parameters_[static_cast<std::size_t>(column - nm_)];
        // The largest relative change that a unit step along (v, e_k) makes in any component.
        // Dividing by it lets the component that moves most shift by exactly the chosen fraction
        // of its size. With floor 1e-3, y = (2, 0) and v = (1, 0.01), the ratios are 0.5 and 10,
        // so h is a tenth of the base step.
        double size = 0.0;
        for (Eigen::Index i = 0; i < n_; ++i)
            size =
                std::max(size, std::abs(v[i]) / std::max(std::abs(y[static_cast<std::size_t>(i)]), floor_));
        const double p = k ? work_.parameter_values()[k - 1] : 0.0;
        if (k) size = std::max(size, p != 0 ? 1.0 / std::abs(p) : 1.0);
        // Only a zero v with no parameter gets here, since a parameter contributes a positive
        // size. The derivative along it is zero, and h would divide by zero.
        if (size == 0.0) {
            out.setZero();
            return;
        }
        const double h = (central_ ? kStep : kOneSided) / size;
        for (Eigen::Index i = 0; i < n_; ++i) {
            const auto u = static_cast<std::size_t>(i);
            yp_[u] = y[u] + h * v[i];
        }
        evaluate(t, yp_, k, k ? p + h : 0.0, fp_);
        if (central_) {
            for (Eigen::Index i = 0; i < n_; ++i) {
                const auto u = static_cast<std::size_t>(i);
                ym_[u] = y[u] - h * v[i];
            }
            evaluate(t, ym_, k, k ? p - h : 0.0, fm_);
            // The central form leaves fy unused and costs two evaluations; the one-sided form
            // reuses fy and costs one.
            out = (fp_ - fm_) / (2 * h);
        } else
            out = (fp_ - Eigen::Map<const Eigen::VectorXd>(fy.data(), n_)) / h;
        // evaluate() leaves the parameter displaced. Without this reset, the next product or
        // Jacobian would be taken at the wrong parameter value.
        if (k) work_.set_parameter(k, p);
    }

    // J at (t, y), n x n, a pair of evaluations per group of columns.
    void jacobian(double t, std::span<const double> y, Eigen::MatrixXd& J) {
        const Formation counted(*this);
        // The loops below write only the entries in the pattern, so the rest must be zeroed here.
        J.setZero();
        for (const auto& group : groups_) {
            std::copy(y.begin(), y.end(), yp_.begin());
            std::copy(y.begin(), y.end(), ym_.begin());
            // All columns of the group are displaced at once. Each equation reads at most one of
            // them, so its change belongs to that column alone. This rests on the pattern being
            // complete: an unlisted dependence would be charged to another column of the group.
            for (std::size_t j : group) {
                const double h = kStep * std::max(std::abs(y[j]), floor_);
                yp_[j] = y[j] + h;
                ym_[j] = y[j] - h;
            }
            evaluate(t, yp_, 0, 0.0, fp_);
            evaluate(t, ym_, 0, 0.0, fm_);
            for (std::size_t j : group) {
                // Divides by the displacement as stored, not by 2 * h, because rounding y[j] + h
                // and y[j] - h can change the distance between them.
                const double dy = yp_[j] - ym_[j];
                for (std::size_t i : readers_[j]) {
                    const auto r = static_cast<Eigen::Index>(i);
                    J(r, static_cast<Eigen::Index>(j)) = (fp_[r] - fm_[r]) / dy;
                }
            }
        }
    }

    // The parameters' columns of B at (t, y).
    void inhomogeneous(double t, std::span<const double> y, Eigen::MatrixXd& B) {
        const Formation counted(*this);
        for (std::size_t c = 0; c < parameters_.size(); ++c) {
            const std::size_t k = parameters_[c];
            const double p = work_.parameter_values()[k - 1];
            // A parameter at zero has no size to scale by, so it moves by kStep itself; p = 100
            // moves by about 6.06e-4.
            const double h = kStep * (p != 0 ? std::abs(p) : 1.0);
            evaluate(t, y, k, p + h, fp_);
            evaluate(t, y, k, p - h, fm_);
            // Restored before the next pass, so that each column differs from the base point in
            // its own parameter only.
            work_.set_parameter(k, p);
            // Only the columns from nm_ on are written; the monodromy's columns are left as they
            // were passed in.
            B.col(nm_ + static_cast<Eigen::Index>(c)) = (fp_ - fm_) / ((p + h) - (p - h));
        }
    }

    std::size_t evaluations() const { return evaluations_; }
    // Those of jacobian() and inhomogeneous().
    std::size_t formation_evaluations() const { return formation_evaluations_; }

private:
    // Adds the evaluations made in its scope to the formations'.
    struct Formation {
        // Notes the running count on entry; the destructor adds the growth since then. The object
        // has to be a named local, as a temporary would be destroyed before any evaluation took
        // place.
        explicit Formation(Differences& d) : d_(d), before_(d.evaluations_) {}
        ~Formation() { d_.formation_evaluations_ += d_.evaluations_ - before_; }
        Formation(const Formation&) = delete;
        Formation& operator=(const Formation&) = delete;
        Differences& d_;
        std::size_t before_;
    };

    static constexpr double kStep = 6.0554544523933395e-06;     // cbrt(DBL_EPSILON)
    static constexpr double kOneSided = 1.4901161193847656e-08; // sqrt(DBL_EPSILON)
    // Below this RelTol a one-sided product's 1e-8 would show in the
    // sensitivities: central ones, two evaluations.
    static constexpr double kOneSidedTolerance = 1e-7;

    // f at (t, y) with parameter k (1-based; 0: none) at `value`.
    void evaluate(double t, std::span<const double> y, std::size_t k, double value, Eigen::VectorXd& f) {
        // The parameter stays at `value` after the return; callers that pass a k must put the old
        // value back.
        if (k) work_.set_parameter(k, value);
        work_.rhs(t, y, std::span<double>(f.data(), static_cast<std::size_t>(n_)));
        ++evaluations_;
    }

    Model work_;
    std::vector<std::size_t> parameters_;
    Eigen::Index nm_;
    double floor_;
    bool central_;
    // Must stay declared ahead of fp_ and fm_, which are sized from it: members are initialized in
    // order of declaration.
    Eigen::Index n_;
    std::vector<std::vector<std::size_t>> groups_, readers_;
    std::vector<double> yp_, ym_;
    Eigen::VectorXd fp_, fm_;
    // The first counts every evaluation, including those of the formations, so the directional
    // products account for the difference of the two.
    std::size_t evaluations_ = 0, formation_evaluations_ = 0;
};

} // namespace

namespace {

void check_inputs(const Model& model, double t0, double t1, std::span<const double> x0,
                  const VariationalOptions& options) {
    const std::size_t n = model.states();
    require_input(x0.size() == n, "the state holds " + std::to_string(x0.size()) + " entries (expected " +
                                      std::to_string(n) + ")");
    require_input(std::isfinite(t0) && std::isfinite(t1) && t0 != t1,
                  "the span [" + number_text(t0) + ", " + number_text(t1) + "] must be finite and not empty");
    for (double v : {options.reltol, options.abstol})
        require_input(v > 0 && std::isfinite(v),
                      "a tolerance of " + number_text(v) + " (expected a positive number)");
    // An infinite MaxStep passes, unlike an infinite tolerance; NaN is refused.
    require_input(options.maxstep > 0, "MaxStep = " + number_text(options.maxstep) + " must be positive");
    for (std::size_t k : options.parameters)
        require_input(k >= 1 && k <= model.parameters(), "no parameter " + std::to_string(k) +
                                                             " (expected 1 to " +
                                                             std::to_string(model.parameters()) + ")");
    // Multiplying by the sign lets the same comparisons serve both directions. From t0 = 10 to t1
    // = 0, the time 4 gives -1 * (4 - 10) = 6 and -1 * (0 - 4) = 4, both non-negative, so it is
    // accepted. Both end points are allowed.
    const double dir = t1 > t0 ? 1.0 : -1.0;
    for (std::size_t i = 0; i < options.times.size(); ++i) {
        const double t = options.times[i];
        require_input(dir * (t - t0) >= 0 && dir * (t1 - t) >= 0,
                      "the time " + number_text(t) + " lies outside [" + number_text(std::min(t0, t1)) +
                          ", " + number_text(std::max(t0, t1)) + "]");
        require_input(i == 0 || dir * (t - options.times[i - 1]) > 0,
                      "the times must be in the direction of integration, without repeats");
    }
}

OdeOptions solver_options(const Model& model, double t0, double t1, const VariationalOptions& options) {
    OdeOptions ode;
    ode.RelTol = options.reltol;
    ode.AbsTol = options.abstol;
    ode.MaxStep = options.maxstep;
    ode.KeepSolution = false;
    ode.JPattern = model.pattern();
    // Breakpoints are passed on for forward runs only. The lambda refers to the caller's model,
    // which must therefore outlive the returned options.
    if (options.breakpoints && t1 > t0)
        ode.Breakpoints = [&model](double t) { return model.next_breakpoint(t); };
    return ode;
}

// The derivatives the sensitivities need: directional products of
// differences (kept in `differences`), or the Model's Jacobians.
void set_derivatives(SensitivityProblem& problem, const Model& model, const VariationalOptions& options,
                     Eigen::Index nm, std::unique_ptr<Differences>& differences) {
    const auto np = static_cast<Eigen::Index>(options.parameters.size());
    if (options.products) {
        differences = std::make_unique<Differences>(model, options, nm);
        // The callbacks hold this raw pointer while the caller's unique_ptr owns the object, so
        // the caller must keep `differences` alive until the integration has ended.
        Differences* d = differences.get();
        problem.product = [d](double t, std::span<const double> y, std::span<const double> fy,
                              Eigen::Index column, const Eigen::VectorXd& v,
                              Eigen::VectorXd& out) { d->product(t, y, fy, column, v, out); };
        problem.jacobian = [d](double t, std::span<const double> y, Eigen::MatrixXd& J) {
            d->jacobian(t, y, J);
        };
        if (np)
            problem.inhomogeneous = [d](double t, std::span<const double> y, Eigen::MatrixXd& B) {
                d->inhomogeneous(t, y, B);
            };
        return;
    }
    // Without products, problem.product stays unset and the Jacobians come from the model itself.
    // These lambdas refer to model and options, which must outlive the problem.
    problem.jacobian = [&model](double t, std::span<const double> y, Eigen::MatrixXd& J) {
        J = model.jacobian(t, y);
    };
    if (np)
        problem.inhomogeneous = [&model, &options, np](double t, std::span<const double> y,
                                                       Eigen::MatrixXd& B) {
            // The parameters take the last np columns, in the order of options.parameters, the
            // same places that Differences::inhomogeneous fills.
            B.rightCols(np) = model.parameter_jacobian(t, y, options.parameters);
        };
}

} // namespace

VariationalResult integrate_variational(const Model& model, double t0, double t1, std::span<const double> x0,
                                        const VariationalOptions& options) {
    // Has to come first: the code below divides by RelTol and indexes the parameter values with k
    // - 1 without checking again.
    check_inputs(model, t0, t1, x0, options);
    const auto N = static_cast<Eigen::Index>(model.states());
    const Eigen::Index nm = options.monodromy ? N : 0;
    const auto np = static_cast<Eigen::Index>(options.parameters.size());
    // Sensitivity columns are laid out with the monodromy first, then the parameters. With N = 3
    // and parameters {5, 2}, columns 0 to 2 are the monodromy, column 3 is parameter 5 and column
    // 4 is parameter 2.
    const Eigen::Index m = nm + np;
    const OdeOptions ode = solver_options(model, t0, t1, options);
    const ModelFunction f = model.function();

    VariationalResult result;
    if (m == 0) {
        // Nothing to differentiate: the state alone.
        OdeSolution s = ode15s(f, {t0, t1}, x0, ode);
        result.x = Eigen::Map<const Eigen::VectorXd>(s.y.data(), N);
        result.stats = s.stats;
        return result;
    }
    auto point = [&](double t, std::span<const double> y, const Eigen::MatrixXd& S) {
        VariationalPoint p;
        p.t = t;
        p.x = Eigen::Map<const Eigen::VectorXd>(y.data(), N);
        if (nm) p.monodromy = S.leftCols(nm);
        if (np) p.parameters = S.rightCols(np);
        return p;
    };

    SensitivityProblem problem;
    problem.initial = Eigen::MatrixXd::Zero(N, m);
    // At t0 the state's derivative with respect to itself is the identity, while the parameters'
    // columns start at zero because x0 does not depend on them.
    if (nm) problem.initial.leftCols(nm).setIdentity();
    std::unique_ptr<Differences> differences;
    set_derivatives(problem, model, options, nm, differences);
    // A parameter's column scales as 1 / p.
    problem.abstol.assign(static_cast<std::size_t>(m), options.abstol);
    for (Eigen::Index c = 0; c < np; ++c) {
        const double p = model.parameter_values()[options.parameters[static_cast<std::size_t>(c)] - 1];
        // With AbsTol 1e-6, a parameter of 0.01 gets 1e-4 for its column. A parameter at zero
        // keeps the plain AbsTol, which avoids the division.
        if (p != 0) problem.abstol[static_cast<std::size_t>(nm + c)] = options.abstol / std::abs(p);
    }
    problem.error_control = options.error_control;
    problem.times = options.times;
    if (!options.times.empty())
        problem.at_time = [&](double t, std::span<const double> y, const Eigen::MatrixXd& S) {
            result.at_times.push_back(point(t, y, S));
        };
    // Overwritten at each call of the step callback, so after the run it holds the sensitivities
    // of the last one, from which the final monodromy and parameter columns are cut. It is
    // therefore needed even when no trajectory is kept.
    Eigen::MatrixXd last;
    problem.step = [&](double t, std::span<const double> y, const Eigen::MatrixXd& S) {
        if (options.keep_trajectory) result.trajectory.push_back(point(t, y, S));
        last = S;
    };
    OdeSolution s = ode15s_sensitivities(f, {t0, t1}, x0, ode, problem);
    result.x = Eigen::Map<const Eigen::VectorXd>(s.y.data(), N);
    if (nm) result.monodromy = last.leftCols(nm);
    if (np) result.parameters = last.rightCols(np);
    result.stats = s.stats;
    // Null when the model's own Jacobians were used; the two counts then keep their initial
    // values.
    if (differences) {
        result.derivative_evaluations = differences->evaluations();
        result.formation_evaluations = differences->formation_evaluations();
    }
    return result;
}

} // namespace vess
