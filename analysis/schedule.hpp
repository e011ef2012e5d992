#pragma once
// The light schedule of a run as the environment values define it, split
// into its protocol phases.
//
// Environment values (1-based, as in the .ldt file): 1 cycle period T,
// 2 light length, 3 phase, 4 end of the light/dark cycling, 5 length of the
// constant phase, 6 light level, 7 constant-phase factor, 8-10 pulse start,
// end and level, 11 length of the final darkness. The run lasts
// env4 + env5 + env11 hours.
//
// Under cycling the light is on while mod(env3 + t, T) < env2, so the lights
// go on at t = k*T - env3.
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace vess::analysis {

// What the light does during a segment.
enum class Light {
    cycling, // light/dark cycles
    light,   // constant light
    dark,    // constant darkness
};
// "LD", "LL", "DD".
const char* light_code(Light light);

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
    explicit Schedule(std::span<const double> environment);

    double period() const { return period_; }
    double light_length() const { return light_length_; }
    double phase() const { return phase_; }
    double cycling_end() const { return cycling_end_; }
    double constant_end() const { return cycling_end_ + constant_length_; }
    double tmax() const { return cycling_end_ + constant_length_ + final_length_; }
    double light_level() const { return light_level_; }
    double constant_level() const { return constant_factor_ * light_level_; }

    // True when the cycling part really alternates light and dark.
    bool cycles() const;
    // The light level at t by the schedule's rules (pulse first, then the
    // final darkness, the constant phase and the cycle).
    double light_at(double t) const;
    // Hours since the latest lights-on of the cycle at t, in [0, T).
    double cycle_phase(double t) const;
    // The latest time at or before t at which the schedule switches the
    // light on: the cycle's lights-on times (when there is a cycling part;
    // the one the run starts in may lie before t = 0), and the start of a
    // constant light phase that follows darkness or starts the run. The
    // pulse is a perturbation and does not count. Unset when the light never
    // went on before t.
    std::optional<double> last_lights_on(double t) const;

    // The protocol phases that overlap [t0, t1], clipped to it, in order.
    // Phases of zero length are left out.
    std::vector<Segment> segments(double t0, double t1) const;

private:
    double period_ = 24, light_length_ = 12, phase_ = 0, cycling_end_ = 0, constant_length_ = 0;
    double light_level_ = 1, constant_factor_ = 1;
    double pulse_start_ = 0, pulse_end_ = 0, pulse_level_ = 1, final_length_ = 0;
};

} // namespace vess::analysis
