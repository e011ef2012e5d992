#include "fit/optimise.hpp"

#include "runtime/error.hpp"

#include <ceres/ceres.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstring>
#include <exception>
#include <mutex>
#include <optional>
#include <thread>

namespace vess::fit {

// Calls fn for each index below n and returns when all are done. A throw does not stop the other
// indices; afterwards the error of the lowest index is rethrown, so which one surfaces does not
// depend on timing. fn must tolerate concurrent calls with different indices.
void parallel_for(std::size_t n, std::size_t threads, const std::function<void(std::size_t)>& fn) {
    threads = std::max<std::size_t>(1, std::min(threads, n));
    // One slot per index, so workers store errors without a lock.
    std::vector<std::exception_ptr> errors(n);
    if (threads == 1) {
        for (std::size_t i = 0; i < n; ++i) try {
                fn(i);
            } catch (...) {
                errors[i] = std::current_exception();
            }
    } else {
        std::atomic<std::size_t> next{0};
        auto work = [&] {
            // The atomic increment hands each index to exactly one worker, and a slow index does
            // not hold up the rest.
            for (std::size_t i; (i = next++) < n;) try {
                    fn(i);
                } catch (...) {
                    errors[i] = std::current_exception();
                }
        };
        std::vector<std::thread> pool;
        // Starts at 1 because the calling thread is a worker too.
        for (std::size_t t = 1; t < threads; ++t) pool.emplace_back(work);
        work();
        for (auto& t : pool) t.join();
    }
    for (auto& e : errors)
        if (e) std::rethrow_exception(e);
}

namespace {

// Maps solver columns to parameter indices, in ascending order. An empty mask means that all
// parameters are free; otherwise it needs an entry for each parameter.
std::vector<std::size_t> free_indices(const Problem& problem, const std::vector<bool>& free) {
    std::vector<std::size_t> out;
    for (std::size_t j = 0; j < problem.size(); ++j)
        if (free.empty() || free[j]) out.push_back(j);
    return out;
}

double step_of(const Problem& problem, std::size_t j, double x, const Control& control) {
    const double base =
        control.difference_step > 0 ? control.difference_step : std::cbrt(problem.setup().run.reltol);
    const Param& p = problem.setup().params[j];
    return p.log ? base : base * std::max(std::abs(x), 1e-3 * (p.hi - p.lo));
}

// The threads a Jacobian runs on: the fit's own, and up to enough free ones
// of the budget for `tasks` tasks side by side, given back at the end.
class Borrowed {
public:
    Borrowed(const Control& control, std::size_t tasks)
        : control_(control),
          extra_(control.budget && tasks > control.threads ? control.budget->borrow(tasks - control.threads)
                                                           : 0) {}
    ~Borrowed() {
        if (extra_) control_.budget->give_back(extra_);
    }
    Borrowed(const Borrowed&) = delete;
    Borrowed& operator=(const Borrowed&) = delete;
    std::size_t threads() const { return std::max<std::size_t>(1, control_.threads) + extra_; }
    std::size_t extra() const { return extra_; }

private:
    const Control& control_;
    std::size_t extra_;
};

// The Jacobian columns of `columns` at x, given the evaluation there.
// `unscaled`, when given, gets the derivatives of the data rows' model
// values before their scale.
Eigen::MatrixXd difference_jacobian(const Problem& problem, std::span<const double> x, const Evaluation& at,
                                    const std::vector<std::size_t>& columns, const Control& control,
                                    std::size_t& evaluations, Eigen::MatrixXd* unscaled = nullptr) {
    const std::size_t m = problem.residuals();
    struct Side {
        std::size_t column;
        double u = 0;
        bool center = false;
        Evaluation e;
    };
    std::vector<Side> sides;
    for (std::size_t c = 0; c < columns.size(); ++c) {
        const std::size_t j = columns[c];
        const Param& p = problem.setup().params[j];
        const double u = problem.to_u(j, x[j]), h = step_of(problem, j, x[j], control);
        const double lo = problem.to_u(j, p.lo), hi = problem.to_u(j, p.hi);
        const double a = std::max(u - h, lo), b = std::min(u + h, hi);
        sides.push_back({c, a, a >= u, {}});
        sides.push_back({c, b, b <= u, {}});
    }
    std::vector<std::size_t> todo;
    for (std::size_t s = 0; s < sides.size(); ++s)
        if (!sides[s].center) todo.push_back(s);
    const Borrowed borrowed(control, todo.size());
    parallel_for(todo.size(), borrowed.threads(), [&](std::size_t i) {
        Side& side = sides[todo[i]];
        std::vector<double> y(x.begin(), x.end());
        const std::size_t j = columns[side.column];
        y[j] = problem.to_x(j, side.u);
        side.e = problem.evaluate(y);
    });
    evaluations += todo.size();
    Eigen::MatrixXd J(m, columns.size());
    for (std::size_t c = 0; c < columns.size(); ++c) {
        const Side& a = sides[2 * c];
        const Side& b = sides[2 * c + 1];
        const auto& ra = a.center ? at.residuals : a.e.residuals;
        const auto& rb = b.center ? at.residuals : b.e.residuals;
        const double du = b.u - a.u;
        for (std::size_t i = 0; i < m; ++i) J(i, c) = du > 0 ? (rb[i] - ra[i]) / du : 0.0;
    }
    if (unscaled) {
        unscaled->resize(static_cast<Eigen::Index>(at.unscaled.size()),
                         static_cast<Eigen::Index>(columns.size()));
        for (std::size_t c = 0; c < columns.size(); ++c) {
            const Side& a = sides[2 * c];
            const Side& b = sides[2 * c + 1];
            const auto& ma = a.center ? at.unscaled : a.e.unscaled;
            const auto& mb = b.center ? at.unscaled : b.e.unscaled;
            const double du = b.u - a.u;
            for (std::size_t i = 0; i < at.unscaled.size(); ++i)
                (*unscaled)(static_cast<Eigen::Index>(i), static_cast<Eigen::Index>(c)) =
                    du > 0 ? (mb[i] - ma[i]) / du : 0.0;
        }
    }
    return J;
}

bool use_sensitivities(const Problem& problem, const Control& control) {
    return control.sensitivities && problem.has_sensitivities();
}

// The sensitivity Jacobian of `columns` at x, and the evaluation at x
// unless `have_at` says `at` holds it. On more than one thread the
// columns go in groups, each a variational run of its own beside the
// others and beside the evaluation (a group's columns are the same
// numbers as in one run of all: the runs take the state's steps).
// `ahead`: only when free threads join the fit's own, else nothing is
// done (no Jacobian returned). `jacobian_runs` adds the Jacobian's work in
// runs: the right-hand-side and output evaluations of one variational run
// of all its columns (SensitivityWork) over those of the plain runs at x,
// however the columns were grouped (so a table's counts do not depend on
// the threads that were free); `evaluations` adds the evaluation at x
// when made here.
std::optional<Eigen::MatrixXd> sensitivity_jacobian_at(const Problem& problem, std::span<const double> x,
                                                       Evaluation& at, bool& have_at,
                                                       const std::vector<std::size_t>& columns,
                                                       const Control& control, std::size_t& evaluations,
                                                       double& jacobian_runs, Eigen::MatrixXd* unscaled,
                                                       bool ahead = false) {
    bool evaluate = !have_at;
    const Borrowed borrowed(control, columns.size() + (evaluate ? 1 : 0));
    const std::size_t threads = borrowed.threads();
    if (ahead && !borrowed.extra()) return std::nullopt;
    if (evaluate && threads == 1) {
        // One thread: the evaluation first, so that a failing run there
        // costs no variational run.
        at = problem.evaluate(x);
        have_at = true;
        ++evaluations;
        evaluate = false;
    }
    const std::size_t groups =
        std::min(columns.size(), std::max<std::size_t>(1, evaluate ? threads - 1 : threads));
    std::vector<std::vector<std::size_t>> group_columns(groups);
    for (std::size_t c = 0; c < columns.size(); ++c)
        group_columns[c * groups / columns.size()].push_back(columns[c]);
    std::vector<Eigen::MatrixXd> D(groups);
    std::vector<SensitivityWork> work(groups);
    std::atomic<bool> evaluated{false};
    const std::size_t first = evaluate ? 1 : 0;
    try {
        parallel_for(groups + first, threads, [&](std::size_t i) {
            if (i < first) {
                at = problem.evaluate(x);
                evaluated = true;
            } else
                D[i - first] = problem.sensitivity_derivatives(x, group_columns[i - first], work[i - first]);
        });
    } catch (...) {
        // A variational run failed where the evaluation did not: that is kept.
        if (evaluated) {
            have_at = true;
            ++evaluations;
        }
        throw;
    }
    if (evaluate) {
        have_at = true;
        ++evaluations;
    }
    Eigen::MatrixXd all(static_cast<Eigen::Index>(problem.data_rows()),
                        static_cast<Eigen::Index>(columns.size()));
    // The state's work once, as one run of all the columns takes it.
    std::size_t total = work[0].state;
    for (std::size_t g = 0, c = 0; g < groups; c += group_columns[g].size(), ++g) {
        all.middleCols(static_cast<Eigen::Index>(c), static_cast<Eigen::Index>(group_columns[g].size())) =
            D[g];
        total += work[g].columns;
    }
    jacobian_runs += at.work ? static_cast<double>(total) / static_cast<double>(at.work) : 1.0;
    Eigen::MatrixXd J = problem.residual_jacobian(all, at);
    if (unscaled) *unscaled = std::move(all);
    return J;
}

// The Jacobian of `columns` at x (from sensitivities or differences), and
// the evaluation at x unless `have_at` says `at` holds it; `work` adds a
// sensitivity Jacobian's runs (as sensitivity_jacobian_at counts them).
Eigen::MatrixXd jacobian_at(const Problem& problem, std::span<const double> x, Evaluation& at, bool& have_at,
                            const std::vector<std::size_t>& columns, const Control& control,
                            std::size_t& evaluations, std::size_t& sensitivity_runs, double& work,
                            Eigen::MatrixXd* unscaled = nullptr) {
    if (use_sensitivities(problem, control)) {
        auto J =
            sensitivity_jacobian_at(problem, x, at, have_at, columns, control, evaluations, work, unscaled);
        ++sensitivity_runs;
        return std::move(*J);
    }
    if (!have_at) {
        at = problem.evaluate(x);
        have_at = true;
        ++evaluations;
    }
    return difference_jacobian(problem, x, at, columns, control, evaluations, unscaled);
}

bool same_bits(const std::vector<double>& a, const std::vector<double>& b) {
    return a.size() == b.size() && std::memcmp(a.data(), b.data(), a.size() * sizeof(double)) == 0;
}

class DifferenceCost : public ceres::CostFunction {
public:
    DifferenceCost(const Problem& problem, std::span<const double> start, std::vector<std::size_t> columns,
                   const Control& control)
        : problem_(problem), x_(start.begin(), start.end()), columns_(std::move(columns)), control_(control) {
        set_num_residuals(static_cast<int>(problem.residuals()));
        mutable_parameter_block_sizes()->push_back(static_cast<int>(columns_.size()));
    }

    bool Evaluate(double const* const* parameters, double* residuals, double** jacobians) const override {
        std::vector<double> x = x_;
        for (std::size_t c = 0; c < columns_.size(); ++c)
            x[columns_[c]] = problem_.to_x(columns_[c], parameters[0][c]);
        try {
            const bool known = has_last_ && same_bits(x, last_x_);
            if (!known) {
                has_last_ = has_jacobian_ = false;
                ahead_runs_ = 0;
                last_x_ = x;
            }
            if (!(jacobians && jacobians[0])) {
                if (!known) jacobian_ahead(x);
                const Evaluation& e = center(x);
                std::copy(e.residuals.begin(), e.residuals.end(), residuals);
                return true;
            }
            // The Jacobian of the last point is kept with its evaluation:
            // Ceres may ask for both again there.
            if (!has_jacobian_) {
                jacobian_ = jacobian_at(problem_, x, last_, has_last_, columns_, control_, evaluations_,
                                        sensitivity_runs_, sensitivity_work_);
                has_jacobian_ = true;
            } else if (ahead_runs_ > 0) {
                // Made ahead and now asked for: counted.
                sensitivity_work_ += ahead_runs_;
                ++sensitivity_runs_;
                ahead_runs_ = 0;
            }
            std::copy(last_.residuals.begin(), last_.residuals.end(), residuals);
            for (std::size_t i = 0; i < problem_.residuals(); ++i)
                for (std::size_t c = 0; c < columns_.size(); ++c)
                    jacobians[0][i * columns_.size() + c] = jacobian_(i, c);
        } catch (const RuntimeError& err) {
            if (!first_failure_) first_failure_ = err.what();
            return false;
        }
        return true;
    }

    // The runs, the sensitivity Jacobians' work rounded up once.
    std::size_t evaluations() const {
        return evaluations_ + static_cast<std::size_t>(std::ceil(sensitivity_work_));
    }
    std::size_t sensitivity_runs() const { return sensitivity_runs_; }
    const std::optional<std::string>& first_failure() const { return first_failure_; }
    // The last evaluation and the values it was made at.
    bool has_last() const { return has_last_; }
    const Evaluation& last() const { return last_; }
    const std::vector<double>& last_x() const { return last_x_; }

private:
    // Ceres asks for the residuals at a trial point and, if it takes the
    // step, for the Jacobian there. Where free threads join the fit's own,
    // the sensitivity Jacobian is made beside the evaluation (counted only
    // once asked for: at a rejected point it took threads nothing else
    // needed). A failing variational run leaves the Jacobian to be made
    // when asked for.
    void jacobian_ahead(const std::vector<double>& x) const {
        if (!use_sensitivities(problem_, control_) || !control_.budget) return;
        double runs = 0;
        try {
            auto J = sensitivity_jacobian_at(problem_, x, last_, has_last_, columns_, control_, evaluations_,
                                             runs, nullptr, true);
            if (!J) return;
            jacobian_ = std::move(*J);
            has_jacobian_ = true;
            ahead_runs_ = runs;
        } catch (const RuntimeError&) {
            if (!has_last_) throw;
        }
    }

    // The evaluation at x, kept for the next call at the same bits of x.
    const Evaluation& center(const std::vector<double>& x) const {
        if (!has_last_ || !same_bits(x, last_x_)) {
            has_last_ = false;
            has_jacobian_ = false;
            ahead_runs_ = 0;
            ++evaluations_;
            last_ = problem_.evaluate(x);
            last_x_ = x;
            has_last_ = true;
        }
        return last_;
    }

    const Problem& problem_;
    std::vector<double> x_;
    std::vector<std::size_t> columns_;
    Control control_;
    mutable std::size_t evaluations_ = 0, sensitivity_runs_ = 0;
    mutable std::optional<std::string> first_failure_;
    mutable Evaluation last_;
    mutable std::vector<double> last_x_;
    mutable bool has_last_ = false;
    mutable Eigen::MatrixXd jacobian_; // at last_x_, when has_jacobian_
    mutable bool has_jacobian_ = false;
    mutable double sensitivity_work_ = 0; // the sensitivity Jacobians' runs (by their work)
    mutable double ahead_runs_ = 0;       // the kept Jacobian's runs, made ahead and not yet asked for
};

// Ends a start stuck far from any fit the data allow: when every residual
// gives its sd, a fit that matches the data has a cost near their number m,
// so a cost above 100 m that fell by under 10 % over the last three
// iterations (from the eighth on) is a local minimum not worth its runs.
class StuckStart : public ceres::IterationCallback {
public:
    explicit StuckStart(double far) : far_(far) {}
    ceres::CallbackReturnType operator()(const ceres::IterationSummary& s) override {
        costs_.push_back(2 * s.cost);
        const std::size_t n = costs_.size();
        if (far_ > 0 && n > 8 && costs_.back() > far_ && costs_.back() > 0.9 * costs_[n - 4]) {
            stopped_ = true;
            return ceres::SOLVER_TERMINATE_SUCCESSFULLY;
        }
        return ceres::SOLVER_CONTINUE;
    }
    bool stopped() const { return stopped_; }

private:
    double far_;
    std::vector<double> costs_;
    bool stopped_ = false;
};

ceres::Solver::Options solver_options(const Control& control) {
    ceres::Solver::Options options;
    options.minimizer_type = ceres::TRUST_REGION;
    options.trust_region_strategy_type = ceres::LEVENBERG_MARQUARDT;
    options.linear_solver_type = ceres::DENSE_QR;
    options.max_num_iterations = static_cast<int>(control.max_iterations);
    options.function_tolerance = control.function_tolerance;
    options.parameter_tolerance = control.parameter_tolerance;
    options.gradient_tolerance = 1e-12;
    // The line search that keeps a step within the bounds backtracks by
    // halves: its trial points then need the residuals alone (a cubic
    // asks for the Jacobian at each), and only a step taken gets one.
    options.line_search_interpolation_type = ceres::BISECTION;
    options.num_threads = 1;
    options.logging_type = ceres::SILENT;
    options.minimizer_progress_to_stdout = false;
    return options;
}

} // namespace

Linearisation linearise(const Problem& problem, std::span<const double> x, const Control& control,
                        const std::vector<bool>& free) {
    Linearisation l;
    bool have_at = false;
    std::size_t sensitivity_runs = 0;
    double work = 0;
    l.jacobian = jacobian_at(problem, x, l.at, have_at, free_indices(problem, free), control, l.evaluations,
                             sensitivity_runs, work, problem.setup().scaled.empty() ? nullptr : &l.unscaled);
    l.evaluations += static_cast<std::size_t>(std::ceil(work));
    l.sensitivities = sensitivity_runs > 0;
    return l;
}

Outcome fit_from(const Problem& problem, std::span<const double> start, const Control& control,
                 const std::vector<bool>& free) {
    const auto columns = free_indices(problem, free);
    Outcome out;
    out.values.assign(start.begin(), start.end());
    // Starts outside the bounds are moved onto them.
    for (std::size_t j : columns) {
        const Param& p = problem.setup().params[j];
        out.values[j] = std::clamp(out.values[j], p.lo, p.hi);
    }
    if (columns.empty()) {
        try {
            out.cost = problem.evaluate(out.values).cost;
            out.status = "converged";
            out.ok = true;
        } catch (const RuntimeError& e) {
            out.status = e.what();
        }
        out.evaluations = 1;
        return out;
    }
    std::vector<double> u;
    for (std::size_t j : columns) u.push_back(problem.to_u(j, out.values[j]));

    auto* cost = new DifferenceCost(problem, out.values, columns, control);
    ceres::Problem::Options problem_options;
    ceres::Problem cp(problem_options); // owns the cost function
    cp.AddResidualBlock(cost, nullptr, u.data());
    for (std::size_t c = 0; c < columns.size(); ++c) {
        const Param& p = problem.setup().params[columns[c]];
        cp.SetParameterLowerBound(u.data(), static_cast<int>(c), problem.to_u(columns[c], p.lo));
        cp.SetParameterUpperBound(u.data(), static_cast<int>(c), problem.to_u(columns[c], p.hi));
    }
    ceres::Solver::Options options = solver_options(control);
    StuckStart stuck(problem.all_sd() ? 100.0 * static_cast<double>(problem.residuals()) : 0.0);
    if (control.stop_stuck) options.callbacks.push_back(&stuck);
    ceres::Solver::Summary summary;
    ceres::Solve(options, &cp, &summary);

    for (std::size_t c = 0; c < columns.size(); ++c) out.values[columns[c]] = problem.to_x(columns[c], u[c]);
    out.iterations =
        static_cast<std::size_t>(std::max(0, summary.num_successful_steps + summary.num_unsuccessful_steps));
    out.evaluations = cost->evaluations();
    out.sensitivity_runs = cost->sensitivity_runs();
    switch (summary.termination_type) {
    case ceres::USER_SUCCESS:
        out.status = stuck.stopped() ? "stopped: cost over 100 times the rows, falling slowly" : "converged";
        out.ok = true;
        break;
    case ceres::CONVERGENCE: out.status = "converged", out.ok = true; break;
    case ceres::NO_CONVERGENCE: out.status = "iteration limit", out.ok = true; break;
    default:
        out.status = cost->first_failure() && summary.iterations.size() <= 1 ? *cost->first_failure()
                                                                             : "failed: " + summary.message;
        break;
    }
    if (out.ok) {
        // The cost at the values returned, from the evaluation made there.
        if (cost->has_last() && same_bits(cost->last_x(), out.values))
            out.cost = cost->last().cost;
        else {
            try {
                out.cost = problem.evaluate(out.values).cost;
                ++out.evaluations;
            } catch (const RuntimeError& e) {
                out.ok = false;
                out.status = e.what();
            }
        }
    }
    return out;
}

} // namespace vess::fit
