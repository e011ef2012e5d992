// The NDF solver as it was at commit b89bc61, kept for the comparison
// programs; changed only in its namespace and includes (and without the
// fixed-step helper of the tests).

// The NDF integrator: orders 1 to 5 in backward-difference form with
// quasi-constant step size, simplified Newton iterations on a reused
// finite-difference Jacobian, local error control and step/order selection.
//
// The Jacobian lives across steps, breakpoint restarts included, until the
// iteration fails with it, converges slowly, or it has served a number of
// steps; a change of h or order only refactors the iteration matrix, and
// the convergence rate is kept across steps and refactorisations. Columns
// that no equation shares are differenced together.
//
// Every work array is sized once per solve; a step allocates nothing.
#include "bench/compare/baseline/baseline.hpp"

#include "runtime/error.hpp"
#include "solver/ode15s.hpp"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <limits>
#include <string>
#include <vector>

namespace vess::ndf_b89bc61 {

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

// max_i |v_i w_i|, NaN if any product is NaN.
double weighted_norm(const Eigen::VectorXd& v, const Eigen::VectorXd& w) {
    double m = 0.0;
    for (Eigen::Index i = 0; i < v.size(); ++i) {
        const double a = std::fabs(v[i] * w[i]);
        if (!(a <= m)) m = a;
    }
    return m;
}

// Index of the first non-finite entry, or -1.
Eigen::Index first_non_finite(const Eigen::VectorXd& v) {
    for (Eigen::Index i = 0; i < v.size(); ++i)
        if (!std::isfinite(v[i])) return i;
    return -1;
}

// LU factors of a square matrix with partial pivoting, kept in place
// (column-major, L unit lower below the diagonal, U on and above it). At
// the sizes this solver sees (a few dozen states) an unblocked kernel with
// contiguous column updates is faster than a general-purpose blocked one.
class DenseLU {
public:
    explicit DenseLU(Eigen::Index n) : a_(n, n), piv_(static_cast<std::size_t>(n)) {}

    // Factors I - c J. Returns false when a pivot is zero or not finite.
    bool factor_shifted(const Eigen::MatrixXd& J, double c) {
        const Eigen::Index n = a_.rows();
        double* A = a_.data();
        const double* Jd = J.data();
        for (Eigen::Index i = 0; i < n * n; ++i) A[i] = -c * Jd[i];
        for (Eigen::Index i = 0; i < n; ++i) A[i * n + i] += 1.0;
        bool ok = true;
        for (Eigen::Index k = 0; k < n; ++k) {
            double* ck = A + k * n;
            Eigen::Index p = k;
            double best = std::fabs(ck[k]);
            for (Eigen::Index i = k + 1; i < n; ++i) {
                const double v = std::fabs(ck[i]);
                if (v > best) {
                    best = v;
                    p = i;
                }
            }
            piv_[static_cast<std::size_t>(k)] = p;
            if (p != k)
                for (Eigen::Index j = 0; j < n; ++j) std::swap(A[j * n + k], A[j * n + p]);
            const double d = ck[k];
            if (d == 0.0 || !std::isfinite(d)) {
                ok = false;
                continue;
            }
            const double inv = 1.0 / d;
            for (Eigen::Index i = k + 1; i < n; ++i) ck[i] *= inv;
            for (Eigen::Index j = k + 1; j < n; ++j) {
                double* cj = A + j * n;
                const double akj = cj[k];
                if (akj != 0.0)
                    for (Eigen::Index i = k + 1; i < n; ++i) cj[i] -= ck[i] * akj;
            }
        }
        return ok;
    }

    // b := (I - c J)^-1 b.
    void solve_in_place(Eigen::VectorXd& b) const {
        const Eigen::Index n = a_.rows();
        const double* A = a_.data();
        double* x = b.data();
        for (Eigen::Index k = 0; k < n; ++k) {
            const Eigen::Index p = piv_[static_cast<std::size_t>(k)];
            if (p != k) std::swap(x[k], x[p]);
        }
        for (Eigen::Index j = 0; j < n; ++j) {
            const double xj = x[j];
            if (xj != 0.0)
                for (Eigen::Index i = j + 1; i < n; ++i) x[i] -= A[j * n + i] * xj;
        }
        for (Eigen::Index j = n - 1; j >= 0; --j) {
            x[j] /= A[j * n + j];
            const double xj = x[j];
            if (xj != 0.0)
                for (Eigen::Index i = 0; i < j; ++i) x[i] -= A[j * n + i] * xj;
        }
    }

private:
    Eigen::MatrixXd a_;
    std::vector<Eigen::Index> piv_;
};

// When the Jacobian is renewed although the iteration has not failed with
// it: after this many accepted steps, or after a step whose iteration
// contracted more slowly than this. (Renewing it also when h / alpha_k has
// moved far from the value of its first factorisation was measured on the
// bundled example: it cost evaluations at every tolerance.) Every
// kFullEvery-th Jacobian is formed column by column to check the
// dependence pattern.
constexpr std::size_t kJacobianMaxAge = 30;
constexpr double kSlowRate = 0.5;
constexpr std::size_t kFullEvery = 20;

class Integrator {
public:
    Integrator(const ModelFunction& f, Eigen::Index n, double rtol, double atol, OdeStats& stats)
        : y(n), f_at_t(n), dif(n, kMaxOrder + 2), f_(f), n_(n), rtol_(rtol), atol_(atol),
          threshold_(atol / rtol), stats_(stats), J_(n, n), lu_(n), pred_(n), psi_(n), d_(n),
          del_(n), fw_(n), winv_(n), ynew_(n), ywork_(n), fac_(n),
          pattern_(static_cast<std::size_t>(n * n), 0), dmax_(n), scale_(n), dmax_old_(n), scale_old_(n),
          del_old_(n), tmpfac_(n), jcol_old_(n, n) {
        const auto un = static_cast<std::size_t>(n);
        retry_.reserve(un);
        keep_.reserve(un);
        rows_.resize(un);
        groups_.resize(un);
        for (std::size_t j = 0; j < un; ++j) {
            rows_[j].reserve(un);
            groups_[j].reserve(un);
        }
        used_.assign(un * un, 0);
        fac_.setConstant(std::sqrt(kEps));
        dif.setZero();
    }

    // The point of the last accepted step and the model's derivative there.
    double t = 0.0;
    double tdir = 1.0;
    Eigen::VectorXd y;
    Eigen::VectorXd f_at_t;
    // Backward differences 1..k+2 at spacing dif_h, as columns.
    Eigen::MatrixXd dif;
    double dif_h = 0.0;
    int k = 1;
    double absh = 0.0;
    double err = 0.0;       // scaled local error of the last converged attempt
    bool j_current = false; // J formed at the current (t, y)

    void eval(double tt, const Eigen::VectorXd& yy, Eigen::VectorXd& out) {
        ++stats_.evaluations;
        f_(tt, std::span<const double>(yy.data(), static_cast<std::size_t>(n_)),
           std::span<double>(out.data(), static_cast<std::size_t>(n_)));
    }

    // Finite-difference Jacobian at (t, y), with f_at_t = f(t, y).
    //
    // Column j uses the increment del_j = fac_j max(|y_j|, AbsTol), signed
    // like f_j, with fac_j adapted from call to call. Columns that no row
    // shares in the dependence pattern seen so far are perturbed together,
    // one evaluation per group, which gives the same differences as one
    // column at a time as long as the pattern holds. The pattern is the
    // union of the nonzero differences of every column-by-column Jacobian;
    // one is formed at the first call, every kFullEvery-th call, and on
    // request (`full`), so a dependence missing from the pattern costs at
    // most some convergence until it is found.
    void form_jacobian(bool full = false) {
        ++stats_.jacobians;
        full = full || !have_j_ || ngroups_ == 0 || ++since_full_ >= kFullEvery;
        if (full) since_full_ = 0;
        last_full_ = full;
        bool grew = false;
        ywork_ = y;
        const std::size_t ngroups = full ? static_cast<std::size_t>(n_) : ngroups_;
        for (std::size_t g = 0; g < ngroups; ++g) {
            one_col_[0] = static_cast<Eigen::Index>(g);
            const std::span<const Eigen::Index> cols =
                full ? std::span<const Eigen::Index>(one_col_.data(), 1) : std::span<const Eigen::Index>(groups_[g]);
            for (Eigen::Index j : cols) del_[j] = increment(j, fac_[j]);
            difference_columns(cols, full);
            // Columns whose change is at roundoff level: once more with a
            // larger increment, keeping per column the larger change per
            // unit of increment.
            retry_.clear();
            for (Eigen::Index j : cols)
                if (dmax_[j] >= 0.0 && dmax_[j] < kRoundoff * scale_[j]) retry_.push_back(j);
            if (!retry_.empty()) {
                keep_.clear();
                for (Eigen::Index j : retry_) {
                    const double tmpfac = std::min(std::sqrt(fac_[j]), kFacMax);
                    tmpfac_[j] = tmpfac;
                    const double del2 = (y[j] + sign(j) * tmpfac * yscale(j)) - y[j];
                    if (del2 == 0.0) continue;
                    keep_.push_back(j);
                    jcol_old_.col(j) = J_.col(j);
                    dmax_old_[j] = dmax_[j];
                    scale_old_[j] = scale_[j];
                    del_old_[j] = del_[j];
                    del_[j] = del2;
                }
                if (!keep_.empty()) {
                    difference_columns(keep_, full);
                    for (Eigen::Index j : keep_) {
                        if (fac_[j] * dmax_[j] >= tmpfac_[j] * dmax_old_[j]) {
                            fac_[j] = tmpfac_[j];
                        } else {
                            J_.col(j) = jcol_old_.col(j);
                            dmax_[j] = dmax_old_[j];
                            scale_[j] = scale_old_[j];
                        }
                    }
                }
            }
            for (Eigen::Index j : cols) {
                if (dmax_[j] < 0.0) continue; // no row depends on y_j
                if (dmax_[j] < kLow * scale_[j])
                    fac_[j] = std::min(10.0 * fac_[j], kFacMax);
                else if (dmax_[j] > kHigh * scale_[j])
                    fac_[j] = std::max(0.1 * fac_[j], kFacMin);
            }
        }
        if (full) {
            for (Eigen::Index j = 0; j < n_; ++j)
                for (Eigen::Index i = 0; i < n_; ++i)
                    if (J_(i, j) != 0.0 && !pattern_[static_cast<std::size_t>(j * n_ + i)]) {
                        pattern_[static_cast<std::size_t>(j * n_ + i)] = 1;
                        grew = true;
                    }
            if (grew || ngroups_ == 0) build_groups();
        }
        pattern_grew_ = grew;
        j_current = true;
        have_j_ = true;
        jac_age_ = 0;
        slow_ = false;
        // The rate seen with the old J still decides whether the first
        // iteration may stop; the first one measured with the new J
        // replaces it rather than being bounded below by it.
        fresh_rate_ = true;
        factored_absh_ = -1.0; // M is out of date
    }

    // Whether the last Jacobian was formed column by column and found a
    // dependence the grouped ones lacked.
    bool jacobian_was_grouped() const { return have_j_ && !last_full_; }
    bool pattern_grew() const { return pattern_grew_; }
    // M = I - c J, factored; c = h / alpha_k for the current absh and k.
    // The convergence rate seen with the previous M is kept: it is a
    // property of the problem and of J more than of c.
    void factor() {
        c_ = tdir * absh / coefficients().alpha[k];
        lu_ok_ = lu_.factor_shifted(J_, c_);
        ++stats_.lu_factorisations;
        factored_absh_ = absh;
        factored_k_ = k;
    }

    bool factored_for_current_step() const { return factored_absh_ == absh && factored_k_ == k; }

    // Whether to form J afresh at (t, y) before the coming step although
    // the iteration did not fail with the one in use.
    bool jacobian_is_stale() const {
        if (!have_j_) return true;
        return !j_current && (jac_age_ >= kJacobianMaxAge || slow_);
    }

    // Brings the differences to the spacing absh (the first k of them).
    void respace() {
        if (absh != dif_h) {
            rescale(dif, k, absh / dif_h);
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
        if (!lu_ok_) return fail();

        const double minnrm = 100.0 * kEps * weighted_norm(pred_, winv_);
        double oldnrm = 0.0;
        step_rate_ = 0.0;
        for (int iter = 1; iter <= kMaxNewton; ++iter) {
            ynew_ = pred_ + d_;
            ++stats_.newton_iterations;
            eval(teval, ynew_, fw_);
            if (first_non_finite(fw_) >= 0) return fail();
            del_ = c_ * fw_ - psi_ - d_;
            lu_.solve_in_place(del_);
            if (first_non_finite(del_) >= 0) return fail();
            const double newnrm = weighted_norm(del_, winv_);
            d_ += del_;
            if (newnrm <= minnrm) return finish();
            if (iter == 1) {
                if (have_rate_) {
                    const double errit = newnrm * rate_ / (1.0 - rate_);
                    if (errit <= 0.05 * rtol_) return finish();
                } else {
                    rate_ = 0.0;
                }
            } else if (newnrm > 0.9 * oldnrm) {
                return fail();
            } else {
                step_rate_ = std::max(step_rate_, newnrm / oldnrm);
                rate_ = fresh_rate_ ? newnrm / oldnrm : std::max(0.9 * rate_, newnrm / oldnrm);
                fresh_rate_ = false;
                have_rate_ = true;
                const double errit = newnrm * rate_ / (1.0 - rate_);
                if (errit <= 0.5 * rtol_) return finish();
                if (iter == kMaxNewton) return fail();
                if (errit * std::pow(rate_, kMaxNewton - iter) > 0.5 * rtol_) return fail();
            }
            oldnrm = newnrm;
        }
        return fail();
    }

    // After a converged attempt is accepted: updates the differences and
    // moves to the new point (the caller evaluates f_at_t there).
    void accept(double tnew) {
        dif.col(k + 1) = d_ - dif.col(k);
        dif.col(k) = d_;
        for (int j = k - 1; j >= 0; --j) dif.col(j) += dif.col(j + 1);
        y = pred_ + d_;
        t = tnew;
        j_current = false;
        ++jac_age_;
    }

    // Error estimates of orders k-1 and k+1 for the order selection.
    double err_lower_after_failure() const {
        // errkm1 = C_{k-1} ||(dif_k + d) / w||
        double m = 0.0;
        for (Eigen::Index i = 0; i < n_; ++i) {
            const double a = std::fabs((dif(i, k - 1) + d_[i]) * winv_[i]);
            if (!(a <= m)) m = a;
        }
        return coefficients().error[k - 1] * m;
    }
    double err_of_column(int col, int order) const {
        double m = 0.0;
        for (Eigen::Index i = 0; i < n_; ++i) {
            const double a = std::fabs(dif(i, col) * winv_[i]);
            if (!(a <= m)) m = a;
        }
        return coefficients().error[order] * m;
    }

    // A start (or restart) at (t, y) with f_at_t = f(t, y): initial step,
    // order 1. The Jacobian is formed here at the first start only; a
    // restart at a jump goes on with the one in use, which is replaced
    // as at any other step if the iteration does not converge with it.
    // The probe for df/dt stays before `next_jump`.
    void start(double hmax, double next_jump) {
        if (!have_j_) form_jacobian();
        const double hmin = 16.0 * spacing(t);
        for (Eigen::Index i = 0; i < n_; ++i) winv_[i] = 1.0 / std::max(std::fabs(y[i]), threshold_);
        double rh = 1.25 * weighted_norm(f_at_t, winv_) / std::sqrt(rtol_);
        absh = hmax;
        if (absh * rh > 1.0) absh = 1.0 / rh;
        absh = std::max(absh, hmin);

        // The time derivative of f, states held.
        double tdel = tdir * std::min(std::sqrt(kEps) * std::max(std::fabs(t), std::fabs(t + tdir * absh)), absh);
        if (tdir > 0 && t + tdel >= next_jump) tdel = (next_jump - t) / 2;
        tdel = (t + tdel) - t;
        ywork_.setZero();
        if (tdel != 0.0) {
            eval(t + tdel, y, fw_);
            ywork_ = (fw_ - f_at_t) / tdel;
        }
        del_.noalias() = J_ * f_at_t;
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
    }

    const Eigen::VectorXd& d() const { return d_; }

private:
    static constexpr double kFacMax = 0.1;
    static inline const double kFacMin = std::pow(kEps, 0.78);
    static inline const double kRoundoff = std::pow(kEps, 0.875);
    static inline const double kLow = std::pow(kEps, 0.75);
    static inline const double kHigh = std::pow(kEps, 0.25);

    double yscale(Eigen::Index j) const { return std::max(std::fabs(y[j]), atol_); }
    double sign(Eigen::Index j) const { return f_at_t[j] >= 0 ? 1.0 : -1.0; }

    // The increment for column j; a zero one raises fac_j until it is not.
    double increment(Eigen::Index j, double& fac) {
        const double yj = y[j], ys = yscale(j), sg = sign(j);
        double del = (yj + sg * fac * ys) - yj;
        while (del == 0.0 && fac < kFacMax) {
            fac = std::min(100.0 * fac, kFacMax);
            del = (yj + sg * fac * ys) - yj;
        }
        if (del == 0.0) del = sg * kFacMax * ys; // y_j beyond every usable increment
        return del;
    }

    // One evaluation with the columns `cols` perturbed by del_ together:
    // their columns of J, and per column the largest change (dmax_, -1 when
    // no row depends on it) and the larger |f| in that row (scale_). A
    // column-by-column call (`full`, one column) takes every row.
    void difference_columns(std::span<const Eigen::Index> cols, bool full) {
        for (Eigen::Index j : cols) ywork_[j] = y[j] + del_[j];
        eval(t, ywork_, fw_);
        for (Eigen::Index j : cols) ywork_[j] = y[j];
        for (Eigen::Index j : cols) {
            const double dj = del_[j];
            double dmax = -1.0;
            Eigen::Index row = 0;
            auto take = [&](Eigen::Index i) {
                const double diff = fw_[i] - f_at_t[i];
                const double a = std::fabs(diff);
                if (a > dmax) {
                    dmax = a;
                    row = i;
                }
                J_(i, j) = diff / dj;
            };
            if (full) {
                for (Eigen::Index i = 0; i < n_; ++i) take(i);
            } else {
                J_.col(j).setZero();
                for (Eigen::Index i : rows_[static_cast<std::size_t>(j)]) take(i);
            }
            dmax_[j] = dmax;
            scale_[j] = dmax < 0.0 ? 0.0 : std::max(std::fabs(fw_[row]), std::fabs(f_at_t[row]));
        }
    }

    // Greedy grouping of the columns: a column joins the first group none
    // of whose columns shares a row with it. Works in the storage sized at
    // the start, so a step that finds a new dependence allocates nothing.
    void build_groups() {
        const auto n = static_cast<std::size_t>(n_);
        for (std::size_t j = 0; j < n; ++j) {
            rows_[j].clear();
            for (std::size_t i = 0; i < n; ++i)
                if (pattern_[j * n + i]) rows_[j].push_back(static_cast<Eigen::Index>(i));
        }
        for (auto& g : groups_) g.clear();
        std::fill(used_.begin(), used_.end(), 0);
        ngroups_ = 0;
        for (std::size_t j = 0; j < n; ++j) {
            std::size_t g = 0;
            for (; g < ngroups_; ++g) {
                bool clash = false;
                for (Eigen::Index i : rows_[j])
                    if (used_[g * n + static_cast<std::size_t>(i)]) {
                        clash = true;
                        break;
                    }
                if (!clash) break;
            }
            if (g == ngroups_) ++ngroups_;
            groups_[g].push_back(static_cast<Eigen::Index>(j));
            for (Eigen::Index i : rows_[j]) used_[g * n + static_cast<std::size_t>(i)] = 1;
        }
    }

    bool finish() {
        err = weighted_norm(d_, winv_) * coefficients().error[k];
        slow_ = step_rate_ > kSlowRate;
        return true;
    }
    static bool fail() { return false; }

    const ModelFunction& f_;
    Eigen::Index n_;
    double rtol_, atol_, threshold_;
    OdeStats& stats_;

    Eigen::MatrixXd J_;
    bool have_j_ = false;
    std::size_t jac_age_ = 0; // steps accepted since J was formed
    bool slow_ = false;       // the iteration converged slowly or failed with J
    DenseLU lu_;
    bool lu_ok_ = false;
    double c_ = 0.0;
    double factored_absh_ = -1.0;
    int factored_k_ = 0;
    double rate_ = 0.0;
    bool have_rate_ = false;
    bool fresh_rate_ = false;
    double step_rate_ = 0.0; // the slowest contraction seen in the last iteration

    Eigen::VectorXd pred_, psi_, d_, del_, fw_, winv_, ynew_, ywork_, fac_;
    // The Jacobian's dependence pattern (column-major, n x n), the rows of
    // each column in it, the column groups, and scratch for form_jacobian.
    std::vector<char> pattern_;
    std::vector<std::vector<Eigen::Index>> rows_;
    std::vector<std::vector<Eigen::Index>> groups_; // the first ngroups_ are in use
    std::size_t ngroups_ = 0;
    std::vector<char> used_; // used_[g n + i]: a column of group g has row i
    std::size_t since_full_ = 0;
    bool last_full_ = true;
    bool pattern_grew_ = false;
    std::array<Eigen::Index, 1> one_col_{};
    std::vector<Eigen::Index> retry_, keep_;
    Eigen::VectorXd dmax_, scale_, dmax_old_, scale_old_, del_old_, tmpfac_;
    Eigen::MatrixXd jcol_old_;
};

[[noreturn]] void raise_step_too_small(double t, double absh, double hmin, double rtol, double atol) {
    throw SolverError("ode15s: at t = " + number(t, "%.15g") + " the step size h = " + number(absh) +
                       " cannot be reduced further (the smallest allowed at t is " + number(hmin) +
                       "): the tolerances RelTol = " + number(rtol) + " and AbsTol = " + number(atol) +
                       " cannot be met.");
}

void check_derivative(double t, const Eigen::VectorXd& f) {
    const Eigen::Index i = first_non_finite(f);
    if (i >= 0)
        throw SolverError("ode15s: the model returned a non-finite derivative at t = " +
                           number(t, "%.15g") + ": equation " + std::to_string(i + 1) + " gives " +
                           number(f[i]) + ".");
}

} // namespace

OdeSolution integrate(const ModelFunction& f, std::array<double, 2> tspan, std::span<const double> y0,
                      const OdeOptions& options, double rtol, double atol) {
    const Eigen::Index n = static_cast<Eigen::Index>(y0.size());
    OdeSolution sol;
    sol.n = y0.size();
    Integrator it(f, n, rtol, atol, sol.stats);
    OdeStats& stats = sol.stats;
    const double t0 = tspan[0], tfinal = tspan[1];
    it.tdir = tfinal > t0 ? 1.0 : -1.0;
    const double tdir = it.tdir;
    it.t = t0;
    for (Eigen::Index i = 0; i < n; ++i) it.y[i] = y0[static_cast<std::size_t>(i)];

    // Without KeepSolution the one row is overwritten at every step.
    auto record = [&] {
        if (!options.KeepSolution) {
            sol.time.clear();
            sol.y.clear();
        }
        sol.time.push_back(it.t);
        sol.y.insert(sol.y.end(), it.y.data(), it.y.data() + n);
    };
    const std::span<const double> yspan(it.y.data(), sol.n);

    it.eval(t0, it.y, it.f_at_t);
    check_derivative(t0, it.f_at_t);
    record();
    if (options.OutputFcn) options.OutputFcn(t0, yspan, "init");

    const double hmax = std::min(options.MaxStep, std::fabs(tfinal - t0));
    // The next breakpoint inside the span; the run ends at tfinal.
    auto next_break = [&](double after) {
        if (!options.Breakpoints) return kInf;
        const double b = options.Breakpoints(after);
        if (!(b > after))
            throw SolverError("ode15s: the breakpoint function gave " + number(b, "%.17g") + " after t = " +
                               number(after, "%.17g") + " (expected a later time).");
        return b;
    };
    double breakpoint = next_break(t0);
    it.start(hmax, breakpoint);
    int klast = it.k;
    int nconhk = 0; // steps taken at the current h and k

    for (;;) {
        const double hmin = 16.0 * spacing(it.t);
        // hmin wins over a MaxStep too small to move t at all.
        it.absh = std::max(hmin, std::min(hmax, it.absh));
        const bool to_break = breakpoint < tfinal;
        const double tend = to_break ? breakpoint : tfinal;
        bool done = false;
        if (1.1 * it.absh >= std::fabs(tend - it.t)) {
            it.absh = std::fabs(tend - it.t);
            done = true;
        }
        if (it.absh != it.dif_h || it.k != klast) {
            it.respace();
            nconhk = 0;
        }
        if (it.jacobian_is_stale()) it.form_jacobian();
        if (!it.factored_for_current_step()) it.factor();

        int nfails = 0;
        double tnew = 0.0;
        for (;;) {
            tnew = done ? tend : it.t + tdir * it.absh;
            // A step onto a jump sees the old side throughout.
            const double teval = done && to_break ? std::nextafter(tnew, -kInf) : tnew;
            if (!it.newton(teval)) {
                if (!it.j_current) {
                    it.form_jacobian();
                    it.factor();
                    continue;
                }
                if (it.jacobian_was_grouped()) {
                    // The pattern may lack a dependence: check it column by column.
                    it.form_jacobian(true);
                    it.factor();
                    if (it.pattern_grew()) continue;
                }
                if (it.absh <= hmin) raise_step_too_small(it.t, it.absh, hmin, rtol, atol);
                ++stats.failed_steps;
                it.absh = std::max(0.3 * it.absh, hmin);
                done = false;
                it.respace();
                it.factor();
                nconhk = 0;
                continue;
            }
            if (!(it.err <= rtol)) {
                if (it.absh <= hmin) raise_step_too_small(it.t, it.absh, hmin, rtol, atol);
                ++stats.failed_steps;
                if (nfails == 0) {
                    const int k = it.k;
                    double q = 0.833 * std::pow(rtol / it.err, 1.0 / (k + 1));
                    double hopt = it.absh * (q > 0.1 ? q : 0.1);
                    if (k > 1) {
                        const double errkm1 = it.err_lower_after_failure();
                        const double qk = 0.769 * std::pow(rtol / errkm1, 1.0 / k);
                        const double hkm1 = it.absh * (qk > 0.1 ? qk : 0.1);
                        if (hkm1 > hopt) {
                            hopt = std::min(it.absh, hkm1);
                            it.k = k - 1;
                        }
                    }
                    it.absh = std::max(hmin, hopt);
                } else {
                    it.absh = std::max(hmin, 0.5 * it.absh);
                }
                ++nfails;
                // Dropping the order may keep the step: then it still ends on tend.
                if (it.absh < std::fabs(tend - it.t)) done = false;
                it.respace();
                it.factor();
                nconhk = 0;
                continue;
            }
            break;
        }

        ++stats.accepted_steps;
        it.accept(tnew);
        klast = it.k;
        it.eval(it.t, it.y, it.f_at_t);
        check_derivative(it.t, it.f_at_t);
        record();
        const int status = options.OutputFcn ? options.OutputFcn(it.t, yspan, "") : 0;
        if (status != 0 || (done && !to_break)) break;
        if (done) {
            // Restart on the new side of the jump, as at the start.
            breakpoint = next_break(it.t);
            it.start(hmax, breakpoint);
            klast = it.k;
            nconhk = 0;
            continue;
        }

        nconhk = std::min(nconhk + 1, kMaxOrder + 2);
        if (nconhk >= it.k + 2) {
            const int k = it.k;
            auto grow = [&](double e, double bias, double expo) {
                const double tmp = bias * std::pow(e / rtol, expo);
                return tmp > 0.1 ? it.absh / tmp : 10.0 * it.absh;
            };
            double hopt = grow(it.err, 1.2, 1.0 / (k + 1));
            int kopt = k;
            if (k > 1) {
                const double hkm1 = grow(it.err_of_column(k - 1, k - 1), 1.3, 1.0 / k);
                if (hkm1 > hopt) {
                    hopt = hkm1;
                    kopt = k - 1;
                }
            }
            if (k < kMaxOrder) {
                const double hkp1 = grow(it.err_of_column(k + 1, k + 1), 1.4, 1.0 / (k + 2));
                if (hkp1 > hopt) {
                    hopt = hkp1;
                    kopt = k + 1;
                }
            }
            if (hopt > it.absh) {
                it.absh = hopt;
                it.k = kopt;
            }
        }
    }

    if (options.OutputFcn) options.OutputFcn(it.t, yspan, "done");
    return sol;
}

} // namespace vess::ndf_b89bc61
