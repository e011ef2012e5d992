/*
 * Turns axis texts such as NAME=LO:HI:N into the points of a design. parse_axis reads the text
 * without knowing the model; the factors in it become numbers only when axis_values or
 * sample_range looks up the base description's value of the name. The grid and zip generators work
 * from axis_values' complete lists, while the random and Latin hypercube generators draw positions
 * in [0, 1) from Random and map them through a Range. Each generator checks its column names
 * first, numbers its points from 1 and fills a point in the order of the axes.
 */
#include "sweep/generate.hpp"

#include "runtime/error.hpp"

#include <charconv>
#include <cmath>
#include <cstdio>
#include <numeric>

namespace vess::sweep {

namespace {

const char* const axis_forms = "NAME=LO:HI:N, NAME=LO:HI or NAME=V1,V2,... (each bound a number or *FACTOR), "
                               "optionally ending in :log";

// Does not return, so parse_axis can go straight on after a failed check without a branch of its
// own.
[[noreturn]] void bad_axis(std::string_view text, const std::string& why) {
    throw InputError("axis " + quote_input(text, 80) + ": " + why + " (expected " + axis_forms + ")");
}

// "*0.5" sets factor and leaves 0.5 as the value; b is changed even when the number cannot be
// read, so callers use it only after true.
bool parse_bound(std::string_view s, Bound& b) {
    b.factor = !s.empty() && s.front() == '*';
    if (b.factor) s.remove_prefix(1);
    return parse_number(s, b.value);
}

// Empty parts are kept: "1,,2" gives three parts, so a doubled or trailing separator reaches the
// number check instead of vanishing. The result has at least one part, which parse_axis needs when
// it looks at the last one.
std::vector<std::string_view> split(std::string_view s, char sep) {
    std::vector<std::string_view> parts;
    std::size_t start = 0;
    while (true) {
        const auto end = s.find(sep, start);
        parts.push_back(s.substr(start, end == std::string_view::npos ? end : end - start));
        if (end == std::string_view::npos) return parts;
        start = end + 1;
    }
}

// With a base value of 4, "*0.5" resolves to 2 and a plain 0.5 stays 0.5.
double resolve(const Bound& b, double base_value) { return b.factor ? b.value * base_value : b.value; }

double base_value(const AxisSpec& axis, const Description& base) {
    if (base.find(axis.name).empty()) {
        std::string what =
            "axis '" + axis.name + "' names no state, parameter or environment value of the description";
        if (auto near = base.nearest(axis.name)) what += " (did you mean '" + *near + "'?)";
        throw InputError(what);
    }
    // A known name without a value counts as 0, so its factors resolve to 0 and a log axis built
    // on them is refused.
    return base.value(axis.name).value_or(0.0);
}

struct Range {
    double lo, hi;
    bool log;
    // The middle (u = 0.5) of 1 to 100 is 50.5 on a linear range and 10 on a log one. The log form
    // needs both bounds above 0, which the callers check before they use it.
    double at(double u) const { // u in [0, 1]
        if (log) return std::exp(std::log(lo) + u * (std::log(hi) - std::log(lo)));
        return lo + u * (hi - lo);
    }
};

Range sample_range(const AxisSpec& axis, const Description& base, const char* generator) {
    if (!axis.list.empty())
        throw InputError(std::string(generator) + ": axis '" + axis.name +
                         "' lists values; it takes a range NAME=LO:HI (the number of points is --n)");
    // A count is refused rather than ignored, since the number of points belongs to the whole
    // design here and not to one axis.
    if (axis.count != 0)
        throw InputError(std::string(generator) + ": axis '" + axis.name +
                         "' gives a count; it takes a range NAME=LO:HI (the number of points is --n)");
    const double v = base_value(axis, base);
    Range r{resolve(axis.lo, v), resolve(axis.hi, v), axis.log};
    // Written as "not above 0" so that a NaN bound is refused along with zero and negative ones.
    if (r.log && (!(r.lo > 0.0) || !(r.hi > 0.0)))
        throw InputError("axis '" + axis.name + "': a log range needs bounds above 0, found " +
                         number_text(r.lo) + " to " + number_text(r.hi));
    return r;
}

Design empty_design(std::span<const AxisSpec> axes, const Description& base) {
    Design d;
    // The columns stand in the order of the axes, and every generator fills its points in that
    // same order. The check comes before any value is computed, so a bad name fails before a large
    // design is built.
    for (const auto& a : axes) d.columns.push_back(a.name);
    check_design(d, base);
    return d;
}

} // namespace

AxisSpec parse_axis(std::string_view text) {
    AxisSpec axis;
    const auto eq = text.find('=');
    if (eq == std::string_view::npos || eq == 0) bad_axis(text, "no NAME=");
    axis.name = std::string(text.substr(0, eq));
    auto spec = text.substr(eq + 1);
    if (spec.empty()) bad_axis(text, "nothing after '='");
    if (spec.find(':') != std::string_view::npos) {
        auto parts = split(spec, ':');
        // ":log" is taken off first, so that "1:100:log" is read as a range without a count and
        // not as one whose N is "log".
        if (parts.back() == "log") {
            axis.log = true;
            parts.pop_back();
        }
        if (parts.size() < 2 || parts.size() > 3) bad_axis(text, "a range has LO:HI or LO:HI:N");
        if (!parse_bound(parts[0], axis.lo)) bad_axis(text, "LO is not a number");
        if (!parse_bound(parts[1], axis.hi)) bad_axis(text, "HI is not a number");
        if (parts.size() == 3) {
            const auto n = parts[2];
            const auto [ptr, ec] = std::from_chars(n.data(), n.data() + n.size(), axis.count);
            // from_chars stops at the first character it cannot use, so the end pointer must be
            // compared to refuse "5x"; a number too large for the type is caught by the error
            // code. 0 is refused because a count of 0 stands for "none given" later on.
            if (n.empty() || ec != std::errc() || ptr != n.data() + n.size() || axis.count == 0)
                bad_axis(text, "N is not a whole number of at least 1");
        }
        return axis;
    }
    auto values = spec;
    if (values.ends_with(",log")) {
        axis.log = true; // ignored for lists: the values are as listed
        values.remove_suffix(4);
    }
    for (auto part : split(values, ',')) {
        Bound b;
        if (!parse_bound(part, b)) bad_axis(text, "value " + quote_input(part) + " is not a number");
        axis.list.push_back(b);
    }
    return axis;
}

namespace {

// The most points a generator writes: the design is built in memory.
constexpr std::size_t kMaxPoints = 100'000'000;

// "about N GB in memory" for a design of `points` points of `columns` values.
std::string design_size(double points, std::size_t columns) {
    // Estimated at 8 bytes a value and 48 more a point: 10^8 points of 2 columns come to 64 bytes
    // each, "about 6.4 GB".
    const double bytes = points * (8.0 * static_cast<double>(columns) + 48.0);
    char buf[64];
    std::snprintf(buf, sizeof buf, "about %.1f GB in memory", bytes / 1e9);
    return buf;
}

// Refuses a sampled design of `n` points before any is drawn.
void check_sample_size(const char* kind, std::size_t n, std::size_t columns) {
    if (n > kMaxPoints)
        throw InputError(std::string(kind) + ": --n " + std::to_string(n) + " points, " +
                         design_size(static_cast<double>(n), columns) +
                         "; a design holds at most 10^8 points");
}

} // namespace

std::vector<double> axis_values(const AxisSpec& axis, const Description& base) {
    const double v = base_value(axis, base);
    std::vector<double> out;
    if (!axis.list.empty()) {
        for (const auto& b : axis.list) out.push_back(resolve(b, v));
        return out;
    }
    if (axis.count == 0)
        throw InputError("axis '" + axis.name + "': a range needs its number of points (NAME=LO:HI:N)");
    // Checked before the list is filled. It also keeps make_grid's running product of ranges far
    // from overflow, as both factors are then at most 10^8.
    if (axis.count > kMaxPoints)
        throw InputError("axis '" + axis.name + "': " + std::to_string(axis.count) + " points, " +
                         design_size(axis.count, 1) + "; a design holds at most 10^8 points");
    const Range r{resolve(axis.lo, v), resolve(axis.hi, v), axis.log};
    if (r.log && (!(r.lo > 0.0) || !(r.hi > 0.0)))
        throw InputError("axis '" + axis.name + "': log spacing needs bounds above 0, found " +
                         number_text(r.lo) + " to " + number_text(r.hi));
    for (std::size_t i = 0; i < axis.count; ++i) {
        // The ends are taken as given rather than through exp(log(x)), which could miss them by a
        // rounding error. With a count of 1 only LO is written, and the division by count - 1 = 0
        // is never reached.
        if (i == 0)
            out.push_back(r.lo);
        else if (i + 1 == axis.count)
            out.push_back(r.hi);
        else
            out.push_back(r.at(static_cast<double>(i) / static_cast<double>(axis.count - 1)));
    }
    return out;
}

Design make_grid(const Description& base, std::span<const AxisSpec> axes) {
    Design d = empty_design(axes, base);
    std::vector<std::vector<double>> values;
    std::size_t total = 1;
    for (const auto& a : axes) {
        values.push_back(axis_values(a, base));
        total *= values.back().size();
        // Tested after each axis, so the product is stopped before the next multiplication and
        // before any point is stored.
        if (total > kMaxPoints)
            throw InputError("grid: more than 10^8 points (" + design_size(total, axes.size()) + " or more)");
    }
    std::vector<std::size_t> index(axes.size(), 0);
    std::vector<double> point(axes.size());
    for (std::size_t p = 0; p < total; ++p) {
        for (std::size_t a = 0; a < axes.size(); ++a) point[a] = values[a][index[a]];
        d.add_point(std::to_string(p + 1), point);
        // Counts like an odometer: an axis that runs past its last value returns to 0 and carries
        // to the one before. With 2 and 3 values, points 1 to 3 hold the first axis at its first
        // value and point 4 moves it on.
        for (std::size_t a = axes.size(); a-- > 0;) { // the last axis varies fastest
            if (++index[a] < values[a].size()) break;
            index[a] = 0;
        }
    }
    return d;
}

Design make_zip(const Description& base, std::span<const AxisSpec> axes) {
    Design d = empty_design(axes, base);
    std::vector<std::vector<double>> values;
    for (const auto& a : axes) {
        values.push_back(axis_values(a, base));
        // Comparing with the first axis is enough to make all lengths equal, which the loop below
        // relies on when it uses one index for every axis.
        if (values.back().size() != values.front().size())
            throw InputError("zip: axis '" + a.name + "' has " + std::to_string(values.back().size()) +
                             " values, axis '" + axes[0].name + "' " + std::to_string(values.front().size()) +
                             " (expected the same number)");
    }
    const std::size_t n = values.empty() ? 0 : values.front().size();
    std::vector<double> point(axes.size());
    for (std::size_t p = 0; p < n; ++p) {
        for (std::size_t a = 0; a < axes.size(); ++a) point[a] = values[a][p];
        d.add_point(std::to_string(p + 1), point);
    }
    return d;
}

Design make_random(const Description& base, std::span<const AxisSpec> axes, std::size_t n,
                   std::uint64_t seed) {
    check_sample_size("random", n, axes.size());
    Design d = empty_design(axes, base);
    std::vector<Range> ranges;
    for (const auto& a : axes) ranges.push_back(sample_range(a, base, "random"));
    Random rng(seed);
    std::vector<double> point(axes.size());
    for (std::size_t p = 0; p < n; ++p) {
        // Drawn point by point, one number for each axis in order, so a larger n with the same
        // seed and axes keeps the earlier points and adds new ones after them.
        for (std::size_t a = 0; a < axes.size(); ++a) point[a] = ranges[a].at(rng.uniform());
        d.add_point(std::to_string(p + 1), point);
    }
    return d;
}

Design make_lhs(const Description& base, std::span<const AxisSpec> axes, std::size_t n, std::uint64_t seed) {
    check_sample_size("lhs", n, axes.size());
    Design d = empty_design(axes, base);
    std::vector<Range> ranges;
    for (const auto& a : axes) ranges.push_back(sample_range(a, base, "lhs"));
    Random rng(seed);
    std::vector<std::vector<double>> columns(axes.size(), std::vector<double>(n));
    std::vector<std::size_t> strata(n);
    // Each axis gets its own shuffle of the strata 0 to n-1, so every stratum is used once per
    // axis and the pairing between axes is random. The draws run axis by axis, so changing n
    // changes the whole design.
    for (std::size_t a = 0; a < axes.size(); ++a) {
        std::iota(strata.begin(), strata.end(), std::size_t{0});
        for (std::size_t i = n; i > 1; --i) // Fisher-Yates
            std::swap(strata[i - 1], strata[rng.below(i)]);
        for (std::size_t p = 0; p < n; ++p) {
            // A random place inside the point's stratum: with n = 4, stratum 2 and a draw of 0.5,
            // u is 2.5 / 4 = 0.625, within [0.5, 0.75).
            const double u = (static_cast<double>(strata[p]) + rng.uniform()) / static_cast<double>(n);
            columns[a][p] = ranges[a].at(u);
        }
    }
    std::vector<double> point(axes.size());
    for (std::size_t p = 0; p < n; ++p) {
        for (std::size_t a = 0; a < axes.size(); ++a) point[a] = columns[a][p];
        d.add_point(std::to_string(p + 1), point);
    }
    return d;
}

Random::Random(std::uint64_t seed) {
    // xoshiro must not start from a state of all zeros. The mixing maps different counters to
    // different words, so at most one of the four can be 0, whatever the seed, 0 included.
    for (auto& s : s_) { // splitmix64
        seed += 0x9e3779b97f4a7c15ull;
        std::uint64_t z = seed;
        z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ull;
        z = (z ^ (z >> 27)) * 0x94d049bb133111ebull;
        s = z ^ (z >> 31);
    }
}

std::uint64_t Random::next() { // xoshiro256**
    const auto rotl = [](std::uint64_t x, int k) { return (x << k) | (x >> (64 - k)); };
    // The result is taken from the state before it is advanced. The order of the updates below is
    // part of the generator: swapping any changes every design of a given seed.
    const std::uint64_t result = rotl(s_[1] * 5, 7) * 9;
    const std::uint64_t t = s_[1] << 17;
    s_[2] ^= s_[0];
    s_[3] ^= s_[1];
    s_[1] ^= s_[2];
    s_[0] ^= s_[3];
    s_[2] ^= t;
    s_[3] = rotl(s_[3], 45);
    return result;
}

// The top 53 bits fit a double exactly, so the largest result is 1 - 2^-53 and 1 itself is never
// returned.
double Random::uniform() { return static_cast<double>(next() >> 11) * 0x1.0p-53; }

std::size_t Random::below(std::size_t bound) {
    // Rejection: draws in the incomplete last block of 2^64 are thrown away.
    const std::uint64_t excess = (std::uint64_t(0) - bound) % bound; // 2^64 mod bound
    std::uint64_t x;
    // With bound 10 the excess is 6, so the top 6 values of 2^64 are drawn again and each
    // remainder is equally likely. A power of two has no excess and needs the separate test, as 0
    // - 0 would reject every draw. The bound must be above 0.
    do x = next();
    while (excess != 0 && x >= std::uint64_t(0) - excess);
    return static_cast<std::size_t>(x % bound);
}

} // namespace vess::sweep
