/*
 * Solves one initial-value problem either with ode15s or with CVODE's BDF method and brings both
 * results into the same Run form, so that cost, time and error can be compared. The Cvode class
 * owns the library objects, and its static callback leads back through the user data pointer to a
 * CountedModel, which the caller keeps alive. run_cvode and reference_at both drive it by the same
 * cycle: advance to a stop time, read y(), and restart when the stop was a breakpoint.
 * reference_at yields the states that global_error then measures a run against, row by row.
 */
#include "bench/compare/harness.hpp"

#include "driver/api.hpp"
#include "runtime/error.hpp"

#include <cvode/cvode.h>
#include <nvector/nvector_serial.h>
#include <sundials/sundials_context.h>
#include <sunlinsol/sunlinsol_dense.h>
#include <sunmatrix/sunmatrix_dense.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <exception>
#include <limits>
#include <string>

namespace vess::compare {
namespace {

using Clock = std::chrono::steady_clock;

double seconds_since(Clock::time_point start) {
    return std::chrono::duration<double>(Clock::now() - start).count();
}

// The model function with a call counter in front.
struct CountedModel {
    const ModelFunction* f = nullptr;
    std::size_t calls = 0;
    void operator()(double t, std::span<const double> y, std::span<double> dydt) {
        // Counted before the call, so an evaluation that throws is included.
        ++calls;
        (*f)(t, y, dydt);
    }
};

// CVODE's objects for one integration, released in reverse order.
class Cvode {
public:
    Cvode(const Problem& p, CountedModel& model, Tolerances tol, double t0, std::span<const double> y0)
        : model_(model), n_(static_cast<sunindextype>(y0.size())) {
        check(SUNContext_Create(nullptr, &ctx_), "SUNContext_Create");
        y_ = N_VNew_Serial(n_, ctx_);
        if (!y_) throw RuntimeError("CVODE: N_VNew_Serial failed");
        std::copy(y0.begin(), y0.end(), N_VGetArrayPointer(y_));
        A_ = SUNDenseMatrix(n_, n_, ctx_);
        ls_ = SUNLinSol_Dense(y_, A_, ctx_);
        mem_ = CVodeCreate(CV_BDF, ctx_);
        if (!A_ || !ls_ || !mem_) throw RuntimeError("CVODE: creating the solver failed");
        check(CVodeInit(mem_, rhs, t0, y_), "CVodeInit");
        // rhs casts this pointer back to the object, so it has to be set before the first CVode
        // call and the object must stay at one address, which is why copying is deleted.
        check(CVodeSetUserData(mem_, this), "CVodeSetUserData");
        check(CVodeSStolerances(mem_, tol.rel, tol.abs), "CVodeSStolerances");
        // No Jacobian routine is supplied, so CVODE builds the dense matrix from difference
        // quotients. Those calls also pass through rhs and count as evaluations.
        check(CVodeSetLinearSolver(mem_, ls_, A_), "CVodeSetLinearSolver");
        // An infinite limit is not passed on, since CVODE has no upper bound on the step by
        // default.
        if (std::isfinite(p.max_step)) check(CVodeSetMaxStep(mem_, p.max_step), "CVodeSetMaxStep");
        // CVODE's default of 500 internal steps per call could end a long normal-mode stretch
        // early.
        check(CVodeSetMaxNumSteps(mem_, 100000000L), "CVodeSetMaxNumSteps");
    }
    ~Cvode() {
        CVodeFree(&mem_);
        SUNLinSolFree(ls_);
        SUNMatDestroy(A_);
        N_VDestroy(y_);
        SUNContext_Free(&ctx_);
    }
    Cvode(const Cvode&) = delete;
    Cvode& operator=(const Cvode&) = delete;

    // One internal step (or, in normal mode, up to tout), never past tstop.
    double advance(double tout, double tstop, int mode) {
        // NaN differs from every number, so the first call after construction or a restart hands
        // the stop time over; later calls do so only when it changes.
        if (tstop != tstop_) {
            check(CVodeSetStopTime(mem_, tstop), "CVodeSetStopTime");
            tstop_ = tstop;
        }
        double t = 0.0;
        const int flag = CVode(mem_, tout, y_, &t, mode);
        // Checked before the flag, so the caller sees the model's own exception and not just
        // CVODE's report of a failed right-hand side.
        if (error_) std::rethrow_exception(error_);
        if (flag < 0)
            throw RuntimeError("CVODE: CVode failed with flag " + std::to_string(flag) +
                               " at t = " + std::to_string(t));
        return t;
    }

    // Starts afresh from the current point, as at the start of a run.
    void restart(double t) {
        // The totals must be read before CVodeReInit zeroes them. With 40 steps before the restart
        // and 25 after, base_ holds 40 and work() reports 65.
        base_ = work();
        base_.evaluations = 0;
        check(CVodeReInit(mem_, t, y_), "CVodeReInit");
        tstop_ = std::nan("");
    }

    // A view into y_, which the next advance overwrites; callers copy what they want to keep.
    std::span<const double> y() const { return {N_VGetArrayPointer(y_), static_cast<std::size_t>(n_)}; }

    Work work() const {
        long steps = 0, etf = 0, ncf = 0, nje = 0, setups = 0, nni = 0;
        CVodeGetNumSteps(mem_, &steps);
        CVodeGetNumErrTestFails(mem_, &etf);
        CVodeGetNumNonlinSolvConvFails(mem_, &ncf);
        CVodeGetNumJacEvals(mem_, &nje);
        CVodeGetNumLinSolvSetups(mem_, &setups);
        CVodeGetNumNonlinSolvIters(mem_, &nni);
        // CVodeReInit clears CVODE's counters; the counts before it are in base_.
        Work w = base_;
        w.steps += static_cast<std::size_t>(steps);
        w.failed += static_cast<std::size_t>(etf + ncf);
        w.jacobians += static_cast<std::size_t>(nje);
        w.factorisations += static_cast<std::size_t>(setups);
        w.newton_iterations += static_cast<std::size_t>(nni);
        // Assigned, not added to base_: the model's counter runs on across restarts and includes
        // direct calls made outside CVODE.
        w.evaluations = model_.calls;
        return w;
    }

private:
    static void check(int flag, const char* what) {
        if (flag < 0)
            throw RuntimeError(std::string("CVODE: ") + what + " failed with flag " + std::to_string(flag));
    }

    // The right-hand side as CVODE calls it. An exception thrown by the model
    // cannot pass through C code: it is kept and raised again once CVode has
    // returned.
    static int rhs(sunrealtype t, N_Vector y, N_Vector ydot, void* data) {
        auto* self = static_cast<Cvode*>(data);
        const auto n = static_cast<std::size_t>(self->n_);
        try {
            self->model_(t, {N_VGetArrayPointer(y), n}, {N_VGetArrayPointer(ydot), n});
        } catch (...) {
            self->error_ = std::current_exception();
            return -1;
        }
        return 0;
    }

    CountedModel& model_;
    sunindextype n_;
    SUNContext ctx_ = nullptr;
    N_Vector y_ = nullptr;
    SUNMatrix A_ = nullptr;
    SUNLinearSolver ls_ = nullptr;
    void* mem_ = nullptr;
    std::exception_ptr error_;
    double tstop_ = std::nan("");
    Work base_;
};

constexpr double kNever = std::numeric_limits<double>::infinity();

// Infinity stands for no further breakpoint, so std::min picks tfinal and the loop in reference_at
// does not run. Both drivers need p.breakpoints(t) to give a time later than t.
double next_breakpoint(const Problem& p, Breakpoints b, double t) {
    return b == Breakpoints::used && p.breakpoints ? p.breakpoints(t) : kNever;
}

} // namespace

const char* solver_name(Solver s) { return s == Solver::ours ? "ours" : "cvode"; }

Run run_ours(const Problem& p, Tolerances tol, Breakpoints b) {
    if (p.prepare) p.prepare();
    CountedModel model{&p.f};
    OdeOptions options;
    options.OutputFcn = p.record;
    options.Refine = 1;
    options.MaxStep = p.max_step;
    options.RelTol = tol.rel;
    options.AbsTol = tol.abs;
    if (b == Breakpoints::used) options.Breakpoints = p.breakpoints;
    options.JPattern = p.pattern;
    // The reference keeps the count in the local model; a copy would leave model.calls at zero.
    ModelFunction f = std::ref(model);

    const auto start = Clock::now();
    OdeSolution s = ode15s(f, {p.t0, p.tfinal}, p.y0, options);
    Run r;
    r.seconds = seconds_since(start);

    r.work.steps = s.stats.accepted_steps;
    r.work.failed = s.stats.failed_steps;
    r.work.evaluations = model.calls;
    r.work.jacobians = s.stats.jacobians;
    r.work.factorisations = s.stats.lu_factorisations;
    r.work.newton_iterations = s.stats.newton_iterations;
    // The solution's first row is the initial point.
    r.trajectory.n = s.n;
    // One time and n state values are skipped: with n = 3, the copy starts at y[3].
    r.trajectory.t.assign(s.time.begin() + 1, s.time.end());
    r.trajectory.y.assign(s.y.begin() + static_cast<std::ptrdiff_t>(s.n), s.y.end());
    return r;
}

// One-step mode with a stop at tfinal and at each breakpoint; after every
// internal step the model is evaluated once at the accepted point and the
// observer gets its step call, as our solver does.
Run run_cvode(const Problem& p, Tolerances tol, Breakpoints b) {
    if (p.prepare) p.prepare();
    CountedModel model{&p.f};
    const std::size_t n = p.y0.size();
    std::vector<double> dydt(n);
    Run r;
    r.trajectory.n = n;
    // Room for a typical run, so that growth costs the same as in our solver.
    const double span = p.tfinal - p.t0;
    // A span of 100 with a limit of 0.5 reserves 216 times. An infinite or tiny limit gives no
    // usable estimate, so the vectors then just grow.
    if (std::isfinite(p.max_step) && span / p.max_step < 1e7) {
        r.trajectory.t.reserve(static_cast<std::size_t>(span / p.max_step) + 16);
        r.trajectory.y.reserve(r.trajectory.t.capacity() * n);
    }

    const auto start = Clock::now();
    Cvode cv(p, model, tol, p.t0, p.y0);
    if (p.record) p.record(p.t0, p.y0, "init");
    double t = p.t0;
    double breakpoint = next_breakpoint(p, b, t);
    while (t < p.tfinal) {
        t = cv.advance(p.tfinal, std::min(breakpoint, p.tfinal), CV_ONE_STEP);
        auto y = cv.y();
        // The derivatives are discarded; the call is there for the observer and the evaluation
        // count.
        model(t, y, dydt);
        r.trajectory.t.push_back(t);
        r.trajectory.y.insert(r.trajectory.y.end(), y.begin(), y.end());
        // A nonzero return ends the run early, with this point already stored and the "done" call
        // still made.
        if (p.record && p.record(t, y, "") != 0) break;
        // Exact comparison works because CVODE returns the stop time itself on reaching it. A
        // breakpoint at tfinal needs no restart, as the loop ends there.
        if (t == breakpoint && t < p.tfinal) {
            cv.restart(t);
            breakpoint = next_breakpoint(p, b, t);
        }
    }
    if (p.record) p.record(t, cv.y(), "done");
    r.seconds = seconds_since(start);
    r.work = cv.work();
    return r;
}

Run run(Solver s, const Problem& p, Tolerances tol, Breakpoints b) {
    return s == Solver::ours ? run_ours(p, tol, b) : run_cvode(p, tol, b);
}

Trajectory reference_at(const Problem& p, std::span<const double> times, Tolerances tol) {
    CountedModel model{&p.f};
    Cvode cv(p, model, tol, p.t0, p.y0);
    Trajectory ref;
    ref.n = p.y0.size();
    ref.t.assign(times.begin(), times.end());
    ref.y.reserve(times.size() * ref.n);
    double t = p.t0;
    double breakpoint = next_breakpoint(p, Breakpoints::used, t);
    auto stop_at = [&](double target) {
        t = cv.advance(target, target, CV_NORMAL);
        if (t != target)
            throw RuntimeError("reference: CVODE stopped at " + std::to_string(t) + " instead of " +
                               std::to_string(target));
    };
    for (double target : times) {
        if (target < t) throw RuntimeError("reference: the output times must increase");
        // With times 5 and 8 and breakpoints 2 and 5, this stops and restarts at 2 without storing
        // a row, then leaves 5 to the code below.
        for (; breakpoint < target; breakpoint = next_breakpoint(p, Breakpoints::used, t)) {
            stop_at(breakpoint);
            cv.restart(t);
        }
        // A target equal to t, such as a repeated time, takes no step and stores the current state
        // again.
        if (target > t) stop_at(target);
        auto y = cv.y();
        ref.y.insert(ref.y.end(), y.begin(), y.end());
        // A breakpoint on an output time gives one row, and the restart follows it.
        if (breakpoint == target) {
            cv.restart(t);
            breakpoint = next_breakpoint(p, Breakpoints::used, t);
        }
    }
    return ref;
}

GlobalError global_error(const Trajectory& run, const Trajectory& ref, double floor) {
    // Only the shapes are compared, so the caller must make sure that both trajectories hold the
    // same times.
    if (run.rows() != ref.rows() || run.n != ref.n)
        throw RuntimeError("global_error: the trajectories have different shapes");
    GlobalError e;
    double sum = 0.0;
    for (std::size_t i = 0; i < run.y.size(); ++i) {
        // The floor keeps near-zero references from inflating the error: 1e-6 against 0 with floor
        // 1e-3 counts as 1e-3.
        const double d = std::fabs(run.y[i] - ref.y[i]) / std::max(std::fabs(ref.y[i]), floor);
        if (!(d <= e.max)) e.max = d; // NaN wins
        sum += d * d;
    }
    if (!run.y.empty()) e.rms = std::sqrt(sum / static_cast<double>(run.y.size()));
    return e;
}

// From a base of 1e-2 and 1e-3, rel 1e-6 gives abs 1e-7. base.rel must not be zero.
Tolerances scaled(Tolerances base, double rel) { return {rel, rel * (base.abs / base.rel)}; }

// Takes a copy, so sorting leaves the caller's order alone. 4, 1, 3, 2 gives 2.5, the mean of the
// middle two; an empty list gives NaN.
double median(std::vector<double> v) {
    if (v.empty()) return std::nan("");
    std::sort(v.begin(), v.end());
    const std::size_t m = v.size() / 2;
    return v.size() % 2 ? v[m] : 0.5 * (v[m - 1] + v[m]);
}

} // namespace vess::compare
