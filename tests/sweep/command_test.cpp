// vessimor-sweep as a user runs it: help and version, errors on standard
// error with a non-zero exit and no table, a design written by a generator
// and run, and a chunked sweep killed part-way and resumed.
#include "tests/support/run_program.hpp"
#include "tests/support/temp_dir.hpp"
#include "tests/sweep/sweep_fixture.hpp"

#include "analysis/results_folder.hpp"
#include "driver/api.hpp"
#include "sweep/table.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>
#include <fstream>
#include <iterator>
#include <map>
#include <random>
#include <thread>

#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>

extern char** environ;

namespace vess::sweep {
namespace {

using testing::ProgramResult;
using testing::TempDir;

ProgramResult sweep(std::vector<std::string> args,
                    std::chrono::milliseconds limit = std::chrono::seconds(120)) {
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

std::vector<std::string> entries(const std::filesystem::path& folder) {
    std::vector<std::string> names;
    for (const auto& e : std::filesystem::directory_iterator(folder))
        names.push_back(e.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
}

// Starts vessimor-sweep in the current folder, its output to /dev/null and
// its standard error to `err`.
pid_t start_sweep(std::vector<std::string> args, const std::string& err = "/dev/null") {
    args.insert(args.begin(), VESSIMOR_SWEEP_BIN);
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    pid_t pid = -1;
    EXPECT_EQ(posix_spawn(&pid, VESSIMOR_SWEEP_BIN, &actions, nullptr, argv.data(), environ), 0);
    posix_spawn_file_actions_destroy(&actions);
    return pid;
}

// Sends `sig` after `delay`; returns the signal that ended it (0: it exited
// first, with status 0).
int stop_after(pid_t pid, std::chrono::milliseconds delay, int sig) {
    std::this_thread::sleep_for(delay);
    ::kill(pid, sig);
    int status = 0;
    ::waitpid(pid, &status, 0);
    if (WIFSIGNALED(status)) return WTERMSIG(status);
    EXPECT_EQ(WEXITSTATUS(status), 0);
    return 0;
}

// Waits until the sweep `pid` has committed a row to `partial` (a line after
// the header's, and after the first `after` bytes: those an earlier run
// kept); false when it ended first.
bool wait_for_rows(pid_t pid, const std::string& partial, std::size_t after = 0) {
    for (int i = 0; i < 20000; ++i) {
        const std::string text = slurp(partial);
        const auto header = text.find("\nid\t");
        if (header != std::string::npos &&
            text.find('\n', std::max(after, text.find('\n', header + 1) + 1)) != std::string::npos)
            return true;
        int status = 0;
        if (::waitpid(pid, &status, WNOHANG) == pid) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return false;
}

bool is_char_device(const char* path) {
    struct stat st;
    return ::stat(path, &st) == 0 && S_ISCHR(st.st_mode);
}

// A design of `points` points of about a millisecond each on one thread.
void write_design_of(int points, const std::string& name = "d.csv") {
    std::ofstream out(name);
    out << "id,light_level\n";
    for (int p = 0; p < points; ++p) out << "p" << p << "," << 0.5 + p * 0.001 << "\n";
}

TEST(Command, HelpAndVersion) {
    const auto help = sweep({"--help"});
    EXPECT_EQ(help.exit_code, 0);
    for (const char* sub : {"run", "merge", "grid", "zip", "random", "lhs"})
        EXPECT_NE(help.out.find(std::string("\n  ") + sub + " "), std::string::npos) << sub;
    const auto run_help = sweep({"run", "--help"});
    EXPECT_EQ(run_help.exit_code, 0);
    for (const char* opt : {"--base", "--out", "--threads", "--reltol", "--abstol", "--maxstep", "--chunk",
                            "--keep", "--quiet"})
        EXPECT_NE(run_help.out.find(opt), std::string::npos) << opt;
    const auto version = sweep({"--version"});
    EXPECT_EQ(version.exit_code, 0);
    EXPECT_TRUE(version.out.starts_with("vessimor-sweep ")) << version.out;
    EXPECT_NE(sweep({}).exit_code, 0);
}

TEST(Command, ErrorsNameFileLineAndColumnExitNonZeroAndWriteNoTable) {
    TempDir dir;
    struct Case {
        std::string design;
        std::vector<std::string> extra;
        std::string message;
    };
    const Case cases[] = {
        {"light_levl\n1\n",
         {},
         "vessimor-sweep: d.csv:1: column 'light_levl' names no state, parameter or environment "
         "value of the description (did you mean 'light_level'?)\n"},
        {"light_level\n1\nx\n",
         {},
         "vessimor-sweep: d.csv:3: column 'light_level': expected a number, found 'x'\n"},
        {"light_level\n1\n",
         {"--chunk", "4/3"},
         "vessimor-sweep: --chunk: expected K/N with 1 <= K <= N, found '4/3'\n"},
        {"light_level\n1\n", {"--keep", "7"}, "vessimor-sweep: --keep: no point of the design has id '7'\n"},
        // An unset variable in an array job: not the whole design in every task.
        {"light_level\n1\n",
         {"--chunk", ""},
         "vessimor-sweep: --chunk: expected K/N with 1 <= K <= N, found ''\n"},
        {"id,light_level\na,1\n#b,2\n",
         {},
         "vessimor-sweep: d.csv:3: a line starting with '#' after the header row "
         "(comments go before the header row; an id may not start with '#')\n"},
        {"light_level\n1\n",
         {"--out", "d.csv"},
         "vessimor-sweep: d.csv: is also an input of this command (the design); write it elsewhere\n"},
        {"light_level\n1\n",
         {"--out", base() + "/tavrin03_b.vals"},
         "vessimor-sweep: " + base() +
             "/tavrin03_b.vals: is also an input of this command (a file of the base "
             "description); write it elsewhere\n"},
        // Refused before the first point, not after the last.
        {("id,light_level\n" + std::string(300, 'p') + ",1\n").c_str(),
         {"--keep", std::string(300, 'p')},
         "vessimor-sweep: --keep: id '" + std::string(40, 'p') +
             "...' is 300 bytes long; the folder of a kept "
             "point is named by its id, and a folder name holds "
             "at most 255\n"},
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
    // A link planted at the partial table is refused, never followed.
    dir.write("d.csv", "light_level\n1\n");
    dir.write("victim.txt", "precious\n");
    std::filesystem::create_symlink("victim.txt", ".sweep.tsv.partial");
    const auto link = sweep({"run", "d.csv", "--base", base()});
    EXPECT_EQ(link.exit_code, 1);
    EXPECT_EQ(link.err,
              "vessimor-sweep: sweep.tsv: its temporary .sweep.tsv.partial is a symbolic link, which "
              "this program never follows at a name it makes; remove the link\n");
    EXPECT_EQ(dir.read("victim.txt"), "precious\n");
    EXPECT_FALSE(dir.exists("sweep.tsv"));
    std::filesystem::remove(".sweep.tsv.partial");
    const auto missing = sweep({"run", "nothing.csv", "--base", base()});
    EXPECT_EQ(missing.exit_code, 1);
    EXPECT_EQ(
        missing.err,
        "vessimor-sweep: nothing.csv: cannot be read: No such file or directory (expected a design file)\n");
    std::filesystem::create_directory("folder.csv");
    EXPECT_EQ(sweep({"run", "folder.csv", "--base", base()}).err,
              "vessimor-sweep: folder.csv: is a folder (expected a design file)\n");
    const auto zero = sweep({"run", "d.csv", "--base", base(), "--reltol", "0"});
    EXPECT_NE(zero.exit_code, 0);
    EXPECT_NE(zero.err.find("--reltol: expected a number above 0, found '0'"), std::string::npos) << zero.err;
    EXPECT_EQ(zero.err.find("1797693"), std::string::npos) << zero.err;
    EXPECT_NE(sweep({"run", "d.csv", "--threads", "x"}).exit_code, 0);
    const auto axis = sweep({"grid", "light_level=1:2", "--base", base()});
    EXPECT_EQ(axis.exit_code, 1);
    EXPECT_NE(axis.err.find("needs its number of points"), std::string::npos) << axis.err;
    // Refused before anything is built, with the size it would need.
    const auto huge = sweep({"grid", "light_level=1:2:10000000000", "--base", base(), "-o", "g.csv"});
    EXPECT_EQ(huge.exit_code, 1);
    EXPECT_EQ(huge.err,
              "vessimor-sweep: axis 'light_level': 10000000000 points, about 560.0 GB in memory; a design "
              "holds at most 10^8 points\n");
    for (const char* kind : {"random", "lhs"}) {
        const auto sampled =
            sweep({kind, "light_level=1:2", "--n", "1000000000", "--base", base(), "-o", "g.csv"});
        EXPECT_EQ(sampled.err, std::string("vessimor-sweep: ") + kind +
                                   ": --n 1000000000 points, about 56.0 GB in memory; a design holds at most "
                                   "10^8 points\n");
    }
    EXPECT_FALSE(dir.exists("g.csv"));
}

// An output that is, by file identity, one of the command's inputs or a file
// of its base description is refused before any work, however it is
// spelt, and the file is left as it was.
TEST(Command, AnOutputThatIsAnInputIsRefusedBeforeAnyWork) {
    TempDir dir;
    std::filesystem::create_directory("b");
    for (const auto& e : std::filesystem::directory_iterator(base()))
        std::filesystem::copy_file(e.path(), dir.path() / "b" / e.path().filename());
    std::filesystem::create_symlink("b/tavrin03_b.vals", "link.vals");
    dir.write("d.csv", "light_level\n1\n2\n");
    const std::pair<std::vector<std::string>, std::string> cases[] = {
        {{"grid", "light_level=1:2:3", "--base", "b", "-o", "b/tavrin03_b.vals"},
         "b/tavrin03_b.vals: is also an input of this command (a file of the base description)"},
        {{"zip", "light_level=1,2", "--base", "b", "-o", "./b/../b/tavrin03_b.vals"},
         "./b/../b/tavrin03_b.vals"},
        {{"lhs", "light_level=1:2", "--n", "3", "--base", "b", "-o", "link.vals"}, "link.vals: is also"},
        {{"random", "light_level=1:2", "--n", "3", "--base", "b", "-o", "b/tavrin03_b.ops"},
         "tavrin03_b.ops"},
        {{"prc", "--base", "b", "--out", "b/tavrin03_b.ops"}, "b/tavrin03_b.ops: is also"},
        {{"prc", "--base", "b", "--out", "p.tsv", "--design", "b/tavrin03_b.vals"}, "tavrin03_b.vals: is"},
        {{"entrainment", "--base", "b", "--out", "e.tsv", "--design", "link.vals"}, "link.vals: is also"},
        {{"sensitivity", "--base", "b", "--out", "b/tavrin03_b.prm"}, "b/tavrin03_b.prm: is also"},
        {{"sensitivity", "--base", "b", "--points", "b/tavrin03_b.sts"}, "b/tavrin03_b.sts: is also"},
        {{"pending", "d.csv", "--base", "b", "--chunks", "2", "--parts", "p{}.tsv", "--out", "./d.csv"},
         "./d.csv: is also an input of this command (the design)"},
        {{"pending", "d.csv", "--base", "b", "--chunks", "2", "--parts", "p{}.tsv", "--out", "link.vals"},
         "link.vals: is also an input of this command (a file of the base description)"},
    };
    const std::string vals = dir.read("b/tavrin03_b.vals"), ops = dir.read("b/tavrin03_b.ops");
    for (const auto& [args, message] : cases) {
        const auto r = sweep(args);
        EXPECT_EQ(r.exit_code, 1) << args[0];
        EXPECT_TRUE(r.err.starts_with("vessimor-sweep: ") && r.err.ends_with("); write it elsewhere\n"))
            << r.err;
        EXPECT_NE(r.err.find(message), std::string::npos) << r.err;
        EXPECT_EQ(dir.read("b/tavrin03_b.vals"), vals);
        EXPECT_EQ(dir.read("b/tavrin03_b.ops"), ops);
    }
    EXPECT_EQ(entries(dir.path()), (std::vector<std::string>{"b", "d.csv", "link.vals"}));
}

// Usage mistakes exit 2, as the manual page says; a full disk under
// standard output is an error (1), not a success.
TEST(Command, UsageMistakesExitTwoAndAFullStandardOutputOne) {
    TempDir dir;
    dir.write("d.csv", "light_level\n1\n2\n");
    const std::pair<std::vector<std::string>, const char*> usage[] = {
        {{"run", "d.csv", "--threads", "-1"}, "--threads"},
        {{"run", "d.csv", "--reltol", "nan"}, "--reltol: expected a number above 0, found 'nan'"},
        {{"run", "d.csv", "--no-such-option"}, "--no-such-option"},
        {{"pending", "d.csv", "--chunks", "0", "--parts", "p{}.tsv"}, "--chunks"},
        {{"grid"}, "axes"},
    };
    for (const auto& [args, message] : usage) {
        const auto r = sweep(args);
        EXPECT_EQ(r.exit_code, 2) << message << ": " << r.err;
        EXPECT_NE(r.err.find(message), std::string::npos) << r.err;
    }
    EXPECT_EQ(sweep({"sensitivity", "--version"}).out, sweep({"--version"}).out);
    const std::vector<std::string> to_stdout[] = {
        {"grid", "light_level=1:2:3"},
        {"zip", "light_level=1,2"},
        {"random", "light_level=1:2", "--n", "3"},
        {"lhs", "light_level=1:2", "--n", "3"},
        {"pending", "d.csv", "--chunks", "2", "--parts", "p{}.tsv"},
    };
    for (auto args : to_stdout) {
        args.insert(args.end(), {"--base", base()});
        if (args[0] != "pending") args.insert(args.end(), {"-o", "-"});
        args.insert(args.begin(), {"-c", "exec \"$0\" \"$@\" >/dev/full", VESSIMOR_SWEEP_BIN});
        testing::ProgramOptions o;
        o.args = args;
        const auto r = testing::run_program("/bin/sh", o);
        EXPECT_EQ(r.exit_code, 1) << args[3];
        EXPECT_EQ(r.err, "vessimor-sweep: cannot write '-': No space left on device\n") << args[3];
    }
}

// Options and values that cannot work stop the sweep before its first
// point, naming the option or the design line; no table is written.
TEST(Command, OptionsAndValuesThatCannotWorkAreRefusedBeforeTheFirstPoint) {
    TempDir dir;
    dir.write("d.csv", "light_level\n1\n2\n");
    struct Case {
        std::vector<std::string> args;
        const char* design; // written to e.csv when set
        const char* message;
    };
    const Case cases[] = {
        {{"--maxstep", "1e-300"},
         nullptr,
         "vessimor-sweep: --maxstep: the solver option MaxStep = 1e-300 h would take more than 1e+08 steps"},
        {{"--threads", "-1"}, nullptr, "--threads"},
        {{"--max-steps", "-1"}, nullptr, "--max-steps: expected a whole number of 0 or more"},
        {{"--point-timeout", "nan"}, nullptr, "--point-timeout: expected a number of 0 or more"},
        {{"--outputs", "transcript1,transcript1"},
         nullptr,
         "vessimor-sweep: --outputs: 'transcript1' is named twice"},
        {{},
         "light_level\n+-1\n",
         "vessimor-sweep: e.csv:2: column 'light_level': expected a number, found '+-1'\n"},
        // inf where a .vals line may not hold it, by the .vals rule.
        {{},
         "light_level\n-inf\n",
         "vessimor-sweep: e.csv:2: 'light_level' = -inf is not a finite number (expected a number; only the "
         "ends "
         "of the pulse and perturbation windows may be inf)"},
        // The third point cannot mean anything: none is run.
        {{},
         "light_level\n1\n2\n-3\n",
         "vessimor-sweep: e.csv:4: 'light_level' = -3 is a light level below 0"},
        {{},
         "cycle_period,id\n24,a\n0,b\n",
         "vessimor-sweep: e.csv:3: 'cycle_period' = 0 is the period of the light/dark cycle"},
        {{},
         "final_dark_length\n-1\n",
         "vessimor-sweep: e.csv:2: 'final_dark_length' = -1 is a length below 0"},
    };
    for (const auto& c : cases) {
        std::vector<std::string> args{"run", c.design ? "e.csv" : "d.csv", "--base", base()};
        if (c.design) dir.write("e.csv", c.design);
        args.insert(args.end(), c.args.begin(), c.args.end());
        const auto r = sweep(args);
        EXPECT_NE(r.exit_code, 0) << c.message;
        EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
        EXPECT_FALSE(dir.exists("sweep.tsv")) << c.message;
    }
    const std::pair<std::vector<std::string>, const char*> experiments[] = {
        {{"prc", "--pulse-level", "nan"},
         "vessimor-sweep: --pulse-level: expected a light level of 0 or more, found nan\n"},
        {{"prc", "--pulse-level", "-1"},
         "vessimor-sweep: --pulse-level: expected a light level of 0 or more, found -1\n"},
        {{"entrainment", "--period-tolerance", "-1"},
         "vessimor-sweep: --period-tolerance: expected a number of hours above 0, found -1\n"},
        {{"entrainment", "--levels", "-1,1"},
         "vessimor-sweep: --levels: a light level must be 0 or more (found -1)\n"},
        {{"entrainment", "--judge-cycles", "6"},
         "vessimor-sweep: --judge-cycles: must be at least 10 (fewer cannot tell a slow slip from "
         "entrainment), found 6\n"},
        {{"entrainment", "--max-cycles", "20"},
         "vessimor-sweep: --max-cycles: must be at least --cycles (40), found 20\n"},
    };
    for (const auto& [args, message] : experiments) {
        std::vector<std::string> full = args;
        full.insert(full.end(), {"--base", base(), "--out", "x.tsv"});
        const auto r = sweep(full);
        EXPECT_EQ(r.exit_code, 1) << message;
        EXPECT_EQ(r.err, message);
        EXPECT_FALSE(dir.exists("x.tsv"));
    }
}

// The ends of the pulse and perturbation windows may be inf in a design
// as in a .vals line; the table holds the value and reads back.
TEST(Command, AWindowEndOfInfIsTakenAsAValsLineTakesIt) {
    TempDir dir;
    dir.write("d.csv", "id,pulse_end\na,inf\n");
    const auto r = sweep({"run", "d.csv", "--base", base(), "--quiet", "--out", "t.tsv"});
    ASSERT_EQ(r.exit_code, 0) << r.err;
    const Table t = read_table("t.tsv");
    EXPECT_EQ(t.text(0, t.column("pulse_end")), "inf");
    EXPECT_EQ(t.text(0, t.column("status")), "ok");
}

// One point of the design would run for minutes (ten million hours of
// darkness at steps of at most an hour): its budget stops it with a status
// naming the budget, the sweep goes on, and the other points are ok.
TEST(Command, APointOverItsBudgetStopsAloneWithAStatusNamingIt) {
    TempDir dir;
    dir.write("d.csv", "id,final_dark_length\na,0\nb,1\nlong,1e7\nc,2\nd,3\n");
    const std::pair<std::vector<std::string>, const char*> budgets[] = {
        {{"--max-steps", "20000"}, "the step budget (max steps) of 20000 steps ran out at t = "},
        {{"--point-timeout", "0.3", "--max-steps", "0"},
         "the time budget (point timeout) of 0.3 s ran out at t = "},
    };
    for (const auto& [options, status_text] : budgets) {
        std::vector<std::string> args{"run", "d.csv", "--base", base(), "--out", "t.tsv", "--threads", "2"};
        args.insert(args.end(), options.begin(), options.end());
        const auto r = sweep(args, std::chrono::seconds(60));
        ASSERT_FALSE(r.timed_out) << "the sweep waited for the long point";
        EXPECT_EQ(r.exit_code, 0) << r.err;
        const Table t = read_table("t.tsv");
        ASSERT_EQ(t.rows.size(), 5u);
        const auto status = t.column("status");
        for (std::size_t p = 0; p < t.rows.size(); ++p)
            if (t.text(p, 0) == "long")
                EXPECT_NE(t.text(p, status).find(status_text), std::string::npos) << t.text(p, status);
            else
                EXPECT_EQ(t.text(p, status), "ok") << t.text(p, 0);
        std::filesystem::remove(dir.path() / "t.tsv");
    }
}

// Every entry of a folder tree with its content, to show that a refused
// command wrote nothing.
std::map<std::string, std::string> snapshot(const std::filesystem::path& folder) {
    std::map<std::string, std::string> entries;
    for (const auto& e : std::filesystem::recursive_directory_iterator(folder))
        entries[std::filesystem::relative(e.path(), folder).string()] =
            e.is_directory() ? "dir" : slurp(e.path());
    return entries;
}

// A folder named by --base is the description: a typo, an empty folder or
// a file is refused, whatever the subcommand, instead of running the
// bundled model.
TEST(Command, ANamedBaseThatIsNotADescriptionIsRefusedAndNothingIsWritten) {
    TempDir dir;
    dir.write("d.csv", "light_level\n1\n");
    std::filesystem::create_directory(dir.path() / "empty");
    std::filesystem::create_directory(dir.path() / "misnamed");
    std::filesystem::copy_file(std::filesystem::path(base()) / "tavrin03_b.vals",
                               dir.path() / "misnamed" / "my.vals");
    struct Case {
        std::vector<std::string> args;
        std::string message;
    };
    const Case cases[] = {
        {{"run", "d.csv", "--base", "mY16"},
         "vessimor-sweep: mY16: no such folder (expected a folder of description "
         "files tavrin03_b.*; to run the bundled example, name no folder)\n"},
        {{"run", "d.csv", "--base", "empty"},
         "vessimor-sweep: empty: holds none of the description files "
         "tavrin03_b.sts, .prm, .ldt, .out, .vals, .int, .ops (expected a "
         "description folder; to run the bundled example, name no folder)\n"},
        {{"run", "d.csv", "--base", "misnamed"}, "found my.vals;"},
        {{"run", "d.csv", "--base", "d.csv"}, "vessimor-sweep: d.csv: not a folder"},
        {{"grid", "light_level=1:2:3", "--base", "mY16"}, "vessimor-sweep: mY16: no such folder"},
        {{"random", "light_level=1:2", "--n", "3", "--base", "empty"}, "vessimor-sweep: empty: holds none"},
        {{"prc", "--base", "/nonexist", "--out", "prc.tsv"}, "vessimor-sweep: /nonexist: no such folder"},
        {{"entrainment", "--base", "empty", "--out", "e.tsv"}, "vessimor-sweep: empty: holds none"},
    };
    const auto before = snapshot(dir.path());
    for (const auto& c : cases) {
        const auto r = sweep(c.args);
        EXPECT_EQ(r.exit_code, 1) << c.args[0] << " " << c.message;
        EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
        EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
        EXPECT_EQ(snapshot(dir.path()), before) << c.args[0] << " " << c.message;
    }
}

TEST(Command, GeneratedDesignRunsWithAFailingPointInItsRow) {
    TempDir dir;
    ASSERT_EQ(sweep({"grid", "transcript1_removal_rate=-1e10,*1", "light_level=*0.5:*2:3", "--base", base(),
                     "-o", "g.tsv"})
                  .exit_code,
              0);
    const auto r = sweep({"run", "g.tsv", "--base", base(), "--out", "t.tsv", "--threads", "3"});
    EXPECT_EQ(r.exit_code, 0) << r.err;
    // Not a terminal, and over in well under the line interval: no progress;
    // the negative rate is warned of once.
    EXPECT_EQ(r.err,
              "vessimor-sweep: warning: 3 of 6 points have warnings (the table's 'warnings' column); the "
              "first, point 1: warning: the parameter 'transcript1_removal_rate' = -1e+10 is below 0, "
              "which no rate, constant or exponent of the model is; the run goes on with it\n");
    const Table t = read_table("t.tsv");
    ASSERT_EQ(t.rows.size(), 6u);
    const auto status = t.column("status");
    for (std::size_t p = 0; p < 6; ++p) {
        EXPECT_EQ(t.text(p, 0), std::to_string(p + 1));
        if (p < 3)
            EXPECT_TRUE(t.text(p, status).starts_with("ode15s: ")) << t.text(p, status);
        else
            EXPECT_EQ(t.text(p, status), "ok");
    }
    EXPECT_EQ(t.text(4, t.column("light_level")), "1.25");
    std::vector<std::string> files;
    for (const auto& e : std::filesystem::directory_iterator(dir.path()))
        files.push_back(e.path().filename().string());
    std::sort(files.begin(), files.end());
    EXPECT_EQ(files, (std::vector<std::string>{"g.tsv", "t.tsv"}));
}

// A kept point is a run folder: its own description beside its results,
// so the program rerun there writes the same bytes and the analysis reads
// the point's schedule, not the base's. Kept again after the base changed,
// it holds the new run's files only.
TEST(Command, KeptPointsRerunByteForByteUnderTheirOwnScheduleAndHoldOneRun) {
    namespace fs = std::filesystem;
    TempDir dir;
    // The base cycles to 48 h and then stays in constant light for 24 h;
    // point "dark" cycles to 72 h and ends in 24 h of darkness instead.
    dir.write("d.csv", "id,cycling_end,constant_light_length,final_dark_length,light_level\n"
                       "dark,72,0,24,1.5\nsame,48,24,0,0.75\n");
    const auto r = sweep({"run", "d.csv", "--base", base(), "--keep", "dark,same", "--out", "t.tsv"});
    ASSERT_EQ(r.exit_code, 0) << r.err;
    for (const char* id : {"dark", "same"}) {
        SCOPED_TRACE(id);
        const fs::path kept = fs::path("points") / id;
        const auto before = snapshot(kept);
        ASSERT_TRUE(before.count("tavrin03_b.vals") && before.count("Time")) << kept;
        // The program rerun in a copy of the folder rewrites every result file.
        const fs::path again = fs::path("again") / id;
        fs::create_directories(again);
        for (const auto& e : fs::directory_iterator(kept))
            if (e.path().filename().string().starts_with("tavrin03_b."))
                fs::copy_file(e.path(), again / e.path().filename());
        testing::ProgramOptions o;
        o.folder = again;
        const auto rerun = testing::run_program(VESSIMOR_BIN, o);
        EXPECT_EQ(rerun.exit_code, 0) << rerun.err;
        EXPECT_EQ(rerun.err, "");
        EXPECT_EQ(snapshot(again), before);
        // The analysis reads the point's own schedule from the folder.
        const analysis::FolderRun run = analysis::read_folder(kept);
        const Schedule schedule(run.description.environment_values);
        std::vector<std::string> names;
        for (const auto& seg : schedule.segments(0, schedule.tmax())) names.push_back(seg.name);
        EXPECT_EQ(names, std::string(id) == "dark" ? (std::vector<std::string>{"cycling", "final"})
                                                   : (std::vector<std::string>{"cycling", "constant"}));
        EXPECT_EQ(*run.description.value("light_level"), std::string(id) == "dark" ? 1.5 : 0.75);
    }
    // The base now records one output only: kept again, the folder loses the
    // other outputs' files.
    const fs::path small = dir.path() / "small";
    fs::create_directory(small);
    for (const auto& e : fs::directory_iterator(base())) fs::copy_file(e.path(), small / e.path().filename());
    dir.write("small/tavrin03_b.ops", "1\n");
    ASSERT_GT(snapshot("points/dark").size(), 12u);
    const auto r2 = sweep({"run", "d.csv", "--base", small.string(), "--keep", "dark", "--out", "t2.tsv"});
    ASSERT_EQ(r2.exit_code, 0) << r2.err;
    std::vector<std::string> names;
    for (const auto& [name, content] : snapshot("points/dark"))
        if (!name.starts_with("Integrated")) names.push_back(name);
    const std::vector<std::string> expected{"LD",
                                            "Time",
                                            "tavrin03_b.int",
                                            "tavrin03_b.ldt",
                                            "tavrin03_b.ops",
                                            "tavrin03_b.out",
                                            "tavrin03_b.prm",
                                            "tavrin03_b.sts",
                                            "tavrin03_b.vals",
                                            "transcript1",
                                            "transcript1Peaks",
                                            "transcript1Troughs"};
    EXPECT_EQ(names, expected);
    // Only the kept folders and the tables: no temporary left beside them.
    std::vector<std::string> points;
    for (const auto& e : fs::directory_iterator("points")) points.push_back(e.path().filename().string());
    std::sort(points.begin(), points.end());
    EXPECT_EQ(points, (std::vector<std::string>{"dark", "same"}));
    // A folder in the way that holds anything but a run's files is left
    // alone; one of a run's files only (of other outputs too) is replaced.
    const std::pair<std::vector<std::string>, const char*> in_the_way[] = {
        {{"sub/"}, "(it holds the folder sub)"},
        {{"Time", "transcript1", "thesis.tex"}, "(it holds thesis.tex, which is no file of a run)"},
        {{"Time", "notes"}, "(it holds notes, which is no file of a run)"},
        {{"Time", "tavrin03_b.vals", "transcript2Peaks", "IntegratedLtranscript1"}, nullptr},
    };
    for (const auto& [files, message] : in_the_way) {
        fs::remove_all("points2");
        fs::create_directories("points2/dark");
        for (const auto& f : files) {
            if (f.ends_with('/'))
                fs::create_directory("points2/dark/" + f);
            else
                std::ofstream("points2/dark/" + f) << "mine\n";
        }
        const auto r3 = sweep({"run", "d.csv", "--base", base(), "--keep", "dark", "--keep-dir", "points2",
                               "--out", "t3.tsv", "--quiet"});
        if (!message) {
            EXPECT_EQ(r3.exit_code, 0) << r3.err;
            EXPECT_EQ(slurp("points2/dark/Time"), slurp("points/dark/Time"));
            EXPECT_NE(slurp("points2/dark/tavrin03_b.vals"), "mine\n");
            continue;
        }
        EXPECT_EQ(r3.exit_code, 1);
        EXPECT_NE(
            r3.err.find(std::string("points2/dark: exists and is not a kept point's folder ") + message),
            std::string::npos)
            << r3.err;
        for (const auto& f : files) EXPECT_TRUE(fs::exists("points2/dark/" + f)) << f;
        if (!files.back().ends_with('/')) {
            EXPECT_EQ(slurp("points2/dark/" + files.back()), "mine\n");
        }
    }
}

TEST(Command, KilledChunkedSweepResumesWithNothingLostOrDoubled) {
    TempDir dir;
    // 3 chunks of 1000 points of a fraction of a millisecond each: a chunk
    // outlasts the table's first flush of rows (a tenth of a second).
    ASSERT_EQ(sweep({"grid", "light_level=0.5:2:100", "transcript1_removal_rate=*0.8:*1.2:30", "--base",
                     base(), "-o", "d.csv"})
                  .exit_code,
              0);
    auto chunk_args = [&](int k) {
        return std::vector<std::string>{"run",       "d.csv",
                                        "--base",    base(),
                                        "--threads", "1",
                                        "--chunk",   std::to_string(k) + "/3",
                                        "--out",     "part" + std::to_string(k) + ".tsv"};
    };
    auto chunk = [&](int k) { return sweep(chunk_args(k)); };
    ASSERT_EQ(chunk(1).exit_code, 0);
    const auto first = slurp("part1.tsv");
    // Chunk 2 killed once it has committed rows, however fast the machine.
    const pid_t pid = start_sweep(chunk_args(2));
    ASSERT_TRUE(wait_for_rows(pid, ".part2.tsv.partial")) << "chunk 2 ended before its first row";
    ASSERT_EQ(stop_after(pid, std::chrono::milliseconds(0), SIGKILL), SIGKILL)
        << "chunk 2 finished before it could be killed";
    EXPECT_FALSE(dir.exists("part2.tsv"));

    // The same commands again: chunk 1 is skipped, 2 and 3 run.
    const auto again = chunk(1);
    EXPECT_EQ(again.exit_code, 0);
    EXPECT_EQ(again.err,
              "vessimor-sweep: part1.tsv already holds the finished table of this sweep; nothing to run\n");
    EXPECT_EQ(slurp("part1.tsv"), first);
    const auto resumed = chunk(2);
    ASSERT_EQ(resumed.exit_code, 0) << resumed.err;
    EXPECT_TRUE(resumed.err.starts_with("vessimor-sweep: part2.tsv: resuming after the ")) << resumed.err;
    ASSERT_EQ(chunk(3).exit_code, 0);
    EXPECT_FALSE(dir.exists(".part2.tsv.partial")); // the killed run's rows are resumed and renamed

    // The chunks still to run, for the engines' recipes: none, every one
    // for other options, the one whose part is gone.
    auto pending = [&](std::vector<std::string> extra) {
        std::vector<std::string> a{"pending",  "d.csv", "--base",  base(),
                                   "--chunks", "3",     "--parts", "part{}.tsv"};
        a.insert(a.end(), extra.begin(), extra.end());
        const auto r = sweep(a);
        EXPECT_EQ(r.exit_code, 0) << r.err;
        return r.out;
    };
    EXPECT_EQ(pending({}), "");
    EXPECT_EQ(pending({"--reltol", "1e-3"}), "1\n2\n3\n");
    EXPECT_EQ(pending({"--keep", "2500"}), "3\n");
    std::filesystem::copy_file("part2.tsv", "saved.tsv");
    std::filesystem::remove("part2.tsv");
    EXPECT_EQ(pending({}), "2\n");
    std::filesystem::rename("saved.tsv", "part2.tsv");

    const auto merged = sweep({"merge", "part3.tsv", "part1.tsv", "part2.tsv", "--out", "merged.tsv"});
    ASSERT_EQ(merged.exit_code, 0) << merged.err;
    ASSERT_EQ(sweep({"run", "d.csv", "--base", base(), "--threads", "8", "--out", "whole.tsv"}).exit_code, 0);
    EXPECT_EQ(slurp("merged.tsv"), slurp("whole.tsv"));
    EXPECT_EQ(read_table("merged.tsv").rows.size(), 3000u);

    const auto refused = sweep({"merge", "part3.tsv", "part1.tsv", "--out", "m2.tsv"});
    EXPECT_EQ(refused.exit_code, 1);
    EXPECT_EQ(refused.err, "vessimor-sweep: merge: 1 of 3 chunks missing: 2\n");
    EXPECT_FALSE(dir.exists("m2.tsv"));

    // One point of chunk 3 edited: only chunk 3 is pending and runs; the
    // untouched parts merge with it into the whole run's table.
    std::string design = slurp("d.csv");
    design.replace(design.rfind(',', design.size() - 2) + 1, std::string::npos, "0.25\n");
    std::ofstream("d.csv", std::ios::binary) << design;
    EXPECT_EQ(pending({}), "3\n");
    EXPECT_EQ(chunk(1).err,
              "vessimor-sweep: part1.tsv already holds the finished table of this sweep; nothing to run\n");
    ASSERT_EQ(chunk(3).exit_code, 0);
    EXPECT_EQ(pending({}), "");
    ASSERT_EQ(sweep({"merge", "part1.tsv", "part2.tsv", "part3.tsv", "--out", "merged.tsv"}).exit_code, 0);
    ASSERT_EQ(sweep({"run", "d.csv", "--base", base(), "--threads", "8", "--out", "whole.tsv"}).exit_code, 0);
    EXPECT_EQ(slurp("merged.tsv"), slurp("whole.tsv"));
    EXPECT_NE(slurp("whole.tsv").find("\t0.25\tok\t"), std::string::npos);
}

TEST(Command, OutputsToDevicesAreWrittenInPlaceNeverReplaced) {
    TempDir dir;
    write_design_of(3);
    for (const char* device : {"/dev/null", "/dev/stdout"}) {
        SCOPED_TRACE(device);
        const auto r = sweep({"run", "d.csv", "--base", base(), "--out", device, "--quiet"});
        EXPECT_EQ(r.exit_code, 0) << r.err;
        if (std::string(device) == "/dev/stdout") {
            EXPECT_TRUE(r.out.starts_with("# vessimor-sweep table")) << r.out;
            EXPECT_NE(r.out.find("\n# end: rows 3, content fnv1a64="), std::string::npos) << r.out;
        }
        EXPECT_EQ(sweep({"grid", "light_level=1:2:3", "--base", base(), "-o", device}).exit_code, 0);
    }
    const auto full = sweep({"run", "d.csv", "--base", base(), "--out", "/dev/full", "--quiet"});
    EXPECT_EQ(full.exit_code, 1);
    EXPECT_EQ(full.err, "vessimor-sweep: cannot write '/dev/full': No space left on device\n");
    const auto prc = sweep({"prc", "--base", base(), "--ct", "0:12:2", "--out", "/dev/null", "--quiet"});
    EXPECT_EQ(prc.exit_code, 0) << prc.err;
    EXPECT_TRUE(is_char_device("/dev/null"));
    EXPECT_TRUE(is_char_device("/dev/full"));
    EXPECT_EQ(entries(dir.path()), std::vector<std::string>{"d.csv"});
}

// A one-process sweep killed with SIGKILL at random moments, each time run
// again: every rerun goes on after the rows committed before, and the
// finished table is that of a run without a break, byte for byte.
TEST(Command, SweepKilledAtRandomMomentsResumesByRowToTheSameTable) {
    TempDir dir;
    write_design_of(700);
    const std::vector<std::string> args{"run",       "d.csv", "--base",  base(),
                                        "--threads", "1",     "--quiet", "--out"};
    auto with_out = [&](const std::string& out) {
        auto a = args;
        a.push_back(out);
        return a;
    };
    const auto started = std::chrono::steady_clock::now();
    ASSERT_EQ(sweep(with_out("whole.tsv")).exit_code, 0);
    const auto took =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started);
    const std::string whole = slurp("whole.tsv");
    const auto seed = std::random_device{}();
    SCOPED_TRACE("seed " + std::to_string(seed));
    std::mt19937 random(seed);
    std::size_t committed = 0, kills = 0;
    // The kill comes up to `cap` after the first committed row (at once for
    // a rerun that resumes after rows). A first run that ends before its
    // kill (the machine got faster than when the uninterrupted run was
    // timed) is thrown away and tried again with half the cap.
    int cap = static_cast<int>(took.count()) / 3;
    for (int attempt = 0; attempt < 12 && kills < 5; ++attempt) {
        const pid_t pid = start_sweep(with_out("t.tsv"));
        const bool killed =
            wait_for_rows(pid, ".t.tsv.partial") &&
            stop_after(pid, std::chrono::milliseconds(std::uniform_int_distribution<int>(0, cap)(random)),
                       SIGKILL) == SIGKILL &&
            !dir.exists("t.tsv"); // a kill after the table's rename finds a finished run
        if (!killed) {
            if (kills > 0) break;
            std::filesystem::remove("t.tsv");
            std::filesystem::remove(".t.tsv.partial");
            cap /= 2;
            continue;
        }
        ++kills;
        // No table yet; the rows so far are whole rows of the table in
        // design order (the last perhaps torn), none lost or doubled.
        EXPECT_FALSE(dir.exists("t.tsv"));
        const std::string rows = slurp(".t.tsv.partial");
        EXPECT_EQ(whole.compare(0, rows.size(), rows), 0) << "the rows are not a prefix of the table";
        const std::size_t lines = static_cast<std::size_t>(std::count(rows.begin(), rows.end(), '\n'));
        EXPECT_GE(lines, committed) << "rows committed before were lost";
        committed = lines;
    }
    const auto last = sweep(with_out("t.tsv"));
    ASSERT_EQ(last.exit_code, 0) << last.err;
    EXPECT_EQ(slurp("t.tsv"), whole);
    EXPECT_EQ(entries(dir.path()), (std::vector<std::string>{"d.csv", "t.tsv", "whole.tsv"}));
    EXPECT_GE(kills, 1u) << "the sweep finished before it was killed";
    EXPECT_GT(committed, 0u) << "no kill came after a committed row";
}

// SIGTERM, SIGINT and SIGHUP stop the sweep with its rows so far kept for
// the rerun, and no temporary file left; it says how many rows are kept
// and how to resume, and the rerun says it resumes before it runs.
TEST(Command, SweepStoppedBySignalLeavesOnlyItsCommittedRows) {
    TempDir dir;
    TempDir logs(false);
    const std::string err = (logs.path() / "err.txt").string();
    write_design_of(1200); // each of the three runs outlasts its signal
    const std::vector<std::string> args{"run",     "d.csv", "--base", base(),   "--threads", "1",
                                        "--quiet", "--out", "t.tsv",  "--keep", "p0,p1199"};
    for (int sig : {SIGTERM, SIGINT, SIGHUP}) {
        SCOPED_TRACE(sig);
        const std::size_t before = slurp(".t.tsv.partial").size();
        const pid_t pid = start_sweep(args, err);
        ASSERT_TRUE(wait_for_rows(pid, ".t.tsv.partial", before)) << "the sweep ended before its first row";
        ASSERT_EQ(stop_after(pid, std::chrono::milliseconds(20), sig), sig);
        EXPECT_EQ(entries(dir.path()), (std::vector<std::string>{".t.tsv.partial", "d.csv", "points"}));
        const std::string said = slurp(err), partial = slurp(".t.tsv.partial");
        const std::string tail = " rows kept in .t.tsv.partial; rerun the same command to resume\n";
        ASSERT_TRUE(said.starts_with("vessimor-sweep: ") && said.ends_with(tail)) << said;
        const std::size_t kept = std::stoul(said.substr(16));
        const std::size_t header = partial.find("\nid\t");
        const std::string rows = partial.substr(partial.find('\n', header + 1) + 1);
        EXPECT_GE(static_cast<std::size_t>(std::count(rows.begin(), rows.end(), '\n')), kept) << said;
        EXPECT_GT(kept, 0u);
        for (const auto& e : std::filesystem::recursive_directory_iterator("points"))
            EXPECT_EQ(e.path().filename().string().find(".part"), std::string::npos) << e.path();
    }
    const auto r =
        sweep({"run", "d.csv", "--base", base(), "--threads", "1", "--out", "t.tsv", "--keep", "p0,p1199"});
    ASSERT_EQ(r.exit_code, 0) << r.err;
    EXPECT_TRUE(r.err.starts_with("vessimor-sweep: t.tsv: resuming after the ")) << r.err;
    EXPECT_EQ(read_table("t.tsv").rows.size(), 1200u);
    EXPECT_TRUE(dir.exists("points/p0/Time"));
    EXPECT_TRUE(dir.exists("points/p1199/Time"));
    EXPECT_EQ(entries(dir.path()), (std::vector<std::string>{"d.csv", "points", "t.tsv"}));
}

// Rows an interrupted run kept are never thrown away silently: a rerun
// with other options, design or base stops, naming what differs and the
// two ways on, and leaves them; --restart discards them.
TEST(Command, AResumeUnderOtherSettingsStopsNamingWhatDiffers) {
    TempDir dir;
    write_design_of(1200);
    const std::vector<std::string> args{"run", "d.csv",   "--base", base(), "--threads",
                                        "1",   "--quiet", "--out",  "t.tsv"};
    const pid_t pid = start_sweep(args);
    ASSERT_TRUE(wait_for_rows(pid, ".t.tsv.partial")) << "the sweep ended before its first row";
    ASSERT_EQ(stop_after(pid, std::chrono::milliseconds(20), SIGTERM), SIGTERM);
    const std::string partial = slurp(".t.tsv.partial");
    write_design_of(1200, "e.csv");
    dir.write("e.csv", slurp("e.csv") + "extra,2\n");
    struct Case {
        std::vector<std::string> change;
        const char* differs;
    };
    const Case cases[] = {
        {{"--reltol", "1e-3"},
         "('solver: reltol=0.01 abstol=0.001 maxstep=1' (now 'solver: reltol=0.001 abstol=0.001 maxstep=1')"},
        {{"--max-steps", "5000"},
         "'budgets: max-steps=10000000 point-timeout=600 s' (now 'budgets: max-steps=5000"},
        {{"e.csv"}, "'design-hash: fnv1a64="},
    };
    for (const auto& c : cases) {
        std::vector<std::string> a = args;
        if (c.change[0] == "e.csv")
            a[1] = "e.csv";
        else
            a.insert(a.end(), c.change.begin(), c.change.end());
        const auto r = sweep(a);
        EXPECT_EQ(r.exit_code, 1) << r.err;
        EXPECT_TRUE(r.err.starts_with("vessimor-sweep: t.tsv: the ")) << r.err;
        EXPECT_NE(r.err.find(" rows kept in .t.tsv.partial were made with other options, design or base ("),
                  std::string::npos)
            << r.err;
        EXPECT_NE(r.err.find(c.differs), std::string::npos) << r.err;
        EXPECT_TRUE(r.err.ends_with("); rerun with the same options, design and base to resume them, or give "
                                    "--restart to discard them\n"))
            << r.err;
        EXPECT_EQ(slurp(".t.tsv.partial"), partial);
        EXPECT_FALSE(dir.exists("t.tsv"));
    }
    std::vector<std::string> restart = args;
    restart.insert(restart.end(), {"--reltol", "1e-3", "--restart"});
    ASSERT_EQ(sweep(restart).exit_code, 0);
    restart[8] = "fresh.tsv";
    ASSERT_EQ(sweep(restart).exit_code, 0);
    EXPECT_EQ(slurp("t.tsv"), slurp("fresh.tsv"));
}

// The working directory named by its absolute path, as the workflow
// recipes name their default base, is the working directory: a folder of
// nothing but the design runs the bundled example, as with no --base.
TEST(Command, TheWorkingDirectoryByItsPathIsTheDefaultBase) {
    TempDir dir;
    write_design_of(2);
    ASSERT_EQ(sweep({"run", "d.csv", "--quiet", "--out", "plain.tsv"}).exit_code, 0);
    const auto r = sweep({"run", "d.csv", "--quiet", "--out", "named.tsv", "--base",
                          std::filesystem::current_path().string()});
    ASSERT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(slurp("named.tsv"), slurp("plain.tsv"));
}

// A file at the table's name that no program of ours wrote (notes, another
// tool's table) is neither overwritten nor read as rows of other options:
// the sweep stops naming it; --restart replaces it.
TEST(Command, AFileThatIsNoTableAtTheTablesNameIsLeftAsItIs) {
    TempDir dir;
    write_design_of(3);
    const std::string notes = "my notes on this sweep\nsecond line\n";
    dir.write("notes.tsv", notes);
    std::vector<std::string> args{"run", "d.csv", "--base", base(), "--quiet", "--out", "notes.tsv"};
    const auto r = sweep(args);
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_EQ(r.err,
              "vessimor-sweep: notes.tsv: is there and not a table of these programs (its first line is "
              "'my notes on this sweep'): write the table elsewhere, or give --restart to replace it\n");
    EXPECT_EQ(slurp("notes.tsv"), notes);
    EXPECT_FALSE(dir.exists(".notes.tsv.partial"));
    args.push_back("--restart");
    ASSERT_EQ(sweep(args).exit_code, 0);
    EXPECT_EQ(read_table("notes.tsv").rows.size(), 3u);
}

// Two sweeps writing one table at once, started at several offsets: the
// second refuses at once, naming the first's process, and the table is
// the first's whole, never a mixture.
TEST(Command, TwoSweepsOnOneTableTheSecondRefusesAtOnce) {
    TempDir dir;
    // Designs long enough that the first sweep still runs when the second
    // starts at the largest offset.
    write_design_of(1500, "a.csv");
    {
        std::ofstream out("b.csv");
        out << "id,light_level\n";
        for (int p = 0; p < 1500; ++p) out << "q" << p << "," << 2 + p * 0.001 << "\n";
    }
    auto run = [&](const char* design, const char* out) {
        return sweep({"run", design, "--base", base(), "--threads", "1", "--quiet", "--out", out});
    };
    ASSERT_EQ(run("a.csv", "a.tsv").exit_code, 0);
    ASSERT_EQ(run("b.csv", "b.tsv").exit_code, 0);
    for (int offset : {0, 5, 40, 150}) {
        SCOPED_TRACE("offset " + std::to_string(offset) + " ms");
        std::filesystem::remove("t.tsv");
        ProgramResult first, second;
        std::thread one([&] { first = run("a.csv", "t.tsv"); });
        std::this_thread::sleep_for(std::chrono::milliseconds(offset));
        std::thread two([&] { second = run("b.csv", "t.tsv"); });
        one.join();
        two.join();
        ASSERT_NE(first.exit_code == 0, second.exit_code == 0) << first.err << second.err;
        const ProgramResult& refused = first.exit_code == 0 ? second : first;
        EXPECT_EQ(refused.exit_code, 1);
        EXPECT_TRUE(refused.err.starts_with("vessimor-sweep: t.tsv: another process (pid ")) << refused.err;
        EXPECT_NE(refused.err.find(") is writing this table"), std::string::npos) << refused.err;
        EXPECT_EQ(slurp("t.tsv"), slurp(first.exit_code == 0 ? "a.tsv" : "b.tsv"));
        EXPECT_EQ(entries(dir.path()),
                  (std::vector<std::string>{"a.csv", "a.tsv", "b.csv", "b.tsv", "t.tsv"}));
    }
}

} // namespace
} // namespace vess::sweep
