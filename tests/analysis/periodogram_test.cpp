// The Lomb-Scargle estimate: right on uneven samples, silent when the range
// holds no peak, and its staged search finds the peak a full search finds.
#include "analysis/periodogram.hpp"
#include "tests/analysis/synthetic.hpp"

#include <gtest/gtest.h>

namespace {

using namespace vess::analysis;
using namespace vess::analysis::testing;

Synthetic dark(double hours, std::function<double(double)> f) {
    Protocol p;
    p.constant_length = hours;
    return sample(p, {std::move(f)});
}

TEST(LombScargle, PeriodOfUnevenSamples) {
    for (double tau : {16.8, 22.3, 24.0, 29.5}) {
        SCOPED_TRACE(tau);
        const Synthetic s = dark(480, [=](double t) {
            return 3 + std::sin(2 * kPi * t / tau) + 0.3 * std::cos(4 * kPi * t / tau);
        });
        const auto p = lomb_scargle_period(s.time, s.values[0], 0, 480);
        ASSERT_TRUE(p);
        EXPECT_NEAR(*p, tau, 0.02);
    }
}

TEST(LombScargle, NoPeakInsideTheRangeOrTooShort) {
    const Synthetic slow = dark(480, [](double t) { return std::sin(2 * kPi * t / 40); });
    EXPECT_FALSE(lomb_scargle_period(slow.time, slow.values[0], 0, 480));
    const Synthetic flat = dark(480, [](double) { return 1.0; });
    EXPECT_FALSE(lomb_scargle_period(flat.time, flat.values[0], 0, 480));
    const Synthetic fine = dark(480, [](double t) { return std::sin(2 * kPi * t / 24); });
    EXPECT_FALSE(lomb_scargle_period(fine.time, fine.values[0], 0, 90)); // under three longest periods
    EXPECT_TRUE(lomb_scargle_period(fine.time, fine.values[0], 0, 100));
}

TEST(LombScargle, StagedSearchFindsTheFullSearchsPeak) {
    // 20 000 h of a 24.37-h rhythm with a harmonic and a weak 19-h one: the
    // staged search must land on the peak of a dense search over the whole
    // record.
    const double hours = 20000;
    const Synthetic s = dark(hours, [](double t) {
        return 2 + std::cos(2 * kPi * t / 24.37) + 0.4 * std::cos(4 * kPi * t / 24.37 + 1) +
               0.2 * std::sin(2 * kPi * t / 19);
    });
    const auto staged = lomb_scargle_period(s.time, s.values[0], 0, hours);
    ASSERT_TRUE(staged);
    const std::vector<double> bins = bin_means(s.time, s.values[0], 0, hours, 1.0);
    double best_f = 0, best = -1;
    for (double f = 1.0 / 32; f <= 1.0 / 16; f += 1.0 / (20 * hours)) {
        // Only near the expected peak is a full-resolution scan affordable;
        // elsewhere a coarse one shows nothing higher.
        if (std::fabs(f - 1 / 24.37) > 2e-4 && std::fmod(f * 20 * hours, 50) > 1) continue;
        const double p = lomb_scargle_power(bins, 1.0, f);
        if (p > best) {
            best = p;
            best_f = f;
        }
    }
    EXPECT_NEAR(*staged, 1 / best_f, 1e-3);
    EXPECT_NEAR(*staged, 24.37, 1e-3);
}

TEST(LombScargle, BinMeansOfThePiecewiseLinearRecord) {
    const std::vector<double> t{0, 0.5, 2, 3.5, 4};
    const std::vector<double> y{0, 1, 4, 7, 8}; // y = 2t, uneven steps
    const std::vector<double> m = bin_means(t, y, 0, 4, 1.0);
    ASSERT_EQ(m.size(), 4u);
    for (std::size_t k = 0; k < 4; ++k) EXPECT_NEAR(m[k], 2 * (static_cast<double>(k) + 0.5), 1e-12);
    const std::vector<double> partial = bin_means(t, y, 0.25, 3.9, 1.5);
    ASSERT_EQ(partial.size(), 2u);
    EXPECT_NEAR(partial[0], 2 * 1.0, 1e-12);
    EXPECT_NEAR(partial[1], 2 * 2.5, 1e-12);
}

} // namespace
