/*
 * Turns the enums of a branch into text and holds the shared helpers that read spectra and outputs
 * of its points. Output numbers are 1-based: reported_outputs settles and checks the list, which
 * output_names and output_range then index without checking. Multiplier lists may contain the
 * trivial multiplier near 1 of an autonomous cycle; nearest_one finds it, so that counting and
 * classification can leave it out.
 */
#include "orbit/branch.hpp"

#include "orbit/detail/common.hpp"

#include <Eigen/Eigenvalues>
#include <algorithm>
#include <cmath>
#include <memory>

namespace vess::orbit {

const char* kind_name(Kind kind) {
    switch (kind) {
    case Kind::equilibrium: return "equilibrium";
    case Kind::cycle: return "cycle";
    case Kind::forced: return "forced";
    }
    // Reached only by a value outside the enumerators. Without a default case, compilers can warn
    // when a new enumerator is not handled here.
    return "?";
}

const char* label_name(Label label) {
    switch (label) {
    case Label::none: return "";
    case Label::EP: return "EP";
    case Label::HB: return "HB";
    case Label::LP: return "LP";
    case Label::PD: return "PD";
    case Label::NS: return "NS";
    case Label::BP: return "BP";
    case Label::R1: return "R1";
    case Label::R2: return "R2";
    case Label::LPPD: return "LPPD";
    case Label::LPNS: return "LPNS";
    }
    return "?";
}

const char* status_name(Status status) {
    switch (status) {
    case Status::completed: return "completed";
    case Status::closed: return "closed";
    case Status::not_converging: return "not converging";
    case Status::cancelled: return "cancelled";
    }
    return "?";
}

// Copies the labelled points in branch order, leaving out the unlabelled ones and those marked EP.
std::vector<BranchPoint> Branch::special() const {
    std::vector<BranchPoint> r;
    for (const auto& p : points)
        if (p.label != Label::none && p.label != Label::EP) r.push_back(p);
    return r;
}

namespace detail {

// Only eigenvalues are computed (the false argument skips the vectors). Sorted descending by
// modulus, which suits multipliers, or by real part, which suits equilibria, so the front element
// decides stability. Conjugates tie on either key, and the stable sort keeps them in the solver's
// order.
std::vector<std::complex<double>> eigenvalues(const Mat& A, bool by_modulus) {
    Eigen::EigenSolver<Mat> es(A, false);
    std::vector<std::complex<double>> v(es.eigenvalues().data(),
                                        es.eigenvalues().data() + es.eigenvalues().size());
    if (by_modulus)
        std::stable_sort(v.begin(), v.end(), [](auto a, auto b) { return std::abs(a) > std::abs(b); });
    else
        std::stable_sort(v.begin(), v.end(), [](auto a, auto b) { return a.real() > b.real(); });
    return v;
}

// The list asked for wins, then a ModelSystem's own selection, then every output. The range check
// covers whichever list was taken; rejecting 0 matters because later code subtracts 1 from an
// unsigned index.
std::vector<std::size_t> reported_outputs(System& system, const std::vector<std::size_t>& asked) {
    const std::size_t n = system.output_names().size();
    std::vector<std::size_t> r = asked;
    if (r.empty()) {
        if (auto* m = dynamic_cast<ModelSystem*>(&system)) r = m->selected_outputs();
    }
    if (r.empty())
        for (std::size_t k = 1; k <= n; ++k) r.push_back(k);
    for (std::size_t k : r)
        if (k < 1 || k > n)
            throw InputError("output " + std::to_string(k) + " is not one of the " + std::to_string(n) +
                             " outputs");
    return r;
}

std::vector<std::string> output_names(System& system, const std::vector<std::size_t>& outputs) {
    std::vector<std::string> r;
    for (std::size_t k : outputs) r.push_back(system.output_names()[k - 1]);
    return r;
}

// Needs a time for each state. With no states, lo stays at +infinity and hi at -infinity.
void output_range(System& system, const std::vector<std::size_t>& outputs, const std::vector<double>& time,
                  const std::vector<Vec>& states, std::vector<double>& lo, std::vector<double>& hi) {
    lo.assign(outputs.size(), std::numeric_limits<double>::infinity());
    hi.assign(outputs.size(), -std::numeric_limits<double>::infinity());
    const std::size_t rows = states.size();
    std::vector<std::vector<double>> v(outputs.size(), std::vector<double>(rows));
    Vec out;
    for (std::size_t r = 0; r < rows; ++r) {
        system.outputs(time[r], states[r], out);
        for (std::size_t k = 0; k < outputs.size(); ++k)
            v[k][r] = out[static_cast<Eigen::Index>(outputs[k] - 1)];
    }
    // The extreme sample, refined by the parabola through it and its
    // neighbours: at loose tolerances the solver's steps are long, and the
    // largest step value falls short of the orbit's peak by the step squared
    // times the curvature.
    auto vertex = [&](const std::vector<double>& y, std::size_t b) {
        // An extreme at either end has no neighbour on one side, so the sample itself is returned.
        if (b == 0 || b + 1 >= rows) return y[b];
        const double x0 = time[b - 1], x1 = time[b], x2 = time[b + 1];
        const double y0 = y[b - 1], y1 = y[b], y2 = y[b + 1];
        const double d = (x0 - x1) * (x0 - x2) * (x1 - x2);
        // Coinciding times make d zero, and the divisions below would fail.
        if (!(std::abs(d) > 0)) return y1;
        const double a = (x2 * (y1 - y0) + x1 * (y0 - y2) + x0 * (y2 - y1)) / d;
        const double c = (x2 * x2 * (y0 - y1) + x1 * x1 * (y2 - y0) + x0 * x0 * (y1 - y2)) / d;
        if (a == 0) return y1;
        // Times 0, 1, 2 with values 1, 3, 2 give a = -1.5 and c = 3.5, so t = 1.167 and the
        // refined peak is 3.042 instead of 3. The clamp keeps t between the neighbours, so nothing
        // is extrapolated.
        const double t = std::clamp(-c / (2 * a), x0, x2);
        // Lagrange's form of the parabola at t.
        return y0 * (t - x1) * (t - x2) / ((x0 - x1) * (x0 - x2)) +
               y1 * (t - x0) * (t - x2) / ((x1 - x0) * (x1 - x2)) +
               y2 * (t - x0) * (t - x1) / ((x2 - x0) * (x2 - x1));
    };
    for (std::size_t k = 0; k < outputs.size(); ++k) {
        // Without samples, max_element returns the end and y[bmax] would read past the vector.
        if (rows == 0) continue;
        const auto& y = v[k];
        const std::size_t bmax = static_cast<std::size_t>(std::max_element(y.begin(), y.end()) - y.begin());
        const std::size_t bmin = static_cast<std::size_t>(std::min_element(y.begin(), y.end()) - y.begin());
        // Taking the larger of the two keeps rounding in the parabola from pulling the range
        // inside the samples.
        hi[k] = std::max(y[bmax], vertex(y, bmax));
        lo[k] = std::min(y[bmin], vertex(y, bmin));
    }
}

std::size_t outside_unit_circle(const std::vector<std::complex<double>>& mu, bool trivial) {
    // mu.size() matches no index, so nothing is skipped. For 1.0001, 1.3 and 0.2 the count is 1
    // with trivial set, 2 without.
    const std::size_t skip = trivial && !mu.empty() ? nearest_one(mu) : mu.size();
    std::size_t count = 0;
    for (std::size_t k = 0; k < mu.size(); ++k)
        if (k != skip && std::abs(mu[k]) > 1.0) ++count;
    return count;
}

// Distance is measured in the complex plane; ties go to the first. An empty list also gives 0, so
// callers check for emptiness before using the index.
std::size_t nearest_one(const std::vector<std::complex<double>>& mu) {
    std::size_t k = 0;
    for (std::size_t i = 1; i < mu.size(); ++i)
        if (std::abs(mu[i] - 1.0) < std::abs(mu[k] - 1.0)) k = i;
    return k;
}

bool critical_multiplier(BranchPoint& point, bool trivial, double within) {
    auto mu = point.multipliers;
    if (mu.empty()) return false;
    // Erased from the local copy only; otherwise the trivial multiplier would win as the best fit
    // for LP.
    if (trivial) mu.erase(mu.begin() + static_cast<std::ptrdiff_t>(nearest_one(mu)));
    if (mu.empty()) return false;
    auto is_real = [](std::complex<double> l) {
        return std::abs(l.imag()) <= 1e-8 * std::max(1.0, std::abs(l));
    };
    if (point.label == Label::none) {
        const auto top =
            *std::max_element(mu.begin(), mu.end(), [](auto a, auto b) { return std::abs(a) < std::abs(b); });
        point.label = !is_real(top) ? Label::NS : top.real() > 0 ? Label::LP : Label::PD;
    }
    const std::complex<double>* best = nullptr;
    for (const auto& l : mu) {
        // LP and BP take positive real multipliers, PD negative ones, every other label a complex
        // pair, represented by its member with positive imaginary part.
        const bool fits = point.label == Label::LP || point.label == Label::BP ? is_real(l) && l.real() > 0
                          : point.label == Label::PD                           ? is_real(l) && l.real() < 0
                                                                               : l.imag() > 0 && !is_real(l);
        if (fits && (!best || std::abs(std::abs(l) - 1) < std::abs(std::abs(*best) - 1))) best = &l;
    }
    if (!best || std::abs(std::abs(*best) - 1) > within) return false;
    point.critical = *best;
    return true;
}

} // namespace detail
} // namespace vess::orbit
