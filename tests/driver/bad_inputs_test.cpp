// Bad inputs, run end to end as a user starts the program: each case writes
// a complete, runnable description into a fresh folder, changes one thing,
// and puts decoy files named like results beside it. The program must stop
// with one line on standard error that names the file, the line and what
// was expected, exit non-zero, and leave the folder exactly as it was.
#include "tests/support/description_fixture.hpp"
#include "tests/support/run_program.hpp"
#include "tests/support/temp_dir.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include <sys/stat.h>

namespace vess {
namespace {

namespace fs = std::filesystem;
using testing::DescriptionFixture;
using testing::ProgramOptions;
using testing::ProgramResult;
using testing::TempDir;

using Change = std::function<void(DescriptionFixture&)>;
using Prepare = std::function<void(const fs::path&)>;

// Files named like results, with content no run writes.
const std::map<std::string, std::string> kDecoys = {
    {"Time", "decoy Time\n"},
    {"LD", "decoy LD\n"},
    {"out1", "decoy out1\n"},
    {"out1Peaks", "decoy out1Peaks\n"},
    {"IntegratedLstate1", "decoy IntegratedLstate1\n"},
};

// Every entry of a folder with its content ("dir" for a folder).
std::map<std::string, std::string> snapshot(const fs::path& folder) {
    std::map<std::string, std::string> entries;
    for (const auto& e : fs::directory_iterator(folder)) {
        std::string name = e.path().filename().string();
        if (e.is_directory()) {
            entries[name] = "dir";
        } else {
            std::ifstream in(e.path(), std::ios::binary);
            entries[name] = {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
        }
    }
    return entries;
}

// The fixture with a value for every state and parameter, so that the
// unchanged description runs to the end and writes its results.
DescriptionFixture runnable() {
    DescriptionFixture f;
    std::string& vals = f.files[".vals"];
    for (int k = 1; k <= 23; ++k) vals.append("state").append(std::to_string(k)).append("=1\n");
    for (int k = 1; k <= 103; ++k) vals.append("p").append(std::to_string(k)).append("=1\n");
    return f;
}

std::vector<std::string> lines_of(const std::string& text) {
    std::vector<std::string> lines;
    std::size_t b = 0;
    for (std::size_t e; (e = text.find('\n', b)) != std::string::npos; b = e + 1)
        lines.push_back(text.substr(b, e - b));
    if (b < text.size()) lines.push_back(text.substr(b));
    return lines;
}
std::string join(const std::vector<std::string>& lines) {
    std::string s;
    for (const auto& l : lines) s += l + "\n";
    return s;
}

Change drop(const char* ext) {
    return [ext](DescriptionFixture& f) { f.files.erase(ext); };
}
Change set(const char* ext, std::string content) {
    return [ext, content](DescriptionFixture& f) { f.files[ext] = content; };
}
Change append(const char* ext, std::string text) {
    return [ext, text](DescriptionFixture& f) { f.files[ext] += text; };
}
// Line n (1-based) of the file becomes `text`.
Change replace_line(const char* ext, std::size_t n, std::string text) {
    return [ext, n, text](DescriptionFixture& f) {
        auto lines = lines_of(f.files[ext]);
        lines.at(n - 1) = text;
        f.files[ext] = join(lines);
    };
}
// `text` becomes line n (1-based) of the file.
Change insert_line(const char* ext, std::size_t n, std::string text) {
    return [ext, n, text](DescriptionFixture& f) {
        auto lines = lines_of(f.files[ext]);
        lines.insert(lines.begin() + static_cast<std::ptrdiff_t>(n - 1), text);
        f.files[ext] = join(lines);
    };
}

const std::string kMegabyte(1 << 20, '9');

enum class Program { Installed, WithoutSearchPath };

struct BadInput {
    const char* label;
    Change change;
    std::vector<std::string> message_parts;
    Program program = Program::Installed;
    Prepare prepare = {};          // a change to the folder after the files are written
    bool unprivileged = false;     // run as "nobody" when the tests run as root
    std::size_t warnings = 0;      // warning lines before the error's
    std::size_t address_space = 0; // the program's address space in bytes; 0: as the test's
};
void PrintTo(const BadInput& c, std::ostream* os) { *os << c.label; }

// The unprivileged user may not be able to reach the build tree (a clone in
// a private folder), so it runs a copy of the program kept where everyone can.
const std::string& program_for_anyone() {
    static const TempDir dir{false};
    static const std::string path = [] {
        const auto readable = fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                              fs::perms::others_read | fs::perms::others_exec;
        fs::permissions(dir.path(), readable);
        const fs::path copy = dir.path() / "vessimor";
        fs::copy_file(VESSIMOR_BIN, copy, fs::copy_options::overwrite_existing);
        fs::permissions(copy, readable);
        return copy.string();
    }();
    return path;
}

ProgramResult run_in(const TempDir& dir, Program program, bool unprivileged = false,
                     std::size_t address_space = 0) {
    ProgramOptions options;
    options.folder = dir.path();
    options.unprivileged = unprivileged;
    options.address_space = address_space;
    if (unprivileged && program == Program::Installed)
        return testing::run_program(program_for_anyone(), options);
    return testing::run_program(program == Program::Installed ? VESSIMOR_BIN : VESSIMOR_NOSEARCH_BIN,
                                options);
}

struct Prepared {
    TempDir dir{false};
    std::map<std::string, std::string> before;
};

void prepare(Prepared& p, const Change& change, const Prepare& folder_change = {}) {
    DescriptionFixture fixture = runnable();
    change(fixture);
    fixture.write_to(p.dir.path());
    for (const auto& [name, content] : kDecoys) p.dir.write(name, content);
    if (folder_change) folder_change(p.dir.path());
    p.before = snapshot(p.dir.path());
}

class BadInputs : public ::testing::TestWithParam<BadInput> {};

TEST_P(BadInputs, StopWithOneLineAndLeaveTheFolderAsItWas) {
    const BadInput& c = GetParam();
#if defined(__SANITIZE_ADDRESS__)
    if (c.address_space)
        GTEST_SKIP() << "the address sanitizer needs more address space than the case allows";
#endif
    Prepared p;
    prepare(p, c.change, c.prepare);
    ProgramResult r = run_in(p.dir, c.program, c.unprivileged, c.address_space);
    fs::permissions(p.dir.path(), fs::perms::owner_all, fs::perm_options::add);
    if (c.unprivileged && r.exit_code == 127 && r.err == "cannot drop to uid 65534\n")
        GTEST_SKIP() << "this machine does not let root run a program as uid 65534";

    ASSERT_FALSE(r.timed_out) << "the program did not stop; stderr: " << r.err.substr(0, 2000);
    EXPECT_EQ(r.signal, 0) << "the program was killed by signal " << r.signal;
    EXPECT_NE(r.exit_code, 0);
    EXPECT_EQ(r.out, "");
    ASSERT_FALSE(r.err.empty());
    std::size_t lines = 0;
    for (char ch : r.err) lines += ch == '\n';
    EXPECT_EQ(lines, c.warnings + 1) << "not one line: " << r.err.substr(0, 2000);
    EXPECT_EQ(r.err.back(), '\n');
    EXPECT_LT(r.err.size(), 1000u * (c.warnings + 1)) << r.err.substr(0, 2000);
    // The error is the last line.
    const std::string error = r.err.substr(r.err.rfind('\n', r.err.size() - 2) + 1);
    for (const auto& part : c.message_parts) EXPECT_NE(error.find(part), std::string::npos) << r.err;
    EXPECT_EQ(snapshot(p.dir.path()), p.before) << "the folder changed";
}

constexpr char kPngBytes[] = "\x89PNG\r\n\x1a\n\0\0\0\rIHDR\0\0\x01\0\x7f\xff\n\x03";
const std::string kPng(kPngBytes, sizeof kPngBytes - 1);

INSTANTIATE_TEST_SUITE_P(
    MissingOrEmpty, BadInputs,
    ::testing::Values(
        BadInput{
            "missing_sts", drop(".sts"), {"tavrin03_b.sts: File not found."}, Program::WithoutSearchPath},
        BadInput{
            "missing_prm", drop(".prm"), {"tavrin03_b.prm: File not found."}, Program::WithoutSearchPath},
        BadInput{
            "missing_ldt", drop(".ldt"), {"tavrin03_b.ldt: File not found."}, Program::WithoutSearchPath},
        BadInput{
            "missing_out", drop(".out"), {"tavrin03_b.out: File not found."}, Program::WithoutSearchPath},
        BadInput{
            "missing_vals", drop(".vals"), {"tavrin03_b.vals: File not found."}, Program::WithoutSearchPath},
        BadInput{
            "missing_int", drop(".int"), {"tavrin03_b.int: File not found."}, Program::WithoutSearchPath},
        BadInput{
            "missing_ops", drop(".ops"), {"tavrin03_b.ops: File not found."}, Program::WithoutSearchPath},
        BadInput{"empty_sts", set(".sts", ""), {"tavrin03_b.sts", "found 0 state names", "exactly 23"}},
        BadInput{
            "empty_prm", set(".prm", "\n\n"), {"tavrin03_b.prm", "found 0 parameter names", "at least 103"}},
        BadInput{
            "empty_ldt", set(".ldt", ""), {"tavrin03_b.ldt", "found 0 environment names", "at least 15"}},
        BadInput{
            "empty_out", set(".out", " \r\n"), {"tavrin03_b.out", "found 0 output names", "at least 67"}},
        BadInput{"empty_int", set(".int", ""), {"tavrin03_b.int", "found 0 whole numbers", "529"}},
        // A .sts that is a directory is not a description file.
        BadInput{"sts_is_a_directory",
                 drop(".sts"),
                 {"tavrin03_b.sts: File not found."},
                 Program::WithoutSearchPath,
                 [](const fs::path& d) { fs::create_directory(d / "tavrin03_b.sts"); }},
        // A file that is there but cannot be read is not "not found".
        BadInput{"unreadable_vals",
                 [](DescriptionFixture&) {},
                 {"tavrin03_b.vals: cannot be read: Permission denied"},
                 Program::Installed,
                 [](const fs::path& d) { fs::permissions(d / "tavrin03_b.vals", fs::perms::none); },
                 true}),
    [](const auto& info) { return std::string(info.param.label); });

INSTANTIATE_TEST_SUITE_P(
    GarbageAndHugeLines, BadInputs,
    ::testing::Values(BadInput{"sts_binary",
                               set(".sts", kPng),
                               {"tavrin03_b.sts:1:", "is not a whole number", "number,name"}},
                      BadInput{"ops_binary",
                               set(".ops", std::string("\x7f"
                                                       "ELF\x02\x01\x01\0\0\0",
                                                       10)),
                               {"tavrin03_b.ops:1:", "is not a whole number"}},
                      BadInput{"int_nul_bytes",
                               set(".int", std::string("\0\0\0\0", 4)),
                               {"tavrin03_b.int:1:", "'\\x00\\x00\\x00\\x00' is not a whole number"}},
                      BadInput{"vals_nul_in_value",
                               replace_line(".vals", 3,
                                            std::string("env3=0\0"
                                                        "1",
                                                        8)),
                               {"tavrin03_b.vals:3:", "unexpected text", "\\x00"}},
                      BadInput{"sts_nul_in_name",
                               replace_line(".sts", 5, std::string("5,sta\0te5,x", 11)),
                               {"tavrin03_b.sts:5:", "'sta\\x00te5' cannot be used as a result-file name"}},
                      BadInput{"vals_megabyte_value",
                               replace_line(".vals", 2, "env2=" + kMegabyte),
                               {"tavrin03_b.vals:2:", "is out of range"}},
                      BadInput{"vals_megabyte_line_without_equals",
                               insert_line(".vals", 4, kMegabyte),
                               {"tavrin03_b.vals:4:", "missing '='", "expected name=value"}},
                      BadInput{"sts_megabyte_name",
                               replace_line(".sts", 7, "7," + kMegabyte + ",x"),
                               {"tavrin03_b.sts:7:", "too long for a result-file name", "at most 244"}},
                      BadInput{"out_name_one_too_long",
                               replace_line(".out", 1, "1," + std::string(249, 'o')),
                               {"tavrin03_b.out:1:", "of 249 characters is too long", "at most 248"}},
                      BadInput{"ops_megabyte_number",
                               set(".ops", "1\n" + kMegabyte + "\n"),
                               {"tavrin03_b.ops:2:", "out of range"}}),
    [](const auto& info) { return std::string(info.param.label); });

INSTANTIATE_TEST_SUITE_P(
    Values, BadInputs,
    ::testing::Values(
        BadInput{"overflow",
                 replace_line(".vals", 2, "env2=1e400"),
                 {"tavrin03_b.vals:2:", "'1e400' is out of range"}},
        BadInput{"negative_overflow",
                 replace_line(".vals", 2, "env2=-1e400"),
                 {"tavrin03_b.vals:2:", "'-1e400' is out of range"}},
        BadInput{"word",
                 replace_line(".vals", 2, "env2=abc"),
                 {"tavrin03_b.vals:2:", "'abc' is not a number", "name=value"}},
        BadInput{"number_with_unit",
                 replace_line(".vals", 2, "env2=12h"),
                 {"tavrin03_b.vals:2:", "'12h' is not a number"}},
        BadInput{"equals_in_value",
                 replace_line(".vals", 2, "env2=1=2"),
                 {"tavrin03_b.vals:2:", "'1=2' is not a number"}},
        BadInput{"no_value", replace_line(".vals", 2, "env2="), {"tavrin03_b.vals:2:", "missing number"}},
        BadInput{
            "no_name", replace_line(".vals", 2, "=12"), {"tavrin03_b.vals:2:", "missing text before '='"}},
        BadInput{"no_equals",
                 replace_line(".vals", 2, "env2 12"),
                 {"tavrin03_b.vals:2:", "missing '='", "expected name=value"}},
        BadInput{"two_values",
                 replace_line(".vals", 2, "env2=12 13"),
                 {"tavrin03_b.vals:2:", "unexpected text '13'"}},
        // The cycling phase's end is a time, not a length: it alone can bring tmax to 0.
        BadInput{"tmax_zero",
                 [](DescriptionFixture& f) {
                     for (int k : {4, 5, 11}) replace_line(".vals", k, "env" + std::to_string(k) + "=0")(f);
                 },
                 {"tmax", "= 0 hours", "positive and finite", "tavrin03_b.vals"}},
        // A run cannot be negative: its one signed length, the end of the
        // cycling, is refused below 0.
        BadInput{"tmax_negative",
                 replace_line(".vals", 4, "env4=-18"),
                 {"tavrin03_b.vals:4:", "'env4' = -18 is the end of the light/dark cycling below 0"}}),
    [](const auto& info) { return std::string(info.param.label); });

// Values that no light protocol can mean: refused at load with their line.
INSTANTIATE_TEST_SUITE_P(
    Meaningless, BadInputs,
    ::testing::Values(
        BadInput{"light_level_negative",
                 replace_line(".vals", 6, "env6=-3"),
                 {"tavrin03_b.vals:6:", "'env6' = -3 is a light level below 0", "0 or more"}},
        BadInput{"pulse_level_negative",
                 replace_line(".vals", 10, "env10=-1"),
                 {"tavrin03_b.vals:10:", "'env10' = -1 is a light level below 0"}},
        BadInput{"constant_light_factor_negative",
                 replace_line(".vals", 7, "env7=-0.5"),
                 {"tavrin03_b.vals:7:", "'env7' = -0.5 is a factor below 0"}},
        BadInput{"cycle_period_zero",
                 replace_line(".vals", 1, "env1=0"),
                 {"tavrin03_b.vals:1:", "'env1' = 0 is the period of the light/dark cycle", "above 0",
                  "'env4' = 48"}},
        BadInput{"cycle_period_negative",
                 replace_line(".vals", 1, "env1=-24"),
                 {"tavrin03_b.vals:1:", "'env1' = -24 is the period"}},
        BadInput{"light_part_longer_than_the_period",
                 replace_line(".vals", 2, "env2=30"),
                 {"tavrin03_b.vals:2:", "'env2' = 30 is the light part of a cycle of 'env1' = 24",
                  "0 to the period"}},
        BadInput{"light_part_negative",
                 replace_line(".vals", 2, "env2=-1"),
                 {"tavrin03_b.vals:2:", "'env2' = -1 is a length below 0"}},
        BadInput{"constant_length_negative",
                 replace_line(".vals", 5, "env5=-1"),
                 {"tavrin03_b.vals:5:", "'env5' = -1 is a length below 0"}},
        BadInput{"final_dark_negative",
                 replace_line(".vals", 11, "env11=-2"),
                 {"tavrin03_b.vals:11:", "'env11' = -2 is a length below 0"}},
        // Not "no cycling": the run is env4 + env5 + env11 hours long.
        BadInput{"cycling_end_negative",
                 replace_line(".vals", 4, "env4=-4"),
                 {"tavrin03_b.vals:4:", "'env4' = -4 is the end of the light/dark cycling below 0",
                  "0 for no cycling"}},
        // Not a finite number: nothing sensible binds, wherever it is.
        BadInput{"light_level_nan",
                 replace_line(".vals", 6, "env6=nan"),
                 {"tavrin03_b.vals:6:", "'env6' = nan is not a finite number"}},
        BadInput{"parameter_nan",
                 append(".vals", "p17=nan\n"),
                 {"tavrin03_b.vals:142:", "'p17' = nan is not a finite number"}},
        BadInput{
            "initial_state_nan", append(".vals", "state3=nan\n"), {"tavrin03_b.vals:142:", "'state3' = nan"}},
        BadInput{"final_dark_infinite",
                 replace_line(".vals", 11, "env11=inf"),
                 {"tavrin03_b.vals:11:", "'env11' = inf is not a finite"}},
        BadInput{
            "cycling_end_nan", replace_line(".vals", 4, "env4=nan"), {"tavrin03_b.vals:4:", "'env4' = nan"}},
        BadInput{"infinities_that_would_cancel",
                 append(".vals", "env4=inf\nenv5=-inf\n"),
                 {"tavrin03_b.vals:142:", "'env4' = inf"}},
        BadInput{
            "pulse_start_nan", replace_line(".vals", 8, "env8=nan"), {"tavrin03_b.vals:8:", "'env8' = nan"}},
        BadInput{
            "nan_then_a_number", insert_line(".vals", 6, "env6=nan"), {"tavrin03_b.vals:6:", "'env6' = nan"}},
        BadInput{"unknown_name_inf",
                 append(".vals", "nobody=inf\n"),
                 {"tavrin03_b.vals:142:", "'nobody' = inf is not a finite"}},
        BadInput{"unused_pulse_level_nan",
                 replace_line(".vals", 10, "env10=nan"),
                 {"tavrin03_b.vals:10:", "'env10' = nan"}},
        // 5e7 hours at steps of at most an hour, 5 columns of 8 bytes a step:
        // 2 GB of record, refused before the run when the program may have 1 GiB.
        BadInput{
            "record_larger_than_the_memory",
            replace_line(".vals", 11, "env11=5e7"),
            {"tavrin03_b.vals:11:", "the run's record needs at least 2.0 GB", "but this machine has 1.1 GB"},
            Program::Installed,
            {},
            false,
            0,
            std::size_t{1} << 30},
        // The step count stays refused whatever the memory.
        // Named by its .vals line: the program's longest step is its own.
        BadInput{
            "more_than_1e8_steps",
            replace_line(".vals", 11, "env11=2e8"),
            {"tavrin03_b.vals:11: 'env11' = 2e+08 makes a run of 200000054 hours, more than 1e+08 solver "
             "steps of at most 1 h"}}),
    [](const auto& info) { return std::string(info.param.label); });

INSTANTIATE_TEST_SUITE_P(
    Lists, BadInputs,
    ::testing::Values(
        BadInput{"22_states",
                 set(".sts", DescriptionFixture::numbered("state", 22, "")),
                 {"tavrin03_b.sts", "found 22 state names", "exactly 23"}},
        BadInput{"24_states",
                 set(".sts", DescriptionFixture::numbered("state", 24, "")),
                 {"tavrin03_b.sts", "found 24 state names", "exactly 23"}},
        BadInput{"102_parameters",
                 set(".prm", DescriptionFixture::numbered("p", 102, "")),
                 {"tavrin03_b.prm", "found 102 parameter names", "at least 103"}},
        BadInput{"14_environment",
                 set(".ldt", DescriptionFixture::numbered("env", 14, "")),
                 {"tavrin03_b.ldt", "found 14 environment names", "at least 15"}},
        BadInput{"66_outputs",
                 set(".out", DescriptionFixture::numbered("out", 66, "")),
                 {"tavrin03_b.out", "found 66 output names", "at least 67"}},
        BadInput{"name_line_without_comma",
                 replace_line(".prm", 9, "9 p9"),
                 {"tavrin03_b.prm:9:", "missing ','", "number,name"}},
        BadInput{"name_line_without_number",
                 replace_line(".out", 3, "out3,x"),
                 {"tavrin03_b.out:3:", "'out3' is not a whole number"}},
        BadInput{"ops_zero",
                 set(".ops", "1\n0\n"),
                 {"tavrin03_b.ops:2:", "output index 0 is out of range", "1 to 67"}},
        BadInput{"ops_68",
                 set(".ops", "1\n2\n68\n"),
                 {"tavrin03_b.ops:3:", "output index 68 is out of range", "1 to 67"}},
        BadInput{
            "ops_negative", set(".ops", "-1\n"), {"tavrin03_b.ops:1:", "output index -1 is out of range"}},
        BadInput{
            "ops_fraction", set(".ops", "1\n2.5\n"), {"tavrin03_b.ops:2:", "'2.5' is not a whole number"}},
        BadInput{"ops_exponent", set(".ops", "1e1\n"), {"tavrin03_b.ops:1:", "'1e1' is not a whole number"}},
        BadInput{
            "ops_word", set(".ops", "1\n\nfive\n"), {"tavrin03_b.ops:3:", "'five' is not a whole number"}},
        BadInput{"int_short",
                 [](DescriptionFixture& f) { f.files[".int"].resize(f.files[".int"].size() - 2); },
                 {"tavrin03_b.int", "found 528 whole numbers", "529"}},
        BadInput{
            "int_word", replace_line(".int", 3, "0 0 x"), {"tavrin03_b.int:3:", "'x' is not a whole number"}},
        BadInput{"int_fraction",
                 replace_line(".int", 2, "0 0.5"),
                 {"tavrin03_b.int:2:", "'0.5' is not a whole number"}}),
    [](const auto& info) { return std::string(info.param.label); });

INSTANTIATE_TEST_SUITE_P(
    UnsafeNames, BadInputs,
    ::testing::Values(
        BadInput{"output_parent_path",
                 replace_line(".out", 67, "67,../x,escapes"),
                 {"tavrin03_b.out:67:", "'../x' cannot be used as a result-file name"}},
        BadInput{"output_absolute_path",
                 replace_line(".out", 2, "2,/tmp/x"),
                 {"tavrin03_b.out:2:", "'/tmp/x' cannot be used"}},
        BadInput{"output_dot", replace_line(".out", 4, "4,."), {"tavrin03_b.out:4:", "'.' cannot be used"}},
        BadInput{"output_tab_inside",
                 replace_line(".out", 5, "5,a\tb"),
                 {"tavrin03_b.out:5:", "'a\\x09b' cannot be used"}},
        BadInput{"output_blank",
                 replace_line(".out", 6, "6, ,x"),
                 {"tavrin03_b.out:6:", "missing text before ','"}},
        BadInput{
            "state_dotdot", replace_line(".sts", 1, "1,.."), {"tavrin03_b.sts:1:", "'..' cannot be used"}},
        BadInput{"state_backslash",
                 replace_line(".sts", 23, "23,a\\b"),
                 {"tavrin03_b.sts:23:", "'a\\b' cannot be used"}},
        BadInput{"state_empty",
                 replace_line(".sts", 8, "8,,x"),
                 {"tavrin03_b.sts:8:", "missing text before ','"}}),
    [](const auto& info) { return std::string(info.param.label); });

// Descriptions whose result files would overwrite each other, an output the
// model does not compute, and a perturbation that cannot be applied: each
// would lose data or run something else than asked, so the run is refused
// at load, naming the line.
INSTANTIATE_TEST_SUITE_P(
    Refused, BadInputs,
    ::testing::Values(
        BadInput{"output_named_Time",
                 replace_line(".out", 1, "1,Time"),
                 {"tavrin03_b.out:1:", "result file 'Time'", "the step times"}},
        BadInput{
            "output_named_LD", replace_line(".out", 2, "2,LD"), {"tavrin03_b.out:2:", "result file 'LD'"}},
        BadInput{"two_outputs_one_name",
                 replace_line(".out", 3, "3,out1"),
                 {"tavrin03_b.out:3:", "result file 'out1'", "the output 'out1' (tavrin03_b.out:1)"}},
        BadInput{"output_and_its_peaks",
                 replace_line(".out", 2, "2,out1Peaks"),
                 {"tavrin03_b.out:2:", "result file 'out1Peaks'"}},
        BadInput{"output_and_a_state_integral",
                 replace_line(".out", 3, "3,IntegratedLstate1"),
                 {"tavrin03_b.sts:1:", "result file 'IntegratedLstate1'", "the integrated state 'state1'"}},
        BadInput{"ops_68_of_68_names",
                 [](DescriptionFixture& f) {
                     f.files[".out"] = DescriptionFixture::numbered("out", 68, "");
                     f.files[".ops"] = "1\n68\n";
                 },
                 {"tavrin03_b.ops:2:", "output index 68 is out of range", "1 to 67",
                  "the model computes 67 outputs"}},
        BadInput{"perturbed_index_past_the_parameters",
                 append(".vals", "env12=104\nenv13=2\nenv14=1\nenv15=10\n"),
                 {"tavrin03_b.vals:142:", "'env12' = 104", "1 to 103", "'env14' = 1 to 'env15' = 10",
                  "overlaps the run"}},
        BadInput{"perturbed_index_not_whole",
                 append(".vals", "env13=2\nenv14=0\nenv12=2.5\nenv15=10\n"),
                 {"tavrin03_b.vals:144:", "'env12' = 2.5", "not a parameter index"}}),
    [](const auto& info) { return std::string(info.param.label); });

// These are found only during the run: the solver has started, but the
// run stops before any result file is written.
INSTANTIATE_TEST_SUITE_P(DuringTheRun, BadInputs,
                         ::testing::Values(
                             // y4' = y4 y5 + ..., y5' likewise: both run to infinity in finite time.
                             // The negative rate is warned of first.
                             BadInput{"solution_blows_up",
                                      append(".vals", "p25=-10\nstate4=2\nstate5=2\n"),
                                      {"ode15s", "step size", "cannot be reduced further"},
                                      Program::Installed,
                                      {},
                                      false,
                                      1},
                             BadInput{"parameter_overflows_the_derivative",
                                      append(".vals", "p96=1e308\np100=1e308\n"),
                                      {"ode15s"}},
                             // The first result file cannot be written: a folder holds its name.
                             BadInput{"result_name_is_a_folder",
                                      [](DescriptionFixture&) {},
                                      {"cannot write 'out1'", "Is a directory"},
                                      Program::Installed,
                                      [](const fs::path& d) {
                                          fs::remove(d / "out1");
                                          fs::create_directory(d / "out1");
                                      }},
                             // Nothing can be created in the working folder.
                             BadInput{"unwritable_folder",
                                      [](DescriptionFixture&) {},
                                      {"cannot write 'out1'", "Permission denied"},
                                      Program::Installed,
                                      [](const fs::path& d) {
                                          fs::permissions(
                                              d, fs::perms::owner_read | fs::perms::owner_exec |
                                                     fs::perms::group_read | fs::perms::group_exec |
                                                     fs::perms::others_read | fs::perms::others_exec);
                                      },
                                      true}),
                         [](const auto& info) { return std::string(info.param.label); });

// A run stopped by SIGTERM while it writes its results leaves neither
// temporaries nor results: "Time" is a FIFO no one reads, so the program
// waits there with the outputs' temporaries written, until the signal.
TEST(Signals, TermWhileWritingLeavesNoTemporaryAndNoResult) {
    Prepared p;
    prepare(p, [](DescriptionFixture&) {});
    fs::remove(p.dir.path() / "Time");
    ASSERT_EQ(::mkfifo((p.dir.path() / "Time").c_str(), 0600), 0);
    ProgramOptions options;
    options.folder = p.dir.path();
    options.args = {"-s", "TERM", "1", VESSIMOR_BIN};
    const ProgramResult r = testing::run_program("/usr/bin/timeout", options);
    ASSERT_FALSE(r.timed_out);
    EXPECT_EQ(r.exit_code, 124) << r.err; // timeout's status: the program was stopped
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(p.dir.path())) names.push_back(e.path().filename().string());
    for (const auto& name : names) EXPECT_NE(name.front(), '.') << "temporary left: " << name;
    // The decoys are as they were: no result was renamed over them.
    for (const auto& [name, content] : kDecoys) {
        if (name == "Time") continue;
        std::ifstream in(p.dir.path() / name, std::ios::binary);
        EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), content) << name;
    }
}

// Inputs that look odd but are sound: they run to the end.
struct SoundInput {
    const char* label;
    Change change;
    std::vector<std::string> results;        // files that must hold results of this run
    std::vector<std::string> untouched = {}; // decoys this run must leave alone
    std::vector<std::string> warnings = {};  // lines standard error must hold; none: it stays empty
    Prepare prepare = {};                    // a change to the folder after the files are written
};
void PrintTo(const SoundInput& c, std::ostream* os) { *os << c.label; }

class SoundInputs : public ::testing::TestWithParam<SoundInput> {};

TEST_P(SoundInputs, RunToTheEnd) {
    const SoundInput& c = GetParam();
    Prepared p;
    prepare(p, c.change, c.prepare);
    ProgramResult r = run_in(p.dir, Program::Installed);
    ASSERT_FALSE(r.timed_out);
    EXPECT_EQ(r.exit_code, 0) << r.err;
    if (c.warnings.empty()) {
        EXPECT_EQ(r.err, "");
    }
    // A line given whole, or the start of one ending in figures of the run.
    for (const auto& line : c.warnings) EXPECT_NE(r.err.find(line), std::string::npos) << r.err;
    std::size_t lines = 0;
    for (char ch : r.err) lines += ch == '\n';
    EXPECT_EQ(lines, c.warnings.size()) << r.err;
    auto after = snapshot(p.dir.path());
    for (const auto& name : c.results) {
        ASSERT_TRUE(after.count(name)) << name;
        EXPECT_FALSE(after[name].empty()) << name;
        if (kDecoys.count(name)) {
            EXPECT_NE(after[name], kDecoys.at(name)) << name;
        }
    }
    for (const auto& name : c.untouched) EXPECT_EQ(after[name], kDecoys.at(name)) << name;
    // Nothing but description files and results: no temporary is left.
    for (const auto& [name, content] : after) EXPECT_NE(name.front(), '.') << name;
}

std::string crlf(std::string text) {
    std::string out;
    for (char ch : text) out += ch == '\n' ? std::string("\r\n") : std::string(1, ch);
    return out;
}

INSTANTIATE_TEST_SUITE_P(
    Cases, SoundInputs,
    ::testing::Values(
        SoundInput{"unchanged",
                   [](DescriptionFixture&) {},
                   {"Time", "LD", "out1", "out1Peaks", "IntegratedLstate1"}},
        SoundInput{"windows_line_ends",
                   [](DescriptionFixture& f) {
                       for (auto& [ext, content] : f.files) content = crlf(content);
                   },
                   {"Time", "out1", "IntegratedLstate1"}},
        // A file of no outputs: Time and LD only; the decoy out1 stays.
        SoundInput{"no_outputs", set(".ops", ""), {"Time", "LD"}, {"out1", "out1Peaks"}},
        SoundInput{
            "window_ends_at_infinity", append(".vals", "env12=1\nenv13=2\nenv14=10\nenv15=inf\n"), {"Time"}},
        // An invalid perturbation index is noticed only inside its window.
        SoundInput{
            "bad_index_outside_its_window", append(".vals", "env12=104\nenv14=1000\nenv15=2000\n"), {"Time"}},
        // Open-ended pulse and perturbation windows.
        SoundInput{"windows_from_and_to_infinity",
                   append(".vals", "env8=-inf\nenv9=inf\nenv10=0.5\nenv14=-inf\n"),
                   {"Time"}},
        // The cycle's period and light part mean nothing while it is not used.
        SoundInput{"no_cycle_no_period", append(".vals", "env4=0\nenv1=0\nenv2=5\n"), {"Time"}},
        SoundInput{"light_part_the_whole_period", replace_line(".vals", 2, "env2=24"), {"Time"}},
        // A negative rate is warned of (named with its line), then run as written.
        SoundInput{
            "negative_rate",
            append(".vals", "p3=-0.5\n"),
            {"Time", "out1"},
            {},
            {"tavrin03_b.vals:142: warning: the parameter 'p3' = -0.5 is below 0, which no rate, constant or "
             "exponent of the model is; the run goes on with it"}},
        // One that drives a state below 0: warned of once, with the first time.
        SoundInput{
            "negative_rate_negative_state",
            append(".vals", "p1=-0.5\n"),
            {"Time", "out1"},
            {},
            {"tavrin03_b.vals:142: warning: the parameter 'p1' = -0.5 is below 0, which no rate, constant or "
             "exponent of the model is; the run goes on with it",
             "warning: the state 'state1' (state 1) is -0.0"}},
        // Small enough that y22 + p17 stays away from 0, where dydt(22) has a pole.
        SoundInput{"negative_perturbation_factor",
                   append(".vals", "env12=17\nenv13=-0.01\nenv14=1\nenv15=1.5\n"),
                   {"Time"},
                   {},
                   {"tavrin03_b.vals:143: warning: the perturbation factor 'env13' = -0.01 makes the "
                    "parameter 'p17' below "
                    "0 from 1 to 1.5 hours; the run goes on with it"}},
        SoundInput{"megabyte_description", replace_line(".prm", 5, "5,p5," + kMegabyte), {"Time"}},
        SoundInput{
            "longest_names",
            [](DescriptionFixture& f) {
                replace_line(".out", 2, "2," + std::string(248, 'o'))(f);
                replace_line(".sts", 2, "2," + std::string(244, 's'))(f);
            },
            {std::string(248, 'o') + "Troughs", "IntegratedL" + std::string(244, 's')},
            {},
            {"tavrin03_b.vals:17: warning: 'state2' names no state, parameter or environment value (did you "
             "mean 'state1'?)",
             "tavrin03_b.vals: warning: 1 state has no value and starts at 0: "
             "'ssssssssssssssssssssssssssssssssssssssss...'"}},
        // Likely mistakes that the format allows: warned of, then run as written.
        // An empty pulse window (its ends swapped) gives no pulse.
        SoundInput{
            "pulse_ends_before_it_starts",
            append(".vals", "env8=50\nenv9=40\n"),
            {"Time"},
            {},
            {"tavrin03_b.vals:143: warning: 'env9' = 40 comes before 'env8' = 50 (tavrin03_b.vals:142): "
             "the pulse window is empty and the run has no pulse"}},
        // Only the first 23 x 23 numbers are the matrix: a row too many is read
        // past, and warned of.
        SoundInput{
            "int_row_too_many",
            append(".int", "1 1 1\n"),
            {"Time", "IntegratedLstate1"},
            {},
            {"tavrin03_b.int:24: warning: '1' and what follows it are not read: the integration matrix "
             "is the first 23 x 23 = 529 whole numbers of the file"}},
        // One name for a state and a parameter: its .vals line sets both.
        SoundInput{
            "a_parameter_named_as_a_state",
            [](DescriptionFixture& f) {
                replace_line(".prm", 5, "5,state2")(f);
                std::string& v = f.files[".vals"];
                v.erase(v.find("p5=1\n"), 5);
            },
            {"Time"},
            {},
            {"tavrin03_b.prm:5: warning: 'state2' is also the name of state 2 (tavrin03_b.sts:2): a .vals "
             "line of it sets both"}},
        SoundInput{"misspelt_name",
                   append(".vals", "pp17=2\n"),
                   {"Time"},
                   {},
                   {"tavrin03_b.vals:142: warning: 'pp17' names no state, parameter or environment value "
                    "(did you mean "
                    "'p17'?)"}},
        SoundInput{"parameters_without_value",
                   [](DescriptionFixture& f) {
                       std::string& v = f.files[".vals"];
                       for (const char* line : {"p103=1\n", "p102=1\n"})
                           v.erase(v.find(line), std::string(line).size());
                   },
                   {"Time"},
                   {},
                   {"tavrin03_b.vals: warning: 2 parameters have no value and start at 0: 'p102', 'p103'"}},
        // Two outputs may share a name when only one of them is recorded.
        SoundInput{
            "unrecorded_outputs_share_a_name", replace_line(".out", 10, "10,out1"), {"out1", "out1Peaks"}},
        // A file missing from the folder comes from the bundled example, with a
        // note naming it and a look-alike file beside it.
        SoundInput{
            "ops_from_the_search_path",
            [](DescriptionFixture& f) {
                f.files[".ops.txt"] = f.files[".ops"];
                f.files.erase(".ops");
            },
            {"Time"},
            {},
            {"note: tavrin03_b.ops is not in the working directory: taken from " VESSIMOR_SOURCE_DIR
             "/examples/tavrin03_b (found tavrin03_b.ops.txt; description files are named tavrin03_b.*)"}},
        // A folder or a dangling link by a description file's name is no file:
        // the note says what is there.
        SoundInput{"ops_a_folder",
                   drop(".ops"),
                   {"Time"},
                   {},
                   {"note: tavrin03_b.ops is not in the working directory: taken from " VESSIMOR_SOURCE_DIR
                    "/examples/tavrin03_b (tavrin03_b.ops there is a folder, not a file)"},
                   [](const fs::path& d) { fs::create_directory(d / "tavrin03_b.ops"); }},
        SoundInput{
            "ops_a_link_to_nothing",
            drop(".ops"),
            {"Time"},
            {},
            {"note: tavrin03_b.ops is not in the working directory: taken from " VESSIMOR_SOURCE_DIR
             "/examples/tavrin03_b (tavrin03_b.ops there is a link to nothing)"},
            [](const fs::path& d) { fs::create_symlink("tavrin03_b.ops.old", d / "tavrin03_b.ops"); }}),
    [](const auto& info) { return std::string(info.param.label); });

} // namespace
} // namespace vess
