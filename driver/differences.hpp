#pragma once
// Derivatives by differences in a set of variables: central differences of
// steps h and h/2 combined by Richardson's extrapolation, one-sided ones for
// a value this close to 0 (a power of a state of either sign is not real),
// and variables that move no row in common sharing their evaluations. The
// model's Jacobians (driver/model.cpp) and the orbit layer's parameter
// columns (orbit/adjoint.cpp) take their numbers from here.

#include <cmath>
#include <cstddef>
#include <span>
#include <vector>

namespace vess::differences {

constexpr double kRelativeStep = 6e-4; // h = kRelativeStep * |value|
constexpr double kNearZero = 1e-8;     // below it, one-sided steps
constexpr double kOneSidedStep = 1e-6;

// Whether variable value `v` takes central differences.
inline bool central(double v) { return std::abs(v) >= kNearZero; }

// The variables `columns` in groups that may share an evaluation: no row
// (of rows[j], j a variable, among `nrows`) of one is a row of another.
std::vector<std::vector<std::size_t>> group_columns(std::span<const std::size_t> columns,
                                                    const std::vector<std::vector<std::size_t>>& rows,
                                                    std::size_t nrows);

// The differences of eval() in the grouped variables at `x` (x[j] the value
// of variable j, set through set(j, value) and put back after each
// evaluation), each found derivative given to visit(j, row, d) for the rows
// rows[j] lists. `central` and `onesided` are groups of group_columns();
// a, b, c2, d2 and f0 are buffers eval(buffer) fills, of the rows' size.
template <class Buffer, class Set, class Eval, class Visit>
void difference_groups(std::span<const double> x, const std::vector<std::vector<std::size_t>>& central,
                       const std::vector<std::vector<std::size_t>>& onesided,
                       const std::vector<std::vector<std::size_t>>& rows, Buffer& a, Buffer& b, Buffer& c2,
                       Buffer& d2, Buffer& f0, Set&& set, Eval&& eval, Visit&& visit) {
    auto evaluate_at = [&](const std::vector<std::size_t>& group, auto&& step, Buffer& into) {
        for (std::size_t j : group) set(j, x[j] + step(j));
        eval(into);
        for (std::size_t j : group) set(j, x[j]);
    };
    auto h = [&](std::size_t j) { return kRelativeStep * std::abs(x[j]); };
    for (const auto& group : central) {
        evaluate_at(
            group, [&](std::size_t j) { return h(j); }, a);
        evaluate_at(
            group, [&](std::size_t j) { return -h(j); }, b);
        evaluate_at(
            group, [&](std::size_t j) { return h(j) / 2; }, c2);
        evaluate_at(
            group, [&](std::size_t j) { return -h(j) / 2; }, d2);
        for (std::size_t j : group) {
            const double wide = (x[j] + h(j)) - (x[j] - h(j));
            const double narrow = (x[j] + h(j) / 2) - (x[j] - h(j) / 2);
            for (std::size_t r : rows[j]) {
                const double d1 = (a[r] - b[r]) / wide;
                const double dh = (c2[r] - d2[r]) / narrow;
                visit(j, r, (4 * dh - d1) / 3);
            }
        }
    }
    if (onesided.empty()) return;
    eval(f0);
    for (const auto& group : onesided) {
        evaluate_at(
            group, [](std::size_t) { return kOneSidedStep; }, a);
        evaluate_at(
            group, [](std::size_t) { return 2 * kOneSidedStep; }, b);
        for (std::size_t j : group) {
            const double step = (x[j] + kOneSidedStep) - x[j];
            for (std::size_t r : rows[j]) visit(j, r, (4 * (a[r] - f0[r]) - (b[r] - f0[r])) / (2 * step));
        }
    }
}

} // namespace vess::differences
