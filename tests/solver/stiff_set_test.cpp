// The stiff set: what a user of the solver relies on, per problem. No run
// fails; each reaches -log10(RelTol) less the problem's shortfall correct
// digits, or nearly what a run at a tight RelTol reaches where the reference
// and AbsTol allow no more; a tighter RelTol gives more digits (up to that
// ceiling, within the scatter of the end-of-span error); and over the RelTols
// the mean is no below CVODE's on the same problem.
#include "tests/solver/stiff_set.hpp"

#include "runtime/error.hpp"
#include "solver/ode15s.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <optional>
#include <vector>

namespace {

// How far below the tight run's digits a ceiling is drawn, and how far a
// tighter RelTol may fall below the best looser one: the end-of-span error
// moves by this much under a small change of the step heuristics.
constexpr double kScatter = 0.5;
// Over the four decades of kRelTols, at least this many digits are gained
// (or the ceiling reached).
constexpr double kGainOverTheTable = 1.5;

std::optional<double> digits_at(const vess::stiff::Problem& p, double rel) {
    vess::OdeOptions o;
    o.RelTol = rel;
    o.AbsTol = p.abstol;
    o.KeepSolution = false;
    try {
        const vess::OdeSolution s = vess::ode15s(p.f, {p.t0, p.tfinal}, p.y0, o);
        EXPECT_EQ(s.time.back(), p.tfinal) << p.name << " at RelTol " << rel;
        return vess::stiff::correct_digits(p, s.y);
    } catch (const vess::RuntimeError& e) {
        ADD_FAILURE() << p.name << " at RelTol " << rel << ": " << e.what();
        return std::nullopt;
    }
}

TEST(StiffSet, DigitsFollowTheToleranceUpToTheReferenceAndBeatCvodesMean) {
    for (const vess::stiff::Problem& p : vess::stiff::problems()) {
        const std::optional<double> tight = digits_at(p, vess::stiff::kTightRelTol);
        if (!tight) continue;
        const double ceiling = *tight - kScatter;
        std::vector<double> digits;
        for (const double rel : vess::stiff::kRelTols) {
            const std::optional<double> d = digits_at(p, rel);
            if (!d) break;
            EXPECT_GE(*d, std::min(-std::log10(rel) - p.shortfall, ceiling))
                << p.name << " at RelTol " << rel;
            if (!digits.empty()) {
                const double best = *std::max_element(digits.begin(), digits.end());
                EXPECT_GE(*d, std::min(best, ceiling) - kScatter)
                    << p.name << " at RelTol " << rel << " falls below a looser RelTol's " << best;
            }
            digits.push_back(*d);
        }
        if (digits.size() != vess::stiff::kRelTols.size()) continue;
        EXPECT_GE(digits.back(), std::min(digits.front() + kGainOverTheTable, ceiling)) << p.name;
        EXPECT_GE(*tight, std::min(digits.back(), ceiling) - kScatter) << p.name;
        double mean = 0.0;
        for (const double d : digits) mean += d / static_cast<double>(digits.size());
        EXPECT_GE(mean, p.cvode_mean_digits) << p.name;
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
