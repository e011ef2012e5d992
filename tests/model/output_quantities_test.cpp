// The output quantities: how they add up to the equations, and that only the
// selected entries of OUTPUT are written.
#include "model/tavrin03_b.hpp"
#include "model_fixture.hpp"
#include "state/run_state.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <vector>

namespace vess::testing {
namespace {

// dydt(equation) = sum of the signed outputs - P(removal) * y(removal_state),
// the last for the linear removals that have no output of their own.
struct Balance {
    std::size_t equation;
    std::vector<int> outputs; // +k adds OUTPUT(k), -k subtracts it
    std::size_t removal = 0;  // parameter index of the uncovered linear removal
    std::size_t removed = 0;  // its state
};

const Balance kBalances[] = {
    {1, {20, -21}},
    {2, {22, -23}},
    {3, {24, -25}},
    {4, {28, 55, -29, -34}, 26, 4},
    {5, {31, 59, -32, -34}, 32, 5},
    {6, {29, -30}},
    {7, {32, -33}},
    {8, {-35, 34, -37}, 45, 8},
    {9, {-38, 37, -46}, 52, 9},
    {10, {35, -36}},
    {11, {38, -39}},
    {12, {40, 63, -41, -43}, 66, 12},
    {13, {41, -42}},
    {14, {-44, 43, -46}, 74, 14},
    {15, {44, -45}},
    {16, {46, -47}},
    {17, {26, -27}},
    {18, {48, 67, -50, -49}},
    {19, {50, -51}},
    {20, {53, -54}},
    {21, {57, -58}},
    {22, {61, -62}},
    {23, {65, -66}},
};

// Outputs that are a state or a parameter of the evaluation.
struct Copy {
    std::size_t output;
    char from; // 'y' or 'P'
    std::size_t index;
};

std::vector<Copy> copies() {
    std::vector<Copy> c;
    for (std::size_t k = 1; k <= 19; ++k) c.push_back({k, 'y', k});
    for (std::size_t j = 0; j < 4; ++j) {
        c.push_back({52 + 4 * j, 'y', 20 + j});
        c.push_back({53 + 4 * j, 'P', 96 + j});
    }
    return c;
}

using OutputQuantities = ModelTest;

// Two generic points in turn: every equation equals the sum of its outputs,
// and the outputs follow the latest evaluation.
TEST_F(OutputQuantities, EquationsBalanceWithTheirOutputs) {
    select_all_outputs();
    const std::vector<double> forward = generic_states();
    std::vector<double> backward(forward.rbegin(), forward.rend());
    struct Point {
        std::vector<double> states;
        double light;
    };
    for (const Point& point : {Point{forward, 0.7}, Point{backward, 2.5}}) {
        y = point.states;
        set_light(point.light);
        const Derivatives dydt = evaluate();
        for (const Balance& b : kBalances) {
            double sum = 0.0, scale = 0.0;
            for (int k : b.outputs) {
                const double v = OUTPUT(static_cast<std::size_t>(std::abs(k)));
                sum += k > 0 ? v : -v;
                scale += std::abs(v);
            }
            if (b.removal != 0) {
                const double removal = P(b.removal) * y[b.removed - 1];
                sum -= removal;
                scale += std::abs(removal);
            }
            EXPECT_NEAR(dydt[b.equation - 1], sum, 1e-13 * scale)
                << "dydt(" << b.equation << ") at light " << point.light;
        }
        for (const Copy& c : copies()) {
            const double expected = c.from == 'y' ? y[c.index - 1] : P(c.index);
            EXPECT_EQ(OUTPUT(c.output), expected) << "OUTPUT(" << c.output << ")";
        }
    }
}

// Flag k alone writes OUTPUT(k) and nothing else; no flag writes nothing.
// The list has 70 names, so entries 68 to 70 are probed as well.
TEST_F(OutputQuantities, OnlyTheSelectedEntryIsWritten) {
    constexpr double untouched = -777.0;
    for (std::size_t k = 0; k <= 70; ++k) {
        run_state().OPREQUIRED = Vector(70, 0.0);
        if (k >= 1) run_state().OPREQUIRED(k) = 1;
        run_state().OUTPUT = Vector(70, untouched);
        evaluate();
        for (std::size_t j = 1; j <= 70; ++j) {
            const bool written = OUTPUT(j) != untouched;
            EXPECT_EQ(written, j == k && k <= kModelOutputs)
                << "flag " << k << " alone, OUTPUT(" << j << ") = " << OUTPUT(j);
        }
    }
}

TEST_F(OutputQuantities, AnyNonZeroFlagSelects) {
    run_state().OPREQUIRED(4) = -2;
    run_state().OPREQUIRED(9) = 0.5;
    evaluate();
    EXPECT_EQ(OUTPUT(4), y[3]);
    EXPECT_EQ(OUTPUT(9), y[8]);
}

// OUTPUT is as long as OPREQUIRED in a run; a shorter one is extended by
// the first write past its end rather than overrun.
TEST_F(OutputQuantities, ShortOutputRowGrowsToTheLastSelectedEntry) {
    run_state().OUTPUT = Vector();
    run_state().OPREQUIRED(5) = 1;
    evaluate();
    ASSERT_EQ(run_state().OUTPUT.size(), 5u);
    EXPECT_EQ(OUTPUT(5), y[4]);
    EXPECT_EQ(OUTPUT(1), 0.0);
}

} // namespace
} // namespace vess::testing
