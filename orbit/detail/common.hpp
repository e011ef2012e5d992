#pragma once
// Helpers shared by the orbit modules.
#include "orbit/branch.hpp"

#include <complex>
#include <vector>

namespace vess::orbit::detail {

// Eigenvalues of A, largest real part first (by_modulus false) or largest
// modulus first.
std::vector<std::complex<double>> eigenvalues(const Mat& A, bool by_modulus);

// The 1-based outputs to report: `asked` when given, else the
// description's selected outputs (ModelSystem), else all.
std::vector<std::size_t> reported_outputs(System& system, const std::vector<std::size_t>& asked);

// The names of those outputs.
std::vector<std::string> output_names(System& system, const std::vector<std::size_t>& outputs);

// Min and max of the reported outputs over states x_k at times t_k.
void output_range(System& system, const std::vector<std::size_t>& outputs, const std::vector<double>& time,
                  const std::vector<Vec>& states, std::vector<double>& lo, std::vector<double>& hi);

// The multiplier nearest 1 (the trivial one of a cycle).
std::size_t nearest_one(const std::vector<std::complex<double>>& mu);

// A located LP, PD or NS of an orbit: finds the multiplier of that kind on
// the unit circle (within `within` of modulus 1; the trivial multiplier left
// out when `trivial`) and keeps it as the point's critical value; false
// when there is none. Label none asks for the largest multiplier, whose
// kind then gives the label (a loss of stability).
bool critical_multiplier(BranchPoint& point, bool trivial, double within = 1e-5);

// How many multipliers lie outside the unit circle (the one nearest 1 left
// out when `trivial`).
std::size_t outside_unit_circle(const std::vector<std::complex<double>>& mu, bool trivial);

// The product over complex pairs (one of each, imaginary part > 0) of f(λ):
// changes sign where one pair crosses f = 0.
template <class F>
double pair_product(const std::vector<std::complex<double>>& values, F f) {
    double p = 1.0;
    for (const auto& l : values)
        if (l.imag() > 1e-10 * std::max(1.0, std::abs(l))) p *= f(l);
    return p;
}

} // namespace vess::orbit::detail
