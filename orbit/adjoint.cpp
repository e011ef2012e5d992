/*
 * Solves the linearised equations of a periodic orbit backward in time and turns the result into
 * sensitivities to the model's parameters. A trajectory is held as samples of state, velocity,
 * second derivative and Jacobian, from which values between samples are interpolated; an orbit
 * strings such segments over one period. The adjoint solver sweeps that period from end to start,
 * segment by segment, until lambda repeats, and the quadrature at the end multiplies it by
 * parameter derivatives of the equations. The Jacobians must be in the samples before an adjoint
 * is solved, since the backward equations read them instead of calling the model.
 */
#include "orbit/adjoint.hpp"

#include "runtime/error.hpp"
#include "runtime/pool.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <thread>

namespace vess::orbit {

namespace {

// Copies the values, so the result stays valid when the caller reuses its buffer.
Vec to_vec(std::span<const double> v) {
    return Eigen::Map<const Vec>(v.data(), static_cast<Eigen::Index>(v.size()));
}

// A view into v: it must not outlive v or a resize of it.
std::span<const double> span_of(const Vec& v) { return {v.data(), static_cast<std::size_t>(v.size())}; }

// The quintic Hermite basis on [0, 1]: weights of x0, h f0, h^2 a0, h^2 a1,
// h f1, x1 (d = 0), and of their first derivatives times h (d = 1).
void quintic(double u, int d, double w[6]) {
    // At u = 0 only w[0] is nonzero and at u = 1 only w[5], so the curve passes through both
    // samples. Halfway, at u = 0.5, w[0] = w[5] = 0.5, w[1] = 0.15625 and w[4] = -0.15625.
    const double u2 = u * u, u3 = u2 * u, u4 = u3 * u, u5 = u4 * u;
    if (d == 0) {
        w[0] = 1 - 10 * u3 + 15 * u4 - 6 * u5;
        w[1] = u - 6 * u3 + 8 * u4 - 3 * u5;
        w[2] = (u2 - 3 * u3 + 3 * u4 - u5) / 2;
        w[3] = (u3 - 2 * u4 + u5) / 2;
        w[4] = -4 * u3 + 7 * u4 - 3 * u5;
        w[5] = 10 * u3 - 15 * u4 + 6 * u5;
    } else {
        w[0] = -30 * u2 + 60 * u3 - 30 * u4;
        w[1] = 1 - 18 * u2 + 32 * u3 - 15 * u4;
        w[2] = (2 * u - 9 * u2 + 12 * u3 - 5 * u4) / 2;
        w[3] = (3 * u2 - 8 * u3 + 5 * u4) / 2;
        w[4] = -12 * u2 + 28 * u3 - 15 * u4;
        w[5] = 30 * u2 - 60 * u3 + 30 * u4;
    }
}

// The index of the interval [t[i], t[i+1]] of positive length holding time.
std::size_t interval(const std::vector<double>& t, double time) {
    if (t.size() < 2) throw InternalError("an orbit's samples need two points");
    // upper_bound finds the first sample later than time, so the one before it starts the
    // interval. Where a time is stored twice the later copy wins: with t = {0, 1, 1, 2} and time 1
    // the index is 2, the interval to the right of the jump. Times outside the samples get the
    // first or last interval, and the callers then extrapolate. t has to be in ascending order.
    auto it = std::upper_bound(t.begin(), t.end(), time);
    std::size_t i = it == t.begin() ? 0 : static_cast<std::size_t>(it - t.begin()) - 1;
    i = std::min(i, t.size() - 2);
    while (i + 1 < t.size() && !(t[i + 1] > t[i])) ++i;
    while (i > 0 && !(t[i + 1] > t[i])) --i;
    return i;
}

} // namespace

std::size_t Samples::at(double time) const { return interval(t, time); }

// Interpolates with the value, slope and second derivative at both ends of the interval. The
// derivatives are per unit of time while the basis runs over [0, 1], hence the factors h and h *
// h.
Vec Samples::state(double time) const {
    const std::size_t i = at(time);
    const double h = t[i + 1] - t[i], u = (time - t[i]) / h;
    double w[6];
    quintic(u, 0, w);
    return w[0] * x[i] + w[1] * h * f[i] + w[2] * h * h * a[i] + w[3] * h * h * a[i + 1] +
           w[4] * h * f[i + 1] + w[5] * x[i + 1];
}

// The derivative of the curve that state() returns, not a new evaluation of the model. The basis
// gives the slope per unit of u, so the sum is divided by h; at a sample this yields exactly the
// stored f up to rounding.
Vec Samples::velocity(double time) const {
    const std::size_t i = at(time);
    const double h = t[i + 1] - t[i], u = (time - t[i]) / h;
    double w[6];
    quintic(u, 1, w);
    return (w[0] * x[i] + w[1] * h * f[i] + w[2] * h * h * a[i] + w[3] * h * h * a[i + 1] +
            w[4] * h * f[i + 1] + w[5] * x[i + 1]) /
           h;
}

Mat Samples::jacobian(double time) const {
    Mat out;
    jacobian(time, out, false);
    return out;
}

// Picks up to four samples of distinct times, in ascending order, and their Lagrange weights for
// time; returns how many were found. With fewer than four distinct times the interpolation just
// drops in degree. backward_piece calls this directly so that one set of weights serves all the
// Jacobian entries it needs.
std::size_t Samples::neighbours(double time, std::size_t idx[4], double w[4]) const {
    const std::size_t i = at(time);
    // Four distinct neighbouring samples around the interval.
    std::size_t count = 0;
    // Starting one sample before the interval centres the four: for t = {0, 1, 2, 3, 4} and time
    // 2.5 the interval is 2 and the samples are 1 to 4. Repeated times are skipped, because two
    // equal times would make a weight divide by zero.
    const std::size_t lo = i >= 1 ? i - 1 : 0;
    for (std::size_t k = lo; k < t.size() && count < 4; ++k)
        if (count == 0 || t[k] > t[idx[count - 1]]) idx[count++] = k;
    // In the last interval of the same example, at time 3.5, the forward pass finds samples 2, 3
    // and 4 only, and this loop puts sample 1 in front. The decrement inside the test makes k
    // start at lo - 1 and stop after 0 without wrapping round.
    for (std::size_t k = lo; count < 4 && k-- > 0;) { // short of samples on the right
        if (!(t[k] < t[idx[0]])) continue;
        std::move_backward(idx, idx + count, idx + count + 1);
        idx[0] = k;
        ++count;
    }
    // Weight a is 1 at its own sample and 0 at the others. Samples at 0, 1, 2, 3 and time 1.5 give
    // -0.0625, 0.5625, 0.5625, -0.0625, which sum to 1.
    for (std::size_t a = 0; a < count; ++a) {
        w[a] = 1;
        for (std::size_t b = 0; b < count; ++b)
            if (b != a) w[a] *= (time - t[idx[b]]) / (t[idx[a]] - t[idx[b]]);
    }
    return count;
}

// Needs one Jacobian per sample time in j. The matrix in out is resized and zeroed first, so a
// caller can pass the same one again and again.
void Samples::jacobian(double time, Mat& out, bool transposed) const {
    std::size_t idx[4];
    double w[4];
    const std::size_t count = neighbours(time, idx, w);
    const auto n = j[idx[0]].rows();
    out.setZero(n, n);
    for (std::size_t a = 0; a < count; ++a) {
        if (transposed)
            out.noalias() += w[a] * j[idx[a]].transpose();
        else
            out.noalias() += w[a] * j[idx[a]];
    }
}

// Drops the tail but keeps the first sample at or past t1 and up to two more, so that
// interpolation close to t1 still has neighbours on its right. For t = {0, 1, 2, 3, 4, 5} and t1 =
// 2 five samples stay. If no sample reaches t1 nothing is dropped.
void Samples::trim(double t1) {
    std::size_t keep = t.size();
    for (std::size_t i = 0; i < t.size(); ++i)
        if (t[i] >= t1) {
            keep = std::min(t.size(), i + 3);
            break;
        }
    t.resize(keep), x.resize(keep), f.resize(keep), a.resize(keep);
    // integrate() leaves j empty until add_jacobians fills it; resizing it then would create empty
    // matrices that look like Jacobians.
    if (!j.empty()) j.resize(keep);
}

// Rebuilds j from the stored states, one matrix per sample, so it may be called again after the
// samples change.
void add_jacobians(Samples& samples, const Model& model) {
    samples.j.clear();
    for (std::size_t i = 0; i < samples.t.size(); ++i)
        samples.j.push_back(model.jacobian(samples.t[i], span_of(samples.x[i])));
}

// Builds samples from states that are already known, without solving anything: each row gets its
// velocity and Jacobian from the model. t and x must have the same length.
Samples sampled(const Model& model, std::span<const double> t, std::span<const Vec> x, std::size_t threads) {
    Samples s;
    const std::size_t rows = t.size();
    s.t.assign(t.begin(), t.end());
    s.x.assign(x.begin(), x.end());
    s.f.resize(rows);
    s.a.resize(rows);
    s.j.resize(rows);
    // At least 64 rows for each worker, so short inputs stay on one thread: 200 rows allow 3
    // workers, anything below 128 only one.
    const std::size_t workers = std::clamp<std::size_t>(threads, 1, std::max<std::size_t>(1, rows / 64));
    // Each thread past the first a copy of the model of its own.
    std::vector<Model> copies(workers > 1 ? workers - 1 : 0, model);
    auto work = [&](std::size_t w) {
        const Model& m = w > 0 ? copies[w - 1] : model;
        std::vector<double> f(m.states());
        // The rows are cut into adjoining blocks that cover each row once: 200 rows on 3 workers
        // give 0 to 65, 66 to 132 and 133 to 199. No two workers write the same element, so the
        // vectors, sized beforehand, need no lock.
        for (std::size_t r = w * rows / workers; r < (w + 1) * rows / workers; ++r) {
            m.rhs(t[r], span_of(x[r]), f);
            s.j[r] = m.jacobian(t[r], span_of(x[r]));
            s.f[r] = to_vec(f);
            // The chain rule: along the trajectory the velocity changes at the rate J f when the
            // equations do not read the time themselves.
            s.a[r] = s.j[r] * s.f[r];
        }
    };
    parallel_for(workers, workers, work);
    return s;
}

// Finds the segment for any time by wrapping it into one period. The segments must be in ascending
// order, since the first one ending after the wrapped time is taken; a time on a boundary thus
// belongs to the segment that starts there.
const Segment& Orbit::segment(double t) const {
    // fmod keeps the sign of t, so negative times are moved up by a period: with period 24, t = -2
    // becomes 22.
    double u = std::fmod(t, period);
    if (u < 0) u += period;
    for (const Segment& s : segments)
        if (u < s.t1) return s;
    // Reached when the wrapped time is not below the last end, for instance after rounding up to
    // the period itself.
    return segments.back();
}

Vec Orbit::state(double t) const {
    const Segment& s = segment(t);
    double u = std::fmod(t, period);
    if (u < 0) u += period;
    // The clamp holds the time inside the chosen segment, whose samples may extend past its end
    // and would otherwise be read or extrapolated there.
    return s.samples.state(std::clamp(u, s.t0, s.t1));
}

// At a boundary between segments this is the velocity just after it, because segment() picks the
// later one.
Vec Orbit::velocity(double t) const {
    const Segment& s = segment(t);
    double u = std::fmod(t, period);
    if (u < 0) u += period;
    return s.samples.velocity(std::clamp(u, s.t0, s.t1));
}

Mat Orbit::jacobian(double t) const {
    const Segment& s = segment(t);
    double u = std::fmod(t, period);
    if (u < 0) u += period;
    return s.samples.jacobian(std::clamp(u, s.t0, s.t1));
}

// Solves the model forward from x0 and keeps the state, velocity and second derivative at each
// time the solver returns. The Jacobians are not computed here; add_jacobians has to follow before
// the samples serve an adjoint.
Samples integrate(const Model& model, double t0, double t1, std::span<const double> x0,
                  const IntegrationTolerances& tolerances) {
    OdeOptions o;
    o.RelTol = tolerances.reltol;
    o.AbsTol = tolerances.abstol;
    o.JPattern = model.pattern();
    const OdeSolution sol = ode15s(model.function(), {t0, t1}, x0, o);
    Samples s;
    const std::size_t n = sol.n;
    std::vector<double> f(n), g(n), xp(n), xm(n);
    for (std::size_t r = 0; r < sol.time.size(); ++r) {
        const std::span<const double> x(sol.y.data() + r * n, n);
        model.rhs(sol.time[r], x, f);
        // The second derivative J f, as a difference along f.
        double xs = 0, fs = 0;
        for (std::size_t i = 0; i < n; ++i)
            xs = std::max(xs, std::fabs(x[i])), fs = std::max(fs, std::fabs(f[i]));
        // Scales the step so that the largest shift of any state is 1e-5 of the largest state,
        // with a floor of 1e-3 on the latter. With a largest state of 2 and a largest velocity of
        // 4, eps is 5e-6 and the shift 2e-5. A zero velocity leaves a at 0, which is what J f is
        // then.
        const double eps = fs > 0 ? 1e-5 * std::max(xs, 1e-3) / fs : 0.0;
        Vec a = Vec::Zero(static_cast<Eigen::Index>(n));
        if (eps > 0) {
            for (std::size_t i = 0; i < n; ++i) xp[i] = x[i] + eps * f[i], xm[i] = x[i] - eps * f[i];
            // Both evaluations use the same time, so the difference sees only the change of state.
            // The first result is copied to gp because g is overwritten by the second.
            model.rhs(sol.time[r], xp, g);
            const Vec gp = to_vec(g);
            model.rhs(sol.time[r], xm, g);
            a = (gp - to_vec(g)) / (2 * eps);
        }
        s.t.push_back(sol.time[r]);
        s.x.push_back(to_vec(x));
        s.f.push_back(to_vec(f));
        s.a.push_back(std::move(a));
    }
    return s;
}

// Cubic Hermite interpolation between stored adjoints, so add_derivatives must have filled
// dlambda. At a jump, where a time is stored more than once, interval() selects the side after it.
Mat Adjoints::at(double time) const {
    const std::size_t i = interval(t, time);
    const double h = t[i + 1] - t[i], u = (time - t[i]) / h;
    const double u2 = u * u, u3 = u2 * u;
    const double h00 = 2 * u3 - 3 * u2 + 1, h10 = u3 - 2 * u2 + u, h01 = -2 * u3 + 3 * u2, h11 = u3 - u2;
    return h00 * lambda[i] + h10 * h * dlambda[i] + h01 * lambda[i + 1] + h11 * h * dlambda[i + 1];
}

namespace {

// The pattern of the adjoint's Jacobian: entry (r, j) of column j reads
// entries (i, j) of the equations i that read state r.
DependencePattern adjoint_pattern(const DependencePattern& p, std::size_t n, std::size_t m) {
    // Turns the pattern round: p lists the states each equation reads, readers lists the equations
    // that read each state, which is the pattern of the transposed matrix.
    std::vector<std::vector<std::size_t>> readers(n);
    for (std::size_t i = 0; i < p.size(); ++i)
        for (std::size_t r : p[i]) readers[r].push_back(i);
    // Lambda is stored column by column, so entry (r, j) sits at j * n + r, and columns never mix.
    // With n = 2 and p = {{0}, {0, 1}}, state 0 is read by equations 0 and 1, so in column 1 entry
    // 2 depends on 2 and 3 and entry 3 on 3 alone. An empty p means every entry of the same
    // column.
    DependencePattern out(n * m);
    for (std::size_t j = 0; j < m; ++j)
        for (std::size_t r = 0; r < n; ++r) {
            if (p.empty())
                for (std::size_t i = 0; i < n; ++i) out[j * n + r].push_back(j * n + i);
            else
                for (std::size_t i : readers[r]) out[j * n + r].push_back(j * n + i);
        }
    return out;
}

// One backward piece over [lo, hi] inside `segment`: appends the samples
// (descending in t) and returns lambda at lo.
Mat backward_piece(const Orbit& orbit, const Segment& segment, double lo, double hi, const Mat& start,
                   const AdjointProblem& problem, std::vector<double>* ts, std::vector<Mat>* ls) {
    const auto n = start.rows(), m = start.cols();
    const std::size_t N = static_cast<std::size_t>(n * m);
    // J's entries the pattern allows (all without one), interpolated at
    // each time the solver asks for: d lambda_k / ds = sum_i J(i, k) lambda_i.
    struct Cache {
        // NaN equals nothing, so the first call of update computes the values whatever its time
        // is.
        double t = std::numeric_limits<double>::quiet_NaN();
        std::vector<Eigen::Index> row, col, at; // entry e: J(row, col), at in the storage
        std::vector<double> value;
    };
    // Shared ownership, because the function object given to the solver may be copied: all copies
    // then use the same cache.
    auto cache = std::make_shared<Cache>();
    const DependencePattern& pattern = segment.model->pattern();
    for (Eigen::Index i = 0; i < n; ++i) {
        const auto add = [&](Eigen::Index k) {
            cache->row.push_back(i), cache->col.push_back(k), cache->at.push_back(k * n + i);
        };
        // A pattern without one list per state is taken as dense.
        if (pattern.size() == static_cast<std::size_t>(n))
            for (std::size_t k : pattern[static_cast<std::size_t>(i)]) add(static_cast<Eigen::Index>(k));
        else
            for (Eigen::Index k = 0; k < n; ++k) add(k);
    }
    cache->value.resize(cache->at.size());
    const Samples& samples = segment.samples;
    auto update = [&samples, &segment, cache](double t) {
        // The solver may evaluate the equations repeatedly at one time; the interpolated entries
        // are then reused.
        if (t == cache->t) return;
        std::size_t idx[4];
        double w[4];
        const std::size_t count = samples.neighbours(std::clamp(t, segment.t0, segment.t1), idx, w);
        for (std::size_t e = 0; e < cache->at.size(); ++e) {
            double v = 0;
            for (std::size_t a = 0; a < count; ++a) v += w[a] * samples.j[idx[a]].data()[cache->at[e]];
            cache->value[e] = v;
        }
        cache->t = t;
    };
    (void)orbit;
    // In s = -t the adjoint runs forward: d lambda / ds = J^T lambda.
    ModelFunction f = [update, cache, n, m](double s, std::span<const double> y, std::span<double> dy) {
        update(-s);
        Eigen::Map<const Mat> Y(y.data(), n, m);
        Eigen::Map<Mat> D(dy.data(), n, m);
        // The loop below only adds to rows of D, and a state read by no equation gets no
        // contribution, so the old contents must go first.
        D.setZero();
        for (std::size_t e = 0; e < cache->value.size(); ++e)
            D.row(cache->col[e]) += cache->value[e] * Y.row(cache->row[e]);
    };
    OdeOptions o;
    o.RelTol = problem.tolerances.reltol;
    // The absolute tolerance follows the largest entry of the starting lambda: with reltol 1e-6
    // and a largest entry of 50 it is 5e-7. The floor keeps it above zero when lambda starts at
    // zero, as columns driven by jumps alone do.
    const double size = std::max(start.cwiseAbs().maxCoeff(), 1e-300);
    o.AbsTol = problem.tolerances.reltol * 1e-2 * size;
    o.JPattern =
        adjoint_pattern(segment.model->pattern(), static_cast<std::size_t>(n), static_cast<std::size_t>(m));
    const std::vector<double> y0(start.data(), start.data() + N);
    const OdeSolution sol = ode15s(f, {-hi, -lo}, y0, o);
    // s rises from -hi to -lo, so the times appended fall from hi to lo. The first sample repeats
    // the starting lambda, so two adjoining pieces store their common time twice;
    // parameter_integrals relies on this to find the breaks.
    for (std::size_t r = 0; r < sol.time.size(); ++r) {
        ts->push_back(-sol.time[r]);
        ls->push_back(Eigen::Map<const Mat>(sol.y.data() + r * N, n, m));
    }
    return ls->back();
}

// The adjoints' time derivatives -J^T lambda at their samples, one-sided
// at a jump: the derivative of the side the interval uses.
void add_derivatives(const Orbit& orbit, Adjoints& out) {
    out.dlambda.resize(out.t.size());
    for (std::size_t i = 0; i < out.t.size(); ++i) {
        // The interval that uses a sample is the one to its right, unless the next sample has the
        // same time. For t = {0, 12, 12, 24} entry 1 takes its segment from time 6 and entry 2
        // from time 18, so each side of the break gets its own Jacobian.
        const bool right = i + 1 < out.t.size() && out.t[i + 1] > out.t[i];
        const double tm = out.t[i];
        const Segment& seg = orbit.segment(right ? 0.5 * (out.t[i] + out.t[i + 1])
                                                 : (i > 0 ? 0.5 * (out.t[i - 1] + out.t[i]) : tm));
        out.dlambda[i] = -seg.samples.jacobian(std::clamp(tm, seg.t0, seg.t1)).transpose() * out.lambda[i];
    }
}

} // namespace

// Finds the lambda that one backward sweep of the period maps to itself, one column per entry of
// problem.jumps. Without a cycle map the sweep is simply repeated, which settles only if the orbit
// attracts; with one, each sweep is followed by a Newton step. The accepted sweep is returned in
// ascending time.
Adjoints periodic_adjoints(const Orbit& orbit, const AdjointProblem& problem) {
    const auto n = static_cast<Eigen::Index>(orbit.segments.front().samples.x.front().size());
    const auto m = static_cast<Eigen::Index>(problem.jumps.size());
    Mat lambda = Mat::Zero(n, m);
    // The given start may have fewer columns than there are jump lists; the rest begin at zero.
    if (problem.start.size()) lambda.leftCols(problem.start.cols()) = problem.start;
    std::size_t warm_cycles = 0;
    // A plain iteration to a tight tolerance first runs a cheaper one at 1e-7 and starts from its
    // result. Clearing warm_start in the copy ends the recursion after one level. abstol keeps its
    // ratio to reltol: 1e-10 and 1e-12 become 1e-7 and 1e-9.
    if (problem.warm_start && problem.cycle_map.size() == 0 && problem.tolerances.reltol < 1e-7) {
        AdjointProblem warm = problem;
        warm.warm_start = false;
        warm.tolerances = {1e-7, problem.tolerances.abstol * 1e-7 / problem.tolerances.reltol};
        warm.converged = 1e-5;
        warm.start = lambda;
        const Adjoints w = periodic_adjoints(orbit, warm);
        // The samples ascend in time, so the front is lambda at the start of the cycle, which for
        // a periodic solution is also its value at the end, where the next sweep begins.
        lambda = w.lambda.front();
        warm_cycles = w.cycles;
    }
    // The cycle's stops, descending: jumps and the segments' starts.
    struct Stop {
        double t;
        bool jump;
    };
    std::vector<Stop> stops;
    for (const auto& column : problem.jumps)
        for (const AdjointJump& j : column) stops.push_back({j.time, true});
    for (const Segment& s : orbit.segments) stops.push_back({s.t0, false});
    std::sort(stops.begin(), stops.end(), [](const Stop& a, const Stop& b) { return a.t > b.t; });

    const double converged = problem.converged > 0 ? problem.converged : 100 * problem.tolerances.reltol;
    const bool newton = problem.cycle_map.size() > 0;
    Eigen::PartialPivLU<Mat> step;
    if (newton) step.compute(Mat::Identity(n, n) - problem.cycle_map);
    // The cycles before the first that may end the solve only steer its
    // Newton steps: they run at 1e-7.
    AdjointProblem loose = problem;
    if (problem.tolerances.reltol < 1e-7)
        loose.tolerances = {1e-7, problem.tolerances.abstol * 1e-7 / problem.tolerances.reltol};
    Adjoints out;
    for (std::size_t cycle = 1; cycle <= (newton ? 8 : problem.max_cycles); ++cycle) {
        // Kept to measure how far the sweep is from periodic, and as the base of the Newton step.
        const Mat before = lambda;
        const AdjointProblem& now =
            newton && cycle < problem.min_cycles && problem.loose_steering ? loose : problem;
        std::vector<double> ts;
        std::vector<Mat> ls;
        double t = orbit.period;
        for (const Stop& stop : stops) {
            // Stops that share a time, or lie at the end of the period, have no length between
            // them and need no solve.
            if (stop.t < t) {
                // The midpoint names the segment without doubt; either end may be a boundary,
                // where segment() would return the later neighbour.
                const Segment& seg = orbit.segment(0.5 * (stop.t + t));
                lambda = backward_piece(orbit, seg, stop.t, t, lambda, now, &ts, &ls);
                t = stop.t;
            }
            if (stop.jump) {
                for (Eigen::Index j = 0; j < m; ++j)
                    for (const AdjointJump& jump : problem.jumps[static_cast<std::size_t>(j)])
                        if (jump.time == stop.t) lambda.col(j) += jump.jump;
                if (problem.condition) problem.condition(stop.t, lambda);
                ts.push_back(stop.t);
                ls.push_back(lambda);
            }
        }
        if (problem.condition) problem.condition(0.0, lambda);
        const double change = (lambda - before).cwiseAbs().maxCoeff();
        const double size = lambda.cwiseAbs().maxCoeff();
        if (!std::isfinite(change)) throw SolverError("the adjoint of the orbit is not finite");
        // The change is compared with the size of lambda itself, and the equality lets an adjoint
        // that is zero throughout pass. Without a cycle map the first sweep is never accepted.
        if ((cycle > 1 || newton) && cycle >= problem.min_cycles && change <= converged * size) {
            // The sweep stored its samples from the period's end downward; the search in
            // interval() needs them ascending.
            std::reverse(ts.begin(), ts.end());
            std::reverse(ls.begin(), ls.end());
            out.t = std::move(ts);
            out.lambda = std::move(ls);
            out.cycles = warm_cycles + cycle;
            break;
        }
        // The map is affine in lambda(T): its fixed point in one step.
        if (newton) lambda = before + step.solve(lambda - before);
    }
    if (out.t.empty())
        throw SolverError("the orbit's adjoint does not settle in " +
                          std::to_string(newton ? 8 : problem.max_cycles) +
                          " backward cycles (the orbit is not attracting)");
    add_derivatives(orbit, out);
    return out;
}

// Finds out which equations each parameter moves, by changing one parameter at a time at the probe
// states and comparing the right-hand sides. models and probes run in parallel, and the rows found
// in any of them are joined. Later differences use only these rows, so the probes must be states
// at which the dependences show.
ParameterColumns::ParameterColumns(std::span<const Model* const> models,
                                   std::span<const std::vector<Vec>> probes,
                                   std::span<const std::size_t> params)
    : params_(params.begin(), params.end()), rows_(params.size()) {
    if (models.empty()) throw InternalError("parameter columns need a model");
    const std::size_t n = models.front()->states();
    values_.reserve(params_.size());
    // Parameter numbers start at 1. The values of the first model stand for all of them, so the
    // models have to agree on these parameters.
    for (std::size_t k : params_) values_.push_back(models.front()->parameter_values().at(k - 1));
    std::vector<std::vector<char>> moved(params_.size(), std::vector<char>(n, 0));
    std::vector<double> f0(n), f1(n);
    for (std::size_t i = 0; i < models.size(); ++i) {
        Model m = *models[i];
        for (const Vec& x : probes[i]) {
            m.rhs(0.0, span_of(x), f0);
            for (std::size_t c = 0; c < params_.size(); ++c) {
                const double v = values_[c];
                // A change of 1 percent, or 1e-3 where the value is zero and a relative change
                // would do nothing.
                m.set_parameter(params_[c], v != 0.0 ? v * 1.01 : 1e-3);
                m.rhs(0.0, span_of(x), f1);
                // Put back before the next parameter is tried, so that f1 differs from f0 through
                // one parameter alone.
                m.set_parameter(params_[c], v);
                for (std::size_t r = 0; r < n; ++r) moved[c][r] |= f1[r] != f0[r] ? 1 : 0;
            }
        }
    }
    std::vector<std::size_t> central, onesided;
    for (std::size_t c = 0; c < params_.size(); ++c) {
        for (std::size_t r = 0; r < n; ++r)
            if (moved[c][r]) rows_[c].push_back(r);
        // A parameter no row reads: its column stays 0.
        if (!rows_[c].empty()) (vess::differences::central(values_[c]) ? central : onesided).push_back(c);
    }
    central_ = vess::differences::group_columns(central, rows_, n);
    onesided_ = vess::differences::group_columns(onesided, rows_, n);
}

// Calls visit(c, r, d) with the derivative d of equation r to the parameter at position c of the
// list. The model's parameters are changed on the way, so each thread needs a model of its own;
// the thread_local buffers spare an allocation per call and are likewise not shared.
template <class Visit>
void ParameterColumns::differences(Model& model, double t, const Vec& x, Visit&& visit) const {
    const std::size_t n = static_cast<std::size_t>(x.size());
    thread_local std::vector<double> a, b, c2, d2, f0;
    for (auto* v : {&a, &b, &c2, &d2, &f0}) v->resize(n);
    const std::span<const double> y = span_of(x);
    vess::differences::difference_groups(
        std::span<const double>(values_), central_, onesided_, rows_, a, b, c2, d2, f0,
        [&](std::size_t c, double v) { model.set_parameter(params_[c], v); },
        [&](std::vector<double>& into) { model.rhs(t, y, into); }, visit);
}

// Columns follow the order of the parameter list, not the parameters' numbers; entries that are
// not visited stay zero.
Mat ParameterColumns::jacobian(Model& model, double t, const Vec& x) const {
    Mat F = Mat::Zero(x.size(), static_cast<Eigen::Index>(params_.size()));
    differences(model, t, x, [&](std::size_t c, std::size_t r, double d) {
        F(static_cast<Eigen::Index>(r), static_cast<Eigen::Index>(c)) = d;
    });
    return F;
}

// Adds w times lambda^T F to acc, F being the matrix that jacobian() would return, but without
// forming it: each derivative d of row r adds a multiple of row r of lambda to column c.
void ParameterColumns::add_products(Model& model, double t, const Vec& x, double w, const Mat& lambda,
                                    Mat& acc) const {
    differences(model, t, x, [&](std::size_t c, std::size_t r, double d) {
        acc.col(static_cast<Eigen::Index>(c)) +=
            (w * d) * lambda.row(static_cast<Eigen::Index>(r)).transpose();
    });
}

Mat parameter_integrals(const Orbit& orbit, const Adjoints& adjoints, std::span<const std::size_t> params,
                        std::size_t threads, double panel) {
    return parameter_integrals(orbit, std::span<const Adjoints>(&adjoints, 1), params, threads, panel);
}

// Integrates lambda^T dF/dp over the adjoints' time span. The result has one row per adjoint
// column, the sets stacked in the order given, and one column per parameter; an empty list means
// all parameters. Taking several sets together evaluates the model's derivatives once for all of
// them.
Mat parameter_integrals(const Orbit& orbit, std::span<const Adjoints> adjoints,
                        std::span<const std::size_t> params, std::size_t threads, double panel) {
    std::vector<std::size_t> all(params.begin(), params.end());
    const auto& first = *orbit.segments.front().model;
    if (all.empty())
        for (std::size_t k = 1; k <= first.parameters(); ++k) all.push_back(k);
    // Gauss-Legendre panels of at most `panel` hours between the
    // adjoints' discontinuities (their jumps and the segments' ends): the
    // integrand is smooth there, and 8 points a panel leave an error far
    // below the adjoints' own.
    static const double gx[8] = {-0.9602898564975363, -0.7966664774136267, -0.5255324099163290,
                                 -0.1834346424956498, 0.1834346424956498,  0.5255324099163290,
                                 0.7966664774136267,  0.9602898564975363};
    static const double gw[8] = {0.1012285362903763, 0.2223810344533745, 0.3137066458778873,
                                 0.3626837833783620, 0.3626837833783620, 0.3137066458778873,
                                 0.2223810344533745, 0.1012285362903763};
    struct Point {
        double t, w;
        std::size_t segment;
        Vec x;
        Mat lambda;
    };
    std::vector<Point> points;
    Eigen::Index m = 0;
    for (const Adjoints& a : adjoints) m += a.lambda.front().cols();
    const Adjoints& first_adjoints = adjoints.front();
    // The span is taken from the first set, so all sets have to cover the same times.
    std::vector<double> ends = {first_adjoints.t.front(), first_adjoints.t.back()};
    // Two equal times in a row mark a jump or a segment boundary. The same break can turn up in
    // several sets, so the list is sorted and duplicates are removed below.
    for (const Adjoints& a : adjoints)
        for (std::size_t i = 1; i + 1 < a.t.size(); ++i)
            if (a.t[i] == a.t[i + 1]) ends.push_back(a.t[i]);
    std::sort(ends.begin(), ends.end());
    ends.erase(std::unique(ends.begin(), ends.end()), ends.end());
    for (std::size_t e = 0; e + 1 < ends.size(); ++e) {
        const double lo = ends[e], hi = ends[e + 1];
        const Segment& seg = orbit.segment(0.5 * (lo + hi));
        const std::size_t si = static_cast<std::size_t>(&seg - orbit.segments.data());
        // Rounded up so that no panel is longer than asked: a stretch of 5 with panel 2 gets 3
        // panels of 5/3. panel must be positive.
        const auto panels = static_cast<std::size_t>(std::ceil((hi - lo) / panel));
        for (std::size_t q = 0; q < panels; ++q) {
            const double a = lo + (hi - lo) * static_cast<double>(q) / static_cast<double>(panels);
            const double b = lo + (hi - lo) * static_cast<double>(q + 1) / static_cast<double>(panels);
            for (int g = 0; g < 8; ++g) {
                // Moves the node from [-1, 1] to [a, b], and the weight is scaled by the same half
                // length. On [4, 8] the node 0.1834 becomes 6.3669 and its weight 0.3627 becomes
                // 0.7254.
                const double t = 0.5 * (a + b) + 0.5 * (b - a) * gx[g];
                Mat lambda(static_cast<Eigen::Index>(seg.samples.x.front().size()), m);
                Eigen::Index c = 0;
                for (const Adjoints& adj : adjoints) {
                    const Mat l = adj.at(t);
                    lambda.middleCols(c, l.cols()) = l;
                    c += l.cols();
                }
                points.push_back({t, 0.5 * (b - a) * gw[g], si, seg.samples.state(t), std::move(lambda)});
            }
        }
    }
    // The points in fixed runs, each summed on its own and the runs' sums
    // added in order: the same numbers on any count of threads.
    constexpr std::size_t kRun = 24;
    // Rounded up, so a short last run is kept: 50 points make runs of 24, 24 and 2.
    const std::size_t runs = (points.size() + kRun - 1) / kRun;
    std::vector<Mat> sums(runs);
    std::vector<const Model*> models;
    std::vector<std::vector<Vec>> probes;
    for (const Segment& s : orbit.segments) {
        models.push_back(s.model.get());
        probes.push_back({s.samples.x.front(), s.samples.x[s.samples.x.size() / 2]});
    }
    const ParameterColumns columns(models, probes, all);
    const auto ncols = static_cast<Eigen::Index>(all.size());
    // Zero threads means as many as the hardware reports, and one if it reports none. More workers
    // than runs would have nothing to do.
    std::size_t workers = threads ? threads : std::max(1u, std::thread::hardware_concurrency());
    workers = std::clamp<std::size_t>(workers, 1, std::max<std::size_t>(runs, 1));
    parallel_for(workers, workers, [&](std::size_t w) {
        // Each worker its own copies of the models.
        std::vector<Model> mine;
        for (const Segment& s : orbit.segments) mine.push_back(*s.model);
        // Worker w takes runs w, w + workers and so on, and each run has its own slot in sums, so
        // the workers never write to the same matrix.
        for (std::size_t q = w; q < runs; q += workers) {
            Mat acc = Mat::Zero(m, ncols);
            for (std::size_t i = q * kRun; i < std::min(points.size(), (q + 1) * kRun); ++i) {
                const Point& p = points[i];
                columns.add_products(mine[p.segment], p.t, p.x, p.w, p.lambda, acc);
            }
            sums[q] = std::move(acc);
        }
    });
    Mat out = Mat::Zero(m, ncols);
    for (const Mat& s : sums) out += s;
    return out;
}

// A starting vector z for the phase response, scaled so that z . f0 = 1. Without a monodromy
// matrix it is the velocity divided by its squared length, which meets the same condition.
Vec phase_response_start(const Orbit& cycle) {
    const Vec f0 = cycle.velocity(0.0);
    if (cycle.monodromy.size() == 0) return f0 / f0.squaredNorm();
    const Eigen::EigenSolver<Mat> es(cycle.monodromy.transpose());
    Eigen::Index k = 0;
    // The transposed monodromy matrix of a periodic orbit has an eigenvalue 1 whose eigenvector is
    // the phase response. Numerically it is only close to 1, so the nearest one is taken; the
    // solver returns complex vectors, of which the real part is used.
    for (Eigen::Index i = 1; i < es.eigenvalues().size(); ++i)
        if (std::abs(es.eigenvalues()[i] - 1.0) < std::abs(es.eigenvalues()[k] - 1.0)) k = i;
    const Vec z = es.eigenvectors().col(k).real();
    // An eigenvector comes with arbitrary length and sign; this division settles both.
    return z / z.dot(f0);
}

// The derivative of one backward sweep followed by the scaling to z . f0 = 1. The transposed
// monodromy maps z0 to itself and the projection then sends it to 0, so the eigenvalue 1 is gone
// and the Newton matrix can be inverted. This needs z0 . f0 = 1.
Mat projected_cycle_map(const Orbit& cycle, const Vec& z0) {
    const auto n = z0.size();
    return (Mat::Identity(n, n) - z0 * cycle.velocity(0.0).transpose()) * cycle.monodromy.transpose();
}

Adjoints phase_response(const Orbit& cycle, const IntegrationTolerances& tolerances) {
    AdjointProblem p;
    // One empty jump list: it makes the adjoint a single column without any jumps.
    p.jumps.resize(1);
    p.start = phase_response_start(cycle);
    if (cycle.monodromy.size()) p.cycle_map = projected_cycle_map(cycle, p.start.col(0));
    p.tolerances = tolerances;
    // The equations leave the length of lambda free, so each sweep ends by restoring lambda . f =
    // 1. The orbit is captured by reference, which is enough because the function is used only
    // during the call below.
    p.condition = [&cycle](double t, Mat& lambda) {
        const Vec f = cycle.velocity(t);
        lambda.col(0) /= lambda.col(0).dot(f);
    };
    return periodic_adjoints(cycle, p);
}

} // namespace vess::orbit
