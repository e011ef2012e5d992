// The NDF integrator: orders 1 to 5 in backward-difference form with
// quasi-constant step size, simplified Newton iterations on a reused
// finite-difference Jacobian, local error control and step/order selection.
//
// The Jacobian lives across steps, breakpoint restarts included, until the
// iteration fails with it; a change of h or order only refactors the
// iteration matrix, and a convergence rate is trusted only with the matrix
// it was measured with.
#include "solver/ndf.hpp"

#include "runtime/error.hpp"
#include "solver/dense_lu.hpp"
#include "solver/fd_jacobian.hpp"
#include "solver/ode15s.hpp"
#include "solver/sensitivity.hpp"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <limits>
#include <memory>
#include <string>
#include <vector>

namespace vess::ndf {

const Coefficients& coefficients() {
    static const Coefficients c = [] {
        Coefficients r;
        const double kappa[kMaxOrder + 1] = {0.0, -0.1850, -1.0 / 9.0, -0.0823, -0.0415, 0.0};
        double g = 0.0;
        for (int k = 1; k <= kMaxOrder; ++k) {
            g += 1.0 / k;
            r.kappa[k] = kappa[k];
            r.gamma[k] = g;
            r.alpha[k] = (1.0 - kappa[k]) * g;
            r.error[k] = kappa[k] * g + 1.0 / (k + 1);
        }
        return r;
    }();
    return c;
}

void rescale(Eigen::MatrixXd& dif, int k, double rho) {
    if (rho == 1.0 || k < 1) return;
    // R(i,j) = prod_{m=1..i} (m - 1 - j rho) / m; U is R at rho = 1.
    double R[kMaxOrder][kMaxOrder];
    double U[kMaxOrder][kMaxOrder];
    for (int j = 0; j < k; ++j) {
        double r = 1.0, u = 1.0;
        for (int i = 0; i < k; ++i) {
            const double m = i + 1;
            r *= (m - 1.0 - (j + 1) * rho) / m;
            u *= (m - 1.0 - (j + 1)) / m;
            R[i][j] = r;
            U[i][j] = u;
        }
    }
    double RU[kMaxOrder][kMaxOrder];
    for (int i = 0; i < k; ++i)
        for (int j = 0; j < k; ++j) {
            double s = 0.0;
            for (int m = 0; m < k; ++m) s += R[i][m] * U[m][j];
            RU[i][j] = s;
        }
    const Eigen::Index n = dif.rows();
    double row[kMaxOrder];
    for (Eigen::Index r = 0; r < n; ++r) {
        for (int j = 0; j < k; ++j) row[j] = dif(r, j);
        for (int j = 0; j < k; ++j) {
            double s = 0.0;
            for (int m = 0; m < k; ++m) s += row[m] * RU[m][j];
            dif(r, j) = s;
        }
    }
}

namespace {

constexpr double kEps = std::numeric_limits<double>::epsilon();
constexpr double kInf = std::numeric_limits<double>::infinity();
constexpr int kMaxNewton = 4;
// A sensitivity column's iterations with products before its exact solve.
constexpr int kMaxSensitivityIterations = 6;

// The distance from |t| to the next larger double.
double spacing(double t) {
    const double a = std::fabs(t);
    return std::nextafter(a, kInf) - a;
}

std::string number(double v, const char* format = "%.6g") {
    char buf[64];
    std::snprintf(buf, sizeof buf, format, v);
    return buf;
}

// max_i |v_i w_i|, NaN when any product is NaN. The maximum is taken in
// order as m := (m > a ? m : a) from m = 0, the form SSE's maxsd computes,
// so the loop has no branch; that form lets a later product replace a NaN,
// so a NaN is noted apart.
double weighted_norm(const Eigen::VectorXd& v, const Eigen::VectorXd& w) {
    double m = 0.0;
    bool nan = false;
    for (Eigen::Index i = 0; i < v.size(); ++i) {
        const double a = std::fabs(v[i] * w[i]);
        m = m > a ? m : a;
        nan |= a != a;
    }
    return nan ? std::numeric_limits<double>::quiet_NaN() : m;
}

// Whether x is neither infinite nor NaN, without a branch.
inline bool finite(double x) { return std::fabs(x) <= std::numeric_limits<double>::max(); }

// max_i |v_i w_i| as weighted_norm takes it, and in `all_finite` whether
// every entry of v is finite: one pass for both. The maximum means nothing
// when an entry is not finite (a NaN is not kept).
double weighted_norm_if_finite(const Eigen::VectorXd& v, const Eigen::VectorXd& w, bool& all_finite) {
    double m = 0.0;
    bool ok = true;
    for (Eigen::Index i = 0; i < v.size(); ++i) {
        ok &= finite(v[i]);
        const double a = std::fabs(v[i] * w[i]);
        m = m > a ? m : a;
    }
    all_finite = ok;
    return m;
}

// Whether every entry of v is finite.
bool all_finite(const Eigen::VectorXd& v) {
    bool ok = true;
    for (Eigen::Index i = 0; i < v.size(); ++i) ok &= finite(v[i]);
    return ok;
}

// Index of the first non-finite entry, or -1.
Eigen::Index first_non_finite(const Eigen::VectorXd& v) {
    for (Eigen::Index i = 0; i < v.size(); ++i)
        if (!std::isfinite(v[i])) return i;
    return -1;
}

// The Jacobian is renewed before a step, although the iteration has not
// failed with it, once it has served this many accepted steps: a fresh one
// lets the iteration converge in one solve far more often than it costs
// (measured on the stiff set and the bundled example against renewing it
// only after a failure).
constexpr std::size_t kJacobianMaxAge = 30;

// The least contraction rate the first iteration may assume. A rate far
// below it was measured while J was close to the Jacobian of that step (a
// fresh J converges almost at once); it does not bound the rate at the
// steps after it, where the same J is older, and the iteration is not
// measured again as long as its first correction is accepted. Trusted as
// it is, such a rate let first corrections pass that were off by up to 7
// times RelTol (HIRES, OREGO); with this floor no accepted iterate of the
// stiff set is off by more than 0.35 times RelTol.
constexpr double kMinFirstRate = 0.01;

// The sensitivities of one integration: S at the last accepted point, the
// backward differences of each column, the derivatives J and B at the
// point of the latest corrector, and the corrector's work arrays. Sized
// once.
struct SensWork {
    SensWork(const SensitivityProblem& p, Eigen::Index n, double rtol, double atol)
        : problem(p), m(p.initial.cols()), S(p.initial), pred(n, m), psi(n, m), d(n, m), J(n, n), B(n, m),
          winv(n, m), thr(m), r(n), v(n), base(n), fbase(n), rr(n, m), converged(static_cast<std::size_t>(m)),
          oldnrm(m), minnrm(m), lu(n) {
        active.reserve(static_cast<std::size_t>(m));
        dif.assign(static_cast<std::size_t>(m), Eigen::MatrixXd::Zero(n, kMaxOrder + 2));
        J.setZero();
        B.setZero();
        for (Eigen::Index j = 0; j < m; ++j)
            thr[j] = (p.abstol.empty() ? atol : p.abstol[static_cast<std::size_t>(j)]) / rtol;
    }
    const SensitivityProblem& problem;
    Eigen::Index m;
    Eigen::MatrixXd S;
    std::vector<Eigen::MatrixXd> dif;
    Eigen::MatrixXd pred, psi, d, J, B, winv;
    Eigen::VectorXd thr, r, v, base, fbase; // base, fbase: the products' point and f there
    // The iterations with products: the columns' corrections, which still
    // iterate and which converged, their last norms and rounding floors.
    Eigen::MatrixXd rr;
    std::vector<Eigen::Index> active;
    std::vector<bool> converged;
    Eigen::VectorXd oldnrm, minnrm;
    DenseLU lu;
    double err = 0.0; // scaled local error of the latest corrector
};

// The state of one integration: the last accepted point, the backward
// differences, the Jacobian and the factored iteration matrix, and the
// Newton iteration. Every work array is sized once; a step allocates
// nothing.
class Integrator {
public:
    Integrator(const ModelFunction& f, Eigen::Index n, double rtol, double atol,
               const DependencePattern& pattern, OdeStats& stats)
        : y(n), f_at_t(n), dif(n, kMaxOrder + 2), f_(f), n_(n), rtol_(rtol), threshold_(atol / rtol),
          stats_(stats), jac_(f, n, atol, pattern, stats), lu_(n), pred_(n), psi_(n), d_(n), del_(n), fw_(n),
          winv_(n), ynew_(n), ywork_(n) {
        dif.setZero();
        jac_masks_.cols.reserve(static_cast<std::size_t>(n));
    }

    // The point of the last accepted step and the model's derivative there
    // (current only when f_current).
    double t = 0.0;
    double tdir = 1.0;
    Eigen::VectorXd y;
    Eigen::VectorXd f_at_t;
    bool f_current = false;
    // Backward differences 1..k+2 at spacing dif_h, as columns.
    Eigen::MatrixXd dif;
    double dif_h = 0.0;
    int k = 1;
    double absh = 0.0;
    double err = 0.0;         // scaled local error of the last converged attempt
    bool j_current = false;   // J formed at the current (t, y)
    SensWork* sens = nullptr; // the sensitivities, or none

    void eval(double tt, const Eigen::VectorXd& yy, Eigen::VectorXd& out) {
        ++stats_.evaluations;
        f_(tt, std::span<const double>(yy.data(), static_cast<std::size_t>(n_)),
           std::span<double>(out.data(), static_cast<std::size_t>(n_)));
    }

    // f_at_t := f(t, y), checked, unless it is already.
    void evaluate_at_point() {
        if (f_current) return;
        eval(t, y, f_at_t);
        f_current = true;
        const Eigen::Index i = first_non_finite(f_at_t);
        if (i >= 0)
            throw SolverError(
                "ode15s: the model returned a non-finite derivative at t = " + number(t, "%.15g") +
                ": equation " + std::to_string(i + 1) + " gives " + number(f_at_t[i]) + ".");
    }

    // A new Jacobian at (t, y); the iteration matrix is then out of date.
    void form_jacobian() {
        evaluate_at_point();
        jac_.form(t, y, f_at_t);
        jac_masks_.of(jac_.matrix());
        j_current = true;
        have_j_ = true;
        jac_age_ = 0;
        factored_absh_ = -1.0;
        rate_j_changed_ = true;
    }

    // M = I - c J, factored; c = h / alpha_k for the current absh and k.
    void factor() {
        c_ = tdir * absh / coefficients().alpha[k];
        lu_ok_ = lu_.factor_shifted(jac_.matrix(), c_, &jac_masks_);
        ++stats_.lu_factorisations;
        factored_absh_ = absh;
        factored_k_ = k;
        carry_rate();
    }

    // The contraction rate of the iteration measured with the previous M
    // bounds the one with the new M only if J is the same: the part of the
    // rate that J's error makes grows with c, so the rate is carried scaled
    // by the growth of c, and forgotten once that leaves it near 1 or when
    // J has changed. A rate not carried must be measured again (at least two
    // iterations) before the iteration may stop after one.
    void carry_rate() {
        if (!have_rate_) return;
        if (rate_j_changed_) {
            have_rate_ = false;
            return;
        }
        rate_ *= std::max(1.0, c_ / rate_c_);
        rate_c_ = c_;
        if (rate_ > 0.9) have_rate_ = false;
    }

    bool factored_for_current_step() const { return factored_absh_ == absh && factored_k_ == k; }

    // Whether to form J afresh at (t, y) before the coming step although
    // the iteration did not fail with the one in use.
    bool jacobian_is_stale() const {
        if (!have_j_) return true;
        if (j_current) return false;
        return jac_age_ >= kJacobianMaxAge;
    }

    // Brings the differences to the spacing absh (the first k of them).
    void respace() {
        if (absh != dif_h) {
            rescale(dif, k, absh / dif_h);
            if (sens)
                for (Eigen::MatrixXd& D : sens->dif) rescale(D, k, absh / dif_h);
            dif_h = absh;
        }
    }

    // One corrector solve for the step to tnew, the model evaluated at teval
    // (the step's end unless the step ends on a jump). Returns false on a
    // Newton failure; otherwise d_ holds the correction and err the error.
    bool newton(double teval) {
        const auto& co = coefficients();
        pred_ = y;
        psi_.setZero();
        for (int j = 0; j < k; ++j) {
            pred_ += dif.col(j);
            psi_ += co.gamma[j + 1] * dif.col(j);
        }
        psi_ *= 1.0 / co.alpha[k];
        for (Eigen::Index i = 0; i < n_; ++i)
            winv_[i] = 1.0 / std::max({std::fabs(y[i]), std::fabs(pred_[i]), threshold_});
        d_.setZero();
        if (!lu_ok_) return false;

        const double minnrm = 100.0 * kEps * weighted_norm(pred_, winv_);
        double oldnrm = 0.0;
        for (int iter = 1; iter <= kMaxNewton; ++iter) {
            ynew_ = pred_ + d_;
            ++stats_.newton_iterations;
            eval(teval, ynew_, fw_);
            if (!all_finite(fw_)) return false;
            del_ = c_ * fw_ - psi_ - d_;
            lu_.solve_in_place(del_);
            bool del_finite = true;
            const double newnrm = weighted_norm_if_finite(del_, winv_, del_finite);
            if (!del_finite) return false;
            d_ += del_;
            if (newnrm <= minnrm) {
                // Converged to rounding: the contraction seen is still a
                // measured rate for the steps to come.
                if (iter > 1 && newnrm <= 0.9 * oldnrm) measured_rate(newnrm / oldnrm);
                return converged();
            }
            if (iter == 1) {
                // Only a rate measured with this M may end the iteration now,
                // and no smaller than kMinFirstRate.
                if (have_rate_) {
                    const double rate = std::max(rate_, kMinFirstRate);
                    const double errit = newnrm * rate / (1.0 - rate);
                    if (errit <= 0.05 * rtol_) return converged();
                } else {
                    rate_ = 0.0;
                }
            } else if (newnrm > 0.9 * oldnrm) {
                return false; // diverging, or too slow to be worth going on
            } else {
                measured_rate(newnrm / oldnrm);
                const double errit = newnrm * rate_ / (1.0 - rate_);
                if (errit <= 0.5 * rtol_) return converged();
                if (iter == kMaxNewton) return false;
                if (errit * std::pow(rate_, kMaxNewton - iter) > 0.5 * rtol_) return false;
            }
            oldnrm = newnrm;
        }
        return false;
    }

    // After a converged attempt is accepted: updates the differences and
    // moves to the new point, where f is not yet evaluated.
    void accept(double tnew) {
        dif.col(k + 1) = d_ - dif.col(k);
        dif.col(k) = d_;
        for (int j = k - 1; j >= 0; --j) dif.col(j) += dif.col(j + 1);
        y = pred_ + d_;
        if (sens) sens_accept();
        t = tnew;
        f_current = false;
        j_current = false;
        ++jac_age_;
    }

    // errkm1 = C_{k-1} ||(dif_k + d) / w||, after an error-test failure.
    double err_lower_after_failure() const {
        double m = 0.0;
        for (Eigen::Index i = 0; i < n_; ++i) {
            const double a = std::fabs((dif(i, k - 1) + d_[i]) * winv_[i]);
            if (!(a <= m)) m = a;
        }
        if (sens && sens->problem.error_control)
            for (Eigen::Index j = 0; j < sens->m; ++j)
                for (Eigen::Index i = 0; i < n_; ++i) {
                    const double a =
                        std::fabs((sens->dif[static_cast<std::size_t>(j)](i, k - 1) + sens->d(i, j)) *
                                  sens->winv(i, j));
                    if (!(a <= m)) m = a;
                }
        return coefficients().error[k - 1] * m;
    }
    // C_order ||dif_col / w||, for the order selection after a success.
    double err_of_column(int col, int order) const {
        double m = 0.0;
        for (Eigen::Index i = 0; i < n_; ++i) {
            const double a = std::fabs(dif(i, col) * winv_[i]);
            if (!(a <= m)) m = a;
        }
        if (sens && sens->problem.error_control)
            for (Eigen::Index j = 0; j < sens->m; ++j)
                for (Eigen::Index i = 0; i < n_; ++i) {
                    const double a =
                        std::fabs(sens->dif[static_cast<std::size_t>(j)](i, col) * sens->winv(i, j));
                    if (!(a <= m)) m = a;
                }
        return coefficients().error[order] * m;
    }

    // A start (or restart) at (t, y): initial step, order 1. The Jacobian
    // is formed at the first start; a restart at a jump goes on with the
    // one in use, replaced as at any other step if the iteration does not
    // converge with it. The probe for df/dt stays before `next_jump`.
    void start(double hmax, double next_jump) {
        evaluate_at_point();
        if (!have_j_) form_jacobian();
        const double hmin = 16.0 * spacing(t);
        for (Eigen::Index i = 0; i < n_; ++i) winv_[i] = 1.0 / std::max(std::fabs(y[i]), threshold_);
        double rh = 1.25 * weighted_norm(f_at_t, winv_) / std::sqrt(rtol_);
        absh = hmax;
        if (absh * rh > 1.0) absh = 1.0 / rh;
        absh = std::max(absh, hmin);

        // The time derivative of f, states held.
        double tdel =
            tdir * std::min(std::sqrt(kEps) * std::max(std::fabs(t), std::fabs(t + tdir * absh)), absh);
        if (tdir > 0 && t + tdel >= next_jump) tdel = (next_jump - t) / 2;
        tdel = (t + tdel) - t;
        ywork_.setZero();
        if (tdel != 0.0) {
            eval(t + tdel, y, fw_);
            ywork_ = (fw_ - f_at_t) / tdel;
        }
        del_.noalias() = jac_.matrix() * f_at_t;
        ywork_ += del_;
        const double nrm = weighted_norm(ywork_, winv_);
        rh = std::isfinite(nrm) ? 1.25 * std::sqrt(0.5 * nrm / rtol_) : kInf;
        absh = hmax;
        if (absh * rh > 1.0) absh = 1.0 / rh;
        absh = std::max(absh, hmin);

        k = 1;
        dif.setZero();
        dif.col(0) = (tdir * absh) * f_at_t;
        dif_h = absh;
        factored_absh_ = -1.0; // refactor at the first step
        if (sens) sens_start();
    }

    // J and B at (tt, yy) into the sensitivities' arrays.
    void sens_derivatives(double tt, const Eigen::VectorXd& yy) {
        SensWork& s = *sens;
        const std::span<const double> ys(yy.data(), static_cast<std::size_t>(n_));
        s.problem.jacobian(tt, ys, s.J);
        if (s.problem.inhomogeneous) s.problem.inhomogeneous(tt, ys, s.B);
    }

    // The first differences of S at a start: h S'(t).
    void sens_start() {
        SensWork& s = *sens;
        const bool products = static_cast<bool>(s.problem.product);
        if (!products) sens_derivatives(t, y);
        for (Eigen::Index j = 0; j < s.m; ++j) {
            Eigen::MatrixXd& D = s.dif[static_cast<std::size_t>(j)];
            D.setZero();
            if (products) {
                const auto n = static_cast<std::size_t>(n_);
                s.v = s.S.col(j);
                s.problem.product(t, std::span<const double>(y.data(), n),
                                  std::span<const double>(f_at_t.data(), n), j, s.v, s.r);
                D.col(0) = (tdir * absh) * s.r;
                continue;
            }
            s.r.noalias() = s.J * s.S.col(j);
            D.col(0) = (tdir * absh) * (s.r + s.B.col(j));
        }
    }

    // The sensitivity corrector of the step whose state corrector has just
    // converged (teval as there). Returns false when it cannot be solved;
    // with error control, err becomes the larger of the two errors.
    //
    // With products the columns' right-hand sides J v + B_j are taken at
    // the state's last iterate, where the model was just evaluated (it
    // differs from the converged state by the last correction, within the
    // state's own tolerance), and the iteration stops by the state's test:
    // its rate, 0.05 RelTol after one iteration (2 with the columns out of
    // the error test) and 0.5 RelTol after more.
    // Without, J and B are formed at the converged state and the iteration
    // goes on to 1e-3 RelTol.
    bool sens_correct(double teval) {
        SensWork& s = *sens;
        const auto& co = coefficients();
        const bool products = static_cast<bool>(s.problem.product);
        if (products) {
            s.base = ynew_;
            s.fbase = fw_;
        }
        ynew_ = pred_ + d_;
        bool formed = !products;
        if (formed) sens_derivatives(teval, ynew_);
        bool exact_factored = false;
        s.err = 0.0;
        if (products) sens_iterate_products(teval);
        for (Eigen::Index j = 0; j < s.m; ++j) {
            if (!products) {
                sens_predict(j);
                s.d.col(j).setZero();
            }
            if (!(products ? s.converged[static_cast<std::size_t>(j)] : sens_iterate(j))) {
                // (I - c J) d = c (J pred + B) - psi, solved once.
                if (!formed) {
                    sens_derivatives(teval, ynew_);
                    formed = true;
                }
                if (!exact_factored) {
                    if (!s.lu.factor_shifted(s.J, c_)) return false;
                    ++stats_.lu_factorisations;
                    exact_factored = true;
                }
                s.r.noalias() = s.J * s.pred.col(j);
                s.r = c_ * (s.r + s.B.col(j)) - s.psi.col(j);
                s.lu.solve_in_place(s.r);
                if (first_non_finite(s.r) >= 0) return false;
                s.d.col(j) = s.r;
            }
            if (s.problem.error_control) s.err = std::max(s.err, sens_norm(s.d.col(j), j) * co.error[k]);
        }
        if (s.problem.error_control) err = std::max(err, s.err);
        return true;
    }

    // Column j's prediction, its psi and its error weights.
    void sens_predict(Eigen::Index j) {
        SensWork& s = *sens;
        const auto& co = coefficients();
        const Eigen::MatrixXd& D = s.dif[static_cast<std::size_t>(j)];
        // Row by row in one pass, each sum in the order of the differences.
        const double* Sj = s.S.col(j).data();
        double* pred = s.pred.col(j).data();
        double* psi = s.psi.col(j).data();
        double* winv = s.winv.col(j).data();
        const double* Dd = D.data();
        const Eigen::Index ld = D.rows();
        const double inv_alpha = 1.0 / co.alpha[k], thr = s.thr[j];
        for (Eigen::Index i = 0; i < n_; ++i) {
            double p = Sj[i], q = 0.0;
            for (int c = 0; c < k; ++c) {
                const double dv = Dd[c * ld + i];
                p += dv;
                q += co.gamma[c + 1] * dv;
            }
            pred[i] = p;
            psi[i] = q * inv_alpha;
        }
        // The weights in a loop of their own, which the compiler vectorises
        // (the divisions dominated the prediction).
        for (Eigen::Index i = 0; i < n_; ++i) {
            double w = std::fabs(Sj[i]);
            const double a = std::fabs(pred[i]);
            w = w < a ? a : w;
            w = w < thr ? thr : w;
            winv[i] = 1.0 / w;
        }
    }

    // max_i |v_i w_ij|, NaN if any product is NaN; without branches in
    // the loop (a data-dependent branch per entry cost more than the rest
    // of the corrector).
    double sens_norm(const Eigen::VectorXd& v, Eigen::Index j) const {
        const double* w = sens->winv.col(j).data();
        double mx = 0.0;
        bool nan = false;
        for (Eigen::Index i = 0; i < n_; ++i) {
            const double a = std::fabs(v[i] * w[i]);
            mx = a > mx ? a : mx;
            nan = nan || a != a;
        }
        return nan ? std::numeric_limits<double>::quiet_NaN() : mx;
    }

    // Column j's iteration on M with J and B formed; whether it converged.
    bool sens_iterate(Eigen::Index j) {
        SensWork& s = *sens;
        const double tight = 1e-3 * rtol_;
        double oldnrm = 0.0;
        for (int iter = 1; lu_ok_ && iter <= 3; ++iter) {
            s.r.noalias() = s.J * (s.pred.col(j) + s.d.col(j));
            s.r = c_ * (s.r + s.B.col(j)) - s.psi.col(j) - s.d.col(j);
            lu_.solve_in_place(s.r);
            const double nrm = sens_norm(s.r, j);
            if (!std::isfinite(nrm)) return false;
            s.d.col(j) += s.r;
            if (nrm <= tight) return true;
            if (iter > 1) {
                const double rate = nrm / oldnrm;
                if (rate >= 0.9) return false;
                if (nrm * rate / (1.0 - rate) <= tight) return true;
            }
            oldnrm = nrm;
        }
        return false;
    }

    // The columns' iterations on M with products at the state's last
    // iterate, side by side (one interleaved solve per iteration for the
    // columns still iterating); SensWork::converged says which converged.
    void sens_iterate_products(double teval) {
        SensWork& s = *sens;
        const auto n = static_cast<std::size_t>(n_);
        const std::span<const double> base(s.base.data(), n), fbase(s.fbase.data(), n);
        // Out of the error test a first correction may be off by up to
        // twice RelTol: the columns then need one solve a step, and the fit
        // example's sensitivities stay as close to a tight computation as
        // with the state's own bounds (1.4e-6 at RelTol 1e-8).
        const double first_bound = s.problem.error_control ? 0.05 : 2.0;
        std::vector<Eigen::Index>& active = s.active;
        active.clear();
        for (Eigen::Index j = 0; j < s.m; ++j) {
            sens_predict(j);
            s.d.col(j).setZero();
            s.converged[static_cast<std::size_t>(j)] = false;
            s.minnrm[j] = 100.0 * kEps * sens_norm(s.pred.col(j), j);
            if (lu_ok_) active.push_back(j);
        }
        for (int iter = 1; !active.empty() && iter <= kMaxSensitivityIterations; ++iter) {
            for (std::size_t a = 0; a < active.size(); ++a) {
                const Eigen::Index j = active[a];
                s.v = s.pred.col(j) + s.d.col(j);
                s.problem.product(teval, base, fbase, j, s.v, s.r);
                s.rr.col(static_cast<Eigen::Index>(a)) = c_ * s.r - s.psi.col(j) - s.d.col(j);
            }
            lu_.solve_columns(s.rr, static_cast<Eigen::Index>(active.size()));
            std::size_t kept = 0;
            for (std::size_t a = 0; a < active.size(); ++a) {
                const Eigen::Index j = active[a];
                const double nrm = sens_norm(s.rr.col(static_cast<Eigen::Index>(a)), j);
                if (!std::isfinite(nrm)) continue;
                s.d.col(j) += s.rr.col(static_cast<Eigen::Index>(a));
                bool done = nrm <= s.minnrm[j];
                if (!done && iter == 1 && have_rate_) {
                    const double rate = std::max(rate_, kMinFirstRate);
                    done = nrm * rate / (1.0 - rate) <= first_bound * rtol_;
                } else if (!done && iter > 1) {
                    const double rate = nrm / s.oldnrm[j];
                    if (rate >= 0.9) continue;
                    done = nrm * rate / (1.0 - rate) <= 0.5 * rtol_;
                }
                s.oldnrm[j] = nrm;
                if (done)
                    s.converged[static_cast<std::size_t>(j)] = true;
                else
                    active[kept++] = j;
            }
            active.resize(kept);
        }
    }

    void sens_accept() {
        SensWork& s = *sens;
        for (Eigen::Index j = 0; j < s.m; ++j) {
            Eigen::MatrixXd& D = s.dif[static_cast<std::size_t>(j)];
            D.col(k + 1) = s.d.col(j) - D.col(k);
            D.col(k) = s.d.col(j);
            for (int i = k - 1; i >= 0; --i) D.col(i) += D.col(i + 1);
            s.S.col(j) = s.pred.col(j) + s.d.col(j);
        }
    }

    // y and S at tq on the polynomials of the step just accepted.
    void interpolate(double tq, Eigen::VectorXd& yq, Eigen::MatrixXd& Sq) const {
        const double sq = (tq - t) / (tdir * dif_h);
        yq = y;
        Sq = sens->S;
        double coef = 1.0;
        for (int j = 1; j <= k; ++j) {
            coef *= (sq + j - 1) / j;
            yq += coef * dif.col(j - 1);
            for (Eigen::Index c = 0; c < sens->m; ++c)
                Sq.col(c) += coef * sens->dif[static_cast<std::size_t>(c)].col(j - 1);
        }
    }

private:
    // Iteration 1 with no rate (rate_ = 0) takes the measured one as it is.
    void measured_rate(double r) {
        rate_ = std::max(0.9 * rate_, r);
        have_rate_ = true;
        rate_c_ = c_;
        rate_j_changed_ = false;
    }

    bool converged() {
        err = weighted_norm(d_, winv_) * coefficients().error[k];
        return true;
    }

    const ModelFunction& f_;
    Eigen::Index n_;
    double rtol_, threshold_;
    OdeStats& stats_;

    FiniteDifferenceJacobian jac_;
    ColumnMasks jac_masks_; // J's nonzero entries
    bool have_j_ = false;
    std::size_t jac_age_ = 0; // steps accepted since J was formed
    DenseLU lu_;
    bool lu_ok_ = false;
    double c_ = 0.0;
    double factored_absh_ = -1.0;
    int factored_k_ = 0;
    double rate_ = 0.0;
    bool have_rate_ = false;     // rate_ was measured with the current M
    double rate_c_ = 0.0;        // the c it was measured with
    bool rate_j_changed_ = true; // J has been formed anew since

    Eigen::VectorXd pred_, psi_, d_, del_, fw_, winv_, ynew_, ywork_;
};

[[noreturn]] void raise_step_too_small(double t, double absh, double hmin, double rtol, double atol) {
    throw SolverError("ode15s: at t = " + number(t, "%.15g") + " the step size h = " + number(absh) +
                      " cannot be reduced further (the smallest allowed at t is " + number(hmin) +
                      "): the tolerances RelTol = " + number(rtol) + " and AbsTol = " + number(atol) +
                      " cannot be met.");
}

// One solve: the integrator, the span and its breakpoints, the solution
// returned and the output calls. run() is the step loop; each step is
// planned (plan_step), attempted until it passes (attempt, with the
// failure policies after_newton_failure and after_error_failure), taken
// (take_step) and followed by the choice of the next step and order
// (choose_step_and_order).
class Solve {
public:
    Solve(const ModelFunction& f, std::array<double, 2> tspan, std::span<const double> y0,
          const OdeOptions& options, double rtol, double atol, const SensitivityProblem* sensitivities)
        : options_(options), rtol_(rtol), atol_(atol), t0_(tspan[0]), tfinal_(tspan[1]),
          it_(f, static_cast<Eigen::Index>(y0.size()), rtol, atol, options.JPattern, sol_.stats),
          yspan_(it_.y.data(), y0.size()) {
        if (sensitivities) {
            sens_ =
                std::make_unique<SensWork>(*sensitivities, static_cast<Eigen::Index>(y0.size()), rtol, atol);
            it_.sens = sens_.get();
        }
        sol_.n = y0.size();
        it_.tdir = tfinal_ > t0_ ? 1.0 : -1.0;
        it_.t = t0_;
        for (std::size_t i = 0; i < y0.size(); ++i) it_.y[static_cast<Eigen::Index>(i)] = y0[i];
        hmax_ = std::min(options.MaxStep, std::fabs(tfinal_ - t0_));
        // Without an output function nothing needs f at an accepted point
        // until a Jacobian or a restart does.
        eager_f_ = static_cast<bool>(options.OutputFcn);
    }

    OdeSolution run() {
        it_.evaluate_at_point();
        record();
        if (options_.OutputFcn) options_.OutputFcn(t0_, yspan_, "init");
        if (sens_) report_sensitivities();
        breakpoint_ = next_break(t0_);
        it_.start(hmax_, breakpoint_);
        klast_ = it_.k;
        for (;;) {
            if (options_.BetweenSteps) options_.BetweenSteps();
            plan_step();
            const double tnew = attempt_until_passed();
            if (take_step(tnew)) break;
            if (done_) {
                // Restart on the new side of the jump, as at the start.
                breakpoint_ = next_break(it_.t);
                it_.start(hmax_, breakpoint_);
                klast_ = it_.k;
                nconhk_ = 0;
                continue;
            }
            choose_step_and_order();
        }
        if (options_.OutputFcn) options_.OutputFcn(it_.t, yspan_, "done");
        return std::move(sol_);
    }

private:
    // The next breakpoint inside the span; the run ends at tfinal.
    double next_break(double after) const {
        if (!options_.Breakpoints) return kInf;
        const double b = options_.Breakpoints(after);
        if (!(b > after))
            throw SolverError("ode15s: the breakpoint function gave " + number(b, "%.17g") +
                              " after t = " + number(after, "%.17g") + " (expected a later time).");
        return b;
    }

    // S at the accepted point, and at the asked times up to it.
    void report_sensitivities() {
        const SensitivityProblem& p = sens_->problem;
        if (p.step) p.step(it_.t, yspan_, sens_->S);
        if (!p.at_time) return;
        while (next_time_ < p.times.size() && it_.tdir * (p.times[next_time_] - it_.t) <= 0) {
            const double tq = p.times[next_time_++];
            if (tq == it_.t) {
                p.at_time(tq, yspan_, sens_->S);
            } else {
                it_.interpolate(tq, yq_, Sq_);
                p.at_time(tq, std::span<const double>(yq_.data(), static_cast<std::size_t>(yq_.size())), Sq_);
            }
        }
    }

    // Without KeepSolution the one row is overwritten at every step.
    void record() {
        if (!options_.KeepSolution) {
            sol_.time.clear();
            sol_.y.clear();
        }
        sol_.time.push_back(it_.t);
        sol_.y.insert(sol_.y.end(), it_.y.data(), it_.y.data() + it_.y.size());
    }

    // The step from the last accepted point: its length within [hmin, hmax],
    // stretched onto the end of the span or the next jump when within 10 %
    // of it, the differences brought to it, J renewed if stale and M
    // factored for it.
    void plan_step() {
        hmin_ = 16.0 * spacing(it_.t);
        // hmin wins over a MaxStep too small to move t at all.
        it_.absh = std::max(hmin_, std::min(hmax_, it_.absh));
        to_break_ = breakpoint_ < tfinal_;
        tend_ = to_break_ ? breakpoint_ : tfinal_;
        done_ = false;
        if (1.1 * it_.absh >= std::fabs(tend_ - it_.t)) {
            it_.absh = std::fabs(tend_ - it_.t);
            done_ = true;
        }
        if (it_.absh != it_.dif_h || it_.k != klast_) {
            it_.respace();
            nconhk_ = 0;
        }
        if (it_.jacobian_is_stale()) it_.form_jacobian();
        if (!it_.factored_for_current_step()) it_.factor();
    }

    // Attempts the planned step until the iteration converges and the error
    // test passes; returns the step's end.
    double attempt_until_passed() {
        int nfails = 0;
        for (;;) {
            const double tnew = done_ ? tend_ : it_.t + it_.tdir * it_.absh;
            // A step onto a jump sees the old side throughout.
            const double teval = done_ && to_break_ ? std::nextafter(tnew, -kInf) : tnew;
            if (!it_.newton(teval) || (sens_ && !it_.sens_correct(teval))) {
                after_newton_failure();
            } else if (!(it_.err <= rtol_)) {
                after_error_failure(nfails++);
            } else {
                return tnew;
            }
        }
    }

    // A Jacobian from an earlier point is renewed at (t, y) and the step
    // retried as it was; with a current one the step is cut to 0.3 of itself.
    void after_newton_failure() {
        if (!it_.j_current) {
            it_.form_jacobian();
            it_.factor();
            return;
        }
        if (it_.absh <= hmin_) raise_step_too_small(it_.t, it_.absh, hmin_, rtol_, atol_);
        ++sol_.stats.failed_steps;
        it_.absh = std::max(0.3 * it_.absh, hmin_);
        done_ = false;
        it_.respace();
        it_.factor();
        nconhk_ = 0;
    }

    // The first failure of a step sizes the retry from the error estimate
    // (and may lower the order); later ones halve the step.
    void after_error_failure(int earlier_failures) {
        if (it_.absh <= hmin_) raise_step_too_small(it_.t, it_.absh, hmin_, rtol_, atol_);
        ++sol_.stats.failed_steps;
        if (earlier_failures == 0) {
            const int k = it_.k;
            const double q = 0.833 * std::pow(rtol_ / it_.err, 1.0 / (k + 1));
            double hopt = it_.absh * (q > 0.1 ? q : 0.1);
            if (k > 1) {
                const double errkm1 = it_.err_lower_after_failure();
                const double qk = 0.769 * std::pow(rtol_ / errkm1, 1.0 / k);
                const double hkm1 = it_.absh * (qk > 0.1 ? qk : 0.1);
                if (hkm1 > hopt) {
                    hopt = std::min(it_.absh, hkm1);
                    it_.k = k - 1;
                }
            }
            it_.absh = std::max(hmin_, hopt);
        } else {
            it_.absh = std::max(hmin_, 0.5 * it_.absh);
        }
        // Dropping the order may keep the step: then it still ends on tend.
        if (it_.absh < std::fabs(tend_ - it_.t)) done_ = false;
        it_.respace();
        it_.factor();
        nconhk_ = 0;
    }

    // Accepts the step to tnew and reports it; returns whether the
    // integration ends here.
    bool take_step(double tnew) {
        ++sol_.stats.accepted_steps;
        it_.accept(tnew);
        klast_ = it_.k;
        // What the output function sees belongs to this step.
        if (eager_f_) it_.evaluate_at_point();
        record();
        if (sens_) report_sensitivities();
        const int status = options_.OutputFcn ? options_.OutputFcn(it_.t, yspan_, "") : 0;
        return status != 0 || (done_ && !to_break_);
    }

    // After k + 2 steps at the same h and k, the step and order that let the
    // next step grow most, if any does.
    void choose_step_and_order() {
        nconhk_ = std::min(nconhk_ + 1, kMaxOrder + 2);
        if (nconhk_ < it_.k + 2) return;
        const int k = it_.k;
        auto grow = [&](double e, double bias, double expo) {
            const double tmp = bias * std::pow(e / rtol_, expo);
            return tmp > 0.1 ? it_.absh / tmp : 10.0 * it_.absh;
        };
        double hopt = grow(it_.err, 1.2, 1.0 / (k + 1));
        int kopt = k;
        if (k > 1) {
            const double hkm1 = grow(it_.err_of_column(k - 1, k - 1), 1.3, 1.0 / k);
            if (hkm1 > hopt) {
                hopt = hkm1;
                kopt = k - 1;
            }
        }
        if (k < kMaxOrder) {
            const double hkp1 = grow(it_.err_of_column(k + 1, k + 1), 1.4, 1.0 / (k + 2));
            if (hkp1 > hopt) {
                hopt = hkp1;
                kopt = k + 1;
            }
        }
        if (hopt > it_.absh) {
            it_.absh = hopt;
            it_.k = kopt;
        }
    }

    const OdeOptions& options_;
    double rtol_, atol_, t0_, tfinal_;
    OdeSolution sol_;
    Integrator it_;
    std::span<const double> yspan_;
    std::unique_ptr<SensWork> sens_;
    std::size_t next_time_ = 0;
    Eigen::VectorXd yq_;
    Eigen::MatrixXd Sq_;
    bool eager_f_ = true;
    double hmax_ = 0.0;
    double breakpoint_ = kInf;
    // The planned step.
    double hmin_ = 0.0;
    double tend_ = 0.0;
    bool to_break_ = false;
    bool done_ = false; // it ends on tend
    int klast_ = 1;     // order of the last accepted step
    int nconhk_ = 0;    // steps taken at the current h and k
};

} // namespace

OdeSolution integrate(const ModelFunction& f, std::array<double, 2> tspan, std::span<const double> y0,
                      const OdeOptions& options, double rtol, double atol,
                      const SensitivityProblem* sensitivities) {
    return Solve(f, tspan, y0, options, rtol, atol, sensitivities).run();
}

Eigen::VectorXd integrate_fixed(const ModelFunction& f, double t0, const Eigen::VectorXd& y0,
                                const Eigen::MatrixXd& dif0, int k, double h, int steps) {
    const Eigen::Index n = y0.size();
    OdeStats stats;
    const double rtol = 1e-13;
    Integrator it(f, n, rtol, 1e-15, {}, stats);
    it.tdir = h > 0 ? 1.0 : -1.0;
    it.t = t0;
    it.y = y0;
    it.k = k;
    it.absh = std::fabs(h);
    it.dif.setZero();
    it.dif.leftCols(k) = dif0.leftCols(k);
    it.dif_h = it.absh;
    it.form_jacobian();
    it.factor();
    for (int s = 0; s < steps; ++s) {
        const double tnew = t0 + (s + 1) * h;
        if (!it.newton(tnew)) throw RuntimeError("integrate_fixed: the Newton iteration failed");
        it.accept(tnew);
    }
    return it.y;
}

} // namespace vess::ndf
