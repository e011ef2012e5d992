/*
 * Shared groundwork for the experiment commands: it registers them, picks the marker output, finds
 * its peaks, judges whether its rhythm lasts in darkness, reads axis specifications and writes
 * result tables. For the free-running period, a simulated dark run goes through marker_peaks to
 * rhythm_damping, which either asks for a longer run, reports damping or lets mean_period turn the
 * peaks into hours. Output numbers are 1-based throughout, so a lookup by number subtracts one.
 * Unusable input is reported as InputError.
 */
#include "sweep/experiments.hpp"

#include "sweep/design.hpp"
#include "sweep/generate.hpp"

#include "analysis/markers.hpp"
#include "runtime/names.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

namespace vess::sweep {

// Declared here instead of in a header, so a changed signature in either source file shows up only
// when linking.
void add_prc_command(CLI::App& app);         // prc.cpp
void add_entrainment_command(CLI::App& app); // entrainment.cpp

void add_experiment_commands(CLI::App& app) {
    add_prc_command(app);
    add_entrainment_command(app);
}

// The step limit matters beyond accuracy: marker_peaks fits a parabola through three neighbouring
// steps and counts on them being at most 0.1 h apart.
RunOptions experiment_run_options() {
    RunOptions o;
    o.reltol = 1e-6;
    o.abstol = 1e-8;
    o.maxstep = 0.1;
    return o;
}

namespace {

std::size_t role_index(Env role) { return static_cast<std::size_t>(role); }

} // namespace

const std::string& env_name(const Description& description, Env role) {
    const std::size_t k = role_index(role);
    // Roles are numbered from 1, so a role equal to the size is still valid and names the last
    // entry.
    if (k > description.environment.size())
        throw InputError("the description names " + std::to_string(description.environment.size()) +
                         " environment values; the experiments need at least 12");
    return description.environment[k - 1];
}

double env_value(const Description& description, Env role) {
    return Schedule(description.environment_values).value(role);
}

double env_value(const RunResult& result, Env role) {
    return Schedule(result.environment_values()).value(role);
}

// Returns the 1-based number of a recorded output, the first recorded one when no name is given.
// An output that exists but is not recorded is rejected like an unknown name.
std::size_t marker_output(const Description& description, std::string_view name) {
    if (description.selected.empty()) throw InputError("the description records no output (.ops is empty)");
    if (name.empty()) return description.selected.front();
    for (std::size_t k : description.selected)
        if (description.outputs[k - 1] == name) return k;
    std::string recorded;
    std::vector<std::string> names;
    for (std::size_t k : description.selected) {
        recorded += (recorded.empty() ? "" : ", ") + description.outputs[k - 1];
        names.push_back(description.outputs[k - 1]);
    }
    std::string message = "--output: '" + std::string(name) + "' is not a recorded output";
    if (const auto near = nearest_name(name, names)) message += " (did you mean '" + names[*near] + "'?)";
    message += "; recorded outputs (.ops): " + recorded;
    throw InputError(message);
}

std::vector<double> marker_peaks(std::span<const double> time, std::span<const double> values, double t0,
                                 double t1, double prominence) {
    analysis::MarkerOptions options;
    options.prominence = prominence;
    // The parabola through the step maximum and its two neighbours: at the
    // experiments' step lengths (0.1 h at most) a fit over the wider top of
    // the peak is biased by the peak's asymmetry, and by where the steps
    // fall, ten times more than the solver's own error.
    options.refine_depth = 0.0;
    return analysis::refined_peak_times(time, values, t0, t1, options);
}

std::vector<double> marker_peaks(const RunResult& result, std::size_t k, double t0, double t1,
                                 double prominence) {
    return marker_peaks(result.time(), result.output(k), t0, t1, prominence);
}

// The spacings telescope, so only the first and last peak and the count matter: peaks at 10, 34
// and 59 give 49 / 2 = 24.5. A peak missed in between lengthens the result.
double mean_period(std::span<const double> peaks) {
    if (peaks.size() < 2) return std::numeric_limits<double>::quiet_NaN();
    return (peaks.back() - peaks.front()) / static_cast<double>(peaks.size() - 1);
}

// Compares the peak-to-peak swing early, midway and late in the window, and extrapolates where it
// is heading. Four peaks are the minimum because they bound the three swings this needs.
RhythmVerdict rhythm_damping(std::span<const double> time, std::span<const double> values,
                             std::span<const double> peaks) {
    if (peaks.size() < 4) return {Rhythm::damps, "no rhythm: " + std::to_string(peaks.size()) + " peaks"};
    auto swing = [&](std::size_t i) {
        double lo = INFINITY, hi = -INFINITY;
        for (std::size_t j = 0; j < time.size(); ++j)
            if (time[j] >= peaks[i] && time[j] <= peaks[i + 1])
                lo = std::min(lo, values[j]), hi = std::max(hi, values[j]);
        return hi - lo;
    };
    // Three swings a whole number of cycles apart, equally spaced.
    const std::size_t n = peaks.size() - 1, first = (n - 1) % 2, mid = (first + n - 1) / 2;
    const double a1 = swing(first), a2 = swing(mid), a3 = swing(n - 1);
    if (!(a3 < (1 - 1e-3) * a1)) return {};
    const double d1 = a2 - a1, d2 = a3 - a2, curvature = d2 - d1;
    // Shrinking at a steady or quickening pace heads for zero; slowing, it
    // tends to a3 - d2^2 / (d2 - d1).
    const double limit = curvature > 0 ? a3 - d2 * d2 / curvature : 0.0;
    if (limit > 0.9 * a3) return {};
    // A shrink of a few per cent may be the solver's noise on the swings.
    if (limit >= 0.25 * a3 || a3 >= 0.95 * a1) return {Rhythm::unsettled, ""};
    return {Rhythm::damps, "the rhythm damps: its swing shrinks from " + number_text(a1) + " to " +
                               number_text(a3) + " over " + std::to_string(n - 1 - first) + " cycles"};
}

// Runs the base in darkness and judges only the end of the run, doubling the length while the
// verdict is unsettled. Damping is returned as text in `damped`, with no period set.
FreeRunning free_running(const Description& base, std::size_t k, const RunOptions& options, double cycles,
                         double skip) {
    const double guess = env_value(base, Env::cycle_period);
    const double day = guess > 0 ? guess : 24.0;
    FreeRunning f;
    for (double length = cycles;; length *= 2) {
        // With the earlier stages and the pulse at zero, the dark stretch fills the run, and the
        // window below can be counted from hour 0.
        const std::vector<Override> overrides = {
            {env_name(base, Env::cycling_end), 0.0},
            {env_name(base, Env::constant_length), 0.0},
            {env_name(base, Env::pulse_start), 0.0},
            {env_name(base, Env::pulse_end), 0.0},
            {env_name(base, Env::final_dark_length), length * day},
            {env_name(base, Env::perturbed_parameter), 0.0},
        };
        const RunResult r = run(base, overrides, options);
        // The window keeps its width of cycles - skip days and moves later as the run grows: with
        // 20 cycles, skip 5 and a 24 h day it is 120 to 480 h, then 600 to 960 h.
        const double from = (length - cycles + skip) * day, to = length * day;
        const std::vector<double> peaks = marker_peaks(r, k, from, to);
        const RhythmVerdict v = rhythm_damping(r.time(), r.output(k), peaks);
        // Lengths go 1, 2, 4 and 8 times `cycles`, so four runs at most; a rhythm still unsettled
        // at the last is given a period like a lasting one.
        if (v.rhythm == Rhythm::unsettled && length < 8 * cycles) continue;
        if (v.rhythm == Rhythm::damps) {
            f.damped = "output '" + base.outputs[k - 1] + "' does not free-run in constant darkness (" +
                       v.why + " in hours " + number_text(from) + " to " + number_text(to) + ")";
            return f;
        }
        f.period_h = mean_period(peaks);
        return f;
    }
}

// For callers that cannot go on without a period: damping becomes an InputError here.
double free_running_period(const Description& base, std::size_t k, const RunOptions& options, double cycles,
                           double skip) {
    const FreeRunning f = free_running(base, k, options, cycles, skip);
    if (!f.damped.empty()) throw InputError(f.damped);
    return f.period_h;
}

std::vector<double> experiment_axis(std::string_view spec, double reference, std::string_view option) {
    AxisSpec axis;
    try {
        axis = parse_axis("axis=" + std::string(spec));
    } catch (const RuntimeError& e) {
        throw InputError(std::string(option) + ": cannot read '" + std::string(spec) +
                         "' (expected LO:HI:N or V1,V2,..., each a number or a factor like *0.8)");
    }
    // A factor scales the reference, so *0.8 of 24 is 19.2. A NaN reference makes each factor NaN,
    // which the finiteness check below rejects, while plain numbers still work.
    auto resolve = [&](const Bound& b) { return b.factor ? b.value * reference : b.value; };
    std::vector<double> values;
    if (!axis.list.empty()) {
        for (const Bound& b : axis.list) values.push_back(resolve(b));
    } else {
        if (axis.count == 0 || axis.log)
            throw InputError(std::string(option) + ": '" + std::string(spec) +
                             "' needs a count (expected LO:HI:N or V1,V2,...)");
        const double lo = resolve(axis.lo), hi = resolve(axis.hi);
        // Both ends are included: 19.2 to 28.8 in 9 points steps by 1.2. A count of 1 takes the
        // low end, avoiding 0 / 0.
        for (std::size_t i = 0; i < axis.count; ++i)
            values.push_back(axis.count == 1 ? lo
                                             : lo + (hi - lo) * static_cast<double>(i) /
                                                        static_cast<double>(axis.count - 1));
    }
    for (double v : values)
        if (!std::isfinite(v))
            throw InputError(std::string(option) + ": '" + std::string(spec) +
                             "' gives a value that is not finite");
    return values;
}

// Signed difference in (-period/2, period/2]: for 24, 13 becomes -11 and -12 becomes 12. fmod
// keeps the sign of x, hence a correction on either side.
double wrap_half(double x, double period) {
    double r = std::fmod(x, period);
    if (r <= -period / 2) r += period;
    if (r > period / 2) r -= period;
    return r;
}

double wrap_cycle(double x, double period) {
    double r = std::fmod(x, period);
    if (r < 0) r += period;
    // A tiny negative remainder plus the period can round to the period itself, which would fall
    // outside [0, period).
    if (r >= period) r = 0;
    return r;
}

void write_experiment_table(const Table& table, const std::filesystem::path& out,
                            const std::filesystem::path& design_out) {
    if (!design_out.empty()) {
        Design d;
        const std::size_t status = table.column("status");
        if (status == Table::npos) throw InternalError("experiment table without a status column");
        // The design takes the columns between the id in column 0 and "status", so input columns
        // must stay ahead of status and results after it.
        for (std::size_t c = 1; c < status; ++c) d.columns.push_back(table.columns[c].name);
        for (const auto& row : table.rows) {
            std::vector<double> v;
            for (std::size_t c = 1; c < status; ++c) v.push_back(cell_number(row[c]));
            d.add_point(cell_text(row[0]), v);
        }
        write_design(d, design_out);
    }
    TableFile file(out);
    file.begin(table.comments, table.columns);
    for (const auto& row : table.rows) file.row(row);
    file.finish();
}

} // namespace vess::sweep
