// Design generators against values worked out by hand, and the properties
// random designs promise: the same seed the same design, every coordinate
// in its range, and for a Latin hypercube one point per stratum.
#include "sweep/generate.hpp"
#include "tests/sweep/sweep_fixture.hpp"

#include "runtime/error.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <set>

namespace vess::sweep {
namespace {

using testing::short_base;

std::vector<AxisSpec> axes(std::initializer_list<const char*> texts, bool log = false) {
    std::vector<AxisSpec> a;
    for (const char* t : texts) {
        a.push_back(parse_axis(t));
        a.back().log = a.back().log || log;
    }
    return a;
}

TEST(Grid, FullProductWithTheLastAxisFastest) {
    const Design d = make_grid(short_base(), axes({"light_level=0:1:3", "cycle_period=20,24"}));
    EXPECT_EQ(d.columns, (std::vector<std::string>{"light_level", "cycle_period"}));
    const std::vector<double> expected{0, 20, 0, 24, 0.5, 20, 0.5, 24, 1, 20, 1, 24};
    EXPECT_EQ(d.values, expected);
    EXPECT_EQ(d.ids, (std::vector<std::string>{"1", "2", "3", "4", "5", "6"}));
}

TEST(Grid, LogSpacingIsEvenInTheLogarithmAndEndsExactly) {
    const Design d = make_grid(short_base(), axes({"light_level=0.01:100:5"}, /*log=*/true));
    ASSERT_EQ(d.points(), 5u);
    const double expected[] = {0.01, 0.1, 1, 10, 100};
    for (std::size_t i = 0; i < 5; ++i) EXPECT_NEAR(d.at(i, 0), expected[i], 1e-12 * expected[i]);
    EXPECT_EQ(d.at(0, 0), 0.01);
    EXPECT_EQ(d.at(4, 0), 100.0);
    // The same with the axis' own ":log".
    EXPECT_EQ(make_grid(short_base(), axes({"light_level=0.01:100:5:log"})).values, d.values);
    EXPECT_THROW(make_grid(short_base(), axes({"light_level=0:100:5:log"})), InputError);
}

TEST(Bounds, FactorsMultiplyTheBaseValue) {
    // The example's cycle period is 24 h and its light level 1; the .vals
    // file here cuts cycling_end to 48.
    ASSERT_EQ(short_base().value("cycle_period"), 24.0);
    const Design d = make_grid(short_base(), axes({"cycle_period=*0.5:*2:3", "cycling_end=*1,100"}));
    const std::vector<double> expected{12, 48, 12, 100, 30, 48, 30, 100, 48, 48, 48, 100};
    EXPECT_EQ(d.values, expected);
}

TEST(Zip, ColumnsVaryTogetherAndMustAgreeInLength) {
    const Design d = make_zip(short_base(), axes({"light_level=1:3:3", "cycle_period=22,23,24"}));
    EXPECT_EQ(d.values, (std::vector<double>{1, 22, 2, 23, 3, 24}));
    EXPECT_THROW(make_zip(short_base(), axes({"light_level=1:3:3", "cycle_period=22,23"})), InputError);
}

TEST(Axis, RefusesMalformedTextAndUnknownNames) {
    for (const char* bad :
         {"light_level", "=1:2:3", "light_level=", "light_level=1:2:0", "light_level=1:2:x",
          "light_level=a:2:3", "light_level=1:2:3:4", "light_level=1,,2", "light_level=*:2:3"})
        EXPECT_THROW(parse_axis(bad), InputError) << bad;
    try {
        make_grid(short_base(), axes({"light_levle=1:2:2"}));
        ADD_FAILURE();
    } catch (const InputError& e) {
        EXPECT_NE(std::string(e.what()).find("did you mean 'light_level'?"), std::string::npos) << e.what();
    }
    // A range without a count for grid; a count or a list for the samplers.
    EXPECT_THROW(make_grid(short_base(), axes({"light_level=1:2"})), InputError);
    EXPECT_THROW(make_random(short_base(), axes({"light_level=1:2:3"}), 4, 1), InputError);
    EXPECT_THROW(make_lhs(short_base(), axes({"light_level=1,2"}), 4, 1), InputError);
    EXPECT_THROW(make_grid(short_base(), axes({"light_level=1,2", "light_level=3"})), InputError);
}

TEST(Random, SameSeedSameDesignAndEveryValueInItsRange) {
    const auto a = axes({"light_level=*0.5:*2", "cycle_period=20:28", "transcript1_removal_rate=1e-3:1:log"});
    for (auto make : {&make_random, &make_lhs}) {
        const Design d = make(short_base(), a, 200, 42);
        EXPECT_EQ(d.points(), 200u);
        EXPECT_EQ(make(short_base(), a, 200, 42).values, d.values);
        EXPECT_NE(make(short_base(), a, 200, 43).values, d.values);
        std::set<double> distinct;
        for (std::size_t p = 0; p < d.points(); ++p) {
            EXPECT_GE(d.at(p, 0), 0.5);
            EXPECT_LT(d.at(p, 0), 2.0);
            EXPECT_GE(d.at(p, 1), 20.0);
            EXPECT_LT(d.at(p, 1), 28.0);
            EXPECT_GE(d.at(p, 2), 1e-3 * (1 - 1e-12));
            EXPECT_LE(d.at(p, 2), 1.0);
            distinct.insert(d.at(p, 1));
        }
        EXPECT_EQ(distinct.size(), 200u);
        // A log range: about half the points below the geometric middle.
        std::size_t below = 0;
        for (std::size_t p = 0; p < d.points(); ++p) below += d.at(p, 2) < std::sqrt(1e-3);
        EXPECT_GT(below, 70u);
        EXPECT_LT(below, 130u);
    }
}

TEST(Random, IsXoshiro256StarStarSeededBySplitmix64) {
    // Our own generator, so a seed gives the same design on every platform
    // and standard library: the first draws of seed 1, as the published
    // algorithms give them.
    Random r(1);
    EXPECT_EQ(r.next(), 0xb3f2af6d0fc710c5ull);
    EXPECT_EQ(r.next(), 0x853b559647364ceaull);
    EXPECT_EQ(r.next(), 0x92f89756082a4514ull);
    const Design d = make_random(short_base(), axes({"light_level=0:1"}), 1, 1);
    EXPECT_EQ(d.at(0, 0), static_cast<double>(0xb3f2af6d0fc710c5ull >> 11) * 0x1.0p-53);
    Random b(7);
    std::vector<std::size_t> counts(3, 0);
    for (int i = 0; i < 3000; ++i) ++counts[b.below(3)];
    for (auto c : counts) {
        EXPECT_GT(c, 900u);
        EXPECT_LT(c, 1100u);
    }
}

TEST(LatinHypercube, EachStratumOfEachAxisHoldsExactlyOnePoint) {
    for (std::size_t n : {1u, 7u, 64u}) {
        const Design d = make_lhs(short_base(), axes({"light_level=0:1", "cycle_period=10:1000:log"}), n, 5);
        std::vector<int> linear(n, 0), logarithmic(n, 0);
        for (std::size_t p = 0; p < n; ++p) {
            ++linear[static_cast<std::size_t>(d.at(p, 0) * static_cast<double>(n))];
            const double u = (std::log(d.at(p, 1)) - std::log(10.0)) / (std::log(1000.0) - std::log(10.0));
            ++logarithmic[std::min(n - 1, static_cast<std::size_t>(u * static_cast<double>(n)))];
        }
        EXPECT_EQ(linear, std::vector<int>(n, 1)) << n;
        EXPECT_EQ(logarithmic, std::vector<int>(n, 1)) << n;
    }
}

} // namespace
} // namespace vess::sweep
