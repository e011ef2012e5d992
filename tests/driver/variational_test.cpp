// The model's variational equations on the solver's steps: the monodromy
// and the parameter sensitivities against differences of two runs, and the
// free-running cycle's trivial Floquet multiplier.
#include "driver/api.hpp"
#include "tests/support/bundled_example.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

namespace vess {
namespace {

using testing::bundled_example;

WarningSink quiet() {
    return [](const std::string&) {};
}

// The state at t1 of a plain run at tight tolerances.
Eigen::VectorXd end_state(const Model& m, double t0, double t1, const std::vector<double>& x0) {
    // The differences below divide by 2h, which can be as small as 2e-6, so an error of 1e-14 in
    // an end state becomes 5e-9. Looser tolerances would drown the 1e-6 comparison. The monodromy
    // is switched off because only the state is used.
    VariationalOptions o;
    o.reltol = 1e-12;
    o.abstol = 1e-14;
    o.monodromy = false;
    return integrate_variational(m, t0, t1, x0, o).x;
}

// Checks each sensitivity column against a central difference of two complete runs: the start
// state is displaced for the monodromy, the parameter for the others.
TEST(Variational, SensitivitiesAgreeWithDifferencesOfTwoRuns) {
    // Across the light's switches at 12 h and 24 h, and in constant light.
    struct Case {
        const char* name;
        std::optional<double> constant;
        double t0, t1;
    };
    const std::vector<Case> cases = {{"light/dark schedule", std::nullopt, 3.0, 30.0},
                                     {"constant light", 1.0, 0.0, 20.0}};
    const std::vector<std::size_t> params = {1, 6, 50, 87, 103};
    for (const Case& c : cases) {
        Model m(bundled_example(), {}, quiet());
        // An empty optional leaves the light/dark schedule in force, so one loop body serves both
        // cases.
        m.set_constant_light(c.constant);
        const std::vector<double> x0 = m.initial_states();
        VariationalOptions o;
        o.parameters = params;
        // Start, middle and end, for example 3, 16.5 and 30. The two ends have known answers: the
        // identity at the start, and the returned final state at the end.
        o.times = {c.t0, (c.t0 + c.t1) / 2, c.t1};
        const VariationalResult v = integrate_variational(m, c.t0, c.t1, x0, o);
        ASSERT_EQ(v.monodromy.rows(), 23);
        ASSERT_EQ(v.parameters.cols(), 5);
        ASSERT_EQ(v.at_times.size(), 3u);
        EXPECT_EQ(v.at_times[0].monodromy, Eigen::MatrixXd::Identity(23, 23)) << c.name;
        EXPECT_EQ(v.at_times[2].x, v.x) << c.name;
        EXPECT_LE((v.x - end_state(m, c.t0, c.t1, x0)).cwiseAbs().maxCoeff(), 1e-8) << c.name;
        for (std::size_t j = 0; j < 23; ++j) {
            // The floor keeps the step usable for a state at or near 0: a start value of 0 gives h
            // = 1e-6, a value of 2 gives 2e-4.
            const double h = 1e-4 * std::max(std::abs(x0[j]), 1e-2);
            std::vector<double> up = x0, down = x0;
            up[j] += h;
            down[j] -= h;
            const Eigen::VectorXd diff =
                (end_state(m, c.t0, c.t1, up) - end_state(m, c.t0, c.t1, down)) / (2 * h);
            // An Eigen view into v.monodromy, not a copy, so `v` has to outlive it.
            const auto col = v.monodromy.col(static_cast<Eigen::Index>(j));
            const double scale = std::max(1.0, diff.cwiseAbs().maxCoeff());
            EXPECT_LE((col - diff).cwiseAbs().maxCoeff(), 1e-6 * scale) << c.name << ": column " << j + 1;
        }
        for (std::size_t q = 0; q < params.size(); ++q) {
            // There is no floor here, so the parameters listed in `params` must be nonzero; a 0
            // would make h = 0 and the quotient undefined.
            const double p = m.parameter_values()[params[q] - 1], h = 1e-4 * std::abs(p);
            // Copied after the light mode was set on `m`, so the two runs differ from each other
            // in this one parameter.
            Model up(m), down(m);
            up.set_parameter(params[q], p + h);
            down.set_parameter(params[q], p - h);
            const Eigen::VectorXd diff =
                (end_state(up, c.t0, c.t1, x0) - end_state(down, c.t0, c.t1, x0)) / (2 * h);
            const auto col = v.parameters.col(static_cast<Eigen::Index>(q));
            const double scale = std::max(1.0, diff.cwiseAbs().maxCoeff());
            EXPECT_LE((col - diff).cwiseAbs().maxCoeff(), 1e-6 * scale)
                << c.name << ": parameter " << params[q];
        }
    }
}

TEST(Variational, ProductsGiveTheSensitivitiesOfJacobiansFormedAtEveryStep) {
    // Directional differences in place of J and df/dp (one-sided at RelTol
    // 1e-7, central at 1e-10), in and out of the error test: the
    // monodromy's and the parameters' columns (a Hill exponent, a
    // threshold, rates) across the light's switches against J formed at
    // every step at RelTol 1e-12, each column within 50 RelTol of its size
    // (500 out of the error test; measured: 6 and 30 at 1e-7, 8 and 80 at
    // 1e-10).
    const std::vector<std::size_t> params = {1, 3, 14, 50, 103};
    Model m(bundled_example(), {}, quiet());
    VariationalOptions tight;
    tight.reltol = 1e-12;
    tight.abstol = 1e-14;
    tight.parameters = params;
    tight.times = {10.0, 30.0, 60.0};
    const VariationalResult r = integrate_variational(m, 0.0, 60.0, m.initial_states(), tight);
    // The reference uses formed Jacobians and must report no derivative evaluations; the count
    // above 0 required further down shows that the other runs really took the products instead.
    EXPECT_EQ(r.derivative_evaluations, 0u);
    struct Case {
        double reltol;
        bool error_control;
    };
    for (const Case& c : {Case{1e-7, true}, Case{1e-7, false}, Case{1e-10, true}, Case{1e-10, false}}) {
        SCOPED_TRACE("RelTol " + std::to_string(c.reltol) +
                     (c.error_control ? ", in the error test" : ", out of it"));
        VariationalOptions o = tight;
        o.reltol = c.reltol;
        // Keeps the ratio of the reference, whose 1e-12 and 1e-14 also differ by a factor of 100.
        o.abstol = c.reltol / 100;
        o.products = true;
        o.error_control = c.error_control;
        const VariationalResult v = integrate_variational(m, 0.0, 60.0, m.initial_states(), o);
        EXPECT_GT(v.derivative_evaluations, 0u);
        ASSERT_EQ(v.at_times.size(), 3u);
        double worst = 0;
        for (std::size_t i = 0; i < 3; ++i) {
            const auto& a = v.at_times[i];
            const auto& b = r.at_times[i];
            // The size of a monodromy column is taken as at least 1, so columns that have decayed
            // to nearly nothing are judged by absolute error.
            for (Eigen::Index col = 0; col < b.monodromy.cols(); ++col)
                worst = std::max(worst, (a.monodromy.col(col) - b.monodromy.col(col)).cwiseAbs().maxCoeff() /
                                            std::max(1.0, b.monodromy.col(col).cwiseAbs().maxCoeff()));
            // Parameter columns are judged by their own size with no floor, so a column of the
            // reference must not vanish. At time 0 it would, which is why the first time compared
            // is 10.
            for (Eigen::Index col = 0; col < b.parameters.cols(); ++col)
                worst =
                    std::max(worst, (a.parameters.col(col) - b.parameters.col(col)).cwiseAbs().maxCoeff() /
                                        b.parameters.col(col).cwiseAbs().maxCoeff());
        }
        // Gives 5e-6 for RelTol 1e-7 in the error test, and 5e-8 for 1e-10 out of it.
        EXPECT_LE(worst, (c.error_control ? 50 : 500) * c.reltol);
    }
}

TEST(Variational, FreeRunningCycleHasTheMultiplierOne) {
    // Constant darkness: a long run onto the cycle, then Newton's method on
    // x(T) = x with the phase held (f(x) . dx = 0), the monodromy its
    // Jacobian.
    Model m(bundled_example(), {}, quiet());
    // With the light held, the equations do not depend on time, so the derivative may be taken at
    // time 0 for both ends of the period. It also leaves the phase free, which is why the Newton
    // system needs an extra condition.
    m.set_constant_light(0.0);
    Eigen::VectorXd x = end_state(m, 0, 24 * 20, m.initial_states());
    double T = 24.4;
    VariationalResult v;
    // Starts above the limit so that the loop is entered.
    double residual = 1;
    for (int iter = 0; iter < 8 && residual > 1e-10; ++iter) {
        const std::vector<double> xs(x.data(), x.data() + x.size());
        v = integrate_variational(m, 0, T, xs);
        // `fx` is the flow at the start and fixes the phase; `fT` is the flow at the end, the
        // derivative of x(T) by T.
        const std::vector<double> fx = m.rhs(0, xs),
                                  fT = m.rhs(0, std::vector<double>(v.x.data(), v.x.data() + 23));
        Eigen::MatrixXd A = Eigen::MatrixXd::Zero(24, 24);
        A.topLeftCorner(23, 23) = v.monodromy - Eigen::MatrixXd::Identity(23, 23);
        A.topRightCorner(23, 1) = Eigen::Map<const Eigen::VectorXd>(fT.data(), 23);
        A.bottomLeftCorner(1, 23) = Eigen::Map<const Eigen::VectorXd>(fx.data(), 23).transpose();
        Eigen::VectorXd rhs = Eigen::VectorXd::Zero(24);
        rhs.head(23) = x - v.x;
        // Measured before the step is applied, so on leaving the loop `v` belongs to the point
        // that met the limit, while `x` and `T` have had one more correction.
        residual = rhs.cwiseAbs().maxCoeff();
        const Eigen::VectorXd step = A.fullPivLu().solve(rhs);
        x += step.head(23);
        T += step[23];
    }
    EXPECT_LE(residual, 1e-9);
    EXPECT_NEAR(T, 24.40, 0.01);
    // The matrix is real but not symmetric, so the eigenvalues come out complex and the distance
    // to 1 is taken in the complex plane.
    const Eigen::VectorXcd mu = v.monodromy.eigenvalues();
    double nearest = 1e9;
    for (Eigen::Index i = 0; i < mu.size(); ++i) nearest = std::min(nearest, std::abs(mu[i] - 1.0));
    EXPECT_LE(nearest, 1e-8) << "period " << T;
}

TEST(Variational, BadArgumentsAreInputErrors) {
    const Model m(bundled_example(), {}, quiet());
    const std::vector<double> x0 = m.initial_states(), short_x(3, 1.0);
    struct Case {
        const char* what;
        double t0, t1;
        // Points at the vectors declared above, which live until the loop over the cases has
        // ended.
        const std::vector<double>* x;
        VariationalOptions options;
        const char* message;
    };
    // Each of these departs from the defaults in one field, so a refusal can be put down to that
    // field. Both values in `bad_times` lie inside the span 0 to 10; their order alone is wrong.
    VariationalOptions bad_param, bad_times, bad_tol, outside;
    bad_param.parameters = {0};
    bad_times.times = {2, 1};
    bad_tol.reltol = 0;
    outside.times = {11};
    const std::vector<Case> cases = {
        {"short state", 0, 1, &short_x, {}, "the state holds 3 entries (expected 23)"},
        {"empty span", 1, 1, &x0, {}, "must be finite and not empty"},
        {"parameter 0", 0, 10, &x0, bad_param, "no parameter 0 (expected 1 to 103)"},
        {"times out of order", 0, 10, &x0, bad_times, "without repeats"},
        {"time outside", 0, 10, &x0, outside, "the time 11 lies outside [0, 10]"},
        {"tolerance", 0, 10, &x0, bad_tol, "expected a positive number"},
    };
    for (const Case& c : cases) {
        try {
            integrate_variational(m, c.t0, c.t1, *c.x, c.options);
            ADD_FAILURE() << c.what << ": no error";
        } catch (const InputError& e) {
            EXPECT_NE(std::string(e.what()).find(c.message), std::string::npos) << c.what << ": " << e.what();
        }
    }
}

} // namespace
} // namespace vess
