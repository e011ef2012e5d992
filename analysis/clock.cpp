#include "analysis/clock.hpp"

#include <algorithm>
#include <cmath>
#include <complex>
#include <numbers>

namespace vess::analysis {

const char* class_name(RhythmClass c) {
    switch (c) {
    case RhythmClass::none: return "";
    case RhythmClass::limit_cycle: return "limit-cycle";
    case RhythmClass::damped: return "damped";
    case RhythmClass::steady: return "steady";
    case RhythmClass::irregular: return "irregular";
    case RhythmClass::negative: return "negative-state";
    }
    return "";
}

CircularStats circular_stats(std::span<const double> values, double period) {
    CircularStats s;
    if (values.empty() || !(period > 0)) return s;
    std::complex<double> sum = 0;
    const double k = 2 * std::numbers::pi / period;
    for (double v : values) sum += std::polar(1.0, k * v);
    sum /= static_cast<double>(values.size());
    double mean = std::arg(sum) / k;
    if (mean < 0) mean += period;
    if (mean >= period) mean -= period;
    s.mean = mean;
    const double r = std::abs(sum);
    s.sd = r >= 1 ? 0.0 : std::sqrt(-2 * std::log(r)) / k;
    return s;
}

namespace {

double mean_of(std::span<const double> v) {
    double s = 0;
    for (double x : v) s += x;
    return s / static_cast<double>(v.size());
}

// Sample standard deviation; needs two values.
double sd_of(std::span<const double> v) {
    const double m = mean_of(v);
    double s = 0;
    for (double x : v) s += (x - m) * (x - m);
    return std::sqrt(s / static_cast<double>(v.size() - 1));
}

std::vector<double> intervals(std::span<const double> t) {
    std::vector<double> d;
    for (std::size_t i = 1; i < t.size(); ++i) d.push_back(t[i] - t[i - 1]);
    return d;
}

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    const std::size_t n = v.size();
    return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

// x wrapped into (-p/2, p/2].
double wrap(double x, double p) {
    x = std::fmod(x, p);
    if (x > p / 2) x -= p;
    if (x <= -p / 2) x += p;
    return x;
}

// Least-squares slope of y over x; needs two distinct x.
double slope(std::span<const double> x, std::span<const double> y) {
    const double mx = mean_of(x), my = mean_of(y);
    double sxy = 0, sxx = 0;
    for (std::size_t i = 0; i < x.size(); ++i) {
        sxy += (x[i] - mx) * (y[i] - my);
        sxx += (x[i] - mx) * (x[i] - mx);
    }
    return sxx > 0 ? sxy / sxx : 0.0;
}

// The markers the figures come from: those after the transient, one cycle
// (the schedule's under cycling, else the median peak interval) from the
// start of the phase.
struct Settled {
    double lead = 0.0; // the transient's length
    double from = 0.0; // where the analysed stretch starts
    std::vector<Marker> peaks, troughs;
    std::vector<double> peak_times, crossings;
};

Settled after_transient(const Markers& mk, const Schedule& schedule, const Segment& segment, bool cycling,
                        const Options& options) {
    Settled s;
    std::vector<double> all_peaks;
    for (const Marker& m : mk.peaks) all_peaks.push_back(m.time);
    s.lead = options.periodogram.max_period;
    if (cycling)
        s.lead = schedule.period();
    else if (all_peaks.size() >= 2)
        s.lead = median(intervals(all_peaks));
    s.from = segment.start + s.lead;

    for (const Marker& m : mk.peaks)
        if (m.time >= s.from) s.peaks.push_back(m);
    for (const Marker& m : mk.troughs)
        if (m.time >= s.from) s.troughs.push_back(m);
    for (const Marker& m : s.peaks) s.peak_times.push_back(m.time);
    for (double c : mk.crossings)
        if (c >= s.from) s.crossings.push_back(c);
    return s;
}

// Period: the peak intervals, the mid-level crossings, the periodogram.
void measure_period(Figures& f, const Settled& s, std::span<const double> time,
                    std::span<const double> values, const Segment& segment, const Options& options) {
    const std::vector<double> gaps = intervals(s.peak_times);
    f.cycles = gaps.size();
    if (!gaps.empty()) f.period_h = mean_of(gaps);
    if (gaps.size() >= 2) f.period_sd_h = sd_of(gaps);
    if (s.crossings.size() >= 2) f.crossing_period_h = mean_of(intervals(s.crossings));
    if (segment.end > s.from)
        f.ls_period_h = lomb_scargle_period(time, values, s.from, segment.end, options.periodogram);
}

// Phase of the peaks: under cycling against the cycle, with its drift per
// cycle; in constant conditions after the last lights-on, in the phase's
// own period.
void measure_phase(Figures& f, const std::vector<double>& peak_times, const Schedule& schedule,
                   const Segment& segment, bool cycling) {
    if (cycling && !peak_times.empty()) {
        const double T = schedule.period();
        std::vector<double> phases;
        for (double t : peak_times) phases.push_back(schedule.cycle_phase(t));
        const CircularStats cs = circular_stats(phases, T);
        f.peak_phase_h = cs.mean;
        if (phases.size() >= 2) {
            f.peak_phase_sd_h = cs.sd;
            // Unwrapped phase against the number of cycles elapsed.
            std::vector<double> unwrapped{phases[0]}, cycle{0.0};
            for (std::size_t i = 1; i < phases.size(); ++i) {
                const double u = unwrapped.back() + wrap(phases[i] - phases[i - 1], T);
                unwrapped.push_back(u);
                cycle.push_back(std::round((peak_times[i] - peak_times[0] - (u - unwrapped[0])) / T));
            }
            f.phase_drift_h = slope(cycle, unwrapped);
        }
    } else if (!cycling && f.period_h && !peak_times.empty()) {
        const std::optional<double> on = schedule.last_lights_on(segment.start);
        if (on) {
            const double tau = *f.period_h;
            std::vector<double> phases;
            for (double t : peak_times) phases.push_back(std::fmod(t - *on, tau));
            const CircularStats cs = circular_stats(phases, tau);
            f.peak_phase_h = cs.mean;
            f.peak_phase_sd_h = cs.sd;
            f.peak_ct = cs.mean * 24 / tau;
        }
    }
}

// Levels, amplitude and damping; returns the swing of each full cycle (a
// peak between two analysed troughs) in time order.
std::vector<double> measure_levels(Figures& f, const std::vector<Marker>& peaks,
                                   const std::vector<Marker>& troughs) {
    if (!peaks.empty() && !troughs.empty()) {
        double p = 0, t = 0;
        for (const Marker& m : peaks) p += m.value;
        for (const Marker& m : troughs) t += m.value;
        p /= static_cast<double>(peaks.size());
        t /= static_cast<double>(troughs.size());
        f.mean_peak = p;
        f.mean_trough = t;
        f.amplitude = p - t;
        if (p + t > 0) f.relative_amplitude = (p - t) / (p + t);
    }
    std::vector<double> swings;
    for (const Marker& p : peaks) {
        const auto after = std::upper_bound(troughs.begin(), troughs.end(), p.time,
                                            [](double t, const Marker& m) { return t < m.time; });
        if (after == troughs.begin() || after == troughs.end()) continue;
        const Marker& before = *(after - 1);
        swings.push_back(p.value - (before.value + after->value) / 2);
    }
    f.full_cycles = swings.size();
    if (swings.size() >= 2 && swings.front() > 0) f.damping = swings.back() / swings.front();
    return swings;
}

// The class of the rhythm from the figures measured; `last_peak` is the
// last peak of the whole phase, transient included.
RhythmClass rhythm_class(const Figures& f, const std::vector<double>& swings, double last_peak, double lead,
                         const Segment& segment, const Options& options) {
    if (last_peak + 2 * lead < segment.end)
        return RhythmClass::damped; // the oscillation stopped within the phase
    if (!(f.cycles >= 2 && f.damping && f.period_h && f.period_sd_h)) return f.rhythm;
    // Per-cycle change of the amplitude over the last (up to) four full
    // cycles: a limit cycle reached late in the phase has settled by
    // then, a damped oscillation goes on shrinking at its own rate.
    const std::size_t k = std::min<std::size_t>(4, swings.size() - 1);
    const double late =
        swings[swings.size() - 1 - k] > 0
            ? std::pow(swings.back() / swings[swings.size() - 1 - k], 1.0 / static_cast<double>(k))
            : 0.0;
    const bool steady_overall = std::fabs(*f.damping - 1) <= options.amplitude_tolerance;
    const bool settled = std::fabs(late - 1) <= options.settle_tolerance;
    if (*f.period_sd_h > options.period_tolerance * *f.period_h) return RhythmClass::irregular;
    if (steady_overall || settled) return RhythmClass::limit_cycle;
    if (*f.damping < 1) return RhythmClass::damped;
    return RhythmClass::irregular; // still growing at the end
}

} // namespace

Figures analyse_series(std::span<const double> time, std::span<const double> values, const Schedule& schedule,
                       const Segment& segment, const Options& options) {
    Figures f;
    f.segment = segment;
    f.analysed_from = segment.start;
    const RowRange rows = rows_within(time, segment.start, segment.end);
    if (rows.empty() || rows.last - rows.first < 2 || values.size() != time.size()) return f;
    const Markers mk = find_markers(time, values, rows.first, rows.last, options.markers);
    const bool cycling = segment.light == Light::cycling && schedule.cycles();
    if (mk.flat || mk.peaks.empty()) {
        f.rhythm = RhythmClass::steady;
        return f;
    }

    const Settled settled = after_transient(mk, schedule, segment, cycling, options);
    f.analysed_from = std::min(settled.from, segment.end);
    f.peaks = settled.peaks.size();
    measure_period(f, settled, time, values, segment, options);
    measure_phase(f, settled.peak_times, schedule, segment, cycling);
    const std::vector<double> swings = measure_levels(f, settled.peaks, settled.troughs);
    f.rhythm = rhythm_class(f, swings, mk.peaks.back().time, settled.lead, segment, options);

    // A little slack for the segment's end falling on the last recorded
    // step rather than on the cycle's end.
    const bool judged =
        segment.end - f.analysed_from >= (options.entrainment_cycles - 1e-6) * schedule.period();
    if (cycling && judged && f.period_h && f.phase_drift_h)
        f.entrained = std::fabs(*f.period_h - schedule.period()) < options.entrainment_period &&
                      std::fabs(*f.phase_drift_h) < options.entrainment_drift;
    return f;
}

std::vector<Figures> analyse(const Record& record, const Options& options) {
    std::vector<Figures> out;
    if (record.time.empty()) return out;
    const Schedule schedule(record.environment);
    // The run starts at t = 0; its first recorded step comes after that.
    const std::vector<Segment> segments =
        schedule.segments(std::min(0.0, record.time.front()), record.time.back());
    for (const Series& s : record.series) {
        for (const Segment& seg : segments) {
            Figures f = analyse_series(record.time, s.values, schedule, seg, options);
            f.output = s.name;
            if (record.negative_from && *record.negative_from < seg.end) {
                f.rhythm = RhythmClass::negative;
                f.entrained.reset();
            }
            out.push_back(std::move(f));
        }
    }
    return out;
}

} // namespace vess::analysis
