// The stiff set: every problem at every RelTol of the table finishes and
// reaches the correct digits of its row against the published reference.
#include "tests/solver/stiff_set.hpp"

#include "runtime/error.hpp"
#include "solver/ode15s.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <vector>

namespace {

TEST(StiffSet, EveryProblemReachesItsDigitsAtEveryTolerance) {
    for (const vess::stiff::Problem& p : vess::stiff::problems()) {
        for (std::size_t r = 0; r < vess::stiff::kRelTols.size(); ++r) {
            const double rel = vess::stiff::kRelTols[r];
            vess::OdeOptions o;
            o.RelTol = rel;
            o.AbsTol = p.abstol;
            o.KeepSolution = false;
            try {
                const vess::OdeSolution s = vess::ode15s(p.f, {p.t0, p.tfinal}, p.y0, o);
                ASSERT_EQ(s.time.back(), p.tfinal) << p.name;
                const double digits = vess::stiff::correct_digits(p, s.y);
                EXPECT_GE(digits, p.digits[r])
                    << p.name << " at RelTol " << rel << " (" << s.stats.accepted_steps << " steps, "
                    << s.stats.failed_steps << " failed)";
            } catch (const vess::RuntimeError& e) {
                ADD_FAILURE() << p.name << " at RelTol " << rel << ": " << e.what();
            }
        }
    }
}

// The metric itself: exact values have all digits, an error of 1e-3 of the
// largest component three, and components below the floor count absolutely.
TEST(StiffSet, CorrectDigitsAreRelativeAboveTheFloorAndAbsoluteBelow) {
    vess::stiff::Problem p;
    p.reference = {2.0, 1e-12};
    p.floor = 1e-8;
    EXPECT_EQ(vess::stiff::correct_digits(p, std::vector<double>{2.0, 1e-12}), 16.0);
    EXPECT_NEAR(vess::stiff::correct_digits(p, std::vector<double>{2.002, 1e-12}), 3.0, 1e-9);
    EXPECT_NEAR(vess::stiff::correct_digits(p, std::vector<double>{2.0, 1e-10}), 2.0 - std::log10(0.99),
                1e-9);
    EXPECT_EQ(vess::stiff::correct_digits(p, std::vector<double>{std::nan(""), 0.0}), 0.0);
}

} // namespace
