/*
 * Follows a curve of solutions of N - 1 equations in N unknowns, the last unknown being the
 * continued parameter. Each step predicts along the weighted unit tangent, corrects with Newton on
 * the equations plus one arclength row, then recomputes the tangent, describes the point and looks
 * for sign changes of test functions since the previous point. The previous point's linearisation
 * is handed on as a chord matrix, so a step tries cheap iterations before a full Newton. Tangents
 * must be set before a point is described, because the tests read them. The problem's callbacks
 * supply the equations, tests, remeshing and stopping rules.
 */
#include "orbit/detail/continuation.hpp"

#include <algorithm>
#include <cmath>
#include <optional>

namespace vess::orbit::detail {

namespace {

// Weights of any size other than n, an empty vector included, are replaced by ones, which makes
// the weighted product below the plain one.
Vec weights_of(const Problem& p, Eigen::Index n) {
    if (p.weights.size() == n) return p.weights;
    return Vec::Ones(n);
}

// The weights enter squared: this is the dot product of a and b after both are multiplied by w, so
// its root is a norm of the scaled unknowns.
double wdot(const Vec& w, const Vec& a, const Vec& b) {
    return (w.array().square() * a.array() * b.array()).sum();
}

} // namespace

namespace {

// The bordered matrix of a Newton step and its right-hand side.
Mat bordered(const Mat& DG, const Vec& w, const Vec& v, bool fixed) {
    const Eigen::Index N = DG.cols();
    // With the parameter held, its column is dropped and the N - 1 equations become square. v is
    // not read here, so callers may pass an empty one.
    if (fixed) return DG.leftCols(N - 1);
    Mat A(N, N);
    A.topRows(N - 1) = DG;
    // The gradient of wdot(w, v, z - z0) with respect to z, the left side of the arclength
    // equation that closes the system.
    A.row(N - 1) = (w.array().square() * v.array()).matrix().transpose();
    return A;
}

// With the parameter held, its entry of the step stays zero, so the guess's value survives
// exactly. Otherwise the last entry of the right-hand side is minus the residual of wdot(w, v, z -
// z0) = ds, which keeps the iterates in the plane at distance ds from z0 along v.
Vec step_of(const Eigen::PartialPivLU<Mat>& lu, const Vec& G, const Vec& w, const Vec& v, const Vec& z,
            const Vec& z0, double ds, bool fixed) {
    const Eigen::Index N = z.size();
    if (fixed) {
        Vec dz = Vec::Zero(N);
        dz.head(N - 1) = lu.solve(-G);
        return dz;
    }
    Vec rhs(N);
    rhs.head(N - 1) = -G;
    rhs[N - 1] = -(wdot(w, v, z - z0) - ds);
    return lu.solve(rhs);
}

// The Newton step's solver: the LU of the dense bordered matrix, or the
// problem's own linearisation with the same last row.
class Stepper {
public:
    // w and v are kept by reference and must outlive the object. Nothing is factorised here when
    // the problem brings its own linearisation.
    Stepper(const Mat& DG, const Linear* linear, const Vec& w, const Vec& v, bool fixed)
        : linear_(linear), w_(w), v_(v), fixed_(fixed) {
        if (!linear_) lu_.compute(bordered(DG, w, v, fixed));
    }
    Vec step(const Vec& G, const Vec& z, const Vec& z0, double ds) const {
        if (!linear_) return step_of(lu_, G, w_, v_, z, z0, ds, fixed_);
        const Eigen::Index N = z.size();
        Vec row = Vec::Zero(N), rhs(N);
        rhs.head(N - 1) = -G;
        if (fixed_) {
            // A unit row with a zero right-hand side says that the parameter's step is 0, which
            // holds it without changing the size of the system.
            row[N - 1] = 1.0;
            rhs[N - 1] = 0.0;
        } else {
            row = (w_.array().square() * v_.array()).matrix();
            rhs[N - 1] = -(wdot(w_, v_, z - z0) - ds);
        }
        return linear_->solve(row, rhs);
    }

private:
    const Linear* linear_;
    Eigen::PartialPivLU<Mat> lu_;
    const Vec& w_;
    const Vec& v_;
    bool fixed_;
};

// Null for problems solved densely. Callers ask for it after an evaluation that requested DG, so
// that it belongs to the same point.
std::shared_ptr<const Linear> linear_of(const Problem& p) { return p.linear ? p.linear() : nullptr; }

} // namespace

// A NaN ds means that the parameter is held; z0 and v are then unused. With a chord matrix, up to
// 3 * max_iterations cheap steps reuse that one factorisation; if they stall or fail, a full
// Newton starts afresh from the guess. On failure the result holds the last iterate, and callers
// must look at converged before using it.
Newton correct(const Problem& problem, const Vec& guess, const Vec& z0, const Vec& v, double ds,
               double tolerance, std::size_t max_iterations, const Mat* chord,
               const std::shared_ptr<const Linear>& chord_linear) {
    const Eigen::Index N = guess.size();
    const bool fixed = std::isnan(ds);
    const Vec w = weights_of(problem, N);
    auto size_of = [&](const Vec& dz, const Vec& z) {
        // Absolute for small unknowns and relative for large ones: with a largest entry of 99, a
        // step of 1e-7 measures 1e-9.
        return dz.lpNorm<Eigen::Infinity>() / (1.0 + z.lpNorm<Eigen::Infinity>());
    };
    Vec G;
    // A problem with its own linearisation must pass chord_linear as well, otherwise the chord
    // phase is skipped.
    if (chord && (!problem.linear || chord_linear)) {
        Newton r;
        r.z = guess;
        const Stepper lu(*chord, chord_linear.get(), w, v, fixed);
        double last = std::numeric_limits<double>::infinity();
        try {
            for (std::size_t it = 0; it < 3 * max_iterations; ++it) {
                problem.evaluate(r.z, G, nullptr);
                if (!G.allFinite()) break;
                const Vec dz = lu.step(G, r.z, z0, ds);
                if (!dz.allFinite()) break;
                r.z += dz;
                r.iterations = it + 1;
                const double step = size_of(dz, r.z);
                if (step < tolerance) {
                    // The chord matrix belongs to an earlier point, so DG is evaluated afresh at
                    // the solution: the caller's tangent and tests depend on it there.
                    problem.evaluate(r.z, G, &r.DG);
                    r.linear = linear_of(problem);
                    r.converged = G.allFinite() && r.DG.allFinite();
                    if (r.converged) return r;
                    break;
                }
                // A chord iteration converges linearly. From the second step on it must at least
                // halve the step each time, or the full Newton takes over.
                if (it >= 1 && step > 0.5 * last) break;
                last = step;
            }
        } catch (const SolverError&) {}
    }
    // Restarts from the guess, since a failed chord phase may have moved far from the curve.
    Newton r;
    r.z = guess;
    Mat DG;
    double last_step = std::numeric_limits<double>::infinity();
    for (std::size_t it = 0; it < max_iterations; ++it) {
        try {
            if (problem.coarse_jacobian) {
                // G from its own accurate evaluation, DG from the coarser one.
                Vec coarse;
                problem.evaluate(r.z, coarse, &DG);
                problem.evaluate(r.z, G, nullptr);
            } else {
                problem.evaluate(r.z, G, &DG);
            }
        } catch (const SolverError&) {
            // A failed evaluation counts as no convergence, which lets the caller retry with a
            // smaller step instead of losing the branch.
            return r;
        }
        if (!G.allFinite() || !DG.allFinite()) return r;
        const std::shared_ptr<const Linear> linear = linear_of(problem);
        const Stepper lu(DG, linear.get(), w, v, fixed);
        const Vec dz = lu.step(G, r.z, z0, ds);
        if (!dz.allFinite()) return r;
        r.z += dz;
        // This linearisation was taken before the step just added. At convergence that step is
        // below the tolerance, so another evaluation is spared.
        r.DG = DG;
        r.linear = linear;
        r.iterations = it + 1;
        const double step = size_of(dz, r.z);
        if (step < tolerance) {
            r.converged = true;
            return r;
        }
        // Divergence: a step that does not shrink after the first two.
        if (it >= 2 && step > 0.9 * last_step) return r;
        last_step = step;
    }
    return r;
}

// Solves DG t = 0 together with previous . t = 1, so t lies along the curve and points the way
// previous did. The extra row keeps the matrix regular at a fold, where DG without its parameter
// column is singular. The length is one in the plain norm; callers rescale it to the weighted one.
Vec tangent(const Mat& DG, const Vec& previous) {
    const Eigen::Index N = DG.cols();
    Mat A(N, N);
    A.topRows(N - 1) = DG;
    A.row(N - 1) = previous.transpose();
    Vec rhs = Vec::Zero(N);
    rhs[N - 1] = 1.0;
    Vec t = Eigen::PartialPivLU<Mat>(A).solve(rhs);
    return t / t.norm();
}

// With v the tangent, this determinant changes sign at a simple branch point but not at a fold.
// Scaling each nonzero row to unit length keeps the sign and bounds the magnitude by 1, so large
// systems do not overflow.
double bordered_determinant(const Mat& DG, const Vec& v) {
    const Eigen::Index N = DG.cols();
    Mat A(N, N);
    A.topRows(N - 1) = DG;
    A.row(N - 1) = v.transpose();
    for (Eigen::Index r = 0; r < N; ++r) {
        const double norm = A.row(r).norm();
        if (norm > 0) A.row(r) /= norm;
    }
    return Eigen::PartialPivLU<Mat>(A).determinant();
}

// The same equations as the dense version, with previous as the last row given to the problem's
// own solver.
Vec tangent(const Linear& DG, const Vec& previous) {
    Vec rhs = Vec::Zero(previous.size());
    rhs[previous.size() - 1] = 1.0;
    Vec t = DG.solve(previous, rhs);
    return t / t.norm();
}

namespace {

// One accepted or trial point. tests[k] belongs to the problem's k-th test label, with the branch
// point determinant, if wanted, at the end.
struct Point {
    Vec z, v; // unknowns, unit tangent (weighted)
    Mat DG;
    std::shared_ptr<const Linear> linear; // in place of DG (Problem::linear)
    BranchPoint described;
    std::vector<double> tests;
};

// One continuation: pseudo-arclength steps from a start, each corrected by
// Newton (the step halved until it converges), cut back onto the range's
// end, and searched for the problem's special points.
class Continuation {
public:
    // N counts the parameter too. The problem, options and parameter name are held by reference
    // and must outlive the run.
    Continuation(const Problem& problem, const ContinuationOptions& options, Kind kind,
                 const std::string& parameter, Eigen::Index N)
        : problem_(problem), options_(options), kind_(kind), parameter_(parameter), N_(N),
          w_(weights_of(problem, N)) {
        branch_.kind = kind;
        branch_.parameter = parameter;
    }

    Branch run(const Vec& z_start);

private:
    // Because wdot(v, v) is then 1, the prediction z + ds v already satisfies the arclength
    // equation.
    Vec wnormalise(Vec v) const { return Vec(v / std::sqrt(wdot(w_, v, v))); }
    bool in_range(double p) const { return p >= options_.min && p <= options_.max; }
    Branch finish(Status s, std::string why) {
        branch_.status = s;
        branch_.message = std::move(why);
        // A special point that happens to be last keeps its own label.
        if (!branch_.points.empty() && branch_.points.back().label == Label::none)
            branch_.points.back().label = Label::EP;
        return branch_;
    }
    // Needs z, DG and v in place. The parameter and kind are written over whatever the problem's
    // description put there.
    void describe(Point& p) const {
        p.described = problem_.describe(p.z, p.DG);
        p.described.parameter = p.z[N_ - 1];
        p.described.kind = kind_;
        p.tests = problem_.tests ? problem_.tests(p.described, p.v) : std::vector<double>{};
        if (problem_.branch_points) p.tests.push_back(bordered_determinant(p.DG, p.v));
    }
    // The label of test k: the problem's, then BP.
    Label label_of(std::size_t k) const {
        return k < problem_.test_labels.size() ? problem_.test_labels[k] : Label::BP;
    }
    void add(const BranchPoint& b) {
        branch_.points.push_back(b);
        if (options_.progress) options_.progress(branch_.points.back(), branch_.points.size());
    }
    // The unit tangent at p, oriented along `along`.
    void orient(Point& p, const Vec& along) const {
        p.v = wnormalise(p.linear ? tangent(*p.linear, along) : tangent(p.DG, along));
        // The solve fixes the sign in the plain dot product; with weights the sign can differ, so
        // it is checked again.
        if (wdot(w_, p.v, along) < 0) p.v = -p.v;
    }
    bool cut_at_end(const Point& cur, Point& next) const;
    std::optional<BranchPoint> locate(const Point& cur, const Point& next, double ds, std::size_t k) const;
    std::vector<BranchPoint> special_points(const Point& cur, const Point& next, double ds) const;

    const Problem& problem_;
    const ContinuationOptions& options_;
    Kind kind_;
    const std::string& parameter_;
    Eigen::Index N_;
    Vec w_;
    Branch branch_;
};

// A step past an end of the range is cut back onto it: the branch ends
// exactly there. False when Newton does not converge on the end.
bool Continuation::cut_at_end(const Point& cur, Point& next) const {
    // The caller has found next outside the range, so a value not above max lies below min.
    const double bound = next.z[N_ - 1] > options_.max ? options_.max : options_.min;
    // cur is inside the range, so theta lies between 0 and 1: from 0.9 to 1.15 with max = 1, theta
    // = 0.1 / 0.25 = 0.4. The guess is then set to the bound itself, free of rounding, and held
    // there.
    const double theta = (bound - cur.z[N_ - 1]) / (next.z[N_ - 1] - cur.z[N_ - 1]);
    Vec guess = cur.z + theta * (next.z - cur.z);
    guess[N_ - 1] = bound;
    const Newton end =
        correct(problem_, guess, guess, Vec(), kNaN, options_.newton_tolerance, 10, &cur.DG, cur.linear);
    if (!end.converged) return false;
    next.z = end.z;
    next.DG = end.DG;
    next.linear = end.linear;
    orient(next, cur.v);
    return true;
}

// The point between cur and next where test k changes sign, located along
// the arclength from cur (regula falsi, Illinois variant).
std::optional<BranchPoint> Continuation::locate(const Point& cur, const Point& next, double ds,
                                                std::size_t k) const {
    const double a0 = cur.tests[k], b0 = next.tests[k];
    if (!(a0 * b0 < 0)) return std::nullopt;
    // The problem may reject a sign change as no real crossing; the branch point test is not put
    // to it.
    if (problem_.crossing && k < problem_.test_labels.size() &&
        !problem_.crossing(k, cur.described, next.described))
        return std::nullopt;
    // Precise for the located point, coarse again for the next step.
    struct Precise {
        const Problem& p;
        explicit Precise(const Problem& q) : p(q) {
            if (p.precise) p.precise(true);
        }
        // Runs on each way out of the search, exceptions included, so the coarse setting is
        // restored.
        ~Precise() {
            if (p.precise) p.precise(false);
        }
    } precise(problem_);
    // sa and sb bracket the root as arclengths from cur, and fa and fb are the test's values
    // there.
    double sa = 0, sb = ds, fa = a0, fb = b0;
    Point found = next;
    bool ok = false;
    int side = 0;
    for (int it = 0; it < 60; ++it) {
        // The zero of the line through both ends: fa = -1 at 0 and fb = 3 at 0.4 give s = 0.1. A
        // quotient outside the bracket, or NaN, is replaced by the midpoint.
        double s = (sa * fb - sb * fa) / (fb - fa);
        if (!(s > sa && s < sb)) s = 0.5 * (sa + sb);
        Newton m = correct(problem_, cur.z + s * cur.v, cur.z, cur.v, s, options_.newton_tolerance, 15,
                           &cur.DG, cur.linear);
        // The search ends with the last point that converged, or with none if this was the first.
        if (!m.converged) break;
        Point q;
        q.z = m.z;
        q.DG = m.DG;
        q.linear = m.linear;
        q.v = wnormalise(q.linear ? tangent(*q.linear, cur.v) : tangent(q.DG, cur.v));
        describe(q);
        const double fq = q.tests[k];
        found = q;
        ok = true;
        // When the same end moves twice running, the value at the other end is halved, which pulls
        // the next estimate towards the end that stays put. With fa = -0.5 at 0.1 and fb = 3 at
        // 0.4, halving fb to 1.5 moves s from about 0.143 to 0.175.
        if (fq * fa > 0) {
            sa = s;
            fa = fq;
            if (side == -1) fb /= 2;
            side = -1;
        } else {
            sb = s;
            fb = fq;
            if (side == +1) fa /= 2;
            side = +1;
        }
        // The bracket's width in the parameter, measured along the tangent. Near a fold the
        // parameter hardly changes along the curve, so the test below also asks for a bracket
        // shorter than a thousandth of the step.
        const double pa = (cur.z + sa * cur.v)[N_ - 1], pb = (cur.z + sb * cur.v)[N_ - 1];
        const double scale = std::max(std::abs(q.z[N_ - 1]), 1e-12);
        if (fq == 0.0 || (std::abs(pb - pa) < options_.locate_tolerance * scale && (sb - sa) < 1e-3 * ds))
            break;
        if (sb - sa < 1e-14 * std::max(1.0, ds)) break;
    }
    if (!ok) return std::nullopt;
    BranchPoint& b = found.described;
    b.label = label_of(k);
    if (problem_.validate && !problem_.validate(b)) return std::nullopt;
    return b;
}

// Special points between cur and next: sign changes of the tests, each
// once, in the order met along the step.
std::vector<BranchPoint> Continuation::special_points(const Point& cur, const Point& next, double ds) const {
    std::vector<BranchPoint> located;
    for (std::size_t k = 0; k < next.tests.size() && k < cur.tests.size(); ++k) {
        const std::optional<BranchPoint> b = locate(cur, next, ds, k);
        if (!b) continue;
        // Two tests with the same label may find one point; parameters within a relative 1e-6
        // count as the same. Different labels there are both kept at this stage.
        bool twice = false;
        for (const auto& o : located)
            twice = twice || (o.label == b->label && std::abs(o.parameter - b->parameter) <=
                                                         1e-6 * std::max(std::abs(b->parameter), 1e-12));
        if (!twice) located.push_back(*b);
    }
    // A loss of stability located at a branch point is the branch point
    // (a multiplier through +1 reads as a fold to a test that only watches
    // the largest modulus).
    auto at_branch_point = [&](const BranchPoint& p) {
        // Looked at after the loop, because the branch point test comes last and its result is not
        // known while the folds are being located.
        if (p.label != Label::LP) return false;
        for (const auto& o : located)
            if (o.label == Label::BP &&
                std::abs(o.parameter - p.parameter) <= 1e-6 * std::max(std::abs(p.parameter), 1e-12))
                return true;
        return false;
    };
    located.erase(std::remove_if(located.begin(), located.end(), at_branch_point), located.end());
    // The parameter's direction over the step decides the order: when it falls, the larger
    // parameter comes first.
    const double dir = next.z[N_ - 1] - cur.z[N_ - 1];
    std::sort(located.begin(), located.end(),
              [dir](const auto& a, const auto& b) { return (a.parameter - b.parameter) * dir < 0; });
    return located;
}

Branch Continuation::run(const Vec& z_start) {
    // Written as a negation so that NaN limits are rejected too.
    if (!(options_.min < options_.max))
        throw InputError("empty or reversed range for " + quote_input(parameter_));
    if (!in_range(z_start[N_ - 1]))
        throw InputError("the start's " + parameter_ + "=" + number_text(z_start[N_ - 1]) +
                         " lies outside the range [" + number_text(options_.min) + ", " +
                         number_text(options_.max) + "]");

    // The first point with the parameter held, then the tangent from the
    // parameter's direction.
    Newton first = correct(problem_, z_start, z_start, Vec(), kNaN, options_.newton_tolerance, 20);
    if (!first.converged) return finish(Status::not_converging, "Newton did not converge at the start");
    Point cur;
    cur.z = first.z;
    // Comes before the evaluation, so that DG and the linearisation belong to the problem as the
    // callback leaves it.
    if (problem_.accepted) problem_.accepted(cur.z);
    Vec Gtmp;
    problem_.evaluate(cur.z, Gtmp, &cur.DG);
    cur.linear = linear_of(problem_);
    Vec e = Vec::Zero(N_);
    // A direction of 0 counts as +1.
    e[N_ - 1] = options_.direction >= 0 ? 1.0 : -1.0;
    cur.v = wnormalise(cur.linear ? tangent(*cur.linear, e) : tangent(cur.DG, e));
    if (cur.v[N_ - 1] * e[N_ - 1] < 0) cur.v = -cur.v;
    describe(cur);
    // Stored directly rather than through add, so that the progress callback already sees the EP
    // label.
    branch_.points.push_back(cur.described);
    branch_.points.back().label = Label::EP;
    if (options_.progress) options_.progress(branch_.points.back(), branch_.points.size());

    const Vec z_first = cur.z;
    double ds = options_.ds;
    // Special points are not counted, so the branch may hold more than max_points points.
    std::size_t regular = 1;
    while (regular < options_.max_points) {
        if (options_.cancel && options_.cancel->load()) return finish(Status::cancelled, "cancelled");
        Point next;
        Newton nw;
        for (;;) {
            nw = correct(problem_, cur.z + ds * cur.v, cur.z, cur.v, ds, options_.newton_tolerance, 10,
                         &cur.DG, cur.linear);
            if (nw.converged) break;
            // The shorter step is kept for later points too. From the defaults 0.02 and 1e-7, the
            // eighteenth halving, to about 7.6e-8, gives up.
            ds /= 2;
            if (ds < options_.ds_min)
                return finish(Status::not_converging, "Newton did not converge beyond " + parameter_ + "=" +
                                                          number_text(cur.z[N_ - 1]) +
                                                          " at the smallest step");
        }
        next.z = nw.z;
        next.DG = nw.DG;
        next.linear = nw.linear;
        orient(next, cur.v);
        // Taken before the cut, which moves next back onto the bound. If the cut fails, next is
        // dropped and the branch ends at cur.
        const bool at_end = !in_range(next.z[N_ - 1]);
        if (at_end && !cut_at_end(cur, next))
            return finish(Status::completed, "reached the end of the range");
        // After the cut, so that the tests describe the point that is stored.
        describe(next);
        if (options_.locate)
            for (const BranchPoint& b : special_points(cur, next, ds)) add(b);

        add(next.described);
        ++regular;
        if (at_end) return finish(Status::completed, "reached the end of the range");
        std::string why;
        if (problem_.stop && problem_.stop(next.z, next.described, why))
            return finish(Status::completed, why);
        // The first points lie close to the start and would pass for a closed curve. as_first,
        // when given, converts next.z for the comparison with z_first; half the current step is
        // near enough.
        if (regular > 10) {
            const Vec apart = (problem_.as_first ? problem_.as_first(next.z) : next.z) - z_first;
            if (std::sqrt(wdot(w_, apart, apart)) < 0.5 * ds)
                return finish(Status::closed, "the branch came back to its first point");
        }
        // Quick convergence lengthens the step by half, slow convergence halves it, and five to
        // nine iterations leave it alone. From 0.02, eight quick steps reach the cap of 0.5.
        if (nw.iterations <= 4)
            ds = std::min(ds * 1.5, options_.ds_max);
        else if (nw.iterations >= 10)
            ds = std::max(ds / 2, options_.ds_min);
        cur = std::move(next);
        // Remeshing changes the unknowns and tangent in place, and accepted must see the result.
        // DG, the linearisation and the tangent's length then no longer fit the new mesh, so they
        // are renewed before the next prediction.
        const bool remeshed = problem_.remesh && problem_.remesh(cur.z, cur.v);
        if (problem_.accepted) problem_.accepted(cur.z);
        if (remeshed) {
            problem_.evaluate(cur.z, Gtmp, &cur.DG);
            cur.linear = linear_of(problem_);
            cur.v = wnormalise(cur.v);
        }
    }
    return finish(Status::completed, "reached the largest number of points");
}

} // namespace

Branch continue_branch(const Problem& problem, const Vec& z_start, const ContinuationOptions& options,
                       Kind kind, const std::string& parameter) {
    return Continuation(problem, options, kind, parameter, z_start.size()).run(z_start);
}

} // namespace vess::orbit::detail
