// vessimor-fit as a user runs it: bad inputs, chunked starts on GNU
// parallel joined by vessimor-sweep merge, the best fit's folder run by
// vessimor.
#include "fit/command.hpp"
#include "fit/problem.hpp"
#include "sweep/clock_figures.hpp"
#include "sweep/experiments.hpp"
#include "sweep/table.hpp"
#include "tests/fit/fit_fixture.hpp"
#include "tests/support/run_program.hpp"
#include "tests/support/temp_dir.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <sstream>

#include <sys/stat.h>

namespace {

using namespace vess;
using vess::testing::ProgramOptions;
using vess::testing::run_program;
using vess::testing::TempDir;

// The build passes the program's path in as a macro. Tests that go through /bin/sh paste this
// string unquoted into their command lines, so the path must hold no spaces or shell characters.
const std::string fit_bin = VESSIMOR_FIT_BIN;

// Binary mode keeps every byte as it is on disk. A file that cannot be opened gives an empty
// string rather than an error, so a wrong path shows only in what the caller does with the text.
std::string read_file(const std::filesystem::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

// A description folder: the bundled .vals with extra lines at its end (the
// last line of a name wins); the other files come from the search path.
void write_base(const TempDir& dir, const std::string& name, const std::vector<Override>& extra) {
    std::filesystem::create_directories(dir.path() / name);
    std::string vals =
        read_file(std::filesystem::path(VESSIMOR_SOURCE_DIR) / "examples" / "tavrin03_b" / "tavrin03_b.vals");
    // Without this newline the first override would be glued to the bundled file's last line,
    // changing that line and losing the override.
    if (!vals.empty() && vals.back() != '\n') vals += '\n';
    // std::to_string prints six decimals, so 1200 becomes 1200.000000 but 1e-7 would become
    // 0.000000. Overrides passed here must survive that rounding.
    for (const auto& o : extra) vals += o.name + "=" + std::to_string(o.value) + "\n";
    dir.write(name + "/tavrin03_b.vals", vals);
}

// Runs vessimor-fit with the temporary folder as its folder, which is why the tests name their
// files by bare relative names such as data.csv and look for the results under dir.path().
vess::testing::ProgramResult fit_in(const TempDir& dir, std::vector<std::string> args) {
    ProgramOptions o;
    o.folder = dir.path();
    o.args = std::move(args);
    return run_program(fit_bin, o);
}

// The words looked for in the help are not only options: "own units" is a phrase of its text and
// "make-data" is the subcommand. The last run gives -q alone, and the refusal has to name
// --params.
TEST(FitCommand, HelpVersionAndNothingToFit) {
    TempDir dir;
    auto r = fit_in(dir, {"--help"});
    EXPECT_EQ(r.exit_code, 0);
    for (const char* word : {"--data", "--targets", "--params", "--starts", "--chunk", "--report",
                             "--best-dir", "--profile", "own units", "make-data"})
        EXPECT_NE(r.out.find(word), std::string::npos) << word;
    r = fit_in(dir, {"--version"});
    EXPECT_EQ(r.exit_code, 0);
    EXPECT_NE(r.out.find("vessimor-fit"), std::string::npos);
    // Reusing r is fine because each run's checks come before the next assignment; keep that order
    // when adding a run.
    r = fit_in(dir, {"-q"});
    EXPECT_NE(r.exit_code, 0);
    EXPECT_NE(r.err.find("--params"), std::string::npos);
}

// Bad input: a clear message naming the file and line (or the option), a
// non-zero exit, and no table, report or folder.
TEST(FitCommand, BadInputsNameWhatIsWrongAndWriteNothing) {
    // One bad input. An empty data or targets text means that neither the file nor its option is
    // given, args go after the common arguments, and message is a piece of the expected error, not
    // the whole of it.
    struct Case {
        const char* what;
        const char* data;    // data file text ("" none)
        const char* targets; // targets file text ("" none)
        std::vector<std::string> args;
        const char* message;
    };
    // Valid data for the cases whose fault lies in an option, so that the data file cannot be what
    // the program refuses.
    const char* good = "output,time_h,value,sd\ntranscript1,2,1.5,0.1\ntranscript1,4,1.7,0.1\n";
    const Case cases[] = {
        {"output not recorded",
         "output,time_h,value\nprotein1,2,1.0\n",
         "",
         {"--params", "transcript1_max_rate"},
         "data.csv:2: output 'protein1' is not recorded"},
        {"output misspelt",
         "output,time_h,value\ntranscrpt1,2,1.0\n",
         "",
         {"--params", "transcript1_max_rate"},
         "did you mean 'transcript1'?"},
        {"time after the run",
         "output,time_h,value\ntranscript1,500,1.0\n",
         "",
         {"--params", "transcript1_max_rate"},
         "data.csv:2: time 500 h lies outside the run (0 to 432 h"},
        {"negative time",
         "output,time_h,value\ntranscript1,-1,1.0\n",
         "",
         {"--params", "transcript1_max_rate"},
         "data.csv:2: time -1 h lies outside the run"},
        {"sd not a number",
         "output,time_h,value,sd\ntranscript1,2,1.0,high\n",
         "",
         {"--params", "transcript1_max_rate"},
         "data.csv:2: column sd: expected a number above 0, found 'high'"},
        {"sd zero",
         "output,time_h,value,sd\ntranscript1,2,1.0,0\n",
         "",
         {"--params", "transcript1_max_rate"},
         "data.csv:2: column sd: expected a number above 0, found 0"},
        {"sd negative",
         "output,time_h,value,sd\ntranscript1,2,1.0,-0.5\n",
         "",
         {"--params", "transcript1_max_rate"},
         "data.csv:2: column sd: expected a number above 0, found -0.5"},
        {"value not a number",
         "output,time_h,value\ntranscript1,2,n/a\n",
         "",
         {"--params", "transcript1_max_rate"},
         "data.csv:2: column value: expected a number, found 'n/a'"},
        {"unknown column",
         "output,time_h,value,Sd\ntranscript1,2,1,1\n",
         "",
         {"--params", "transcript1_max_rate"},
         "data.csv:1: unknown column 'Sd'"},
        {"short row",
         "output,time_h,value\ntranscript1,2\n",
         "",
         {"--params", "transcript1_max_rate"},
         "data.csv:2: expected 3 cells"},
        {"bounds reversed",
         good,
         "",
         {"--params", "transcript1_max_rate=2:1"},
         "lower bound 2 is not below the upper bound 1"},
        {"bounds equal",
         good,
         "",
         {"--params", "transcript1_max_rate=*1:*1"},
         "is not below the upper bound"},
        {"zero bound in log space",
         good,
         "",
         {"--params", "transcript1_max_rate=0:2"},
         "fitted in log space, so both bounds must be above 0"},
        {"unknown parameter",
         good,
         "",
         {"--params", "transcript1_max_rat"},
         "'transcript1_max_rat' names no state, parameter or environment value (did you mean "
         "'transcript1_max_rate'?)"},
        {"fitted twice",
         good,
         "",
         {"--params", "transcript1_max_rate,transcript1_max_rate"},
         "is fitted twice"},
        {"unknown segment",
         "",
         "output,segment,figure,value,sd\ntranscript1,dark,period_h,25,0.1\n",
         {"--params", "transcript1_max_rate"},
         "targets.csv:2: segment 'dark' is not a phase"},
        {"unknown figure",
         "",
         "output,segment,figure,value,sd\ntranscript1,final,perod_h,25,0.1\n",
         {"--params", "transcript1_max_rate"},
         "(did you mean 'period_h'?)"},
        {"free-running phase",
         "",
         "output,segment,figure,value,sd\ntranscript1,free_running,peak_phase_h,3,0.1\n",
         {"--params", "transcript1_max_rate"},
         "segment free_running has the figures period_h"},
        {"scale of an output without data",
         good,
         "",
         {"--params", "transcript1_max_rate", "--scale", "transcript3"},
         "--scale: 'transcript3' is not an output of the data files"},
        {"profile of an unfitted name",
         good,
         "",
         {"--params", "transcript1_max_rate", "--profile", "light_level"},
         "--profile: 'light_level' is not one of the fitted names"},
        {"report of one chunk",
         good,
         "",
         {"--params", "transcript1_max_rate", "--chunk", "1/2", "--report", "r.json"},
         "--report needs every start"},
        {"nothing to fit to", "", "", {"--params", "transcript1_max_rate"}, "nothing to fit to"},
        {"a data file that is not there",
         "",
         "",
         {"--params", "transcript1_max_rate", "--data", "missing.csv"},
         "missing.csv: cannot be read: No such file or directory"},
        {"a folder for the data",
         "",
         "",
         {"--params", "transcript1_max_rate", "--data", "."},
         ".: is a folder"},
        {"table over the data",
         good,
         "",
         {"--params", "transcript1_max_rate", "--out", "./data.csv"},
         "./data.csv: is also an input of this command (a data file); write it elsewhere"},
        {"starts table over the targets",
         "",
         "output,segment,figure,value,sd\ntranscript1,final,period_h,25,0.1\n",
         {"--params", "transcript1_max_rate", "--starts-out", "targets.csv"},
         "targets.csv: is also an input of this command (a targets file)"},
        {"a bound the run refuses",
         good,
         "",
         {"--params", "light_level=-1:2:lin"},
         "--params 'light_level=-1:2:lin': the lower bound -1 is a value the run refuses"},
        {"an index offered as a value",
         good,
         "",
         {"--params", "perturbed_parameter=1:5:lin"},
         "'perturbed_parameter' is an index"},
        {"a data row given twice",
         "output,time_h,value\ntranscript1,2,1.0\ntranscript1,4,1.1\ntranscript1,2,1.0\n",
         "",
         {"--params", "transcript1_max_rate"},
         "data.csv:4: transcript1 at 2 h is given again (first on line 2)"},
        {"data of an undeclared experiment",
         good,
         "",
         {"--params", "transcript1_max_rate", "--data", "DD:data.csv"},
         "--data 'DD:data.csv': no experiment 'DD' (declare it with --experiment DD="},
        {"data after an experiment's run",
         "output,time_h,value\ntranscript1,2,1.0\n",
         "",
         {"--params", "transcript1_max_rate", "--experiment",
          "short=cycling_end=0;constant_light_length=0;final_dark_length=1", "--data", "short:data.csv"},
         "data.csv:2: time 2 h lies outside the run (0 to 1 h under the schedule of experiment short)"},
        {"an experiment without a value",
         good,
         "",
         {"--params", "transcript1_max_rate", "--experiment", "DD"},
         "--experiment 'DD': expected NAME=FOLDER or NAME=KEY=VALUE"},
        {"an experiment's value no run takes",
         good,
         "",
         {"--params", "transcript1_max_rate", "--experiment", "DD=cycling_end=nan", "--data", "DD:data.csv"},
         "--experiment 'DD': override 'cycling_end=nan': 'cycling_end' = nan is not a finite number"},
        // Written after the fit, so refused before it when they cannot be.
        {"the best fit's folder where a file is",
         good,
         "",
         {"--params", "transcript1_max_rate", "--best-dir", "data.csv"},
         "--best-dir data.csv: not a folder"},
        {"the best fit's folder inside a file",
         good,
         "",
         {"--params", "transcript1_max_rate", "--best-dir", "data.csv/best"},
         "--best-dir data.csv/best: data.csv is not a folder"},
        {"a report in a folder that is not there",
         good,
         "",
         {"--params", "transcript1_max_rate", "--report", "missing/r.json"},
         "--report missing/r.json: there is no folder missing to write it in"},
        {"a report where a folder is",
         good,
         "",
         {"--params", "transcript1_max_rate", "--report", "."},
         "--report .: is a folder (expected a file to write)"},
        {"a starts table in a folder that is not there",
         good,
         "",
         {"--params", "transcript1_max_rate", "--starts-out", "missing/starts.tsv"},
         "--starts-out missing/starts.tsv: there is no folder missing"},
    };
    // Each case gets its own folder, so a file written by one case can neither hide nor cause a
    // failure in the next.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        TempDir dir;
        // The order matters: the erase below removes elements 3 to 6, which are --report, r.json,
        // --best-dir and best. Anything added to this list has to go after them, or the indices
        // there must change too.
        std::vector<std::string> args = {"-q", "--starts", "1", "--report", "r.json", "--best-dir", "best"};
        // The comma joins two actions under the one if: the file is written and its option is
        // added, or neither happens. The same holds for the targets below.
        if (*c.data) dir.write("data.csv", c.data), args.insert(args.end(), {"--data", "data.csv"});
        if (*c.targets)
            dir.write("targets.csv", c.targets), args.insert(args.end(), {"--targets", "targets.csv"});
        args.insert(args.end(), c.args.begin(), c.args.end());
        // Looks in the case's own arguments, not in args, which holds --report and --best-dir from
        // the start. Comparing a std::string with the option compares the text, not the pointers.
        const auto given = [&](const char* option) {
            return std::find(c.args.begin(), c.args.end(), option) != c.args.end();
        };
        // Erasing by position works although the data, targets and case arguments are already in
        // place, since those were all appended behind element 6. A case with --chunk loses both
        // common options as well, so that the only --report left is the one it brings itself.
        if (given("--chunk") || given("--report") || given("--best-dir"))
            args.erase(args.begin() + 3, args.begin() + 7); // the case's own --report or --best-dir only
        const auto r = fit_in(dir, args);
        EXPECT_EQ(r.exit_code, 1) << r.err;
        EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
        // Exactly one newline means one line of error: neither a second message nor a usage text
        // may follow the first.
        EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
        // No case passes fit.tsv as an argument, so this also catches a table that is written
        // without having been named. The other two are the names from the common arguments; a case
        // that replaced those must not produce them either.
        for (const char* f : {"fit.tsv", "r.json", "best"})
            EXPECT_FALSE(std::filesystem::exists(dir.path() / f)) << f;
    }
}

// Option values no fit can use: refused naming the option, with nothing
// written (CLI11 refuses some itself, with its own exit status).
TEST(FitCommand, OptionValuesOutOfTheirRangeAreRefusedByName) {
    // Unlike the cases above, these carry no files of their own: args is either a complete
    // make-data command or just the one option that is added to an otherwise valid fit.
    struct Case {
        std::vector<std::string> args;
        const char* message;
    };
    // Two of the messages carry worked sizes. 1000000000 starts at about 776.0 GB come to some 776
    // bytes a start, so a change in what is kept for each start changes that text. One row every
    // 1e-300 h over the 432 h run gives 432 / 1e-300 = 4.32e+302 rows, a count that has to be
    // refused before anything is allocated for it.
    const Case cases[] = {
        {{"--difference-step", "1e-300"},
         "--difference-step: expected a step from 1e-10 to 0.5, found 1e-300"},
        {{"--function-tolerance", "nan"},
         "--function-tolerance: expected a finite number above 0, found nan"},
        {{"--parameter-tolerance", "inf"}, "--parameter-tolerance: expected a finite number above 0"},
        {{"--starts", "-1"}, "--starts: expected a whole number above 0, found -1"},
        {{"--starts", "0"}, "--starts: expected a whole number above 0, found 0"},
        {{"--starts", "1000000000"}, "--starts: 1000000000 starts hold about 776.0 GB in memory"},
        {{"make-data", "m.csv", "--sd", "nan"}, "--sd: expected a finite number above 0, found nan"},
        {{"make-data", "m.csv", "--cv", "-1"}, "--cv: expected a finite number above 0"},
        {{"make-data", "m.csv", "--sd", "1", "--every", "1e-300"},
         "--every 1e-300: 4.32e+302 rows of 8 outputs"},
        {{"make-data", "m.csv", "--sd", "1", "--outputs", "transcript1,transcript1"},
         "--outputs: 'transcript1' is given twice"},
        {{"make-data", "m.csv", "--sd", "1", "--set", "transcript1_max_rat=*2"},
         "(did you mean 'transcript1_max_rate'?)"},
        {{"make-data", "m.csv", "--sd", "1", "--set", "transcript1_max_rat=2"},
         "--set 'transcript1_max_rat=2': 'transcript1_max_rat' names no state, parameter or environment "
         "value "
         "(did you mean 'transcript1_max_rate'?)"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.args.front() + " " + c.args.back());
        TempDir dir;
        dir.write("data.csv", "output,time_h,value,sd\ntranscript1,2,1.5,0.1\ntranscript1,4,1.7,0.1\n");
        std::vector<std::string> args = c.args;
        // A fit gets valid data and a parameter in front of the option under test, so nothing else
        // is left to refuse. make-data must stay the first argument and takes none of these.
        if (c.args.front() != "make-data")
            args.insert(args.begin(), {"-q", "--data", "data.csv", "--params", "transcript1_max_rate"});
        const auto r = fit_in(dir, args);
        EXPECT_NE(r.exit_code, 0) << r.err;
        EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
        // Both names are checked in every case, although a fit is never given m.csv and make-data
        // is never given fit.tsv.
        for (const char* f : {"fit.tsv", "m.csv"}) EXPECT_FALSE(std::filesystem::exists(dir.path() / f)) << f;
    }
}

// The program's make-data is checked against fit::make_data called in this process, then its
// output is fitted again with a byte-order mark in front. The folder written here and
// short_example() have to describe the same model and schedule, or the two texts differ.
TEST(FitCommand, MakeDataTakesFactorsAndTheFitReadsAFileWithAByteOrderMark) {
    TempDir dir;
    write_base(dir, "base", vess::testing::short_schedule());
    auto r = fit_in(dir, {"make-data", "-q", "--base", "base", "m.csv", "--sd", "0.01", "--outputs",
                          "transcript1", "--every", "12", "--set", "transcript1_max_rate=*1.2"});
    ASSERT_EQ(r.exit_code, 0) << r.err;
    // The factor form makes the data of 1.2 times the base value.
    fit::MakeDataOptions m;
    // Only the options given on the command line above are set. The rest stay at the defaults of
    // the struct, so the comparison also requires the command to use those same defaults.
    m.outputs = {"transcript1"};
    m.every = 12;
    m.sd = 0.01;
    const double base = vess::testing::short_example().value("transcript1_max_rate").value();
    const std::string text = dir.read("m.csv");
    // The command was given the factor *1.2, this call the product itself. The multiplication has
    // to give the same double in both places, because the texts are compared exactly.
    const std::vector<Override> changed = {{"transcript1_max_rate", 1.2 * base}};
    const std::string expected =
        fit::make_data(vess::testing::short_example(), changed, fit::fit_run_options(), m);
    // Only the part from the column header on is compared, which leaves out whatever stands above
    // it. If either text had no header, find would return npos and substr would throw, failing the
    // test.
    EXPECT_EQ(text.substr(text.find("output,")), expected.substr(expected.find("output,")));
    // A spreadsheet's UTF-8 byte-order mark before the header is skipped.
    dir.write("bom.csv", "\xEF\xBB\xBF" + text);
    // This run leaves out -q on purpose, as the checks below read the summary it prints to the
    // error stream.
    r = fit_in(dir, {"--base", "base", "--data", "bom.csv", "--params", "transcript1_max_rate", "--starts",
                     "1", "--max-iterations", "10"});
    ASSERT_EQ(r.exit_code, 0) << r.err;
    // Without --quiet the summary table: the name, its value near the
    // truth, its flag, then the cost and the starts that reached it.
    EXPECT_NE(r.err.find("name "), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("transcript1_max_rate"), std::string::npos) << r.err;
    // The newline straight after ok pins it as the last thing on its line, so the same letters
    // inside another word do not count.
    EXPECT_NE(r.err.find("  ok\n"), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("1 of 1 starts reached it"), std::string::npos) << r.err;
}

// A chunk's part resumes from the starts its partial file kept, a finished
// part is left alone, and a whole fit locks its table.
TEST(FitCommand, PartsResumeFromTheirKeptStartsAndAFitLocksItsTable) {
    TempDir dir;
    write_base(dir, "base", vess::testing::short_schedule());
    dir.write("data.csv", vess::testing::synthetic_data());
    const std::vector<std::string> fit = {"-q",
                                          "--base",
                                          "base",
                                          "--data",
                                          "data.csv",
                                          "--params",
                                          "transcript1_max_rate,transcript3_removal_rate",
                                          "--starts",
                                          "6",
                                          "--reltol",
                                          "1e-6",
                                          "--max-iterations",
                                          "15",
                                          "--threads",
                                          "2"};
    // Chunk 2/2 of the 6 starts holds three of them, which the line count below relies on.
    auto part = fit;
    part.insert(part.end(), {"--chunk", "2/2", "--out", "part.tsv"});
    auto r = fit_in(dir, part);
    ASSERT_EQ(r.exit_code, 0) << r.err;
    // The text of an undisturbed run, read before the file is removed; the interrupted state and
    // the expected result are both built from it.
    const std::string whole = dir.read("part.tsv");
    // A run killed after two of the chunk's three starts: its partial file
    // holds the header and two rows. The first row's iterations are marked,
    // so a start fitted again would show.
    std::vector<std::string> lines;
    // Each piece keeps its newline, so joining pieces gives back the original bytes. Text after
    // the last newline would be dropped.
    for (std::size_t a = 0, b; (b = whole.find('\n', a)) != std::string::npos; a = b + 1)
        lines.push_back(whole.substr(a, b - a + 1));
    std::size_t first_row = 0;
    while (lines[first_row][0] == '#' || lines[first_row].starts_with("id\t")) ++first_row;
    ASSERT_EQ(lines.size(), first_row + 4); // three rows and the end line
    std::string partial;
    // Takes everything above the rows and the first two rows. The third row and the end line are
    // left out, as if the run had died before writing them.
    for (std::size_t i = 0; i < first_row + 2; ++i) partial += lines[i];
    // The column names are on the line directly above the first row.
    const auto columns = lines[first_row - 1];
    // The iterations column of the first row, as a marker.
    std::vector<std::string> cells;
    // Splits the row at tabs and stops at the cell that ends in the newline. Every piece in lines
    // ends in one, so find_first_of always finds a separator.
    for (std::size_t a = 0, b;; a = b + 1) {
        b = lines[first_row].find_first_of("\t\n", a);
        cells.push_back(lines[first_row].substr(a, b - a));
        if (lines[first_row][b] == '\n') break;
    }
    // Walks the header in the same way to find the index of fit_iterations. Zero can stand for not
    // found because column 0 is id, and the assertion after the loop depends on that.
    std::size_t it = 0;
    for (std::size_t a = 0, b, k = 0;; a = b + 1, ++k) {
        b = columns.find_first_of("\t\n", a);
        if (columns.substr(a, b - a) == "fit_iterations") it = k;
        if (columns[b] == '\n') break;
    }
    ASSERT_GT(it, 0u);
    std::string marked = lines[first_row];
    // The tabs on both sides make this match a whole cell, so a count of 12 is not found inside
    // 0.12. They also require that the column is neither the first nor the last. 999 is a count no
    // real start can reach here, since --max-iterations is 15.
    const std::string old_cell = "\t" + cells[it] + "\t", new_cell = "\t999\t";
    marked.replace(marked.find(old_cell), old_cell.size(), new_cell);
    partial.replace(partial.find(lines[first_row]), lines[first_row].size(), marked);
    // With the finished part still there the rerun would leave it alone, and resuming would not be
    // tested at all.
    std::filesystem::remove(dir.path() / "part.tsv");
    dir.write(".part.tsv.partial", partial);
    // The hidden name is spelled out by hand above. This ties it to the name the program computes,
    // so a change of the naming scheme fails here and not as a puzzling difference in the rows.
    ASSERT_EQ(sweep::partial_table_path(dir.path() / "part.tsv"), dir.path() / ".part.tsv.partial");
    r = fit_in(dir, part);
    ASSERT_EQ(r.exit_code, 0) << r.err;
    // The expected table is the undisturbed one with the marked row in place of the first. If the
    // resumed run fitted that start again, its true count would replace 999; the third row has to
    // come out exactly as in the uninterrupted run.
    std::string expected = whole;
    expected.replace(expected.find(lines[first_row]), lines[first_row].size(), marked);
    const std::string resumed = dir.read("part.tsv");
    // Rows as they were; the end line hashes the rows, so compare above it.
    EXPECT_EQ(resumed.substr(0, resumed.rfind("# end:")), expected.substr(0, expected.rfind("# end:")));
    EXPECT_FALSE(std::filesystem::exists(dir.path() / ".part.tsv.partial"));

    // The finished part: a rerun leaves the very file in place.
    const auto inode = [&] {
        // Comparing the text would not be enough, because fitting the part again gives the same
        // bytes. A new file renamed into place has another inode, which shows that work was
        // repeated.
        struct stat st;
        ::stat((dir.path() / "part.tsv").c_str(), &st);
        return st.st_ino;
    };
    const auto before = inode();
    r = fit_in(dir, part);
    ASSERT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(inode(), before);

    // Two whole fits to one table: the second, started once the first
    // writes its rows (the first on differences, to be sure it still
    // does), stops, naming the first.
    std::string both;
    for (const auto& a : fit) both += " " + a;
    ProgramOptions o;
    o.folder = dir.path();
    // The first fit runs in the background while the loop waits for its partial table, 500 times
    // 0.01 s or about 5 s at most. The second then runs in the foreground, so $! still means the
    // first when wait collects its status.
    o.args = {"-c", fit_bin + both + " --jacobian differences --out one.tsv & " +
                        "for i in $(seq 500); do [ -e .one.tsv.partial ] && break; sleep 0.01; done; " +
                        fit_bin + both + " --out one.tsv; echo second=$?; wait $!; echo first=$?"};
    // The shell's own exit status is that of its last echo, so it says nothing about the fits;
    // their statuses are read from the printed second= and first= instead.
    r = run_program("/bin/sh", o);
    EXPECT_NE(r.out.find("second=1"), std::string::npos) << r.out << r.err;
    EXPECT_NE(r.out.find("first=0"), std::string::npos) << r.out << r.err;
    EXPECT_NE(r.err.find("one.tsv: another process"), std::string::npos) << r.err;
}

// A whole fit stopped by SIGTERM, SIGINT or SIGHUP while its starts run
// leaves no temporary: its locked table file goes with it.
TEST(FitCommand, AWholeFitStoppedBySignalLeavesNoTemporary) {
    TempDir dir;
    write_base(dir, "base", vess::testing::short_schedule());
    dir.write("data.csv", vess::testing::synthetic_data());
    // 2000 starts on a single thread keep the fit busy long enough for the signal to arrive while
    // starts are still running.
    const std::string fit = fit_bin +
                            " -q --base base --data data.csv --params transcript1_max_rate --starts 2000 "
                            "--threads 1 --out t.tsv --report r.json";
    // The three rounds share one folder. Each ends by checking that only the inputs are left, so a
    // round begins without a partial table from the one before, which its waiting loop would
    // mistake for its own.
    for (const char* sig : {"TERM", "INT", "HUP"}) {
        SCOPED_TRACE(sig);
        ProgramOptions o;
        o.folder = dir.path();
        // Waits about 10 s at most for the locked table to appear, and prints started only if it
        // is there just before the signal. A shell without job control starts background commands
        // with SIGINT ignored, so the INT round also requires the program to set its own handling
        // of that signal.
        o.args = {"-c",
                  fit + " & for i in $(seq 1000); do [ -e .t.tsv.partial ] && break; sleep 0.01; done; " +
                      "[ -e .t.tsv.partial ] && echo started; kill -" + sig + " $!; wait $!; echo status=$?"};
        const auto r = run_program("/bin/sh", o);
        EXPECT_NE(r.out.find("started"), std::string::npos) << r.out << r.err;
        // The exact status is left open, since it depends on whether the program exits by itself
        // or dies of the signal. It only must not be the 0 of a completed fit.
        EXPECT_EQ(r.out.find("status=0"), std::string::npos) << r.out << r.err;
        std::vector<std::string> names;
        for (const auto& e : std::filesystem::directory_iterator(dir.path()))
            names.push_back(e.path().filename().string());
        // Directory iteration has no fixed order, so the names are sorted before they are
        // compared.
        std::sort(names.begin(), names.end());
        EXPECT_EQ(names, (std::vector<std::string>{"base", "data.csv"}));
    }
}

// The same starts are fitted once in one process and once in three, and the tables must match to
// the byte. This holds only if a start's result depends neither on the chunk it is in nor on the
// number of threads: the chunks run with --threads 2, the whole fit without that option.
TEST(FitCommand, ChunkedStartsOnGnuParallelMergeIntoTheOneProcessTablesByteForByte) {
    if (std::system("command -v parallel >/dev/null 2>&1") != 0)
        GTEST_SKIP() << "GNU parallel is not installed";
    TempDir dir;
    write_base(dir, "base", vess::testing::short_schedule());
    dir.write("data.csv", vess::testing::synthetic_data());
    const std::vector<std::string> fit = {"-q",
                                          "--base",
                                          "base",
                                          "--data",
                                          "data.csv",
                                          "--params",
                                          "transcript1_max_rate,transcript3_removal_rate",
                                          "--starts",
                                          "5",
                                          "--reltol",
                                          "1e-6",
                                          "--max-iterations",
                                          "15"};
    auto whole = fit;
    whole.insert(whole.end(), {"--starts-out", "whole.tsv", "--out", "best.tsv", "--report", "r.json"});
    auto r = fit_in(dir, whole);
    ASSERT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(r.err, "");

    // The single quotes keep the whole command as one template for parallel, which puts the job's
    // number in place of each {}: job 2 runs --chunk 2/3 --out part-2.tsv. Five starts do not
    // divide evenly by three, so chunks of unequal size are covered. With --halt now,fail=1 the
    // first failing job stops the others and makes the exit status non-zero.
    std::string command = "parallel --halt now,fail=1 -j3 '" + fit_bin;
    for (const auto& a : fit) command += " " + a;
    command += " --threads 2 --chunk {}/3 --out part-{}.tsv' ::: 1 2 3";
    ProgramOptions o;
    o.folder = dir.path();
    o.args = {"-c", command};
    r = run_program("/bin/sh", o);
    ASSERT_EQ(r.exit_code, 0) << r.err;
    // The parts are given out of order on purpose: the merged table must follow the order of the
    // starts, not that of the arguments.
    o.args = {"merge", "part-3.tsv", "part-1.tsv", "part-2.tsv", "-o", "merged.tsv"};
    r = run_program(VESSIMOR_SWEEP_BIN, o);
    ASSERT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(dir.read("merged.tsv"), dir.read("whole.tsv"));

    // Takes the starts from the joined table and must choose the same best fit as the single
    // process, down to the bytes of its table.
    auto from = fit;
    from.insert(from.end(), {"--starts-from", "merged.tsv", "--out", "best2.tsv"});
    r = fit_in(dir, from);
    ASSERT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(dir.read("best2.tsv"), dir.read("best.tsv"));

    // A joined table of another fit is refused.
    auto other = fit;
    other.insert(other.end(), {"--seed", "2", "--starts-from", "merged.tsv", "--out", "best3.tsv"});
    r = fit_in(dir, other);
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_NE(r.err.find("not the starts table of this fit"), std::string::npos) << r.err;
    EXPECT_FALSE(std::filesystem::exists(dir.path() / "best3.tsv"));
}

// Fits one parameter to a 25 h period, then measures the period of the written folder twice: in
// this process through measure_clock_figures, and from the result files of a real vessimor run.
TEST(FitCommand, PeriodTargetBestFolderRunsInVessimorWithinTheBiasOfItsTolerances) {
    // A base of 50 days in constant darkness: vessimor in the best fit's
    // folder runs them at its built-in tolerances.
    TempDir dir;
    write_base(dir, "base", {{"cycling_end", 0}, {"constant_light_length", 0}, {"final_dark_length", 1200}});
    dir.write("targets.csv", "output,segment,figure,value,sd\ntranscript1,free_running,period_h,25.0,0.01\n");
    auto r = fit_in(dir, {"-q", "--base", "base", "--targets", "targets.csv", "--params",
                          "transcript3_removal_rate", "--starts", "2", "--report", "r.json", "--best-dir",
                          "best"});
    ASSERT_EQ(r.exit_code, 0) << r.err;
    LoadOptions lo;
    // Drops the loader's warnings, so they do not mix with the test's output.
    lo.warn = [](const std::string&) {};
    const Description best = load_description(dir.path() / "best", lo);
    // Measured as the PRC's control measures it, at the experiments' tolerances.
    const auto f = sweep::measure_clock_figures(best, {});
    // The period is meaningful only when the status is ok, so a failed measurement ends the test
    // here.
    ASSERT_EQ(f.status, "ok");
    // The allowance is twice the target's sd of 0.01.
    EXPECT_NEAR(f.period_h, 25.0, 0.02);

    ProgramOptions o;
    o.folder = dir.path() / "best";
    r = run_program(VESSIMOR_BIN, o);
    ASSERT_EQ(r.exit_code, 0) << r.err;
    // Needs the run above to have finished, since it reads the files that run left in the same
    // folder.
    const RunResult run = read_results(best, dir.path() / "best");
    // The 1200 equals the final_dark_length written into the base, which is the whole run as the
    // other two phases are 0 h long. Change the two together.
    const auto peaks = sweep::marker_peaks(run, 1, 96, 1200);
    const double tau = sweep::mean_period(peaks);
    // Allows 0.15 h where the check above allows 0.02 h, because this run uses vessimor's built-in
    // tolerances and not those of the experiments.
    EXPECT_NEAR(tau, 25.0, 0.15) << "vessimor at its own tolerances";
    // Printed on success too, so a slow drift towards the 0.15 h limit can be seen in the log
    // before the check fails.
    std::printf("free-running period of the best fit under vessimor's tolerances: %.4f h (%zu peaks)\n", tau,
                peaks.size());
}

} // namespace
