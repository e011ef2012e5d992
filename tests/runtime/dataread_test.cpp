/*
 * Checks how text records become typed columns through scanf-like formats, how runs of whole
 * numbers are read and how a whole file is taken into memory. The parsing tests go through two
 * small helpers: one supplies a fixed file name and line description, the other turns a thrown
 * error into a string that can be compared. Tables of cases drive the text formats and the
 * refusals, so a new case needs a new row and no new test body. The parsing tests work on strings
 * in memory, while the last test makes real files and a pipe in a temporary folder.
 */
#include "runtime/dataread.hpp"
#include "runtime/error.hpp"
#include "tests/support/temp_dir.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <sys/stat.h>
#include <unistd.h>

namespace vess {
namespace {

// The starred parts match without yielding a column, so a record gives just the text between its
// first and second comma: "1,MT,free text, more" gives "MT". The doubled backslash puts a
// backslash and an n into the format, not a line break.
const char* kName = "%*d,%[^,]%*[^\\n]";
// With no comma in the excluded set, the text runs to the end of the line and "hours, first phase"
// stays whole.
const char* kEnv = "%*d,%[^\\n]";
// Two parts without a star give two columns, text at index 0 and numbers at index 1; the character
// between them, '=', is matched and dropped.
const char* kVals = "%[^=]%*c%f";

std::vector<ParsedColumn> parse(const std::string& text, const char* format) {
    // Both strings come back in messages: the name before the line number, as in "f.txt:2:", the
    // description after "expected".
    return parse_records(text, format, ParseContext{"f.txt", "a test line"});
}

std::string error_of(const std::string& text, const char* format) {
    try {
        parse(text, format);
    } catch (const RuntimeError& e) {
        return e.what();
    }
    // Input that is wrongly accepted yields this text, which holds none of the expected parts, so
    // the calling test fails and shows it.
    return "no error";
}

struct TextCase {
    const char* label;
    const char* format;
    std::string text;
    std::vector<std::string> expected;
};
// GoogleTest finds this overload by argument type and prints a failing case by its label, not as
// raw bytes.
void PrintTo(const TextCase& c, std::ostream* os) { *os << c.label; }

class TextFields : public ::testing::TestWithParam<TextCase> {};

TEST_P(TextFields, YieldOneNamePerRecord) {
    const auto& c = GetParam();
    auto cols = parse(c.text, c.format);
    ASSERT_EQ(cols.size(), 1u);
    EXPECT_TRUE(cols[0].is_text);
    EXPECT_EQ(cols[0].text, c.expected);
}

INSTANTIATE_TEST_SUITE_P(
    Formats, TextFields,
    ::testing::Values(
        TextCase{"name_ends_at_second_comma", kName, "1,MT,free text, more\n2,CT,x\n", {"MT", "CT"}},
        TextCase{"leading_number_ignored", kName, "5,a,x\n9,b,y\n2,c,z\n", {"a", "b", "c"}},
        TextCase{"second_comma_optional", kName, "1,MT\n2,CT,x", {"MT", "CT"}},
        TextCase{"env_name_keeps_commas", kEnv, "4,hours, first phase\n", {"hours, first phase"}},
        TextCase{"crlf_and_blanks_trimmed", kName, "1, MT ,x\r\n2,\tCT\r\n", {"MT", "CT"}},
        TextCase{"blank_lines_skipped", kEnv, "\n1,a\n\n  \n2,b\n\n", {"a", "b"}},
        TextCase{"last_line_without_break", kEnv, "1,a\n2,b", {"a", "b"}},
        TextCase{"empty_file", kName, "", {}},
        // A byte-order mark, as some Windows editors write, is not part of the first record.
        TextCase{"utf8_byte_order_mark",
                 kName,
                 "\xEF\xBB\xBF"
                 "1,MT\n2,CT\n",
                 {"MT", "CT"}}),
    [](const auto& info) { return std::string(info.param.label); });

TEST(Vals, NamesAndValuesInTwoColumns) {
    auto cols = parse("MT=0.25\r\n  CT = -3e2 \n\nx y=inf\nz=nan\n", kVals);
    ASSERT_EQ(cols.size(), 2u);
    EXPECT_EQ(cols[0].text, (std::vector<std::string>{"MT", "CT", "x y", "z"}));
    // The count is asserted first because the lines below index up to 3, and a shorter vector
    // would be read past its end.
    ASSERT_EQ(cols[1].numbers.size(), 4u);
    EXPECT_EQ(cols[1].numbers[0], 0.25);
    EXPECT_EQ(cols[1].numbers[1], -300.0);
    EXPECT_TRUE(std::isinf(cols[1].numbers[2]));
    EXPECT_TRUE(std::isnan(cols[1].numbers[3]));
    // Line numbers count blank lines too: the third line is empty, so the third record reports 4.
    EXPECT_EQ(cols[0].lines, (std::vector<std::size_t>{1, 2, 4, 5}));
    // After a byte-order mark the first name still binds.
    EXPECT_EQ(parse("\xEF\xBB\xBFperiod=24\n", kVals)[0].text, (std::vector<std::string>{"period"}));
}

TEST(Numbers, WholeNumbersMayShareALine) {
    auto cols = parse("1\n5 12\n\n+7\t-2\n", "%d");
    ASSERT_EQ(cols.size(), 1u);
    EXPECT_EQ(cols[0].numbers, (std::vector<double>{1, 5, 12, 7, -2}));
    EXPECT_EQ(cols[0].lines, (std::vector<std::size_t>{1, 2, 2, 4, 4}));
}

struct BadCase {
    const char* label;
    const char* format;
    std::string text;
    // Each part must occur somewhere in the message; their order and the text between them are not
    // checked.
    std::vector<std::string> message_parts;
};
void PrintTo(const BadCase& c, std::ostream* os) { *os << c.label; }

class BadRecords : public ::testing::TestWithParam<BadCase> {};

TEST_P(BadRecords, NameFileLineAndProblem) {
    const auto& c = GetParam();
    std::string msg = error_of(c.text, c.format);
    for (const auto& part : c.message_parts) EXPECT_NE(msg.find(part), std::string::npos) << msg;
    EXPECT_EQ(msg.find('\n'), std::string::npos) << "one line: " << msg;
}

INSTANTIATE_TEST_SUITE_P(
    Errors, BadRecords,
    ::testing::Values(
        BadCase{
            "vals_without_equals", kVals, "a=1\nMT 0.5\n", {"f.txt:2:", "expected a test line", "'MT 0.5'"}},
        BadCase{"vals_not_a_number", kVals, "MT=abc\n", {"f.txt:1:", "'abc' is not a number"}},
        BadCase{"vals_equals_in_value", kVals, "MT=1=2\n", {"f.txt:1:", "'1=2' is not a number"}},
        BadCase{"vals_overflow", kVals, "\n\nMT=1e400\n", {"f.txt:3:", "'1e400' is out of range"}},
        BadCase{"vals_missing_value", kVals, "MT=\n", {"f.txt:1:", "missing number"}},
        BadCase{"vals_missing_name", kVals, "=3\n", {"f.txt:1:", "missing text before '='"}},
        BadCase{"vals_trailing_text", kVals, "MT=1 2\n", {"f.txt:1:", "unexpected text '2'"}},
        BadCase{"ops_fraction", "%d", "1\n2.5\n", {"f.txt:2:", "'2.5' is not a whole number"}},
        BadCase{"ops_word", "%d", "x\n", {"f.txt:1:", "'x' is not a whole number"}},
        BadCase{"name_without_number", kName, "1,a\nMT,x\n", {"f.txt:2:", "'MT' is not a whole number"}},
        BadCase{"name_without_comma", kName, "1 MT\n", {"f.txt:1:", "missing ','"}},
        BadCase{"empty_name", kName, "1,,x\n", {"f.txt:1:", "missing text before ','"}},
        BadCase{"control_chars_quoted",
                kVals,
                std::string("M\0T\x01", 4) + "\n",
                {"f.txt:1:", "\\x00", "\\x01"}}),
    [](const auto& info) { return std::string(info.param.label); });

TEST(WholeNumbers, LayoutDoesNotMatter) {
    auto one_line = read_whole_numbers("1 0 0 0 1 0 1 1 1", 9, "m.int", "9");
    auto rows = read_whole_numbers("1 0 0\n0 1 0\r\n1 1 1\n", 9, "m.int", "9");
    EXPECT_EQ(one_line, rows);
    // Reading stops at the requested count; the 3 and 4 left over are no error here.
    EXPECT_EQ(read_whole_numbers("1 2 3 4", 2, "m.int", "2"), (std::vector<double>{1, 2}));
    EXPECT_EQ(read_whole_numbers("\xEF\xBB\xBF"
                                 "1 2",
                                 2, "m.int", "2"),
              (std::vector<double>{1, 2}));
}

// Text after the numbers read is found with its line, past blank lines and
// a byte-order mark; white space alone, or too few numbers, is none.
TEST(WholeNumbers, TextAfterTheNumbers) {
    const auto after = [](std::string_view text, std::size_t count) {
        auto a = text_after_numbers(text, count);
        return a ? std::to_string(a->line) + ":" + a->word : std::string("none");
    };
    EXPECT_EQ(after("1 0\n0 1\n\n1 1 1\n", 4), "4:1");
    EXPECT_EQ(after("\xEF\xBB\xBF"
                    "1 0 0 1 x",
                    4),
              "1:x");
    EXPECT_EQ(after("1 0\r\n0 1\r\n\r\n \t\n", 4), "none");
    EXPECT_EQ(after("1 0\n0", 4), "none");
}

TEST(WholeNumbers, ShortOrNotWholeIsAnError) {
    auto message = [](const char* text) {
        try {
            read_whole_numbers(text, 4, "m.int", "2 x 2 = 4 whole numbers");
        } catch (const RuntimeError& e) {
            return std::string(e.what());
        }
        return std::string("no error");
    };
    // A shortage belongs to no single line, so the message has the label without a line number and
    // repeats the caller's description of what was expected.
    EXPECT_EQ(message("1 0\n0"), "m.int: found 3 whole numbers, expected 2 x 2 = 4 whole numbers");
    EXPECT_NE(message("1 0\n0 x").find("m.int:2: 'x' is not a whole number"), std::string::npos);
    EXPECT_NE(message("1 0\n0.5 1").find("'0.5' is not a whole number"), std::string::npos);
}

// A whole file, whatever it is: empty, a regular file of any size, a pipe
// that delivers more than one read takes; a missing file or a folder is
// refused with the label.
TEST(ReadFile, TakesAllOfAnyFileAndRefusesWhatIsNone) {
    testing::TempDir dir;
    std::string big;
    // This comes to 33890 bytes: 10 lines of 4, 90 of 5, 900 of 6 and 4000 of 7.
    for (int k = 0; k < 5000; ++k) big += std::to_string(k) + ",x\n";
    for (const std::string& text : {std::string(), std::string("a"), big}) {
        // The unnamed stream is destroyed at the end of the statement, which flushes and closes
        // the file before it is read back.
        std::ofstream(dir.path() / "f.txt", std::ios::binary) << text;
        EXPECT_EQ(read_file((dir.path() / "f.txt").string(), "f.txt"), text) << text.size() << " bytes";
    }
    const std::string fifo = (dir.path() / "pipe").string();
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    // Opening a pipe for writing blocks until a reader opens it, so the writer needs its own
    // thread. Joining it before the read below would deadlock. Destroying the stream closes the
    // write end, which gives the reader its end of file.
    std::thread writer([&] { std::ofstream(fifo, std::ios::binary) << big; });
    EXPECT_EQ(read_file(fifo, "pipe"), big);
    writer.join();
    for (const std::string& none : {(dir.path() / "missing").string(), dir.path().string()}) {
        try {
            read_file(none, "m.txt");
            ADD_FAILURE() << none << " was read";
        } catch (const InputError& e) {
            // The label passed as second argument appears in the message, not the path that was
            // tried, and a folder gets the same wording as a missing file.
            EXPECT_EQ(std::string(e.what()), "m.txt: File not found.");
        }
    }
}

} // namespace
} // namespace vess
