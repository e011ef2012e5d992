// A whole run of the built program on the small description in
// tests/fixtures/small: 48 hours of a 12:12 cycle with a light pulse, a
// phase of half light and a final darkness.
#include "tests/support/temp_dir.hpp"

#include <gtest/gtest.h>

#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <set>
#include <sstream>
#include <string>
#include <sys/wait.h>
#include <vector>

namespace vess {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;

std::vector<std::string> lines_of(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    EXPECT_TRUE(text.empty() || text.back() == '\n');
    return lines;
}

std::set<std::string> files_in(const fs::path& folder) {
    std::set<std::string> names;
    for (const auto& e : fs::directory_iterator(folder)) names.insert(e.path().filename().string());
    return names;
}

bool is_fixed_number(const std::string& s) {
    char* end = nullptr;
    std::strtod(s.c_str(), &end);
    return !s.empty() && *end == '\0' && s.find('.') != std::string::npos && s.size() - s.find('.') == 7;
}

// Copies the small description into `dir`; returns the names copied.
std::set<std::string> copy_fixture(const TempDir& dir) {
    const fs::path fixture = fs::path(VESSIMOR_SOURCE_DIR) / "tests" / "fixtures" / "small";
    std::set<std::string> names;
    for (const auto& e : fs::directory_iterator(fixture)) {
        fs::copy_file(e.path(), dir.path() / e.path().filename());
        names.insert(e.path().filename().string());
    }
    EXPECT_EQ(names.size(), 7u);
    return names;
}

// Runs the program in the working directory after the shell commands
// `prefix`; returns the status of std::system, standard error in `err`.
int run_program(const std::string& prefix, std::string& err) {
    TempDir capture(false);
    const std::string command = prefix + "exec '" + VESSIMOR_BIN + "' >'" +
                                (capture.path() / "out").string() + "' 2>'" +
                                (capture.path() / "err").string() + "'";
    const int status = std::system(command.c_str());
    err = capture.read("err");
    return status;
}

constexpr const char* kUnknownNameWarning =
    "tavrin03_b.vals:142: warning: 'unknownName' names no state, parameter or environment value\n";

TEST(Run, SmallDescriptionWritesTheFilesOfItsSelection) {
    TempDir dir;
    const std::set<std::string> description = copy_fixture(dir);
    dir.write("mB", "from an earlier run\n"); // an output that is not selected

    std::string err;
    const int status = run_program("", err);
    if (err.find("not built yet") != std::string::npos) GTEST_SKIP() << "the program is incomplete: " << err;
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
    // The fixture's .vals holds a name that names nothing.
    EXPECT_EQ(err, std::string(kUnknownNameWarning));

    // Outputs 1, 3, 14, 17, 20, 24, 67 are selected (3 twice); states mA,
    // mC and mD have their diagonal set, the row of pB only off-diagonal.
    const std::vector<std::string> outputs = {"mA", "mC", "act", "mD", "rate20", "rate24", "rate67"};
    const std::vector<std::string> integrated = {"mA", "mC", "mD"};
    std::set<std::string> expected = description;
    expected.insert({"mB", "Time", "LD"});
    for (const auto& o : outputs) expected.insert({o, o + "Peaks", o + "Troughs"});
    for (const auto& s : integrated) expected.insert({"IntegratedL" + s, "IntegratedD" + s});
    EXPECT_EQ(files_in(dir.path()), expected);
    EXPECT_EQ(dir.read("mB"), "from an earlier run\n");

    // One line per accepted step, in every value file.
    const auto time = lines_of(dir.read("Time"));
    ASSERT_GE(time.size(), 48u); // steps of at most an hour
    EXPECT_EQ(time.back(), "48.000000");
    for (std::size_t r = 0; r < time.size(); ++r) {
        ASSERT_TRUE(is_fixed_number(time[r])) << time[r];
        if (r > 0) {
            ASSERT_LT(std::stod(time[r - 1]), std::stod(time[r]));
        }
    }
    const auto ld = lines_of(dir.read("LD"));
    ASSERT_EQ(ld.size(), time.size());
    std::set<std::string> levels(ld.begin(), ld.end());
    EXPECT_EQ(levels, (std::set<std::string>{"0.00", "0.50", "1.00"}));

    for (const auto& o : outputs) {
        const auto values = lines_of(dir.read(o));
        ASSERT_EQ(values.size(), time.size()) << o;
        for (const auto& v : values) ASSERT_TRUE(is_fixed_number(v)) << o << ": " << v;
        // A turning point is a recorded row other than the first and the
        // last: its time and value are that row's lines of Time and of the
        // output's file.
        for (const char* kind : {"Peaks", "Troughs"}) {
            std::size_t row = 0;
            for (const auto& line : lines_of(dir.read(o + kind))) {
                const auto blank = line.find(' ');
                ASSERT_NE(blank, std::string::npos) << o << kind << ": " << line;
                const std::string t = line.substr(0, blank), v = line.substr(blank + 1);
                while (row < time.size() && time[row] != t) ++row;
                ASSERT_LT(row, time.size()) << o << kind << ": no row at " << t;
                EXPECT_GT(row, 0u);
                EXPECT_LT(row + 1, time.size());
                EXPECT_EQ(values[row], v) << o << kind << " at " << t;
            }
        }
    }
    EXPECT_FALSE(lines_of(dir.read("mAPeaks")).empty());

    // One integral per closed interval: a change of light closes one, and
    // the end of the run closes the last when its last two rows agree.
    std::size_t light = 0, dark = 0;
    for (std::size_t r = 1; r < ld.size(); ++r) {
        if (ld[r] != "0.00" && ld[r - 1] == "0.00") ++dark;
        if (ld[r] == "0.00" && ld[r - 1] != "0.00") ++light;
    }
    const std::size_t n = ld.size();
    if (ld[n - 1] != "0.00" && ld[n - 2] != "0.00") ++light;
    if (ld[n - 1] == "0.00" && ld[n - 2] == "0.00") ++dark;
    EXPECT_GE(light, 2u);
    EXPECT_GE(dark, 2u);
    for (const auto& s : integrated) {
        EXPECT_EQ(lines_of(dir.read("IntegratedL" + s)).size(), light) << s;
        EXPECT_EQ(lines_of(dir.read("IntegratedD" + s)).size(), dark) << s;
    }
}

// A run stopped while writing its results leaves every result file either
// whole from this run or as it was before. The file-size limit (512 bytes,
// smaller than any value file of the run) stops the first file half-way:
// with the default action the process is killed by SIGXFSZ, with the signal
// ignored the write fails and the run ends with a message.
TEST(Run, AResultFileCutOffMidWriteNeverReplacesTheOldOne) {
    for (const bool killed : {true, false}) {
        SCOPED_TRACE(killed ? "killed" : "failed");
        TempDir dir;
        const std::set<std::string> description = copy_fixture(dir);
        dir.write("mA", "old mA\n");
        dir.write("Time", "old Time\n");

        std::string err;
        const int status = run_program(std::string(killed ? "" : "trap '' XFSZ; ") + "ulimit -f 1; ", err);
        if (err.find("not built yet") != std::string::npos)
            GTEST_SKIP() << "the program is incomplete: " << err;
        if (killed) {
            ASSERT_TRUE(WIFSIGNALED(status)) << err;
            EXPECT_EQ(WTERMSIG(status), SIGXFSZ);
        } else {
            ASSERT_TRUE(WIFEXITED(status));
            EXPECT_NE(WEXITSTATUS(status), 0);
            EXPECT_EQ(err, std::string(kUnknownNameWarning) + "cannot write 'mA': File too large\n");
        }
        EXPECT_EQ(dir.read("mA"), "old mA\n");
        EXPECT_EQ(dir.read("Time"), "old Time\n");
        // Nothing else carries a result name; a killed run may leave its
        // hidden temporary file, a failed one removes it.
        std::set<std::string> visible;
        std::size_t hidden = 0;
        for (const auto& name : files_in(dir.path())) {
            if (name[0] == '.')
                ++hidden;
            else
                visible.insert(name);
        }
        std::set<std::string> expected = description;
        expected.insert({"mA", "Time"});
        EXPECT_EQ(visible, expected);
        EXPECT_EQ(hidden, killed ? 1u : 0u);
    }
}

} // namespace
} // namespace vess
