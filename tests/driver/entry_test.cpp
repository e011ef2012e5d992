// The program as a user starts it: arguments, exit status, messages.
#include "driver/detail/vessimor.hpp"
#include "runtime/function_table.hpp"
#include "tests/support/run_program.hpp"
#include "tests/support/temp_dir.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

namespace vess {
namespace {

// Runs the program in the current folder with `args`.
testing::ProgramResult run_program(std::vector<std::string> args = {}) {
    testing::ProgramOptions options;
    options.args = std::move(args);
    return testing::run_program(VESSIMOR_BIN, options);
}

// Counts the entries of `dir` itself, hidden files and subfolders included, without descending
// into them. The empty braces take the iterator's type and make the end iterator.
std::size_t files_in(const std::filesystem::path& dir) {
    return static_cast<std::size_t>(std::distance(std::filesystem::directory_iterator(dir), {}));
}

// The description is broken on purpose: a program that looked at it before its arguments would end
// with another message, and the exact comparison of standard error below would show it.
TEST(Entry, AnyArgumentIsRefusedBeforeAnythingIsRead) {
    testing::TempDir dir;
    dir.write("tavrin03_b.sts", "not even valid"); // would fail if it were read
    // The first element names the type and the bare braces after it take the same one. The last
    // list holds one argument of zero length, which must count as an argument just as "x" does.
    for (const std::vector<std::string>& args :
         {std::vector<std::string>{"x"}, {"a", "b"}, {"--help"}, {""}}) {
        testing::ProgramResult r = run_program(args);
        EXPECT_NE(r.exit_code, 0);
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(
            r.err,
            "Run-time Error: File: vessimor Line: 1 Column: 1 The function \"vessimor\" was "
            "called with more than the declared number of inputs (0).\n"
            "vessimor takes no arguments: run it in a folder of description files (tavrin03_b.sts, .prm, "
            ".ldt, .out, .vals, .int, .ops); see 'man vessimor' for the files.\n");
        // The one entry is the description written above, so a refused call has left no result or
        // temporary file behind.
        EXPECT_EQ(files_in(dir.path()), 1u);
    }
}

TEST(Entry, BadDescriptionExitsNonZeroAndWritesNothing) {
    testing::TempDir dir;
    dir.write("tavrin03_b.sts", "1,a\n"); // too few states; the rest comes from the search path
    testing::ProgramResult r = run_program();
    EXPECT_NE(r.exit_code, 0);
    // A part of the message is looked for, so the text around it may change. The line `1,a` holds
    // one name, which is the number the message must give.
    EXPECT_NE(r.err.find("tavrin03_b.sts: found 1 state name, the model needs exactly 23."),
              std::string::npos)
        << r.err;
    EXPECT_EQ(files_in(dir.path()), 1u);
}

// Takes table entries through both ways of checking a call: argument_count_error returns the text,
// check_arguments throws it. Each refused case is one past the declared number that its message
// names: tavrin03_b with 3 inputs is refused against 2.
TEST(FunctionTable, ArgumentCountMessages) {
    register_functions();
    struct Case {
        const char* name;
        int in, out;
        const char* tail;
    };
    // The tails start with the function's name, which completes this prefix; the name then appears
    // again in quotes later in the text.
    const std::string head = "Run-time Error: File: ";
    for (auto c : {Case{"vessimor", 1, 0,
                        "vessimor Line: 1 Column: 1 The function \"vessimor\" was called with more than the "
                        "declared number of inputs (0)."},
                   Case{"vessimor", 0, 3,
                        "vessimor Line: 1 Column: 1 The function \"vessimor\" was called with more than the "
                        "declared number of outputs (2)."},
                   Case{"vessimor/WriteToFile", 3, 0,
                        "vessimor/WriteToFile Line: 101 Column: 1 The function \"vessimor/WriteToFile\" was "
                        "called with more than the declared number of inputs (2)."},
                   Case{"vessimor/WriteToFile", 2, 1,
                        "vessimor/WriteToFile Line: 101 Column: 1 The function \"vessimor/WriteToFile\" was "
                        "called with more than the declared number of outputs (0)."},
                   Case{"tavrin03_b", 3, 1,
                        "tavrin03_b Line: 2 Column: 1 The function \"tavrin03_b\" was called with more than "
                        "the declared number of inputs (2)."},
                   Case{"tavrin03_b", 2, 2,
                        "tavrin03_b Line: 2 Column: 1 The function \"tavrin03_b\" was called with more than "
                        "the declared number of outputs (1)."},
                   Case{"peturbation", 2, 1,
                        "peturbation Line: 4 Column: 1 The function \"peturbation\" was called with more "
                        "than the declared number of inputs (1)."},
                   Case{"ld", 1, 2,
                        "ld Line: 4 Column: 1 The function \"ld\" was called with more than the declared "
                        "number of outputs (1)."},
                   Case{"writedata", 4, 1,
                        "writedata Line: 1 Column: 1 The function \"writedata\" was called with more than "
                        "the declared number of inputs (3)."},
                   Case{"writedata/IntegrateData", 3, 1,
                        "writedata/IntegrateData Line: 71 Column: 1 The function \"writedata/IntegrateData\" "
                        "was called with more than the declared number of outputs (0)."},
                   // Outputs are compared first.
                   Case{"ld", 2, 2,
                        "ld Line: 4 Column: 1 The function \"ld\" was called with more than the declared "
                        "number of outputs (1)."}}) {
        const FunctionEntry& e = function_table().find(c.name);
        EXPECT_EQ(argument_count_error(e, c.in, c.out), head + c.tail);
        try {
            check_arguments(e, c.in, c.out);
            // Reached when check_arguments returns instead of throwing; without it a call wrongly
            // let through would pass the test in silence.
            ADD_FAILURE() << c.name << " accepted";
        } catch (const RuntimeError& err) {
            // The right side is a std::string, so the texts are compared and not two pointers.
            EXPECT_EQ(err.what(), head + c.tail);
        }
    }
    // Fewer than declared, and any number for textread, are accepted.
    EXPECT_NO_THROW(check_arguments(function_table().find("writedata"), 2, 0));
    EXPECT_NO_THROW(check_arguments(function_table().find("textread"), 9, 5));
    // For an accepted call the same function gives an empty text instead of a message.
    EXPECT_EQ(argument_count_error(function_table().find("writedata"), 2, 0), "");
    EXPECT_EQ(argument_count_error(function_table().find("textread"), 9, 5), "");
}

} // namespace
} // namespace vess
