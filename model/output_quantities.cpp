#include "model/output_quantities.hpp"

#include <cstddef>

namespace vess {

// The rate terms as the equations use them; a net flux is the difference
// of its two terms, a removal the sum of its saturating and linear parts,
// each formed once so it matches the equations bit for bit.
void refresh_outputs(const terms::RateTerms& r, const double* states, const double* params,
                     const double* flags, double* outputs) {
    auto y = [states](std::size_t k) { return states[k - 1]; };
    auto P = [params](std::size_t k) { return params[k - 1]; };
    auto selected = [flags](std::size_t k) { return flags[k - 1] != 0.0; };
    auto OUTPUT = [outputs](std::size_t k) -> double& { return outputs[k - 1]; };

    if (selected(1)) OUTPUT(1) = y(1);
    if (selected(2)) OUTPUT(2) = y(2);
    if (selected(3)) OUTPUT(3) = y(3);
    if (selected(4)) OUTPUT(4) = y(4);
    if (selected(5)) OUTPUT(5) = y(5);
    if (selected(6)) OUTPUT(6) = y(6);
    if (selected(7)) OUTPUT(7) = y(7);
    if (selected(8)) OUTPUT(8) = y(8);
    if (selected(9)) OUTPUT(9) = y(9);
    if (selected(10)) OUTPUT(10) = y(10);
    if (selected(11)) OUTPUT(11) = y(11);
    if (selected(12)) OUTPUT(12) = y(12);
    if (selected(13)) OUTPUT(13) = y(13);
    if (selected(14)) OUTPUT(14) = y(14);
    if (selected(15)) OUTPUT(15) = y(15);
    if (selected(16)) OUTPUT(16) = y(16);
    if (selected(17)) OUTPUT(17) = y(17);
    if (selected(18)) OUTPUT(18) = y(18);
    if (selected(19)) OUTPUT(19) = y(19);
    if (selected(20)) OUTPUT(20) = r.transcript1_production;
    if (selected(21)) OUTPUT(21) = r.transcript1_removal + r.transcript1_decay;
    if (selected(22)) OUTPUT(22) = r.transcript2_production;
    if (selected(23)) OUTPUT(23) = r.transcript2_removal + r.transcript2_decay;
    if (selected(24)) OUTPUT(24) = r.transcript3_production;
    if (selected(25)) OUTPUT(25) = r.transcript3_removal + r.transcript3_decay;
    if (selected(26)) OUTPUT(26) = r.transcript4_production;
    if (selected(27)) OUTPUT(27) = r.transcript4_removal + r.transcript4_decay;
    if (selected(28)) OUTPUT(28) = r.protein1_translation;
    if (selected(29)) OUTPUT(29) = r.protein1_modification - r.protein1_unmodification;
    if (selected(30)) OUTPUT(30) = r.protein1_modified_removal + r.protein1_modified_decay;
    if (selected(31)) OUTPUT(31) = r.protein2_translation;
    if (selected(32)) OUTPUT(32) = r.protein2_modification - r.protein2_unmodification;
    if (selected(33)) OUTPUT(33) = r.protein2_modified_removal + r.protein2_modified_decay;
    if (selected(34)) OUTPUT(34) = -r.complex_dissociation + r.complex_association;
    if (selected(35)) OUTPUT(35) = r.complex_modification - r.complex_unmodification;
    if (selected(36)) OUTPUT(36) = r.complex_modified_removal + r.complex_modified_decay;
    if (selected(37)) OUTPUT(37) = -r.complex_export + r.complex_import;
    if (selected(38)) OUTPUT(38) = r.complex_nuclear_modification - r.complex_nuclear_unmodification;
    if (selected(39)) OUTPUT(39) = r.complex_nuclear_modified_removal + r.complex_nuclear_modified_decay;
    if (selected(40)) OUTPUT(40) = r.protein3_translation;
    if (selected(41)) OUTPUT(41) = r.protein3_modification - r.protein3_unmodification;
    if (selected(42)) OUTPUT(42) = r.protein3_modified_removal + r.protein3_modified_decay;
    if (selected(43)) OUTPUT(43) = r.activator_import - r.activator_export;
    if (selected(44)) OUTPUT(44) = r.activator_modification - r.activator_unmodification;
    if (selected(45)) OUTPUT(45) = r.activator_modified_removal + r.activator_modified_decay;
    if (selected(46)) OUTPUT(46) = -r.activator_release + r.activator_binding;
    if (selected(47)) OUTPUT(47) = r.activator_bound_removal + r.activator_bound_decay;
    if (selected(48)) OUTPUT(48) = r.protein4_translation;
    if (selected(49)) OUTPUT(49) = r.protein4_removal + r.protein4_decay;
    if (selected(50)) OUTPUT(50) = r.protein4_import - r.protein4_export;
    if (selected(51)) OUTPUT(51) = r.protein4_nuclear_removal + r.protein4_nuclear_decay;
    if (selected(52)) OUTPUT(52) = y(20);
    if (selected(53)) OUTPUT(53) = P(96);
    if (selected(54)) OUTPUT(54) = r.constitutive1_removal + r.constitutive1_decay;
    if (selected(55)) OUTPUT(55) = r.protein1_translation_constitutive;
    if (selected(56)) OUTPUT(56) = y(21);
    if (selected(57)) OUTPUT(57) = P(97);
    if (selected(58)) OUTPUT(58) = r.constitutive2_removal + r.constitutive2_decay;
    if (selected(59)) OUTPUT(59) = r.protein2_translation_constitutive;
    if (selected(60)) OUTPUT(60) = y(22);
    if (selected(61)) OUTPUT(61) = P(98);
    if (selected(62)) OUTPUT(62) = r.constitutive3_removal + r.constitutive3_decay;
    if (selected(63)) OUTPUT(63) = r.protein3_translation_constitutive;
    if (selected(64)) OUTPUT(64) = y(23);
    if (selected(65)) OUTPUT(65) = P(99);
    if (selected(66)) OUTPUT(66) = r.constitutive4_removal + r.constitutive4_decay;
    if (selected(67)) OUTPUT(67) = r.protein4_translation_constitutive;
}

void refresh_outputs(const double* states, const double* params, double FORCE, const double* flags,
                     double* outputs) {
    refresh_outputs(terms::rate_terms(states, params, FORCE), states, params, flags, outputs);
}

} // namespace vess
