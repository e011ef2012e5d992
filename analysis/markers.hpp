#pragma once
// Cycle markers of one recorded series: one peak and one trough per cycle,
// chosen by prominence, with their times refined between the recorded
// steps, and the upward crossings of the mid-level.
#include <cstddef>
#include <span>
#include <vector>

namespace vess::analysis {

struct MarkerOptions {
    // A maximum counts as a peak only if the series falls by this fraction
    // of its range (over the stretch searched) on both sides of it before it
    // rises higher again; likewise for troughs.
    double prominence = 0.10;
    // The smallest step of the recorded values (the result files hold six
    // decimals). A stretch whose range is under ten of these is flat, and no
    // prominence is smaller than three of them.
    double resolution = 1e-6;
    // The peak time is refined on the points within this fraction of the
    // range below the step maximum (at least its two neighbours).
    double refine_depth = 0.01;
};

struct Marker {
    double time = 0.0;     // refined time, hours
    double value = 0.0;    // refined value
    std::size_t index = 0; // row of the recorded extreme (into the spans given)
};

struct Markers {
    std::vector<Marker> peaks;
    std::vector<Marker> troughs;   // alternating with the peaks
    std::vector<double> crossings; // upward crossings of `mid`, interpolated
    double low = 0.0, high = 0.0;  // range of the stretch
    double mid = 0.0;
    double threshold = 0.0; // the prominence a marker needs
    bool flat = true;       // range below the resolution floor: no markers
};

// Markers of values[first..last] (inclusive rows) over the matching times.
// An extreme at either end row is not a marker: it has only one side.
Markers find_markers(std::span<const double> time, std::span<const double> values, std::size_t first,
                     std::size_t last, const MarkerOptions& options = {});

// Rows [first, last] of the times within [from, to]; first > last when none.
struct RowRange {
    std::size_t first = 1, last = 0;
    bool empty() const { return first > last; }
};
RowRange rows_within(std::span<const double> time, double from, double to);

// The refined peak times of one series within [from, to], with the
// prominence judged on that window alone.
std::vector<double> refined_peak_times(std::span<const double> time, std::span<const double> values,
                                       double from, double to, const MarkerOptions& options = {});
std::vector<double> refined_trough_times(std::span<const double> time, std::span<const double> values,
                                         double from, double to, const MarkerOptions& options = {});

} // namespace vess::analysis
