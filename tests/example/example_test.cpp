// End-to-end run of the bundled example clock, started in an empty folder so
// that every description file comes from the built-in search path. Checks
// that it behaves as a clock under its protocol: 10 days of 12:12 light/dark,
// 5 days of constant light, 3 days of darkness (432 h).
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <numeric>
#include <sstream>
#include <string>
#include <vector>

#include "tests/support/run_program.hpp"
#include "tests/support/temp_dir.hpp"

namespace {

namespace fs = std::filesystem;

constexpr double kCyclingEnd = 240.0;  // end of the light/dark days
constexpr double kConstantEnd = 360.0; // end of the constant light
constexpr double kEnd = 432.0;

const fs::path kExample = fs::path(VESSIMOR_SOURCE_DIR) / "examples" / "tavrin03_b";

// The second field of every line of a name file ("k,name,description").
std::vector<std::string> names(const fs::path& file) {
    std::ifstream in(file);
    std::vector<std::string> out;
    for (std::string line; std::getline(in, line);) {
        const auto a = line.find(',');
        const auto b = line.find(',', a + 1);
        out.push_back(line.substr(a + 1, b == std::string::npos ? std::string::npos : b - a - 1));
    }
    return out;
}

// Every whitespace-separated number of a result file, in order.
std::vector<double> numbers(const fs::path& file) {
    std::ifstream in(file);
    std::vector<double> out;
    for (double v; in >> v;) out.push_back(v);
    return out;
}

// First column of a two-column (time value) file: the peak times.
std::vector<double> times(const fs::path& file) {
    const auto all = numbers(file);
    std::vector<double> out;
    for (std::size_t i = 0; i + 1 < all.size(); i += 2) out.push_back(all[i]);
    return out;
}

std::vector<double> within(const std::vector<double>& t, double from, double to) {
    std::vector<double> out;
    std::copy_if(t.begin(), t.end(), std::back_inserter(out), [&](double v) { return v >= from && v < to; });
    return out;
}

class ExampleRun : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        dir_ = new vess::testing::TempDir(false);
        // The example's own files in the working folder, as a user runs it.
        for (const auto& e : fs::directory_iterator(kExample))
            fs::copy_file(e.path(), dir_->path() / e.path().filename());
        vess::testing::ProgramOptions options;
        options.folder = dir_->path();
        result_ = new vess::testing::ProgramResult(vess::testing::run_program(VESSIMOR_BIN, options));
        // The transcripts are states 1, 2, 3 and 17.
        const auto states = names(kExample / "tavrin03_b.sts");
        ASSERT_EQ(states.size(), 23u);
        transcripts_ = {states[0], states[1], states[2], states[16]};
    }
    static void TearDownTestSuite() {
        delete result_;
        delete dir_;
    }
    void SetUp() override {
        ASSERT_EQ(result_->exit_code, 0) << result_->err;
        // A normal run prints nothing.
        ASSERT_EQ(result_->err, "");
        ASSERT_EQ(result_->out, "");
    }
    static fs::path file(const std::string& name) { return dir_->path() / name; }

    static inline vess::testing::TempDir* dir_ = nullptr;
    static inline vess::testing::ProgramResult* result_ = nullptr;
    static inline std::vector<std::string> transcripts_;
};

TEST_F(ExampleRun, RecordsTheWholeProtocol) {
    const auto t = numbers(file("Time"));
    const auto ld = numbers(file("LD"));
    ASSERT_GT(t.size(), 432u) << "at most 1 h between recorded steps";
    EXPECT_EQ(ld.size(), t.size());
    EXPECT_NEAR(t.back(), kEnd, 1e-6);
    for (std::size_t r = 1; r < t.size(); ++r) EXPECT_LE(t[r] - t[r - 1], 1.1 + 1e-9) << "row " << r;
    // Light in the first half of each cycle and in the constant phase, dark otherwise.
    for (std::size_t r = 0; r < t.size(); ++r) {
        const double c = std::fmod(t[r], 24.0);
        const bool light = t[r] < kCyclingEnd ? c < 12.0 : t[r] < kConstantEnd;
        // A row at a switch (times are written to 1e-6 h) may carry either side.
        if (std::abs(c) < 1e-5 || std::abs(c - 12.0) < 1e-5 || std::abs(c - 24.0) < 1e-5) continue;
        EXPECT_EQ(ld[r], light ? 1.0 : 0.0) << "t = " << t[r];
    }
}

// In the light/dark days after the third, each transcript peaks once a day:
// successive peaks 24 h apart within one recorded step (1 h), and on average
// within 0.1 h.
TEST_F(ExampleRun, TranscriptsEntrainToTheLightDarkCycle) {
    for (const auto& name : transcripts_) {
        SCOPED_TRACE(name);
        const auto peaks = within(times(file(name + "Peaks")), 72.0, kCyclingEnd);
        ASSERT_GE(peaks.size(), 6u);
        ASSERT_LE(peaks.size(), 7u) << "more than one peak a day";
        std::vector<double> gaps;
        for (std::size_t i = 1; i < peaks.size(); ++i) {
            gaps.push_back(peaks[i] - peaks[i - 1]);
            EXPECT_NEAR(gaps.back(), 24.0, 1.0) << "peaks at " << peaks[i - 1] << " and " << peaks[i];
        }
        const double mean = std::accumulate(gaps.begin(), gaps.end(), 0.0) / static_cast<double>(gaps.size());
        EXPECT_NEAR(mean, 24.0, 0.1);
        // Every daily peak at least twice every trough of those days.
        const auto all = numbers(file(name + "Peaks"));
        const auto low = numbers(file(name + "Troughs"));
        double smallest_peak = 1e300, largest_trough = 0.0;
        for (std::size_t i = 0; i + 1 < all.size(); i += 2)
            if (all[i] >= 72.0 && all[i] < kCyclingEnd) smallest_peak = std::min(smallest_peak, all[i + 1]);
        for (std::size_t i = 0; i + 1 < low.size(); i += 2)
            if (low[i] >= 72.0 && low[i] < kCyclingEnd) largest_trough = std::max(largest_trough, low[i + 1]);
        EXPECT_GE(smallest_peak, 2.0 * largest_trough);
    }
}

TEST_F(ExampleRun, TranscriptsKeepPeakingInConstantLightAndFinalDarkness) {
    for (const auto& name : transcripts_) {
        SCOPED_TRACE(name);
        const auto peaks = times(file(name + "Peaks"));
        const auto troughs = times(file(name + "Troughs"));
        // Five days of constant light and three of darkness: a free-running
        // cycle of about a day peaks about five and three times.
        EXPECT_GE(within(peaks, kCyclingEnd, kConstantEnd).size(), 4u);
        EXPECT_GE(within(troughs, kCyclingEnd, kConstantEnd).size(), 4u);
        EXPECT_GE(within(peaks, kConstantEnd, kEnd).size(), 2u);
        const auto values = numbers(file(name));
        EXPECT_GT(*std::min_element(values.begin(), values.end()), 0.0);
    }
}

// The protocol has 11 light intervals (10 cycles, then the constant light)
// and 11 dark ones (10 cycles, then the final darkness); each integral covers
// its interval, so it lies between the interval's length times the smallest
// and times the largest recorded value.
TEST_F(ExampleRun, IntegralsHoldOneValuePerInterval) {
    const std::vector<double> light_hours = [] {
        std::vector<double> h(10, 12.0);
        h.push_back(kConstantEnd - kCyclingEnd);
        return h;
    }();
    const std::vector<double> dark_hours = [] {
        std::vector<double> h(10, 12.0);
        h.push_back(kEnd - kConstantEnd);
        return h;
    }();
    for (const auto& name : transcripts_) {
        SCOPED_TRACE(name);
        const auto values = numbers(file(name));
        const auto [lo, hi] = std::minmax_element(values.begin(), values.end());
        for (const auto& [prefix, hours] : {std::pair{std::string("IntegratedL"), light_hours},
                                            std::pair{std::string("IntegratedD"), dark_hours}}) {
            const auto integrals = numbers(file(prefix + name));
            ASSERT_EQ(integrals.size(), hours.size()) << prefix;
            for (std::size_t i = 0; i < integrals.size(); ++i) {
                // An interval runs from its first recorded row to the next
                // interval's first row: its length is off by up to one step.
                EXPECT_GT(integrals[i], (hours[i] - 1.1) * *lo) << prefix << " interval " << i + 1;
                EXPECT_LT(integrals[i], (hours[i] + 1.1) * *hi) << prefix << " interval " << i + 1;
            }
        }
    }
}

} // namespace
