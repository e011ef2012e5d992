// The light schedule: pulse, final darkness, constant phase and cycle, in
// that order of precedence, with half-open windows.
#include "model/ld.hpp"

#include "state/run_state.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <map>

namespace vess {
namespace {

// Checks ld against a table of times and expected levels, with the schedule supplied through the
// shared run state rather than as arguments. SetUp installs a base schedule before each test and
// TearDown resets the state, so no test sees another's values. The table test edits single entries
// of that schedule per case, and the last test shortens it.
class LightSchedule : public ::testing::Test {
protected:
    // A 12:12 cycle at level 0.8 until 48 h, constant level 0.8 * 0.5 until
    // 72 h, then darkness; no pulse (its window is empty).
    void SetUp() override {
        reset_run_state();
        // Entries count from 1: the cycle ends at entry 4 (48 h), and entry 5 adds 24 h of
        // constant light, giving 72 h. Entry 10, the pulse level 5, has no effect until a case
        // opens the window in entries 8 and 9.
        run_state().ENVVALUES = Vector{24, 12, 0, 48, 24, 0.8, 0.5, -1, -1, 5, 6, 0, 1, 0, 0};
    }
    void TearDown() override { reset_run_state(); }
};

TEST_F(LightSchedule, FollowsItsRulesInOrder) {
    struct Case {
        const char* what;
        // Keys are the 1-based positions in ENVVALUES.
        std::map<std::size_t, double> env; // changes to the schedule above
        double t;
        double level;
    };
    const double below12 = std::nextafter(12.0, 0.0);
    // The cycle position is entry 3 plus t, modulo the period: phase -2 at t = 1 gives -1, hence
    // 23, which is dark. With period 0 it stays unwrapped: 3 + 8.5 = 11.5 is light, 3 + 33 = 36 is
    // dark. At t = -1e-20, adding 24 rounds to 24 itself, yet the level must still be that of the
    // light part.
    const Case cases[] = {
        {"start of the light part", {}, 0, 0.8},
        {"end of the light part", {}, 11.9, 0.8},
        {"just below the switch", {}, below12, 0.8},
        {"switch to dark", {}, 12, 0},
        {"end of the dark part", {}, 23.9, 0},
        {"next cycle", {}, 24, 0.8},
        {"negative time", {}, -1, 0},
        {"negative time, light part", {}, -13, 0.8},
        {"negative phase: position 23", {{3, -2}}, 1, 0},
        {"negative phase: position 0", {{3, -2}}, 2, 0.8},
        {"negative phase: position 12", {{3, -2}}, 14, 0},
        {"period 0: position is phase + t", {{1, 0}, {3, 3}}, 8.5, 0.8},
        {"period 0: no repetition", {{1, 0}, {3, 3}}, 33, 0},
        {"light part as long as the period", {{2, 24}}, std::nextafter(24.0, 0.0), 0.8},
        {"light part as long as the period, negative time", {{2, 24}}, -1e-20, 0.8},
        {"start of the constant phase", {}, 48, 0.4},
        {"end of the constant phase", {}, std::nextafter(72.0, 0.0), 0.4},
        {"final darkness", {}, 72, 0},
        {"long after", {}, 1e6, 0},
        {"no constant phase", {{2, 24}, {5, 0}}, 48, 0},
        {"no constant phase, just before", {{2, 24}, {5, 0}}, 47.9, 0.8},
        {"constant factor 0", {{7, 0}}, 60, 0},
        {"pulse start", {{8, 13}, {9, 14}}, 13, 5},
        {"pulse end", {{8, 13}, {9, 14}}, 14, 0},
        {"before the pulse", {{8, 13}, {9, 14}}, std::nextafter(13.0, 0.0), 0},
        {"pulse in the light part", {{8, 3}, {9, 4}}, 3.5, 5},
        {"pulse of level 0", {{8, 3}, {9, 4}, {10, 0}}, 3.5, 0},
        {"pulse in the constant phase", {{8, 50}, {9, 52}}, 50, 5},
        {"after a pulse in the constant phase", {{8, 50}, {9, 52}}, 52, 0.4},
        {"pulse in the final darkness", {{8, 80}, {9, 90}}, 85, 5},
        {"reversed pulse window", {{8, 20}, {9, 10}}, 15, 0},
        {"reversed pulse window, light", {{8, 20}, {9, 10}}, 10, 0.8},
    };
    const Vector base = run_state().ENVVALUES;
    for (const Case& c : cases) {
        // Restoring the base first keeps one case's changes out of the next.
        run_state().ENVVALUES = base;
        for (auto [k, v] : c.env) run_state().ENVVALUES(k) = v;
        // Exact equality holds even for the constant phase, because halving 0.8 is exact in
        // binary.
        EXPECT_EQ(ld(c.t), c.level) << c.what << " (t = " << c.t << ")";
    }
}

// The solver asks at one time many times over; what it gets follows the
// environment values as they stand at each call.
TEST_F(LightSchedule, TheSameTimeAskedAgainFollowsTheValuesAsTheyStand) {
    Vector& env = run_state().ENVVALUES;
    const Vector base = env;
    // Each change and the light at 13 h after it: a pulse window opened at
    // 13 h, its level, the window closed, the cycle's level, its phase, the
    // end of the cycling.
    const std::pair<std::size_t, double> changes[] = {{8, 13},  {9, 14}, {10, 2}, {9, 13},
                                                      {6, 0.3}, {3, -2}, {4, 13}};
    const double want[] = {0, 5, 2, 0, 0, 0.3, 0.15};
    EXPECT_EQ(ld(13), 0);
    for (std::size_t i = 0; i < std::size(changes); ++i) {
        env(changes[i].first) = changes[i].second;
        EXPECT_EQ(ld(13), want[i]) << "after ENVVALUES(" << changes[i].first << ") = " << changes[i].second;
    }
    env = base;
    EXPECT_EQ(ld(13), 0);
    EXPECT_EQ(ld(11), 0.8);
}

TEST_F(LightSchedule, TooFewEnvironmentValuesIsAnIndexingError) {
    // Seven entries leave out the pulse window, so ld must throw even at t = 1, inside the light
    // part.
    run_state().ENVVALUES = Vector{24, 12, 0, 48, 24, 0.8, 0.5};
    EXPECT_THROW(ld(1), RuntimeError);
}

} // namespace
} // namespace vess
