#include "model/tavrin03_b.hpp"

#include "model/ld.hpp"
#include "model/output_quantities.hpp"
#include "model/peturbation.hpp"
#include "runtime/error.hpp"
#include "state/run_state.hpp"

#include <algorithm>
#include <cmath>
#include <string>

namespace vess {

namespace {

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
    std::size_t last = 0;
    for (std::size_t k = 1; k <= kModelOutputs; ++k)
        if (OPREQUIRED[k - 1] != 0.0) last = k;
    if (last > OUTPUT.size()) OUTPUT.resize(last);
}

} // namespace

void tavrin03_b(double t, std::span<const double> state, std::span<double> dydt_out) {
    RunState& rs = run_state();
    const double FORCE = ld(t);
    rs.FORCE = FORCE;
    const Vector& params = peturbation(t);
    check_sizes(state, dydt_out, params, rs.OPREQUIRED);

    const double* ys = state.data();
    const double* ps = params.data();
    double* ds = dydt_out.data();
    auto y = [ys](std::size_t k) { return ys[k - 1]; };
    auto P = [ps](std::size_t k) { return ps[k - 1]; };
    auto dydt = [ds](std::size_t k) -> double& { return ds[k - 1]; };

    std::fill(dydt_out.begin(), dydt_out.end(), 0.0);
    // A power that occurs twice in a term is computed once: std::pow depends
    // on its arguments alone, so the value is the one a second call gives.
    {
        const double power = std::pow(y(14), P(3));
        dydt(1) = (FORCE + 1.0) * P(1) * (power / (power + std::pow(P(2), P(3)))) -
                  P(4) * (y(1) / (y(1) + P(5))) - P(6) * y(1);
    }
    {
        const double power = std::pow(y(14), P(9));
        dydt(2) =
            P(7) * (power / (power + std::pow(P(8), P(9)))) - P(10) * (y(2) / (y(2) + P(11))) - P(12) * y(2);
    }
    {
        const double power = std::pow(P(14), P(15));
        dydt(3) = P(13) * (power / (power + std::pow(y(19), P(15)))) - P(16) * (y(3) / (y(3) + P(17))) -
                  P(18) * y(3);
    }
    dydt(4) = P(19) * y(1) + P(100) * y(20) - P(20) * (y(4) / (P(21) + y(4))) +
              P(22) * (y(6) / (P(23) + y(6))) + P(24) * y(8) - P(25) * y(4) * y(5) - P(26) * y(4);
    dydt(5) = P(27) * y(2) + P(101) * y(21) - P(28) * (y(5) / (P(29) + y(5))) +
              P(30) * (y(7) / (P(31) + y(7))) + P(24) * y(8) - P(25) * y(4) * y(5) - P(32) * y(5);
    dydt(6) = P(20) * (y(4) / (y(4) + P(21))) - P(22) * (y(6) / (y(6) + P(23))) -
              P(33) * (y(6) / (y(6) + P(34))) - P(35) * y(6);
    dydt(7) = P(28) * (y(5) / (y(5) + P(29))) - P(30) * (y(7) / (y(7) + P(31))) -
              P(36) * (y(7) / (y(7) + P(37))) - P(38) * y(7);
    dydt(8) = (-P(39)) * (y(8) / (P(40) + y(8))) + P(41) * (y(10) / (P(42) + y(10))) - P(24) * y(8) +
              P(25) * y(4) * y(5) + P(43) * y(9) - P(44) * y(8) - P(45) * y(8);
    dydt(9) = (-P(46)) * (y(9) / (P(47) + y(9))) + P(48) * (y(11) / (P(49) + y(11))) - P(43) * y(9) +
              P(44) * y(8) - P(50) * y(14) * y(9) + P(51) * y(16) - P(52) * y(9);
    dydt(10) = P(39) * (y(8) / (P(40) + y(8))) - P(41) * (y(10) / (P(42) + y(10))) -
               P(53) * (y(10) / (y(10) + P(54))) - P(55) * y(10);
    dydt(11) = P(46) * (y(9) / (P(47) + y(9))) - P(48) * (y(11) / (P(49) + y(11))) -
               P(56) * (y(11) / (y(11) + P(57))) - P(58) * y(11);
    dydt(12) = P(59) * y(3) + P(102) * y(22) - P(60) * (y(12) / (P(61) + y(12))) +
               P(62) * (y(13) / (P(63) + y(13))) - P(64) * y(12) + P(65) * y(14) - P(66) * y(12);
    dydt(13) = P(60) * (y(12) / (P(61) + y(12))) - P(62) * (y(13) / (P(63) + y(13))) -
               P(67) * (y(13) / (y(13) + P(68))) - P(69) * y(13);
    dydt(14) = (-P(70)) * (y(14) / (P(71) + y(14))) + P(72) * (y(15) / (P(73) + y(15))) + P(64) * y(12) -
               P(65) * y(14) - P(50) * y(14) * y(9) + P(51) * y(16) - P(74) * y(14);
    dydt(15) = P(70) * (y(14) / (P(71) + y(14))) - P(72) * (y(15) / (P(73) + y(15))) -
               P(75) * (y(15) / (y(15) + P(76))) - P(77) * y(15);
    dydt(16) = (-P(51)) * y(16) + P(50) * y(14) * y(9) - P(78) * (y(16) / (y(16) + P(79))) - P(80) * y(16);
    {
        const double power = std::pow(y(14), P(83));
        dydt(17) = P(81) * (power / (power + std::pow(P(82), P(83)))) - P(84) * (y(17) / (y(17) + P(85))) -
                   P(86) * y(17);
    }
    dydt(18) = P(87) * y(17) + P(103) * y(23) - P(88) * y(18) + P(89) * y(19) -
               P(90) * (y(18) / (y(18) + P(91))) - P(92) * y(18);
    dydt(19) = P(88) * y(18) - P(89) * y(19) - P(93) * (y(19) / (y(19) + P(94))) - P(95) * y(19);
    dydt(20) = P(96) - P(4) * (y(20) / (y(20) + P(5))) - P(6) * y(20);
    dydt(21) = P(97) - P(10) * (y(21) / (y(21) + P(11))) - P(12) * y(21);
    dydt(22) = P(98) - P(16) * (y(22) / (y(22) + P(17))) - P(18) * y(22);
    dydt(23) = P(99) - P(84) * (y(23) / (y(23) + P(85))) - P(86) * y(23);

    fit_outputs(rs.OUTPUT, rs.OPREQUIRED);
    refresh_outputs(ys, ps, FORCE, rs.OPREQUIRED.data(), rs.OUTPUT.data());
}

const std::vector<std::vector<std::size_t>>& tavrin03_b_reads() {
    // 1-based, as the equations above name the states.
    static const std::vector<std::vector<std::size_t>> reads = [] {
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
            for (std::size_t k : row) r.back().push_back(k - 1);
        }
        return r;
    }();
    return reads;
}

} // namespace vess
