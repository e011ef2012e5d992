/*
 * Copies or recomputes the selected ones of 67 reported values from a single model evaluation.
 * tavrin03_b calls it once its derivatives are done, with the same parameter vector and light
 * level, so a parameter scaled by an open perturbation window is scaled here too. Quantities 1 to
 * 19 are states, 20 to 51 are terms of the equations for those states, and 52 to 67 treat y(20) to
 * y(23) in groups of four. Nothing is carried over between calls, so an unselected entry keeps
 * whatever it last held.
 */
#include "model/output_quantities.hpp"

#include <cmath>
#include <cstddef>

namespace vess {

// Each quantity is computed afresh, with the same grouping as the terms of
// the equations (sums and products from the left, a quotient formed before
// it multiplies), so it matches those terms; a power used twice in a term
// is computed once, as in the equations.
void refresh_outputs(const double* states, const double* params, double FORCE, const double* flags,
                     double* outputs) {
    auto y = [states](std::size_t k) { return states[k - 1]; };
    auto P = [params](std::size_t k) { return params[k - 1]; };
    // A flag counts as set when it differs from zero, so -1 or 0.5 selects as well as 1 does.
    auto selected = [flags](std::size_t k) { return flags[k - 1] != 0.0; };
    // The reference is formed only for selected entries, so the array need only reach the highest
    // selected number, which fit_outputs ensures beforehand.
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
    // The fraction is one half when y(14) equals P(2). With FORCE = 0 the quantity is then P(1) /
    // 2, and with FORCE = 1 it is P(1).
    if (selected(20)) {
        const double power = std::pow(y(14), P(3));
        OUTPUT(20) = (FORCE + 1.0) * P(1) * (power / (power + std::pow(P(2), P(3))));
    }
    // Joins the saturating and the linear loss that dydt(1) subtracts one after the other, so
    // quantity 20 minus quantity 21 is dydt(1) up to rounding. With y(1) = 3, P(4) = 2, P(5) = 1
    // and P(6) = 0.5 it is 1.5 + 1.5 = 3.
    if (selected(21)) OUTPUT(21) = P(4) * (y(1) / (y(1) + P(5))) + P(6) * y(1);
    if (selected(22)) {
        const double power = std::pow(y(14), P(9));
        OUTPUT(22) = P(7) * (power / (power + std::pow(P(8), P(9))));
    }
    if (selected(23)) OUTPUT(23) = P(10) * (y(2) / (y(2) + P(11))) + P(12) * y(2);
    // The parameter's power is on top here, so the term falls as y(19) rises: with P(15) = 2 and
    // y(19) = 3 * P(14), the fraction is 1 / (1 + 9) = 0.1.
    if (selected(24)) {
        const double power = std::pow(P(14), P(15));
        OUTPUT(24) = P(13) * (power / (power + std::pow(y(19), P(15))));
    }
    if (selected(25)) OUTPUT(25) = P(16) * (y(3) / (y(3) + P(17))) + P(18) * y(3);
    if (selected(26)) {
        const double power = std::pow(y(14), P(83));
        OUTPUT(26) = P(81) * (power / (power + std::pow(P(82), P(83))));
    }
    if (selected(27)) OUTPUT(27) = P(84) * (y(17) / (y(17) + P(85))) + P(86) * y(17);
    if (selected(28)) OUTPUT(28) = P(19) * y(1);
    if (selected(29)) OUTPUT(29) = P(20) * (y(4) / (y(4) + P(21))) - P(22) * (y(6) / (y(6) + P(23)));
    if (selected(30)) OUTPUT(30) = P(33) * (y(6) / (y(6) + P(34))) + P(35) * y(6);
    // A net flow from y(4) to y(6), negative when the return flow is larger. Opposing flows of 2
    // and 2 report 0, although both are running.
    if (selected(31)) OUTPUT(31) = P(27) * y(2);
    if (selected(32)) OUTPUT(32) = P(28) * (y(5) / (y(5) + P(29))) - P(30) * (y(7) / (y(7) + P(31)));
    if (selected(33)) OUTPUT(33) = P(36) * (y(7) / (y(7) + P(37))) + P(38) * y(7);
    if (selected(34)) OUTPUT(34) = (-P(24)) * y(8) + P(25) * y(4) * y(5);
    if (selected(35)) OUTPUT(35) = P(39) * (y(8) / (P(40) + y(8))) - P(41) * (y(10) / (P(42) + y(10)));
    // Net formation of y(8) from y(4) and y(5): dydt(8) gains this amount while dydt(4) and
    // dydt(5) each lose it.
    if (selected(36)) OUTPUT(36) = P(53) * (y(10) / (y(10) + P(54))) + P(55) * y(10);
    if (selected(37)) OUTPUT(37) = (-P(43)) * y(9) + P(44) * y(8);
    if (selected(38)) OUTPUT(38) = P(46) * (y(9) / (P(47) + y(9))) - P(48) * (y(11) / (P(49) + y(11)));
    if (selected(39)) OUTPUT(39) = P(56) * (y(11) / (y(11) + P(57))) + P(58) * y(11);
    if (selected(40)) OUTPUT(40) = P(59) * y(3);
    if (selected(41)) OUTPUT(41) = P(60) * (y(12) / (P(61) + y(12))) - P(62) * (y(13) / (P(63) + y(13)));
    if (selected(42)) OUTPUT(42) = P(67) * (y(13) / (y(13) + P(68))) + P(69) * y(13);
    if (selected(43)) OUTPUT(43) = P(64) * y(12) - P(65) * y(14);
    if (selected(44)) OUTPUT(44) = P(70) * (y(14) / (P(71) + y(14))) - P(72) * (y(15) / (P(73) + y(15)));
    if (selected(45)) OUTPUT(45) = P(75) * (y(15) / (y(15) + P(76))) + P(77) * y(15);
    if (selected(46)) OUTPUT(46) = (-P(51)) * y(16) + P(50) * y(14) * y(9);
    if (selected(47)) OUTPUT(47) = P(78) * (y(16) / (y(16) + P(79))) + P(80) * y(16);
    if (selected(48)) OUTPUT(48) = P(87) * y(17);
    if (selected(49)) OUTPUT(49) = P(90) * (y(18) / (y(18) + P(91))) + P(92) * y(18);
    if (selected(50)) OUTPUT(50) = P(88) * y(18) - P(89) * y(19);
    if (selected(51)) OUTPUT(51) = P(93) * (y(19) / (y(19) + P(94))) + P(95) * y(19);
    // Each group of four gives a state, its constant source, its loss and its contribution to
    // another equation. The losses reuse the constants of y(1), y(2), y(3) and y(17), so changing
    // P(4), for example, moves quantities 21 and 54 together.
    if (selected(52)) OUTPUT(52) = y(20);
    if (selected(53)) OUTPUT(53) = P(96);
    if (selected(54)) OUTPUT(54) = P(4) * (y(20) / (y(20) + P(5))) + P(6) * y(20);
    if (selected(55)) OUTPUT(55) = P(100) * y(20);
    if (selected(56)) OUTPUT(56) = y(21);
    if (selected(57)) OUTPUT(57) = P(97);
    if (selected(58)) OUTPUT(58) = P(10) * (y(21) / (y(21) + P(11))) + P(12) * y(21);
    if (selected(59)) OUTPUT(59) = P(101) * y(21);
    if (selected(60)) OUTPUT(60) = y(22);
    if (selected(61)) OUTPUT(61) = P(98);
    if (selected(62)) OUTPUT(62) = P(16) * (y(22) / (y(22) + P(17))) + P(18) * y(22);
    if (selected(63)) OUTPUT(63) = P(102) * y(22);
    if (selected(64)) OUTPUT(64) = y(23);
    if (selected(65)) OUTPUT(65) = P(99);
    if (selected(66)) OUTPUT(66) = P(84) * (y(23) / (y(23) + P(85))) + P(86) * y(23);
    if (selected(67)) OUTPUT(67) = P(103) * y(23);
}

} // namespace vess
