// vessimor-clock as a user runs it: on a folder the program has just run
// in, and on folders whose results are missing, cut, stale or from a run
// that did not finish.
#include "tests/support/run_program.hpp"
#include "tests/support/temp_dir.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>

namespace {

namespace fs = std::filesystem;
using vess::testing::ProgramResult;
using vess::testing::run_program;

// The example as it stands in the source tree, the path set at build time by VESSIMOR_SOURCE_DIR.
// RunFolder copies from here and spoils the copies, so the tests leave the originals unchanged.
const fs::path kExample = fs::path(VESSIMOR_SOURCE_DIR) / "examples" / "tavrin03_b";

// A folder with the example's description, run by the program.
class RunFolder {
public:
    RunFolder() : dir_(false) {
        // The loop does not descend into subfolders, and copy_file throws on a folder, so the
        // example must consist of plain files.
        for (const auto& e : fs::directory_iterator(kExample))
            fs::copy_file(e.path(), dir_.path() / e.path().filename());
        // The description clearly before the results.
        const auto past = fs::file_time_type::clock::now() - std::chrono::hours(1);
        // Without this the copies could be about as young as the results, and the age checks of
        // vessimor-clock would hang on the clock's resolution. An hour also leaves room for
        // touch() to set a result 60 s back and still have it newer than the description.
        for (const auto& e : fs::directory_iterator(dir_.path())) fs::last_write_time(e.path(), past);
        vess::testing::ProgramOptions o;
        o.folder = dir_.path();
        const ProgramResult r = run_program(VESSIMOR_BIN, o);
        // EXPECT and not ASSERT, because a fatal assertion cannot be used in a constructor. After
        // a failed run the test goes on, so this failure is the one to read first.
        EXPECT_EQ(r.exit_code, 0) << r.err;
    }
    const fs::path& path() const { return dir_.path(); }
    // Runs vessimor-clock with the run folder as its folder, so names in `args` such as "ts.csv"
    // or "../NAME" count from there. The exit code is left to the caller, since many tests expect
    // a failure.
    ProgramResult clock(std::vector<std::string> args) const {
        vess::testing::ProgramOptions o;
        o.folder = dir_.path();
        o.args = std::move(args);
        return run_program(VESSIMOR_CLOCK_BIN, o);
    }
    // Sets the file's time relative to now, not to the time it had: +60 s makes it newer than the
    // results just written, -60 s older than them but still about 59 minutes newer than the
    // description. The file must exist, or last_write_time throws.
    void touch(const std::string& name, std::chrono::seconds shift) const {
        fs::last_write_time(dir_.path() / name, fs::file_time_type::clock::now() + shift);
    }
    // Line breaks are dropped, and a file that cannot be opened gives an empty list instead of an
    // error. Index i here is line i + 1 in the program's messages.
    std::vector<std::string> lines(const std::string& name) const {
        std::ifstream in(dir_.path() / name);
        std::vector<std::string> out;
        for (std::string l; std::getline(in, l);) out.push_back(l);
        return out;
    }
    // Replaces the content but keeps the file's time, so that a case spoils one thing at a time:
    // with a fresh time the edited output would be newer than Time and be refused for that
    // instead. The file must already exist, because its time is read first.
    void write_lines(const std::string& name, const std::vector<std::string>& lines) const {
        const auto stamp = fs::last_write_time(dir_.path() / name);
        std::ofstream out(dir_.path() / name, std::ios::trunc);
        for (const auto& l : lines) out << l << '\n';
        // Closed before the time is put back; a write still buffered would otherwise reach the
        // file afterwards and renew its time.
        out.close();
        fs::last_write_time(dir_.path() / name, stamp);
    }

private:
    vess::testing::TempDir dir_;
};

// Cells of one line, empty ones included. An empty string gives no cells at all, not one empty
// cell.
std::vector<std::string> split(const std::string& s, char sep) {
    std::vector<std::string> out;
    std::string cell;
    std::istringstream in(s);
    while (std::getline(in, cell, sep)) out.push_back(cell);
    // getline reports nothing after a final separator, so "a\t\t" yields "a" and "" and needs this
    // third, empty cell. Without it a row that ends in an empty cell would come out one short of
    // the header.
    if (!s.empty() && s.back() == sep) out.push_back("");
    return out;
}

// A final line break adds no extra empty line, so the size is the number of lines printed.
std::vector<std::string> text_lines(const std::string& s) {
    std::vector<std::string> out;
    std::istringstream in(s);
    for (std::string l; std::getline(in, l);) out.push_back(l);
    return out;
}

// Checks the three output forms on one run: the aligned table by its size and first row, the
// tab-separated one by its columns and classes, and JSON against the tab-separated cells.
TEST(ClockCommand, TablesOfTheExample) {
    const RunFolder run;
    const ProgramResult table = run.clock({});
    ASSERT_EQ(table.exit_code, 0) << table.err;
    EXPECT_EQ(table.err, "");
    auto rows = text_lines(table.out);
    ASSERT_EQ(rows.size(), 1 + 8 * 3u); // header, 8 outputs x 3 phases
    // rfind(text, 0) can match at position 0 alone, so this asks whether the line starts with the
    // text. The other tests use the same form.
    EXPECT_EQ(rows[0].rfind("output", 0), 0u);
    EXPECT_NE(rows[1].find("transcript1"), std::string::npos);
    EXPECT_NE(rows[1].find("limit-cycle"), std::string::npos);

    const ProgramResult tsv = run.clock({"--tsv"});
    ASSERT_EQ(tsv.exit_code, 0) << tsv.err;
    rows = text_lines(tsv.out);
    ASSERT_EQ(rows.size(), 1 + 8 * 3u);
    const auto header = split(rows[0], '\t');
    // These names must lead the header in this order, since cells are picked by position below (1
    // is segment, 12 class, 13 entrained). Further columns may follow; a shorter header makes at()
    // throw.
    const std::vector<std::string> required{"output",
                                            "segment",
                                            "start_h",
                                            "end_h",
                                            "cycles",
                                            "period_h",
                                            "period_sd_h",
                                            "ls_period_h",
                                            "peak_phase_h",
                                            "amplitude",
                                            "relative_amplitude",
                                            "damping",
                                            "class",
                                            "entrained"};
    for (std::size_t i = 0; i < required.size(); ++i) EXPECT_EQ(header.at(i), required[i]);
    // Counts rows per phase. Comparing the whole map afterwards also rules out a phase of any
    // other name, which three separate counts would miss.
    std::map<std::string, int> segments;
    for (std::size_t r = 1; r < rows.size(); ++r) {
        const auto cells = split(rows[r], '\t');
        // Fatal, because the fixed positions read next would lie outside a row that is too short.
        ASSERT_EQ(cells.size(), header.size()) << rows[r];
        segments[cells[1]]++;
        // Entrainment is a figure of the cycling phase only, and the
        // example's 9 cycles after the first are too few to judge it.
        EXPECT_EQ(cells[13], "") << rows[r];
        if (cells[1] == "cycling") {
            EXPECT_EQ(cells[12], "limit-cycle") << rows[r];
        }
    }
    EXPECT_EQ(segments, (std::map<std::string, int>{{"constant", 8}, {"cycling", 8}, {"final", 8}}));

    const ProgramResult json = run.clock({"--json"});
    ASSERT_EQ(json.exit_code, 0) << json.err;
    const auto j = nlohmann::json::parse(json.out);
    // One figure per table row without the header: 8 outputs x 3 phases.
    ASSERT_EQ(j["figures"].size(), 24u);
    // The same cells: empty in the table, null in JSON.
    for (std::size_t r = 0; r < 24; ++r) {
        const auto cells = split(rows[r + 1], '\t');
        for (std::size_t c = 0; c < header.size(); ++c)
            EXPECT_EQ(cells[c].empty(), j["figures"][r][header[c]].is_null()) << header[c] << " row " << r;
    }
}

TEST(ClockCommand, HelpVersionAndBadOptions) {
    const RunFolder run;
    const ProgramResult help = run.clock({"--help"});
    EXPECT_EQ(help.exit_code, 0);
    EXPECT_NE(help.out.find("--tsv"), std::string::npos);
    EXPECT_NE(help.out.find("export"), std::string::npos);
    const ProgramResult version = run.clock({"--version"});
    EXPECT_EQ(version.exit_code, 0);
    EXPECT_EQ(version.out.rfind("vessimor-clock ", 0), 0u);
    // Options that exclude each other, a value out of range, an unknown option, an export without
    // its kind, an unknown layout and a negative step. Each must fail with a message and nothing
    // on standard output, so that a pipe gets no half-made table.
    for (const std::vector<std::string>& bad :
         std::vector<std::vector<std::string>>{{"--tsv", "--json"},
                                               {"--prominence", "2"},
                                               {"--bogus"},
                                               {"export"},
                                               {"export", "timecourse", "--layout", "diagonal"},
                                               {"export", "timecourse", "--every", "-1"}}) {
        const ProgramResult r = run.clock(bad);
        EXPECT_NE(r.exit_code, 0) << bad[0];
        EXPECT_EQ(r.out, "") << bad[0];
        EXPECT_NE(r.err, "") << bad[0];
    }
    // Values that are no number of their kind are refused with the option
    // named, as command-line mistakes (exit 2).
    const std::pair<std::vector<std::string>, const char*> values[] = {
        {{"--prominence", "nan"}, "--prominence: expected a fraction from 0 to 1, found 'nan'"},
        {{"--prominence", "-0.1"}, "--prominence: expected a fraction from 0 to 1, found '-0.1'"},
        {{"export", "timecourse", "--from", "nan"}, "--from: expected a number of hours, found 'nan'"},
        {{"export", "timecourse", "--to", "inf"}, "--to: expected a number of hours, found 'inf'"},
    };
    // The folder holds a good run, so the refusal can come from the option's value alone. "nan"
    // matters here because it compares false with both bounds and would slip through a plain check
    // for too small or too large.
    for (const auto& [args, message] : values) {
        const ProgramResult r = run.clock(args);
        EXPECT_EQ(r.exit_code, 2) << message;
        EXPECT_EQ(r.out, "");
        EXPECT_NE(r.err.find(message), std::string::npos) << r.err;
    }
}

TEST(ClockCommand, ExportsToFiles) {
    const RunFolder run;
    // With -o the table goes to the file and standard output stays empty. The relative name ends
    // up in the run folder, where lines() reads it.
    ProgramResult r = run.clock({"export", "timecourse", "--every", "1", "-o", "ts.csv"});
    ASSERT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(r.out, "");
    const auto ts = run.lines("ts.csv");
    EXPECT_EQ(ts.at(0).rfind("time_h,light,transcript1,", 0), 0u);
    // Both ends count: hours 0 to 432 are 433 points, plus the header.
    EXPECT_EQ(ts.size(), 1 + 433u); // 0, 1, ... up to 432
    // The run's start: the description's initial state (transcript1 is
    // the first state) in the light of t = 0.
    EXPECT_EQ(ts.at(1).rfind("0,1,2.19042,", 0), 0u) << ts.at(1);
    r = run.clock({"export", "timecourse", "--every", "2", "--from", "0"});
    ASSERT_EQ(r.exit_code, 0) << r.err;
    // Takes the first ten characters after the header's line break, which are time 0, light 1 and
    // the start of transcript1's initial value. An explicit --from 0 must keep the starting point,
    // and so must the short range up to 0.1 h below.
    EXPECT_EQ(r.out.substr(r.out.find('\n') + 1, 10), "0,1,2.1904");
    r = run.clock({"export", "timecourse", "--to", "0.1"});
    ASSERT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(r.out.substr(r.out.find('\n') + 1, 10), "0,1,2.1904");
    r = run.clock({"export", "integrals", "-o", "integrals.csv"});
    ASSERT_EQ(r.exit_code, 0) << r.err;
    const auto in = run.lines("integrals.csv");
    EXPECT_EQ(in.at(0), "state,interval,start_h,end_h,value");
    // 11 light and 11 dark intervals make 22 per state, so 88 rows and the header.
    EXPECT_EQ(in.size(), 1 + 4 * 22u); // four states, 11 light and 11 dark intervals
    EXPECT_EQ(in.at(1).rfind("transcript1,light,", 0), 0u);
    // Both exports have finished by now, so no partial file with ".part" in its name may be left
    // beside them.
    for (const auto& e : fs::directory_iterator(run.path()))
        EXPECT_EQ(e.path().filename().string().find(".part"), std::string::npos) << e.path();
    // An error leaves no file behind.
    r = run.clock({"export", "timecourse", "--from", "500", "-o", "none.csv"});
    // The run ends at 432 h, so a start at 500 h selects nothing and must be refused without
    // creating the target.
    EXPECT_NE(r.exit_code, 0);
    EXPECT_FALSE(fs::exists(run.path() / "none.csv"));
}

TEST(ClockCommand, MissingCutStaleOrUnfinishedResults) {
    using namespace std::chrono_literals;
    // One way to break a good run: `spoil` changes the folder, then the command runs with `args`,
    // and each piece of `expected` must occur in its message. Pieces are used where the full text
    // holds temporary names or figures not worth fixing. Empty `args` asks for the plain table.
    struct Case {
        const char* what;
        std::function<void(const RunFolder&)> spoil;
        std::vector<std::string> expected; // pieces of the message
        std::vector<std::string> args;
    };
    // Cases with an empty `spoil` are wrong through their arguments alone. For the exports too
    // long to hold, 432 h in steps of 1e-9 h would be 4.32e11 points against the limit of 10^8, so
    // the refusal has to come before the points are made.
    const std::vector<Case> cases{
        {"no Time", [](const RunFolder& f) { fs::remove(f.path() / "Time"); }, {"Time", "missing"}, {}},
        {"no such folder", [](const RunFolder&) {}, {"nowhere", "no such folder"}, {"nowhere"}},
        // Results beside description files of another name, likely the
        // run's own: refused, the files named, not read as the example's.
        {"results beside a misnamed description",
         [](const RunFolder& f) {
             // The seven files of the description. Their content stays intact and the results stay
             // in place; just the name no longer fits.
             for (const char* ext : {"sts", "prm", "ldt", "out", "vals", "int", "ops"})
                 fs::rename(f.path() / (std::string("tavrin03_b.") + ext),
                            f.path() / (std::string("old.") + ext));
         },
         {": holds none of the description files", "found old.", "name no folder"},
         {"@"}},
        {"an output cut short",
         [](const RunFolder& f) {
             // One value fewer than before, while Time keeps its length, so the two no longer
             // match.
             auto l = f.lines("transcript2");
             l.pop_back();
             f.write_lines("transcript2", l);
         },
         {"transcript2", "holds"},
         {}},
        {"description changed after the run",
         [](const RunFolder& f) { f.touch("tavrin03_b.vals", 60s); },
         {"older than", "tavrin03_b.vals", "stale"},
         {}},
        {"partial file of a run that stopped",
         [](const RunFolder& f) { std::ofstream(f.path() / ".transcript1.part4242-3") << "1.0\n"; },
         {".transcript1.part4242-3", "did not finish"},
         {}},
        {"an output from a later run that failed",
         [](const RunFolder& f) { f.touch("transcript3", 60s); },
         {"transcript3", "newer than", "Time"},
         {}},
        {"integrals left from an earlier run",
         [](const RunFolder& f) { f.touch("IntegratedLtranscript1", -60s); },
         {"IntegratedLtranscript1", "earlier run"},
         {"export", "integrals"}},
        {"run stopped before its end",
         [](const RunFolder& f) {
             // The same five lines go from each of these files, so their lengths stay in step and
             // the cut shows only in where Time ends compared with tmax. Leaving an output out of
             // this list would turn the case into that of an output cut short.
             for (const char* name :
                  {"Time", "LD", "transcript1", "transcript2", "transcript3", "activator", "transcript4",
                   "transcript3_production", "transcript4_production", "activator_binding"}) {
                 auto l = f.lines(name);
                 // Needs files of at least five lines; the unsigned difference would wrap round on
                 // a shorter one.
                 l.resize(l.size() - 5);
                 f.write_lines(name, l);
             }
         },
         {"Time", "ends at", "tmax = 432"},
         {"--tsv"}},
        {"an infinite value in an output",
         [](const RunFolder& f) {
             auto l = f.lines("transcript1");
             // Index 9 is the tenth line, hence "transcript1:10" in the message. The text "inf"
             // can be read as a number, so this tests the check for finite values and not the
             // reading of digits.
             l.at(9) = "inf";
             f.write_lines("transcript1", l);
         },
         {"transcript1:10: expected a finite number, found inf"},
         {}},
        {"a peak after the run's end",
         [](const RunFolder& f) {
             auto l = f.lines("transcript1Peaks");
             // A well-formed, finite pair whose time alone is wrong: 99999 h against a run of 0 to
             // 432 h.
             l.at(1) = "99999.000000 4.0";
             f.write_lines("transcript1Peaks", l);
         },
         {"transcript1Peaks:2: the time 99999 h lies outside the run's 0 to 432 h"},
         {}},
        {"nan in a trough",
         [](const RunFolder& f) {
             auto l = f.lines("transcript2Troughs");
             // The message shows the pair as read and printed again, so "nan 1.0" here is "nan 1"
             // there.
             l.at(0) = "nan 1.0";
             f.write_lines("transcript2Troughs", l);
         },
         {"transcript2Troughs:1: expected a finite time and value, found nan 1"},
         {}},
        {"nan in Time",
         [](const RunFolder& f) {
             auto l = f.lines("Time");
             l.at(2) = "nan";
             f.write_lines("Time", l);
         },
         {"Time:3: expected a finite number, found nan"},
         {"--json"}},
        {"an export over a file it reads",
         [](const RunFolder&) {},
         {"Time: is also an input of this command"},
         {"export", "timecourse", "-o", "Time"}},
        {"a table over the description",
         [](const RunFolder&) {},
         {"tavrin03_b.ops: is also an input"},
         {"--tsv", "-o", "tavrin03_b.ops"}},
        {"a full device",
         [](const RunFolder&) {},
         {"cannot write '/dev/full': No space left on device"},
         {"export", "integrals", "-o", "/dev/full"}},
        {"a folder name one letter short, beside the run",
         [](const RunFolder&) {},
         {"no such folder; did you mean ../", "? (expected the folder of a finished run)"},
         {"@-"}},
        {"an export too long to hold",
         [](const RunFolder&) {},
         {"--every 1e-09: ", " time points, a table of about 4", " GB; at most 10^8 time points"},
         {"export", "timecourse", "--every", "1e-9"}},
        {"an export of more points than the size's digits hold",
         [](const RunFolder&) {},
         {"--every 1e-300: ", " time points, a table of about 4.32e+295 GB; at most 10^8 time points"},
         {"export", "timecourse", "--every", "1e-300"}},
        {"a file where the run's folder should be",
         [](const RunFolder&) {},
         {"/Time: not a folder (expected the folder of a finished run)"},
         {"@/Time"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // A fresh run for each case, since `spoil` damages the folder for good; the cases
        // therefore do not depend on their order.
        const RunFolder run;
        c.spoil(run);
        // A copy, because the table of cases is const and the folder's name is not known until
        // `run` exists.
        std::vector<std::string> args = c.args;
        for (auto& a : args) { // "@": the run folder by name, from its parent; "@-" without its last letter;
                               // "@/Time" its Time file
            const std::string name = run.path().filename().string();
            // A replaced argument begins with "../" and so matches none of the tests after it.
            // With a folder named "abcd", "@" becomes "../abcd", "@-" becomes "../abc" and
            // "@/Time" becomes "../abcd/Time".
            if (a == "@") a = "../" + name;
            if (a == "@-") a = "../" + name.substr(0, name.size() - 1);
            if (a == "@/Time") a = "../" + name + "/Time";
        }
        const ProgramResult r = run.clock(args);
        EXPECT_NE(r.exit_code, 0);
        EXPECT_EQ(r.out, "");
        for (const std::string& piece : c.expected) EXPECT_NE(r.err.find(piece), std::string::npos) << r.err;
        // Exactly one line break: the user gets a single message, not a chain of errors that
        // follow from the first, and all the pieces found above stand in that one line.
        EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
    }
}

// A run of the bundled example in an empty folder leaves results and no
// description: named, the folder is analysed as the run was made, every
// description file from the search path.
TEST(ClockCommand, NamedResultsFolderWithoutItsDescription) {
    const RunFolder run;
    // The reference, taken while the description still lies beside the results.
    const ProgramResult inside = run.clock({"--tsv"});
    ASSERT_EQ(inside.exit_code, 0) << inside.err;
    // Leaves the results untouched, so any difference in the second output must come from where
    // the description is found.
    for (const char* ext : {"sts", "prm", "ldt", "out", "vals", "int", "ops"})
        fs::remove(run.path() / (std::string("tavrin03_b.") + ext));
    const ProgramResult named = run.clock({"../" + run.path().filename().string(), "--tsv"});
    ASSERT_EQ(named.exit_code, 0) << named.err;
    // Compared as whole texts: the figures, their order and anything said on standard error must
    // be the same either way.
    EXPECT_EQ(named.out, inside.out);
    EXPECT_EQ(named.err, inside.err);
}

} // namespace
