// The schedule the environment values set: its phases, switch times and the
// light and dark intervals a recording of it closes, its lights-on times,
// the floored remainder behind the cycle, and its light level, which must be
// the level the model recorded.
#include "driver/api.hpp"
#include "model/schedule.hpp"
#include "tests/support/bundled_example.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <optional>
#include <string>
#include <vector>

namespace vess {
namespace {

// Environment values 1-11 of a schedule without pulse, then the pulse and
// the perturbation (off unless set).
std::vector<double> env(double T, double L, double phase, double cycling_end, double constant, double level,
                        double factor, double final_dark) {
    // Entries 8 to 10 describe a pulse from 0 to 0, which has no length, and index 0 in entry 12
    // turns the perturbation off. The argument final_dark therefore lands in entry 11, after the
    // pulse.
    return {T, L, phase, cycling_end, constant, level, factor, 0, 0, 1, final_dark, 0, 1, 0, 0};
}
// The numeric value of a role is its 1-based position in the list, hence the subtraction. The list
// is taken by value, so the caller's copy stays as it was.
std::vector<double> with(std::vector<double> e, std::vector<std::pair<Env, double>> changes) {
    for (auto [role, v] : changes) e[static_cast<std::size_t>(role) - 1] = v;
    return e;
}

TEST(FlooredMod, TakesTheSignOfTheDivisor) {
    struct Case {
        double a, b, expected;
    };
    // For example, -25 = -2 * 24 + 23, so the result is 23, where a remainder with the sign of the
    // first argument would give -1.
    const Case cases[] =
        {
            {5, 3, 2},    {-1, 24, 23}, {-25, 24, 23}, {24, 24, 0}, {48.5, 24, 0.5},
            {-24, 24, 0}, {5, -3, -1},  {-5, -3, -2},  {-5, 3, 1},  {2.5, 1, 0.5},
            {7, 0, 7},    {-7, 0, -7},  {0, 0, 0}, // period 0 returns the first argument
        };
    for (const Case& c : cases) EXPECT_EQ(floored_mod(c.a, c.b), c.expected) << c.a << " mod " << c.b;
}

// -1e-20 + 24 rounds to 24; the remainder must still lie below the divisor.
TEST(FlooredMod, StaysBelowAPositiveDivisor) {
    const double r = floored_mod(-1e-20, 24);
    EXPECT_LT(r, 24.0);
    EXPECT_GE(r, 0.0);
    // The result is pinned to the largest double below 24. A phase equal to the period would
    // otherwise fall outside the half-open cycle.
    EXPECT_EQ(r, std::nextafter(24.0, 0.0));
    // The mirrored case: with a negative divisor the remainder must stay above -24 although 1e-20
    // - 24 rounds to it.
    EXPECT_GT(floored_mod(1e-20, -24), -24.0);
}

// For each schedule: its phases over the run, the times in (0, tmax) at
// which it switches, and the intervals a recording every `step` hours
// closes (the recording has a row on every switch).
TEST(Schedule, PhasesSwitchesAndIntervals) {
    struct Phase {
        const char* name;
        Light light;
        double start, end;
    };
    // One schedule with the three views of it that must agree: phases, switch times and recorded
    // intervals. The step must divide the run and hit each switch, or the recorded intervals would
    // end later than the switches.
    struct Case {
        const char* what;
        std::vector<double> environment;
        std::vector<Phase> phases;
        std::vector<double> switches;
        double step;
        std::vector<Interval> intervals;
    };
    const double inf = std::numeric_limits<double>::infinity();
    // The first case runs for 48 + 12 + 12 = 72 hours. A phase boundary is a switch only if the
    // light changes there: constant darkness followed by final darkness has two phases but no
    // switch and a single interval from 0 to 72. A perturbation window adds switches at 30 and
    // 31.5 without splitting the light interval from 24 to 36.
    const std::vector<Case> cases{
        {"12:12, constant light, darkness",
         env(24, 12, 0, 48, 12, 1, 1, 12),
         {{"cycling", Light::cycling, 0, 48},
          {"constant", Light::light, 48, 60},
          {"final", Light::dark, 60, 72}},
         {12, 24, 36, 48, 60},
         6,
         {{true, 0, 12}, {false, 12, 24}, {true, 24, 36}, {false, 36, 48}, {true, 48, 60}, {false, 60, 72}}},
        {"zero-length light part: the cycle is all dark",
         env(24, 0, 0, 48, 24, 1, 1, 0),
         {{"cycling", Light::dark, 0, 48}, {"constant", Light::light, 48, 72}},
         {48},
         6,
         {{false, 0, 48}, {true, 48, 72}}},
        {"light part as long as the period: the cycle is all light",
         env(24, 24, 0, 24, 0, 1, 1, 24),
         {{"cycling", Light::light, 0, 24}, {"final", Light::dark, 24, 48}},
         {24},
         6,
         {{true, 0, 24}, {false, 24, 48}}},
        {"constant darkness, then the final darkness",
         env(24, 12, 0, 0, 48, 1, 0, 24),
         {{"constant", Light::dark, 0, 48}, {"final", Light::dark, 48, 72}},
         {},
         6,
         {{false, 0, 72}}},
        {"constant light from the start at a factor of the level",
         env(24, 12, 0, 0, 30, 2, 0.5, 18),
         {{"constant", Light::light, 0, 30}, {"final", Light::dark, 30, 48}},
         {30},
         3,
         {{true, 0, 30}, {false, 30, 48}}},
        {"run ending inside a light part (lights on at 12 and 36)",
         env(24, 12, -12, 42, 0, 1, 1, 0),
         {{"cycling", Light::cycling, 0, 42}},
         {12, 24, 36},
         3,
         {{false, 0, 12}, {true, 12, 24}, {false, 24, 36}, {true, 36, 42}}},
        {"pulse in the dark part and a perturbation window",
         with(env(24, 12, 0, 48, 0, 1, 1, 0), {{Env::pulse_start, 15},
                                               {Env::pulse_end, 16.5},
                                               {Env::pulse_level, 3},
                                               {Env::perturbed_parameter, 1},
                                               {Env::perturbation_factor, 2},
                                               {Env::perturbation_start, 30},
                                               {Env::perturbation_end, 31.5}}),
         {{"cycling", Light::cycling, 0, 48}},
         {12, 15, 16.5, 24, 30, 31.5, 36},
         1.5,
         {{true, 0, 12},
          {false, 12, 15},
          {true, 15, 16.5},
          {false, 16.5, 24},
          {true, 24, 36},
          {false, 36, 48}}},
        {"no light level: no switch, one dark interval",
         env(24, 12, 0, 48, 0, 0, 1, 0),
         {{"cycling", Light::dark, 0, 48}},
         {},
         6,
         {{false, 0, 48}}},
    };
    // The perturbation case changes parameter 1, so this short vector is long enough for its
    // index.
    const std::vector<double> parameters{2.0, 3.0};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const Schedule s(c.environment);

        const std::vector<Segment> phases = s.segments(0, s.tmax());
        // The sizes must match before the loop indexes both lists, so this check ends the test on
        // failure.
        ASSERT_EQ(phases.size(), c.phases.size());
        for (std::size_t i = 0; i < phases.size(); ++i) {
            EXPECT_EQ(phases[i].name, c.phases[i].name);
            EXPECT_EQ(phases[i].light, c.phases[i].light) << phases[i].name;
            EXPECT_EQ(phases[i].start, c.phases[i].start) << phases[i].name;
            EXPECT_EQ(phases[i].end, c.phases[i].end) << phases[i].name;
        }
        // An end beyond the run must add no further phase.
        EXPECT_EQ(s.segments(0, inf).size(), phases.size());

        std::vector<double> switches;
        // Each call starts from the switch found last, so next_switch has to return a strictly
        // later time or this loop would not end. A result at or past tmax ends it, which keeps the
        // end of the run out of the list.
        for (double t = s.next_switch(0, parameters); t < s.tmax(); t = s.next_switch(t, parameters))
            switches.push_back(t);
        EXPECT_EQ(switches, c.switches);

        std::vector<double> time, light;
        // The steps 6, 3 and 1.5 are exact in binary, so the repeated sum lands exactly on the
        // switches and on tmax. A step such as 0.1 would drift and could miss the last row.
        for (double t = 0; t <= s.tmax(); t += c.step) {
            time.push_back(t);
            light.push_back(s.light_at(t));
        }
        // The intervals come from sampled levels alone, which checks light_at together with the
        // way intervals are closed.
        const std::vector<Interval> got = light_intervals(time, light);
        ASSERT_EQ(got.size(), c.intervals.size());
        for (std::size_t i = 0; i < got.size(); ++i) {
            EXPECT_EQ(got[i].light, c.intervals[i].light) << "interval " << i;
            EXPECT_EQ(got[i].start, c.intervals[i].start) << "interval " << i;
            EXPECT_EQ(got[i].end, c.intervals[i].end) << "interval " << i;
        }
    }
}

// Intervals of recorded levels as the observer closes them: the last one
// only when the last two rows agree.
TEST(Schedule, IntervalsCloseAsTheRecordingClosesThem) {
    // Levels are given without times, because row i is placed at time i.
    struct Case {
        const char* what;
        std::vector<double> light;
        std::vector<Interval> expected;
    };
    // In {1, 1, 0, 0} the change at time 2 closes the light interval 0 to 2, and the two equal
    // last rows close the dark one from 2 to 3. In {1, 1, 0, 0, 1} the change on the last row
    // closes darkness at 4, and the light that begins there has no length and is left out. A
    // single row closes nothing. Going from 0.5 to 2 is no change, since both are light.
    const std::vector<Case> cases{
        {"light then dark, last two agree", {1, 1, 0, 0}, {{true, 0, 2}, {false, 2, 3}}},
        {"switch on the last row", {1, 1, 0, 0, 1}, {{true, 0, 2}, {false, 2, 4}}},
        {"levels other than 1 count as light",
         {0.5, 2, 0, 0.25, 0.25},
         {{true, 0, 2}, {false, 2, 3}, {true, 3, 4}}},
        {"one row", {1}, {}},
        {"all dark", {0, 0, 0}, {{false, 0, 2}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::vector<double> t;
        for (std::size_t i = 0; i < c.light.size(); ++i) t.push_back(static_cast<double>(i));
        const auto got = light_intervals(t, c.light);
        ASSERT_EQ(got.size(), c.expected.size());
        for (std::size_t i = 0; i < got.size(); ++i) {
            EXPECT_EQ(got[i].light, c.expected[i].light);
            EXPECT_EQ(got[i].start, c.expected[i].start);
            EXPECT_EQ(got[i].end, c.expected[i].end);
        }
    }
}

TEST(Schedule, ValuesByRoleAndMissingOnes) {
    const Schedule s(with(env(24.5, 10, 3, 48, 12, 2, 0.25, 6), {{Env::perturbation_end, 9}}));
    EXPECT_EQ(s.period(), 24.5);
    EXPECT_EQ(s.value(Env::light_length), 10);
    // The level of the constant phase is the product of light level and factor, 2 * 0.25.
    EXPECT_EQ(s.constant_level(), 0.5);
    EXPECT_EQ(s.perturbation_end(), 9);
    // The run length is the sum of cycling end, constant phase and final darkness: 48 + 12 + 6.
    EXPECT_EQ(s.tmax(), 66);
    // Values the list does not reach count as 1, as unbound ones do.
    const Schedule short_list(std::vector<double>{24, 12});
    // Only period and light length are given here, so both values below come from the default.
    EXPECT_EQ(short_list.cycling_end(), 1);
    EXPECT_EQ(short_list.perturbation_factor(), 1);
}

TEST(Schedule, SegmentsAreCutToTheSpanAskedFor) {
    // The full run has phases 0 to 240, 240 to 360 and 360 to 432. Asking for 0 to 300 drops the
    // last one and cuts the constant phase at 300.
    const auto cut = Schedule(env(24, 12, 0, 240, 120, 1, 1, 72)).segments(0, 300);
    ASSERT_EQ(cut.size(), 2u);
    EXPECT_EQ(cut[1].name, "constant");
    EXPECT_EQ(cut[1].end, 300);
    // A span from 250 to 400 begins inside the constant phase and ends inside the final darkness,
    // so the cycling phase is missing and both remaining ones are cut.
    const auto late = Schedule(env(24, 12, 0, 240, 120, 1, 1, 72)).segments(250, 400);
    ASSERT_EQ(late.size(), 2u);
    EXPECT_EQ(late[0].start, 250);
    EXPECT_EQ(late[1].end, 400);
}

TEST(Schedule, LastLightsOn) {
    struct Case {
        const char* what;
        std::vector<double> environment;
        double t;
        std::optional<double> expected;
    };
    // In the cycle the light goes on at k * 24 - phase, so phase 3 gives 4 * 24 - 3 = 93 as the
    // last one before 100. Constant light counts as a new lights-on only if it follows darkness:
    // cycling that ends at 226 is 10 hours into a 12-hour light part, so 216 stands, while 230 is
    // 14 hours in and dark, so 230 itself is the answer. A lights-on may precede the run, as -5
    // does for phase 5, and a schedule without light yields no value.
    const std::vector<Case> cases{
        {"in the cycle", env(24, 12, 0, 240, 120, 1, 1, 72), 100, 96},
        {"at a lights-on", env(24, 12, 0, 240, 120, 1, 1, 72), 96, 96},
        {"phase shifts the cycle", env(24, 12, 3, 240, 120, 1, 1, 72), 100, 93},
        {"constant light after darkness", env(24, 12, 0, 240, 120, 1, 1, 72), 300, 240},
        {"final darkness after it", env(24, 12, 0, 240, 120, 1, 1, 72), 400, 240},
        {"constant light from within the light", env(24, 12, 0, 226, 120, 1, 1, 72), 300, 216},
        {"constant light from within the dark", env(24, 12, 0, 230, 120, 1, 1, 72), 300, 230},
        {"darkness after the cycling", env(24, 12, 0, 234, 120, 1, 0, 72), 300, 216},
        {"lights-on before the run", env(24, 12, 5, 240, 0, 1, 1, 0), 2, -5},
        {"no cycling, constant light", env(24, 12, 0, 0, 300, 1, 1, 0), 100, 0},
        {"never any light", env(24, 12, 0, 0, 300, 1, 0, 0), 100, std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const auto on = Schedule(c.environment).last_lights_on(c.t);
        // Presence is compared first and ends the test on a mismatch, so the expected value below
        // is dereferenced only when it exists.
        ASSERT_EQ(on.has_value(), c.expected.has_value());
        if (on) {
            EXPECT_NEAR(*on, *c.expected, 1e-9);
        }
    }
}

TEST(Schedule, LightsOnAfterWholeCycles) {
    struct Case {
        double phase, cycles, expected;
    };
    // The lights go on at k * 24 - phase.
    for (const Case& c : {Case{0, 3, 72}, Case{6, 2, 66}, Case{-6, 2, 54}, Case{30, 1, 42}}) {
        // Counting starts at the first lights-on that is not before time 0. For phase 30 the
        // candidates are -30, -6 and 18, so one cycle after 18 gives 42; for phase -6 the first is
        // at 6, and two cycles later is 54.
        EXPECT_EQ(Schedule(env(24, 12, c.phase, 200, 0, 1, 1, 0)).lights_on_after(c.cycles), c.expected)
            << "phase " << c.phase << ", " << c.cycles << " cycles";
    }
}

TEST(Schedule, LightLevelIsTheOneTheModelRecorded) {
    // The example with a shifted cycle, a constant phase at half light and
    // a pulse in the final darkness, run in process.
    const auto& d = testing::bundled_example();
    // The overrides move each part of the light calculation away from its plain case: a fractional
    // phase, a factor other than 1, and a pulse whose level differs from the cycle's.
    const std::vector<Override> overrides{{"cycle_phase", 5.5}, {"constant_light_factor", 0.5},
                                          {"pulse_start", 380}, {"pulse_end", 382.5},
                                          {"pulse_level", 2},   {"final_dark_length", 48}};
    const RunResult r = run(d, overrides);
    // The schedule is built from the environment values the run reports, so the overrides reach
    // both sides of the comparison.
    const Schedule s(r.environment_values());
    const auto t = r.time();
    const auto light = r.light();
    std::size_t compared = 0;
    for (std::size_t i = 0; i < t.size(); ++i) {
        // A row on a switch may carry either level.
        const double before = std::nextafter(t[i], -INFINITY);
        // If the level just below t differs from the level at t, the row lies on a switch and is
        // skipped.
        if (s.light_at(before) != s.light_at(t[i])) continue;
        EXPECT_EQ(s.light_at(t[i]), light[i]) << "t = " << t[i];
        ++compared;
    }
    // Without this bound the test could pass while skipping nearly every row. More than nine
    // tenths of them must have been compared.
    EXPECT_GT(compared, t.size() * 9 / 10);
}

} // namespace
} // namespace vess
