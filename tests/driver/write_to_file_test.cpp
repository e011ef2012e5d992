// The result files: which are written, in what order, and their text.
#include "driver/detail/vessimor.hpp"
#include "runtime/error.hpp"
#include "tests/support/temp_dir.hpp"

#include <gtest/gtest.h>

#include <cfloat>
#include <chrono>
#include <cmath>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <limits>
#include <map>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

namespace vess {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;

std::string printf_text(const char* format, double v) {
    char buf[512];
    std::snprintf(buf, sizeof buf, format, v);
    return buf;
}

std::set<std::string> files_in(const fs::path& folder) {
    std::set<std::string> names;
    for (const auto& e : fs::directory_iterator(folder)) names.insert(e.path().filename().string());
    return names;
}

// The run state as a run of `rows` recorded steps leaves it, with `numRows`
// reserved rows; outputs named `names`, of which `selected` (1-based) are
// flagged; states named `states` with the integration diagonal `diag`.
struct RecordedRun {
    std::vector<std::string> names;
    std::vector<std::string> states;

    RecordedRun(std::vector<std::string> output_names, const std::vector<std::size_t>& selected,
                std::vector<std::string> state_names, const std::vector<double>& diag,
                std::size_t numRows = 8)
        : names(std::move(output_names)), states(std::move(state_names)) {
        reset_run_state();
        RunState& rs = run_state();
        const std::size_t m = names.size();
        rs.OPREQUIRED = Vector(m, 0.0);
        for (std::size_t k : selected) rs.OPREQUIRED(k) = 1;
        rs.DATA = RecordMatrix(numRows, m, rs.OPREQUIRED);
        rs.TIMEPOINTS = Vector(numRows, 0.0);
        rs.LDCYCLE = Vector(numRows, 0.0);
        rs.DATAPEAKS.assign(m, {});
        rs.DATATROUGHS.assign(m, {});
        const std::size_t n = states.size();
        rs.DOINTEGRATION = Matrix(n, n);
        for (std::size_t i = 1; i <= n; ++i) rs.DOINTEGRATION(i, i) = diag[i - 1];
        rs.NextRow = 0;
    }

    // Appends a row: output k takes base + k, time t, light level.
    void row(double t, double light, double base) {
        RunState& rs = run_state();
        const std::size_t r = ++*rs.NextRow;
        std::vector<double> values(names.size());
        for (std::size_t k = 0; k < values.size(); ++k) values[k] = base + static_cast<double>(k + 1);
        rs.DATA.set_row(r, values);
        rs.TIMEPOINTS.set_grow(r, t);
        rs.LDCYCLE.set_grow(r, light);
    }

    void write() const { WriteToFile(names, states); }
};

// Every value is written as printf writes it, in all three formats.
TEST(WriteToFileFormat, TextIsWhatPrintfPrints) {
    TempDir dir;
    const double inf = std::numeric_limits<double>::infinity();
    const double nan = std::numeric_limits<double>::quiet_NaN();
    std::vector<double> values = {0.0,
                                  -0.0,
                                  1.0,
                                  -1.0,
                                  2.5,
                                  0.1,
                                  -0.1,
                                  1e-7,
                                  -1e-7,
                                  -4e-7,
                                  5e-7,
                                  -5e-7,
                                  4.9999999e-7,
                                  0.0078125,
                                  0.0234375,
                                  -0.0234375,
                                  0.125,
                                  0.375,
                                  0.625,
                                  -0.125,
                                  1.005,
                                  0.995,
                                  0.005,
                                  0.015,
                                  123456.7890125,
                                  999999.9999995,
                                  9.9999995,
                                  0.9999995,
                                  0.99,
                                  0.999,
                                  0.994999,
                                  0.995001,
                                  9007199254.740991,
                                  9007199254.740993,
                                  9007199254.7409935,
                                  90071992547409.91,
                                  90071992547409.93,
                                  90071992547409.95,
                                  4503599627370495.5,
                                  9007199254740993.0,
                                  1e15,
                                  1e16,
                                  1e22,
                                  1.2345678901234567e30,
                                  DBL_MAX,
                                  -DBL_MAX,
                                  DBL_MIN,
                                  -DBL_MIN,
                                  4.9e-324,
                                  -4.9e-324,
                                  std::ldexp(1.0, -74),
                                  std::ldexp(1.0, -75),
                                  std::ldexp(3.0, -22),
                                  std::ldexp(5.0, -23),
                                  nan,
                                  -nan,
                                  inf,
                                  -inf};
    // Values spread over the magnitudes, and random bit patterns.
    std::mt19937_64 rng(12345);
    std::uniform_real_distribution<double> unit(-1.0, 1.0);
    for (int e = -12; e <= 24; ++e)
        for (int k = 0; k < 400; ++k) values.push_back(unit(rng) * std::pow(10.0, e));
    for (int k = 0; k < 4000; ++k) {
        std::uint64_t bits = rng();
        double v;
        std::memcpy(&v, &bits, sizeof v);
        values.push_back(v);
    }
    // Halfway cases of the last printed digit of both formats, and their neighbours.
    for (int k = 0; k < 2000; ++k) {
        for (double step : {1e-6, 1e-2}) {
            double v = (std::floor(unit(rng) * 1e6) + 0.5) * step;
            values.insert(values.end(), {v, std::nextafter(v, inf), std::nextafter(v, -inf)});
        }
    }

    RecordedRun run({"v"}, {1}, {}, {}, 0);
    for (double v : values) run.row(v, v, 0.0);
    for (double v : values) run_state().DATAPEAKS[0].push_back({v, -v});
    run.write();

    std::string time, ld, peaks;
    for (double v : values) {
        time += printf_text("%f\n", v);
        ld += printf_text("%4.2f\n", v);
        char buf[1024];
        std::snprintf(buf, sizeof buf, "%f %f\n", v, -v);
        peaks += buf;
    }
    // Compare line by line first, for a readable failure.
    auto first_difference = [](const std::string& got, const std::string& want) {
        std::size_t at = 0;
        while (at < got.size() && at < want.size() && got[at] == want[at]) ++at;
        std::size_t from = want.rfind('\n', at == 0 ? 0 : at - 1);
        from = from == std::string::npos ? 0 : from + 1;
        return "want '" + want.substr(from, want.find('\n', from) - from) + "', got '" +
               got.substr(from, got.find('\n', from) - from) + "'";
    };
    std::string got_time = dir.read("Time"), got_ld = dir.read("LD"), got_peaks = dir.read("vPeaks");
    EXPECT_TRUE(got_time == time) << first_difference(got_time, time);
    EXPECT_TRUE(got_ld == ld) << first_difference(got_ld, ld);
    EXPECT_TRUE(got_peaks == peaks) << first_difference(got_peaks, peaks);
    std::string ones;
    for (std::size_t k = 0; k < values.size(); ++k) ones += "1.000000\n";
    EXPECT_EQ(dir.read("v"), ones);
}

TEST(WriteToFile, WritesTheFilesOfSelectedOutputsAndIntegratedStates) {
    TempDir dir;
    dir.write("B", "left by an earlier run\n");
    RecordedRun run({"A", "B", "C"}, {1, 3}, {"s1", "s2", "s3"}, {1, 0, 2}, /*numRows=*/10);
    run.row(0.5, 1, 0);
    run.row(1.25, 0.5, 10);
    run.row(2, 0, 20);
    RunState& rs = run_state();
    rs.DATAPEAKS[0] = {{1, 2}, {3, 4.5}, {5, -6}};
    rs.DATATROUGHS[0] = {{7, 8}};
    rs.DATAPEAKS[1] = {{9, 9}}; // unselected: never written
    rs.INTEGRATEDL.append_column(std::vector<double>{1, 2, 3});
    rs.INTEGRATEDL.append_column(std::vector<double>{4, 5, 6.125});
    run.write();

    EXPECT_EQ(files_in(dir.path()),
              (std::set<std::string>{"A", "APeaks", "ATroughs", "B", "C", "CPeaks", "CTroughs", "Time", "LD",
                                     "IntegratedLs1", "IntegratedLs3"}));
    EXPECT_EQ(dir.read("A"), "1.000000\n11.000000\n21.000000\n");
    EXPECT_EQ(dir.read("C"), "3.000000\n13.000000\n23.000000\n");
    EXPECT_EQ(dir.read("APeaks"), "1.000000 2.000000\n3.000000 4.500000\n5.000000 -6.000000\n");
    EXPECT_EQ(dir.read("ATroughs"), "7.000000 8.000000\n");
    EXPECT_EQ(dir.read("CPeaks"), "");
    EXPECT_EQ(dir.read("CTroughs"), "");
    EXPECT_EQ(dir.read("B"), "left by an earlier run\n");
    EXPECT_EQ(dir.read("Time"), "0.500000\n1.250000\n2.000000\n");
    EXPECT_EQ(dir.read("LD"), "1.00\n0.50\n0.00\n");
    EXPECT_EQ(dir.read("IntegratedLs1"), "1.000000\n4.000000\n");
    EXPECT_EQ(dir.read("IntegratedLs3"), "3.000000\n6.125000\n");
    // The record is cut to the rows recorded.
    EXPECT_EQ(rs.DATA.rows(), 3u);
    EXPECT_EQ(rs.TIMEPOINTS.size(), 3u);
    EXPECT_EQ(rs.LDCYCLE.size(), 3u);
}

TEST(WriteToFile, DarkIntegralsWithoutLightOnesAndARunWithoutRows) {
    TempDir dir;
    RecordedRun run({"A"}, {1}, {"s1", "s2"}, {0, 1}, /*numRows=*/4);
    run_state().INTEGRATEDD.append_column(std::vector<double>{7, -0.0});
    run.write();
    EXPECT_EQ(files_in(dir.path()),
              (std::set<std::string>{"A", "APeaks", "ATroughs", "Time", "LD", "IntegratedDs2"}));
    for (const char* name : {"A", "APeaks", "ATroughs", "Time", "LD"}) EXPECT_EQ(dir.read(name), "") << name;
    EXPECT_EQ(dir.read("IntegratedDs2"), "-0.000000\n");
    EXPECT_EQ(run_state().DATA.rows(), 0u);
}

TEST(WriteToFile, LaterFilesReplaceEarlierOnesOfTheSameName) {
    TempDir dir;
    // Output "Time" is replaced by the time file, output "LD" by the light
    // file, and the second "X" replaces the first.
    RecordedRun run({"Time", "X", "LD", "X"}, {1, 2, 3, 4}, {}, {});
    run.row(3, 1, 100);
    run_state().DATAPEAKS[0] = {{1, 1}};
    run_state().DATAPEAKS[1] = {{2, 2}};
    run.write();
    EXPECT_EQ(files_in(dir.path()), (std::set<std::string>{"Time", "TimePeaks", "TimeTroughs", "X", "XPeaks",
                                                           "XTroughs", "LD", "LDPeaks", "LDTroughs"}));
    EXPECT_EQ(dir.read("Time"), "3.000000\n");
    EXPECT_EQ(dir.read("LD"), "1.00\n");
    EXPECT_EQ(dir.read("TimePeaks"), "1.000000 1.000000\n");
    EXPECT_EQ(dir.read("X"), "104.000000\n");
    EXPECT_EQ(dir.read("XPeaks"), "");
}

// A file that cannot be written stops the writing with a message naming it;
// the files of a writing go in place together at its end, so none of this
// run's files is put in place, and no temporary file is left behind.
TEST(WriteToFile, AFailedFileRaisesAnErrorAndLeavesNoPartialFile) {
    TempDir dir;
    dir.write("Time", "old times\n");
    fs::create_directory(dir.path() / "C");
    RecordedRun run({"A", "C"}, {1, 2}, {}, {});
    run.row(1, 1, 0);
    try {
        run.write();
        FAIL() << "no error";
    } catch (const RuntimeError& e) {
        EXPECT_STREQ(e.what(), "cannot write 'C': Is a directory");
    }
    EXPECT_EQ(files_in(dir.path()), (std::set<std::string>{"C", "Time"}));
    EXPECT_EQ(dir.read("Time"), "old times\n");
}

// A write that fails in the middle of a large file (the file-size limit
// stands in for a full disk) leaves the earlier content of that file whole.
TEST(WriteToFile, AWriteFailingMidFileKeepsThePreviousFile) {
    TempDir dir;
    dir.write("A", "previous values\n");
    RecordedRun run({"A"}, {1}, {}, {}, 0);
    for (int r = 0; r < 200000; ++r) run.row(r, 1, r);

    rlimit old{};
    ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &old), 0);
    rlimit small = old;
    small.rlim_cur = 100000;
    auto previous_handler = std::signal(SIGXFSZ, SIG_IGN);
    ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
    std::string message;
    try {
        run.write();
    } catch (const RuntimeError& e) {
        message = e.what();
    }
    ::setrlimit(RLIMIT_FSIZE, &old);
    std::signal(SIGXFSZ, previous_handler);

    EXPECT_EQ(message, "cannot write 'A': " + std::string(std::strerror(EFBIG)));
    EXPECT_EQ(files_in(dir.path()), (std::set<std::string>{"A"}));
    EXPECT_EQ(dir.read("A"), "previous values\n");
}

// The program started in `folder` with its output thrown away; killed with
// SIGKILL after `delay` unless it ended before. Returns its wait status.
int run_killed_after(const fs::path& folder, std::chrono::microseconds delay) {
    const pid_t pid = ::fork();
    if (pid == 0) {
        const int null = ::open("/dev/null", O_RDWR);
        ::dup2(null, STDOUT_FILENO);
        ::dup2(null, STDERR_FILENO);
        if (::chdir(folder.c_str()) == 0) ::execl(VESSIMOR_BIN, VESSIMOR_BIN, static_cast<char*>(nullptr));
        ::_exit(127);
    }
    if (delay.count() >= 0) {
        std::this_thread::sleep_for(delay);
        ::kill(pid, SIGKILL);
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
    return status;
}

std::map<std::string, std::string> result_files(const fs::path& folder) {
    std::map<std::string, std::string> files;
    for (const auto& e : fs::directory_iterator(folder)) {
        const std::string name = e.path().filename().string();
        if (name.starts_with("tavrin03_b.") || name.starts_with(".")) continue;
        std::ifstream in(e.path(), std::ios::binary);
        files[name] = {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    }
    return files;
}

// A folder holding the bundled example with every output selected and
// `extra` appended to its values.
void example_folder(const fs::path& folder, const std::string& extra) {
    fs::create_directories(folder);
    for (const auto& e : fs::directory_iterator(fs::path(VESSIMOR_SOURCE_DIR) / "examples" / "tavrin03_b"))
        fs::copy_file(e.path(), folder / e.path().filename(), fs::copy_options::overwrite_existing);
    std::ofstream ops(folder / "tavrin03_b.ops");
    for (int k = 1; k <= 67; ++k) ops << k << "\n";
    std::ofstream(folder / "tavrin03_b.vals", std::ios::app) << "\n" << extra;
}

// The program killed at random moments of its runs, over and over: every
// result file is always the whole file of one run, of the description
// before or of the one being run, never a torn one, and the next whole run
// removes the temporaries the killed ones left.
TEST(WriteToFile, AProgramKilledAtAnyMomentLeavesEachFileWholeOldOrNew) {
    TempDir dir;
    const std::string vals[2] = {"light_level=0.5\n", "light_level=2\n"};
    std::map<std::string, std::string> expected[2];
    for (int k = 0; k < 2; ++k) {
        const fs::path ref = dir.path() / ("ref" + std::to_string(k));
        example_folder(ref, vals[k]);
        ASSERT_EQ(run_killed_after(ref, std::chrono::microseconds(-1)), 0);
        expected[k] = result_files(ref);
    }
    ASSERT_EQ(expected[0].size(), expected[1].size());
    ASSERT_NE(expected[0].at("transcript1"), expected[1].at("transcript1"));

    const fs::path work = dir.path() / "work";
    example_folder(work, vals[0]);
    const auto start = std::chrono::steady_clock::now();
    ASSERT_EQ(run_killed_after(work, std::chrono::microseconds(-1)), 0);
    const auto whole =
        std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - start);
    std::mt19937 random(20270102);
    // Half the kills anywhere in a run, half in its last part, where the
    // files are written.
    std::uniform_real_distribution<double> anywhere(0.0, 1.2), late(0.6, 1.1);
    int killed = 0;
    for (int round = 0; round < 60; ++round) {
        const int k = round % 2;
        example_folder(work, vals[k]);
        const double at = round % 4 < 2 ? anywhere(random) : late(random);
        const int status =
            run_killed_after(work, std::chrono::microseconds(static_cast<long>(at * whole.count())));
        killed += WIFSIGNALED(status);
        for (const auto& [name, text] : result_files(work)) {
            ASSERT_TRUE(expected[0].contains(name)) << name;
            EXPECT_TRUE(text == expected[0].at(name) || text == expected[1].at(name))
                << name << " is torn after the kill of round " << round << " (" << text.size() << " bytes)";
        }
    }
    EXPECT_GT(killed, 0);
    example_folder(work, vals[1]);
    ASSERT_EQ(run_killed_after(work, std::chrono::microseconds(-1)), 0);
    EXPECT_EQ(result_files(work), expected[1]);
    for (const auto& e : fs::directory_iterator(work))
        EXPECT_FALSE(e.path().filename().string().starts_with(".")) << e.path().filename() << " is left";
}

} // namespace
} // namespace vess
