#include "analysis/periodogram.hpp"

#include <algorithm>
#include <cmath>
#include <complex>
#include <numbers>

namespace vess::analysis {

std::vector<double> bin_means(std::span<const double> t, std::span<const double> y, double from, double to,
                              double bin) {
    std::vector<double> out;
    const std::size_t n = std::min(t.size(), y.size());
    if (n < 2 || !(bin > 0) || !(to > from)) return out;
    const auto count = static_cast<std::size_t>(std::floor((to - from) / bin));
    out.assign(count, 0.0);
    if (count == 0) return out;
    const double end = from + static_cast<double>(count) * bin;
    const double inv = 1 / bin;
    // Walk the record's pieces once, adding each piece's integral (a
    // trapezoid: the pieces are linear) to the bins it overlaps.
    std::size_t i = static_cast<std::size_t>(
        std::upper_bound(t.begin(), t.begin() + static_cast<std::ptrdiff_t>(n), from) - t.begin());
    if (i == 0) i = 1;
    std::size_t k = std::min(count - 1, static_cast<std::size_t>((std::max(t[i - 1], from) - from) * inv));
    double edge = from + static_cast<double>(k + 1) * bin; // end of bin k
    double acc = 0;                                        // integral into bin k so far
    for (; i < n && t[i - 1] < end; ++i) {
        const double ta = t[i - 1], tb = t[i];
        if (!(tb > ta)) continue;
        if (ta >= from && tb <= edge) { // the common case: the piece lies within the bin
            acc += (y[i - 1] + y[i]) * 0.5 * (tb - ta);
            continue;
        }
        const double slope = (y[i] - y[i - 1]) / (tb - ta);
        double a = std::max(ta, from);
        const double b = std::min(tb, end);
        double ya = y[i - 1] + slope * (a - ta);
        while (a < b) {
            const double e = std::min(b, edge);
            const double yb = y[i - 1] + slope * (e - ta);
            if (e > a) acc += (ya + yb) * 0.5 * (e - a);
            a = e;
            ya = yb;
            if (e < edge) break; // the piece ended inside bin k
            out[k] = acc;
            acc = 0;
            if (++k >= count) break;
            edge = from + static_cast<double>(k + 1) * bin;
        }
        if (k >= count) break;
    }
    if (k < count) out[k] += acc;
    for (double& v : out) v *= inv;
    return out;
}

namespace {

// Lomb-Scargle power at frequencies f0 + j*df, j < count, of evenly spaced
// samples. One pass over the samples serves every frequency, and the phase
// factors advance by multiplication, not by sin and cos per sample.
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
    std::vector<double> step_re(count), step_im(count), re(count, 1.0), im(count, 0.0);
    std::vector<double> yc(count, 0.0), ys(count, 0.0), c2(count, 0.0), s2(count, 0.0);
    for (std::size_t j = 0; j < count; ++j) {
        const double w = two_pi * (f0 + static_cast<double>(j) * df) * dt;
        step_re[j] = std::cos(w);
        step_im[j] = std::sin(w);
    }
    for (std::size_t k = 0; k < n; ++k) {
        const double v = y[k] - mean;
        for (std::size_t j = 0; j < count; ++j) {
            const double a = re[j], b = im[j];
            yc[j] += v * a;
            ys[j] += v * b;
            c2[j] += a * a - b * b;
            s2[j] += 2 * a * b;
            re[j] = a * step_re[j] - b * step_im[j];
            im[j] = a * step_im[j] + b * step_re[j];
        }
        if ((k & 1023) == 1023) // keep |p| = 1 over long records
            for (std::size_t j = 0; j < count; ++j) {
                const double r = std::hypot(re[j], im[j]);
                re[j] /= r;
                im[j] /= r;
            }
    }
    for (std::size_t j = 0; j < count; ++j) {
        // Times measured from the first sample; the shift tau makes the
        // sine and cosine sums orthogonal.
        const double r = std::hypot(c2[j], s2[j]);
        const double half = 0.5 * std::atan2(s2[j], c2[j]);
        const double c = std::cos(half), s = std::sin(half);
        const double cc = 0.5 * (static_cast<double>(n) + r), ss = 0.5 * (static_cast<double>(n) - r);
        const double a = yc[j] * c + ys[j] * s, b = ys[j] * c - yc[j] * s;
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

    // A coarse search over the whole range on a first stretch of some twenty
    // longest periods, then ever longer stretches searched around the best
    // frequency so far, each four times as long and the last the whole span:
    // the cost stays near a few passes over the record.
    // The stretches grow fourfold up to the whole span, so the first is a
    // quarter-power of it no longer than twenty longest periods.
    double stretch = span;
    while (stretch > 20 * o.max_period && stretch / 4 >= 3 * o.max_period) stretch /= 4;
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

    // Each longer stretch narrows the peak fourfold; the estimate so far is
    // far closer than the new peak's width, so five frequencies a quarter of
    // that width apart find it (moving on should the highest be an end one).
    while (stretch < span) {
        stretch = std::min(span, 4 * stretch);
        const double step = 0.25 / stretch;
        constexpr std::size_t count = 5;
        for (int moves = 0; moves < 16; ++moves) {
            const double lo = f - 2 * step;
            powers(part(stretch), o.bin, lo, step, count, p);
            best = static_cast<std::size_t>(std::max_element(p.begin(), p.end()) - p.begin());
            if (best == 0 || best + 1 == count) {
                f = lo + static_cast<double>(best) * step;
                continue;
            }
            f = lo + (static_cast<double>(best) + vertex_offset(p[best - 1], p[best], p[best + 1])) * step;
            break;
        }
    }
    if (!(f > fmin && f < fmax)) return std::nullopt;
    return 1 / f;
}

} // namespace vess::analysis
