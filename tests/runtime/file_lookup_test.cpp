#include "runtime/error.hpp"
#include "runtime/file_lookup.hpp"
#include "tests/support/temp_dir.hpp"

#include <gtest/gtest.h>

namespace vess {
namespace {

class Lookup : public ::testing::Test {
protected:
    void SetUp() override { saved_ = search_path(); search_path() = folder_.path().string(); }
    void TearDown() override { search_path() = saved_; }
    testing::TempDir here_;               // the working directory
    testing::TempDir folder_{false};      // the search-path folder
    std::string saved_;
};

TEST_F(Lookup, WorkingDirectoryFirstThenSearchPath) {
    folder_.write("a.sts", "x");
    folder_.write("b.sts", "x");
    here_.write("a.sts", "y");
    EXPECT_EQ(resolve_file("a.sts"), "a.sts");
    EXPECT_EQ(resolve_file("b.sts"), (folder_.path() / "b.sts").string());
}

TEST_F(Lookup, MissingEverywhereIsFileNotFound) {
    std::filesystem::create_directory(here_.path() / "c.sts"); // a folder is not a file
    try {
        resolve_file("c.sts");
        FAIL() << "no error";
    } catch (const RuntimeError& e) {
        std::string msg = e.what();
        EXPECT_EQ(msg.rfind("c.sts: File not found.", 0), 0u) << msg;
        EXPECT_NE(msg.find(folder_.path().string()), std::string::npos) << msg;
    }
}

} // namespace
} // namespace vess
