// The timed change of one parameter: scaled once inside its half-open
// window, never compounded, the stored values untouched, and an invalid
// index reported only when the window is reached.
#include "model/peturbation.hpp"

#include "model_fixture.hpp"
#include "state/run_state.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>

namespace vess::testing {
namespace {

// Each test starts from a freshly reset run state, since peturbation takes only a time and reads
// the parameters, index, factor and window from there. The member stored is the reference copy for
// every comparison, so a test that replaces PARAMVALUES must refresh it as well.
class Perturbation : public ::testing::Test {
protected:
    // Entry 5 doubled for 10 <= t < 20.
    void SetUp() override {
        reset_run_state();
        run_state().PARAMVALUES = generic_parameters();
        // Entries 12 to 15 are the index, the factor, the start and the end of the window: here 5,
        // 2, 10 and 20.
        run_state().ENVVALUES = Vector{24, 12, 0, 48, 24, 1, 1, 0, 0, 0, 6, 5, 2, 10, 20};
        stored = run_state().PARAMVALUES;
    }
    void TearDown() override { reset_run_state(); }

    // Builds the expected vector from stored with a single multiplication, so exact comparison
    // works. The index k is 1-based.
    Vector scaled(std::size_t k, double factor) const {
        Vector P = stored;
        P(k) = P(k) * factor;
        return P;
    }
    Vector stored;
};

TEST_F(Perturbation, ScalesTheChosenEntryInsideItsWindowOnly) {
    const Vector doubled = scaled(5, 2);
    // The largest double below 10 still gives the stored values, while 10 itself is scaled and 20
    // no longer is.
    EXPECT_EQ(peturbation(std::nextafter(10.0, 0.0)), stored);
    EXPECT_EQ(peturbation(10), doubled);
    EXPECT_EQ(peturbation(19.99), doubled);
    EXPECT_EQ(peturbation(20), stored);
    EXPECT_EQ(peturbation(-5), stored);
}

TEST_F(Perturbation, NeverCompoundsAndLeavesTheStoredValues) {
    const Vector doubled = scaled(5, 2);
    // If the factor were applied to the previous result, the second call would already give 4
    // times the entry.
    for (int i = 0; i < 50; ++i) ASSERT_EQ(peturbation(15), doubled) << "call " << i;
    EXPECT_EQ(peturbation(25), stored);
    EXPECT_EQ(peturbation(15), doubled);
    EXPECT_EQ(run_state().PARAMVALUES, stored);
}

TEST_F(Perturbation, IndexZeroOrAnEmptyWindowChangesNothing) {
    run_state().ENVVALUES(12) = 0;
    for (double t : {0.0, 10.0, 15.0, 20.0}) EXPECT_EQ(peturbation(t), stored) << t;
    run_state().ENVVALUES(12) = 5;
    // With start 20 and end 10 no time satisfies 20 <= t < 10.
    run_state().ENVVALUES(14) = 20;
    run_state().ENVVALUES(15) = 10;
    for (double t : {10.0, 15.0, 20.0}) EXPECT_EQ(peturbation(t), stored) << t;
}

TEST_F(Perturbation, ReachesEveryEntryOfALongerVector) {
    run_state().PARAMVALUES = generic_parameters(110);
    stored = run_state().PARAMVALUES;
    for (std::size_t k : {1u, 103u, 110u}) {
        run_state().ENVVALUES(12) = static_cast<double>(k);
        EXPECT_EQ(peturbation(12), scaled(k, 2)) << "entry " << k;
    }
    run_state().PARAMVALUES = generic_parameters();
    stored = run_state().PARAMVALUES;
    run_state().ENVVALUES(12) = 5;
    EXPECT_EQ(peturbation(12), scaled(5, 2)); // the buffer shrinks with the vector
}

TEST_F(Perturbation, InvalidIndexStopsTheRunOnceTheWindowIsReached) {
    struct Case {
        double index;
        const char* shown;
    };
    // The trailing space in "0.1 " makes the search fail if the message prints further digits of
    // 0.1.
    const Case cases[] = {
        {-1, "-1"},
        {104, "104"},
        {2.5, "2.5"},
        {0.5, "0.5"},
        {0.1, "0.1 "},
        {std::numeric_limits<double>::quiet_NaN(), "nan"},
        {std::numeric_limits<double>::infinity(), "inf"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.shown);
        run_state().ENVVALUES(12) = c.index;
        // A bad index must not throw at 9 or 20, on either side of the window.
        EXPECT_EQ(peturbation(9), stored); // window not reached: harmless
        EXPECT_EQ(peturbation(20), stored);
        try {
            peturbation(10);
            ADD_FAILURE() << "no error";
        } catch (const RuntimeError& e) {
            const std::string message = e.what();
            EXPECT_NE(message.find(std::string("ENVVALUES(12) = ") + c.shown), std::string::npos) << message;
            EXPECT_NE(message.find("whole number from 1 to 103"), std::string::npos) << message;
            EXPECT_NE(message.find("tavrin03_b.vals"), std::string::npos) << message;
        }
    }
}

} // namespace
} // namespace vess::testing
