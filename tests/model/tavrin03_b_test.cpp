// The equations of the clock model: which inputs each derivative reads,
// the values at points where they are known exactly, and the size checks.
#include "model/tavrin03_b.hpp"

#include "model_fixture.hpp"
#include "runtime/error.hpp"
#include "state/run_state.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <set>
#include <sstream>
#include <string>

namespace vess::testing {
namespace {

// "19-26, 100" -> {19, ..., 26, 100}
std::set<std::size_t> parse_indices(const std::string& text) {
    // Expands a comma-separated list of 1-based indices and inclusive ranges. The blank after a
    // comma does no harm because std::stoul skips leading white space.
    std::set<std::size_t> out;
    std::stringstream in(text);
    std::string item;
    while (std::getline(in, item, ',')) {
        std::size_t dash = item.find('-');
        // Without a dash, dash is npos and substr returns the whole item, so a single number
        // becomes a range from itself to itself.
        std::size_t from = std::stoul(item.substr(0, dash));
        std::size_t to = dash == std::string::npos ? from : std::stoul(item.substr(dash + 1));
        for (std::size_t k = from; k <= to; ++k) out.insert(k);
    }
    return out;
}

// One row of the expected dependency table. Equation, parameter and state numbers are all 1-based,
// so code that indexes a std::vector with them subtracts 1.
struct Reads {
    std::size_t equation;
    const char* parameters;
    std::set<std::size_t> states;
};

// Which parameters and states each equation reads.
const Reads kReads[] = {
    {1, "1-6", {1, 14}},
    {2, "7-12", {2, 14}},
    {3, "13-18", {3, 19}},
    {4, "19-26, 100", {1, 4, 5, 6, 8, 20}},
    {5, "24, 25, 27-32, 101", {2, 4, 5, 7, 8, 21}},
    {6, "20-23, 33-35", {4, 6}},
    {7, "28-31, 36-38", {5, 7}},
    {8, "24, 25, 39-45", {4, 5, 8, 9, 10}},
    {9, "43, 44, 46-52", {8, 9, 11, 14, 16}},
    {10, "39-42, 53-55", {8, 10}},
    {11, "46-49, 56-58", {9, 11}},
    {12, "59-66, 102", {3, 12, 13, 14, 22}},
    {13, "60-63, 67-69", {12, 13}},
    {14, "50, 51, 64, 65, 70-74", {9, 12, 14, 15, 16}},
    {15, "70-73, 75-77", {14, 15}},
    {16, "50, 51, 78-80", {9, 14, 16}},
    {17, "81-86", {14, 17}},
    {18, "87-92, 103", {17, 18, 19, 23}},
    {19, "88, 89, 93-95", {18, 19}},
    {20, "4-6, 96", {20}},
    {21, "10-12, 97", {21}},
    {22, "16-18, 98", {22}},
    {23, "84-86, 99", {23}},
};

using ModelEquations = ModelTest;

// Every derivative must move when an input it reads changes and stay bit for
// bit the same when any other input changes. The parameter vector is longer
// than 103, so the entries past 103 are probed too.
TEST_F(ModelEquations, EachDerivativeReadsExactlyTheParametersOfItsRow) {
    // Entries 104 to 110 appear in no row, so changing them must leave all derivatives alone.
    constexpr std::size_t nParams = 110;
    run_state().PARAMVALUES = generic_parameters(nParams);
    const Derivatives base = evaluate();
    for (std::size_t j = 1; j <= nParams; ++j) {
        // The vector is rebuilt in each round so that exactly one entry differs from the base run.
        // Otherwise the changes of earlier rounds would add up and blur which parameter caused a
        // difference.
        run_state().PARAMVALUES = generic_parameters(nParams);
        // Scaling moves an entry only if it is not zero, so the generic values that are read have
        // to be nonzero.
        run_state().PARAMVALUES(j) *= 1.37;
        const Derivatives changed = evaluate();
        for (const Reads& row : kReads) {
            const bool reads = parse_indices(row.parameters).count(j) > 0;
            const std::size_t i = row.equation - 1;
            // Exact comparison is intended in both directions: an input that is not read cannot
            // alter even the last bit, and one that is read must show up.
            if (reads && changed[i] == base[i])
                ADD_FAILURE() << "dydt(" << row.equation << ") ignores a change of P(" << j << ")";
            if (!reads && changed[i] != base[i])
                ADD_FAILURE() << "dydt(" << row.equation << ") changes with P(" << j
                              << "), which it does not read";
        }
    }
}

TEST_F(ModelEquations, EachDerivativeReadsExactlyTheStatesOfItsRow) {
    const std::vector<double> y0 = y;
    const Derivatives base = evaluate();
    for (std::size_t j = 1; j <= kModelStates; ++j) {
        // Restores the states before the next one is scaled, for the same reason as with the
        // parameters.
        y = y0;
        y[j - 1] *= 1.37;
        const Derivatives changed = evaluate();
        for (const Reads& row : kReads) {
            const bool reads = row.states.count(j) > 0;
            const std::size_t i = row.equation - 1;
            if (reads && changed[i] == base[i])
                ADD_FAILURE() << "dydt(" << row.equation << ") ignores a change of y(" << j << ")";
            if (!reads && changed[i] != base[i])
                ADD_FAILURE() << "dydt(" << row.equation << ") changes with y(" << j
                              << "), which it does not read";
        }
    }
}

// The pattern the solver groups Jacobian columns by is the one checked above.
TEST(ModelDependencePattern, IsTheTableOfStatesEachEquationReads) {
    // The declared pattern is 0-based in both equation and state, while the table here is 1-based.
    // Solver code that groups columns by a pattern lacking an entry would mix up derivatives, so
    // the sets must be equal, not merely overlap.
    const auto& declared = tavrin03_b_reads();
    ASSERT_EQ(declared.size(), kModelStates);
    for (const Reads& row : kReads) {
        std::set<std::size_t> one_based;
        for (std::size_t k : declared[row.equation - 1]) one_based.insert(k + 1);
        EXPECT_EQ(one_based, row.states) << "dydt(" << row.equation << ")";
    }
}

// Light enters only the first term of equation 1, through FORCE + 1.
TEST_F(ModelEquations, LightDoublesTheFirstTermOfEquationOneAndNothingElse) {
    // OUTPUT(20) carries the first term of equation 1, and its flag has to be set before the
    // evaluations that are to record it.
    run_state().OPREQUIRED(20) = 1;
    set_light(0);
    const Derivatives dark = evaluate();
    const double term_dark = OUTPUT(20);
    EXPECT_EQ(*run_state().FORCE, 0.0);

    set_light(1);
    const Derivatives light = evaluate();
    EXPECT_EQ(*run_state().FORCE, 1.0);
    // FORCE + 1 goes from 1 to 2, and doubling is exact in binary, so no tolerance is needed.
    EXPECT_EQ(OUTPUT(20), 2 * term_dark);
    // The difference of two sums carries rounding error, hence a tolerance relative to the term.
    EXPECT_NEAR(light[0] - dark[0], term_dark, 1e-13 * std::abs(term_dark));
    for (std::size_t i = 1; i < kModelStates; ++i) EXPECT_EQ(light[i], dark[i]) << "dydt(" << i + 1 << ")";

    set_light(3); // FORCE + 1 goes from 2 to 4
    evaluate();
    // The factor 4 is relative to the dark value, where FORCE + 1 was 1.
    EXPECT_EQ(OUTPUT(20), 4 * term_dark);
}

TEST_F(ModelEquations, AllStatesZeroLeaveOnlyTheUnregulatedSources) {
    std::fill(y.begin(), y.end(), 0.0);
    const Derivatives dydt = evaluate();
    for (std::size_t k = 1; k <= kModelStates; ++k) {
        double expected = 0.0;
        if (k == 3) expected = P(13); // repression by y(19) = 0 is fully off
        // The constant sources of equations 20 to 23 are P(96) to P(99); for k = 22 the index is
        // 96 + 2 = 98.
        if (k >= 20) expected = P(96 + (k - 20));
        EXPECT_EQ(dydt[k - 1], expected) << "dydt(" << k << ")";
    }
}

// A regulator at its threshold gives half of the maximal rate. With the
// produced state at 0 its removal terms vanish, so dydt is that term alone.
TEST_F(ModelEquations, RegulatorAtItsThresholdGivesHalfTheMaximalRate) {
    // The fields threshold and rate are parameter numbers, not values. For equation 1 the
    // regulator y(14) is set to P(2), and the expected rate is 1.7 * P(1) / 2.
    struct Case {
        std::size_t equation, regulator, threshold, rate;
        double light_factor;
    };
    // Has to equal the light level in force during these evaluations, since the test does not set
    // one itself.
    const double force = 0.7;
    const Case cases[] = {
        {1, 14, 2, 1, force + 1},
        {2, 14, 8, 7, 1},
        {3, 19, 14, 13, 1},
        {17, 14, 82, 81, 1},
    };
    const std::vector<double> y0 = y;
    for (const Case& c : cases) {
        y = y0;
        y[c.equation - 1] = 0.0;
        // With the regulator equal to its threshold their ratio is 1, and 1 to any power is 1, so
        // the result is one half whatever the exponent.
        y[c.regulator - 1] = P(c.threshold);
        const Derivatives dydt = evaluate();
        EXPECT_EQ(dydt[c.equation - 1], c.light_factor * P(c.rate) / 2) << "dydt(" << c.equation << ")";
    }
}

TEST_F(ModelEquations, ParametersPastTheFirst103AreIgnored) {
    select_all_outputs();
    const Derivatives exact = evaluate();
    const Vector outputs = run_state().OUTPUT;

    Vector longer = generic_parameters(120);
    // Large negative values make any stray read of these entries visible in the derivatives or the
    // outputs.
    for (std::size_t k = 104; k <= 120; ++k) longer(k) = -1e6 * static_cast<double>(k);
    run_state().PARAMVALUES = longer;
    EXPECT_EQ(evaluate(), exact);
    EXPECT_EQ(run_state().OUTPUT, outputs);
}

// The time acts only through the light level and the perturbation window.
TEST_F(ModelEquations, TakesLightFromTheScheduleAndParametersFromThePerturbation) {
    // A reference, so the assignments below change the run state. Entries 12 to 15 triple P(96)
    // for 5 <= t < 6.
    Vector& env = run_state().ENVVALUES;
    env(8) = 0;
    env(9) = 0; // no pulse: 12 h light at level 0.6, 12 h dark
    env(6) = 0.6;
    env(12) = 96;
    env(13) = 3;
    env(14) = 5;
    env(15) = 6;
    run_state().OPREQUIRED(53) = 1;
    const Vector stored = run_state().PARAMVALUES;

    // At 4.0 the light is on but the window has not begun, which gives the base for the comparison
    // at 5.5.
    const Derivatives before = evaluate(4.0);
    EXPECT_EQ(*run_state().FORCE, 0.6);
    EXPECT_EQ(OUTPUT(53), stored(96));

    const Derivatives inside = evaluate(5.5);
    EXPECT_EQ(*run_state().FORCE, 0.6);
    EXPECT_EQ(OUTPUT(53), 3 * stored(96));
    // P(96) enters equation 20 as a plain sum term, so tripling it raises that derivative by 2 *
    // P(96).
    EXPECT_NEAR(inside[19] - before[19], 2 * stored(96), 1e-13);
    for (std::size_t i = 0; i < kModelStates; ++i) {
        if (i != 19) {
            EXPECT_EQ(inside[i], before[i]) << "dydt(" << i + 1 << ")";
        }
    }

    // At 13.0 the 12 hours of light and the window are both over, so the level and the parameter
    // return to their plain values.
    evaluate(13.0);
    EXPECT_EQ(*run_state().FORCE, 0.0);
    EXPECT_EQ(OUTPUT(53), stored(96));
    EXPECT_EQ(run_state().PARAMVALUES, stored);
}

TEST_F(ModelEquations, TooShortAVectorStopsTheRunWithAClearMessage) {
    struct Case {
        const char* what;
        std::size_t params, states, derivatives, flags;
        const char* message;
    };
    // In the second case the derivatives are short as well, yet the message about the states is
    // expected, so the states must be checked before them. The case with all sizes 0 leaves open
    // which vector is reported.
    const Case cases[] = {
        {"parameters", 102, 23, 23, 67,
         "the parameter vector holds 102 entries, but the model reads P(1) to P(103)"},
        {"states", 103, 22, 22, 67, "the state vector holds 22 entries, but the model reads y(1) to y(23)"},
        {"derivatives", 103, 23, 22, 67, "reads dydt(1) to dydt(23)"},
        {"flags", 103, 23, 23, 66,
         "OPREQUIRED holds 66 entries, but the model reads OPREQUIRED(1) to OPREQUIRED(67)"},
        {"none", 0, 0, 0, 0, "holds 0 entries"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        run_state().PARAMVALUES = generic_parameters(c.params);
        run_state().OPREQUIRED = Vector(c.flags, 1.0);
        run_state().OUTPUT = Vector(c.flags, 0.0);
        std::vector<double> states = generic_states();
        // The vectors are shortened only after the generic values are made, so each remaining
        // entry is an ordinary one and the size alone can cause the error.
        states.resize(c.states);
        std::vector<double> dydt(c.derivatives);
        try {
            tavrin03_b(0.0, states, dydt);
            ADD_FAILURE() << "no error";
        } catch (const InternalError& e) {
            EXPECT_NE(std::string(e.what()).find(c.message), std::string::npos) << e.what();
        }
    }
}

} // namespace
} // namespace vess::testing
