// Stepping to breakpoints: no step passes one, the step onto one sees the
// old side of the jump, the accepted point at it the new side, and the
// integration restarts there.
#include "solver/ode15s.hpp"

#include "runtime/error.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <string>
#include <vector>

namespace {

using vess::ModelFunction;
using vess::OdeOptions;
using vess::OdeSolution;

const std::vector<double> kJumps{0.37, 2.5, 2.5 + 1e-9, 4.0, 7.1};

// A level that starts at 1 and steps up by 1 at every jump (windows
// include their start).
double level(double t) {
    return 1.0 + static_cast<double>(std::upper_bound(kJumps.begin(), kJumps.end(), t) - kJumps.begin());
}

// y1' = level, y2' = -50 (y2 - level): piecewise linear and piecewise
// exponential.
const ModelFunction forced = [](double t, std::span<const double> y, std::span<double> d) {
    d[0] = level(t);
    d[1] = -50 * (y[1] - level(t));
};

// The exact solution at t from (0, 0) at t = 0.
std::vector<double> forced_exact(double t) {
    double y1 = 0, y2 = 0, from = 0;
    auto advance = [&](double to, double a) {
        y1 += a * (to - from);
        y2 = a + (y2 - a) * std::exp(-50 * (to - from));
        from = to;
    };
    for (std::size_t i = 0; i < kJumps.size() && kJumps[i] < t; ++i) advance(kJumps[i], level(from));
    advance(t, level(from));
    return {y1, y2};
}

OdeOptions options(bool with_breakpoints) {
    OdeOptions o;
    o.RelTol = 1e-6;
    o.AbsTol = 1e-9;
    o.MaxStep = 1;
    if (with_breakpoints) o.Breakpoints = vess::odeset({{"Breakpoints", kJumps}}).Breakpoints;
    return o;
}

TEST(Ode15sBreakpoints, EveryJumpIsAStepEndAndNoStepContainsOne) {
    OdeSolution s = vess::ode15s(forced, {0.0, 9.0}, std::vector<double>{0, 0}, options(true));
    for (double b : kJumps) EXPECT_NE(std::find(s.time.begin(), s.time.end(), b), s.time.end()) << b;
    for (std::size_t i = 1; i < s.time.size(); ++i)
        for (double b : kJumps) EXPECT_FALSE(s.time[i - 1] < b && b < s.time[i]) << b;
    EXPECT_EQ(s.time.back(), 9.0);
    // Restarted at each jump with a fresh Jacobian.
    EXPECT_GE(s.stats.jacobians, kJumps.size() + 1);
}

// Stepping to the jumps, the piecewise-linear component is integrated to
// rounding and the stiff one to the tolerance; stepping across them, the
// linear one is off by far more.
TEST(Ode15sBreakpoints, JumpsCostNoAccuracy) {
    const std::vector<double> want = forced_exact(9.0);
    OdeSolution with = vess::ode15s(forced, {0.0, 9.0}, std::vector<double>{0, 0}, options(true));
    OdeSolution without = vess::ode15s(forced, {0.0, 9.0}, std::vector<double>{0, 0}, options(false));
    const double* y = &with.y[with.y.size() - 2];
    EXPECT_NEAR(y[0], want[0], 1e-11 * want[0]);
    EXPECT_NEAR(y[1], want[1], 1e-5 * want[1]);
    EXPECT_GT(std::fabs(without.y[without.y.size() - 2] - want[0]), 1e3 * std::fabs(y[0] - want[0]));
}

// The evaluations of the step onto a jump are made before it, the record
// evaluation at it; the step call follows the record evaluation.
TEST(Ode15sBreakpoints, StepOntoAJumpSeesTheOldSideAndTheRecordTheNewSide) {
    std::vector<double> evaluations; // times of the model calls since the last step call
    std::vector<std::string> problems;
    ModelFunction f = [&](double t, std::span<const double> y, std::span<double> d) {
        evaluations.push_back(t);
        forced(t, y, d);
    };
    OdeOptions o = options(true);
    double last_t = 0;
    o.OutputFcn = [&](double t, std::span<const double>, std::string_view flag) {
        if (flag.empty()) {
            const bool at_jump = std::find(kJumps.begin(), kJumps.end(), t) != kJumps.end();
            if (evaluations.empty() || evaluations.back() != t)
                problems.push_back("step call at " + std::to_string(t) + " not preceded by its evaluation");
            if (at_jump)
                for (std::size_t i = 0; i + 1 < evaluations.size(); ++i)
                    if (!(evaluations[i] < t && evaluations[i] >= last_t))
                        problems.push_back("step onto " + std::to_string(t) + " evaluated at " +
                                           std::to_string(evaluations[i]));
            last_t = t;
        }
        evaluations.clear();
        return 0;
    };
    vess::ode15s(f, {0.0, 9.0}, std::vector<double>{0, 0}, o);
    EXPECT_TRUE(problems.empty()) << problems.front();
}

TEST(Ode15sBreakpoints, NonFiniteDerivativeAtAnAcceptedPointNamesTimeAndEquation) {
    // Finite before t = 2, NaN in equation 2 from t = 2 on: the step onto
    // t = 2 converges on the old side, the record evaluation meets the NaN.
    ModelFunction f = [](double t, std::span<const double> y, std::span<double> d) {
        d[0] = -y[0];
        d[1] = t < 2 ? -y[1] : std::nan("");
    };
    OdeOptions o = vess::odeset({{"Breakpoints", std::vector<double>{2.0}}});
    try {
        vess::ode15s(f, {0.0, 5.0}, std::vector<double>{1, 1}, o);
        FAIL() << "no error";
    } catch (const vess::RuntimeError& e) {
        EXPECT_STREQ(e.what(),
                     "ode15s: the model returned a non-finite derivative at t = 2: equation 2 gives nan.");
    }
}

// Breakpoints outside the span, at its ends or repeated change nothing;
// a lazily produced dense sequence is met point by point.
TEST(Ode15sBreakpoints, OnlyPointsInsideTheSpanCount) {
    const std::vector<double> y0{0, 0};
    OdeSolution plain = vess::ode15s(forced, {0.0, 9.0}, y0, options(false));
    OdeOptions o = options(false);
    o.Breakpoints = vess::odeset({{"Breakpoints", std::vector<double>{-1, 0, 9, 9, 12}}}).Breakpoints;
    OdeSolution outside = vess::ode15s(forced, {0.0, 9.0}, y0, o);
    EXPECT_EQ(outside.time, plain.time);
    EXPECT_EQ(outside.y, plain.y);
}

TEST(Ode15sBreakpoints, DenseLazySequenceIsMetPointByPoint) {
    // Every 1/1024 hour over 8 hours: 8191 inner breakpoints.
    OdeOptions o;
    o.Breakpoints = [](double t) { return (std::floor(t * 1024) + 1) / 1024; };
    const ModelFunction decay = [](double, std::span<const double> y, std::span<double> d) { d[0] = -y[0]; };
    OdeSolution s = vess::ode15s(decay, {0.0, 8.0}, std::vector<double>{1}, o);
    ASSERT_GE(s.time.size(), 8192u);
    for (int j = 1; j < 8192; ++j)
        ASSERT_TRUE(std::binary_search(s.time.begin(), s.time.end(), j / 1024.0)) << j;
    EXPECT_NEAR(s.y.back(), std::exp(-8.0), 1e-2 * std::exp(-8.0)); // RelTol 1e-3 over 8192 steps
}

TEST(Ode15sBreakpoints, RefusesUnusableBreakpoints) {
    const std::vector<double> y0{1};
    const ModelFunction decay = [](double, std::span<const double> y, std::span<double> d) { d[0] = -y[0]; };
    OdeOptions stuck;
    stuck.Breakpoints = [](double t) { return t; };
    EXPECT_THROW(vess::ode15s(decay, {0.0, 1.0}, y0, stuck), vess::RuntimeError);
    OdeOptions backward = vess::odeset({{"Breakpoints", std::vector<double>{0.5}}});
    EXPECT_THROW(vess::ode15s(decay, {1.0, 0.0}, y0, backward), vess::RuntimeError);
    EXPECT_THROW(vess::odeset({{"Breakpoints", std::vector<double>{1, NAN}}}), vess::RuntimeError);
    EXPECT_THROW(vess::odeset({{"Breakpoints", 3.0}}), vess::RuntimeError);
}

} // namespace
