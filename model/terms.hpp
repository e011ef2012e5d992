#pragma once
// The rate terms of the clock model, each written once: the equations
// (tavrin03_b.cpp) add them up into the derivatives and the output
// quantities (output_quantities.cpp) report them or their sums. A term is
// a product as the equations form it (factors from the left, a quotient
// formed before it multiplies); a power used twice in a term is computed
// once. The kinetic forms are here too, for code that differentiates them.
#include <cmath>

namespace vess::terms {

// V * x / (x + K), formed as V * (x / (x + K)).
inline double saturating(double V, double x, double K) { return V * (x / (x + K)); }

// V * x^n / (x^n + Kn), Kn = K^n: activation by x.
inline double activation(double V, double x, double Kn, double n) {
    const double power = std::pow(x, n);
    return V * (power / (power + Kn));
}

// V * Kn / (Kn + x^n), Kn = K^n: repression by x.
inline double repression(double V, double x, double Kn, double n) { return V * (Kn / (Kn + std::pow(x, n))); }

// The powers of parameters alone that the terms use (threshold^Hill
// exponent): the same from one evaluation to the next while the parameters
// stay, so a caller may keep them.
struct ParameterPowers {
    double transcript1, transcript2, transcript3,
        transcript4; // P(2)^P(3), P(8)^P(9), P(14)^P(15), P(82)^P(83)
};

inline ParameterPowers parameter_powers(const double* ps) {
    auto P = [ps](int k) { return ps[k - 1]; };
    return {std::pow(P(2), P(3)), std::pow(P(8), P(9)), std::pow(P(14), P(15)), std::pow(P(82), P(83))};
}

// Every rate term of one evaluation, named by what it moves. "_removal"
// terms are saturating (enzymatic) removals, "_decay" terms linear ones.
struct RateTerms {
    // Transcripts 1 to 4: production, saturating and linear removal.
    double transcript1_production, transcript1_removal, transcript1_decay;
    double transcript2_production, transcript2_removal, transcript2_decay;
    double transcript3_production, transcript3_removal, transcript3_decay;
    double transcript4_production, transcript4_removal, transcript4_decay;
    // Proteins 1 and 2, their modified forms and the complex they form.
    double protein1_translation, protein1_translation_constitutive;
    double protein1_modification, protein1_unmodification, protein1_decay;
    double protein1_modified_removal, protein1_modified_decay;
    double protein2_translation, protein2_translation_constitutive;
    double protein2_modification, protein2_unmodification, protein2_decay;
    double protein2_modified_removal, protein2_modified_decay;
    double complex_association, complex_dissociation;
    double complex_modification, complex_unmodification, complex_decay;
    double complex_modified_removal, complex_modified_decay;
    double complex_import, complex_export;
    double complex_nuclear_modification, complex_nuclear_unmodification, complex_nuclear_decay;
    double complex_nuclear_modified_removal, complex_nuclear_modified_decay;
    // Protein 3, the activator it feeds and the activator's bound form.
    double protein3_translation, protein3_translation_constitutive;
    double protein3_modification, protein3_unmodification, protein3_decay;
    double protein3_modified_removal, protein3_modified_decay;
    double activator_import, activator_export;
    double activator_modification, activator_unmodification, activator_decay;
    double activator_modified_removal, activator_modified_decay;
    double activator_binding, activator_release;
    double activator_bound_removal, activator_bound_decay;
    // Protein 4 and its nuclear form.
    double protein4_translation, protein4_translation_constitutive;
    double protein4_import, protein4_export, protein4_removal, protein4_decay;
    double protein4_nuclear_removal, protein4_nuclear_decay;
    // The constitutive transcripts: saturating and linear removal.
    double constitutive1_removal, constitutive1_decay;
    double constitutive2_removal, constitutive2_decay;
    double constitutive3_removal, constitutive3_decay;
    double constitutive4_removal, constitutive4_decay;
};

// The terms at states y (23 entries) and parameters P (103), 0-based
// pointers, with light level FORCE; `k` holds parameter_powers(P).
inline RateTerms rate_terms(const double* ys, const double* ps, double FORCE, const ParameterPowers& k) {
    auto y = [ys](int i) { return ys[i - 1]; };
    auto P = [ps](int i) { return ps[i - 1]; };
    RateTerms t;
    {
        const double power = std::pow(y(14), P(3));
        t.transcript1_production = (FORCE + 1.0) * P(1) * (power / (power + k.transcript1));
    }
    t.transcript1_removal = saturating(P(4), y(1), P(5));
    t.transcript1_decay = P(6) * y(1);
    t.transcript2_production = activation(P(7), y(14), k.transcript2, P(9));
    t.transcript2_removal = saturating(P(10), y(2), P(11));
    t.transcript2_decay = P(12) * y(2);
    t.transcript3_production = repression(P(13), y(19), k.transcript3, P(15));
    t.transcript3_removal = saturating(P(16), y(3), P(17));
    t.transcript3_decay = P(18) * y(3);
    t.transcript4_production = activation(P(81), y(14), k.transcript4, P(83));
    t.transcript4_removal = saturating(P(84), y(17), P(85));
    t.transcript4_decay = P(86) * y(17);

    t.protein1_translation = P(19) * y(1);
    t.protein1_translation_constitutive = P(100) * y(20);
    t.protein1_modification = saturating(P(20), y(4), P(21));
    t.protein1_unmodification = saturating(P(22), y(6), P(23));
    t.protein1_decay = P(26) * y(4);
    t.protein1_modified_removal = saturating(P(33), y(6), P(34));
    t.protein1_modified_decay = P(35) * y(6);
    t.protein2_translation = P(27) * y(2);
    t.protein2_translation_constitutive = P(101) * y(21);
    t.protein2_modification = saturating(P(28), y(5), P(29));
    t.protein2_unmodification = saturating(P(30), y(7), P(31));
    t.protein2_decay = P(32) * y(5);
    t.protein2_modified_removal = saturating(P(36), y(7), P(37));
    t.protein2_modified_decay = P(38) * y(7);
    t.complex_association = P(25) * y(4) * y(5);
    t.complex_dissociation = P(24) * y(8);
    t.complex_modification = saturating(P(39), y(8), P(40));
    t.complex_unmodification = saturating(P(41), y(10), P(42));
    t.complex_decay = P(45) * y(8);
    t.complex_modified_removal = saturating(P(53), y(10), P(54));
    t.complex_modified_decay = P(55) * y(10);
    t.complex_import = P(44) * y(8);
    t.complex_export = P(43) * y(9);
    t.complex_nuclear_modification = saturating(P(46), y(9), P(47));
    t.complex_nuclear_unmodification = saturating(P(48), y(11), P(49));
    t.complex_nuclear_decay = P(52) * y(9);
    t.complex_nuclear_modified_removal = saturating(P(56), y(11), P(57));
    t.complex_nuclear_modified_decay = P(58) * y(11);

    t.protein3_translation = P(59) * y(3);
    t.protein3_translation_constitutive = P(102) * y(22);
    t.protein3_modification = saturating(P(60), y(12), P(61));
    t.protein3_unmodification = saturating(P(62), y(13), P(63));
    t.protein3_decay = P(66) * y(12);
    t.protein3_modified_removal = saturating(P(67), y(13), P(68));
    t.protein3_modified_decay = P(69) * y(13);
    t.activator_import = P(64) * y(12);
    t.activator_export = P(65) * y(14);
    t.activator_modification = saturating(P(70), y(14), P(71));
    t.activator_unmodification = saturating(P(72), y(15), P(73));
    t.activator_decay = P(74) * y(14);
    t.activator_modified_removal = saturating(P(75), y(15), P(76));
    t.activator_modified_decay = P(77) * y(15);
    t.activator_binding = P(50) * y(14) * y(9);
    t.activator_release = P(51) * y(16);
    t.activator_bound_removal = saturating(P(78), y(16), P(79));
    t.activator_bound_decay = P(80) * y(16);

    t.protein4_translation = P(87) * y(17);
    t.protein4_translation_constitutive = P(103) * y(23);
    t.protein4_import = P(88) * y(18);
    t.protein4_export = P(89) * y(19);
    t.protein4_removal = saturating(P(90), y(18), P(91));
    t.protein4_decay = P(92) * y(18);
    t.protein4_nuclear_removal = saturating(P(93), y(19), P(94));
    t.protein4_nuclear_decay = P(95) * y(19);

    t.constitutive1_removal = saturating(P(4), y(20), P(5));
    t.constitutive1_decay = P(6) * y(20);
    t.constitutive2_removal = saturating(P(10), y(21), P(11));
    t.constitutive2_decay = P(12) * y(21);
    t.constitutive3_removal = saturating(P(16), y(22), P(17));
    t.constitutive3_decay = P(18) * y(22);
    t.constitutive4_removal = saturating(P(84), y(23), P(85));
    t.constitutive4_decay = P(86) * y(23);
    return t;
}

inline RateTerms rate_terms(const double* ys, const double* ps, double FORCE) {
    return rate_terms(ys, ps, FORCE, parameter_powers(ps));
}

} // namespace vess::terms
