// The problems of the stiff set, written from their published descriptions
// (the test set for IVP solvers of Mazzia and Iavernaro, University of
// Bari), with the reference solutions published there.
#include "tests/solver/stiff_set.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

namespace vess::stiff {
namespace {

using Span = std::span<const double>;
using Out = std::span<double>;

// Robertson's chemical kinetics over the test set's long span, where a
// solver must keep the fast intermediate y2 from going negative.
Problem robertson() {
    Problem p;
    p.name = "ROBER";
    p.f = [](double, Span y, Out d) {
        // d[2] comes before d[1] because d[1] is formed from the other two. The three then sum to
        // zero up to rounding, which keeps y1 + y2 + y3 at its initial 1.
        d[0] = -0.04 * y[0] + 1e4 * y[1] * y[2];
        d[2] = 3e7 * y[1] * y[1];
        d[1] = -d[0] - d[2];
    };
    p.y0 = {1.0, 0.0, 0.0};
    p.tfinal = 1e11;
    // The absolute tolerance has to lie below the second component, which ends near 8.3e-14; a
    // larger one would let its error pass unnoticed.
    p.abstol = 1e-14;
    p.floor = 1e-14;
    p.shortfall = 1.0;
    p.cvode_mean_digits = 4.74;
    p.reference = {0.2083340149701255e-07, 0.8333360770334713e-13, 0.9999999791665050e+00};
    // One row per equation, listing the 0-based states it depends on. The second row has all
    // three, since d[1] takes in y[0] and y[2] through d[0] and d[2].
    p.reads = {{0, 1, 2}, {0, 1, 2}, {1}};
    return p;
}

// High irradiance responses of photomorphogenesis (Schaefer): eight
// species, linear but for one reaction.
Problem hires() {
    Problem p;
    p.name = "HIRES";
    p.f = [](double, Span y, Out d) {
        d[0] = -1.71 * y[0] + 0.43 * y[1] + 8.32 * y[2] + 0.0007;
        d[1] = 1.71 * y[0] - 8.75 * y[1];
        d[2] = -10.03 * y[2] + 0.43 * y[3] + 0.035 * y[4];
        d[3] = 8.32 * y[1] + 1.71 * y[2] - 1.12 * y[3];
        d[4] = -1.745 * y[4] + 0.43 * y[5] + 0.43 * y[6];
        // The product y[5] * y[7] is the one nonlinear term; it returns with the opposite sign in
        // d[6].
        d[5] = -280.0 * y[5] * y[7] + 0.69 * y[3] + 1.71 * y[4] - 0.43 * y[5] + 0.69 * y[6];
        d[6] = 280.0 * y[5] * y[7] - 1.81 * y[6];
        // Exact negation keeps y[6] + y[7] at the initial 0.0057, and the last two reference
        // values add up to that.
        d[7] = -d[6];
    };
    p.y0 = {1.0, 0.0, 0.0, 0.0, 0.0, 0.0, 0.0, 0.0057};
    p.tfinal = 321.8122;
    p.abstol = 1e-10;
    p.floor = 1e-10;
    // The digits stay near 5.6 from RelTol 1e-7 to 1e-8 and reach the
    // reference's 6.7 only at 1e-9 (CVODE's as well: 5.34 at both).
    p.shortfall = 2.9;
    p.cvode_mean_digits = 4.48;
    p.reference = {0.7371312573325668e-3, 0.1442485726316185e-3, 0.5888729740967575e-4,
                   0.1175651343283149e-2, 0.2386356198831331e-2, 0.6238968252742796e-2,
                   0.2849998395185769e-2, 0.2850001604814231e-2};
    // The last two rows are equal because d[7] is just -d[6].
    p.reads = {{0, 1, 2}, {0, 1}, {2, 3, 4}, {1, 2, 3}, {4, 5, 6}, {3, 4, 5, 6, 7}, {5, 6, 7}, {5, 6, 7}};
    return p;
}

// The air pollution model of the Dutch National Institute of Public
// Health (Verwer 1994): 20 species, 25 reactions, rates from 1e-3 to 1e12.
Problem pollution() {
    Problem p;
    p.name = "POLLU";
    p.f = [](double, Span y, Out d) {
        constexpr double k1 = 0.35, k2 = 0.266e2, k3 = 0.123e5, k4 = 0.86e-3, k5 = 0.82e-3, k6 = 0.15e5,
                         k7 = 0.13e-3, k8 = 0.24e5, k9 = 0.165e5, k10 = 0.9e4, k11 = 0.22e-1, k12 = 0.12e5,
                         k13 = 0.188e1, k14 = 0.163e5, k15 = 0.48e7, k16 = 0.35e-3, k17 = 0.175e-1,
                         k18 = 0.1e9, k19 = 0.444e12, k20 = 0.124e4, k21 = 0.21e1, k22 = 0.578e1,
                         k23 = 0.474e-1, k24 = 0.178e4, k25 = 0.312e1;
        // Rates are numbered from 1 to match k1 to k25, while states are numbered from 0. Element
        // 0 is neither set nor read.
        double r[26];
        r[1] = k1 * y[0];
        r[2] = k2 * y[1] * y[3];
        r[3] = k3 * y[4] * y[1];
        r[4] = k4 * y[6];
        r[5] = k5 * y[6];
        r[6] = k6 * y[6] * y[5];
        r[7] = k7 * y[8];
        r[8] = k8 * y[8] * y[5];
        r[9] = k9 * y[10] * y[1];
        r[10] = k10 * y[10] * y[0];
        r[11] = k11 * y[12];
        r[12] = k12 * y[9] * y[1];
        r[13] = k13 * y[13];
        r[14] = k14 * y[0] * y[5];
        r[15] = k15 * y[2];
        r[16] = k16 * y[3];
        r[17] = k17 * y[3];
        r[18] = k18 * y[15];
        r[19] = k19 * y[15];
        r[20] = k20 * y[16] * y[5];
        r[21] = k21 * y[18];
        r[22] = k22 * y[18];
        r[23] = k23 * y[0] * y[3];
        r[24] = k24 * y[18] * y[0];
        r[25] = k25 * y[19];
        d[0] = -r[1] - r[10] - r[14] - r[23] - r[24] + r[2] + r[3] + r[9] + r[11] + r[12] + r[22] + r[25];
        d[1] = -r[2] - r[3] - r[9] - r[12] + r[1] + r[21];
        d[2] = -r[15] + r[1] + r[17] + r[19] + r[22];
        d[3] = -r[2] - r[16] - r[17] - r[23] + r[15];
        d[4] = -r[3] + 2.0 * r[4] + r[6] + r[7] + r[13] + r[20];
        d[5] = -r[6] - r[8] - r[14] - r[20] + r[3] + 2.0 * r[18];
        d[6] = -r[4] - r[5] - r[6] + r[13];
        d[7] = r[4] + r[5] + r[6] + r[7];
        d[8] = -r[7] - r[8];
        d[9] = -r[12] + r[7] + r[9];
        d[10] = -r[9] - r[10] + r[8] + r[11];
        d[11] = r[9];
        d[12] = -r[11] + r[10];
        d[13] = -r[13] + r[12];
        d[14] = r[14];
        d[15] = -r[18] - r[19] + r[16];
        d[16] = -r[20];
        // What leaves y[16] arrives in y[17], so their sum stays at 0.007; the reference values
        // add up to the same.
        d[17] = r[20];
        d[18] = -r[21] - r[22] - r[24] + r[23] + r[25];
        d[19] = -r[25] + r[24];
    };
    // All twenty states start at zero except the six set below.
    p.y0.assign(20, 0.0);
    p.y0[1] = 0.2;
    p.y0[3] = 0.04;
    p.y0[6] = 0.1;
    p.y0[7] = 0.3;
    p.y0[8] = 0.01;
    p.y0[16] = 0.007;
    p.tfinal = 60.0;
    p.abstol = 1e-14;
    // The reference for y[15] is about 4.35e-18, far under this floor. A computed zero there gives
    // an error of 4.35e-18 / 1e-12 = 4.35e-6, or 5.4 digits, where a purely relative measure would
    // give none.
    p.floor = 1e-12;
    p.shortfall = 0.5;
    p.cvode_mean_digits = 5.60;
    p.reference = {
        0.5646255480022769e-01, 0.1342484130422339e+00, 0.4139734331099427e-08, 0.5523140207484359e-02,
        0.2018977262302196e-06, 0.1464541863493966e-06, 0.7784249118997964e-01, 0.3245075353396018e+00,
        0.7494013383880406e-02, 0.1622293157301561e-07, 0.1135863833257075e-07, 0.2230505975721359e-02,
        0.2087162882798630e-03, 0.1396921016840158e-04, 0.8964884856898295e-02, 0.4352846369330103e-17,
        0.6899219696263405e-02, 0.1007803037365946e-03, 0.1772146513969984e-05, 0.5682943292316392e-04};
    // Each rate's states, then each equation's rates.
    const std::vector<std::vector<std::size_t>> rate_reads = {
        {},   {0},    {1, 3}, {4, 1}, {6}, {6},  {6, 5}, {8},     {8, 5}, {10, 1}, {10, 0}, {12},    {9, 1},
        {13}, {0, 5}, {2},    {3},    {3}, {15}, {15},   {16, 5}, {18},   {18},    {0, 3},  {18, 0}, {19}};
    // Rate numbers from 1, one row per equation in the order of d. Signs and factors are dropped
    // since the pattern needs only the dependence. A change to a rate or a derivative above has to
    // be repeated in these two tables.
    const std::vector<std::vector<int>> equation_rates = {{1, 10, 14, 23, 24, 2, 3, 9, 11, 12, 22, 25},
                                                          {2, 3, 9, 12, 1, 21},
                                                          {15, 1, 17, 19, 22},
                                                          {2, 16, 17, 23, 15},
                                                          {3, 4, 6, 7, 13, 20},
                                                          {6, 8, 14, 20, 3, 18},
                                                          {4, 5, 6, 13},
                                                          {4, 5, 6, 7},
                                                          {7, 8},
                                                          {12, 7, 9},
                                                          {9, 10, 8, 11},
                                                          {9},
                                                          {11, 10},
                                                          {13, 12},
                                                          {14},
                                                          {18, 19, 16},
                                                          {20},
                                                          {20},
                                                          {21, 22, 24, 23, 25},
                                                          {25, 24}};
    // Joins the states of an equation's rates. For d[7], rates 4, 5, 6 and 7 give 6, 6, 6, 5, 8,
    // which becomes {5, 6, 8}: the equation does not read its own state.
    for (const auto& rates : equation_rates) {
        std::vector<std::size_t> reads;
        for (int r : rates)
            for (std::size_t s : rate_reads[static_cast<std::size_t>(r)]) reads.push_back(s);
        // std::unique drops only neighbouring duplicates, so the sort has to come first.
        std::sort(reads.begin(), reads.end());
        reads.erase(std::unique(reads.begin(), reads.end()), reads.end());
        p.reads.push_back(reads);
    }
    return p;
}

// The Oregonator of Field and Noyes: the Belousov-Zhabotinskii reaction,
// a limit cycle with components swinging over five decades.
Problem oregonator() {
    Problem p;
    p.name = "OREGO";
    p.f = [](double, Span y, Out d) {
        // At the start (1, 2, 3) this gives 77.27 * (2 + 1 - 2), about 77.3, while d[1] = (3 - 4)
        // / 77.27 = -0.013: the speeds already differ by more than three decades.
        d[0] = 77.27 * (y[1] + y[0] * (1.0 - 8.375e-6 * y[0] - y[1]));
        d[1] = (y[2] - (1.0 + y[0]) * y[1]) / 77.27;
        d[2] = 0.161 * (y[0] - y[2]);
    };
    p.y0 = {1.0, 2.0, 3.0};
    p.tfinal = 360.0;
    p.abstol = 1e-8;
    p.floor = 1e-8;
    p.shortfall = 2.5;
    p.cvode_mean_digits = 3.71;
    p.reference = {0.1000814870318523e1, 0.1228178521549917e4, 0.1320554942846706e3};
    // The first equation does not read y[2] and the third does not read y[1].
    p.reads = {{0, 1}, {0, 1, 2}, {0, 2}};
    return p;
}

// Van der Pol's oscillator with mu = 1000, in the time scale of the test
// set (t / mu, so eps = 1e-6), over one period and a half.
Problem van_der_pol() {
    Problem p;
    p.name = "VDPOL";
    p.f = [](double, Span y, Out d) {
        d[0] = y[1];
        // At (2, 0) this is -2e6, and y[1] is drawn at a rate of 3e6 towards y[0] / (1 - y[0]^2) =
        // -2/3. Once |y[0]| falls below 1 the damping changes sign and the solution jumps.
        d[1] = ((1.0 - y[0] * y[0]) * y[1] - y[0]) / 1e-6;
    };
    p.y0 = {2.0, 0.0};
    p.tfinal = 2.0;
    p.abstol = 1e-8;
    p.floor = 1e-8;
    p.shortfall = 1.25;
    p.cvode_mean_digits = 4.79;
    p.reference = {0.1706167732170483e1, -0.8928097010247975e0};
    p.reads = {{1}, {0, 1}};
    return p;
}

// The chemical process of Akzo Nobel. Published as an index-1 DAE whose
// algebraic component is explicit, y6 = Ks y1 y4; substituted, it is an
// ODE in the five differential components, whose reference values are
// the DAE's.
Problem chemical_akzo_nobel() {
    Problem p;
    p.name = "CHEMAKZO";
    p.f = [](double, Span y, Out d) {
        constexpr double k1 = 18.7, k2 = 0.58, k3 = 0.09, k4 = 0.42, K = 34.4, klA = 3.3, pCO2 = 0.9,
                         H = 737.0, Ks = 115.83;
        // Substituted here, y6 makes r5 depend on y[0] and y[3], which the read pattern has to
        // include.
        const double y6 = Ks * y[0] * y[3];
        // A trial state with y[1] below zero gives NaN here. It spreads through r1 and r5 to every
        // derivative but d[3].
        const double sq = std::sqrt(y[1]);
        const double r1 = k1 * std::pow(y[0], 4) * sq;
        const double r2 = k2 * y[2] * y[3];
        // r2 and r3 enter the derivatives with opposite signs, as a forward and a backward
        // reaction; r3 has its rate constant divided by K.
        const double r3 = k2 / K * y[0] * y[4];
        const double r4 = k3 * y[0] * y[3] * y[3];
        const double r5 = k4 * y6 * y6 * sq;
        // Positive while y[1] is below 0.9 / 737 = 0.001221. The start, 0.00123, lies just above,
        // so the term begins slightly negative.
        const double fin = klA * (pCO2 / H - y[1]);
        d[0] = -2.0 * r1 + r2 - r3 - r4;
        d[1] = -0.5 * r1 - r4 - 0.5 * r5 + fin;
        d[2] = r1 - r2 + r3;
        d[3] = -r2 + r3 - 2.0 * r4;
        d[4] = r2 - r3 + r5;
    };
    p.y0 = {0.444, 0.00123, 0.0, 0.007, 0.0};
    p.tfinal = 180.0;
    p.abstol = 1e-10;
    p.floor = 1e-10;
    p.shortfall = 1.5;
    p.cvode_mean_digits = 5.54;
    p.reference = {0.1150794920661702e0, 0.1203831471567715e-2, 0.1611562887407974e0, 0.3656156421249283e-3,
                   0.1708010885264404e-1};
    // The fourth equation omits y[1] because neither r1 nor r5, the rates with the square root,
    // enters d[3].
    p.reads = {{0, 1, 2, 3, 4}, {0, 1, 3}, {0, 1, 2, 3, 4}, {0, 2, 3, 4}, {0, 1, 2, 3, 4}};
    return p;
}

} // namespace

const std::vector<Problem>& problems() {
    // Built on the first call and kept until the program ends, so callers may hold references to
    // the problems.
    static const std::vector<Problem> all = [] {
        std::vector<Problem> v = {robertson(),  hires(),       pollution(),
                                  oregonator(), van_der_pol(), chemical_akzo_nobel()};
        return v;
    }();
    return all;
}

double correct_digits(const Problem& p, std::span<const double> y) {
    double worst = 0.0;
    for (std::size_t i = 0; i < p.reference.size(); ++i) {
        // The floor keeps the divisor from vanishing and turns the error of a tiny component into
        // an absolute one in units of the floor.
        const double e = std::fabs(y[i] - p.reference[i]) / std::max(std::fabs(p.reference[i]), p.floor);
        // std::max(worst, NaN) returns worst, so without this test a NaN component would go
        // unnoticed.
        if (std::isnan(e)) return 0.0;
        worst = std::max(worst, e);
    }
    // An exact match would otherwise give infinity; 16 is about the number of decimal digits a
    // double carries.
    if (worst == 0.0) return 16.0;
    return -std::log10(worst);
}

} // namespace vess::stiff
