/*
 * Turns a recorded run into CSV text: a time course in one of three layouts, and a table of light
 * and dark integrals. For a time course, the window and spacing are first resolved into a compact
 * description of the export times, from which each time is computed on demand. Recorded steps are
 * copied out as stored, while grid times go through a forward-only interpolator that has to be
 * moved to a time before it is read. An optional row for t = 0 extends the record backwards to
 * zero and must match the record's series in number and order. Both writers check their input
 * before the first byte goes out, so a rejected request leaves the stream untouched.
 */
#include "analysis/export.hpp"

#include "driver/api.hpp" // Schedule, light_intervals
#include "runtime/error.hpp"

#include <algorithm>
#include <cmath>
#include <cstdio>

namespace vess::analysis {
namespace {

std::string g9(double v) {
    // The longest text %.9g gives for a double, such as -1.23456789e-308, has 16 characters, so 40
    // bytes leave ample room.
    char buf[40];
    std::snprintf(buf, sizeof buf, "%.9g", v);
    return buf;
}

} // namespace

std::string csv_field(const std::string& text) {
    if (text.find_first_of(",\"\r\n") == std::string::npos) return text;
    std::string out = "\"";
    for (char c : text) {
        // A quote inside a quoted field is doubled: a"b becomes "a""b".
        if (c == '"') out += '"';
        out += c;
    }
    return out + '"';
}

namespace {

// The start row applies to a record whose first step is after 0.
const StartRow* start_of(const Record& record, const TimecourseOptions& o) {
    // Written as !(x > 0) so that a NaN first time also counts as having no start row.
    if (!o.start || record.time.empty() || !(record.time.front() > 0)) return nullptr;
    // Start values are later indexed by series number, so the counts must agree; only the count is
    // checked here, not the order.
    if (o.start->values.size() != record.series.size())
        throw InputError("the start row holds " + std::to_string(o.start->values.size()) + " values for " +
                         std::to_string(record.series.size()) + " series");
    // The pointer refers into the options, so it is valid only while they live.
    return &*o.start;
}

// The times of an export without holding them: the recorded steps
// [first, first + count - lead) after `lead` start rows (0 or 1, at t = 0),
// or the grid origin + (k0 + j) * every, j < count.
struct Times {
    bool grid = false;
    double origin = 0.0, every = 0.0, k0 = 0.0;
    std::size_t first = 0, count = 0, lead = 0;
    double at(const Record& record, std::size_t j) const {
        // Multiplying from the origin, instead of adding the step repeatedly, keeps rounding
        // errors from building up along a long grid.
        if (grid) return origin + (k0 + static_cast<double>(j)) * every;
        // With first = 0 and lead = 1, j = 0 gives time 0 and j = 1 gives record.time[0].
        return j < lead ? 0.0 : record.time[first + j - lead];
    }
};

Times times_of(const Record& record, const TimecourseOptions& o) {
    Times out;
    if (record.time.empty()) return out;
    const bool started = start_of(record, o) != nullptr;
    const double front = started ? 0.0 : record.time.front();
    const double from = o.from.value_or(front);
    const double to = o.to.value_or(record.time.back());
    if (o.every) {
        // The grid from + k * every (multiples of every without --from),
        // where the record has values.
        const double h = *o.every;
        // The negated comparison catches NaN as well as zero and negative spacings; infinity needs
        // its own test.
        if (!(h > 0) || !std::isfinite(h))
            throw InputError("--every: expected a positive number of hours, found " + number_text(h));
        out.grid = true;
        out.every = h;
        // With from = 5 and every = 2 the grid is 5, 7, 9; without from it is anchored at 0, so a
        // record starting at 5 gives 6, 8, 10.
        out.origin = o.from.value_or(0.0);
        const double a = std::max(from, front), b = std::min(to, record.time.back());
        if (!(b >= a)) return out;
        // The slack of 1e-9 steps keeps a bound that is a grid point but whose quotient is
        // rounded: 0.3 / 0.1 comes out just below 3 and would floor to 2. As the slack can also
        // admit a point just outside the record, the two loops further down drop points beyond its
        // ends.
        double k0 = std::ceil((a - out.origin) / h - 1e-9), k1 = std::floor((b - out.origin) / h + 1e-9);
        if (k1 - k0 > 1e8) {
            // Rough size at 10 bytes a field, with time and light counted beside the series: 2e8
            // points of 3 series make 2e8 * 10 * 5 bytes, about 10 GB.
            const double bytes = (k1 - k0 + 1) * 10.0 * static_cast<double>(record.series.size() + 2);
            char size[32];
            std::snprintf(size, sizeof size, bytes < 1e15 ? "%.1f GB" : "%.3g GB", bytes / 1e9);
            throw InputError("--every " + number_text(h) + ": " + number_text(k1 - k0 + 1) +
                             " time points, a table of about " + size +
                             "; at most 10^8 time points (choose a larger spacing or a narrower window)");
        }
        while (k0 <= k1 && out.origin + k0 * h < front) ++k0;
        while (k1 >= k0 && out.origin + k1 * h > record.time.back()) --k1;
        out.k0 = k0;
        // The test comes before the conversion because a negative difference must not be cast to
        // an unsigned type; no grid point in the window means a count of 0.
        out.count = k1 >= k0 ? static_cast<std::size_t>(k1 - k0) + 1 : 0;
        return out;
    }
    // The start row is exported only when the window contains t = 0.
    out.lead = started && from <= 0 && to >= 0 ? 1 : 0;
    const auto lo = std::lower_bound(record.time.begin(), record.time.end(), from);
    // Searching from lo onwards keeps hi at or after lo, so the count cannot go negative even when
    // to lies before from. Both ends are inclusive: steps 1, 2, 3, 4 with the window [2, 3] give
    // first = 1 and two steps.
    const auto hi = std::upper_bound(lo, record.time.end(), to);
    out.first = static_cast<std::size_t>(lo - record.time.begin());
    out.count = static_cast<std::size_t>(hi - lo) + out.lead;
    return out;
}

// Linear interpolation at ascending times, one time after the other (as
// interpolate() does on a whole vector); with a start row, from it at 0 to
// the first step.
class Walker {
public:
    // Keeps a view of the times and the bare start pointer, so both must outlive the walker.
    explicit Walker(std::span<const double> t, const StartRow* start = nullptr) : t_(t), start_(start) {}
    // Moves to x; value() then blends any series on the same times.
    void to(double x) {
        // The index i_ only moves forward, which makes a whole pass linear in steps plus export
        // times; going back to an earlier time needs a new walker.
        const std::size_t n = t_.size();
        while (i_ + 1 < n && t_[i_ + 1] <= x) ++i_;
        if (start_ && x < t_[0]) {
            where_ = Start;
            // Fraction of the way from 0 to the first step: x = 0.125 with a first step at 0.5
            // gives 0.25. The division is sound because start_of() yields a row only when the
            // first step is after 0.
            f_ = x > 0 ? x / t_[0] : 0.0;
        } else if (x <= t_[0]) {
            where_ = First;
        } else if (i_ + 1 >= n) {
            where_ = Last;
        } else {
            where_ = Inside;
            const double dt = t_[i_ + 1] - t_[i_];
            f_ = dt > 0 ? (x - t_[i_]) / dt : 0.0;
        }
    }
    // Series k of the record.
    double value(std::span<const double> y, std::size_t k) const {
        // Uses the position left by the last to(), so one move serves every series; k matters only
        // before the first step, where the start row supplies the left end.
        switch (where_) {
        case Start: return start_->values[k] + f_ * (y[0] - start_->values[k]);
        case First: return y[0];
        case Last: return y[t_.size() - 1];
        default: return y[i_] + f_ * (y[i_ + 1] - y[i_]);
        }
    }

private:
    enum Where { Start, First, Last, Inside };
    std::span<const double> t_;
    const StartRow* start_;
    std::size_t i_ = 0;
    Where where_ = First;
    double f_ = 0.0;
};

} // namespace

StartRow start_row(const Description& description, const RunResult& result) {
    // The description bound as it was, then the values the run used (its
    // overrides included).
    Model m(description, {}, WarningSink{});
    const auto& p = result.parameter_values();
    const auto& e = result.environment_values();
    // Values are carried over only when their number matches the model's; otherwise the
    // description's own stay in force. The setters count from 1, hence k + 1.
    if (p.size() == m.parameters())
        for (std::size_t k = 0; k < p.size(); ++k) m.set_parameter(k + 1, p[k]);
    if (e.size() == m.environment_values().size())
        for (std::size_t k = 0; k < e.size(); ++k) m.set_environment(k + 1, e[k]);
    std::vector<double> y = result.initial_states();
    // Falls back to the model's initial states, asked for after the run's parameters and
    // environment have been set.
    if (y.size() != m.states()) y = m.initial_states();
    std::vector<double> outputs(m.outputs());
    m.outputs(0.0, y, outputs);
    StartRow row{m.light(0.0), {}};
    // The selected numbers count from 1, and their order fixes the order of the row's values; at()
    // throws if a number is out of range.
    for (std::size_t k : result.selected()) row.values.push_back(outputs.at(k - 1));
    return row;
}

std::vector<double> export_times(const Record& record, const TimecourseOptions& o) {
    // A window without any times gives an empty vector here, whereas write_timecourse() raises an
    // error for it; a bad spacing or start row raises in both.
    const Times times = times_of(record, o);
    std::vector<double> out;
    out.reserve(times.count);
    for (std::size_t j = 0; j < times.count; ++j) out.push_back(times.at(record, j));
    return out;
}

std::vector<double> interpolate(std::span<const double> t, std::span<const double> y,
                                std::span<const double> at) {
    std::vector<double> out;
    out.reserve(at.size());
    const std::size_t n = std::min(t.size(), y.size());
    // Without any samples there is nothing to hold at the ends, so the result is empty instead of
    // one value per requested time.
    if (n == 0) return out;
    std::size_t i = 0; // t[i] <= x < t[i + 1] while walking ascending x
    for (double x : at) {
        while (i + 1 < n && t[i + 1] <= x) ++i;
        if (x <= t[0]) {
            out.push_back(y[0]);
        } else if (i + 1 >= n) {
            out.push_back(y[n - 1]);
        } else {
            const double dt = t[i + 1] - t[i];
            // For samples 10 at t = 0 and 20 at t = 2, x = 0.5 gives f = 0.25 and the value 12.5.
            // The test on dt avoids dividing by zero.
            const double f = dt > 0 ? (x - t[i]) / dt : 0.0;
            out.push_back(y[i] + f * (y[i + 1] - y[i]));
        }
    }
    return out;
}

void write_timecourse(std::ostream& out, const Record& record, const TimecourseOptions& o) {
    if (o.from && o.to && !(*o.to >= *o.from))
        throw InputError("--from " + number_text(*o.from) + " --to " + number_text(*o.to) +
                         ": expected --to at or after --from");
    const Times times = times_of(record, o);
    if (times.count == 0)
        throw InputError("no recorded time lies within the window asked for (the record spans " +
                         (record.time.empty() ? std::string("nothing")
                                              : number_text(start_of(record, o) ? 0.0 : record.time.front()) +
                                                    " to " + number_text(record.time.back()) + " h") +
                         ")");
    // Rows are made one at a time and streamed: memory does not grow with
    // the number of times.
    const std::size_t n = std::min(record.time.size(), record.light.size());
    const Schedule schedule(record.environment);
    const StartRow* start = start_of(record, o);
    Walker walk(record.time.first(n), start);
    auto light_at = [&](std::size_t j, double t) {
        // The light is a step function: take the schedule's level, not a blend.
        if (times.grid) return schedule.light_at(t);
        // start is non-null whenever lead is 1, since both come from start_of() on the same record
        // and options.
        return j < times.lead ? start->light : record.light[times.first + j - times.lead];
    };
    // Series k at export time j, the walker (grid) moved there.
    auto value_at = [&](const Walker& w, std::size_t k, std::size_t j) {
        const Series& s = record.series[k];
        if (times.grid) return w.value(s.values, k);
        return j < times.lead ? start->values[k] : s.values[times.first + j - times.lead];
    };

    std::string line;
    switch (o.layout) {
    case Layout::columns:
        line = "time_h,light";
        for (const Series& s : record.series) {
            line += ',';
            line += csv_field(s.name);
        }
        out << line << '\n';
        for (std::size_t j = 0; j < times.count; ++j) {
            const double t = times.at(record, j);
            // Must precede the reads below: one move per row then serves all the columns.
            if (times.grid) walk.to(t);
            line = g9(t);
            line += ',';
            line += g9(light_at(j, t));
            for (std::size_t k = 0; k < record.series.size(); ++k) {
                line += ',';
                line += g9(value_at(walk, k, j));
            }
            out << line << '\n';
        }
        break;
    case Layout::wide:
        out << "output";
        for (std::size_t j = 0; j < times.count; ++j) out << ',' << g9(times.at(record, j));
        out << '\n';
        for (std::size_t k = 0; k < record.series.size(); ++k) {
            out << csv_field(record.series[k].name);
            // Each series runs through the times from the beginning again, which a used walker
            // cannot do.
            Walker w(record.time.first(n), start);
            for (std::size_t j = 0; j < times.count; ++j) {
                if (times.grid) w.to(times.at(record, j));
                out << ',' << g9(value_at(w, k, j));
            }
            out << '\n';
        }
        break;
    case Layout::long_:
        out << "output,time_h,value\n";
        for (std::size_t k = 0; k < record.series.size(); ++k) {
            const std::string name = csv_field(record.series[k].name);
            Walker w(record.time.first(n), start);
            for (std::size_t j = 0; j < times.count; ++j) {
                const double t = times.at(record, j);
                if (times.grid) w.to(t);
                out << name << ',' << g9(t) << ',' << g9(value_at(w, k, j)) << '\n';
            }
        }
        break;
    }
}

void write_integrals(std::ostream& out, std::span<const double> time, std::span<const double> light,
                     const std::vector<StateIntegrals>& states) {
    const std::vector<Interval> intervals = light_intervals(time, light);
    std::size_t nl = 0, nd = 0;
    // The conditional selects which counter to increment.
    for (const Interval& i : intervals) (i.light ? nl : nd) += 1;
    // All states are checked before the header is written, so a mismatch in a later state does not
    // leave half a table behind.
    for (const StateIntegrals& s : states) {
        if (s.light.size() != nl)
            throw InputError(
                s.light_source + ": holds " + std::to_string(s.light.size()) + " values, the light column " +
                std::to_string(nl) +
                " light intervals (expected one value per interval: the files are from different runs)");
        if (s.dark.size() != nd)
            throw InputError(
                s.dark_source + ": holds " + std::to_string(s.dark.size()) + " values, the light column " +
                std::to_string(nd) +
                " dark intervals (expected one value per interval: the files are from different runs)");
    }
    out << "state,interval,start_h,end_h,value\n";
    for (const StateIntegrals& s : states) {
        const std::string name = csv_field(s.state);
        // Separate cursors into the two lists: intervals light, dark, light take light[0],
        // dark[0], light[1]. The count checks above keep both in range.
        std::size_t kl = 0, kd = 0;
        for (const Interval& i : intervals) {
            const double v = i.light ? s.light[kl++] : s.dark[kd++];
            out << name << ',' << (i.light ? "light" : "dark") << ',' << g9(i.start) << ',' << g9(i.end)
                << ',' << g9(v) << '\n';
        }
    }
}

} // namespace vess::analysis
