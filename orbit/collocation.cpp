// Orthogonal collocation for periodic orbits, with the linear algebra of its
// Newton steps.
//
// The Jacobian of the collocation equations is block bidiagonal (one block
// row of m n equations per interval, reading the interval's m + 1 nodes),
// closed by the periodicity rows and bordered by the period's and the
// parameter's columns and the phase and arclength rows. Its solves are
// condensed interval by interval: the LU of the block on an interval's own
// nodes 1..m (m n square) expresses them through its first node,
// x_{i+1} = Phi_i x_i + psi_i (T, q) + g_i, so the whole orbit follows from
// x(0) and (T, q), and the periodicity, phase and arclength rows leave one
// (n + 2)-square system. That costs m^3 n^3 per interval, linear in the mesh,
// and gives the monodromy at no extra cost: the product of the transfer
// matrices Phi_i is the derivative of the discretised flow over the period,
// so the Floquet multipliers are its eigenvalues. Chaining the transfer
// matrices is single shooting's recursion, exact to rounding for the orbits
// followed here (stable or moderately unstable: multipliers up to about
// 1e6 in modulus); a strongly unstable orbit would want the periodic Schur
// form or the global LU, which AUTO-07p pays for on every solve.
#include "orbit/collocation.hpp"

#include <algorithm>
#include <cmath>

namespace vess::orbit {

namespace detail {

class CollocationLinear final : public Linear {
public:
    // The local blocks of intervals i: rows m n, columns (m + 1) n then
    // the period's and the parameter's.
    CollocationLinear(Eigen::Index n, std::size_t m, std::vector<Mat> local, const Vec& phase_row)
        : n_(n), m_(static_cast<Eigen::Index>(m)), phase_(phase_row) {
        const std::size_t N = local.size();
        const Eigen::Index mn = m_ * n_;
        lu_.resize(N);
        E_.resize(N);
        F_.resize(N);
        A_.assign(N + 1, Mat());
        B_.assign(N + 1, Mat());
        A_[0] = Mat::Identity(n_, n_);
        B_[0] = Mat::Zero(n_, 2);
        for (std::size_t i = 0; i < N; ++i) {
            const Mat& L = local[i];
            lu_[i].compute(L.block(0, n_, mn, mn));
            E_[i] = lu_[i].solve(L.leftCols(n_));
            F_[i] = lu_[i].solve(L.rightCols(2));
            A_[i + 1] = -E_[i].bottomRows(n_) * A_[i];
            B_[i + 1] = -E_[i].bottomRows(n_) * B_[i] - F_[i].bottomRows(n_);
        }
        Vec row = Vec::Zero(phase_.size() + 2);
        row.head(phase_.size()) = phase_;
        border(row, phase_u0_, phase_theta_);
    }

    const Mat& monodromy() const { return A_.back(); }

    Vec solve(const Vec& row, const Vec& rhs) const override {
        const std::size_t N = lu_.size();
        const Eigen::Index mn = m_ * n_;
        std::vector<Vec> y(N), c(N + 1);
        c[0] = Vec::Zero(n_);
        for (std::size_t i = 0; i < N; ++i) {
            y[i] = lu_[i].solve(rhs.segment(static_cast<Eigen::Index>(i) * mn, mn));
            c[i + 1] = -E_[i].bottomRows(n_) * c[i] + y[i].tail(n_);
        }
        Vec su0, stheta;
        border(row, su0, stheta);
        const Eigen::Index per = static_cast<Eigen::Index>(N) * mn;
        Mat K(n_ + 2, n_ + 2);
        Vec k(n_ + 2);
        K.topLeftCorner(n_, n_) = Mat::Identity(n_, n_) - A_.back();
        K.topRightCorner(n_, 2) = -B_.back();
        k.head(n_) = rhs.segment(per, n_) + c.back();
        K.row(n_) << phase_u0_.transpose(), phase_theta_.transpose();
        k[n_] = rhs[per + n_] - constant(phase_, y, c);
        K.row(n_ + 1) << su0.transpose(), stheta.transpose();
        k[n_ + 1] = rhs[per + n_ + 1] - constant(row, y, c);
        const Vec s = K.partialPivLu().solve(k);
        const Vec theta = s.tail(2);
        Vec x(rhs.size());
        x.head(n_) = s.head(n_);
        x.tail(2) = theta;
        Vec u = s.head(n_);
        for (std::size_t i = 0; i < N; ++i) {
            const Vec X = y[i] - E_[i] * u - F_[i] * theta;
            x.segment((static_cast<Eigen::Index>(i) * m_ + 1) * n_, mn) = X;
            u = X.tail(n_);
        }
        return x;
    }

private:
    // A row over the unknowns as coefficients of x(0) and (T, q): the
    // nodes' affine dependence on them substituted.
    void border(const Vec& row, Vec& u0, Vec& theta) const {
        const Eigen::Index mn = m_ * n_;
        u0 = row.head(n_);
        theta = row.tail(2);
        for (std::size_t i = 0; i < lu_.size(); ++i) {
            const auto r = row.segment((static_cast<Eigen::Index>(i) * m_ + 1) * n_, mn);
            const Vec q = E_[i].transpose() * r;
            u0.noalias() -= A_[i].transpose() * q;
            theta.noalias() -= B_[i].transpose() * q + F_[i].transpose() * r;
        }
    }
    // The row's part that does not depend on x(0) and (T, q).
    double constant(const Vec& row, const std::vector<Vec>& y, const std::vector<Vec>& c) const {
        const Eigen::Index mn = m_ * n_;
        double s = 0;
        for (std::size_t i = 0; i < lu_.size(); ++i) {
            const auto r = row.segment((static_cast<Eigen::Index>(i) * m_ + 1) * n_, mn);
            s += r.dot(y[i]) - r.dot(E_[i] * c[i]);
        }
        return s;
    }

    Eigen::Index n_, m_;
    Vec phase_;
    std::vector<Eigen::PartialPivLU<Mat>> lu_;
    std::vector<Mat> E_, F_; // the local block's inverse times its first node's and (T, q)'s columns
    std::vector<Mat> A_, B_; // x_i = A_i x_0 + B_i (T, q) + ...
    Vec phase_u0_, phase_theta_;
};

} // namespace detail

namespace {

// Gauss-Legendre points and weights on [0, 1].
void gauss(std::size_t m, Vec& x, Vec& w) {
    x.resize(static_cast<Eigen::Index>(m));
    w.resize(static_cast<Eigen::Index>(m));
    for (std::size_t k = 0; k < m; ++k) {
        double t = std::cos(M_PI * (static_cast<double>(k) + 0.75) / (static_cast<double>(m) + 0.5));
        double dp = 1;
        for (int it = 0; it < 100; ++it) {
            double p0 = 1, p1 = t;
            for (std::size_t j = 2; j <= m; ++j) {
                const double p2 =
                    ((2.0 * static_cast<double>(j) - 1) * t * p1 - (static_cast<double>(j) - 1) * p0) /
                    static_cast<double>(j);
                p0 = p1;
                p1 = p2;
            }
            if (m == 1) p0 = 1;
            dp = static_cast<double>(m) * (t * p1 - p0) / (t * t - 1);
            const double dt = p1 / dp;
            t -= dt;
            if (std::abs(dt) < 1e-16) break;
        }
        const Eigen::Index i = static_cast<Eigen::Index>(m - 1 - k);
        x[i] = 0.5 * (1 + t);
        w[i] = 1.0 / ((1 - t * t) * dp * dp); // 2/((1-t^2) P'^2) halved onto [0, 1]
    }
}

// l_j(s) and l_j'(s) for the equidistant nodes j/m, j = 0..m.
void basis(std::size_t m, double s, Vec& l, Vec& d) {
    const Eigen::Index M = static_cast<Eigen::Index>(m);
    l.resize(M + 1);
    d.resize(M + 1);
    auto node = [m](Eigen::Index j) { return static_cast<double>(j) / static_cast<double>(m); };
    for (Eigen::Index j = 0; j <= M; ++j) {
        double lj = 1, dj = 0;
        for (Eigen::Index i = 0; i <= M; ++i) {
            if (i == j) continue;
            const double den = node(j) - node(i);
            dj = dj * (s - node(i)) / den + lj / den;
            lj *= (s - node(i)) / den;
        }
        l[j] = lj;
        d[j] = dj;
    }
}

} // namespace

Collocation::Collocation(System& system, std::size_t intervals, std::size_t degree,
                         std::optional<std::size_t> parameter)
    : system_(system), n_(static_cast<Eigen::Index>(system.dimension())),
      m_(std::max<std::size_t>(degree, 1)),
      nodes_(static_cast<Eigen::Index>(std::max<std::size_t>(intervals, 2) * m_ + 1)), p_(parameter) {
    const std::size_t N = std::max<std::size_t>(intervals, 2);
    mesh_.resize(N + 1);
    for (std::size_t i = 0; i <= N; ++i) mesh_[i] = static_cast<double>(i) / static_cast<double>(N);
    Vec x;
    gauss(m_, x, weights_);
    const Eigen::Index M = static_cast<Eigen::Index>(m_);
    lagrange_.resize(M, M + 1);
    derivative_.resize(M, M + 1);
    Vec l, d;
    for (Eigen::Index k = 0; k < M; ++k) {
        basis(m_, x[k], l, d);
        lagrange_.row(k) = l.transpose();
        derivative_.row(k) = d.transpose();
    }
    // The m-th derivative of l_j: m! / prod_{i != j} (s_j - s_i).
    highest_.resize(M + 1);
    double fact = 1;
    for (std::size_t k = 2; k <= m_; ++k) fact *= static_cast<double>(k);
    for (Eigen::Index j = 0; j <= M; ++j) {
        double den = 1;
        for (Eigen::Index i = 0; i <= M; ++i)
            if (i != j) den *= static_cast<double>(j - i) / static_cast<double>(M);
        highest_[j] = fact / den;
    }
}

Collocation::~Collocation() = default;

Vec Collocation::from_trajectory(const std::vector<double>& time, const std::vector<Vec>& states,
                                 double period, double parameter) {
    if (time.size() < 2 || time.size() != states.size())
        throw InputError("a collocation guess needs a trajectory of at least two states");
    Vec z(size());
    std::vector<Vec> f(states.size());
    for (std::size_t k = 0; k < states.size(); ++k) system_.rhs(time[k], states[k], f[k]);
    std::size_t k = 0;
    const std::size_t M = m_;
    for (std::size_t i = 0; i + 1 < mesh_.size(); ++i)
        for (std::size_t j = 0; j <= M; ++j) {
            if (i > 0 && j == 0) continue;
            const double tau =
                mesh_[i] + (mesh_[i + 1] - mesh_[i]) * static_cast<double>(j) / static_cast<double>(M);
            const double t = std::min(time[0] + tau * period, time.back());
            while (k + 2 < time.size() && time[k + 1] < t) ++k;
            const double h = time[k + 1] - time[k];
            const double s = std::clamp((t - time[k]) / h, 0.0, 1.0);
            const double h00 = (1 + 2 * s) * (1 - s) * (1 - s), h10 = s * (1 - s) * (1 - s);
            const double h01 = s * s * (3 - 2 * s), h11 = s * s * (s - 1);
            z.segment(static_cast<Eigen::Index>(i * M + j) * n_, n_) =
                h00 * states[k] + h10 * h * f[k] + h01 * states[k + 1] + h11 * h * f[k + 1];
        }
    z[period_index()] = period;
    z[period_index() + 1] = parameter;
    return z;
}

void Collocation::set_reference(const Vec& z) {
    reference_ = z.head(nodes_ * n_);
    // Gauss quadrature of x^T x_ref' over each interval (exact for the
    // polynomials' product): the row's entries at the interval's nodes.
    phase_row_ = Vec::Zero(nodes_ * n_);
    const Eigen::Index M = static_cast<Eigen::Index>(m_);
    for (std::size_t i = 0; i + 1 < mesh_.size(); ++i) {
        const Eigen::Index first = static_cast<Eigen::Index>(i) * M;
        for (Eigen::Index k = 0; k < M; ++k) {
            Vec dref = Vec::Zero(n_);
            for (Eigen::Index j = 0; j <= M; ++j)
                dref += derivative_(k, j) * reference_.segment((first + j) * n_, n_);
            for (Eigen::Index j = 0; j <= M; ++j)
                phase_row_.segment((first + j) * n_, n_) += weights_[k] * lagrange_(k, j) * dref;
        }
    }
}

void Collocation::evaluate(const Vec& z, Vec& G, bool jacobian) {
    const Eigen::Index M = static_cast<Eigen::Index>(m_);
    const Eigen::Index U = nodes_ * n_;
    const double T = z[U];
    if (!(T > 0)) throw SolverError("the period became " + number_text(T));
    if (p_) system_.set_parameter(*p_, z[U + 1]);
    G.resize(U + 1);
    std::vector<Mat> local;
    if (jacobian) local.assign(mesh_.size() - 1, Mat());
    Vec uk(n_), duk(n_), f(n_);
    for (std::size_t i = 0; i + 1 < mesh_.size(); ++i) {
        const double h = mesh_[i + 1] - mesh_[i];
        const Eigen::Index first = static_cast<Eigen::Index>(i) * M;
        const auto nodes = [&](Eigen::Index j) { return z.segment((first + j) * n_, n_); };
        if (jacobian) local[i].setZero(M * n_, (M + 1) * n_ + 2);
        for (Eigen::Index k = 0; k < M; ++k) {
            uk.setZero();
            duk.setZero();
            for (Eigen::Index j = 0; j <= M; ++j) {
                uk += lagrange_(k, j) * nodes(j);
                duk += derivative_(k, j) * nodes(j);
            }
            system_.rhs(0.0, uk, f);
            G.segment((first + k) * n_, n_) = duk - h * T * f;
            if (!jacobian) continue;
            Mat& L = local[i];
            const Mat J = system_.jacobian(0.0, uk);
            for (Eigen::Index j = 0; j <= M; ++j) {
                auto b = L.block(k * n_, j * n_, n_, n_);
                b = (-h * T * lagrange_(k, j)) * J;
                b.diagonal().array() += derivative_(k, j);
            }
            L.block(k * n_, (M + 1) * n_, n_, 1) = -h * f;
            if (p_)
                L.block(k * n_, (M + 1) * n_ + 1, n_, 1) =
                    -h * T * system_.parameter_derivative(0.0, uk, *p_);
        }
    }
    const Eigen::Index per = static_cast<Eigen::Index>(mesh_.size() - 1) * M * n_;
    G.segment(per, n_) = z.head(n_) - z.segment(U - n_, n_);
    G[per + n_] = phase_row_.dot(z.head(U) - reference_);
    if (jacobian) last_ = std::make_shared<detail::CollocationLinear>(n_, m_, std::move(local), phase_row_);
}

std::shared_ptr<const detail::Linear> Collocation::linear() const { return last_; }

const Mat& Collocation::monodromy() const {
    if (!last_) throw SolverError("no linearisation yet");
    return last_->monodromy();
}

void Collocation::orbit(const Vec& z, std::vector<double>& time, std::vector<Vec>& states) const {
    time.clear();
    states.clear();
    const double T = z[period_index()];
    for (std::size_t i = 0; i + 1 < mesh_.size(); ++i)
        for (std::size_t j = (i == 0 ? 0 : 1); j <= m_; ++j) {
            time.push_back(T * (mesh_[i] + (mesh_[i + 1] - mesh_[i]) * static_cast<double>(j) /
                                               static_cast<double>(m_)));
            states.push_back(node_block(z, i * m_ + j));
        }
}

Vec Collocation::at(const Vec& z, double tau) const {
    tau = std::clamp(tau, 0.0, 1.0);
    const std::size_t i = std::min<std::size_t>(
        static_cast<std::size_t>(std::upper_bound(mesh_.begin(), mesh_.end(), tau) - mesh_.begin()) - 1,
        mesh_.size() - 2);
    Vec l, d;
    basis(m_, (tau - mesh_[i]) / (mesh_[i + 1] - mesh_[i]), l, d);
    Vec x = Vec::Zero(n_);
    for (std::size_t j = 0; j <= m_; ++j) x += l[static_cast<Eigen::Index>(j)] * node_block(z, i * m_ + j);
    return x;
}

// The error estimate's density per interval: the (m+1)-th derivative from
// the jumps of the m-th (constant on each interval) across the mesh points,
// its (m+1)-th root, the states scaled by their largest magnitude.
std::vector<double> Collocation::error_density(const Vec& z) const {
    const std::size_t N = mesh_.size() - 1;
    Vec scale = Vec::Constant(n_, 1e-300);
    for (Eigen::Index g = 0; g < nodes_; ++g) scale = scale.cwiseMax(z.segment(g * n_, n_).cwiseAbs());
    std::vector<Vec> D(N);
    for (std::size_t i = 0; i < N; ++i) {
        const double h = mesh_[i + 1] - mesh_[i];
        D[i] = Vec::Zero(n_);
        for (std::size_t j = 0; j <= m_; ++j)
            D[i] += highest_[static_cast<Eigen::Index>(j)] * node_block(z, i * m_ + j);
        D[i] = D[i].cwiseQuotient(scale) / std::pow(h, static_cast<double>(m_));
    }
    std::vector<double> jump(N); // at mesh point i, between intervals i-1 and i (periodic)
    for (std::size_t i = 0; i < N; ++i) {
        const std::size_t b = (i + N - 1) % N;
        const double hb = mesh_[b + 1] - mesh_[b], hi = mesh_[i + 1] - mesh_[i];
        jump[i] = (D[i] - D[b]).norm() / (0.5 * (hb + hi));
    }
    std::vector<double> phi(N);
    double mean = 0;
    for (std::size_t i = 0; i < N; ++i) {
        phi[i] = std::pow(0.5 * (jump[i] + jump[(i + 1) % N]), 1.0 / static_cast<double>(m_ + 1));
        mean += phi[i] / static_cast<double>(N);
    }
    for (double& p : phi) p += 0.02 * mean + 1e-300;
    return phi;
}

double Collocation::imbalance(const Vec& z) const {
    const std::vector<double> phi = error_density(z);
    double total = 0, most = 0;
    for (std::size_t i = 0; i < phi.size(); ++i) {
        const double e = phi[i] * (mesh_[i + 1] - mesh_[i]);
        total += e;
        most = std::max(most, e);
    }
    return most * static_cast<double>(phi.size()) / total;
}

void Collocation::adapt(Vec& z, Vec* tangent) {
    const std::vector<double> phi = error_density(z);
    const std::size_t N = phi.size();
    std::vector<double> F(N + 1, 0.0);
    for (std::size_t i = 0; i < N; ++i) F[i + 1] = F[i] + phi[i] * (mesh_[i + 1] - mesh_[i]);
    std::vector<double> mesh(N + 1);
    mesh[0] = 0;
    mesh[N] = 1;
    std::size_t i = 0;
    for (std::size_t k = 1; k < N; ++k) {
        const double target = F[N] * static_cast<double>(k) / static_cast<double>(N);
        while (i + 1 < N && F[i + 1] < target) ++i;
        mesh[k] = mesh_[i] + (target - F[i]) / (F[i + 1] - F[i]) * (mesh_[i + 1] - mesh_[i]);
    }
    auto remap = [&](const Vec& v) { return on_mesh(v, mesh); };
    const Vec znew = remap(z);
    Vec tnew;
    if (tangent) tnew = remap(*tangent);
    // The reference moves onto the new mesh too.
    Vec ref;
    if (reference_.size() == nodes_ * n_) {
        Vec r = z;
        r.head(nodes_ * n_) = reference_;
        ref = remap(r);
    }
    mesh_ = mesh;
    z = znew;
    if (tangent) *tangent = tnew;
    if (ref.size()) set_reference(ref);
}

Vec Collocation::on_mesh(const Vec& z, const std::vector<double>& mesh) const {
    Vec out = z;
    for (std::size_t a = 0; a + 1 < mesh.size(); ++a)
        for (std::size_t j = (a == 0 ? 0 : 1); j <= m_; ++j) {
            const double tau =
                mesh[a] + (mesh[a + 1] - mesh[a]) * static_cast<double>(j) / static_cast<double>(m_);
            out.segment(static_cast<Eigen::Index>(a * m_ + j) * n_, n_) = at(z, tau);
        }
    return out;
}

// Damped: a step is halved, down to 1/64 of it, until it reduces the
// residual (its 2-norm) or passes the natural monotonicity test (the next
// Newton correction from there, taken with this step's linearisation, is
// smaller than the step); the iteration fails when no fraction does. From a
// guess far off the orbit the full step overshoots where the flow contracts
// hard, and Newton wanders off. Near the orbit every full step reduces the
// residual, so the damping costs nothing there: each trial is evaluated
// with its linearisation, which the next step uses.
bool Collocation::solve(Vec& z, double tolerance, std::size_t max_iterations) {
    Vec G;
    auto evaluated = [&](const Vec& at) {
        try {
            evaluate(at, G, true);
        } catch (const SolverError&) {
            return false;
        }
        return G.allFinite();
    };
    if (!evaluated(z)) return false;
    double residual = G.norm();
    const Eigen::Index N = z.size();
    Vec row = Vec::Zero(N);
    row[N - 1] = 1;
    Vec rhs(N), trial;
    auto correction = [&](const detail::CollocationLinear& linear) {
        rhs.head(N - 1) = -G;
        rhs[N - 1] = 0;
        return linear.solve(row, rhs);
    };
    for (std::size_t it = 0; it < max_iterations; ++it) {
        const std::shared_ptr<const detail::CollocationLinear> here = last_;
        const Vec dz = correction(*here);
        if (!dz.allFinite()) return false;
        const double size = dz.norm();
        const double step = dz.lpNorm<Eigen::Infinity>(), scale = 1 + (z + dz).lpNorm<Eigen::Infinity>();
        // A step below the tolerance is the last, and one below a millionth
        // of the unknowns is in Newton's local reach, where rounding rather
        // than an overshoot decides whether the residual falls: both are
        // taken whole.
        const bool last = step < tolerance * scale, whole = step < 1e-6 * scale;
        for (double lambda = 1;; lambda /= 2) {
            if (lambda < 1.0 / 64) return false;
            trial = z + lambda * dz;
            const bool finite = evaluated(trial);
            if (whole) {
                if (!finite) return false;
                break;
            }
            if (!finite) continue;
            if (G.norm() < residual) break;
            const Vec next = correction(*here);
            if (next.allFinite() && next.norm() < size) break;
        }
        z = trial;
        if (last) return true;
        residual = G.norm();
    }
    return false;
}

} // namespace vess::orbit
