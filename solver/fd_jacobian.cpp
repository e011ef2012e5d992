#include "solver/fd_jacobian.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

namespace vess::ndf {
namespace {

constexpr double kEps = std::numeric_limits<double>::epsilon();
constexpr double kFacMax = 0.1;
const double kFacMin = std::pow(kEps, 0.78);
// The largest change of a column against the larger |f| of its row: below
// kRoundoff the column is retried with a larger increment; below kLow the
// next increment grows tenfold, above kHigh it shrinks tenfold.
const double kRoundoff = std::pow(kEps, 0.875);
const double kLow = std::pow(kEps, 0.75);
const double kHigh = std::pow(kEps, 0.25);

} // namespace

FiniteDifferenceJacobian::FiniteDifferenceJacobian(const ModelFunction& f, Eigen::Index n, double atol,
                                                   const DependencePattern& pattern, OdeStats& stats)
    : f_(f), n_(n), atol_(atol), stats_(stats), J_(n, n), fac_(n), ywork_(n), fw_(n), del_(n), dmax_(n),
      scale_(n), dmax_old_(n), scale_old_(n), tmpfac_(n), jcol_old_(n, n) {
    J_.setZero();
    fac_.setConstant(std::sqrt(kEps));
    const auto un = static_cast<std::size_t>(n);
    retry_.reserve(un);
    keep_.reserve(un);
    group_columns(pattern);
}

// Greedy grouping: a column joins the first group none of whose columns
// shares a row with it. Without a pattern every row may depend on every
// column, so each column is a group of its own.
void FiniteDifferenceJacobian::group_columns(const DependencePattern& pattern) {
    const auto n = static_cast<std::size_t>(n_);
    rows_.assign(n, {});
    groups_.assign(n, {});
    if (pattern.empty()) {
        for (std::size_t j = 0; j < n; ++j) {
            for (std::size_t i = 0; i < n; ++i) rows_[j].push_back(static_cast<Eigen::Index>(i));
            groups_[j].push_back(static_cast<Eigen::Index>(j));
        }
        ngroups_ = n;
        return;
    }
    for (std::size_t i = 0; i < n; ++i)
        for (std::size_t j : pattern[i]) rows_[j].push_back(static_cast<Eigen::Index>(i));
    for (auto& r : rows_) {
        std::sort(r.begin(), r.end());
        r.erase(std::unique(r.begin(), r.end()), r.end());
    }
    std::vector<char> used(n * n, 0); // used[g n + i]: a column of group g has row i
    ngroups_ = 0;
    for (std::size_t j = 0; j < n; ++j) {
        if (rows_[j].empty()) continue; // no equation reads y_j: its column is zero
        std::size_t g = 0;
        for (; g < ngroups_; ++g) {
            bool clash = false;
            for (Eigen::Index i : rows_[j])
                if (used[g * n + static_cast<std::size_t>(i)]) {
                    clash = true;
                    break;
                }
            if (!clash) break;
        }
        if (g == ngroups_) ++ngroups_;
        groups_[g].push_back(static_cast<Eigen::Index>(j));
        for (Eigen::Index i : rows_[j]) used[g * n + static_cast<std::size_t>(i)] = 1;
    }
}

double FiniteDifferenceJacobian::yscale(Eigen::Index j) const { return std::max(std::fabs((*y_)[j]), atol_); }
double FiniteDifferenceJacobian::sign(Eigen::Index j) const { return (*f0_)[j] >= 0 ? 1.0 : -1.0; }

// The increment for column j; a zero one raises fac until it is not.
double FiniteDifferenceJacobian::increment(Eigen::Index j, double& fac) const {
    const double yj = (*y_)[j], ys = yscale(j), sg = sign(j);
    double del = (yj + sg * fac * ys) - yj;
    while (del == 0.0 && fac < kFacMax) {
        fac = std::min(100.0 * fac, kFacMax);
        del = (yj + sg * fac * ys) - yj;
    }
    if (del == 0.0) del = sg * kFacMax * ys; // y_j beyond every usable increment
    return del;
}

// One evaluation with the columns `cols` perturbed by del_ together: their
// columns of J (in the rows that may depend on them), and per column the
// largest change (dmax_) and the larger |f| in that row (scale_).
void FiniteDifferenceJacobian::difference_columns(std::span<const Eigen::Index> cols) {
    const Eigen::VectorXd& y = *y_;
    const Eigen::VectorXd& f0 = *f0_;
    for (Eigen::Index j : cols) ywork_[j] = y[j] + del_[j];
    ++stats_.evaluations;
    f_(t_, std::span<const double>(ywork_.data(), static_cast<std::size_t>(n_)),
       std::span<double>(fw_.data(), static_cast<std::size_t>(n_)));
    for (Eigen::Index j : cols) ywork_[j] = y[j];
    for (Eigen::Index j : cols) {
        const double dj = del_[j];
        double dmax = 0.0;
        Eigen::Index row = rows_[static_cast<std::size_t>(j)].front();
        for (Eigen::Index i : rows_[static_cast<std::size_t>(j)]) {
            const double diff = fw_[i] - f0[i];
            const double a = std::fabs(diff);
            if (a > dmax) {
                dmax = a;
                row = i;
            }
            J_(i, j) = diff / dj;
        }
        dmax_[j] = dmax;
        scale_[j] = std::max(std::fabs(fw_[row]), std::fabs(f0[row]));
    }
}

void FiniteDifferenceJacobian::form(double t, const Eigen::VectorXd& y, const Eigen::VectorXd& f0) {
    ++stats_.jacobians;
    t_ = t;
    y_ = &y;
    f0_ = &f0;
    ywork_ = y;
    for (std::size_t g = 0; g < ngroups_; ++g) {
        const std::span<const Eigen::Index> cols(groups_[g]);
        for (Eigen::Index j : cols) del_[j] = increment(j, fac_[j]);
        difference_columns(cols);
        // Columns whose change is at roundoff level: once more with a larger
        // increment, keeping per column the larger change per unit of
        // increment.
        retry_.clear();
        for (Eigen::Index j : cols)
            if (dmax_[j] < kRoundoff * scale_[j]) retry_.push_back(j);
        if (!retry_.empty()) {
            keep_.clear();
            for (Eigen::Index j : retry_) {
                const double tmpfac = std::min(std::sqrt(fac_[j]), kFacMax);
                const double del2 = (y[j] + sign(j) * tmpfac * yscale(j)) - y[j];
                if (del2 == 0.0) continue;
                tmpfac_[j] = tmpfac;
                keep_.push_back(j);
                jcol_old_.col(j) = J_.col(j);
                dmax_old_[j] = dmax_[j];
                scale_old_[j] = scale_[j];
                del_[j] = del2;
            }
            if (!keep_.empty()) {
                difference_columns(keep_);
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
            if (dmax_[j] < kLow * scale_[j])
                fac_[j] = std::min(10.0 * fac_[j], kFacMax);
            else if (dmax_[j] > kHigh * scale_[j])
                fac_[j] = std::max(0.1 * fac_[j], kFacMin);
        }
    }
}

} // namespace vess::ndf
