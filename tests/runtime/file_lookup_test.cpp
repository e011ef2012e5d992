/*
 * Checks where a file name is looked up: first the folder in the second argument, then the search
 * path in the third, with an InputError if neither has it.
 */
#include "runtime/error.hpp"
#include "runtime/file_lookup.hpp"
#include "tests/support/temp_dir.hpp"

#include <gtest/gtest.h>

namespace vess {
namespace {

class Lookup : public ::testing::Test {
protected:
    std::string fallback() const { return folder_.path().string(); }
    testing::TempDir here_;          // the working directory
    testing::TempDir folder_{false}; // the search-path folder
    testing::TempDir other_{false};  // a description folder elsewhere
};

TEST_F(Lookup, WorkingDirectoryFirstThenSearchPath) {
    folder_.write("a.sts", "x");
    folder_.write("b.sts", "x");
    here_.write("a.sts", "y");
    // Both folders hold a.sts, so the bare name, without "./", shows that the working directory
    // won.
    EXPECT_EQ(resolve_file("a.sts", ".", fallback()), "a.sts");
    EXPECT_EQ(resolve_file("b.sts", "", fallback()), (folder_.path() / "b.sts").string());
    other_.write("b.sts", "z");
    EXPECT_EQ(resolve_file("b.sts", other_.path().string(), fallback()), (other_.path() / "b.sts").string());
    // The working directory also has a.sts, but naming another folder takes it out of the search.
    EXPECT_EQ(resolve_file("a.sts", other_.path().string(), fallback()), (folder_.path() / "a.sts").string());
    // With an empty search path nothing is left to try, and lookup_file reports that by a false
    // result.
    EXPECT_FALSE(lookup_file("a.sts", other_.path().string(), ""));
}

TEST_F(Lookup, MissingEverywhereIsFileNotFound) {
    std::filesystem::create_directory(here_.path() / "c.sts"); // a folder is not a file
    try {
        resolve_file("c.sts", ".", fallback());
        FAIL() << "no error";
    } catch (const InputError& e) {
        std::string msg = e.what();
        // Searching backwards from position 0 can match only at the start, so this tests a prefix.
        EXPECT_EQ(msg.rfind("c.sts: File not found.", 0), 0u) << msg;
        EXPECT_NE(msg.find(folder_.path().string()), std::string::npos) << msg;
    }
}

} // namespace
} // namespace vess
