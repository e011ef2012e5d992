// The clock's cycle branch by collocation against the same branch by
// multiple shooting on the project's solver: the same orbits, periods and
// Floquet multipliers, at every point the trivial multiplier at 1; the
// periods at the ends as an independent collocation package has them.
#include "orbit/collocation.hpp"
#include "orbit/cycle.hpp"
#include "orbit/detail/common.hpp"

#include <gtest/gtest.h>

#include <cmath>

namespace vess::orbit {
namespace {

const Description& example() {
    static const Description d = load_description(VESSIMOR_SOURCE_DIR "/examples/tavrin03_b");
    return d;
}

TEST(CollocatedCycles, ClockBranchHasTheShootingBranchsPeriodsAndMultipliers) {
    ModelSystem s(example());
    CycleOptions shooting;
    shooting.reltol = 1e-9;
    shooting.abstol = 1e-11;
    const PeriodicOrbit start = cycle_from_run(s, s.initial_states(), 480, shooting);
    ContinuationOptions o;
    o.parameter = "transcript3_max_rate";
    o.min = 3.0;
    o.max = 6.0;
    o.ds = 0.5;
    o.ds_max = 2;
    o.reltol = 1e-9;
    o.abstol = 1e-11;
    shooting.collocation = false;
    CycleOptions collocation = shooting;
    collocation.collocation = true;
    collocation.intervals = 50;
    for (int direction : {+1, -1}) {
        SCOPED_TRACE(direction);
        o.direction = direction;
        const Branch a = continue_cycles(s, start, o, collocation);
        const Branch b = continue_cycles(s, start, o, shooting);
        ASSERT_EQ(a.status, Status::completed) << a.message;
        ASSERT_EQ(b.status, Status::completed) << b.message;
        for (const BranchPoint& p : a.points) {
            ASSERT_EQ(p.multipliers.size(), 23u);
            EXPECT_NEAR(std::abs(p.multipliers[detail::nearest_one(p.multipliers)] - 1.0), 0.0, 1e-6)
                << p.parameter;
            EXPECT_TRUE(p.stable);
        }
        // Both end exactly on the range's end: the same orbit there.
        const BranchPoint &x = a.points.back(), &y = b.points.back();
        ASSERT_EQ(x.parameter, y.parameter);
        // AUTO-07p's periods there (bench/auto/reference.tsv).
        EXPECT_NEAR(x.period, direction > 0 ? 28.866557161 : 20.370808633, 1e-7 * x.period);
        EXPECT_NEAR(x.period, y.period, 1e-7 * y.period);
        EXPECT_NEAR(x.max_multiplier, y.max_multiplier, 1e-6);
        for (std::size_t k = 0; k < 3; ++k) // the largest, away from the trivial one
            EXPECT_NEAR(std::abs(x.multipliers[k]), std::abs(y.multipliers[k]), 1e-6) << k;
        for (std::size_t k = 0; k < x.output_min.size(); ++k) {
            EXPECT_NEAR(x.output_min[k], y.output_min[k], 1e-3 * std::abs(y.output_max[k])) << k;
            EXPECT_NEAR(x.output_max[k], y.output_max[k], 1e-3 * std::abs(y.output_max[k])) << k;
        }
    }
}

} // namespace
} // namespace vess::orbit
