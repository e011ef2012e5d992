#pragma once
// Lomb-Scargle periodogram of a recorded series, for a second estimate of
// the period independent of the cycle markers.
#include <optional>
#include <span>
#include <vector>

namespace vess::analysis {

struct PeriodogramOptions {
    double min_period = 16.0; // hours
    double max_period = 32.0;
    // The series is averaged over bins of this width (the mean of the
    // piecewise-linear record over each bin) before the periodogram: the
    // solver's steps crowd around light switches, and equal bins weigh every
    // hour alike. Must be well under min_period / 2.
    double bin = 1.0;
    // The least fraction of the variance the best sinusoid must explain.
    double min_explained = 0.1;
};

// Bin means of the piecewise-linear series over [from, from + n * bin],
// n = floor((to - from) / bin). Times must ascend.
std::vector<double> bin_means(std::span<const double> time, std::span<const double> values, double from,
                              double to, double bin);

// The normalised Lomb-Scargle power of evenly spaced samples y (spacing dt)
// at frequency f (cycles per hour).
double lomb_scargle_power(std::span<const double> y, double dt, double f);

// The period of highest power within [min_period, max_period] of the series
// over [from, to]. Unset when the highest power lies at an end of the range
// or its sinusoid explains less than min_explained of the variance (no
// peak inside it), or with less than three of the longest periods of
// data (too short to tell periods apart).
std::optional<double> lomb_scargle_period(std::span<const double> time, std::span<const double> values,
                                          double from, double to, const PeriodogramOptions& options = {});

} // namespace vess::analysis
