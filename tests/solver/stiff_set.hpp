#pragma once
// Published stiff initial-value problems with their reference solutions at
// the end of the span, one row each, and the correct digits a run must
// reach at each RelTol of the table. The stiff-set test and the stiff-set
// benchmark read the same rows.
#include "runtime/function_table.hpp"

#include <array>
#include <cstddef>
#include <span>
#include <string>
#include <vector>

namespace vess::stiff {

// The RelTols of the table, loosest first.
inline constexpr std::array<double, 5> kRelTols = {1e-4, 1e-5, 1e-6, 1e-7, 1e-8};

struct Problem {
    std::string name;
    ModelFunction f;
    std::vector<double> y0;
    double t0 = 0.0;
    double tfinal = 0.0;
    double abstol = 0.0;                          // AbsTol of every run
    double floor = 0.0;                           // errors of components below it are taken as absolute
    std::vector<double> reference;                // y(tfinal), as published
    std::array<double, kRelTols.size()> digits{}; // required correct digits per RelTol
    // Which states each derivative reads: reads[i] for equation i (0-based).
    std::vector<std::vector<std::size_t>> reads;
};

const std::vector<Problem>& problems();

// Correct digits of y against the problem's reference:
// -log10 max_i |y_i - ref_i| / max(|ref_i|, floor). NaN counts as none.
double correct_digits(const Problem& p, std::span<const double> y);

} // namespace vess::stiff
