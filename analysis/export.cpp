#include "analysis/export.hpp"

#include "analysis/schedule.hpp"
#include "runtime/error.hpp"

#include <algorithm>
#include <cmath>
#include <cstdio>

namespace vess::analysis {
namespace {

std::string g9(double v) {
    char buf[40];
    std::snprintf(buf, sizeof buf, "%.9g", v);
    return buf;
}

} // namespace

std::string csv_field(const std::string& text) {
    if (text.find_first_of(",\"\r\n") == std::string::npos) return text;
    std::string out = "\"";
    for (char c : text) {
        if (c == '"') out += '"';
        out += c;
    }
    return out + '"';
}

std::vector<double> export_times(const Record& record, const TimecourseOptions& o) {
    std::vector<double> out;
    if (record.time.empty()) return out;
    const double from = o.from.value_or(record.time.front());
    const double to = o.to.value_or(record.time.back());
    if (o.every) {
        // The grid from + k * every (multiples of every without --from),
        // where the record has values.
        const double h = *o.every;
        if (!(h > 0) || !std::isfinite(h)) throw InputError("--every: expected a positive number of hours, found " + number_text(h));
        const double origin = o.from.value_or(0.0);
        const double a = std::max(from, record.time.front()), b = std::min(to, record.time.back());
        if (!(b >= a)) return out;
        const double k0 = std::ceil((a - origin) / h - 1e-9), k1 = std::floor((b - origin) / h + 1e-9);
        if (k1 - k0 > 1e8) throw InputError("--every " + number_text(h) + ": more than 10^8 time points");
        for (double k = k0; k <= k1; ++k) {
            const double t = origin + k * h;
            if (t >= record.time.front() && t <= record.time.back()) out.push_back(t);
        }
        return out;
    }
    for (double t : record.time)
        if (t >= from && t <= to) out.push_back(t);
    return out;
}

std::vector<double> interpolate(std::span<const double> t, std::span<const double> y, std::span<const double> at) {
    std::vector<double> out;
    out.reserve(at.size());
    const std::size_t n = std::min(t.size(), y.size());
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
    const std::vector<double> times = export_times(record, o);
    if (times.empty())
        throw InputError("no recorded time lies within the window asked for (the record spans " +
                         (record.time.empty() ? std::string("nothing")
                                              : number_text(record.time.front()) + " to " +
                                                    number_text(record.time.back()) + " h") +
                         ")");
    std::vector<std::vector<double>> columns;
    std::vector<double> light;
    if (o.every) {
        for (const Series& s : record.series) columns.push_back(interpolate(record.time, s.values, times));
        // The light is a step function: take the schedule's level, not a blend.
        const Schedule schedule(record.environment);
        for (double t : times) light.push_back(schedule.light_at(t));
    } else {
        const auto first = static_cast<std::size_t>(
            std::lower_bound(record.time.begin(), record.time.end(), times.front()) - record.time.begin());
        for (const Series& s : record.series)
            columns.emplace_back(s.values.begin() + static_cast<std::ptrdiff_t>(first),
                                 s.values.begin() + static_cast<std::ptrdiff_t>(first + times.size()));
        light.assign(record.light.begin() + static_cast<std::ptrdiff_t>(first),
                     record.light.begin() + static_cast<std::ptrdiff_t>(first + times.size()));
    }

    std::string line;
    switch (o.layout) {
    case Layout::columns:
        line = "time_h,light";
        for (const Series& s : record.series) {
            line += ',';
            line += csv_field(s.name);
        }
        out << line << '\n';
        for (std::size_t r = 0; r < times.size(); ++r) {
            line = g9(times[r]);
            line += ',';
            line += g9(light[r]);
            for (const auto& c : columns) {
                line += ',';
                line += g9(c[r]);
            }
            out << line << '\n';
        }
        break;
    case Layout::wide:
        line = "output";
        for (double t : times) {
            line += ',';
            line += g9(t);
        }
        out << line << '\n';
        for (std::size_t k = 0; k < columns.size(); ++k) {
            line = csv_field(record.series[k].name);
            for (double v : columns[k]) {
                line += ',';
                line += g9(v);
            }
            out << line << '\n';
        }
        break;
    case Layout::long_:
        out << "output,time_h,value\n";
        for (std::size_t k = 0; k < columns.size(); ++k) {
            const std::string name = csv_field(record.series[k].name);
            for (std::size_t r = 0; r < times.size(); ++r)
                out << name << ',' << g9(times[r]) << ',' << g9(columns[k][r]) << '\n';
        }
        break;
    }
}

std::vector<Interval> light_intervals(std::span<const double> time, std::span<const double> light) {
    std::vector<Interval> out;
    const std::size_t n = std::min(time.size(), light.size());
    if (n < 2) return out;
    double start = time[0];
    for (std::size_t r = 1; r < n; ++r) {
        const bool before = light[r - 1] != 0.0, now = light[r] != 0.0;
        if (before != now) {
            out.push_back({before, start, time[r]});
            start = time[r];
        }
    }
    const bool last = light[n - 1] != 0.0;
    if (last == (light[n - 2] != 0.0)) out.push_back({last, start, time[n - 1]});
    return out;
}

void write_integrals(std::ostream& out, std::span<const double> time, std::span<const double> light,
                     const std::vector<StateIntegrals>& states) {
    const std::vector<Interval> intervals = light_intervals(time, light);
    std::size_t nl = 0, nd = 0;
    for (const Interval& i : intervals) (i.light ? nl : nd) += 1;
    for (const StateIntegrals& s : states) {
        if (s.light.size() != nl)
            throw InputError(s.light_source + ": holds " + std::to_string(s.light.size()) +
                             " values, the light column " + std::to_string(nl) +
                             " light intervals (expected one value per interval: the files are from different runs)");
        if (s.dark.size() != nd)
            throw InputError(s.dark_source + ": holds " + std::to_string(s.dark.size()) +
                             " values, the light column " + std::to_string(nd) +
                             " dark intervals (expected one value per interval: the files are from different runs)");
    }
    out << "state,interval,start_h,end_h,value\n";
    for (const StateIntegrals& s : states) {
        const std::string name = csv_field(s.state);
        std::size_t kl = 0, kd = 0;
        for (const Interval& i : intervals) {
            const double v = i.light ? s.light[kl++] : s.dark[kd++];
            out << name << ',' << (i.light ? "light" : "dark") << ',' << g9(i.start) << ',' << g9(i.end) << ','
                << g9(v) << '\n';
        }
    }
}

} // namespace vess::analysis
