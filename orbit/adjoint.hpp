#pragma once
// Closed orbits of the model sampled on the solver's own steps, and the
// adjoint equations along them: the phase response Z of a free-running
// limit cycle and the linear functionals of an orbit's parameter
// sensitivities, every parameter from one backward solve.
//
// An orbit is a loop of segments of constant light (the free-running
// cycle: one in darkness; a light/dark cycle: light, then dark), each an
// autonomous flow x' = f(x) integrated with the project's solver. Between
// the solver's steps the orbit is the quintic Hermite interpolant of x,
// f(x) and J(x) f(x) at the steps, so the adjoint solver can step where it
// wants: its error is far below the steps' own at the tolerances used here.
//
// The adjoint lambda' = -J(x(t))^T lambda is integrated backward in time,
// where it is as stable as the orbit is forward: a backward solve over a
// few cycles from any start lands on its periodic solution at the rate of
// the orbit's largest nontrivial Floquet multiplier (0.2 a cycle for the
// bundled example), with no monodromy matrix and no eigenvector to find.
// For any solution s of the sensitivity equations s' = J s + df/dp,
// d/dt (lambda^T s) = lambda^T df/dp, which turns a derivative at one
// point of the orbit into an integral over one cycle.
#include "driver/api.hpp"

#include <Eigen/Dense>

#include <cstddef>
#include <functional>
#include <memory>
#include <span>
#include <vector>

namespace vess::orbit {

using Vec = Eigen::VectorXd;
using Mat = Eigen::MatrixXd;

// A stretch of a solution in constant conditions, sampled at the solver's
// accepted steps, dense between them.
struct Samples {
    std::vector<double> t;             // ascending
    std::vector<Vec> x, f, a;          // state, its first and second time derivatives
    std::vector<Mat> j;                // df/dx at the samples (add_jacobians)
    std::size_t at(double time) const; // the interval [t[i], t[i+1]] holding time
    Vec state(double time) const;
    Vec velocity(double time) const; // dx/dt
    // df/dx along the solution: cubic Lagrange interpolation of the
    // samples' Jacobians (the solver's steps are short enough for that to
    // be as good as an evaluation at the interpolated state).
    Mat jacobian(double time) const;
    // The same into `out` (its transpose with `transposed`), which keeps
    // its storage from call to call.
    void jacobian(double time, Mat& out, bool transposed) const;
    // The samples that interpolation reads at `time` and their weights:
    // J(time) = sum of w[a] j[idx[a]] over the count returned.
    std::size_t neighbours(double time, std::size_t idx[4], double w[4]) const;
    // Keeps the samples up to two past `t1`.
    void trim(double t1);
};

// Evaluates the model's Jacobian at every sample.
void add_jacobians(Samples& samples, const Model& model);

// The samples of a solution of `model` (held at constant light) at a
// solver's steps: f, its time derivative J f and J from the model; the
// samples split over `threads`, each with a copy of the model.
Samples sampled(const Model& model, std::span<const double> t, std::span<const Vec> x,
                std::size_t threads = 1);

// One segment of an orbit: [t0, t1] in the model's constant light.
struct Segment {
    std::shared_ptr<const Model> model; // held at one constant light level
    Samples samples;
    double t0 = 0, t1 = 0;
};

// A closed orbit of period `period` starting at t = 0: its segments cover
// [0, period] in order.
struct Orbit {
    double period = 0;
    std::vector<Segment> segments;
    std::size_t steps = 0;     // the solver's accepted steps over the cycle
    Mat monodromy;             // dx(period)/dx(0) where the orbit's solver gave it
    double max_multiplier = 0; // largest modulus of its nontrivial multipliers

    const Segment& segment(double t) const; // t wrapped into [0, period)
    Vec state(double t) const;
    Vec velocity(double t) const;
    Mat jacobian(double t) const;
};

struct IntegrationTolerances {
    double reltol = 1e-10;
    double abstol = 1e-12;
};

// The solution of `model` (held at constant light) from x0 over [t0, t1],
// sampled on the solver's steps.
Samples integrate(const Model& model, double t0, double t1, std::span<const double> x0,
                  const IntegrationTolerances& tolerances);

// A jump added to an adjoint at a time of the cycle: lambda(t-) =
// lambda(t+) + jump.
struct AdjointJump {
    double time = 0;
    Vec jump;
};

// The periodic adjoints along an orbit, sampled at the backward solver's
// steps over one cycle.
struct Adjoints {
    std::vector<double> t;     // ascending over [0, period]
    std::vector<Mat> lambda;   // n x m: one column per adjoint
    std::vector<Mat> dlambda;  // their time derivatives
    std::size_t cycles = 0;    // backward cycles until periodic
    Mat at(double time) const; // cubic Hermite between the samples
};

struct AdjointProblem {
    // Column j jumps where jumps[j] says (none: the homogeneous adjoint).
    std::vector<std::vector<AdjointJump>> jumps;
    // Start of every column; missing columns start at 0.
    Mat start;
    // The linear part of the map of one backward cycle at t = 0, the
    // condition included (M^T for an orbit of monodromy M; (I - Z f^T) M^T
    // where the columns are projected off the phase response Z): with it
    // every cycle is followed by a Newton step on lambda(0) = lambda(T),
    // and two cycles do what relaxing does in tens. Empty: relax.
    Mat cycle_map;
    // Called at t = 0 after each backward cycle and at each jump with the
    // columns, to normalise or project them.
    std::function<void(double t, Mat& lambda)> condition;
    IntegrationTolerances tolerances;
    std::size_t max_cycles = 200;
    // Change over a cycle, relative to the columns' size, that ends the
    // backward cycles; 0: 100 times the relative tolerance (a cycle's own
    // integration error is about 10 times it).
    double converged = 0;
    // Backward cycles at least: 2 where the cycle map or the start is
    // another orbit's (a neighbour's monodromy), whose first cycle's change
    // measures the start's error, not the result's. With a cycle map the
    // cycles before the last of these only steer Newton: they run at 1e-7.
    std::size_t min_cycles = 1;
    // Those steering cycles at 1e-7 (off: at the problem's own tolerances,
    // for a start already near the periodic solution, from which two
    // cycles at the problem's tolerances close it).
    bool loose_steering = true;
    // Settle first on cycles at a looser tolerance (1e-7), then finish on
    // the problem's own: the backward cycles cost a fraction of theirs.
    bool warm_start = true;
};

// The periodic solutions of lambda' = -J^T lambda with the problem's jumps,
// from backward cycles until a cycle changes them by less than
// `converged`. SolverError when they do not settle.
Adjoints periodic_adjoints(const Orbit& orbit, const AdjointProblem& problem);

// df/dp of a model for many parameters at once: parameters whose
// equations share no row are differenced in one set of evaluations, with
// the increments and the Richardson extrapolation of
// Model::parameter_jacobian (whose numbers, column by column, they are).
// Which rows a parameter moves is found at probe states of each model: a
// change of 1 % that moves a row's value at any probe. (A row that a 1 %
// change moves by less than its rounding takes no part in the sums.)
class ParameterColumns {
public:
    // params 1-based; probes[i] are states for models[i].
    ParameterColumns(std::span<const Model* const> models, std::span<const std::vector<Vec>> probes,
                     std::span<const std::size_t> params);
    std::size_t size() const { return params_.size(); }
    // df/dp at (t, x), one column per parameter; rows that do not read it
    // are exactly 0.
    Mat jacobian(Model& model, double t, const Vec& x) const;
    // acc += w lambda^T df/dp (acc: lambda's columns x size()).
    void add_products(Model& model, double t, const Vec& x, double w, const Mat& lambda, Mat& acc) const;

private:
    template <class Visit>
    void differences(Model& model, double t, const Vec& x, Visit&& visit) const;
    std::vector<std::size_t> params_;
    std::vector<double> values_;
    std::vector<std::vector<std::size_t>> rows_;               // per column: the rows it moves
    std::vector<std::vector<std::size_t>> central_, onesided_; // groups of columns
};

// The integrals over one cycle of lambda_j^T df/dp_k for the adjoints'
// columns j and the parameters k (1-based; empty: all): m x k. Gauss
// points on panels of at most `panel` hours between the adjoints' jumps
// and the orbit's switches (an hour for the light/dark cycle's transients,
// where three move the entrained peak's derivatives by 1e-5 of their
// size; the free-running cycle is smooth on three);
// the parameters split over `threads` (0: every core). Columns of
// parameters no equation reads are exactly 0.
Mat parameter_integrals(const Orbit& orbit, const Adjoints& adjoints, std::span<const std::size_t> params,
                        std::size_t threads = 0, double panel = 1.0);
// The same for adjoints solved apart (each on its own steps), their
// columns side by side in the order given; the panels end at every one's
// jumps, each point's df/dp evaluated once for all.
Mat parameter_integrals(const Orbit& orbit, std::span<const Adjoints> adjoints,
                        std::span<const std::size_t> params, std::size_t threads = 0, double panel = 1.0);

// The free-running limit cycle's phase response: the periodic adjoint Z
// normalised by Z^T f = 1 (hours of phase advance per unit of each state).
// From the cycle's monodromy where it has one: Z(0) its left eigenvector
// of the multiplier 1.
Vec phase_response_start(const Orbit& cycle);
// The cycle map of adjoints projected off Z (z0 = Z(0)): (I - z0 f(0)^T) M^T.
Mat projected_cycle_map(const Orbit& cycle, const Vec& z0);
Adjoints phase_response(const Orbit& cycle, const IntegrationTolerances& tolerances = {});

} // namespace vess::orbit
