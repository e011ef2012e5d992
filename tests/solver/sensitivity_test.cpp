// Forward sensitivities on the integrator's own steps, against the exact
// exponential of a stiff linear problem: y' = A y + p b with A = V L V^-1,
// so dy(t)/dy0 = V exp(L t) V^-1 and dy(t)/dp = A^-1 (exp(A t) - I) b.
#include "solver/sensitivity.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

namespace vess {
namespace {

// Checks ode15s_sensitivities against a closed form and against bad input. Linear supplies a stiff
// three-state problem with its exact derivatives, which exact joins into one matrix. The first
// test integrates that problem under three setups and compares the matrix handed to at_time with
// the closed form, keeping the worst error over the requested times. The second spoils one input
// at a time and looks for the matching part of the error text. The model and Jacobian callbacks
// refer to a Linear without copying it, so it has to outlive the solver call.
struct Linear {
    Eigen::Matrix3d V, L, A;
    Eigen::Vector3d b{0.5, -1.0, 2.0};
    Linear() {
        V << 1, 0.5, 0.2, 0.3, 1, 0.4, 0.1, 0.2, 1;
        L = Eigen::Vector3d(-1, -50, -1000).asDiagonal();
        A = V * L * V.inverse();
    }
    Eigen::Matrix3d exp_at(double t) const {
        // The loop writes just the diagonal, and Eigen leaves a plain matrix uninitialised, so the
        // other entries need this zero.
        Eigen::Matrix3d E = Eigen::Matrix3d::Zero();
        for (int i = 0; i < 3; ++i) E(i, i) = std::exp(L(i, i) * t);
        return V * E * V.inverse();
    }
    Eigen::Vector3d dp_at(double t) const {
        // The inverse exists because no eigenvalue of A is zero. At t = 0 the bracket vanishes to
        // rounding, as it must for a start that does not depend on p.
        return A.inverse() * (exp_at(t) - Eigen::Matrix3d::Identity()) * b;
    }
    ModelFunction f() const {
        // p is fixed at 1, so b is added as it stands and df/dp = b. The lambda holds a pointer to
        // this object.
        return [this](double, std::span<const double> y, std::span<double> dy) {
            const Eigen::Vector3d v = A * Eigen::Map<const Eigen::Vector3d>(y.data()) + b;
            for (int i = 0; i < 3; ++i) dy[i] = v[i];
        };
    }
};

// The 3 x 4 matrix [dy/dy0 | dy/dp] at t.
Eigen::MatrixXd exact(const Linear& lin, double t) {
    Eigen::MatrixXd S(3, 4);
    S.leftCols(3) = lin.exp_at(t);
    S.col(3) = lin.dp_at(t);
    return S;
}

TEST(Sensitivities, LinearProblemAgreesWithItsExponential) {
    const Linear lin;
    struct Case {
        const char* name;
        bool error_control;
        std::vector<double> breakpoints;
        double tolerance; // on |S - exact| relative to max(1, |exact|)
    };
    // The model is smooth at the breakpoints, so they leave the exact answer unchanged, and a
    // restart that lost S would show at the next output time.
    const std::vector<Case> cases = {
        {"error control", true, {}, 2e-9},
        {"restarts at breakpoints carry S over", true, {0.013, 0.5, 1.3}, 2e-9},
        {"sensitivities outside the error test", false, {}, 1e-8},
    };
    // Both ends of the span are included. At 0.004 the fastest mode is still visible (e^-4 =
    // 0.018) and the middle one has hardly decayed (e^-0.2 = 0.82); by 0.37 both are almost gone.
    const std::vector<double> times = {0.0, 0.004, 0.37, 1.0, 2.0};
    for (const Case& c : cases) {
        SensitivityProblem p;
        // Column 3 stays zero because the initial state does not depend on p; the identity beside
        // it is dy0/dy0.
        p.initial = Eigen::MatrixXd::Zero(3, 4);
        p.initial.leftCols(3).setIdentity();
        p.jacobian = [&](double, std::span<const double>, Eigen::MatrixXd& J) { J = lin.A; };
        p.inhomogeneous = [&](double, std::span<const double>, Eigen::MatrixXd& B) { B.col(3) = lin.b; };
        p.error_control = c.error_control;
        p.times = times;
        std::vector<double> seen;
        double worst = 0;
        p.at_time = [&](double t, std::span<const double>, const Eigen::MatrixXd& S) {
            seen.push_back(t);
            const Eigen::MatrixXd E = exact(lin, t);
            // Entries above 1 are judged relatively and smaller ones absolutely: an error of 1e-9
            // on an entry of 0.001 counts as 1e-9, not 1e-6. Without the floor, decayed entries
            // would dominate.
            worst = std::max(worst, ((S - E).array().abs() / E.array().abs().max(1.0)).maxCoeff());
        };
        std::size_t steps = 0;
        p.step = [&](double, std::span<const double>, const Eigen::MatrixXd&) { ++steps; };
        OdeOptions o = odeset({{"RelTol", 1e-10}, {"AbsTol", 1e-12}});
        if (!c.breakpoints.empty())
            o = odeset({{"RelTol", 1e-10}, {"AbsTol", 1e-12}, {"Breakpoints", c.breakpoints}});
        const std::vector<double> y0 = {1, 1, 1};
        const OdeSolution s = ode15s_sensitivities(lin.f(), {0.0, 2.0}, y0, o, p);
        // Exact equality of doubles: each requested time is reported once, in order, and
        // unrounded.
        EXPECT_EQ(seen, times) << c.name;
        EXPECT_LE(worst, c.tolerance) << c.name;
        EXPECT_EQ(steps, s.stats.accepted_steps + 1) << c.name;
    }
}

TEST(Sensitivities, BadProblemsAreRefused) {
    const Linear lin;
    const std::vector<double> y0 = {1, 1, 1};
    struct Case {
        const char* name;
        bool with_jacobian;
        Eigen::MatrixXd initial;
        std::vector<double> abstol, times;
        const char* message;
    };
    // The 3 x 3 identity is the well-formed start, so a case that uses it fails for its other
    // input. Two equal times count as out of order.
    const std::vector<Case> cases = {
        {"no Jacobian", false, Eigen::MatrixXd::Identity(3, 3), {}, {}, "need a Jacobian function"},
        {"rows", true, Eigen::MatrixXd::Identity(2, 2), {}, {}, "expected 3 rows"},
        {"no columns", true, Eigen::MatrixXd(3, 0), {}, {}, "at least one column"},
        {"abstol count",
         true,
         Eigen::MatrixXd::Identity(3, 3),
         {1e-6},
         {},
         "AbsTol has 1 entries for 3 columns"},
        {"abstol sign",
         true,
         Eigen::MatrixXd::Identity(3, 3),
         {1e-6, -1, 1e-6},
         {},
         "must be a positive number"},
        {"time outside", true, Eigen::MatrixXd::Identity(3, 3), {}, {0.5, 3.0}, "lies outside the span"},
        {"times out of order", true, Eigen::MatrixXd::Identity(3, 3), {}, {0.5, 0.5}, "in order"},
    };
    for (const Case& c : cases) {
        SensitivityProblem p;
        p.initial = c.initial;
        p.abstol = c.abstol;
        // Left unset in the first case, so that the solver meets an empty function.
        if (c.with_jacobian)
            p.jacobian = [&](double, std::span<const double>, Eigen::MatrixXd& J) { J = lin.A; };
        p.times = c.times;
        try {
            ode15s_sensitivities(lin.f(), {0.0, 2.0}, y0, odeset({}), p);
            ADD_FAILURE() << c.name << ": no error";
        } catch (const std::exception& e) {
            EXPECT_NE(std::string(e.what()).find(c.message), std::string::npos) << c.name << ": " << e.what();
        }
    }
}

} // namespace
} // namespace vess
