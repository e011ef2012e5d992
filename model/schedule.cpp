// The schedule's phases, lights-on times, switch times and the intervals of
// a recording.
//
// Switch times come from the arithmetic of light_at and perturbed: the
// window edges (pulse and perturbation), the phase starts cycling_end and
// cycling_end + constant_length, and the switches of the light/dark cycle,
// where mod(phase + t, T) crosses 0 or the light length. A cycle switch is
// located on the exact double at which the cycle rule flips, by bisection
// around its computed position; every candidate is kept only if the light
// or the perturbed parameter really changes there.
#include "model/schedule.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

namespace vess {

const char* light_code(Light light) {
    switch (light) {
    case Light::cycling: return "LD";
    case Light::light: return "LL";
    case Light::dark: return "DD";
    }
    return "";
}

bool Schedule::cycles() const {
    return period() > 0 && light_length() > 0 && light_length() < period() && light_level() != 0.0;
}

std::optional<double> Schedule::last_lights_on(double t) const {
    std::optional<double> best;
    const double T = period(), phase_h = phase(), end = cycling_end();
    if (cycles() && end > 0) {
        // Lights-on of the cycle at k*T - phase, before the cycling ends.
        const double upto = std::min(t, end);
        double k = std::floor((upto + phase_h) / T);
        for (int guard = 0; guard < 3; ++guard) {
            const double on = k * T - phase_h;
            if (on <= t && on < end) {
                best = on;
                break;
            }
            k -= 1;
        }
    }
    if (constant_length() > 0 && constant_level() != 0.0 && end <= t) {
        const double before = std::nextafter(end, -INFINITY);
        // A run that starts in the constant light has its lights-on at the
        // start of that phase.
        const bool dark_before = end <= 0 || light_level() == 0.0 || !cycle_light(before);
        if (dark_before) best = end;
    }
    return best;
}

double Schedule::lights_on_after(double cycles) const {
    // The lights go on at k T - phase; the first at or after 0 is at T -
    // phase for a phase inside the cycle, at 0 for none.
    const double T = period();
    const double p = cycle_phase(0.0);
    return cycles * T - p + (p > 0 ? T : 0.0);
}

std::vector<Segment> Schedule::segments(double t0, double t1) const {
    std::vector<Segment> out;
    auto add = [&](const char* name, double a, double b, Light light) {
        a = std::max(a, t0);
        b = std::min(b, t1);
        if (b > a) out.push_back({name, a, b, light});
    };
    Light cycling = Light::dark;
    if (cycles())
        cycling = Light::cycling;
    else if (light_level() != 0.0 && period() > 0 && light_length() >= period())
        cycling = Light::light;
    add("cycling", t0, cycling_end(), cycling);
    if (constant_length() > 0)
        add("constant", cycling_end(), constant_end(), constant_level() != 0.0 ? Light::light : Light::dark);
    if (final_dark_length() > 0) add("final", constant_end(), tmax(), Light::dark);
    return out;
}

namespace {

constexpr double kInf = std::numeric_limits<double>::infinity();

double below(double x) { return std::nextafter(x, -kInf); }

double spacing(double x) {
    const double a = std::fabs(x);
    return std::nextafter(a, kInf) - a;
}

// Within the cycle, the offsets (in phase + t) at which the level switches,
// relative to a multiple of the period. None when the rule gives the same
// answer all cycle long.
struct CycleShape {
    bool switches = false;
    double period = 0; // |T|, 0 for no cycling
    double offset = 0; // the switch that is not at a multiple of the period
    double room = 0;   // distance between neighbouring switches, for the search bracket
};

CycleShape cycle_shape(const Schedule& s) {
    const double b = s.period(), on = s.light_length();
    CycleShape shape;
    if (s.light_level() == 0.0) return shape; // light and dark give the same level
    if (b == 0.0) {
        // mod(a, 0) = a: light while phase + t < light length, then dark.
        shape.switches = std::isfinite(on);
        shape.room = kInf;
        return shape;
    }
    const double p = std::fabs(b);
    if (b > 0 && on > 0 && on < p) { // c in [0, p): light on [0, on)
        shape.switches = true;
        shape.offset = on;
    } else if (b < 0 && on > -p && on < 0) { // c in (-p, 0]: light below on
        shape.switches = true;
        shape.offset = on + p;
    }
    shape.period = p;
    shape.room = std::min(shape.offset, p - shape.offset);
    return shape;
}

// The exact double near x0 at which the cycle rule flips: light or dark at
// it and the other at the double below. x0 itself if no clean flip is found.
double locate_switch(const Schedule& s, double x0, double room) {
    const double scale = std::max({std::fabs(x0), std::fabs(s.phase()), std::fabs(s.phase() + x0)});
    double width = 8 * spacing(scale);
    for (int widen = 0; widen < 8 && width < room / 4; ++widen, width *= 8) {
        double lo = x0 - width, hi = x0 + width;
        const bool after = s.cycle_light(hi);
        if (s.cycle_light(lo) == after) continue;
        for (;;) {
            const double mid = lo + (hi - lo) / 2;
            if (!(mid > lo && mid < hi)) break;
            (s.cycle_light(mid) == after ? hi : lo) = mid;
        }
        return hi;
    }
    return x0;
}

// The first cycle switch after t, or +infinity.
double next_cycle_switch(const Schedule& s, const CycleShape& shape, double t) {
    if (!shape.switches) return kInf;
    if (shape.period == 0.0) {
        const double x = locate_switch(s, s.light_length() - s.phase(), shape.room);
        return x > t ? x : kInf;
    }
    const double p = shape.period;
    const double m = std::floor((s.phase() + t) / p);
    // From 2^52 periods on, counting them in doubles no longer advances.
    if (!(std::fabs(m) < 0x1p52)) return kInf;
    for (double j = m - 1; j <= m + 8; ++j) {
        double best = kInf;
        for (double offset : {0.0, shape.offset}) {
            const double x = locate_switch(s, j * p + offset - s.phase(), shape.room);
            if (x > t) best = std::min(best, x);
        }
        if (best < kInf) return best;
    }
    return kInf; // the period is below the resolution of the doubles here
}

// True when the light level or the perturbed parameter differs between the
// double below x and x.
bool changes_at(const Schedule& s, std::span<const double> parameters, double x) {
    const double before = below(x);
    if (s.light_at(before) != s.light_at(x)) return true;
    if (s.perturbed(before) == s.perturbed(x)) return false;
    // The scaled entry may equal the stored one; an invalid index always
    // counts, so that the model's own check meets it at the window's edge.
    const double k = s.perturbed_parameter();
    if (!(k >= 1 && k <= static_cast<double>(parameters.size()) && k == std::floor(k))) return true;
    const double stored = parameters[static_cast<std::size_t>(k) - 1];
    return stored * s.perturbation_factor() != stored;
}

} // namespace

double Schedule::next_switch(double t, std::span<const double> parameters) const {
    const CycleShape shape = cycle_shape(*this);
    const double pulse_from = pulse_start(), pulse_to = pulse_end();
    const double fixed[] = {has_pulse() ? pulse_from : kInf,
                            has_pulse() ? pulse_to : kInf,
                            cycling_end(),
                            constant_end(),
                            has_perturbation() ? perturbation_start() : kInf,
                            has_perturbation() ? perturbation_end() : kInf};
    double x = t;
    for (;;) {
        double next = kInf;
        for (double c : fixed)
            if (c > x && c < next) next = c;
        // The cycle rule applies before the constant phase and the final
        // darkness, and outside the pulse window.
        double cyc = next_cycle_switch(*this, shape, x);
        if (cyc >= pulse_from && cyc < pulse_to)
            cyc = next_cycle_switch(*this, shape, std::max(x, below(pulse_to)));
        if (cyc < std::min(cycling_end(), constant_end())) next = std::min(next, cyc);
        if (!(next < kInf)) return kInf;
        if (changes_at(*this, parameters, next)) return next;
        x = next;
    }
}

std::vector<Interval> light_intervals(std::span<const double> time, std::span<const double> light) {
    std::vector<Interval> out;
    const std::size_t n = std::min(time.size(), light.size());
    if (n < 2) return out;
    double start = time[0];
    for (std::size_t r = 1; r < n; ++r) {
        const Closes closes = closed_by_step(light[r - 1], light[r]);
        if (closes != Closes::nothing) {
            out.push_back({closes == Closes::light, start, time[r]});
            start = time[r];
        }
    }
    const Closes last = closed_at_end(light[n - 2], light[n - 1]);
    if (last != Closes::nothing) out.push_back({last == Closes::light, start, time[n - 1]});
    return out;
}

} // namespace vess
