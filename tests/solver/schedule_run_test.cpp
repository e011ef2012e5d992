// Runs that step to the schedule's breakpoints: every breakpoint is a
// recorded row showing the new light level, and the light and dark
// integrals cover exactly the true intervals.
#include "driver/api.hpp"
#include "model/breakpoints.hpp"
#include "model/ld.hpp"
#include "observer/writedata.hpp"
#include "solver/ode15s.hpp"
#include "state/run_state.hpp"
#include "tests/support/temp_dir.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <filesystem>
#include <set>
#include <sstream>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;
using vess::Vector;

class ScheduleRun : public ::testing::Test {
protected:
    void SetUp() override {
        vess::reset_run_state();
        vess::reset_observer();
    }
    void TearDown() override {
        vess::reset_observer();
        vess::reset_run_state();
    }
};

// The small description: a 12:12 cycle with a pulse from 18 to 19, a
// perturbation from 20 to 30, half light from 36 and darkness from 42.
TEST_F(ScheduleRun, EveryBreakpointIsARecordedRowAtSixDecimals) {
    vess::testing::TempDir dir;
    for (const auto& e :
         fs::directory_iterator(fs::path(VESSIMOR_SOURCE_DIR) / "tests" / "fixtures" / "small"))
        fs::copy_file(e.path(), dir.path() / e.path().filename());
    const vess::RunResult result = vess::run(vess::load_description(dir.path()));
    vess::write_results(result, dir.path());

    // The schedule functions read the run record of this thread.
    vess::run_state() = result.record();
    const vess::RunState& rs = vess::run_state();
    const double tmax = rs.ENVVALUES(4) + rs.ENVVALUES(5) + rs.ENVVALUES(11);
    const std::vector<double> bps = vess::schedule_breakpoints(0.0, tmax);
    EXPECT_EQ(bps, (std::vector<double>{12, 18, 19, 20, 24, 30, 36, 42}));

    const std::size_t rows = *rs.NextRow;
    std::vector<double> times(rows);
    for (std::size_t r = 1; r <= rows; ++r) times[r - 1] = rs.TIMEPOINTS(r);
    std::set<std::string> lines;
    std::istringstream time_file(dir.read("Time"));
    for (std::string line; std::getline(time_file, line);) lines.insert(line);
    for (double b : bps) {
        std::size_t r = 0;
        while (r < rows && times[r] < b) ++r;
        ASSERT_LT(r, rows) << b;
        EXPECT_EQ(times[r], b);
        EXPECT_EQ(rs.LDCYCLE(r + 1), vess::ld(b)) << "the row at " << b << " shows the new light level";
        char text[32];
        std::snprintf(text, sizeof text, "%f", b);
        EXPECT_EQ(lines.count(text), 1u) << text;
    }
}

// y1 = t and y2 = 2 + sin(t / 4) under a 12:12 cycle shifted by 0.3 hours,
// constant light from 48 and darkness from 54 to 60: the interval
// integrals equal the exact ones over [first step, 11.7), [11.7, 23.7),
// ..., [54, 60], y1 to rounding and y2 within the trapezoid error; stepping
// across the switches misses them by up to a step.
TEST_F(ScheduleRun, LightAndDarkIntegralsCoverTheTrueIntervals) {
    auto run = [](bool with_breakpoints) {
        vess::reset_run_state();
        vess::reset_observer();
        vess::RunState& rs = vess::run_state();
        rs.ENVVALUES = Vector{24, 12, 0.3, 48, 6, 1, 1, 0, 0, 0, 6, 0, 1, 0, 0};
        rs.DOINTEGRATION = vess::Matrix(2, 2);
        rs.DOINTEGRATION(1, 1) = 1;
        rs.DOINTEGRATION(2, 2) = 1;
        rs.OPREQUIRED = Vector(1, 0.0);
        // An empty record of the 125 rows a 60-hour run starts with.
        rs.OUTPUT = Vector(1, 0.0);
        rs.DATA = vess::RecordMatrix(125, 1, rs.OPREQUIRED);
        rs.TIMEPOINTS = Vector(125, 0.0);
        rs.LDCYCLE = Vector(125, 0.0);
        rs.DATAPEAKS.assign(1, {});
        rs.DATATROUGHS.assign(1, {});
        const vess::ModelFunction f = [](double t, std::span<const double>, std::span<double> d) {
            vess::run_state().FORCE = vess::ld(t);
            d[0] = 1;
            d[1] = std::cos(t / 4) / 4;
        };
        vess::OdeOptions o = vess::odeset({{"OutputFcn", vess::OutputFunction(vess::writedata)},
                                           {"MaxStep", 1.0},
                                           {"RelTol", 1e-7},
                                           {"AbsTol", 1e-9}});
        if (with_breakpoints) o.Breakpoints = vess::next_breakpoint;
        vess::ode15s(f, {0.0, 60.0}, std::vector<double>{0, 2}, o);
        return std::pair(rs.INTEGRATEDL, rs.INTEGRATEDD);
    };
    run(true);
    const double t1 = vess::run_state().TIMEPOINTS(1);
    const std::vector<double> bps = vess::schedule_breakpoints(0.0, 60.0);
    ASSERT_EQ(bps.size(), 5u);
    EXPECT_NEAR(bps[0], 11.7, 1e-14);
    auto y1 = [](double a, double b) { return (b * b - a * a) / 2; };
    auto y2 = [](double a, double b) { return 2 * (b - a) - 4 * (std::cos(b / 4) - std::cos(a / 4)); };
    const double edges[] = {t1, bps[0], bps[1], bps[2], bps[3], bps[4], 60};

    const auto [light, dark] = run(true);
    ASSERT_EQ(light.cols(), 3u);
    ASSERT_EQ(dark.cols(), 3u);
    double worst_without = 0;
    const auto [light0, dark0] = run(false);
    for (std::size_t c = 0; c < 6; ++c) {
        const vess::Matrix& m = c % 2 == 0 ? light : dark;
        const std::size_t col = c / 2 + 1;
        EXPECT_NEAR(m(1, col), y1(edges[c], edges[c + 1]), 1e-9 * edges[c + 1] * edges[c + 1]) << c;
        EXPECT_NEAR(m(2, col), y2(edges[c], edges[c + 1]), 0.07) << c;
        const vess::Matrix& m0 = c % 2 == 0 ? light0 : dark0;
        if (col <= m0.cols())
            worst_without = std::max(worst_without, std::fabs(m0(1, col) - y1(edges[c], edges[c + 1])));
    }
    EXPECT_GT(worst_without, 1.0);
}

} // namespace
