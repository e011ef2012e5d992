#pragma once
// The light schedule of a run as its environment values set it: the values
// by role, the light level at a time, the protocol phases, the times at
// which the light or the perturbation switches, and the light and dark
// intervals of a recording. ld, the breakpoints, the observer, the analysis,
// the experiments and the Python package all take the schedule from here.
//
// Environment values (1-based, as in the .ldt file and ENVVALUES): 1 cycle
// period T, 2 light length, 3 phase, 4 end of the light/dark cycling, 5
// length of the constant phase, 6 light level, 7 constant-phase factor, 8-10
// pulse start, end and level, 11 length of the final darkness, 12-15 the
// perturbed parameter's index, its factor and the window's start and end.
// The run lasts (env4 + env5) + env11 hours.
//
// Under cycling the light is on while mod(env3 + t, T) < env2, so the lights
// go on at t = k*T - env3.
#include <array>
#include <cmath>
#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace vess {

// The roles of the environment values, as 1-based positions in the list.
enum class Env : std::size_t {
    cycle_period = 1,
    light_length = 2,
    cycle_phase = 3,
    cycling_end = 4,
    constant_length = 5,
    light_level = 6,
    constant_factor = 7,
    pulse_start = 8,
    pulse_end = 9,
    pulse_level = 10,
    final_dark_length = 11,
    perturbed_parameter = 12,
    perturbation_factor = 13,
    perturbation_start = 14,
    perturbation_end = 15,
};
inline constexpr std::size_t kScheduleValues = 15;

// Floored remainder a - floor(a / b) * b, computed exactly: it has the sign
// of b and lies in [0, b) for b > 0; for b = 0 it is a. std::fmod is exact,
// so the only rounding is in moving a remainder of the wrong sign into the
// divisor's range; when that rounds onto the divisor itself the nearest
// value inside the range is returned instead.
inline double floored_mod(double a, double b) {
    if (b == 0.0) return a;
    double r = std::fmod(a, b);
    if (r != 0.0 && ((r < 0.0) != (b < 0.0))) {
        r += b;
        if (r == b) r = std::nextafter(b, 0.0);
    }
    return r;
}

// What the light does during a protocol phase.
enum class Light {
    cycling, // light/dark cycles
    light,   // constant light
    dark,    // constant darkness
};
// "LD", "LL", "DD".
const char* light_code(Light light);

// A protocol phase, clipped to the span asked for.
struct Segment {
    std::string name; // "cycling", "constant", "final"
    double start = 0.0;
    double end = 0.0;
    Light light = Light::dark;
};

class Schedule {
public:
    Schedule() = default;
    // Environment values as listed (index 0 holds env 1); missing values
    // count as 1, as for an unbound environment value.
    explicit Schedule(std::span<const double> environment) {
        for (std::size_t k = 0; k < kScheduleValues; ++k)
            v_[k] = k < environment.size() ? environment[k] : 1.0;
    }

    double value(Env role) const { return v_[static_cast<std::size_t>(role) - 1]; }

    double period() const { return value(Env::cycle_period); }
    double light_length() const { return value(Env::light_length); }
    double phase() const { return value(Env::cycle_phase); }
    double cycling_end() const { return value(Env::cycling_end); }
    double constant_length() const { return value(Env::constant_length); }
    double constant_end() const { return cycling_end() + constant_length(); }
    double final_dark_length() const { return value(Env::final_dark_length); }
    // The run length in hours, added in this order so that every caller
    // gets the same double.
    double tmax() const { return (cycling_end() + constant_length()) + final_dark_length(); }
    double light_level() const { return value(Env::light_level); }
    double constant_factor() const { return value(Env::constant_factor); }
    double constant_level() const { return constant_factor() * light_level(); }
    double pulse_start() const { return value(Env::pulse_start); }
    double pulse_end() const { return value(Env::pulse_end); }
    double pulse_level() const { return value(Env::pulse_level); }
    double perturbed_parameter() const { return value(Env::perturbed_parameter); }
    double perturbation_factor() const { return value(Env::perturbation_factor); }
    double perturbation_start() const { return value(Env::perturbation_start); }
    double perturbation_end() const { return value(Env::perturbation_end); }

    // True when the pulse window [start, end) is not empty.
    bool has_pulse() const { return pulse_start() < pulse_end(); }
    // True when a parameter is perturbed (index not 0) over a window that is
    // not empty.
    bool has_perturbation() const {
        return perturbed_parameter() != 0.0 && perturbation_start() < perturbation_end();
    }
    // True when the perturbation scales its parameter at t.
    bool perturbed(double t) const {
        return perturbed_parameter() != 0.0 && perturbation_start() <= t && t < perturbation_end();
    }

    // The rule of the light/dark cycle alone: mod(phase + t, T) < light length.
    bool cycle_light(double t) const { return floored_mod(phase() + t, period()) < light_length(); }

    // The light level at t by the rules in order of precedence: pulse, final
    // darkness, constant phase, light/dark cycle. Windows include their start
    // and exclude their end.
    double light_at(double t) const {
        if (t >= pulse_start() && t < pulse_end()) return pulse_level();
        if (t >= constant_end()) return 0.0;
        if (t >= cycling_end()) return constant_factor() * light_level();
        if (cycle_light(t)) return light_level();
        return 0.0;
    }

    // True when the cycling part really alternates light and dark.
    bool cycles() const;
    // Hours since the latest lights-on of the cycle at t, in [0, T).
    double cycle_phase(double t) const { return floored_mod(phase() + t, period()); }
    // The latest time at or before t at which the schedule switches the
    // light on: the cycle's lights-on times (when there is a cycling part;
    // the one the run starts in may lie before t = 0), and the start of a
    // constant light phase that follows darkness or starts the run. The
    // pulse is a perturbation and does not count. Unset when the light never
    // went on before t.
    std::optional<double> last_lights_on(double t) const;
    // The cycle's lights-on `cycles` whole cycles after its first lights-on
    // at or after t = 0.
    double lights_on_after(double cycles) const;

    // The protocol phases that overlap [t0, t1], clipped to it, in order.
    // Phases of zero length are left out.
    std::vector<Segment> segments(double t0, double t1) const;

    // The first time after t at which the light level or the perturbed
    // parameter changes, or +infinity: the exact double at which the new
    // value begins (at the double below it the old one holds). `parameters`
    // are the stored parameter values the perturbation scales; a switch of
    // the perturbation window that leaves its parameter as it was does not
    // count, one with an index that is not a parameter's always does.
    double next_switch(double t, std::span<const double> parameters) const;

private:
    std::array<double, kScheduleValues> v_{24, 12, 0, 0, 0, 1, 1, 0, 0, 1, 0, 0, 1, 0, 0};
};

// The light and dark intervals of a recording. A level counts as light when
// it is not 0. An interval ends at the first recorded step whose light is on
// when it was off at the step before (or the other way round), and the next
// one starts there; the interval still open when the run ends is closed at
// the last step when the last two steps agree.
enum class Closes { nothing, light, dark };
// The interval a step from level `before` to `now` closes.
constexpr Closes closed_by_step(double before, double now) {
    if (now != 0.0 && before == 0.0) return Closes::dark;
    if (now == 0.0 && before != 0.0) return Closes::light;
    return Closes::nothing;
}
// The interval the end of the run closes, the last two steps at `before`
// and `now`.
constexpr Closes closed_at_end(double before, double now) {
    if (now != 0.0 && before != 0.0) return Closes::light;
    if (now == 0.0 && before == 0.0) return Closes::dark;
    return Closes::nothing;
}

struct Interval {
    bool light = false;
    double start = 0.0, end = 0.0;
};
// Every closed interval of the recording (time, light level), in order.
std::vector<Interval> light_intervals(std::span<const double> time, std::span<const double> light);

} // namespace vess
