// The model as functions: the derivative is the solver's own, bit for bit;
// the Jacobians agree with derivatives worked out from the equations; the
// constant-light mode is a description with constant light.
#include "driver/api.hpp"
#include "tests/support/bundled_example.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <thread>
#include <vector>

namespace vess {
namespace {

using testing::bundled_example;

// A short run through every kind of jump: two days of cycling, a pulse in
// the constant light, a perturbation of parameter 6 in the darkness.
const std::vector<Override> kWindows = {
    {"cycling_end", 48},        {"constant_light_length", 24}, {"final_dark_length", 24},
    {"pulse_start", 50.5},      {"pulse_end", 51.25},          {"pulse_level", 3},
    {"perturbed_parameter", 6}, {"perturbation_factor", 1.5},  {"perturbation_start", 80},
    {"perturbation_end", 90},
};

WarningSink quiet() {
    return [](const std::string&) {};
}

// One evaluation made by the solver. The vectors own copies, because the spans handed to the
// callback view storage that belongs to the caller and may be overwritten after it returns.
struct Call {
    double t;
    std::vector<double> y, dydt;
};

// Works in two passes: the solver runs on a wrapper that records what the model function was given
// and gave back, then a separately built Model is asked for the same points. Agreement therefore
// does not depend on both using one object.
TEST(ModelFunctions, RhsIsTheDerivativeTheSolverIntegratesBitForBit) {
    RunOptions o;
    o.warn = quiet();
    RunSetup setup(bundled_example(), kWindows, o);
    std::vector<Call> calls;
    const ModelFunction f = setup.model_function();
    ModelFunction recording = [&](double t, std::span<const double> y, std::span<double> dydt) {
        f(t, y, dydt);
        // Recorded after the call to `f`, since dydt holds the derivative only once `f` has filled
        // it.
        calls.push_back({t, {y.begin(), y.end()}, {dydt.begin(), dydt.end()}});
    };
    OdeOptions ode = odeset({{"RelTol", 1e-6}, {"AbsTol", 1e-8}, {"MaxStep", 1.0}, {"KeepSolution", 0.0}});
    // The at_jumps count below needs evaluations at exactly the jump times, which steps chosen by
    // the error alone would hardly hit.
    ode.Breakpoints = setup.breakpoints();
    ode.JPattern = setup.model().pattern;
    ode15s(recording, {0.0, setup.tmax()}, setup.initial_states(), ode);

    const Model m(bundled_example(), kWindows, quiet());
    std::vector<double> dydt(m.states());
    std::size_t differ = 0, at_jumps = 0;
    for (const Call& c : calls) {
        m.rhs(c.t, c.y, dydt);
        // Adds 1 for a whole vector that differs in at least one entry, so `differ` counts
        // evaluations, not entries. A NaN compares unequal to itself and would count too.
        differ += dydt != c.dydt;
        // Exact comparison works here because 50.5, 51.25, 80 and 90 have exact binary values.
        at_jumps += c.t == 50.5 || c.t == 51.25 || c.t == 80 || c.t == 90;
    }
    EXPECT_EQ(differ, 0u) << "of " << calls.size() << " evaluations";
    EXPECT_GT(at_jumps, 0u) << "the run should evaluate the model on the schedule's jumps";
}

TEST(ModelFunctions, OutputsAlongAKeptSolutionAreTheRecordedOnes) {
    RunOptions o;
    o.warn = quiet();
    o.keep_solution = true;
    const RunResult r = run(bundled_example(), kWindows, o);
    const Model m(bundled_example(), kWindows, quiet());
    const OdeSolution& s = r.solution();
    std::vector<double> out(m.outputs());
    std::size_t row = 0, compared = 0;
    // Walks two lists in step: `k` runs over the kept steps and `row` moves on only when the times
    // match exactly. A recorded time with no kept step would hold `row` in place, and `compared`
    // would end below r.rows().
    for (std::size_t k = 0; k < s.time.size() && row < r.rows(); ++k) {
        if (s.time[k] != r.time()[row]) continue;
        // The kept states lie end to end in one flat array, s.n values per step, so step k starts
        // at k * s.n; with 23 states, step 2 starts at index 46.
        m.outputs(s.time[k], std::span<const double>(s.y).subspan(k * s.n, s.n), out);
        for (std::size_t q : r.selected())
            ASSERT_EQ(out[q - 1], r.output(q)[row]) << "output " << q << " at t = " << s.time[k];
        EXPECT_EQ(m.light(s.time[k]), r.light()[row]);
        ++row;
        ++compared;
    }
    EXPECT_EQ(compared, r.rows()) << "every recorded step is a kept step";
}

// The state the Jacobians are looked at: the example's initial states with
// state 14 moved so that no entry is special.
std::vector<double> point(const Model& m) {
    std::vector<double> y = m.initial_states();
    y[13] *= 1.1;
    return y;
}

// Derivative of hill() by y, from the quotient rule: n y^(n-1) K^n / (y^n + K^n)^2. With y = K = 1
// and n = 2 this is 2 / 4 = 0.5.
double hill_slope(double y, double K, double n) {
    const double yn = std::pow(y, n), Kn = std::pow(K, n);
    return n * std::pow(y, n - 1) * Kn / ((yn + Kn) * (yn + Kn));
}

// Saturating term between 0 and 1 for positive arguments; at y = K it is 1/2 whatever the
// exponent.
double hill(double y, double K, double n) {
    const double yn = std::pow(y, n);
    return yn / (yn + std::pow(K, n));
}

TEST(ModelFunctions, JacobianAgreesWithTheEquationsDerivatives) {
    const Model m(bundled_example(), kWindows, quiet());
    const std::vector<double> y = point(m);
    const std::vector<double>& P = m.parameter_values();
    // `p` and `Y` take numbers counted from 1, as the equations and messages do, and shift them to
    // the vectors' indices.
    auto p = [&](int k) { return P[k - 1]; };
    auto Y = [&](int k) { return y[k - 1]; };
    // Slope of the saturating loss -vmax y / (y + K), which is -vmax K / (y + K)^2. With vmax = 2
    // and K = y = 1 it gives -2 / 4 = -0.5.
    auto mm = [&](int k, int vmax, int K) { return -p(vmax) * p(K) / ((Y(k) + p(K)) * (Y(k) + p(K))); };
    struct Entry {
        double t;
        int row, col;
        double expected;
    };
    // The times choose the conditions: 6 is in the light, 18 in the dark, 50.75 inside the pulse
    // and 85 inside the perturbation. The light enters the first equation as 1 + level, so the
    // pulse at 3 gives the factor 4.
    const std::vector<Entry> entries = {
        {6, 1, 14, 2 * p(1) * hill_slope(Y(14), p(2), p(3))},     // light on: (1 + 1)
        {18, 1, 14, p(1) * hill_slope(Y(14), p(2), p(3))},        // dark
        {50.75, 1, 14, 4 * p(1) * hill_slope(Y(14), p(2), p(3))}, // the pulse at 3
        {6, 1, 1, mm(1, 4, 5) - p(6)},
        {85, 1, 1, mm(1, 4, 5) - 1.5 * p(6)}, // perturbed
        {6, 3, 19, -p(13) * hill_slope(Y(19), p(14), p(15))},
        {6, 4, 20, p(100)},
        {6, 8, 4, p(25) * Y(5)},
        {6, 8, 5, p(25) * Y(4)},
        {6, 18, 17, p(87)},
        {6, 20, 20, mm(20, 4, 5) - p(6)},
        {6, 14, 9, -p(50) * Y(14)},
    };
    for (const Entry& e : entries) {
        const Eigen::MatrixXd J = m.jacobian(e.t, y);
        // The tolerance is relative for entries above 1 in size and absolute below: an expected 5
        // allows 5e-10, an expected 0.01 allows 1e-10.
        EXPECT_NEAR(J(e.row - 1, e.col - 1), e.expected, 1e-10 * std::max(1.0, std::abs(e.expected)))
            << "d f" << e.row << " / d y" << e.col << " at t = " << e.t;
    }
    // Entries the pattern rules out are exactly 0, and a plain central
    // difference agrees with the others.
    const Eigen::MatrixXd J = m.jacobian(6, y);
    const DependencePattern& reads = m.pattern();
    std::vector<double> yp = y, fp(m.states()), fm(m.states());
    for (std::size_t j = 0; j < m.states(); ++j) {
        // The step scales with the state, so each state of the tested point must be nonzero; a 0
        // would make the quotient below 0 / 0.
        const double h = 1e-5 * std::abs(y[j]);
        yp[j] = y[j] + h;
        m.rhs(6, yp, fp);
        yp[j] = y[j] - h;
        m.rhs(6, yp, fm);
        // Put back before the next column, so that one state at a time is displaced.
        yp[j] = y[j];
        for (std::size_t i = 0; i < m.states(); ++i) {
            // reads[i] lists, counted from 0, the states that equation i depends on.
            const bool read = std::find(reads[i].begin(), reads[i].end(), j) != reads[i].end();
            if (!read) {
                EXPECT_EQ(J(i, j), 0.0) << i << "," << j;
                continue;
            }
            const double plain = (fp[i] - fm[i]) / (2 * h);
            EXPECT_NEAR(J(i, j), plain, 1e-6 * std::max(1.0, std::abs(plain))) << i << "," << j;
        }
    }
}

TEST(ModelFunctions, ParameterColumnsAgreeWithTheEquationsAndAreZeroWhereNotRead) {
    const Model m(bundled_example(), kWindows, quiet());
    const std::vector<double> y = point(m);
    const std::vector<double>& P = m.parameter_values();
    auto p = [&](int k) { return P[k - 1]; };
    auto Y = [&](int k) { return y[k - 1]; };
    struct Entry {
        double t;
        int row;
        std::size_t param;
        double expected;
    };
    const std::vector<Entry> entries = {
        {6, 1, 1, 2 * hill(Y(14), p(2), p(3))},
        {18, 1, 1, hill(Y(14), p(2), p(3))},
        {6, 1, 6, -Y(1)},
        {85, 1, 6, -1.5 * Y(1)}, // the stored value is scaled by 1.5 in the window
        {85, 20, 6, -1.5 * Y(20)},
        {6, 4, 100, Y(20)},
        {6, 8, 25, Y(4) * Y(5)},
        {6, 20, 96, 1.0},
        {6, 14, 50, -Y(14) * Y(9)},
    };
    for (const Entry& e : entries) {
        // The columns follow this list, not the parameter numbers: a list of one gives a matrix of
        // one column, read at index 0 whichever parameter was asked for.
        const std::size_t one[] = {e.param};
        const Eigen::MatrixXd B = m.parameter_jacobian(e.t, y, one);
        ASSERT_EQ(B.cols(), 1);
        EXPECT_NEAR(B(e.row - 1, 0), e.expected, 1e-10 * std::max(1.0, std::abs(e.expected)))
            << "d f" << e.row << " / d p" << e.param << " at t = " << e.t;
    }
    // All columns at once: an equation that does not read a parameter (its
    // value unchanged, bit for bit, by a change of the parameter) has an
    // exact 0; one that reads it does not.
    const Eigen::MatrixXd B = m.parameter_jacobian(6, y);
    // Without a list there is one column per parameter, with parameter k in column k - 1.
    ASSERT_EQ(B.cols(), static_cast<Eigen::Index>(m.parameters()));
    const std::vector<double> f0 = m.rhs(6, y);
    for (std::size_t k = 1; k <= m.parameters(); ++k) {
        Model changed(m);
        // The factor moves large values and the added constant moves a value of 0, to 0.01; a
        // stored 2 becomes 2.51. The change is made on a copy, so `m` and `P` stay as they were
        // for the next parameter.
        changed.set_parameter(k, P[k - 1] * 1.25 + 0.01);
        const std::vector<double> f1 = changed.rhs(6, y);
        for (std::size_t i = 0; i < m.states(); ++i) {
            if (f1[i] == f0[i])
                EXPECT_EQ(B(i, k - 1), 0.0) << "f" << i + 1 << " does not read p" << k;
            else
                EXPECT_NE(B(i, k - 1), 0.0) << "f" << i + 1 << " reads p" << k;
        }
    }
}

TEST(ModelFunctions, LightAndOutputColumns) {
    const Model m(bundled_example(), kWindows, quiet());
    const std::vector<double> y = point(m);
    const std::vector<double>& P = m.parameter_values();
    // The first equation holds (1 + light) p1 hill(y14), so its derivative by the light is p1
    // hill(y14) and does not depend on the level. That is why one value serves for the three times
    // below.
    const double slope = P[0] * hill(y[13], P[1], P[2]);
    // Light: only the first equation reads it, linearly; in the light, the
    // dark (level 0, a one-sided difference) and the pulse alike.
    for (double t : {6.0, 18.0, 50.75}) {
        const Eigen::VectorXd L = m.light_jacobian(t, y);
        EXPECT_NEAR(L[0], slope, 1e-9 * slope) << "t = " << t;
        for (Eigen::Index i = 1; i < L.size(); ++i) EXPECT_EQ(L[i], 0.0) << "row " << i << " t = " << t;
    }
    EXPECT_EQ(m.light(6), 1.0);
    EXPECT_EQ(m.light(18), 0.0);
    EXPECT_EQ(m.light(50.75), 3.0);

    // Outputs 1 to 19 are states 1 to 19; output 20 is the light-scaled
    // transcription of the first equation.
    const Eigen::MatrixXd G = m.output_jacobian(6, y);
    // One row per output and one column per state, the same layout as the state Jacobian.
    ASSERT_EQ(G.rows(), 67);
    ASSERT_EQ(G.cols(), 23);
    for (int k = 0; k < 19; ++k)
        for (int j = 0; j < 23; ++j) EXPECT_NEAR(G(k, j), k == j ? 1.0 : 0.0, 1e-12) << k << "," << j;
    EXPECT_NEAR(G(19, 13), 2 * P[0] * hill_slope(y[13], P[1], P[2]), 1e-10);
    // Output 20 carries the light-scaled production term without the losses, so state 1 does not
    // enter it, although the first equation itself has a nonzero derivative by state 1.
    EXPECT_EQ(G(19, 0), 0.0);
}

TEST(ModelFunctions, ConstantLightIsADescriptionWithConstantLight) {
    struct Case {
        double level;
        std::vector<Override> constant; // the same conditions as a description
    };
    // Each description skips the cycling and lasts 2000, so the latest time tested, 1999, still
    // lies within its one phase. At level 0 that phase is the final darkness, because the constant
    // light has length 0.
    const std::vector<Case> cases = {
        {0.7,
         {{"cycling_end", 0},
          {"constant_light_length", 2000},
          {"light_level", 0.7},
          {"final_dark_length", 0}}},
        {0.0, {{"cycling_end", 0}, {"constant_light_length", 0}, {"final_dark_length", 2000}}},
    };
    for (const Case& c : cases) {
        const Model described(bundled_example(), c.constant, quiet());
        Model held(bundled_example(), kWindows, quiet()); // pulse and perturbation ignored
        held.set_constant_light(c.level);
        EXPECT_EQ(held.constant_light(), c.level);
        std::vector<double> y = point(held);
        // 50.75 and 85 fall in the pulse and the perturbation of kWindows: if the held model still
        // applied either, it would differ from the described one, which has neither.
        for (double t : {0.0, 6.0, 18.0, 50.75, 85.0, 1999.0}) {
            EXPECT_EQ(held.rhs(t, y), described.rhs(t, y)) << "level " << c.level << " t = " << t;
            EXPECT_EQ(held.jacobian(t, y), described.jacobian(t, y)) << "level " << c.level << " t = " << t;
            EXPECT_EQ(held.light(t), c.level);
        }
        // A held level has no beginning, so it holds for times before 0 as well.
        EXPECT_EQ(held.light(-1e6), c.level);
        // With the light held there is no jump left to stop at, which is reported as infinity.
        EXPECT_EQ(held.next_breakpoint(0), std::numeric_limits<double>::infinity());
        // Back to the schedule.
        held.set_constant_light(std::nullopt);
        EXPECT_EQ(held.light(50.75), 3.0);
        EXPECT_EQ(held.next_breakpoint(50), 50.5);
    }
}

TEST(ModelFunctions, OneObjectFromSeveralThreads) {
    const Model m(bundled_example(), kWindows, quiet());
    const std::vector<double> y = point(m);
    const Eigen::MatrixXd J = m.jacobian(85, y);
    std::vector<std::thread> threads;
    // One int per thread, so no two threads write the same element; a std::vector<bool> would pack
    // the flags into shared words.
    std::vector<int> bad(4, 0);
    for (int k = 0; k < 4; ++k)
        threads.emplace_back([&, k] {
            // `k` is captured by value because the loop changes it while the threads run; the
            // model and the reference matrix are shared and only read.
            for (int r = 0; r < 20; ++r) bad[k] += m.jacobian(85, y) != J;
        });
    for (auto& th : threads) th.join();
    EXPECT_EQ(bad, std::vector<int>(4, 0));
}

TEST(ModelFunctions, BadArgumentsAreInputErrors) {
    Model m(bundled_example(), {}, quiet());
    // One entry short of the 23 states, so the check of the length is tested right at its edge.
    const std::vector<double> y = m.initial_states(), short_y(22, 1.0);
    // The right length for a derivative but too short for the 67 outputs, which lets one buffer
    // serve both kinds of case.
    std::vector<double> out(23);
    struct Case {
        const char* what;
        std::function<void()> call;
        const char* message;
    };
    const std::vector<Case> cases = {
        {"override naming nothing",
         [&] {
             Model(bundled_example(), {{"no_such_name", 1}}, quiet());
         },
         "names no state, parameter or environment value"},
        {"parameter 0", [&] { m.set_parameter(0, 1); }, "no parameter 0 (expected 1 to 103)"},
        {"parameter past the end", [&] { m.set_parameter(104, 1); }, "no parameter 104"},
        {"parameter not finite", [&] { m.set_parameter(3, std::nan("")); }, "must be a finite number"},
        {"state past the end", [&] { m.set_initial_state(24, 1); }, "no state 24"},
        {"environment past the end", [&] { m.set_environment(16, 1); }, "no environment value 16"},
        {"constant light not finite", [&] { m.set_constant_light(INFINITY); }, "must be a finite number"},
        {"short state vector", [&] { m.rhs(0, short_y, out); },
         "the state vector holds 22 entries (expected 23)"},
        {"short derivative", [&] { m.rhs(0, y, std::span<double>(out).first(5)); }, "expected 23"},
        {"short outputs", [&] { m.outputs(0, y, out); }, "the output vector holds 23 entries (expected 67)"},
        {"parameter column 0",
         [&] {
             std::size_t k[] = {0};
             m.parameter_jacobian(0, y, k);
         },
         "no parameter 0"},
    };
    // Another type of exception is not caught here and fails the test through the framework, so
    // the cases fix the type as well as part of the text.
    for (const Case& c : cases) {
        try {
            c.call();
            ADD_FAILURE() << c.what << ": no error";
        } catch (const InputError& e) {
            EXPECT_NE(std::string(e.what()).find(c.message), std::string::npos) << c.what << ": " << e.what();
        }
    }
}

} // namespace
} // namespace vess
