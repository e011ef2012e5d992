// The finite-difference Jacobian: a dependence whose difference happens to
// be zero at one point is still there at the next, with or without a
// declared pattern, and grouped columns give the column-by-column values.
#include "solver/fd_jacobian.hpp"

#include <gtest/gtest.h>

#include <cmath>

namespace {

using vess::ndf::FiniteDifferenceJacobian;

// f0 = y0 y1, f1 = -y0, f2 = y2^2: at y1 = 0 the column of y0 has no
// change in row 0. Columns 0 and 2 share no row.
const vess::ModelFunction f = [](double, std::span<const double> y, std::span<double> d) {
    d[0] = y[0] * y[1];
    d[1] = -y[0];
    d[2] = y[2] * y[2];
};

Eigen::VectorXd at(double a, double b, double c) {
    Eigen::VectorXd y(3);
    y << a, b, c;
    return y;
}

Eigen::MatrixXd exact(const Eigen::VectorXd& y) {
    Eigen::MatrixXd J(3, 3);
    J << y[1], y[0], 0, -1, 0, 0, 0, 0, 2 * y[2];
    return J;
}

TEST(FiniteDifferenceJacobian, ADependenceZeroAtOnePointIsKeptForTheNext) {
    const vess::DependencePattern declared = {{0, 1}, {0}, {2}};
    for (const vess::DependencePattern& pattern : {vess::DependencePattern{}, declared}) {
        vess::OdeStats stats;
        FiniteDifferenceJacobian jac(f, 3, 1e-6, pattern, stats);
        for (const Eigen::VectorXd& y : {at(1, 0, 0), at(1, 2, 3), at(-0.5, 0, 1)}) {
            Eigen::VectorXd f0(3);
            f(0.0, std::span<const double>(y.data(), 3), std::span<double>(f0.data(), 3));
            jac.form(0.0, y, f0);
            const Eigen::MatrixXd want = exact(y);
            for (int i = 0; i < 3; ++i)
                for (int j = 0; j < 3; ++j)
                    EXPECT_NEAR(jac.matrix()(i, j), want(i, j), 1e-4 * (1 + std::fabs(want(i, j))))
                        << "J(" << i << ", " << j << ") at y = " << y.transpose()
                        << (pattern.empty() ? ", no pattern" : ", declared pattern");
        }
        EXPECT_EQ(stats.jacobians, 3u);
        // Column by column: three evaluations each (and retries of the
        // columns whose change is at roundoff level); grouped: two.
        EXPECT_EQ(jac.groups(), pattern.empty() ? 3u : 2u);
        EXPECT_GE(stats.evaluations, 3 * jac.groups());
    }
}

} // namespace
