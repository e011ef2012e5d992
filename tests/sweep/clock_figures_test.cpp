// The clock figures of the PRC control's protocol, against answers from
// other code: the period of a long run in constant darkness measured on the
// program's own step peaks, a phase after lights-on that does not move when
// the lights-on does, and a repression that stops the rhythm.
#include "sweep/clock_figures.hpp"
#include "sweep/experiments.hpp"
#include "sweep/prc.hpp"
#include "tests/support/bundled_example.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

namespace vess::sweep {
namespace {

const Description& example() { return vess::testing::bundled_example(); }

TEST(ClockFigures, PeriodAmplitudeAndPhaseOfTheBundledExample) {
    const ClockFigures f = measure_clock_figures(example(), {});
    ASSERT_EQ(f.status, "ok");
    EXPECT_EQ(f.cycles, 7u);
    // 40 days of darkness from the entrained state, on the run's own step
    // peaks above the midpoint, at a tight tolerance.
    RunOptions tight;
    tight.reltol = 1e-9;
    tight.abstol = 1e-11;
    tight.maxstep = 0.02;
    const std::size_t k = marker_output(example(), "");
    const std::vector<Override> dark = {
        {"cycling_end", 240}, {"constant_light_length", 0}, {"final_dark_length", 40 * 24}};
    const RunResult r = run(example(), dark, tight);
    double lo = INFINITY, hi = -INFINITY;
    for (std::size_t i = 0; i < r.rows(); ++i)
        if (r.time()[i] > 240 + 10 * 24) lo = std::min(lo, r.output(k)[i]), hi = std::max(hi, r.output(k)[i]);
    std::vector<double> peaks;
    for (const TurningPoint& p : r.peaks(k))
        if (p.time > 240 + 10 * 24 && p.value > (lo + hi) / 2) peaks.push_back(p.time);
    ASSERT_GT(peaks.size(), 20u);
    EXPECT_NEAR(f.period_h, (peaks.back() - peaks.front()) / double(peaks.size() - 1), 0.002);
    EXPECT_NEAR(f.relative_amplitude, (hi - lo) / (hi + lo), 0.002);
    EXPECT_GT(f.phase_h, 0.0);
    EXPECT_LT(f.phase_h, 24.0);
}

TEST(ClockFigures, PhaseFollowsTheLightsOn) {
    // From the example's initial state a cycle that starts elsewhere
    // takes about 25 cycles to entrain.
    ClockProtocol p;
    p.entrain_cycles = 30;
    const ClockFigures base = measure_clock_figures(example(), {}, p);
    for (double shift : {6.0, 17.5}) {
        const std::vector<Override> o = {{"cycle_phase", shift}};
        const ClockFigures f = measure_clock_figures(example(), o, p);
        ASSERT_EQ(f.status, "ok") << shift;
        EXPECT_NEAR(f.phase_h, base.phase_h, 0.005) << shift;
        EXPECT_NEAR(f.period_h, base.period_h, 0.002) << shift;
    }
}

TEST(ClockFigures, NoRhythmIsAStatusAndBadSchedulesAreRefused) {
    // Without the repression of the second loop the clock stops.
    const std::vector<Override> stopped = {{example().parameters[13], 1e9}};
    const ClockFigures f = measure_clock_figures(example(), stopped);
    EXPECT_TRUE(f.status.starts_with("no rhythm")) << f.status;
    EXPECT_TRUE(std::isnan(f.period_h));

    ClockProtocol p;
    p.window_from = 5;
    p.window_to = 6;
    EXPECT_THROW(protocol_schedule(example(), p), InputError);
    Description d = example();
    d.environment_values[1] = 0; // no light in the cycle
    EXPECT_THROW(protocol_schedule(d, ClockProtocol{}), InputError);
}

TEST(ClockFigures, ThePrcControlRunsTheSameProtocol) {
    PrcOptions o;
    o.ct = {0};
    const PrcResult r = run_prc(example(), o);
    EXPECT_NEAR(r.period_h, measure_clock_figures(example(), {}).period_h, 0.002);
    EXPECT_EQ(r.release_h, protocol_schedule(example(), ClockProtocol{}).release_h);
}

} // namespace
} // namespace vess::sweep
