#pragma once
// A run state for evaluating the clock model directly: distinct positive
// parameter and state values, a constant light level, no perturbation and
// the 67 output flags.
#include "model/tavrin03_b.hpp"
#include "state/run_state.hpp"

#include <gtest/gtest.h>

#include <array>
#include <cstddef>
#include <utility>
#include <vector>

namespace vess::testing {

using Derivatives = std::array<double, kModelStates>;

// Distinct positive values; the Hill exponents are not whole numbers.
inline Vector generic_parameters(std::size_t n = kModelParameters) {
    Vector P(n);
    for (std::size_t k = 1; k <= n; ++k)
        P(k) = 0.45 + 0.0613 * static_cast<double>(k) + 0.00037 * static_cast<double>(k * k);
    const std::pair<std::size_t, double> exponents[] = {{3, 1.7}, {9, 2.3}, {15, 1.45}, {83, 2.6}};
    for (auto [k, value] : exponents)
        if (k <= n) P(k) = value;
    return P;
}

inline std::vector<double> generic_states() {
    std::vector<double> y(kModelStates);
    for (std::size_t k = 1; k <= kModelStates; ++k)
        y[k - 1] = 0.35 + 0.173 * static_cast<double>(k) + 0.0011 * static_cast<double>(k * k);
    return y;
}

class ModelTest : public ::testing::Test {
protected:
    void SetUp() override {
        reset_run_state();
        RunState& rs = run_state();
        rs.PARAMVALUES = generic_parameters();
        rs.ENVVALUES = Vector(15, 0.0);
        rs.ENVVALUES(1) = 24;
        rs.ENVVALUES(2) = 12;
        rs.ENVVALUES(4) = 1e9;
        rs.ENVVALUES(6) = 1;
        rs.ENVVALUES(7) = 1;
        rs.ENVVALUES(13) = 1;
        set_light(0.7);
        rs.OPREQUIRED = Vector(kModelOutputs, 0.0);
        rs.OUTPUT = Vector(kModelOutputs, 0.0);
        y = generic_states();
    }
    void TearDown() override { reset_run_state(); }

    // A pulse window over all time: ld(t) is `level` everywhere.
    static void set_light(double level) {
        Vector& env = run_state().ENVVALUES;
        env(8) = -1e300;
        env(9) = 1e300;
        env(10) = level;
    }
    static void select_all_outputs() { run_state().OPREQUIRED.assign(run_state().OPREQUIRED.size(), 1.0); }
    static double P(std::size_t k) { return run_state().PARAMVALUES(k); }
    static double OUTPUT(std::size_t k) { return run_state().OUTPUT(k); }

    Derivatives evaluate(double t = 0.0) const {
        Derivatives dydt;
        dydt.fill(-12345.0);
        tavrin03_b(t, y, dydt);
        return dydt;
    }

    std::vector<double> y;
};

} // namespace vess::testing
