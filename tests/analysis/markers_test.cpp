// Cycle markers: prominence keeps one peak and one trough per cycle, refined
// times land between the recorded steps, and a window is judged on its own.
#include "analysis/markers.hpp"
#include "tests/analysis/synthetic.hpp"

#include <gtest/gtest.h>

namespace {

using namespace vess::analysis;
using namespace vess::analysis::testing;

Synthetic dark_record(double hours, std::function<double(double)> f, SampleOptions o = {}) {
    Protocol p;
    p.constant_length = hours;
    return sample(p, {std::move(f)}, o);
}

TEST(Markers, KinkAtLightsOffIsNoPeak) {
    // A daily rhythm peaking at 3 h plus a narrow bump at lights-off (12 h)
    // that makes a local maximum of its own: a step-by-step search sees two
    // peaks a day, prominence sees one.
    const double w = 2 * kPi / 24;
    auto f = [=](double t) {
        const double c = std::fmod(t, 24);
        return 2 + std::cos(w * (t - 3)) + 0.3 * std::max(0.0, 1 - std::fabs(c - 12));
    };
    SampleOptions o;
    o.min_step = 0.05;
    o.max_step = 0.2;
    const Synthetic s = dark_record(240, f, o);
    int local_maxima = 0;
    for (std::size_t i = 1; i + 1 < s.time.size(); ++i)
        local_maxima += s.values[0][i] > s.values[0][i - 1] && s.values[0][i] >= s.values[0][i + 1];
    ASSERT_GE(local_maxima, 18); // the fixture really has the second maximum
    const std::vector<double> peaks = refined_peak_times(s.time, s.values[0], 0, 240);
    ASSERT_EQ(peaks.size(), 10u);
    for (std::size_t k = 0; k < peaks.size(); ++k)
        EXPECT_NEAR(peaks[k], 3 + 24.0 * static_cast<double>(k), 0.02);
}

TEST(Markers, RefinedTimesBetweenStepsAndAlternation) {
    const double tau = 23.3, w = 2 * kPi / tau;
    const Synthetic s = dark_record(300, [=](double t) { return 1 + std::cos(w * (t - 5)); });
    const Markers m = find_markers(s.time, s.values[0], 0, s.time.size() - 1);
    ASSERT_GE(m.peaks.size(), 12u);
    ASSERT_GE(m.troughs.size(), 12u);
    bool off_grid = false;
    for (const Marker& p : m.peaks) {
        const double k = std::round((p.time - 5) / tau);
        EXPECT_NEAR(p.time, 5 + k * tau, 0.01);
        EXPECT_NEAR(p.value, 2.0, 1e-3);
        off_grid |= std::fabs(p.time - s.time[p.index]) > 0.05;
    }
    EXPECT_TRUE(off_grid) << "refinement never moved a marker off its step";
    for (const Marker& t : m.troughs) {
        const double k = std::round((t.time - 5 - tau / 2) / tau);
        EXPECT_NEAR(t.time, 5 + tau / 2 + k * tau, 0.01);
    }
    // Peaks and troughs alternate.
    std::vector<std::pair<double, int>> all;
    for (const Marker& p : m.peaks) all.push_back({p.time, +1});
    for (const Marker& t : m.troughs) all.push_back({t.time, -1});
    std::sort(all.begin(), all.end());
    for (std::size_t i = 1; i < all.size(); ++i) EXPECT_NE(all[i].second, all[i - 1].second) << all[i].first;
    // Upward mid-level crossings a quarter period before each peak.
    ASSERT_GE(m.crossings.size(), 12u);
    for (double c : m.crossings) {
        const double k = std::round((c - 5 + tau / 4) / tau);
        EXPECT_NEAR(c, 5 - tau / 4 + k * tau, 0.02);
    }
}

TEST(Markers, FlatTopPeaksAtItsMiddle) {
    // Clipped: a plateau 4 h wide around each maximum.
    const double w = 2 * kPi / 24;
    const Synthetic s =
        dark_record(200, [=](double t) { return std::min(std::cos(w * (t - 7)), std::cos(w * 2)); });
    const std::vector<double> peaks = refined_peak_times(s.time, s.values[0], 0, 200);
    ASSERT_GE(peaks.size(), 7u);
    for (double p : peaks) EXPECT_NEAR(std::remainder(p - 7, 24.0), 0.0, 0.3);
}

TEST(Markers, WindowIsJudgedOnItsOwn) {
    // A large rhythm for 100 h, then one 20 times smaller: over the whole
    // record the small cycles are not prominent, within their own window
    // they are; an extreme at a window's edge is not a peak.
    const double w = 2 * kPi / 24;
    auto f = [=](double t) { return (t < 100 ? 10.0 : 0.5) * std::cos(w * t) + 20; };
    const Synthetic s = dark_record(300, f);
    const auto all = refined_peak_times(s.time, s.values[0], 0, 300);
    const auto late = refined_peak_times(s.time, s.values[0], 110, 300);
    EXPECT_EQ(all.size(), 4u);  // 24, 48, 72, 96
    ASSERT_EQ(late.size(), 8u); // 120 ... 288
    EXPECT_NEAR(late.front(), 120, 0.01);
    // Starting on a maximum: the window's first point is not a peak.
    const auto from_top = refined_peak_times(s.time, s.values[0], 144, 200);
    ASSERT_EQ(from_top.size(), 2u);
    EXPECT_NEAR(from_top[0], 168, 0.01);
    EXPECT_TRUE(refined_peak_times(s.time, s.values[0], 500, 600).empty());
    // Troughs likewise.
    const auto troughs = refined_trough_times(s.time, s.values[0], 110, 300);
    ASSERT_FALSE(troughs.empty());
    EXPECT_NEAR(troughs.front(), 132, 0.01);
}

TEST(Markers, ProminenceOptionDecidesWhatABumpIs) {
    // A secondary maximum 5 % of the range high: a peak at a 2 % prominence,
    // not at the default 10 %.
    const double w = 2 * kPi / 24;
    const Synthetic s =
        dark_record(240, [=](double t) { return std::cos(w * t) + 0.4 * std::cos(2 * w * t); });
    MarkerOptions low;
    low.prominence = 0.02;
    EXPECT_EQ(refined_peak_times(s.time, s.values[0], 0, 240).size(), 9u);
    EXPECT_EQ(refined_peak_times(s.time, s.values[0], 0, 240, low).size(), 19u);
}

} // namespace
