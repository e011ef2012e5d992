// Row recording and turning points of the output function.
#include "observer_fixture.hpp"

#include "runtime/error.hpp"

#include <cmath>
#include <limits>
#include <string>

namespace vess {
namespace {

using testing::ObserverTest;

constexpr double NaN = std::numeric_limits<double>::quiet_NaN();

struct Sequence {
    std::string name;
    std::vector<double> values;       // output 1 on rows 1, 2, ...
    std::vector<std::size_t> peaks;   // rows
    std::vector<std::size_t> troughs; // rows
};

void PrintTo(const Sequence& s, std::ostream* os) { *os << s.name; }

class TurningPointRule : public ObserverTest, public ::testing::WithParamInterface<Sequence> {};

// Row r is recorded at t = 10 r; a turning point at row r is (10 r, value of row r).
TEST_P(TurningPointRule, AreFoundAtTheRowsOfTheRule) {
    const Sequence& s = GetParam();
    prepare(3, {1, 3});
    initial();
    for (std::size_t r = 1; r <= s.values.size(); ++r) step(10.0 * r, {s.values[r - 1], 0.0, 5.0});

    auto expect_rows = [&](const vess::TurningPoints& got, const std::vector<std::size_t>& rows) {
        ASSERT_EQ(got.size(), rows.size());
        for (std::size_t k = 0; k < rows.size(); ++k) {
            EXPECT_EQ(got[k].time, 10.0 * rows[k]);
            EXPECT_EQ(got[k].value, s.values[rows[k] - 1]);
        }
    };
    const RunState& rs = run_state();
    expect_rows(rs.DATAPEAKS[0], s.peaks);
    expect_rows(rs.DATATROUGHS[0], s.troughs);
    // A constant selected output and an unselected one yield nothing.
    for (std::size_t j : {1u, 2u}) {
        EXPECT_TRUE(rs.DATAPEAKS[j].empty());
        EXPECT_TRUE(rs.DATATROUGHS[j].empty());
    }
}

INSTANTIATE_TEST_SUITE_P(
    Sequences, TurningPointRule,
    ::testing::Values(Sequence{"FlatTopGivesTwoPeaks", {1, 2, 3, 3, 3, 2, 1}, {3, 5}, {}},
                      Sequence{"FlatBottomGivesTwoTroughs", {3, 2, 2, 3}, {}, {2, 3}},
                      Sequence{"PauseInRiseGivesPeakThenTrough", {1, 2, 2, 3}, {2}, {3}},
                      Sequence{"PauseInFallGivesTroughThenPeak", {3, 2, 2, 1}, {3}, {2}},
                      Sequence{"PeakFoundByThirdCall", {1, 3, 2}, {2}, {}},
                      Sequence{"Rising", {1, 2, 3, 4, 5}, {}, {}},
                      Sequence{"Falling", {5, 4, 3, 2, 1}, {}, {}},
                      Sequence{"NewestRowIsNeverATurningPoint", {1, 3}, {}, {}},
                      Sequence{"Oscillation", {0, 1, 0, 1, 0, 1}, {2, 4}, {3, 5}},
                      Sequence{"NaNHasDirectionZero", {1, 2, NaN, 1}, {2}, {}},
                      Sequence{"NaNAfterFall", {3, 2, NaN, NaN, 4}, {}, {2}},
                      Sequence{"OneRow", {7}, {}, {}}),
    [](const auto& info) { return info.param.name; });

TEST_F(ObserverTest, StepCallsRecordOutputTimeAndLightPastTheInitialRows) {
    prepare(3, {1, 2}, /*numRows=*/2);
    initial();
    const std::size_t steps = 1000;
    for (std::size_t r = 1; r <= steps; ++r) {
        double v = static_cast<double>(r);
        step(0.25 * v, {v, -v, 99.0}, r % 3 == 0 ? 0.0 : 0.5);
    }
    const RunState& rs = run_state();
    EXPECT_EQ(rs.NextRow, steps);
    ASSERT_EQ(rs.DATA.rows(), steps);
    ASSERT_EQ(rs.TIMEPOINTS.size(), steps);
    ASSERT_EQ(rs.LDCYCLE.size(), steps);
    for (std::size_t r = 1; r <= steps; ++r) {
        double v = static_cast<double>(r);
        ASSERT_EQ(rs.DATA(r, 1), v);
        ASSERT_EQ(rs.DATA(r, 2), -v);
        ASSERT_EQ(rs.TIMEPOINTS(r), 0.25 * v);
        ASSERT_EQ(rs.LDCYCLE(r), r % 3 == 0 ? 0.0 : 0.5);
    }
    // Monotone outputs: no turning point.
    EXPECT_TRUE(rs.DATAPEAKS[0].empty() && rs.DATATROUGHS[1].empty());
}

TEST_F(ObserverTest, FewerRowsThanReservedLeaveTheRestZero) {
    prepare(2, {1}, /*numRows=*/5);
    initial();
    step(1.0, {4.0}, 1.0);
    step(2.0, {5.0}, 1.0);
    const RunState& rs = run_state();
    EXPECT_EQ(rs.NextRow, 2u);
    ASSERT_EQ(rs.DATA.rows(), 5u);
    EXPECT_EQ(rs.DATA(2, 1), 5.0);
    for (std::size_t r = 3; r <= 5; ++r) {
        EXPECT_EQ(rs.DATA(r, 1), 0.0);
        EXPECT_EQ(rs.TIMEPOINTS(r), 0.0);
        EXPECT_EQ(rs.LDCYCLE(r), 0.0);
    }
}

TEST_F(ObserverTest, InitialAndFinalCallsRecordNothing) {
    prepare(2, {1});
    RunState& rs = run_state();
    EXPECT_FALSE(rs.NextRow.has_value());
    initial();
    EXPECT_EQ(rs.NextRow, 0u);
    for (double v : {1.0, 3.0, 2.0}) step(v, {v});
    ASSERT_EQ(rs.DATAPEAKS[0].size(), 1u);

    // The final call adds no row; it leaves the count and the record alone.
    final(50.0);
    EXPECT_EQ(rs.NextRow, 3u);
    EXPECT_EQ(rs.DATA(3, 1), 2.0);
    EXPECT_EQ(rs.TIMEPOINTS(3), 2.0);
    const Matrix light = rs.INTEGRATEDL; // the final call closed the light interval
    ASSERT_EQ(light.cols(), 1u);

    // Any flag other than "" and "done" is an initial call: it only restarts
    // the count, and later rows overwrite from row 1 on.
    for (const char* flag : {"init", "Done", "done ", " ", "DONE"}) {
        rs.NextRow = 7;
        EXPECT_EQ(writedata(123.0, std::vector<double>(2, 1.0), flag), 0) << flag;
        EXPECT_EQ(rs.NextRow, 0u) << flag;
    }
    EXPECT_EQ(rs.DATA(3, 1), 2.0);
    EXPECT_EQ(rs.DATAPEAKS[0].size(), 1u);
    EXPECT_EQ(rs.INTEGRATEDL, light);
    EXPECT_TRUE(rs.INTEGRATEDD.empty());
    step(9.0, {8.0});
    EXPECT_EQ(rs.NextRow, 1u);
    EXPECT_EQ(rs.DATA(1, 1), 8.0);
    EXPECT_EQ(rs.DATA(2, 1), 3.0);
}

TEST_F(ObserverTest, DirectionsOfAnEarlierRunDoNotLeakIntoTheNext) {
    prepare(1, {1});
    initial();
    for (double v : {1.0, 2.0, 3.0}) step(v, {v}); // last direction +1
    initial();
    // A constant output in the new run. Had rows 1 and 2 not re-established
    // the directions, row 3 would compare its 0 with the earlier run's +1
    // and report a peak at row 2.
    step(10.0, {0.0});
    step(11.0, {0.0});
    step(12.0, {0.0});
    EXPECT_TRUE(run_state().DATAPEAKS[0].empty());
    EXPECT_TRUE(run_state().DATATROUGHS[0].empty());
}

TEST_F(ObserverTest, BadCallsRaiseErrors) {
    prepare(2, {1});
    // A step call before any initial call.
    run_state().FORCE = 1.0;
    EXPECT_THROW(writedata(1.0, std::vector<double>(2, 0.0), ""), InternalError);
    // OUTPUT of the wrong length.
    initial();
    run_state().OUTPUT = Vector(3, 0.0);
    EXPECT_THROW(writedata(1.0, std::vector<double>(2, 0.0), ""), InternalError);
}

} // namespace
} // namespace vess
