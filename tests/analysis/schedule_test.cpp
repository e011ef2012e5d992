// The schedule as the analysis reads it from the environment values: its
// phases, its lights-on times and its light level, which must be the level
// the model recorded.
#include "analysis/schedule.hpp"
#include "tests/support/bundled_example.hpp"
#include "driver/api.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>

namespace {

using namespace vess::analysis;

std::vector<double> env(double T, double L, double phase, double cycling_end, double constant, double level,
                        double factor, double final_dark) {
    // The order is that of Protocol::environment() in synthetic.hpp, whose fixed 0, 0, 1 in places
    // 8 to 10 are kept. final_dark is the last argument but belongs in place 11; the values after
    // that are left off, so Schedule has to manage with eleven.
    return {T, L, phase, cycling_end, constant, level, factor, 0, 0, 1, final_dark};
}

TEST(Schedule, SegmentsOfTheProtocol) {
    struct Case {
        const char* what;
        std::vector<double> environment;
        std::vector<std::string> names;
        std::vector<Light> light;
    };
    // A phase of length 0 yields no segment, so a case may list fewer than three names. The
    // constant phase is light or dark by its factor, and the cycling phase loses its cycling label
    // when the light fills the whole period or its level is 0.
    const std::vector<Case> cases{
        {"example", env(24, 12, 0, 240, 120, 1, 1, 72), {"cycling", "constant", "final"},
         {Light::cycling, Light::light, Light::dark}},
        {"constant darkness", env(24, 12, 0, 240, 120, 1, 0, 72), {"cycling", "constant", "final"},
         {Light::cycling, Light::dark, Light::dark}},
        {"no constant phase", env(24, 12, 0, 240, 0, 1, 1, 72), {"cycling", "final"}, {Light::cycling, Light::dark}},
        {"darkness only", env(24, 12, 0, 0, 300, 1, 0, 0), {"constant"}, {Light::dark}},
        {"light all cycle long", env(24, 24, 0, 100, 0, 1, 1, 10), {"cycling", "final"}, {Light::light, Light::dark}},
        {"no light level", env(24, 12, 0, 100, 0, 0, 1, 10), {"cycling", "final"}, {Light::dark, Light::dark}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const Schedule s(c.environment);
        const auto segments = s.segments(0, s.tmax());
        // The loop below indexes the expected names by segment, so a wrong count has to stop the
        // test here.
        ASSERT_EQ(segments.size(), c.names.size());
        double previous_end = 0;
        for (std::size_t i = 0; i < segments.size(); ++i) {
            EXPECT_EQ(segments[i].name, c.names[i]);
            EXPECT_EQ(segments[i].light, c.light[i]);
            // Segments must join without gap or overlap from 0 to tmax: the first case gives 0 to
            // 240, 240 to 360 and 360 to 432.
            EXPECT_DOUBLE_EQ(segments[i].start, previous_end);
            previous_end = segments[i].end;
        }
        EXPECT_DOUBLE_EQ(previous_end, s.tmax());
    }
    // A record that ends early is cut at its end.
    const auto cut = Schedule(env(24, 12, 0, 240, 120, 1, 1, 72)).segments(0, 300);
    // The final phase would begin at 360 h, after the cut at 300 h, and so drops out altogether.
    ASSERT_EQ(cut.size(), 2u);
    EXPECT_DOUBLE_EQ(cut[1].end, 300);
}

TEST(Schedule, LastLightsOn) {
    struct Case {
        const char* what;
        std::vector<double> environment;
        double t;
        std::optional<double> expected;
    };
    // Lights-on falls at multiples of the period minus the phase: with phase 3 the last one before
    // 100 h is 96 - 3 = 93. Constant light counts from its own start only if the cycle was dark
    // just then: 226 is 10 h into a cycle, still lit since 216, while 230 is 14 h in and dark, so
    // light begins at 230. Later darkness leaves the last lights-on where it was.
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
        // Agreement on whether there is a time at all comes first, as both optionals are
        // dereferenced below.
        ASSERT_EQ(on.has_value(), c.expected.has_value());
        if (on) {
            EXPECT_NEAR(*on, *c.expected, 1e-9);
        }
    }
}

TEST(Schedule, LightLevelIsTheOneTheModelRecorded) {
    // The example with a shifted cycle, a constant phase at half light and
    // a pulse in the final darkness, run in process.
    const auto& d = vess::testing::bundled_example();
    const std::vector<vess::Override> overrides{{"cycle_phase", 5.5},         {"constant_light_factor", 0.5},
                                                {"pulse_start", 380},        {"pulse_end", 382.5},
                                                {"pulse_level", 2},          {"final_dark_length", 48}};
    const vess::RunResult r = vess::run(d, overrides);
    // The schedule is built from the run's own environment values, which carry the overrides;
    // those of the description would give the unshifted cycle.
    const Schedule s(r.environment_values());
    const auto t = r.time();
    const auto light = r.light();
    std::size_t compared = 0;
    for (std::size_t i = 0; i < t.size(); ++i) {
        // A row on a switch may carry either level.
        const double before = std::nextafter(t[i], -INFINITY);
        // The level just below t[i] differs from the one at t[i] exactly when a switch falls on
        // that row, and such rows are passed over.
        if (s.light_at(before) != s.light_at(t[i])) continue;
        EXPECT_EQ(s.light_at(t[i]), light[i]) << "t = " << t[i];
        ++compared;
    }
    // Keeps the skipping honest: were most rows passed over, the loop would succeed without having
    // compared much. Of 1000 rows more than 900 must be checked.
    EXPECT_GT(compared, t.size() * 9 / 10);
}

} // namespace
