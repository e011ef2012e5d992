#pragma once
// A test that reads a description through the driver: the fixture files
// are written into a fresh working folder, the search path is cleared so
// that only that folder counts, and the run state starts unset with the
// model's name.
#include "driver/detail/search_path.hpp"
#include "driver/detail/vessimor.hpp"
#include "runtime/error.hpp"
#include "state/run_state.hpp"
#include "tests/support/description_fixture.hpp"
#include "tests/support/temp_dir.hpp"

#include <gtest/gtest.h>

#include <string>

namespace vess::testing {

class DescriptionReaderTest : public ::testing::Test {
protected:
    void SetUp() override {
        saved_search_path_ = search_path();
        search_path() = "";
        reset_run_state();
        run_state().modelname = "tavrin03_b";
    }
    void TearDown() override {
        search_path() = saved_search_path_;
        reset_run_state();
    }

    // Writes the fixture into the folder and reads it.
    ModelDescription read() {
        fixture.write_to(dir.path());
        return read_description(states);
    }
    // The message of the error that reading raises, or "no error".
    std::string error() {
        try {
            read();
        } catch (const RuntimeError& e) {
            return e.what();
        }
        return "no error";
    }

    TempDir dir;
    DescriptionFixture fixture;
    Vector states; // the initial state vector bound by the last read()

private:
    std::string saved_search_path_;
};

} // namespace vess::testing
