#pragma once
// Published stiff initial-value problems with their reference solutions at
// the end of the span, one row each, and what a run must reach against
// them. The stiff-set test and the stiff-set benchmark read the same rows.
#include "runtime/function_table.hpp"

#include <array>
#include <cstddef>
#include <span>
#include <string>
#include <vector>

namespace vess::stiff {

// The RelTols of the table, loosest first.
inline constexpr std::array<double, 5> kRelTols = {1e-4, 1e-5, 1e-6, 1e-7, 1e-8};
// A RelTol at which every problem reaches as many digits as its reference
// and AbsTol allow.
inline constexpr double kTightRelTol = 1e-12;

struct Problem {
    std::string name;
    ModelFunction f;
    std::vector<double> y0;
    double t0 = 0.0;
    double tfinal = 0.0;
    double abstol = 0.0;           // AbsTol of every run
    double floor = 0.0;            // errors of components below it are taken as absolute
    std::vector<double> reference; // y(tfinal), as published
    // A run at RelTol reaches -log10(RelTol) - shortfall correct digits, or
    // where the reference and AbsTol allow fewer, nearly what a run at
    // kTightRelTol reaches: one figure for the problem at every RelTol.
    double shortfall = 0.0;
    // CVODE's mean correct digits over kRelTols (BDF, dense direct solver,
    // its own difference-quotient Jacobian, SUNDIALS 6.4.1), as the
    // stiff-set benchmark measures them: ours are to be no fewer.
    double cvode_mean_digits = 0.0;
    // Which states each derivative reads: reads[i] for equation i (0-based).
    std::vector<std::vector<std::size_t>> reads;
};

const std::vector<Problem>& problems();

// Correct digits of y against the problem's reference:
// -log10 max_i |y_i - ref_i| / max(|ref_i|, floor). NaN counts as none.
double correct_digits(const Problem& p, std::span<const double> y);

} // namespace vess::stiff
