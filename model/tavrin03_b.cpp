/*
 * Computes the time derivative of a 23-state model at time t, and the outputs selected for that
 * moment. The light level and the parameter vector are fetched first, the sizes are checked, and
 * only then are raw pointers read. One set of rate terms feeds both the 23 balance equations and
 * the output refresh, so the two agree exactly. Calls work on the active run's state: they set
 * FORCE and write OUTPUT. A separate table records which states each equation depends on and has
 * to be kept in step with the equations by hand.
 */
#include "model/tavrin03_b.hpp"

#include "model/ld.hpp"
#include "model/output_quantities.hpp"
#include "model/peturbation.hpp"
#include "model/terms.hpp"
#include "runtime/error.hpp"
#include "state/run_state.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>
#include <string>

namespace vess {

namespace {

// The message strings are built only after a check has failed, so a passing evaluation pays just
// for the comparisons. The hint is appended directly after the range, which is why each non-empty
// hint starts with a space.
[[noreturn, gnu::noinline, gnu::cold]] void raise_too_short(const std::string& what, std::size_t held,
                                                            const std::string& reads,
                                                            const std::string& hint) {
    throw InternalError("tavrin03_b: " + what + " holds " + std::to_string(held) +
                        " entries, but the model reads " + reads + hint);
}

// The model reads y(1..23), P(1..103) and OPREQUIRED(1..67) and writes
// dydt(1..23); a shorter vector stops the run before anything is read.
void check_sizes(std::span<const double> y, std::span<double> dydt, const Vector& P,
                 const Vector& OPREQUIRED) {
    // The first vector found too short is the one reported. Longer vectors pass. OUTPUT is not
    // checked here because fit_outputs grows it when needed.
    if (P.size() < kModelParameters)
        raise_too_short("the parameter vector", P.size(), "P(1) to P(103)",
                        " (tavrin03_b.prm must name at least 103 parameters)");
    if (y.size() < kModelStates)
        raise_too_short("the state vector", y.size(), "y(1) to y(23)",
                        " (tavrin03_b.sts must name 23 states)");
    if (dydt.size() < kModelStates)
        raise_too_short("the derivative vector", dydt.size(), "dydt(1) to dydt(23)", "");
    if (OPREQUIRED.size() < kModelOutputs)
        raise_too_short("OPREQUIRED", OPREQUIRED.size(), "OPREQUIRED(1) to OPREQUIRED(67)",
                        " (tavrin03_b.out must name at least 67 outputs)");
}

// OUTPUT is as long as OPREQUIRED in a run. Should it be shorter, writing a
// selected entry past its end extends it with zeros, as an indexed
// assignment does.
void fit_outputs(Vector& OUTPUT, const Vector& OPREQUIRED) {
    if (OUTPUT.size() >= kModelOutputs) return;
    // The 1-based position of the highest selected output, 0 if none is selected. With OUTPUT of
    // size 10 and flags set at 4 and 30 it becomes 30 and OUTPUT grows to 30; with only flag 4 set
    // the size stays 10.
    std::size_t last = 0;
    for (std::size_t k = 1; k <= kModelOutputs; ++k)
        if (OPREQUIRED[k - 1] != 0.0) last = k;
    if (last > OUTPUT.size()) OUTPUT.resize(last);
}

// The parameters' own powers of the latest evaluation on this thread,
// formed again only when one of the parameters they read changes (compared
// bit for bit, so a change of sign of a zero counts too).
const terms::ParameterPowers& kept_powers(const double* ps) {
    struct Kept {
        std::array<double, 8> read{};
        terms::ParameterPowers powers{};
        // Marks the first use on a thread. Without it, eight parameters that are all zero would
        // match the zero-filled key and the unformed powers would be returned.
        bool set = false;
    };
    // One copy per thread, so no lock is needed. The returned reference points into it, and a
    // later call on the same thread may overwrite what it shows.
    static thread_local Kept kept;
    // The key, with 0-based indexes: ps[1] is P(2), ps[81] is P(82). It must hold each parameter
    // that parameter_powers reads, or a change in an omitted one would leave stale powers in use.
    // When the perturbation scales P(8), ps[7] differs on entering and on leaving the window, and
    // the powers are formed anew both times.
    const std::array<double, 8> read = {ps[1], ps[2], ps[7], ps[8], ps[13], ps[14], ps[81], ps[82]};
    // A bitwise comparison also lets an unchanged NaN match itself, which == would not.
    if (!kept.set || std::memcmp(read.data(), kept.read.data(), sizeof read) != 0) {
        kept.powers = terms::parameter_powers(ps);
        kept.read = read;
        kept.set = true;
    }
    return kept.powers;
}

} // namespace

void tavrin03_b(double t, std::span<const double> state, std::span<double> dydt_out) {
    RunState& rs = run_state();
    const double FORCE = ld(t);
    // Stored before the size check, so it is updated even when that check throws.
    rs.FORCE = FORCE;
    // Inside the perturbation window this refers to a buffer that the next peturbation call may
    // overwrite, so ps must not be kept beyond this evaluation.
    const Vector& params = peturbation(t);
    check_sizes(state, dydt_out, params, rs.OPREQUIRED);

    const double* ys = state.data();
    const double* ps = params.data();
    double* ds = dydt_out.data();
    auto P = [ps](std::size_t k) { return ps[k - 1]; };
    auto dydt = [ds](std::size_t k) -> double& { return ds[k - 1]; };

    // Clears entries beyond the 23rd too, if the caller's vector is longer. The state is read
    // after this, so dydt_out must not overlap it.
    std::fill(dydt_out.begin(), dydt_out.end(), 0.0);
    const terms::RateTerms r = terms::rate_terms(ys, ps, FORCE, kept_powers(ps));
    dydt(1) = r.transcript1_production - r.transcript1_removal - r.transcript1_decay;
    dydt(2) = r.transcript2_production - r.transcript2_removal - r.transcript2_decay;
    dydt(3) = r.transcript3_production - r.transcript3_removal - r.transcript3_decay;
    // Association takes equally from states 4 and 5 and adds the same amount to state 8;
    // dissociation does the reverse. A sign changed here needs its counterpart changed there.
    dydt(4) = r.protein1_translation + r.protein1_translation_constitutive - r.protein1_modification +
              r.protein1_unmodification + r.complex_dissociation - r.complex_association - r.protein1_decay;
    dydt(5) = r.protein2_translation + r.protein2_translation_constitutive - r.protein2_modification +
              r.protein2_unmodification + r.complex_dissociation - r.complex_association - r.protein2_decay;
    // Exchange terms cancel between partners: with modification 3 and unmodification 1, state 4
    // loses 2 and state 6 gains 2.
    dydt(6) = r.protein1_modification - r.protein1_unmodification - r.protein1_modified_removal -
              r.protein1_modified_decay;
    dydt(7) = r.protein2_modification - r.protein2_unmodification - r.protein2_modified_removal -
              r.protein2_modified_decay;
    dydt(8) = -r.complex_modification + r.complex_unmodification - r.complex_dissociation +
              r.complex_association + r.complex_export - r.complex_import - r.complex_decay;
    // Binding draws on states 9 and 14 together and fills state 16; release undoes it.
    dydt(9) = -r.complex_nuclear_modification + r.complex_nuclear_unmodification - r.complex_export +
              r.complex_import - r.activator_binding + r.activator_release - r.complex_nuclear_decay;
    dydt(10) = r.complex_modification - r.complex_unmodification - r.complex_modified_removal -
               r.complex_modified_decay;
    dydt(11) = r.complex_nuclear_modification - r.complex_nuclear_unmodification -
               r.complex_nuclear_modified_removal - r.complex_nuclear_modified_decay;
    dydt(12) = r.protein3_translation + r.protein3_translation_constitutive - r.protein3_modification +
               r.protein3_unmodification - r.activator_import + r.activator_export - r.protein3_decay;
    dydt(13) = r.protein3_modification - r.protein3_unmodification - r.protein3_modified_removal -
               r.protein3_modified_decay;
    dydt(14) = -r.activator_modification + r.activator_unmodification + r.activator_import -
               r.activator_export - r.activator_binding + r.activator_release - r.activator_decay;
    dydt(15) = r.activator_modification - r.activator_unmodification - r.activator_modified_removal -
               r.activator_modified_decay;
    dydt(16) =
        -r.activator_release + r.activator_binding - r.activator_bound_removal - r.activator_bound_decay;
    dydt(17) = r.transcript4_production - r.transcript4_removal - r.transcript4_decay;
    dydt(18) = r.protein4_translation + r.protein4_translation_constitutive - r.protein4_import +
               r.protein4_export - r.protein4_removal - r.protein4_decay;
    dydt(19) = r.protein4_import - r.protein4_export - r.protein4_nuclear_removal - r.protein4_nuclear_decay;
    // The last four states are produced at constant rates read straight from the parameters, so a
    // perturbation of P(96) to P(99) acts here directly.
    dydt(20) = P(96) - r.constitutive1_removal - r.constitutive1_decay;
    dydt(21) = P(97) - r.constitutive2_removal - r.constitutive2_decay;
    dydt(22) = P(98) - r.constitutive3_removal - r.constitutive3_decay;
    dydt(23) = P(99) - r.constitutive4_removal - r.constitutive4_decay;

    // Must come before OUTPUT.data() is taken, since resizing can move the storage.
    fit_outputs(rs.OUTPUT, rs.OPREQUIRED);
    refresh_outputs(r, ys, ps, rs.OPREQUIRED.data(), rs.OUTPUT.data());
}

const std::vector<std::vector<std::size_t>>& tavrin03_b_reads() {
    // 1-based, as the equations above name the states.
    static const std::vector<std::vector<std::size_t>> reads = [] {
        // Row n belongs to dydt(n), so the order matters. A row also counts states read inside the
        // rate terms: dydt(3) depends on state 19 although its equation does not name it.
        const std::vector<std::vector<std::size_t>> one_based = {{1, 14},
                                                                 {2, 14},
                                                                 {3, 19},
                                                                 {1, 4, 5, 6, 8, 20},
                                                                 {2, 4, 5, 7, 8, 21},
                                                                 {4, 6},
                                                                 {5, 7},
                                                                 {4, 5, 8, 9, 10},
                                                                 {8, 9, 11, 14, 16},
                                                                 {8, 10},
                                                                 {9, 11},
                                                                 {3, 12, 13, 14, 22},
                                                                 {12, 13},
                                                                 {9, 12, 14, 15, 16},
                                                                 {14, 15},
                                                                 {9, 14, 16},
                                                                 {14, 17},
                                                                 {17, 18, 19, 23},
                                                                 {18, 19},
                                                                 {20},
                                                                 {21},
                                                                 {22},
                                                                 {23}};
        std::vector<std::vector<std::size_t>> r;
        for (const auto& row : one_based) {
            r.emplace_back();
            // Shifts to the 0-based positions of the state vector: {1, 14} becomes {0, 13}.
            for (std::size_t k : row) r.back().push_back(k - 1);
        }
        return r;
    }();
    return reads;
}

} // namespace vess
