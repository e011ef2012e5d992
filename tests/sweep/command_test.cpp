// vessimor-sweep as a user runs it: help and version, errors on standard
// error with a non-zero exit and no table, a design written by a generator
// and run, and a chunked sweep killed part-way and resumed.
#include "tests/support/run_program.hpp"
#include "tests/support/temp_dir.hpp"
#include "tests/sweep/sweep_fixture.hpp"

#include "sweep/table.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <iterator>

namespace vess::sweep {
namespace {

using testing::ProgramResult;
using testing::TempDir;

ProgramResult sweep(std::vector<std::string> args, std::chrono::milliseconds limit = std::chrono::seconds(120)) {
    testing::ProgramOptions o;
    o.args = std::move(args);
    o.limit = limit;
    return testing::run_program(VESSIMOR_SWEEP_BIN, o);
}

std::string slurp(const std::filesystem::path& p) {
    std::ifstream in(p, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

std::string base() { return testing::short_base_folder().string(); }

TEST(Command, HelpAndVersion) {
    const auto help = sweep({"--help"});
    EXPECT_EQ(help.exit_code, 0);
    for (const char* sub : {"run", "merge", "grid", "zip", "random", "lhs"})
        EXPECT_NE(help.out.find(std::string("\n  ") + sub + " "), std::string::npos) << sub;
    const auto run_help = sweep({"run", "--help"});
    EXPECT_EQ(run_help.exit_code, 0);
    for (const char* opt : {"--base", "--out", "--threads", "--reltol", "--abstol", "--maxstep", "--chunk", "--keep",
                            "--quiet"})
        EXPECT_NE(run_help.out.find(opt), std::string::npos) << opt;
    const auto version = sweep({"--version"});
    EXPECT_EQ(version.exit_code, 0);
    EXPECT_TRUE(version.out.starts_with("vessimor-sweep ")) << version.out;
    EXPECT_NE(sweep({}).exit_code, 0);
}

TEST(Command, ErrorsNameFileLineAndColumnExitNonZeroAndWriteNoTable) {
    TempDir dir;
    struct Case {
        const char* design;
        std::vector<std::string> extra;
        const char* message;
    };
    const Case cases[] = {
        {"light_levl\n1\n", {}, "vessimor-sweep: d.csv:1: column 'light_levl' names no state, parameter or environment "
                                "value of the description (did you mean 'light_level'?)\n"},
        {"light_level\n1\nx\n", {}, "vessimor-sweep: d.csv:3: column 'light_level': expected a finite number, found 'x'\n"},
        {"light_level\n1\n", {"--chunk", "4/3"}, "vessimor-sweep: --chunk: expected K/N with 1 <= K <= N, found '4/3'\n"},
        {"light_level\n1\n", {"--keep", "7"}, "vessimor-sweep: --keep: no point of the design has id '7'\n"},
    };
    for (const auto& c : cases) {
        dir.write("d.csv", c.design);
        std::vector<std::string> args{"run", "d.csv", "--base", base()};
        args.insert(args.end(), c.extra.begin(), c.extra.end());
        const auto r = sweep(args);
        EXPECT_EQ(r.exit_code, 1) << c.design;
        EXPECT_EQ(r.err, c.message);
        EXPECT_FALSE(dir.exists("sweep.tsv"));
    }
    const auto missing = sweep({"run", "nothing.csv", "--base", base()});
    EXPECT_EQ(missing.exit_code, 1);
    EXPECT_EQ(missing.err, "vessimor-sweep: nothing.csv: cannot be read (expected a design file)\n");
    EXPECT_NE(sweep({"run", "d.csv", "--threads", "x"}).exit_code, 0);
    const auto axis = sweep({"grid", "light_level=1:2", "--base", base()});
    EXPECT_EQ(axis.exit_code, 1);
    EXPECT_NE(axis.err.find("needs its number of points"), std::string::npos) << axis.err;
}

TEST(Command, GeneratedDesignRunsWithAFailingPointInItsRow) {
    TempDir dir;
    ASSERT_EQ(sweep({"grid", "transcript1_removal_rate=-1e10,*1", "light_level=*0.5:*2:3", "--base", base(), "-o",
                     "g.tsv"})
                  .exit_code,
              0);
    const auto r = sweep({"run", "g.tsv", "--base", base(), "--out", "t.tsv", "--threads", "3"});
    EXPECT_EQ(r.exit_code, 0) << r.err;
    // Not a terminal, and over in well under the line interval: no progress;
    // the negative rate is warned of once.
    EXPECT_EQ(r.err, "vessimor-sweep: warning: 3 of 6 points have warnings (the table's 'warnings' column); the "
                     "first, point 1: warning: the parameter 'transcript1_removal_rate' = -1e+10 is below 0, "
                     "which no rate, constant or exponent of the model is; the run goes on with it\n");
    const Table t = read_table("t.tsv");
    ASSERT_EQ(t.rows.size(), 6u);
    const auto status = t.column("status");
    for (std::size_t p = 0; p < 6; ++p) {
        EXPECT_EQ(t.rows[p][0], std::to_string(p + 1));
        if (p < 3)
            EXPECT_TRUE(t.rows[p][status].starts_with("ode15s: ")) << t.rows[p][status];
        else
            EXPECT_EQ(t.rows[p][status], "ok");
    }
    EXPECT_EQ(t.rows[4][t.column("light_level")], "1.25");
    std::vector<std::string> files;
    for (const auto& e : std::filesystem::directory_iterator(dir.path()))
        files.push_back(e.path().filename().string());
    std::sort(files.begin(), files.end());
    EXPECT_EQ(files, (std::vector<std::string>{"g.tsv", "t.tsv"}));
}

TEST(Command, KilledChunkedSweepResumesWithNothingLostOrDoubled) {
    TempDir dir;
    // 3 chunks of 60 points of about a millisecond each.
    ASSERT_EQ(sweep({"grid", "light_level=0.5:2:6", "transcript1_removal_rate=*0.8:*1.2:30", "--base", base(), "-o",
                     "d.csv"})
                  .exit_code,
              0);
    auto chunk = [&](int k, std::chrono::milliseconds limit = std::chrono::seconds(120)) {
        return sweep({"run", "d.csv", "--base", base(), "--threads", "1", "--chunk", std::to_string(k) + "/3",
                      "--out", "part" + std::to_string(k) + ".tsv"},
                     limit);
    };
    ASSERT_EQ(chunk(1).exit_code, 0);
    const auto first = slurp("part1.tsv");
    const auto killed = chunk(2, std::chrono::milliseconds(30));
    ASSERT_TRUE(killed.timed_out) << "chunk 2 finished before it could be killed";
    EXPECT_FALSE(dir.exists("part2.tsv"));

    // The same commands again: chunk 1 is skipped, 2 and 3 run.
    const auto again = chunk(1);
    EXPECT_EQ(again.exit_code, 0);
    EXPECT_EQ(again.err, "vessimor-sweep: part1.tsv already holds the finished table of this sweep; nothing to run\n");
    EXPECT_EQ(slurp("part1.tsv"), first);
    ASSERT_EQ(chunk(2).exit_code, 0);
    ASSERT_EQ(chunk(3).exit_code, 0);
    EXPECT_FALSE(dir.exists(".part2.tsv.partial")); // the killed run's rows are resumed and renamed

    const auto merged = sweep({"merge", "part3.tsv", "part1.tsv", "part2.tsv", "--out", "merged.tsv"});
    ASSERT_EQ(merged.exit_code, 0) << merged.err;
    ASSERT_EQ(sweep({"run", "d.csv", "--base", base(), "--threads", "8", "--out", "whole.tsv"}).exit_code, 0);
    EXPECT_EQ(slurp("merged.tsv"), slurp("whole.tsv"));
    EXPECT_EQ(read_table("merged.tsv").rows.size(), 180u);

    const auto refused = sweep({"merge", "part3.tsv", "part1.tsv", "--out", "m2.tsv"});
    EXPECT_EQ(refused.exit_code, 1);
    EXPECT_EQ(refused.err, "vessimor-sweep: merge: 1 of 3 chunks missing: 2\n");
    EXPECT_FALSE(dir.exists("m2.tsv"));
}

} // namespace
} // namespace vess::sweep
