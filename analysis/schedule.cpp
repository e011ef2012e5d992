/*
 * Answers what the light does at a time or over a stretch, from eleven environment values copied
 * once at construction. The phases follow each other as cycling, constant and final darkness, each
 * starting where the one before ends, and the pulse overrides the level at a time but not the
 * segments or lights-on times.
 */
#include "analysis/schedule.hpp"

#include "model/ld.hpp"

#include <algorithm>
#include <cmath>

namespace vess::analysis {

// The light level is taken with the model's own floored remainder, so the
// light changes at the same doubles as in the run.
using vess::floored_mod;

const char* light_code(Light light) {
    switch (light) {
    case Light::cycling: return "LD";
    case Light::light: return "LL";
    case Light::dark: return "DD";
    }
    return "";
}

Schedule::Schedule(std::span<const double> env) {
    auto at = [&](std::size_t k) { return k <= env.size() ? env[k - 1] : 1.0; };
    period_ = at(1);
    light_length_ = at(2);
    phase_ = at(3);
    cycling_end_ = at(4);
    constant_length_ = at(5);
    light_level_ = at(6);
    constant_factor_ = at(7);
    pulse_start_ = at(8);
    pulse_end_ = at(9);
    pulse_level_ = at(10);
    final_length_ = at(11);
}

bool Schedule::cycles() const {
    // A light length equal to the period or longer never goes dark, so it does not count as
    // cycling.
    return period_ > 0 && light_length_ > 0 && light_length_ < period_ && light_level_ != 0.0;
}

double Schedule::light_at(double t) const {
    // Intervals are half-open: at pulse_end_ the pulse is already over, and at cycling_end_ the
    // constant level already holds.
    if (t >= pulse_start_ && t < pulse_end_) return pulse_level_;
    if (t >= cycling_end_ + constant_length_) return 0.0;
    if (t >= cycling_end_) return constant_level();
    return floored_mod(phase_ + t, period_) < light_length_ ? light_level_ : 0.0;
}

double Schedule::cycle_phase(double t) const { return floored_mod(phase_ + t, period_); }

std::optional<double> Schedule::last_lights_on(double t) const {
    std::optional<double> best;
    if (cycles() && cycling_end_ > 0) {
        // Lights-on of the cycle at k*T - phase, before the cycling ends.
        const double upto = std::min(t, cycling_end_);
        // With T = 24, phase 6 and t = 30, k = floor(36 / 24) = 1 and the light went on at 18.
        // When cycling ends exactly on a lights-on, say 240 with phase 0, k = 10 is refused and
        // the loop steps back to 216.
        double k = std::floor((upto + phase_) / period_);
        for (int guard = 0; guard < 3; ++guard) {
            const double on = k * period_ - phase_;
            if (on <= t && on < cycling_end_) {
                best = on;
                break;
            }
            k -= 1;
        }
    }
    if (constant_length_ > 0 && constant_level() != 0.0 && cycling_end_ <= t) {
        // The last double before the constant phase tells whether the cycle was dark there. With
        // 12 of 24 hours light and phase 0, an end at 240 follows darkness and counts as
        // lights-on; an end at 246 does not, and 240 stands.
        const double before = std::nextafter(cycling_end_, -INFINITY);
        // A run that starts in the constant light has its lights-on at the
        // start of that phase.
        const bool dark_before = cycling_end_ <= 0 || light_level_ == 0.0 ||
                                 !(floored_mod(phase_ + before, period_) < light_length_);
        if (dark_before) best = cycling_end_;
    }
    return best;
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
    else if (light_level_ != 0.0 && period_ > 0 && light_length_ >= period_)
        cycling = Light::light;
    // Starting at t0 lets the cycling segment cover times before 0; add drops it when cycling
    // ended by t0.
    add("cycling", t0, cycling_end_, cycling);
    if (constant_length_ > 0)
        add("constant", cycling_end_, constant_end(), constant_level() != 0.0 ? Light::light : Light::dark);
    if (final_length_ > 0) add("final", constant_end(), tmax(), Light::dark);
    return out;
}

} // namespace vess::analysis
