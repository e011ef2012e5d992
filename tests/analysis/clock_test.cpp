// Clock figures on synthetic records whose period, phase and kind of rhythm
// are known: the figures must come out right and no cycle may be made up.
#include "analysis/clock.hpp"
#include "tests/analysis/synthetic.hpp"

#include <gtest/gtest.h>

#include <cmath>

namespace {

using namespace vess::analysis;
using vess::Light;
using namespace vess::analysis::testing;

// One segment's figures for one signal.
Figures only(const Synthetic& s, const std::string& segment) {
    for (const Figures& f : analyse(s.record()))
        if (f.segment.name == segment) return f;
    ADD_FAILURE() << "no segment " << segment;
    return {};
}

Protocol constant_dark(double hours) {
    Protocol p;
    p.constant_length = hours;
    return p;
}

Protocol cycling(double hours, double phase = 0) {
    Protocol p;
    p.cycling_end = hours;
    p.phase = phase;
    return p;
}

// Free-running rhythms in constant darkness: the period from the marker
// intervals to 0.01 h, the periodogram's near it, one marker per cycle.
struct FreeRun {
    const char* name;
    std::function<double(double)> signal;
    double period;
    RhythmClass rhythm;
};

TEST(KnownAnswers, FreeRunningPeriodsAndClasses) {
    const double tau = 24.7, w = 2 * kPi / tau;
    const std::vector<FreeRun> cases{
        {"sinusoid", [=](double t) { return 2 + std::cos(w * (t - 3.1)); }, tau, RhythmClass::limit_cycle},
        {"shoulder", [=](double t) { return 2 + std::cos(w * t) + 0.4 * std::cos(2 * w * t); }, tau,
         RhythmClass::limit_cycle},
        {"skewed shoulder", [=](double t) { return 3 + std::cos(w * t) + 0.5 * std::cos(2 * w * t + 0.8); },
         tau, RhythmClass::limit_cycle},
        {"damped", [=](double t) { return 1 + std::exp(-t / 300) * std::cos(w * t); }, tau,
         RhythmClass::damped},
        {"short period", [](double t) { return 1 + 0.5 * std::sin(2 * kPi * t / 17.3); }, 17.3,
         RhythmClass::limit_cycle},
    };
    const Protocol p = constant_dark(480);
    for (const FreeRun& c : cases) {
        SCOPED_TRACE(c.name);
        const Synthetic s = sample(p, {c.signal});
        const Figures f = only(s, "constant");
        ASSERT_TRUE(f.period_h);
        EXPECT_NEAR(*f.period_h, c.period, 0.01);
        ASSERT_TRUE(f.ls_period_h);
        EXPECT_NEAR(*f.ls_period_h, c.period, 0.05);
        ASSERT_TRUE(f.crossing_period_h);
        EXPECT_NEAR(*f.crossing_period_h, c.period, 0.02);
        EXPECT_EQ(f.rhythm, c.rhythm) << class_name(f.rhythm);
        // One peak per cycle after the first: none made up, none lost.
        const double expected = std::floor((480 - f.analysed_from) / c.period);
        EXPECT_NEAR(static_cast<double>(f.peaks), expected, 1.0);
        EXPECT_EQ(f.cycles + 1, f.peaks);
    }
}

TEST(KnownAnswers, DampingIsTheRatioOfTheLastFullCycleToTheFirst) {
    const double tau = 24.0, decay = 150.0, w = 2 * kPi / tau;
    const Synthetic s =
        sample(constant_dark(400), {[=](double t) { return 1 + std::exp(-t / decay) * std::cos(w * t); }});
    const Figures f = only(s, "constant");
    ASSERT_TRUE(f.damping);
    ASSERT_GE(f.full_cycles, 2u);
    // Full cycles are centred on peaks k*tau from the first after the
    // transient to the last before the end; the exponential sets the ratio.
    const double first = std::ceil(f.analysed_from / tau + 1e-9) * tau;
    const double last = first + static_cast<double>(f.full_cycles - 1) * tau;
    EXPECT_NEAR(*f.damping, std::exp(-(last - first) / decay), 0.01);
    EXPECT_EQ(f.rhythm, RhythmClass::damped);
}

TEST(KnownAnswers, PhaseAfterLightsOnUnderCycling) {
    // Lights on at t = k*24 - phase; the signal peaks `after` hours later.
    struct Case {
        double phase, after;
        std::function<double(double)> shape; // peak of the shape at 0
    };
    const double w = 2 * kPi / 24;
    auto skewed = [=](double x) { return std::cos(w * x) + 0.5 * std::cos(2 * w * x + 0.8); };
    const double skew_peak = argmax(skewed, -3, 3);
    const std::vector<Case> cases{
        {0, 5.3, [=](double x) { return 2 + std::cos(w * x); }},
        {3, 22.9, [=](double x) { return 2 + std::cos(w * x); }}, // peaks across the day boundary
        {-7.5, 0.4, [=](double x) { return 3 + skewed(x + skew_peak); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.phase);
        SCOPED_TRACE(c.after);
        const Protocol p = cycling(264, c.phase);
        const Synthetic s = sample(p, {[&](double t) { return c.shape(t + c.phase - c.after); }});
        const Figures f = only(s, "cycling");
        ASSERT_TRUE(f.peak_phase_h);
        const double d = std::remainder(*f.peak_phase_h - c.after, 24.0);
        EXPECT_NEAR(d, 0.0, 0.05);
        ASSERT_TRUE(f.period_h);
        EXPECT_NEAR(*f.period_h, 24.0, 0.01);
        EXPECT_EQ(f.entrained, true);
        EXPECT_EQ(f.rhythm, RhythmClass::limit_cycle);
        EXPECT_FALSE(f.peak_ct); // circadian time is for constant conditions
    }
}

TEST(KnownAnswers, LockedAndDriftingRhythmsUnderCycling) {
    const Protocol p = cycling(360);
    // Locked: period 24 h. Drifting: a free rhythm of 24.6 h that the light
    // does not move, so its peak comes 0.6 h later every cycle.
    const Synthetic s = sample(p, {[](double t) { return 2 + std::cos(2 * kPi * (t - 4) / 24); },
                                   [](double t) { return 2 + std::cos(2 * kPi * (t - 4) / 24.6); }});
    const std::vector<Figures> all = analyse(s.record());
    ASSERT_EQ(all.size(), 2u);
    const Figures& locked = all[0];
    const Figures& drifting = all[1];
    EXPECT_EQ(locked.entrained, true);
    ASSERT_TRUE(locked.phase_drift_h);
    EXPECT_NEAR(*locked.phase_drift_h, 0.0, 0.01);
    EXPECT_EQ(drifting.entrained, false);
    ASSERT_TRUE(drifting.phase_drift_h && drifting.period_h);
    EXPECT_NEAR(*drifting.phase_drift_h, 0.6, 0.01);
    EXPECT_NEAR(*drifting.period_h, 24.6, 0.01);
}

// Entrainment is judged over ten cycles or more after the first: over
// fewer, even a locked rhythm is undetermined, while its period, phase and
// class are still given.
TEST(KnownAnswers, EntrainmentIsJudgedOverTenCyclesOrMore) {
    const std::pair<double, std::optional<bool>> cases[] = {
        {72, std::nullopt}, {240, std::nullopt}, {264, true}, {480, true}};
    for (const auto& [hours, entrained] : cases) {
        SCOPED_TRACE(hours);
        const Synthetic s =
            sample(cycling(hours), {[](double t) { return 2 + std::cos(2 * kPi * (t - 4) / 24); }});
        const Figures f = only(s, "cycling");
        EXPECT_EQ(f.entrained, entrained);
        ASSERT_TRUE(f.period_h && f.peak_phase_h);
        EXPECT_NEAR(*f.period_h, 24.0, 0.01);
        if (hours >= 240) {
            EXPECT_EQ(f.rhythm, RhythmClass::limit_cycle);
        }
    }
    // The bound is an option.
    const Synthetic s = sample(cycling(72), {[](double t) { return 2 + std::cos(2 * kPi * (t - 4) / 24); }});
    Options o;
    o.entrainment_cycles = 2;
    EXPECT_EQ(analyse(s.record(), o)[0].entrained, true);
}

TEST(KnownAnswers, InConstantConditionsThePhaseCountsFromTheLastLightsOn) {
    // 5 days of 12:12, then darkness: a 25-h rhythm peaking at 3 h after
    // the lights-on at 96 h, so 3 + k*25 after it.
    Protocol p;
    p.cycling_end = 120;
    p.constant_length = 300;
    const double tau = 25;
    const Synthetic s = sample(p, {[=](double t) { return 2 + std::cos(2 * kPi * (t - 96 - 3) / tau); }});
    const Figures f = only(s, "constant");
    ASSERT_TRUE(f.peak_phase_h && f.peak_ct && f.period_h);
    EXPECT_NEAR(*f.peak_phase_h, 3.0, 0.05);
    EXPECT_NEAR(*f.peak_ct, 3.0 * 24 / tau, 0.05);
    EXPECT_EQ(f.segment.light, Light::dark);
}

TEST(KnownAnswers, FlatAndRoundingNoiseMakeNoCycles) {
    const Protocol p = constant_dark(240);
    SampleOptions fine;
    fine.min_step = 0.01;
    fine.max_step = 0.05;
    // A constant; a level near 1e-6 whose six decimals flip between 1e-6
    // and 2e-6; a wobble of a few units of the last decimal.
    const Synthetic s = sample(p,
                               {[](double) { return 2.5; },
                                [](double t) { return 1.5e-6 + 0.6e-6 * std::sin(2 * kPi * t / 0.37); },
                                [](double t) { return 0.3 + 3e-6 * std::sin(2 * kPi * t / 24); }},
                               fine);
    for (const Figures& f : analyse(s.record())) {
        SCOPED_TRACE(f.output);
        EXPECT_EQ(f.rhythm, RhythmClass::steady);
        EXPECT_EQ(f.peaks, 0u);
        EXPECT_EQ(f.cycles, 0u);
        EXPECT_FALSE(f.period_h);
        EXPECT_FALSE(f.amplitude);
        EXPECT_FALSE(f.peak_phase_h);
    }
}

TEST(KnownAnswers, SmallRhythmAtFileResolutionKeepsItsPeriod) {
    // An amplitude of 50 units of the last decimal, sampled finely: the
    // rounding makes plateaus and flickers at every top; the period and the
    // count of cycles stay right.
    SampleOptions fine;
    fine.min_step = 0.01;
    fine.max_step = 0.03;
    const double tau = 23.6;
    const Synthetic s = sample(constant_dark(300),
                               {[=](double t) { return 1e-4 + 5e-5 * std::cos(2 * kPi * t / tau); }}, fine);
    const Figures f = only(s, "constant");
    ASSERT_TRUE(f.period_h);
    EXPECT_NEAR(*f.period_h, tau, 0.01);
    EXPECT_EQ(f.rhythm, RhythmClass::limit_cycle);
    EXPECT_NEAR(static_cast<double>(f.peaks), std::floor((300 - f.analysed_from) / tau), 1.0);
}

TEST(KnownAnswers, UnsteadyPeriodIsIrregular) {
    // Cycles alternately 18 and 30 h long.
    auto signal = [](double t) {
        const double cycle = std::fmod(t, 48);
        const double phase = cycle < 18 ? cycle / 18 : 1 + (cycle - 18) / 30;
        return 2 + std::cos(2 * kPi * phase);
    };
    const Figures f = only(sample(constant_dark(480), {signal}), "constant");
    EXPECT_EQ(f.rhythm, RhythmClass::irregular);
    ASSERT_TRUE(f.period_h);
    EXPECT_NEAR(*f.period_h, 24.0, 0.5);
}

TEST(KnownAnswers, DeadOscillationIsDamped) {
    // Rings for three cycles and then sits still for the rest of the phase.
    auto signal = [](double t) { return 1 + std::exp(-t / 12) * std::cos(2 * kPi * t / 24); };
    const Figures f = only(sample(constant_dark(400), {signal}), "constant");
    EXPECT_EQ(f.rhythm, RhythmClass::damped);
}

TEST(KnownAnswers, EverySegmentReportedOnItsOwn) {
    Protocol p;
    p.cycling_end = 240;
    p.constant_length = 240;
    p.constant_factor = 1; // constant light
    p.final_length = 240;
    // 24 h while cycling, 22 h in the light, 25 h in the dark.
    auto signal = [](double t) {
        if (t < 240) return 2 + std::cos(2 * kPi * t / 24);
        if (t < 480) return 2 + std::cos(2 * kPi * (t - 240) / 22);
        return 2 + std::cos(2 * kPi * (t - 480) / 25);
    };
    const std::vector<Figures> all = analyse(sample(p, {signal}).record());
    ASSERT_EQ(all.size(), 3u);
    const double expected[] = {24, 22, 25};
    const Light light[] = {Light::cycling, Light::light, Light::dark};
    const char* names[] = {"cycling", "constant", "final"};
    for (int i = 0; i < 3; ++i) {
        SCOPED_TRACE(names[i]);
        EXPECT_EQ(all[i].segment.name, names[i]);
        EXPECT_EQ(all[i].segment.light, light[i]);
        EXPECT_DOUBLE_EQ(all[i].segment.start, 240.0 * i);
        EXPECT_DOUBLE_EQ(all[i].segment.end, 240.0 * (i + 1));
        ASSERT_TRUE(all[i].period_h);
        EXPECT_NEAR(*all[i].period_h, expected[i], 0.01);
        // The first cycle of each phase is left out.
        EXPECT_GE(all[i].analysed_from, all[i].segment.start + expected[i] - 0.5);
    }
    EXPECT_FALSE(all[1].entrained);
}

// A state below 0 makes the solution no concentration: the segments from
// the one it happens in on are classed negative and not entrained, the
// earlier ones keep their figures.
TEST(KnownAnswers, SegmentsFromANegativeStateOnAreClassedNegative) {
    Protocol p;
    p.cycling_end = 264;
    p.constant_length = 240;
    p.final_length = 240;
    const Synthetic s = sample(p, {[](double t) { return 2 + std::cos(2 * kPi * t / 24); }});
    Record r = s.record();
    r.negative_from = 300;
    const std::vector<Figures> all = analyse(r);
    ASSERT_EQ(all.size(), 3u);
    EXPECT_EQ(all[0].rhythm, RhythmClass::limit_cycle);
    EXPECT_EQ(all[0].entrained, true);
    for (int i = 1; i < 3; ++i) {
        EXPECT_EQ(all[i].rhythm, RhythmClass::negative) << all[i].segment.name;
        EXPECT_STREQ(class_name(all[i].rhythm), "negative-state");
        EXPECT_FALSE(all[i].entrained);
        EXPECT_TRUE(all[i].period_h); // the figures are still given
    }
}

TEST(CircularStats, MeanAcrossTheWrapAndSpread) {
    const std::vector<double> around_midnight{23.8, 0.1, 23.9, 0.2};
    const CircularStats s = circular_stats(around_midnight, 24);
    EXPECT_NEAR(std::remainder(s.mean - 0.0, 24.0), 0.0, 1e-9 + 0.01);
    EXPECT_LT(s.sd, 0.2);
    const CircularStats same = circular_stats(std::vector<double>{5, 5, 5}, 24);
    EXPECT_NEAR(same.mean, 5, 1e-12);
    EXPECT_NEAR(same.sd, 0, 1e-6);
}

} // namespace
