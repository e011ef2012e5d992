// Breakpoints of the schedule. Candidates come from the arithmetic of ld and
// peturbation: the window edges ENVVALUES(8), (9), (14), (15), the phase
// starts ENVVALUES(4) and ENVVALUES(4) + ENVVALUES(5), and the switches of
// the light/dark cycle, where mod(ENVVALUES(3) + t, ENVVALUES(1)) crosses 0
// or ENVVALUES(2). A cycle switch is located on the exact double at which
// the cycle rule of ld flips, by bisection around its computed position;
// every candidate is kept only if ld or peturbation really changes there.
#include "model/breakpoints.hpp"

#include "state/run_state.hpp"
#include "model/ld.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

namespace vess {
namespace {

constexpr double kInf = std::numeric_limits<double>::infinity();

double below(double x) { return std::nextafter(x, -kInf); }

double spacing(double x) {
    const double a = std::fabs(x);
    return std::nextafter(a, kInf) - a;
}

// The light/dark rule of ld alone, with ld's arithmetic.
bool cycle_light(const Vector& env, double t) { return floored_mod(env(3) + t, env(1)) < env(2); }

// Within the cycle, the offsets (in ENVVALUES(3) + t) at which the level
// switches, relative to a multiple of the period. None when the rule gives
// the same answer all cycle long.
struct CycleShape {
    bool switches = false;
    double period = 0;  // |ENVVALUES(1)|, 0 for no cycling
    double offset = 0;  // the switch that is not at a multiple of the period
    double room = 0;    // distance between neighbouring switches, for the search bracket
};

CycleShape cycle_shape(const Vector& env) {
    const double b = env(1), on = env(2);
    CycleShape s;
    if (env(6) == 0.0) return s; // light and dark give the same level
    if (b == 0.0) {
        // mod(a, 0) = a: light while ENVVALUES(3) + t < ENVVALUES(2), then dark.
        s.switches = std::isfinite(on);
        s.room = kInf;
        return s;
    }
    const double p = std::fabs(b);
    if (b > 0 && on > 0 && on < p) { // c in [0, p): light on [0, on)
        s.switches = true;
        s.offset = on;
    } else if (b < 0 && on > -p && on < 0) { // c in (-p, 0]: light below on
        s.switches = true;
        s.offset = on + p;
    }
    s.period = p;
    s.room = std::min(s.offset, p - s.offset);
    return s;
}

// The exact double near x0 at which cycle_light flips: light or dark at it
// and the other at the double below. x0 itself if no clean flip is found.
double locate_switch(const Vector& env, double x0, double room) {
    const double scale = std::max({std::fabs(x0), std::fabs(env(3)), std::fabs(env(3) + x0)});
    double width = 8 * spacing(scale);
    for (int widen = 0; widen < 8 && width < room / 4; ++widen, width *= 8) {
        double lo = x0 - width, hi = x0 + width;
        const bool after = cycle_light(env, hi);
        if (cycle_light(env, lo) == after) continue;
        for (;;) {
            const double mid = lo + (hi - lo) / 2;
            if (!(mid > lo && mid < hi)) break;
            (cycle_light(env, mid) == after ? hi : lo) = mid;
        }
        return hi;
    }
    return x0;
}

// The first cycle switch after t, or +infinity.
double next_cycle_switch(const Vector& env, const CycleShape& shape, double t) {
    if (!shape.switches) return kInf;
    if (shape.period == 0.0) {
        const double x = locate_switch(env, env(2) - env(3), shape.room);
        return x > t ? x : kInf;
    }
    const double p = shape.period;
    const double m = std::floor((env(3) + t) / p);
    // From 2^52 periods on, counting them in doubles no longer advances.
    if (!(std::fabs(m) < 0x1p52)) return kInf;
    for (double j = m - 1; j <= m + 8; ++j) {
        double best = kInf;
        for (double offset : {0.0, shape.offset}) {
            const double x = locate_switch(env, j * p + offset - env(3), shape.room);
            if (x > t) best = std::min(best, x);
        }
        if (best < kInf) return best;
    }
    return kInf; // the period is below the resolution of the doubles here
}

bool perturbed(const Vector& env, double t) { return env(12) != 0.0 && env(14) <= t && t < env(15); }

// True when ld or peturbation differs between the double below x and x.
bool changes_at(const Vector& env, double x) {
    const double before = below(x);
    if (ld(before) != ld(x)) return true;
    if (perturbed(env, before) == perturbed(env, x)) return false;
    // The scaled entry may equal the stored one; an invalid index always
    // counts, so that the model's own check meets it at the window's edge.
    const Vector& P = run_state().PARAMVALUES;
    const double k = env(12);
    if (!(k >= 1 && k <= static_cast<double>(P.size()) && k == std::floor(k))) return true;
    const double stored = P(static_cast<std::size_t>(k));
    return stored * env(13) != stored;
}

} // namespace

double next_breakpoint(double t) {
    const Vector& env = run_state().ENVVALUES;
    const CycleShape shape = cycle_shape(env);
    const double fixed[] = {env(8) < env(9) ? env(8) : kInf, env(8) < env(9) ? env(9) : kInf,
                            env(4), env(4) + env(5),
                            env(12) != 0.0 && env(14) < env(15) ? env(14) : kInf,
                            env(12) != 0.0 && env(14) < env(15) ? env(15) : kInf};
    double x = t;
    for (;;) {
        double next = kInf;
        for (double c : fixed)
            if (c > x && c < next) next = c;
        // The cycle rule applies before the constant phase and the final
        // darkness, and outside the pulse window.
        double cyc = next_cycle_switch(env, shape, x);
        if (cyc >= env(8) && cyc < env(9)) cyc = next_cycle_switch(env, shape, std::max(x, below(env(9))));
        if (cyc < std::min(env(4), env(4) + env(5))) next = std::min(next, cyc);
        if (!(next < kInf)) return kInf;
        if (changes_at(env, next)) return next;
        x = next;
    }
}

std::vector<double> schedule_breakpoints(double t0, double t1) {
    std::vector<double> list;
    for (double x = next_breakpoint(t0); x < t1; x = next_breakpoint(x)) list.push_back(x);
    return list;
}

} // namespace vess
