/*
 * Measures period, relative amplitude and phase of one marker output by entraining it to the
 * base's light/dark cycle and then releasing it into constant darkness. The schedule is laid first
 * as environment overrides with a release hour; the run made with them is then read on both sides
 * of that hour. The phase comes from the peaks before the release and also sets where counting
 * starts in the darkness, so it has to be found first. Bad options throw, while a run without
 * usable rhythm reports through its status and leaves the missing figures NaN.
 */
#include "sweep/clock_figures.hpp"

#include "sweep/design.hpp"
#include "sweep/experiments.hpp"

#include "analysis/clock.hpp"
#include "analysis/markers.hpp"

#include <cmath>
#include <vector>

namespace vess::sweep {

ClockProtocol::ClockProtocol() : run(experiment_run_options()) {}

ProtocolSchedule protocol_schedule(const Description& base, const ClockProtocol& protocol) {
    // The checks are written as negated conditions so that NaN, which fails every comparison, is
    // refused too.
    if (!(protocol.entrain_cycles >= 1)) throw InputError("--entrain-cycles: must be at least 1");
    if (!(protocol.window_from >= 0 && protocol.window_to >= protocol.window_from + 2))
        throw InputError("--window: expected FROM:TO cycles with 0 <= FROM and TO at least FROM + 2");
    if (!(protocol.phase_cycles >= 1 && protocol.phase_cycles <= protocol.entrain_cycles))
        throw InputError("the phase is measured on 1 to --entrain-cycles cycles");
    const double T = env_value(base, Env::cycle_period);
    const double light = env_value(base, Env::light_length);
    // The light must be shorter than the cycle: with no dark part there is no lights-on to release
    // at.
    if (!(T > 0) || !(light > 0 && light < T))
        throw InputError("the base's light/dark cycle (" + env_name(base, Env::cycle_period) + "=" +
                         number_text(T) + ", " + env_name(base, Env::light_length) + "=" +
                         number_text(light) + ") has no lights-on to release at");
    // Release at the first lights-on after the entrainment cycles.
    ProtocolSchedule s;
    // With the default window end of 10 and T = 24 h, the darkness set below is (10 + 1.5) * 1.5 *
    // 24 = 414 h.
    s.release_h = Schedule(base.environment_values).lights_on_after(protocol.entrain_cycles);
    // Darkness long enough for the window with a period up to 1.5 T.
    const double dark = protocol.dark_h > 0 ? protocol.dark_h : (protocol.window_to + 1.5) * 1.5 * T;
    s.overrides = {{env_name(base, Env::cycling_end), s.release_h},
                   {env_name(base, Env::constant_length), 0.0},
                   {env_name(base, Env::final_dark_length), dark},
                   {env_name(base, Env::perturbed_parameter), 0.0},
                   {env_name(base, Env::pulse_start), 0.0},
                   {env_name(base, Env::pulse_end), 0.0},
                   {env_name(base, Env::pulse_level), env_value(base, Env::light_level)}};
    return s;
}

ClockFigures clock_figures(const RunResult& run, std::size_t k, double release_h,
                           const ClockProtocol& protocol) {
    ClockFigures f;
    const std::string& name = run.output_names()[k - 1];
    const Schedule schedule(run.environment_values());
    const double T = schedule.period();
    // Added to a run time, this gives hours since a lights-on: with T = 24 and 6 h past at t = 0,
    // a peak at t = 20 lies at 26, wrapped to 2 h after lights-on.
    const double lights = schedule.cycle_phase(0.0); // hours of the cycle past at t = 0

    // Phase: the peaks of the last entrained cycles, after their lights-on.
    const std::vector<double> entrained =
        marker_peaks(run, k, release_h - protocol.phase_cycles * T, release_h);
    if (!entrained.empty()) {
        std::vector<double> after;
        for (double p : entrained) after.push_back(wrap_cycle(p + lights, T));
        // A plain mean would fail around the wrap: peaks at 23.5 h and 0.5 h belong together near
        // 0 h, not at 12 h.
        f.phase_h = wrap_cycle(analysis::circular_stats(after, T).mean, T);
    }

    // Darkness: the peaks counted from half a cycle away from the entrained
    // peak time, so that a peak near the release is never counted on one
    // side of it for one parameter value and on the other for the next.
    const double anchor = release_h + (std::isfinite(f.phase_h) ? wrap_cycle(f.phase_h + T / 2, T) : 0.0);
    // With a phase of 6 h and T = 24 h, counting starts 18 h after the release. Without a phase it
    // starts at the release itself.
    analysis::MarkerOptions options;
    options.refine_depth = 0.0; // as marker_peaks
    const auto time = run.time();
    const auto values = run.output(k);
    const analysis::RowRange rows = analysis::rows_within(time, anchor, run.tmax());
    analysis::Markers m;
    if (!rows.empty()) m = analysis::find_markers(time, values, rows.first, rows.last, options);
    // The window bounds become peak indices counted from zero at the anchor, so a fractional bound
    // is rounded to the nearest whole peak.
    const auto from = static_cast<std::size_t>(std::llround(protocol.window_from));
    const auto to = static_cast<std::size_t>(std::llround(protocol.window_to));
    // Index `to` is read below, so to + 1 peaks are needed: 11 for a window ending at 10. The
    // phase, if found, is still returned.
    if (m.peaks.size() <= to) {
        f.status = "no rhythm: " + std::to_string(m.peaks.size()) + " peaks of " + name +
                   " in constant darkness where cycles " + number_text(protocol.window_from) + " to " +
                   number_text(protocol.window_to) + " need " + std::to_string(to + 1);
        return f;
    }
    f.cycles = to - from;
    // Peaks 3 to 10 span seven intervals; if they lie 168 h apart, the period is 24 h.
    f.period_h = (m.peaks[to].time - m.peaks[from].time) / static_cast<double>(to - from);
    double peak = 0, trough = 0;
    std::size_t troughs = 0;
    for (std::size_t i = from; i <= to; ++i) peak += m.peaks[i].value;
    // Only troughs strictly between the window's first and last peak count, so both means cover
    // the same stretch.
    for (const analysis::Marker& t : m.troughs)
        if (t.time > m.peaks[from].time && t.time < m.peaks[to].time) trough += t.value, ++troughs;
    peak /= static_cast<double>(to - from + 1);
    if (troughs > 0) {
        trough /= static_cast<double>(troughs);
        // A mean peak of 3 and a mean trough of 1 give 2 / 4 = 0.5. A sum that is not positive
        // leaves the figure NaN, which the status then reports.
        if (peak + trough > 0) f.relative_amplitude = (peak - trough) / (peak + trough);
    }
    if (!std::isfinite(f.phase_h))
        f.status =
            "no peak of " + name + " in the last " + number_text(protocol.phase_cycles) + " entrained cycles";
    else if (!std::isfinite(f.relative_amplitude))
        f.status = "no relative amplitude of " + name + " (troughs missing or levels not positive)";
    return f;
}

ClockFigures measure_clock_figures(const Description& base, std::span<const Override> overrides,
                                   const ClockProtocol& protocol) {
    // This and the schedule stay outside the try, so errors in names or options reach the caller.
    const std::size_t k = marker_output(base, protocol.output);
    const ProtocolSchedule s = protocol_schedule(base, protocol);
    // The release hour and darkness are worked out from `base` alone; the caller's overrides do
    // not enter into them.
    std::vector<Override> all(overrides.begin(), overrides.end());
    all.insert(all.end(), s.overrides.begin(), s.overrides.end());
    try {
        return clock_figures(run(base, all, protocol.run), k, s.release_h, protocol);
    } catch (const SolverError& e) {
        ClockFigures f;
        f.status = e.what();
        return f;
    }
}

} // namespace vess::sweep
