#pragma once
// The finite-difference Jacobian of the NDF integrator. Column j uses the
// increment del_j = fac_j max(|y_j|, AbsTol), signed like f_j, with fac_j
// adapted from call to call. With a declared dependence pattern, columns
// that no equation reads together are perturbed together, one evaluation
// per group; without one, every column has its own evaluation. Nothing is
// ever inferred from the values: a difference that is zero at one point
// says nothing about the next.
#include "runtime/function_table.hpp"
#include "solver/ode15s.hpp"

#include <Eigen/Dense>

#include <array>
#include <cstddef>
#include <span>
#include <vector>

namespace vess::ndf {

class FiniteDifferenceJacobian {
public:
    // `pattern` as OdeOptions::JPattern (checked by ode15s), or empty.
    // Every model call is counted in stats.evaluations, every Jacobian in
    // stats.jacobians.
    FiniteDifferenceJacobian(const ModelFunction& f, Eigen::Index n, double atol,
                             const DependencePattern& pattern, OdeStats& stats);

    // Forms J at (t, y), with f0 = f(t, y).
    void form(double t, const Eigen::VectorXd& y, const Eigen::VectorXd& f0);

    const Eigen::MatrixXd& matrix() const { return J_; }
    // Model evaluations a Jacobian takes at the least (one per group).
    std::size_t groups() const { return ngroups_; }

private:
    double yscale(Eigen::Index j) const;
    double sign(Eigen::Index j) const;
    double increment(Eigen::Index j, double& fac) const;
    void difference_columns(std::span<const Eigen::Index> cols);
    void group_columns(const DependencePattern& pattern);

    const ModelFunction& f_;
    Eigen::Index n_;
    double atol_;
    OdeStats& stats_;
    // The point of the current call.
    double t_ = 0.0;
    const Eigen::VectorXd* y_ = nullptr;
    const Eigen::VectorXd* f0_ = nullptr;

    Eigen::MatrixXd J_;
    Eigen::VectorXd fac_;
    // Rows that may depend on each column, and the column groups.
    std::vector<std::vector<Eigen::Index>> rows_;
    std::vector<std::vector<Eigen::Index>> groups_;
    std::size_t ngroups_ = 0;
    // Scratch, sized once.
    Eigen::VectorXd ywork_, fw_, del_, dmax_, scale_, dmax_old_, scale_old_, tmpfac_;
    Eigen::MatrixXd jcol_old_;
    std::vector<Eigen::Index> retry_, keep_;
};

} // namespace vess::ndf
