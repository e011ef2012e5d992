// The NDF solver as it was at commit dbf3b14, kept for the comparison
// programs; changed only in its namespace and includes (and without the
// fixed-step helper of the tests).

// The NDF integrator: orders 1 to 5 in backward-difference form with
// quasi-constant step size, simplified Newton iterations on a reused
// finite-difference Jacobian, local error control and step/order selection.
// Every work array is sized once per solve; a step allocates nothing.
#include "bench/compare/baseline/baseline.hpp"

#include "runtime/error.hpp"
#include "solver/ode15s.hpp"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <limits>
#include <string>

namespace vess::ndf_dbf3b14 {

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

class Integrator {
public:
    Integrator(const ModelFunction& f, Eigen::Index n, double rtol, double atol, OdeStats& stats)
        : y(n), f_at_t(n), dif(n, kMaxOrder + 2), f_(f), n_(n), rtol_(rtol), atol_(atol),
          threshold_(atol / rtol), stats_(stats), J_(n, n), M_(n, n), lu_(n), pred_(n), psi_(n), d_(n),
          del_(n), rhs_(n), fw_(n), winv_(n), ynew_(n), ywork_(n), fac_(n), jcol_(n) {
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
    void form_jacobian() {
        constexpr double facmax = 0.1;
        static const double facmin = std::pow(kEps, 0.78);
        static const double br = std::pow(kEps, 0.875);
        static const double bl = std::pow(kEps, 0.75);
        static const double bu = std::pow(kEps, 0.25);
        ++stats_.jacobians;
        ywork_ = y;
        for (Eigen::Index j = 0; j < n_; ++j) {
            const double yj = y[j];
            const double yscale = std::max(std::fabs(yj), atol_);
            const double sgn = f_at_t[j] >= 0 ? 1.0 : -1.0;
            double del = (yj + sgn * fac_[j] * yscale) - yj;
            while (del == 0.0 && fac_[j] < facmax) {
                fac_[j] = std::min(100.0 * fac_[j], facmax);
                del = (yj + sgn * fac_[j] * yscale) - yj;
            }
            if (del == 0.0) del = sgn * facmax * yscale; // y_j beyond every usable increment

            auto column = [&](double dj, double& dmax, double& scale) {
                ywork_[j] = yj + dj;
                eval(t, ywork_, fw_);
                ywork_[j] = yj;
                dmax = -1.0;
                Eigen::Index row = 0;
                for (Eigen::Index i = 0; i < n_; ++i) {
                    const double diff = fw_[i] - f_at_t[i];
                    const double a = std::fabs(diff);
                    if (a > dmax) {
                        dmax = a;
                        row = i;
                    }
                    J_(i, j) = diff / dj;
                }
                scale = std::max(std::fabs(fw_[row]), std::fabs(f_at_t[row]));
            };

            double dmax = 0.0, scale = 0.0;
            column(del, dmax, scale);
            if (dmax < br * scale) {
                // The change is at roundoff level: try once with a larger increment,
                // keeping the column with the larger change per unit of increment.
                const double tmpfac = std::min(std::sqrt(fac_[j]), facmax);
                const double del2 = (yj + sgn * tmpfac * yscale) - yj;
                if (del2 != 0.0) {
                    jcol_ = J_.col(j);
                    double dmax2 = 0.0, scale2 = 0.0;
                    column(del2, dmax2, scale2);
                    if (fac_[j] * dmax2 >= tmpfac * dmax) {
                        fac_[j] = tmpfac;
                        dmax = dmax2;
                        scale = scale2;
                    } else {
                        J_.col(j) = jcol_;
                    }
                }
            }
            if (dmax < bl * scale)
                fac_[j] = std::min(10.0 * fac_[j], facmax);
            else if (dmax > bu * scale)
                fac_[j] = std::max(0.1 * fac_[j], facmin);
        }
        j_current = true;
    }

    // M = I - c J, factored; c = h / alpha_k for the current absh and k.
    void factor() {
        c_ = tdir * absh / coefficients().alpha[k];
        M_.noalias() = -c_ * J_;
        M_.diagonal().array() += 1.0;
        lu_.compute(M_);
        ++stats_.lu_factorisations;
        lu_ok_ = true;
        const auto& lu = lu_.matrixLU();
        for (Eigen::Index i = 0; i < n_; ++i) {
            const double p = lu(i, i);
            if (p == 0.0 || !std::isfinite(p)) lu_ok_ = false;
        }
        have_rate_ = false;
        factored_absh_ = absh;
        factored_k_ = k;
    }

    bool factored_for_current_step() const { return factored_absh_ == absh && factored_k_ == k; }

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
        if (!lu_ok_) return false;

        const double minnrm = 100.0 * kEps * weighted_norm(pred_, winv_);
        double oldnrm = 0.0;
        for (int iter = 1; iter <= kMaxNewton; ++iter) {
            ynew_ = pred_ + d_;
            eval(teval, ynew_, fw_);
            if (first_non_finite(fw_) >= 0) return false;
            rhs_ = c_ * fw_ - psi_ - d_;
            del_ = lu_.solve(rhs_);
            if (first_non_finite(del_) >= 0) return false;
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
                return false;
            } else {
                rate_ = std::max(0.9 * rate_, newnrm / oldnrm);
                have_rate_ = true;
                const double errit = newnrm * rate_ / (1.0 - rate_);
                if (errit <= 0.5 * rtol_) return finish();
                if (iter == kMaxNewton) return false;
                if (errit * std::pow(rate_, kMaxNewton - iter) > 0.5 * rtol_) return false;
            }
            oldnrm = newnrm;
        }
        return false;
    }

    // After a converged attempt is accepted: updates the differences and
    // moves to the new point (the caller evaluates f_at_t there).
    void accept(double tnew) {
        dif.col(k + 1) = d_ - dif.col(k);
        dif.col(k) = d_;
        for (int j = k - 1; j >= 0; --j) dif.col(j) += dif.col(j + 1);
        y = pred_ + d_;
        t = tnew;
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

    // A start (or restart) at (t, y) with f_at_t = f(t, y): Jacobian, initial
    // step, order 1. The probe for df/dt stays before `next_jump`.
    void start(double hmax, double next_jump) {
        form_jacobian();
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
        rhs_.setZero();
        if (tdel != 0.0) {
            eval(t + tdel, y, fw_);
            rhs_ = (fw_ - f_at_t) / tdel;
        }
        del_.noalias() = J_ * f_at_t;
        rhs_ += del_;
        const double nrm = weighted_norm(rhs_, winv_);
        rh = std::isfinite(nrm) ? 1.25 * std::sqrt(0.5 * nrm / rtol_) : kInf;
        absh = hmax;
        if (absh * rh > 1.0) absh = 1.0 / rh;
        absh = std::max(absh, hmin);

        k = 1;
        dif.setZero();
        dif.col(0) = (tdir * absh) * f_at_t;
        dif_h = absh;
        factored_absh_ = -1.0; // refactor at the first step
        have_rate_ = false;
    }

    const Eigen::VectorXd& d() const { return d_; }

private:
    bool finish() {
        err = weighted_norm(d_, winv_) * coefficients().error[k];
        return true;
    }

    const ModelFunction& f_;
    Eigen::Index n_;
    double rtol_, atol_, threshold_;
    OdeStats& stats_;

    Eigen::MatrixXd J_, M_;
    Eigen::PartialPivLU<Eigen::MatrixXd> lu_;
    bool lu_ok_ = false;
    double c_ = 0.0;
    double factored_absh_ = -1.0;
    int factored_k_ = 0;
    double rate_ = 0.0;
    bool have_rate_ = false;

    Eigen::VectorXd pred_, psi_, d_, del_, rhs_, fw_, winv_, ynew_, ywork_, fac_, jcol_;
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

    auto record = [&] {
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
        it.j_current = false;
    }

    if (options.OutputFcn) options.OutputFcn(it.t, yspan, "done");
    return sol;
}

} // namespace vess::ndf_dbf3b14
