// The schedule's breakpoints: every time in (0, tmax) at which ld or
// peturbation changes, each the exact double where the new value begins.
#include "model/breakpoints.hpp"

#include "model/ld.hpp"
#include "model/peturbation.hpp"
#include "state/run_state.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <utility>
#include <vector>

namespace {

using vess::Vector;

struct Schedule {
    const char* name;
    std::vector<std::pair<int, double>> changes; // ENVVALUES entries changed from the base
    std::vector<double> want;                    // breakpoints in (0, tmax)
};

// A 12:12 cycle for two days, 6 hours of constant light (level 1, the light
// level), 6 hours of darkness: tmax = 60.
Vector base_environment() { return Vector{24, 12, 0, 48, 6, 1, 1, 0, 0, 0, 6, 0, 1, 0, 0}; }

class Breakpoints : public ::testing::Test {
protected:
    void SetUp() override {
        vess::reset_run_state();
        vess::RunState& rs = vess::run_state();
        rs.ENVVALUES = base_environment();
        rs.PARAMVALUES = Vector(103);
        for (std::size_t k = 1; k <= 103; ++k) rs.PARAMVALUES(k) = 0.5 + 0.01 * static_cast<double>(k);
    }
    void TearDown() override { vess::reset_run_state(); }

    static Vector& env() { return vess::run_state().ENVVALUES; }
    static double tmax() { return env()(4) + env()(5) + env()(11); }
    static std::vector<double> list() { return vess::schedule_breakpoints(0.0, tmax()); }

    // ld and the perturbed entry, compared as values.
    static std::pair<double, double> schedule_at(double t) {
        const double k = env()(12);
        return {vess::ld(t), k >= 1 && k <= 103 ? vess::peturbation(t)(static_cast<std::size_t>(k)) : 0.0};
    }

    // Each breakpoint is where the value changes, to the last double; the
    // value is constant between neighbouring breakpoints.
    static void expect_exact_and_complete(const std::vector<double>& bps, double t1, int samples) {
        double prev = 0.0;
        for (std::size_t i = 0; i <= bps.size(); ++i) {
            const double next = i < bps.size() ? bps[i] : t1;
            ASSERT_GT(next, prev);
            if (i < bps.size()) {
                EXPECT_NE(schedule_at(std::nextafter(next, -INFINITY)), schedule_at(next)) << "at " << next;
            }
            const auto value = schedule_at(prev);
            for (int s = 1; s <= samples; ++s) {
                const double t = prev + (next - prev) * s / (samples + 1);
                EXPECT_EQ(schedule_at(t), value) << "between " << prev << " and " << next << " at " << t;
            }
            EXPECT_EQ(schedule_at(std::nextafter(next, -INFINITY)), value) << "just before " << next;
            if (::testing::Test::HasFailure()) return;
            prev = next;
        }
    }
};

TEST_F(Breakpoints, TableOfSchedules) {
    const Schedule cases[] = {
        {"12:12 cycle, constant light, darkness", {}, {12, 24, 36, 48, 54}},
        {"phase -2 shifts the switches", {{3, -2}}, {2, 14, 26, 38, 48, 54}},
        {"pulse in the light", {{8, 30}, {9, 31}, {10, 2}}, {12, 24, 30, 31, 36, 48, 54}},
        {"pulse at the light level changes nothing", {{8, 30}, {9, 31}, {10, 1}}, {12, 24, 36, 48, 54}},
        {"pulse over a switch hides it", {{8, 10}, {9, 14}, {10, 5}}, {10, 14, 24, 36, 48, 54}},
        {"pulse in the final darkness", {{8, 55}, {9, 57}, {10, 3}}, {12, 24, 36, 48, 54, 55, 57}},
        {"zero-length pulse", {{8, 30}, {9, 30}, {10, 2}}, {12, 24, 36, 48, 54}},
        {"reversed pulse window", {{8, 31}, {9, 30}, {10, 2}}, {12, 24, 36, 48, 54}},
        {"perturbation window", {{12, 5}, {13, 2}, {14, 10}, {15, 20}}, {10, 12, 20, 24, 36, 48, 54}},
        {"perturbation by a factor of 1", {{12, 5}, {13, 1}, {14, 10}, {15, 20}}, {12, 24, 36, 48, 54}},
        {"perturbation switched off", {{12, 0}, {13, 2}, {14, 10}, {15, 20}}, {12, 24, 36, 48, 54}},
        {"perturbation from before the start",
         {{12, 5}, {13, 2}, {14, -5}, {15, 3}},
         {3, 12, 24, 36, 48, 54}},
        {"zero-length perturbation", {{12, 5}, {13, 2}, {14, 10}, {15, 10}}, {12, 24, 36, 48, 54}},
        {"no constant phase", {{4, 30}, {5, 0}}, {12, 24, 30}},
        {"constant phase in the dark level", {{7, 0}}, {12, 24, 36}},
        {"dark light level: no cycle", {{6, 0}}, {}},
        {"always light", {{2, 24}}, {54}},
        {"period 0: light until ENVVALUES(2) - ENVVALUES(3)", {{1, 0}, {3, 2}}, {10, 48, 54}},
        {"final darkness at tmax is not inside the run", {{11, 0}}, {12, 24, 36, 48}},
        // ENVVALUES(3) + t stays 1e20, 16 hours into a cycle, all run long.
        {"phase beyond the resolution of the cycle", {{3, 1e20}}, {48, 54}},
    };
    for (const Schedule& c : cases) {
        env() = base_environment();
        for (auto [k, v] : c.changes) env()(static_cast<std::size_t>(k)) = v;
        EXPECT_EQ(list(), c.want) << c.name;
    }
}

// Periods, lengths and phases that are not whole binary fractions: every
// breakpoint lies on the exact double where ld's own arithmetic switches.
TEST_F(Breakpoints, CycleSwitchesLieOnTheExactDoubleOfTheSwitch) {
    const std::vector<std::vector<std::pair<int, double>>> setups = {
        {{1, 24.1}, {2, 13.3}, {3, 0.7}, {4, 500}},
        {{1, 0.3}, {2, 0.1}, {3, -0.05}, {4, 30}},
        {{1, 23.7}, {2, 9.9}, {3, 1e4 + 0.3}, {4, 300}},
        {{1, -24}, {2, -10}, {3, 0.1}, {4, 100}}, // negative period: mod lies in (-24, 0]
    };
    for (const auto& s : setups) {
        env() = base_environment();
        for (auto [k, v] : s) env()(static_cast<std::size_t>(k)) = v;
        const std::vector<double> bps = list();
        EXPECT_GT(bps.size(), 4u);
        expect_exact_and_complete(bps, tmax(), 5);
    }
}

// A cycle of 3.6 seconds over 48 hours: 96000 switches, each exact.
TEST_F(Breakpoints, VeryShortPeriodGivesEverySwitch) {
    env()(1) = 0.001;
    env()(2) = 0.0004;
    const std::vector<double> bps = list();
    EXPECT_EQ(bps.size(), 2u * 48000u + 1u); // and the final darkness; 48 starts constant light
    expect_exact_and_complete(bps, tmax(), 0);
}

TEST_F(Breakpoints, NextBreakpointIsStrictlyAfterTheGivenTime) {
    EXPECT_EQ(vess::next_breakpoint(0.0), 12.0);
    EXPECT_EQ(vess::next_breakpoint(12.0), 24.0);
    EXPECT_EQ(vess::next_breakpoint(std::nextafter(12.0, 0.0)), 12.0);
    EXPECT_EQ(vess::next_breakpoint(54.0), INFINITY);
    EXPECT_EQ(vess::next_breakpoint(-30.0), -24.0); // the cycle before the run
}

} // namespace
