#include "analysis/periodogram.hpp"

#include <algorithm>
#include <cmath>
#include <complex>
#include <numbers>

namespace vess::analysis {

std::vector<double> bin_means(std::span<const double> t, std::span<const double> y, double from, double to,
                              double bin) {
    std::vector<double> out;
    const std::size_t n = t.size();
    if (n < 2 || !(bin > 0) || !(to > from)) return out;
    const auto count = static_cast<std::size_t>(std::floor((to - from) / bin));
    out.assign(count, 0.0);
    // Walk the record's segments once, adding each piece's integral to the
    // bins it overlaps.
    std::size_t i = static_cast<std::size_t>(std::upper_bound(t.begin(), t.end(), from) - t.begin());
    if (i == 0) i = 1;
    const double end = from + static_cast<double>(count) * bin;
    for (; i < n && t[i - 1] < end; ++i) {
        const double ta = t[i - 1], tb = t[i];
        if (!(tb > ta)) continue;
        const double slope = (y[i] - y[i - 1]) / (tb - ta);
        double a = std::max(ta, from);
        const double b = std::min(tb, end);
        while (a < b) {
            auto k = static_cast<std::size_t>((a - from) / bin);
            if (k >= count) break;
            const double edge = std::min(b, from + static_cast<double>(k + 1) * bin);
            if (!(edge > a)) { // rounding at a bin edge
                a = std::nextafter(a, b);
                continue;
            }
            const double mid = (a + edge) / 2;
            out[k] += (y[i - 1] + slope * (mid - ta)) * (edge - a);
            a = edge;
        }
    }
    for (double& v : out) v /= bin;
    return out;
}

namespace {

// Lomb-Scargle power at frequencies f0 + j*df, j < count, of evenly spaced
// samples; the phase factors advance by multiplication, not by sin and cos
// per sample.
void powers(std::span<const double> y, double dt, double f0, double df, std::size_t count,
            std::vector<double>& out) {
    const std::size_t n = y.size();
    out.assign(count, 0.0);
    double mean = 0;
    for (double v : y) mean += v;
    mean /= static_cast<double>(n);
    double var = 0;
    for (double v : y) var += (v - mean) * (v - mean);
    var /= static_cast<double>(n);
    // A constant (up to the rounding of the bin means) has no periods.
    if (!(var > 1e-24 * std::max(1.0, mean * mean))) return;
    const double two_pi = 2 * std::numbers::pi;
    for (std::size_t j = 0; j < count; ++j) {
        const double w = two_pi * (f0 + static_cast<double>(j) * df) * dt;
        const std::complex<double> step(std::cos(w), std::sin(w));
        std::complex<double> p(1.0, 0.0);
        double yc = 0, ys = 0, c2 = 0, s2 = 0;
        for (std::size_t k = 0; k < n; ++k) {
            const double v = y[k] - mean;
            yc += v * p.real();
            ys += v * p.imag();
            c2 += p.real() * p.real() - p.imag() * p.imag();
            s2 += 2 * p.real() * p.imag();
            p *= step;
            if ((k & 1023) == 1023) p /= std::abs(p); // keep |p| = 1 over long records
        }
        // Times measured from the first sample; the shift tau makes the
        // sine and cosine sums orthogonal.
        const double r = std::hypot(c2, s2);
        const double half = 0.5 * std::atan2(s2, c2);
        const double c = std::cos(half), s = std::sin(half);
        const double cc = 0.5 * (static_cast<double>(n) + r), ss = 0.5 * (static_cast<double>(n) - r);
        const double a = yc * c + ys * s, b = ys * c - yc * s;
        double power = a * a / cc;
        if (ss > 1e-12 * static_cast<double>(n)) power += b * b / ss;
        out[j] = power / (2 * var);
    }
}

// Offset of the vertex of the parabola through three equally spaced values.
double vertex_offset(double left, double centre, double right) {
    const double d = left - 2 * centre + right;
    if (!(d < 0)) return 0.0;
    return std::clamp(0.5 * (left - right) / d, -0.5, 0.5);
}

} // namespace

double lomb_scargle_power(std::span<const double> y, double dt, double f) {
    std::vector<double> p;
    if (y.size() < 3) return 0.0;
    powers(y, dt, f, 0.0, 1, p);
    return p[0];
}

std::optional<double> lomb_scargle_period(std::span<const double> time, std::span<const double> values,
                                          double from, double to, const PeriodogramOptions& o) {
    if (!(o.min_period > 0) || !(o.max_period > o.min_period) || !(o.bin > 0)) return std::nullopt;
    const std::vector<double> y = bin_means(time, values, from, to, o.bin);
    const double span = static_cast<double>(y.size()) * o.bin;
    if (!(span >= 3 * o.max_period) || y.size() < 8) return std::nullopt;
    const double fmin = 1 / o.max_period, fmax = 1 / o.min_period;
    constexpr double oversample = 5;

    // A coarse search over the whole range on the first stretch of up to
    // twenty longest periods, then ever longer stretches searched around the
    // best frequency so far, each four times as long: the cost stays near
    // one pass over the record.
    double stretch = std::min(span, 20 * o.max_period);
    std::vector<double> p;
    auto part = [&](double length) {
        const auto n = std::min(y.size(), static_cast<std::size_t>(std::llround(length / o.bin)));
        return std::span<const double>(y.data(), n);
    };
    const double df0 = 1 / (oversample * stretch);
    const auto count0 = static_cast<std::size_t>(std::ceil((fmax - fmin) / df0)) + 1;
    const double step0 = (fmax - fmin) / static_cast<double>(count0 - 1);
    powers(part(stretch), o.bin, fmin, step0, count0, p);
    auto best = static_cast<std::size_t>(std::max_element(p.begin(), p.end()) - p.begin());
    // A peak inside the range whose sinusoid carries a tenth of the variance
    // at least: a maximum at an end, or a side lobe of a rhythm outside the
    // range, is no period. (The normalised power of a pure sinusoid is n/2.)
    const double n0 = static_cast<double>(part(stretch).size());
    if (best == 0 || best + 1 == count0 || !(2 * p[best] / n0 >= o.min_explained)) return std::nullopt;
    double f = fmin + (static_cast<double>(best) + vertex_offset(p[best - 1], p[best], p[best + 1])) * step0;

    while (stretch < span) {
        const double previous = stretch;
        stretch = std::min(span, 4 * stretch);
        const double half_width = 1 / previous;
        const double df = 1 / (oversample * stretch);
        const auto count = static_cast<std::size_t>(std::ceil(2 * half_width / df)) + 1;
        const double lo = f - half_width;
        const double step = 2 * half_width / static_cast<double>(count - 1);
        powers(part(stretch), o.bin, lo, step, count, p);
        best = static_cast<std::size_t>(std::max_element(p.begin(), p.end()) - p.begin());
        if (best == 0 || best + 1 == count) {
            f = lo + static_cast<double>(best) * step;
            continue;
        }
        f = lo + (static_cast<double>(best) + vertex_offset(p[best - 1], p[best], p[best + 1])) * step;
    }
    if (!(f > fmin && f < fmax)) return std::nullopt;
    return 1 / f;
}

} // namespace vess::analysis
