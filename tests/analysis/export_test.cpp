// Exports read back into the record they came from, in every layout, and
// the integrals sit on the intervals the recording closed.
#include "analysis/export.hpp"
#include "driver/api.hpp"
#include "runtime/error.hpp"
#include "tests/analysis/synthetic.hpp"
#include "tests/support/bundled_example.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <sstream>

namespace {

using namespace vess::analysis;
using vess::Schedule;
using namespace vess::analysis::testing;

// Rows of a CSV without quoted fields.
std::vector<std::vector<std::string>> parse_csv(const std::string& text) {
    std::vector<std::vector<std::string>> rows;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) {
        std::vector<std::string> cells;
        std::string cell;
        std::istringstream l(line);
        while (std::getline(l, cell, ',')) cells.push_back(cell);
        // getline yields nothing after a final comma: "a,b," gives a and b, so the empty last cell
        // is added here to keep the row's column count.
        if (!line.empty() && line.back() == ',') cells.push_back("");
        rows.push_back(cells);
    }
    return rows;
}

// Collects what write_timecourse prints in a string, so that the tests can hand it to parse_csv
// without a file between them.
std::string exported(const Record& r, const TimecourseOptions& o) {
    std::ostringstream out;
    write_timecourse(out, r, o);
    return out.str();
}

// A record of 96 + 48 + 24 = 168 h. With a constant factor of 1 the middle phase is lit at the
// full level and the last 24 h are dark. sample() names the signals s1 (24 h period, between 1 and
// 3) and s2 (21 h period, between 0.5 and 1.5).
Synthetic two_signals() {
    Protocol p;
    p.cycling_end = 96;
    p.constant_length = 48;
    p.constant_factor = 1;
    p.final_length = 24;
    return sample(p, {[](double t) { return 2 + std::cos(2 * kPi * t / 24); },
                      [](double t) { return 1 + 0.5 * std::sin(2 * kPi * t / 21); }});
}

TEST(Timecourse, ResampledRoundTripWithinInterpolationError) {
    const Synthetic s = two_signals();
    const Record r = s.record();
    TimecourseOptions o;
    o.every = 0.25;
    const auto rows = parse_csv(exported(r, o));
    ASSERT_GT(rows.size(), 2u);
    EXPECT_EQ(rows[0], (std::vector<std::string>{"time_h", "light", "s1", "s2"}));
    std::vector<double> grid;
    std::vector<std::vector<double>> cols(2);
    const Schedule schedule(s.environment);
    for (std::size_t i = 1; i < rows.size(); ++i) {
        ASSERT_EQ(rows[i].size(), 4u);
        grid.push_back(std::stod(rows[i][0]));
        EXPECT_EQ(std::stod(rows[i][1]), schedule.light_at(grid.back())) << grid.back();
        for (int k = 0; k < 2; ++k) cols[k].push_back(std::stod(rows[i][2 + k]));
    }
    EXPECT_NEAR(grid.front(), 0.25, 1e-12); // multiples of the spacing, within the record
    EXPECT_GE(grid.front(), s.time.front());
    EXPECT_LE(grid.back(), s.time.back());
    EXPECT_GT(grid.back(), s.time.back() - 0.25);
    for (std::size_t i = 1; i < grid.size(); ++i) EXPECT_NEAR(grid[i] - grid[i - 1], 0.25, 1e-7);
    for (int k = 0; k < 2; ++k) {
        SCOPED_TRACE(k);
        // On the grid: the record's own interpolation, to the nine digits.
        const std::vector<double> expected = interpolate(s.time, s.values[k], grid);
        for (std::size_t i = 0; i < grid.size(); ++i) ASSERT_NEAR(cols[k][i], expected[i], 1e-8);
        // Back at the recorded steps: within the chord error of the grid
        // cell, a quarter of its width times the record's bends inside it.
        const std::vector<double> back = interpolate(grid, cols[k], s.time);
        const auto& t = s.time;
        const auto& y = s.values[k];
        for (std::size_t i = 1; i + 1 < t.size(); ++i) {
            if (t[i] < grid.front() || t[i] > grid.back()) continue;
            double bends = 0;
            for (std::size_t j = 1; j + 1 < t.size(); ++j) {
                if (std::fabs(t[j] - t[i]) > 0.25) continue;
                bends +=
                    std::fabs((y[j + 1] - y[j]) / (t[j + 1] - t[j]) - (y[j] - y[j - 1]) / (t[j] - t[j - 1]));
            }
            ASSERT_LE(std::fabs(back[i] - y[i]), 0.25 / 4 * bends + 2e-8) << "t = " << t[i];
        }
    }
}

TEST(Timecourse, GridStartsAtFrom) {
    const Synthetic s = two_signals();
    TimecourseOptions o;
    o.every = 2.5;
    // With a start given, the grid counts from it. Multiples of 2.5 in this window would be 12.5,
    // 15, 17.5 and 20, four rows as well, so the cell checks below tell the two grids apart and
    // the row count does not.
    o.from = 10.3;
    o.to = 20;
    const auto rows = parse_csv(exported(s.record(), o));
    ASSERT_EQ(rows.size(), 1 + 4u); // 10.3, 12.8, 15.3, 17.8
    EXPECT_EQ(rows[1][0], "10.3");
    EXPECT_EQ(rows[4][0], "17.8");
}

// With the run's start row the time course begins at 0, before the first
// recorded step: as a row of its own, or on the grid (blended towards the
// first step); a window after 0 leaves it out.
TEST(Timecourse, TheStartRowAtZeroComesFirst) {
    const Synthetic s = two_signals();
    const Record r = s.record();
    ASSERT_GT(r.time.front(), 0.0);
    TimecourseOptions o;
    o.start = StartRow{1, {5, 7}};
    auto rows = parse_csv(exported(r, o));
    ASSERT_EQ(rows.size(), 1 + 1 + r.time.size());
    EXPECT_EQ(rows[1], (std::vector<std::string>{"0", "1", "5", "7"}));
    const auto steps = parse_csv(exported(r, {}));
    EXPECT_EQ(rows[2], steps[1]); // then the recorded steps
    o.every = 2;
    o.from = 0;
    rows = parse_csv(exported(r, o));
    EXPECT_EQ(rows[1], (std::vector<std::string>{"0", "1", "5", "7"}));
    EXPECT_EQ(rows[2][0], "2");
    // Between 0 and the first step, the line from the start row to it.
    const double t0 = r.time.front();
    o.every = t0 / 2;
    rows = parse_csv(exported(r, o));
    EXPECT_NEAR(std::stod(rows[2][2]), (5 + r.series[0].values[0]) / 2, 1e-6);
    for (Layout layout : {Layout::wide, Layout::long_}) {
        o.layout = layout;
        rows = parse_csv(exported(r, o));
        EXPECT_EQ(rows[1][layout == Layout::wide ? 1 : 2], "5");
    }
    o = {};
    o.start = StartRow{1, {5, 7}};
    o.from = t0 / 2;
    EXPECT_EQ(parse_csv(exported(r, o))[1], steps[1]);
    o.from = -1;
    o.to = 0;
    EXPECT_EQ(parse_csv(exported(r, o)).size(), 2u);
}

TEST(Timecourse, LayoutsHoldTheSameNumbers) {
    const Synthetic s = two_signals();
    const Record r = s.record();
    TimecourseOptions o;
    o.from = 10;
    o.to = 30;
    const auto columns = parse_csv(exported(r, o));
    o.layout = Layout::wide;
    const auto wide = parse_csv(exported(r, o));
    o.layout = Layout::long_;
    const auto long_rows = parse_csv(exported(r, o));

    // Recorded steps within the window, exact to the nine digits.
    std::vector<double> steps;
    for (double t : s.time)
        if (t >= 10 && t <= 30) steps.push_back(t);
    ASSERT_EQ(columns.size(), steps.size() + 1);
    ASSERT_EQ(wide.size(), 3u);
    EXPECT_EQ(wide[0][0], "output");
    ASSERT_EQ(wide[0].size(), steps.size() + 1);
    EXPECT_EQ(long_rows[0], (std::vector<std::string>{"output", "time_h", "value"}));
    ASSERT_EQ(long_rows.size(), 2 * steps.size() + 1);
    for (std::size_t i = 0; i < steps.size(); ++i) {
        const std::size_t row =
            static_cast<std::size_t>(std::find(s.time.begin(), s.time.end(), steps[i]) - s.time.begin());
        EXPECT_NEAR(std::stod(columns[i + 1][0]), steps[i], 1e-12);
        EXPECT_EQ(std::stod(columns[i + 1][1]), s.light[row]);
        EXPECT_NEAR(std::stod(wide[0][i + 1]), steps[i], 1e-12);
        for (std::size_t k = 0; k < 2; ++k) {
            const double v = s.values[k][row];
            EXPECT_NEAR(std::stod(columns[i + 1][2 + k]), v, 1e-12);
            EXPECT_EQ(wide[1 + k][0], s.names[k]);
            EXPECT_NEAR(std::stod(wide[1 + k][i + 1]), v, 1e-12);
            const auto& l = long_rows[1 + k * steps.size() + i];
            EXPECT_EQ(l[0], s.names[k]);
            EXPECT_NEAR(std::stod(l[1]), steps[i], 1e-12);
            EXPECT_NEAR(std::stod(l[2]), v, 1e-12);
        }
    }
}

TEST(Timecourse, BadWindowsAndSpacings) {
    const Synthetic s = two_signals();
    const Record r = s.record();
    // Besides the error type this checks the order of work: the options must be refused before the
    // header goes out, so that a failed export leaves the stream empty.
    auto fails = [&](TimecourseOptions o) {
        std::ostringstream out;
        EXPECT_THROW(write_timecourse(out, r, o), vess::InputError);
        EXPECT_TRUE(out.str().empty());
    };
    TimecourseOptions backwards;
    backwards.from = 50;
    backwards.to = 40;
    fails(backwards);
    TimecourseOptions outside;
    // The record ends at 168 h, so this window holds none of it.
    outside.from = 1000;
    fails(outside);
    TimecourseOptions zero;
    zero.every = 0.0;
    fails(zero);
    TimecourseOptions nan;
    // NaN compares false with everything, so a plain test for a spacing of 0 or less would let it
    // pass.
    nan.every = std::nan("");
    fails(nan);
}

TEST(Timecourse, NamesThatNeedQuoting) {
    // parse_csv above splits at every comma and cannot read quoted cells, so quoting is checked on
    // csv_field itself.
    EXPECT_EQ(csv_field("plain"), "plain");
    EXPECT_EQ(csv_field("a,b"), "\"a,b\"");
    EXPECT_EQ(csv_field("say \"hi\""), "\"say \"\"hi\"\"\"");
}

TEST(Integrals, ValuesSitOnTheirIntervalsInARealRun) {
    // The example integrates transcript 1 (state 1, also output 1, recorded)
    // over each interval: the trapezoid of the recorded values over the
    // exported interval must give the run's own integral.
    const auto& d = vess::testing::bundled_example();
    const vess::RunResult r = vess::run(d);
    ASSERT_TRUE(r.integrated(1));
    const auto t = r.time();
    const auto y = r.output(1);
    // The two file names go along with the values so that an error can say which list is wrong;
    // the end of this test relies on it.
    StateIntegrals s{"transcript1", r.light_integrals(1), r.dark_integrals(1), "IntegratedLtranscript1",
                     "IntegratedDtranscript1"};
    std::ostringstream out;
    write_integrals(out, t, r.light(), {s});
    const auto rows = parse_csv(out.str());
    EXPECT_EQ(rows[0], (std::vector<std::string>{"state", "interval", "start_h", "end_h", "value"}));
    ASSERT_EQ(rows.size(), 1 + s.light.size() + s.dark.size());
    for (std::size_t i = 1; i < rows.size(); ++i) {
        const double a = std::stod(rows[i][2]), b = std::stod(rows[i][3]), v = std::stod(rows[i][4]);
        double area = 0;
        // Adds the trapezoids of the steps lying wholly inside [a, b]. The slack of 1e-9 keeps the
        // first and last step although a and b have been through text.
        for (std::size_t j = 1; j < t.size(); ++j)
            if (t[j - 1] >= a - 1e-9 && t[j] <= b + 1e-9) area += (y[j] + y[j - 1]) / 2 * (t[j] - t[j - 1]);
        // The tolerance is relative for areas above 1 and absolute below, so that an interval with
        // an area near 0 does not demand the impossible.
        EXPECT_NEAR(v, area, 1e-6 * std::max(1.0, std::fabs(area))) << rows[i][1] << " " << a << "-" << b;
        if (i > 1) {
            EXPECT_EQ(rows[i][2], rows[i - 1][3]); // intervals follow each other
        }
    }
    // A file of another run: one value too many is named.
    s.light.push_back(1.0);
    // Only the light list has grown, so the message must name the light file and not the dark one.
    std::ostringstream bad;
    try {
        write_integrals(bad, t, r.light(), {s});
        FAIL() << "no error";
    } catch (const vess::InputError& e) {
        EXPECT_NE(std::string(e.what()).find("IntegratedLtranscript1"), std::string::npos) << e.what();
    }
}

} // namespace
