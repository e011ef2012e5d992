#include "analysis/markers.hpp"

#include <algorithm>
#include <cmath>

namespace vess::analysis {
namespace {

// The vertex of the least-squares parabola through rows [l, r] of
// sign * values, around the step extreme m. Falls back to the step extreme
// when the fit is not curved the right way or its vertex leaves the window.
Marker refine(std::span<const double> t, std::span<const double> y, std::size_t m, std::size_t l,
              std::size_t r, double sign) {
    Marker out{t[m], y[m], m};
    const double t0 = t[m];
    const double scale = std::max(t0 - t[l], t[r] - t0);
    if (!(scale > 0)) return out;
    // Normal equations of z = c + b x + a x^2, x = (t - t0) / scale.
    double s0 = 0, s1 = 0, s2 = 0, s3 = 0, s4 = 0, z0 = 0, z1 = 0, z2 = 0;
    for (std::size_t i = l; i <= r; ++i) {
        const double x = (t[i] - t0) / scale, x2 = x * x;
        const double z = sign * (y[i] - y[m]);
        s0 += 1;
        s1 += x;
        s2 += x2;
        s3 += x2 * x;
        s4 += x2 * x2;
        z0 += z;
        z1 += z * x;
        z2 += z * x2;
    }
    // Solve [s0 s1 s2; s1 s2 s3; s2 s3 s4] [c b a]' = [z0 z1 z2]' by Cramer's rule.
    auto det3 = [](double a11, double a12, double a13, double a21, double a22, double a23, double a31,
                   double a32, double a33) {
        return a11 * (a22 * a33 - a23 * a32) - a12 * (a21 * a33 - a23 * a31) + a13 * (a21 * a32 - a22 * a31);
    };
    const double d = det3(s0, s1, s2, s1, s2, s3, s2, s3, s4);
    if (!(std::fabs(d) > 1e-300)) return out;
    const double c = det3(z0, s1, s2, z1, s2, s3, z2, s3, s4) / d;
    const double b = det3(s0, z0, s2, s1, z1, s3, s2, z2, s4) / d;
    const double a = det3(s0, s1, z0, s1, s2, z1, s2, s3, z2) / d;
    if (!(a < 0)) return out;
    const double x = -b / (2 * a);
    const double xl = (t[l] - t0) / scale, xr = (t[r] - t0) / scale;
    if (!(x >= xl && x <= xr)) return out;
    out.time = t0 + x * scale;
    const double z = c + b * x + a * x * x;
    out.value = y[m] + sign * std::max(z, 0.0);
    return out;
}

} // namespace

namespace {

// Zigzag: an extreme is kept once the series has moved back from it by the
// threshold h, so peaks and troughs alternate and a shoulder or a kink
// smaller than the threshold makes no marker. The first extreme also needs
// the threshold on its left, within the stretch. Each marker is refined on
// the samples within `depth` of it. Upward crossings of the mid-level are
// armed once the series has been half a threshold below it, so noise around
// the level crosses once.
void scan_extremes(std::span<const double> t, std::span<const double> y, std::size_t first, std::size_t last,
                   double h, double depth, Markers& out) {
    auto emit = [&](std::size_t m, double sign) {
        if (m == first || m == last) return;
        std::size_t l = m - 1, r = m + 1;
        while (l > first && sign * (y[m] - y[l]) < depth) --l;
        while (r < last && sign * (y[m] - y[r]) < depth) ++r;
        (sign > 0 ? out.peaks : out.troughs).push_back(refine(t, y, m, l, r, sign));
    };

    bool armed = y[first] < out.mid - h / 2;
    const double below = out.mid - h / 2;
    auto cross = [&](std::size_t i) {
        if (y[i] < below) armed = true;
        if (armed && y[i] >= out.mid && y[i - 1] < out.mid) {
            const double f = (out.mid - y[i - 1]) / (y[i] - y[i - 1]);
            out.crossings.push_back(t[i - 1] + f * (t[i] - t[i - 1]));
            armed = false;
        }
    };

    std::size_t imax = first, imin = first;
    double min_before_max = y[first], max_before_min = y[first];
    double run_min = y[first], run_max = y[first];
    int dir = 0; // 0 before the first reversal, +1 rising, -1 falling
    for (std::size_t i = first + 1; i <= last; ++i) {
        const double v = y[i];
        cross(i);
        if (dir == 0) {
            run_min = std::min(run_min, v);
            run_max = std::max(run_max, v);
            if (v > y[imax]) {
                imax = i;
                min_before_max = run_min;
            }
            if (v < y[imin]) {
                imin = i;
                max_before_min = run_max;
            }
            if (y[imax] - v >= h) {
                if (y[imax] - min_before_max >= h) emit(imax, +1);
                dir = -1;
                imin = i;
            } else if (v - y[imin] >= h) {
                if (max_before_min - y[imin] >= h) emit(imin, -1);
                dir = +1;
                imax = i;
            }
        } else if (dir < 0) {
            if (v < y[imin]) imin = i;
            if (v - y[imin] >= h) {
                emit(imin, -1);
                dir = +1;
                imax = i;
            }
        } else {
            if (v > y[imax]) imax = i;
            if (y[imax] - v >= h) {
                emit(imax, +1);
                dir = -1;
                imin = i;
            }
        }
    }
}

} // namespace

Markers find_markers(std::span<const double> t, std::span<const double> y, std::size_t first,
                     std::size_t last, const MarkerOptions& options) {
    Markers out;
    if (last >= y.size() || last >= t.size() || first > last) return out;
    double lo = y[first], hi = y[first];
    for (std::size_t i = first; i <= last; ++i) {
        lo = std::min(lo, y[i]);
        hi = std::max(hi, y[i]);
    }
    out.low = lo;
    out.high = hi;
    out.mid = (lo + hi) / 2;
    const double range = hi - lo;
    out.flat = !(range >= 10 * options.resolution) || !std::isfinite(range);
    if (out.flat || last - first < 2) return out;
    const double h = std::max(options.prominence * range, 3 * options.resolution);
    out.threshold = h;
    const double depth = std::max(options.refine_depth * range, options.resolution);
    scan_extremes(t, y, first, last, h, depth, out);
    return out;
}

RowRange rows_within(std::span<const double> time, double from, double to) {
    RowRange r;
    const auto a = std::lower_bound(time.begin(), time.end(), from);
    const auto b = std::upper_bound(time.begin(), time.end(), to);
    if (a >= b) return r;
    r.first = static_cast<std::size_t>(a - time.begin());
    r.last = static_cast<std::size_t>(b - time.begin()) - 1;
    return r;
}

namespace {
std::vector<double> times_of(const std::vector<Marker>& markers) {
    std::vector<double> out;
    out.reserve(markers.size());
    for (const Marker& m : markers) out.push_back(m.time);
    return out;
}
} // namespace

std::vector<double> refined_peak_times(std::span<const double> time, std::span<const double> values,
                                       double from, double to, const MarkerOptions& options) {
    const RowRange r = rows_within(time, from, to);
    if (r.empty()) return {};
    return times_of(find_markers(time, values, r.first, r.last, options).peaks);
}

std::vector<double> refined_trough_times(std::span<const double> time, std::span<const double> values,
                                         double from, double to, const MarkerOptions& options) {
    const RowRange r = rows_within(time, from, to);
    if (r.empty()) return {};
    return times_of(find_markers(time, values, r.first, r.last, options).troughs);
}

} // namespace vess::analysis
