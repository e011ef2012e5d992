#pragma once
// One local fit: Ceres' bounded trust-region least squares
// (Levenberg-Marquardt, dense QR) from one start, in the coordinates of the
// problem (the logarithm of a log parameter). The Jacobian comes from the
// runs' forward sensitivities where the problem has them (its columns in
// groups on threads, beside the evaluation at the point, and made ahead at
// a trial point when free threads join the fit's own), else from our own
// central differences, whose runs go on threads. The Jacobian of the last
// point is kept: Ceres may ask for it again there.
#include "fit/problem.hpp"

#include <Eigen/Dense>

#include <atomic>
#include <cstddef>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <vector>

namespace vess::fit {

// Threads shared by fits that run side by side: each fit holds its own
// (Control::threads) while it runs, and a Jacobian borrows the free ones
// for its runs. When the last
// starts run, the threads of the finished ones so help the others.
class ThreadBudget {
public:
    explicit ThreadBudget(std::size_t threads) : free_(static_cast<long>(threads)) {}
    void hold(std::size_t n) { free_ -= static_cast<long>(n); }
    void release(std::size_t n) { free_ += static_cast<long>(n); }
    // Takes up to `want` free threads; returns how many it took.
    std::size_t borrow(std::size_t want) {
        long have = free_.load();
        while (have > 0) {
            const long take = std::min<long>(have, static_cast<long>(want));
            if (free_.compare_exchange_weak(have, have - take)) return static_cast<std::size_t>(take);
        }
        return 0;
    }
    void give_back(std::size_t n) { free_ += static_cast<long>(n); }

private:
    std::atomic<long> free_;
};

struct Control {
    std::size_t max_iterations = 50;
    double function_tolerance = 1e-10;  // relative change of the cost that ends a fit
    double parameter_tolerance = 1e-10; // relative change of the coordinates that ends a fit
    // Step of the central differences in the problem's coordinates (log
    // parameters: relative; linear ones: times max(|x|, 1e-3 (HI - LO))).
    // 0: the cube root of the solver's RelTol, the step that balances the
    // truncation error against the solver's error.
    double difference_step = 0;
    // The Jacobian from forward sensitivities where the problem has them
    // (Problem::has_sensitivities), else central differences.
    bool sensitivities = true;
    std::size_t threads = 1; // threads running a Jacobian's runs (differences' sides, sensitivities' columns)
    // End a start whose cost stays far above what the data's sd allow (see
    // fit_from); the profile's fits keep going.
    bool stop_stuck = true;
    // Free threads a Jacobian may borrow beyond `threads` (none when null).
    std::shared_ptr<ThreadBudget> budget;
};

struct Outcome {
    // "converged", "iteration limit", "stopped: ..." (a start stuck far
    // above the data's noise) or why the fit failed
    std::string status;
    bool ok = false; // a minimum was reached (converged or at the iteration limit)
    double cost = 0; // sum of squared residuals at `values`
    std::size_t iterations = 0;
    // Evaluations of the model: runs of the description, a run with its
    // sensitivities counted by its work (its right-hand-side and output
    // evaluations over those of the plain run at its point), the fit's
    // sensitivity runs summed and rounded up once: a Jacobian's one and a
    // half runs count as that, not as two)
    std::size_t evaluations = 0;
    // Jacobians from sensitivities among them (each counted once, however
    // many threads its columns took; one made ahead at a point whose step
    // was not taken is not counted: it ran on threads no start held)
    std::size_t sensitivity_runs = 0;
    std::vector<double> values; // the fitted names' values, every name (fixed ones included)
};

// Fits the names whose `free` entry is set (empty: every name) from `start`;
// the others stay at their start value. A failing run at a trial point
// counts as a rejected step; a failing run at the start ends the fit with
// that failure as status.
Outcome fit_from(const Problem& problem, std::span<const double> start, const Control& control,
                 const std::vector<bool>& free = {});

// The central-difference Jacobian of the residuals at `x` with respect to
// the coordinates of the free names (m x free names), and the evaluation
// at x. Steps are kept within the bounds.
struct Linearisation {
    Evaluation at;
    Eigen::MatrixXd jacobian;
    // With scaled outputs: the derivatives of the data rows' model values
    // before their scale (data rows x free names).
    Eigen::MatrixXd unscaled;
    std::size_t evaluations = 0;
    bool sensitivities = false; // the Jacobian came from sensitivities
};
Linearisation linearise(const Problem& problem, std::span<const double> x, const Control& control,
                        const std::vector<bool>& free = {});

// Calls fn(0), ..., fn(n-1) on up to `threads` threads; the first
// exception (lowest index) is raised once all calls are done.
void parallel_for(std::size_t n, std::size_t threads, const std::function<void(std::size_t)>& fn);

} // namespace vess::fit
