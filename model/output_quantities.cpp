/*
 * Fills the model's output array with the quantities the flags select, out of 67 numbered ones.
 * selection turns the flags into a list of numbers and keeps it per thread, refresh_outputs walks
 * that list, and quantity looks up each number among the states, the parameters and the rate
 * terms. Outputs that are not selected are left untouched, so the caller decides what they hold.
 * One refresh_outputs takes rate terms already worked out; the other computes them first and
 * passes them on.
 */
#include "model/output_quantities.hpp"

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>

namespace vess {
namespace {

// The flags array must hold this many doubles, since selection compares and copies them all. It
// has to match the last case in quantity and fit the 8-bit entries of KeptSelection.
constexpr std::size_t kOutputs = 67;

// Quantity k (1-based) of the evaluation.
inline double quantity(std::size_t k, const terms::RateTerms& r, const double* states, const double* params) {
    // Both lambdas turn numbers counted from 1 into array positions: y(20) reads states[19]. The
    // cases reach y(23) and P(99), so the arrays need at least 23 and 99 entries.
    auto y = [states](std::size_t i) { return states[i - 1]; };
    auto P = [params](std::size_t i) { return params[i - 1]; };
    switch (k) {
    case 1: return y(1);
    case 2: return y(2);
    case 3: return y(3);
    case 4: return y(4);
    case 5: return y(5);
    case 6: return y(6);
    case 7: return y(7);
    case 8: return y(8);
    case 9: return y(9);
    case 10: return y(10);
    case 11: return y(11);
    case 12: return y(12);
    case 13: return y(13);
    case 14: return y(14);
    case 15: return y(15);
    case 16: return y(16);
    case 17: return y(17);
    case 18: return y(18);
    case 19: return y(19);
    case 20: return r.transcript1_production;
    case 21: return r.transcript1_removal + r.transcript1_decay;
    case 22: return r.transcript2_production;
    case 23: return r.transcript2_removal + r.transcript2_decay;
    case 24: return r.transcript3_production;
    case 25: return r.transcript3_removal + r.transcript3_decay;
    case 26: return r.transcript4_production;
    case 27: return r.transcript4_removal + r.transcript4_decay;
    case 28: return r.protein1_translation;
    // A difference is signed: with modification 0.5 and unmodification 0.75 the result is -0.25, a
    // net flow backwards.
    case 29: return r.protein1_modification - r.protein1_unmodification;
    case 30: return r.protein1_modified_removal + r.protein1_modified_decay;
    case 31: return r.protein2_translation;
    case 32: return r.protein2_modification - r.protein2_unmodification;
    case 33: return r.protein2_modified_removal + r.protein2_modified_decay;
    case 34: return -r.complex_dissociation + r.complex_association;
    case 35: return r.complex_modification - r.complex_unmodification;
    case 36: return r.complex_modified_removal + r.complex_modified_decay;
    case 37: return -r.complex_export + r.complex_import;
    case 38: return r.complex_nuclear_modification - r.complex_nuclear_unmodification;
    case 39: return r.complex_nuclear_modified_removal + r.complex_nuclear_modified_decay;
    case 40: return r.protein3_translation;
    case 41: return r.protein3_modification - r.protein3_unmodification;
    case 42: return r.protein3_modified_removal + r.protein3_modified_decay;
    case 43: return r.activator_import - r.activator_export;
    case 44: return r.activator_modification - r.activator_unmodification;
    case 45: return r.activator_modified_removal + r.activator_modified_decay;
    case 46: return -r.activator_release + r.activator_binding;
    case 47: return r.activator_bound_removal + r.activator_bound_decay;
    case 48: return r.protein4_translation;
    case 49: return r.protein4_removal + r.protein4_decay;
    case 50: return r.protein4_import - r.protein4_export;
    case 51: return r.protein4_nuclear_removal + r.protein4_nuclear_decay;
    // From here come four groups of four, each a state, a parameter, a summed removal and a
    // translation rate. States 20 to 23 go with parameters 96 to 99.
    case 52: return y(20);
    case 53: return P(96);
    case 54: return r.constitutive1_removal + r.constitutive1_decay;
    case 55: return r.protein1_translation_constitutive;
    case 56: return y(21);
    case 57: return P(97);
    case 58: return r.constitutive2_removal + r.constitutive2_decay;
    case 59: return r.protein2_translation_constitutive;
    case 60: return y(22);
    case 61: return P(98);
    case 62: return r.constitutive3_removal + r.constitutive3_decay;
    case 63: return r.protein3_translation_constitutive;
    case 64: return y(23);
    case 65: return P(99);
    case 66: return r.constitutive4_removal + r.constitutive4_decay;
    case 67: return r.protein4_translation_constitutive;
    }
    // Not reached from refresh_outputs, whose numbers run from 1 to 67.
    return 0.0;
}

// The outputs selected by the latest flags seen on this thread, in order:
// a run evaluates the model thousands of times with one set of flags, and
// comparing them bit for bit costs less than testing each of the 67.
struct KeptSelection {
    std::array<double, kOutputs> flags{};
    // Only the first `count` entries are valid; those after them may be left from earlier flags.
    std::array<std::uint8_t, kOutputs> selected{};
    std::size_t count = 0;
    bool set = false;
};

// The reference points to this thread's own storage and is rewritten by the next call with other
// flags, so use it before calling again.
const KeptSelection& selection(const double* flags) {
    static thread_local KeptSelection kept;
    // Flags of 0.0 and -0.0 differ in their bits, which only costs a rebuild: the test against 0.0
    // below treats both as not selected.
    if (kept.set && std::memcmp(flags, kept.flags.data(), sizeof kept.flags) == 0) return kept;
    std::memcpy(kept.flags.data(), flags, sizeof kept.flags);
    kept.count = 0;
    // Non-zero flags at positions 0, 19 and 66 give the list 1, 20, 67 and a count of 3.
    for (std::size_t k = 1; k <= kOutputs; ++k)
        if (flags[k - 1] != 0.0) kept.selected[kept.count++] = static_cast<std::uint8_t>(k);
    kept.set = true;
    return kept;
}

} // namespace

// The rate terms as the equations use them; a net flux is the difference
// of its two terms, a removal the sum of its saturating and linear parts,
// each formed once so it matches the equations bit for bit.
void refresh_outputs(const terms::RateTerms& r, const double* states, const double* params,
                     const double* flags, double* outputs) {
    const KeptSelection& s = selection(flags);
    for (std::size_t e = 0; e < s.count; ++e) {
        const std::size_t k = s.selected[e];
        // Each quantity keeps its own place and is not packed: number 20 goes to outputs[19] even
        // when it is the only one selected.
        outputs[k - 1] = quantity(k, r, states, params);
    }
}

void refresh_outputs(const double* states, const double* params, double FORCE, const double* flags,
                     double* outputs) {
    // The rate terms are computed in full whatever the flags select, so a caller that already has
    // them saves work with the other overload.
    refresh_outputs(terms::rate_terms(states, params, FORCE), states, params, flags, outputs);
}

} // namespace vess
