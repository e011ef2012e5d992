// The iteration matrix's LU on the masks of its nonzero entries against the
// dense loops over every entry: the same pivots, factors and solutions bit
// for bit, on sparse matrices whose elimination fills in, cancels to exact
// zeros, meets a pivot whose inverse overflows, a zero pivot or a NaN, and
// with a declared pattern wider than the matrix's nonzeros. Past 64 rows
// the masks do not apply and the dense loops run.
#include "solver/dense_lu.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <random>
#include <string>

namespace {

using vess::ndf::ColumnMasks;
using vess::ndf::DenseLU;

bool same_bits(double a, double b) { return std::memcmp(&a, &b, sizeof a) == 0; }

// Equal factors, a zero of either sign matching a zero of the other.
void expect_same_factors(const DenseLU& a, const DenseLU& b, const std::string& what) {
    EXPECT_EQ(a.pivots(), b.pivots()) << what;
    const Eigen::MatrixXd &A = a.factors(), &B = b.factors();
    for (Eigen::Index j = 0; j < A.cols(); ++j)
        for (Eigen::Index i = 0; i < A.rows(); ++i) {
            const double x = A(i, j), y = B(i, j);
            EXPECT_TRUE(same_bits(x, y) || (x == 0.0 && y == 0.0) || (std::isnan(x) && std::isnan(y)))
                << what << ": entry (" << i << ", " << j << ") " << x << " against " << y;
        }
}

// A random n x n Jacobian with about `density` of its entries nonzero.
Eigen::MatrixXd sparse_jacobian(Eigen::Index n, double density, std::mt19937& gen) {
    std::uniform_real_distribution<double> u(0.0, 1.0), v(-3.0, 3.0);
    Eigen::MatrixXd J = Eigen::MatrixXd::Zero(n, n);
    for (Eigen::Index j = 0; j < n; ++j)
        for (Eigen::Index i = 0; i < n; ++i)
            if (u(gen) < density) J(i, j) = v(gen);
    return J;
}

struct Case {
    const char* name;
    Eigen::Index n;
    double density, c;
    // Changes J after it is drawn.
    void (*edit)(Eigen::MatrixXd& J);
};

const double kTiny = 1e-310; // its inverse overflows

const Case kCases[] = {
    {"one state", 1, 1.0, 0.5, nullptr},
    {"sparse, diagonal pivots", 23, 0.15, 0.01, nullptr},
    {"sparse, pivots off the diagonal", 23, 0.15, 10.0, nullptr},
    {"denser, much fill", 40, 0.3, 5.0, nullptr},
    {"64 states, the widest masks", 64, 0.1, 3.0, nullptr},
    {"65 states, dense loops", 65, 0.1, 3.0, nullptr},
    {"a column that cancels to zero", 6, 0.0, 1.0,
     [](Eigen::MatrixXd& J) {
         // I - J: row 1 minus half of row 0 is exactly zero in column 2.
         J(0, 0) = -1.0;
         J(1, 0) = -1.0;
         J(0, 2) = -0.5;
         J(1, 2) = -0.25;
         J(3, 1) = 2.0;
     }},
    {"a pivot whose inverse overflows", 5, 0.0, 1.0,
     [](Eigen::MatrixXd& J) {
         // Column 0 of I - J is 0 and 1e-310: the dense loops scale the
         // zeros below the pivot to NaN.
         J(0, 0) = 1.0;
         J(1, 0) = -kTiny;
         J(2, 1) = 1.0;
         J(0, 3) = 4.0;
     }},
    {"a zero pivot", 4, 0.0, 1.0, [](Eigen::MatrixXd& J) { J(2, 2) = 1.0; }},
    {"a NaN in J", 8, 0.3, 2.0,
     [](Eigen::MatrixXd& J) { J(3, 5) = std::numeric_limits<double>::quiet_NaN(); }},
};

TEST(DenseLU, OnTheMasksAsTheDenseLoops) {
    std::mt19937 gen(7);
    for (const Case& k : kCases) {
        for (int draw = 0; draw < (k.edit ? 1 : 20); ++draw) {
            Eigen::MatrixXd J = sparse_jacobian(k.n, k.density, gen);
            if (k.edit) J = Eigen::MatrixXd::Zero(k.n, k.n), k.edit(J);
            // A declared pattern that holds every entry of J and some zeros.
            ColumnMasks wide;
            wide.of(J);
            for (auto& m : wide.cols) m |= gen() & gen();
            DenseLU dense(k.n), own(k.n), declared(k.n);
            const bool ok = dense.factor_shifted_dense(J, k.c);
            const std::string what = std::string(k.name) + ", draw " + std::to_string(draw);
            // Twice: the second factorisation starts from the first's factors.
            for (int again = 0; again < 2; ++again) {
                EXPECT_EQ(own.factor_shifted(J, k.c), ok) << what;
                EXPECT_EQ(declared.factor_shifted(J, k.c, k.n <= 64 ? &wide : nullptr), ok) << what;
            }
            expect_same_factors(own, dense, what + ", masks of J");
            expect_same_factors(declared, dense, what + ", wider pattern");
            std::uniform_real_distribution<double> v(-1.0, 1.0);
            Eigen::VectorXd b(k.n);
            for (Eigen::Index i = 0; i < k.n; ++i) b[i] = i % 3 == 0 ? 0.0 : v(gen);
            Eigen::VectorXd x = b, y = b, z = b;
            dense.solve_in_place(x);
            own.solve_in_place(y);
            declared.solve_in_place(z);
            for (Eigen::Index i = 0; i < k.n; ++i) {
                EXPECT_TRUE(same_bits(x[i], y[i]))
                    << what << ": x(" << i << ") " << x[i] << " against " << y[i];
                EXPECT_TRUE(same_bits(x[i], z[i]))
                    << what << ": x(" << i << ") " << x[i] << " against " << z[i];
            }
            if (ok && !k.edit && draw == 0) {
                // And the solution solves the system.
                const Eigen::MatrixXd M = Eigen::MatrixXd::Identity(k.n, k.n) - k.c * J;
                EXPECT_LT((M * x - b).norm(), 1e-8 * (1 + M.norm() * x.norm())) << what;
            }
        }
    }
}

// Factorisations with one J at different shifts, as the integrator makes
// them, keep giving the dense loops' factors: the zeros left outside one
// factorisation's masks are cleared for the next.
TEST(DenseLU, RefactoringAtNewShiftsClearsTheFill) {
    std::mt19937 gen(11);
    const Eigen::MatrixXd J = sparse_jacobian(23, 0.15, gen), K = sparse_jacobian(23, 0.15, gen);
    ColumnMasks mj, mk;
    mj.of(J);
    mk.of(K);
    DenseLU lu(23), dense(23);
    for (double c : {0.1, 20.0, 0.5, 300.0}) {
        for (const auto& [M, masks] : {std::pair{&J, &mj}, std::pair{&K, &mk}}) {
            EXPECT_EQ(lu.factor_shifted(*M, c, masks), dense.factor_shifted_dense(*M, c));
            expect_same_factors(lu, dense, "c = " + std::to_string(c));
        }
        // A dense factorisation in between leaves no fill behind either.
        EXPECT_EQ(lu.factor_shifted_dense(K, 2 * c), dense.factor_shifted_dense(K, 2 * c));
    }
}

} // namespace
