// The solver against problems with known answers, its call sequence, its
// counters and its failures.
#include "solver/ode15s.hpp"

#include "runtime/error.hpp"
#include "runtime/function_table.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <limits>
#include <ostream>
#include <string>
#include <vector>

namespace {

using vess::ModelFunction;
using vess::OdeOptions;
using vess::OdeSolution;

// Robertson's chemical kinetics.
const ModelFunction robertson = [](double, std::span<const double> y, std::span<double> d) {
    d[0] = -0.04 * y[0] + 1e4 * y[1] * y[2];
    d[2] = 3e7 * y[1] * y[1];
    d[1] = -d[0] - d[2];
};
// Van der Pol with mu = 1e6 in the fast time scale.
const ModelFunction van_der_pol = [](double, std::span<const double> y, std::span<double> d) {
    d[0] = y[1];
    d[1] = ((1 - y[0] * y[0]) * y[1] - y[0]) / 1e-6;
};
// Eigenvalues -1 (along (1, 1)) and -1000 (along (1, -1)): from (2, 0),
// y = e^-t (1, 1) + e^-1000t (1, -1).
const ModelFunction stiff_linear = [](double, std::span<const double> y, std::span<double> d) {
    d[0] = -500.5 * y[0] + 499.5 * y[1];
    d[1] = 499.5 * y[0] - 500.5 * y[1];
};
// A slow oscillation, where MaxStep rather than the error decides the step.
const ModelFunction slow_rotation = [](double, std::span<const double> y, std::span<double> d) {
    d[0] = 0.01 * y[1];
    d[1] = -0.01 * y[0];
};

OdeOptions tolerances(double rtol, double atol) {
    OdeOptions o;
    o.RelTol = rtol;
    o.AbsTol = atol;
    return o;
}

std::vector<double> last_row(const OdeSolution& s) { return {s.y.end() - static_cast<long>(s.n), s.y.end()}; }

struct KnownAnswer {
    const char* name;
    const ModelFunction* f;
    std::vector<double> y0;
    double tfinal;
    std::vector<double> want;
    double abstol_per_reltol; // AbsTol = RelTol * this
};

void PrintTo(const KnownAnswer& p, std::ostream* os) { *os << p.name; }

class KnownAnswers : public ::testing::TestWithParam<KnownAnswer> {};

// The final error, in units of the tolerance asked for, stays of order one
// and the error shrinks roughly in proportion as RelTol tightens.
TEST_P(KnownAnswers, ErrorIsOfTheSizeTheTolerancesAskForAndShrinksWithThem) {
    const KnownAnswer& p = GetParam();
    std::vector<double> errors;
    for (double rtol : {1e-3, 1e-5, 1e-7}) {
        const double atol = rtol * p.abstol_per_reltol;
        OdeSolution s = vess::ode15s(*p.f, {0.0, p.tfinal}, p.y0, tolerances(rtol, atol));
        ASSERT_EQ(s.time.back(), p.tfinal);
        std::vector<double> y = last_row(s);
        double err = 0, in_tol = 0;
        for (std::size_t i = 0; i < y.size(); ++i) {
            err = std::max(err, std::fabs(y[i] - p.want[i]) / (std::fabs(p.want[i]) + atol / rtol));
            in_tol = std::max(in_tol, std::fabs(y[i] - p.want[i]) / (rtol * std::fabs(p.want[i]) + atol));
        }
        EXPECT_LT(in_tol, 60.0) << p.name << " at RelTol " << rtol;
        errors.push_back(err);
    }
    EXPECT_LT(errors[1], errors[0] / 10) << p.name;
    EXPECT_LT(errors[2], errors[1] / 10) << p.name;
}

INSTANTIATE_TEST_SUITE_P(
    StiffProblems, KnownAnswers,
    ::testing::Values(
        KnownAnswer{"Robertson",
                    &robertson,
                    {1, 0, 0},
                    40,
                    {0.7158270687193941, 9.185534764557338e-6, 0.2841637457458413},
                    1e-6},
        KnownAnswer{"VanDerPol", &van_der_pol, {2, 0}, 2, {1.706167732170483, -0.8928097010247975}, 1},
        KnownAnswer{"StiffLinear", &stiff_linear, {2, 0}, 10, {std::exp(-10.0), std::exp(-10.0)}, 1e-6}),
    [](const auto& info) { return std::string(info.param.name); });

// Every Newton correction keeps y1 + y2 + y3 as far as the difference
// Jacobian's columns sum to zero; their rounding (the increments are tiny
// where y2 is) leaves a drift far below the tolerance, not a fault's.
TEST(Ode15s, RobertsonConservesTheTotal) {
    double worst = 0;
    OdeOptions o = tolerances(1e-4, 1e-10);
    o.OutputFcn = [&](double, std::span<const double> y, std::string_view) {
        worst = std::max(worst, std::fabs(y[0] + y[1] + y[2] - 1));
        return 0;
    };
    vess::ode15s(robertson, {0.0, 40.0}, std::vector<double>{1, 0, 0}, o);
    EXPECT_LT(worst, 1e-3 * 1e-4);
}

// One "init" call, one "" call per accepted step with t increasing, no step
// longer than MaxStep except a last one stretched by at most 10 %, the last
// exactly at tfinal, then "done"; each step call sees the model just
// evaluated at its own t and y.
TEST(Ode15s, CallSequenceAndEndOfSpan) {
    for (double tfinal : {1.0, 7.3, 10.05, 100.0 / 3.0, 40.95}) {
        struct Call {
            std::string flag;
            double t;
            std::vector<double> y;
            double model_t;
            std::vector<double> model_y;
        };
        std::vector<Call> calls;
        double model_t = -1;
        std::vector<double> model_y;
        ModelFunction f = [&](double t, std::span<const double> y, std::span<double> d) {
            model_t = t;
            model_y.assign(y.begin(), y.end());
            slow_rotation(t, y, d);
        };
        OdeOptions o = tolerances(0.01, 0.001);
        o.MaxStep = 1;
        o.OutputFcn = [&](double t, std::span<const double> y, std::string_view flag) {
            calls.push_back({std::string(flag), t, {y.begin(), y.end()}, model_t, model_y});
            return 0;
        };
        OdeSolution s = vess::ode15s(f, {0.0, tfinal}, std::vector<double>{1, 0}, o);

        ASSERT_GE(calls.size(), 3u);
        EXPECT_EQ(calls.front().flag, "init");
        EXPECT_EQ(calls.back().flag, "done");
        const std::size_t steps = calls.size() - 2;
        EXPECT_EQ(steps, s.stats.accepted_steps);
        ASSERT_EQ(s.time.size(), steps + 1);
        EXPECT_EQ(s.time.front(), 0.0);
        double t = 0;
        for (std::size_t i = 1; i <= steps; ++i) {
            const Call& c = calls[i];
            EXPECT_EQ(c.flag, "");
            EXPECT_GT(c.t, t);
            const double limit = i == steps ? 1.1 : 1.0;
            EXPECT_LE(c.t - t, limit * (1 + 1e-12))
                << "step " << i << " of " << steps << ", tfinal " << tfinal;
            EXPECT_EQ(c.t, s.time[i]);
            EXPECT_EQ(c.y, std::vector<double>(s.y.begin() + 2 * i, s.y.begin() + 2 * i + 2));
            EXPECT_EQ(c.model_t, c.t);
            EXPECT_EQ(c.model_y, c.y);
            t = c.t;
        }
        EXPECT_EQ(calls[steps].t, tfinal);
        // MaxStep binds on this problem: the run takes about tfinal steps.
        EXPECT_LE(static_cast<double>(steps), std::ceil(tfinal) + 8) << tfinal;
    }
}

// On this problem the last step before an end point is often rejected with
// an order drop that keeps its length: the retried step must still end
// exactly on the end point (once, from the old side for a breakpoint), not
// land next to it and be followed by an empty or backward step.
TEST(Ode15s, RejectedStepThatKeepsItsLengthStillEndsOnTheEndPoint) {
    const ModelFunction f = [](double t, std::span<const double> y, std::span<double> d) {
        d[0] = -y[0] + (t > 0.77 ? 5.0 : 0.0) + std::sin(3 * t);
        d[1] = -20 * (y[1] - std::cos(t));
    };
    auto strictly_increasing = [](const std::vector<double>& t) {
        return std::adjacent_find(t.begin(), t.end(), std::greater_equal<>()) == t.end();
    };
    for (int i = 0; i <= 40; ++i) {
        const double end = 1.6 + i * 0.0025;
        OdeSolution s = vess::ode15s(f, {0.0, end}, std::vector<double>{1, 0}, tolerances(1e-3, 1e-6));
        EXPECT_TRUE(strictly_increasing(s.time)) << "tfinal " << end;
        EXPECT_EQ(s.time.back(), end);

        int late = 0; // model calls at or after `end` before the step call at it
        bool reached = false;
        OdeOptions o = tolerances(1e-3, 1e-6);
        o.Breakpoints = vess::odeset({{"Breakpoints", std::vector<double>{end}}}).Breakpoints;
        o.OutputFcn = [&](double t, std::span<const double>, std::string_view flag) {
            reached = reached || (flag.empty() && t >= end);
            return 0;
        };
        ModelFunction g = [&](double t, std::span<const double> y, std::span<double> d) {
            late += !reached && t >= end;
            f(t, y, d);
        };
        s = vess::ode15s(g, {0.0, 3.0}, std::vector<double>{1, 0}, o);
        EXPECT_TRUE(strictly_increasing(s.time)) << "breakpoint " << end;
        EXPECT_EQ(std::count(s.time.begin(), s.time.end(), end), 1) << "breakpoint " << end;
        EXPECT_EQ(late, 1) << "breakpoint " << end << ": only the record evaluation is at or after it";
    }
}

TEST(Ode15s, CountersAgreeWithWhatHappened) {
    std::size_t model_calls = 0;
    ModelFunction f = [&](double t, std::span<const double> y, std::span<double> d) {
        ++model_calls;
        van_der_pol(t, y, d);
    };
    std::size_t step_calls = 0;
    OdeOptions o = tolerances(1e-4, 1e-4);
    o.OutputFcn = [&](double, std::span<const double>, std::string_view flag) {
        step_calls += flag.empty();
        return 0;
    };
    OdeSolution s = vess::ode15s(f, {0.0, 2.0}, std::vector<double>{2, 0}, o);
    const vess::OdeStats& st = s.stats;
    EXPECT_EQ(st.evaluations, model_calls);
    EXPECT_EQ(st.accepted_steps, step_calls);
    EXPECT_EQ(s.time.size(), st.accepted_steps + 1);
    EXPECT_GT(st.failed_steps, 0u); // this problem makes the step controller work
    EXPECT_GE(st.jacobians, 1u);
    EXPECT_GE(st.lu_factorisations, st.jacobians);
    // At least: f0, df/dt, one Newton evaluation and one record evaluation
    // per accepted step, n per Jacobian.
    EXPECT_GE(st.evaluations, 2 + 2 * st.accepted_steps + 2 * st.jacobians);
    // The step is re-factored far less often than it is taken.
    EXPECT_LT(st.lu_factorisations, st.accepted_steps);
}

// On a linear problem the Jacobian is exact, the iteration converges at
// once and never fails: J is renewed only as it ages (every 30 steps), and
// its columns are differenced together where no equation shares them.
TEST(Ode15s, LinearProblemRenewsTheJacobianOnlyByAge) {
    std::size_t calls = 0;
    const ModelFunction f = [&](double t, std::span<const double> y, std::span<double> d) {
        ++calls;
        stiff_linear(t, y, d);
    };
    OdeOptions o = tolerances(1e-6, 1e-9);
    o.MaxStep = 0.05;
    OdeSolution s = vess::ode15s(f, {0.0, 30.0}, std::vector<double>{2, 0}, o);
    const vess::OdeStats& st = s.stats;
    EXPECT_GT(st.accepted_steps, 600u);
    EXPECT_LE(st.jacobians, st.accepted_steps / 30 + 1);
    EXPECT_EQ(st.failed_steps, 0u);
    // About one corrector solve per step.
    EXPECT_LE(st.newton_iterations, st.accepted_steps * 11 / 10 + 10);
    EXPECT_EQ(st.evaluations, calls);
}

// A diagonal system: with its pattern declared, every Jacobian takes one
// evaluation for all columns (and one at its point, as no output function
// needs f at every accepted point); without it, one per column. The
// answers are those of the exact solution either way.
TEST(Ode15s, DeclaredPatternGroupsTheColumnsAndNoPatternDifferencesEachOne) {
    constexpr int n = 12;
    const ModelFunction f = [](double, std::span<const double> y, std::span<double> d) {
        for (int i = 0; i < n; ++i) d[i] = -(1.0 + 100.0 * i) * y[i];
    };
    OdeOptions o = tolerances(1e-6, 1e-10);
    o.MaxStep = 0.01;
    const std::vector<double> y0(n, 1.0);
    for (bool declared : {true, false}) {
        if (declared) {
            o.JPattern.clear();
            for (std::size_t i = 0; i < n; ++i) o.JPattern.push_back({i});
        } else {
            o.JPattern.clear();
        }
        OdeSolution s = vess::ode15s(f, {0.0, 2.0}, y0, o);
        const vess::OdeStats& st = s.stats;
        ASSERT_GT(st.jacobians, 3u);
        // Beyond the Newton iterations: f0, the df/dt probe, and per
        // Jacobian after the first f at its point and its differences.
        const std::size_t jac_evals = st.evaluations - st.newton_iterations - 2 - (st.jacobians - 1);
        if (declared)
            EXPECT_LE(jac_evals, 2 * st.jacobians) << st.jacobians << " Jacobians";
        else
            EXPECT_GE(jac_evals, n * st.jacobians) << st.jacobians << " Jacobians";
        std::vector<double> y = last_row(s);
        for (int i = 0; i < 2; ++i) EXPECT_NEAR(y[i], std::exp(-(1.0 + 100.0 * i) * 2.0), 1e-6) << i;
    }
}

TEST(Ode15s, BlowUpStopsBeforeTheSingularityWithTheStepSizeMessage) {
    std::vector<double> seen;
    OdeOptions o;
    o.OutputFcn = [&](double t, std::span<const double> y, std::string_view flag) {
        if (flag.empty()) {
            seen.push_back(t);
            EXPECT_TRUE(std::isfinite(y[0]));
        }
        return 0;
    };
    ModelFunction square = [](double, std::span<const double> y, std::span<double> d) { d[0] = y[0] * y[0]; };
    try {
        vess::ode15s(square, {0.0, 2.0}, std::vector<double>{1}, o);
        FAIL() << "no error";
    } catch (const vess::RuntimeError& e) {
        const std::string m = e.what();
        EXPECT_NE(m.find("at t = 0.99"), std::string::npos) << m;
        EXPECT_NE(m.find("step size h = "), std::string::npos) << m;
        EXPECT_NE(m.find("cannot be met"), std::string::npos) << m;
        EXPECT_EQ(m.find('\n'), std::string::npos);
    }
    ASSERT_FALSE(seen.empty());
    EXPECT_LT(seen.back(), 1.0);
    EXPECT_LT(seen.size(), 2000u);
}

// A MaxStep below the resolution of the doubles at t cannot be taken (t +
// MaxStep == t); the run still advances and ends on tfinal.
TEST(Ode15s, MaxStepBelowTheResolutionOfTimeStillAdvances) {
    OdeOptions o;
    o.MaxStep = 1e-11; // the doubles near 1e6 are 1.16e-10 apart
    std::size_t calls = 0;
    o.OutputFcn = [&](double, std::span<const double>, std::string_view) { return ++calls > 100000; };
    const ModelFunction decay = [](double, std::span<const double> y, std::span<double> d) { d[0] = -y[0]; };
    OdeSolution s = vess::ode15s(decay, {1e6, 1e6 + 1e-6}, std::vector<double>{1}, o);
    EXPECT_EQ(s.time.back(), 1e6 + 1e-6);
    EXPECT_LE(s.stats.accepted_steps, 1000u);
}

TEST(Ode15s, NonFiniteDerivativeAtTheStartNamesTheEquation) {
    ModelFunction f = [](double, std::span<const double>, std::span<double> d) {
        d[0] = 1;
        d[1] = std::numeric_limits<double>::infinity();
        d[2] = std::nan("");
    };
    try {
        vess::ode15s(f, {0.0, 1.0}, std::vector<double>{1, 1, 1}, OdeOptions{});
        FAIL() << "no error";
    } catch (const vess::RuntimeError& e) {
        EXPECT_STREQ(e.what(),
                     "ode15s: the model returned a non-finite derivative at t = 0: equation 2 gives inf.");
    }
}

// A model that gives NaN in one equation just after the start, over a
// stretch the first step would pass over: the start's probe of df/dt meets
// it, the first step is then the smallest one and meets it too, and the run
// ends with the step-size error rather than stepping across the NaN.
TEST(Ode15s, NaNInOneEquationJustAfterTheStartEndsTheRun) {
    struct Case {
        double t0;
        int equation; // 0-based; finite equations follow it
    };
    for (const Case c : {Case{0.0, 0}, Case{10.0, 1}}) {
        SCOPED_TRACE(c.equation);
        const ModelFunction f = [c](double t, std::span<const double> y, std::span<double> d) {
            for (std::size_t i = 0; i < 3; ++i) d[i] = -static_cast<double>(i + 1) * y[i];
            if (t > c.t0 && t <= c.t0 + 1e-3) d[static_cast<std::size_t>(c.equation)] = std::nan("");
        };
        try {
            const OdeSolution s =
                vess::ode15s(f, {c.t0, c.t0 + 1.0}, std::vector<double>{1, 1, 1}, OdeOptions{});
            ADD_FAILURE() << "ran to t = " << s.time.back() << " in " << s.stats.accepted_steps << " steps";
        } catch (const vess::RuntimeError& e) {
            const std::string said = e.what();
            EXPECT_TRUE(said.starts_with("ode15s: at t = " + std::to_string(static_cast<int>(c.t0)) +
                                         " the step size h = "))
                << said;
            EXPECT_NE(said.find("cannot be reduced further"), std::string::npos) << said;
        }
    }
}

TEST(Ode15s, StopsAfterTheStepWhoseOutputCallAsksForIt) {
    int steps = 0;
    std::vector<std::string> flags;
    OdeOptions o;
    o.MaxStep = 0.1;
    o.OutputFcn = [&](double, std::span<const double>, std::string_view flag) {
        flags.emplace_back(flag);
        return flag.empty() && ++steps == 3 ? 1 : 0;
    };
    OdeSolution s = vess::ode15s(slow_rotation, {0.0, 10.0}, std::vector<double>{1, 0}, o);
    EXPECT_EQ(s.stats.accepted_steps, 3u);
    EXPECT_EQ(flags, (std::vector<std::string>{"init", "", "", "", "done"}));
}

TEST(Ode15s, RefusesBadArguments) {
    const std::vector<double> y0{1, 0};
    struct Case {
        const char* what;
        std::array<double, 2> span;
        std::vector<double> y0;
        OdeOptions options;
        const char* message_part;
    };
    OdeOptions negative_rtol, zero_atol, zero_maxstep, refine, short_pattern, pattern_past_n;
    short_pattern.JPattern = {{0}};
    pattern_past_n.JPattern = {{0, 1}, {2}};
    negative_rtol.RelTol = -1;
    zero_atol.AbsTol = 0;
    zero_maxstep.MaxStep = 0;
    refine.Refine = 4;
    const Case cases[] = {
        {"empty span", {1, 1}, y0, {}, "two different ends"},
        {"infinite span", {0, INFINITY}, y0, {}, "must be finite"},
        {"no states", {0, 1}, {}, {}, "initial state vector is empty"},
        {"NaN state", {0, 1}, {1, NAN}, {}, "initial state 2 is nan"},
        {"RelTol", {0, 1}, y0, negative_rtol, "RelTol = -1"},
        {"AbsTol", {0, 1}, y0, zero_atol, "AbsTol = 0"},
        {"MaxStep", {0, 1}, y0, zero_maxstep, "MaxStep = 0"},
        {"Refine", {0, 1}, y0, refine, "Refine = 4"},
        {"JPattern rows", {0, 1}, y0, short_pattern, "JPattern has 1 rows for 2 equations"},
        {"JPattern state", {0, 1}, y0, pattern_past_n, "equation 2 reads state 3 of 2"},
    };
    for (const Case& c : cases) {
        try {
            vess::ode15s(slow_rotation, c.span, c.y0, c.options);
            ADD_FAILURE() << c.what << ": no error";
        } catch (const vess::RuntimeError& e) {
            EXPECT_NE(std::string(e.what()).find(c.message_part), std::string::npos)
                << c.what << ": " << e.what();
        }
    }
}

// Without KeepSolution the solution holds only the last accepted point,
// the same one a full solution ends with, and the counters are the same.
TEST(Ode15s, KeepSolutionOffReturnsOnlyTheLastPoint) {
    OdeOptions keep = tolerances(1e-5, 1e-8);
    OdeOptions drop = vess::odeset({{"RelTol", 1e-5}, {"AbsTol", 1e-8}, {"KeepSolution", 0.0}});
    EXPECT_FALSE(drop.KeepSolution);
    OdeSolution a = vess::ode15s(robertson, {0.0, 40.0}, std::vector<double>{1, 0, 0}, keep);
    OdeSolution b = vess::ode15s(robertson, {0.0, 40.0}, std::vector<double>{1, 0, 0}, drop);
    ASSERT_GT(a.time.size(), 10u);
    ASSERT_EQ(b.time.size(), 1u);
    EXPECT_EQ(b.time[0], a.time.back());
    EXPECT_EQ(b.y, last_row(a));
    EXPECT_EQ(b.stats.evaluations, a.stats.evaluations);
    EXPECT_EQ(b.stats.accepted_steps, a.stats.accepted_steps);

    EXPECT_TRUE(vess::odeset({{"KeepSolution", 1.0}}).KeepSolution);
    EXPECT_THROW(vess::odeset({{"KeepSolution", 0.5}}), vess::RuntimeError);
}

TEST(Odeset, TakesTheDriversPairsAndRefusesOthers) {
    int calls = 0;
    vess::OutputFunction out = [&](double, std::span<const double>, std::string_view) { return ++calls, 0; };
    OdeOptions o = vess::odeset(
        {{"OutputFcn", out}, {"Refine", 1.0}, {"MaxStep", 2.5}, {"RelTol", 0.01}, {"AbsTol", 0.001}});
    EXPECT_EQ(o.MaxStep, 2.5);
    EXPECT_EQ(o.RelTol, 0.01);
    EXPECT_EQ(o.AbsTol, 0.001);
    EXPECT_EQ(o.Refine, 1.0);
    ASSERT_TRUE(o.OutputFcn);
    o.OutputFcn(0, {}, "init");
    EXPECT_EQ(calls, 1);

    EXPECT_THROW(vess::odeset({{"Reltol", 0.01}}), vess::RuntimeError);
    EXPECT_THROW(vess::odeset({{"MaxStep", out}}), vess::RuntimeError);
    EXPECT_THROW(vess::odeset({{"OutputFcn", 1.0}}), vess::RuntimeError);
}

TEST(Ode15s, FindsTheModelByName) {
    vess::function_table().add({"solver_test_linear", 2, 2, 1, stiff_linear, {}, {}});
    OdeSolution s =
        vess::ode15s("solver_test_linear", {0.0, 1.0}, std::vector<double>{2, 0}, tolerances(1e-6, 1e-9));
    EXPECT_NEAR(s.y.back(), std::exp(-1.0), 1e-5);
    EXPECT_THROW(vess::ode15s("solver_test_missing", {0.0, 1.0}, std::vector<double>{2, 0}, OdeOptions{}),
                 vess::RuntimeError);
}

} // namespace
