#include "orbit/equilibrium.hpp"

#include "orbit/detail/common.hpp"
#include "orbit/detail/continuation.hpp"

#include <cmath>

namespace vess::orbit {

namespace {

void require_constant_light(const System& system) {
    if (system.light().period) throw InputError("equilibria need constant light (the light cycles)");
}

} // namespace

Equilibrium find_equilibrium(System& system, const Vec& guess, double tolerance) {
    require_constant_light(system);
    Equilibrium e;
    Vec x = guess, f;
    for (std::size_t it = 0; it < 50; ++it) {
        system.rhs(0.0, x, f);
        const Mat J = system.jacobian(0.0, x);
        const Vec dx = J.partialPivLu().solve(-f);
        if (!dx.allFinite()) break;
        // Damped when the full step would leave the region where f shrinks.
        double lambda = 1.0;
        Vec xn = x + dx, fn;
        system.rhs(0.0, xn, fn);
        while (fn.allFinite() && fn.norm() > f.norm() && lambda > 1e-3 && it < 5) {
            lambda /= 2;
            xn = x + lambda * dx;
            system.rhs(0.0, xn, fn);
        }
        x = xn;
        e.iterations = it + 1;
        if (lambda == 1.0 && dx.lpNorm<Eigen::Infinity>() < tolerance * (1.0 + x.lpNorm<Eigen::Infinity>())) {
            e.state = x;
            e.jacobian = system.jacobian(0.0, x);
            e.eigenvalues = detail::eigenvalues(e.jacobian, false);
            e.stable = e.eigenvalues.front().real() < 0;
            return e;
        }
    }
    throw SolverError("Newton on the equilibrium did not converge in 50 iterations");
}

Vec run_mean(System& system, const Vec& x0, double hours, double skip) {
    const FlowResult r = system.trajectory(0.0, skip + hours, x0, 1e-6);
    // The time average by the trapezoidal rule over [skip, skip + hours].
    Vec sum = Vec::Zero(x0.size());
    double total = 0;
    for (std::size_t k = 1; k < r.time.size(); ++k) {
        const double a = std::max(r.time[k - 1], skip), b = r.time[k];
        if (b <= a) continue;
        sum += 0.5 * (b - a) * (r.states[k - 1] + r.states[k]);
        total += b - a;
    }
    return total > 0 ? Vec(sum / total) : r.states.back();
}

Branch continue_equilibria(System& system, const Vec& start, const ContinuationOptions& options) {
    require_constant_light(system);
    const std::size_t p = system.parameter_index(options.parameter);
    if (system.period_index() == p || system.light_length_index() == p)
        throw InputError(options.parameter +
                         " is a value of the light cycle: equilibria are in constant light");
    const Eigen::Index n = static_cast<Eigen::Index>(system.dimension());
    const auto outputs = detail::reported_outputs(system, options.outputs);

    detail::Problem pr;
    pr.evaluate = [&](const Vec& z, Vec& G, Mat* DG) {
        system.set_parameter(p, z[n]);
        const Vec x = z.head(n);
        system.rhs(0.0, x, G);
        if (DG) {
            DG->resize(n, n + 1);
            DG->leftCols(n) = system.jacobian(0.0, x);
            DG->col(n) = system.parameter_derivative(0.0, x, p);
        }
    };
    pr.describe = [&](const Vec& z, const Mat& DG) {
        BranchPoint b;
        b.state = z.head(n);
        b.multipliers = detail::eigenvalues(DG.leftCols(n), false);
        b.max_multiplier = b.multipliers.front().real();
        b.stable = b.max_multiplier < 0;
        system.set_parameter(p, z[n]);
        detail::output_range(system, outputs, {0.0}, {b.state}, b.output_min, b.output_max);
        return b;
    };
    pr.test_labels = {Label::LP, Label::HB};
    pr.branch_points = true;
    pr.tests = [n](const BranchPoint& b, const Vec& v) {
        // The real part of the complex pair nearest the imaginary axis (a
        // change of which pair is nearest may change its sign too: the
        // located point is checked).
        double hopf = 1.0;
        for (const auto& l : b.multipliers)
            if (l.imag() > 1e-10 * std::max(1.0, std::abs(l)) && std::abs(l.real()) < std::abs(hopf))
                hopf = l.real();
        return std::vector<double>{v[n], hopf};
    };

    // A located HB has a pair on the axis (a pair leaving the real axis
    // changes the product's sign too), its frequency kept; a located LP or
    // BP a real eigenvalue at 0.
    pr.validate = [](BranchPoint& pt) {
        const std::complex<double>* best = nullptr;
        for (const auto& l : pt.multipliers) {
            if (pt.label == Label::HB ? l.imag() > 0 : l.imag() == 0.0)
                if (!best || std::abs(l.real()) < std::abs(best->real())) best = &l;
        }
        if (!best) return false;
        if (pt.label == Label::HB && std::abs(best->real()) > 1e-6 * std::max(1.0, std::abs(*best)))
            return false;
        // A branch point has a real eigenvalue at 0 (on the eigenvalues' scale).
        if (pt.label == Label::BP &&
            std::abs(best->real()) > 1e-5 * std::max(1.0, std::abs(pt.multipliers.back())))
            return false;
        pt.critical = *best;
        return true;
    };
    const double p0 = system.parameter(p);
    Vec z(n + 1);
    z.head(n) = start;
    z[n] = p0;
    Branch b = detail::continue_branch(pr, z, options, Kind::equilibrium, options.parameter);
    b.outputs = detail::output_names(system, outputs);
    system.set_parameter(p, p0);
    return b;
}

} // namespace vess::orbit
