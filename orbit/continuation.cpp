#include "orbit/detail/continuation.hpp"

#include <algorithm>
#include <cmath>

namespace vess::orbit::detail {

namespace {

Vec weights_of(const Problem& p, Eigen::Index n) {
    if (p.weights.size() == n) return p.weights;
    return Vec::Ones(n);
}

double wdot(const Vec& w, const Vec& a, const Vec& b) {
    return (w.array().square() * a.array() * b.array()).sum();
}

} // namespace

namespace {

// The bordered matrix of a Newton step and its right-hand side.
Mat bordered(const Mat& DG, const Vec& w, const Vec& v, bool fixed) {
    const Eigen::Index N = DG.cols();
    if (fixed) return DG.leftCols(N - 1);
    Mat A(N, N);
    A.topRows(N - 1) = DG;
    A.row(N - 1) = (w.array().square() * v.array()).matrix().transpose();
    return A;
}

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

} // namespace

Newton correct(const Problem& problem, const Vec& guess, const Vec& z0, const Vec& v, double ds,
               double tolerance, std::size_t max_iterations, const Mat* chord) {
    const Eigen::Index N = guess.size();
    const bool fixed = std::isnan(ds);
    const Vec w = weights_of(problem, N);
    auto size_of = [&](const Vec& dz, const Vec& z) {
        return dz.lpNorm<Eigen::Infinity>() / (1.0 + z.lpNorm<Eigen::Infinity>());
    };
    Vec G;
    if (chord) {
        Newton r;
        r.z = guess;
        const Eigen::PartialPivLU<Mat> lu(bordered(*chord, w, v, fixed));
        double last = std::numeric_limits<double>::infinity();
        try {
            for (std::size_t it = 0; it < 3 * max_iterations; ++it) {
                problem.evaluate(r.z, G, nullptr);
                if (!G.allFinite()) break;
                const Vec dz = step_of(lu, G, w, v, r.z, z0, ds, fixed);
                if (!dz.allFinite()) break;
                r.z += dz;
                r.iterations = it + 1;
                const double step = size_of(dz, r.z);
                if (step < tolerance) {
                    problem.evaluate(r.z, G, &r.DG);
                    r.converged = G.allFinite() && r.DG.allFinite();
                    if (r.converged) return r;
                    break;
                }
                if (it >= 1 && step > 0.5 * last) break;
                last = step;
            }
        } catch (const SolverError&) {}
    }
    Newton r;
    r.z = guess;
    Mat DG;
    double last_step = std::numeric_limits<double>::infinity();
    for (std::size_t it = 0; it < max_iterations; ++it) {
        try {
            problem.evaluate(r.z, G, &DG);
        } catch (const SolverError&) {
            return r;
        }
        if (!G.allFinite() || !DG.allFinite()) return r;
        const Eigen::PartialPivLU<Mat> lu(bordered(DG, w, v, fixed));
        const Vec dz = step_of(lu, G, w, v, r.z, z0, ds, fixed);
        if (!dz.allFinite()) return r;
        r.z += dz;
        r.DG = DG;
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

namespace {

struct Point {
    Vec z, v; // unknowns, unit tangent (weighted)
    Mat DG;
    BranchPoint described;
    std::vector<double> tests;
};

} // namespace

Branch continue_branch(const Problem& problem, const Vec& z_start, const ContinuationOptions& options,
                       Kind kind, const std::string& parameter) {
    Branch branch;
    branch.kind = kind;
    branch.parameter = parameter;
    const Eigen::Index N = z_start.size();
    const Vec w = weights_of(problem, N);
    auto wnormalise = [&](Vec v) { return Vec(v / std::sqrt(wdot(w, v, v))); };
    auto in_range = [&](double p) { return p >= options.min && p <= options.max; };
    auto finish = [&](Status s, std::string why) {
        branch.status = s;
        branch.message = std::move(why);
        if (!branch.points.empty() && branch.points.back().label == Label::none)
            branch.points.back().label = Label::EP;
        return branch;
    };

    if (!(options.min < options.max))
        throw InputError("empty or reversed range for " + quote_input(parameter));
    if (!in_range(z_start[N - 1]))
        throw InputError("the start's " + parameter + "=" + number_text(z_start[N - 1]) +
                         " lies outside the range [" + number_text(options.min) + ", " +
                         number_text(options.max) + "]");

    // The first point with the parameter held, then the tangent from the
    // parameter's direction.
    Newton first = correct(problem, z_start, z_start, Vec(), kNaN, options.newton_tolerance, 20);
    if (!first.converged) return finish(Status::not_converging, "Newton did not converge at the start");
    Point cur;
    cur.z = first.z;
    if (problem.accepted) problem.accepted(cur.z);
    Vec Gtmp;
    problem.evaluate(cur.z, Gtmp, &cur.DG);
    Vec e = Vec::Zero(N);
    e[N - 1] = options.direction >= 0 ? 1.0 : -1.0;
    cur.v = wnormalise(tangent(cur.DG, e));
    if (cur.v[N - 1] * e[N - 1] < 0) cur.v = -cur.v;
    auto describe = [&](Point& p) {
        p.described = problem.describe(p.z, p.DG);
        p.described.parameter = p.z[N - 1];
        p.described.kind = kind;
        p.tests = problem.tests ? problem.tests(p.described, p.v) : std::vector<double>{};
    };
    describe(cur);
    branch.points.push_back(cur.described);
    branch.points.back().label = Label::EP;
    if (options.progress) options.progress(branch.points.back(), branch.points.size());

    const Vec z_first = cur.z;
    double ds = options.ds;
    std::size_t regular = 1;
    while (regular < options.max_points) {
        if (options.cancel && options.cancel->load()) return finish(Status::cancelled, "cancelled");
        Point next;
        Newton nw;
        for (;;) {
            nw =
                correct(problem, cur.z + ds * cur.v, cur.z, cur.v, ds, options.newton_tolerance, 10, &cur.DG);
            if (nw.converged) break;
            ds /= 2;
            if (ds < options.ds_min)
                return finish(Status::not_converging, "Newton did not converge beyond " + parameter + "=" +
                                                          number_text(cur.z[N - 1]) +
                                                          " at the smallest step");
        }
        next.z = nw.z;
        next.DG = nw.DG;
        next.v = wnormalise(tangent(next.DG, cur.v));
        if (wdot(w, next.v, cur.v) < 0) next.v = -next.v;
        // A step past an end of the range is cut back onto it: the branch
        // ends exactly there.
        bool at_end = false;
        if (!in_range(next.z[N - 1])) {
            const double bound = next.z[N - 1] > options.max ? options.max : options.min;
            const double theta = (bound - cur.z[N - 1]) / (next.z[N - 1] - cur.z[N - 1]);
            Vec guess = cur.z + theta * (next.z - cur.z);
            guess[N - 1] = bound;
            const Newton end =
                correct(problem, guess, guess, Vec(), kNaN, options.newton_tolerance, 10, &cur.DG);
            if (!end.converged) return finish(Status::completed, "reached the end of the range");
            next.z = end.z;
            next.DG = end.DG;
            next.v = wnormalise(tangent(next.DG, cur.v));
            if (wdot(w, next.v, cur.v) < 0) next.v = -next.v;
            at_end = true;
        }
        describe(next);

        // Special points between cur and next: sign changes, each located
        // along the arclength from cur.
        if (options.locate) {
            std::vector<BranchPoint> located;
            for (std::size_t k = 0; k < next.tests.size() && k < cur.tests.size(); ++k) {
                const double a0 = cur.tests[k], b0 = next.tests[k];
                if (!(a0 * b0 < 0)) continue;
                if (problem.crossing && !problem.crossing(k, cur.described, next.described)) continue;
                double sa = 0, sb = ds, fa = a0, fb = b0;
                Point found = next;
                bool ok = false;
                int side = 0;
                for (int it = 0; it < 60; ++it) {
                    double s = (sa * fb - sb * fa) / (fb - fa);
                    if (!(s > sa && s < sb)) s = 0.5 * (sa + sb);
                    Newton m = correct(problem, cur.z + s * cur.v, cur.z, cur.v, s, options.newton_tolerance,
                                       15, &cur.DG);
                    if (!m.converged) break;
                    Point q;
                    q.z = m.z;
                    q.DG = m.DG;
                    q.v = wnormalise(tangent(q.DG, cur.v));
                    describe(q);
                    const double fq = q.tests[k];
                    found = q;
                    ok = true;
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
                    const double pa = (cur.z + sa * cur.v)[N - 1], pb = (cur.z + sb * cur.v)[N - 1];
                    const double scale = std::max(std::abs(q.z[N - 1]), 1e-12);
                    if (fq == 0.0 ||
                        (std::abs(pb - pa) < options.locate_tolerance * scale && (sb - sa) < 1e-3 * ds))
                        break;
                    if (sb - sa < 1e-14 * std::max(1.0, ds)) break;
                }
                if (!ok) continue;
                BranchPoint& b = found.described;
                b.label = problem.test_labels[k];
                if (problem.validate && !problem.validate(b)) continue;
                bool twice = false;
                for (const auto& o : located)
                    twice =
                        twice || (o.label == b.label && std::abs(o.parameter - b.parameter) <=
                                                            1e-6 * std::max(std::abs(b.parameter), 1e-12));
                if (!twice) located.push_back(b);
            }
            // In the order met along the step.
            const double dir = next.z[N - 1] - cur.z[N - 1];
            std::sort(located.begin(), located.end(),
                      [dir](const auto& a, const auto& b) { return (a.parameter - b.parameter) * dir < 0; });
            for (auto& b : located) {
                branch.points.push_back(b);
                if (options.progress) options.progress(branch.points.back(), branch.points.size());
            }
        }

        branch.points.push_back(next.described);
        ++regular;
        if (options.progress) options.progress(branch.points.back(), branch.points.size());
        if (at_end) return finish(Status::completed, "reached the end of the range");
        std::string why;
        if (problem.stop && problem.stop(next.z, next.described, why)) return finish(Status::completed, why);
        if (regular > 10 && std::sqrt(wdot(w, next.z - z_first, next.z - z_first)) < 0.5 * ds)
            return finish(Status::closed, "the branch came back to its first point");
        if (nw.iterations <= 4)
            ds = std::min(ds * 1.5, options.ds_max);
        else if (nw.iterations >= 10)
            ds = std::max(ds / 2, options.ds_min);
        cur = std::move(next);
        if (problem.accepted) problem.accepted(cur.z);
    }
    return finish(Status::completed, "reached the largest number of points");
}

} // namespace vess::orbit::detail
