// The formulas underneath the solver: coefficients, the rescaling of the
// backward differences and the order of accuracy of each formula.
#include "solver/ndf.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <vector>

namespace {

using vess::ndf::kMaxOrder;

TEST(NdfCoefficients, MatchTheClosedForms) {
    const auto& c = vess::ndf::coefficients();
    EXPECT_NEAR(c.alpha[1], 1.185, 1e-15);
    EXPECT_NEAR(c.error[1], 0.315, 1e-15);
    EXPECT_NEAR(c.alpha[2], 5.0 / 3.0, 1e-15);
    EXPECT_NEAR(c.error[2], 1.0 / 6.0, 1e-15);
    EXPECT_NEAR(c.alpha[5], 137.0 / 60.0, 1e-15);
    EXPECT_NEAR(c.error[5], 1.0 / 6.0, 1e-15);
}

// Backward differences 1..k at t of the polynomial p, spacing h, as the
// columns of a 2 x k matrix (two components, two different polynomials).
Eigen::MatrixXd polynomial_differences(int k, double t, double h) {
    auto p = [k](int comp, double x) {
        double v = 0;
        for (int j = 0; j <= k; ++j) v += (comp == 0 ? 1.0 + j : 0.5 - 0.3 * j) * std::pow(x, j);
        return v;
    };
    Eigen::MatrixXd dif(2, kMaxOrder + 2);
    dif.setZero();
    for (int comp = 0; comp < 2; ++comp) {
        std::vector<double> v(k + 1);
        for (int i = 0; i <= k; ++i) v[i] = p(comp, t - i * h);
        for (int j = 1; j <= k; ++j) {
            for (int i = 0; i + j <= k; ++i) v[i] = v[i] - v[i + 1];
            dif(comp, j - 1) = v[0];
        }
    }
    return dif;
}

TEST(NdfRescale, PolynomialDifferencesMatchThoseAtTheNewSpacing) {
    for (int k = 1; k <= kMaxOrder; ++k) {
        for (double rho : {1.0, 0.5, 0.3, 2.0, 10.0, 0.1, 1.7}) {
            const double h = 0.37, t = 1.3;
            Eigen::MatrixXd dif = polynomial_differences(k, t, h);
            vess::ndf::rescale(dif, k, rho);
            const Eigen::MatrixXd want = polynomial_differences(k, t, rho * h);
            for (int j = 0; j < kMaxOrder + 2; ++j)
                for (int comp = 0; comp < 2; ++comp)
                    EXPECT_NEAR(dif(comp, j), want(comp, j), 1e-11 * (1 + std::fabs(want(comp, j))))
                        << "k = " << k << ", rho = " << rho << ", difference " << j + 1;
        }
    }
}

// y' = -y from the exact solution's differences, order and step held
// fixed: halving h divides the error at t = 1 by about 2^k.
TEST(NdfOrder, ErrorFallsWithTheOrderOfTheFormula) {
    const vess::ModelFunction decay = [](double, std::span<const double> y, std::span<double> dy) {
        dy[0] = -y[0];
    };
    auto error_at_1 = [&](int k, int steps) {
        const double h = 1.0 / steps;
        Eigen::VectorXd y0(1);
        y0[0] = 1.0;
        std::vector<double> v(k + 1);
        for (int i = 0; i <= k; ++i) v[i] = std::exp(i * h); // y(-i h)
        Eigen::MatrixXd dif(1, k);
        for (int j = 1; j <= k; ++j) {
            for (int i = 0; i + j <= k; ++i) v[i] = v[i] - v[i + 1];
            dif(0, j - 1) = v[0];
        }
        Eigen::VectorXd y = vess::ndf::integrate_fixed(decay, 0.0, y0, dif, k, h, steps);
        return std::fabs(y[0] - std::exp(-1.0));
    };
    for (int k = 1; k <= kMaxOrder; ++k) {
        const int steps = k <= 2 ? 80 : 20;
        const double ratio = error_at_1(k, steps) / error_at_1(k, 2 * steps);
        EXPECT_GT(ratio, 0.8 * std::pow(2.0, k)) << "order " << k;
        EXPECT_LT(ratio, 1.25 * std::pow(2.0, k)) << "order " << k;
    }
}

} // namespace
