#pragma once
// The record an analysis works on: recorded times and light levels, the
// selected outputs, and the environment values that define the schedule.
// A view: the spans point into storage the caller keeps alive.
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace vess {
class RunResult;
}

namespace vess::analysis {

struct Series {
    std::string name;
    std::span<const double> values; // one per recorded time
};

struct Record {
    std::span<const double> time;  // hours, ascending
    std::span<const double> light; // light level at each time
    std::vector<Series> series;
    std::vector<double> environment; // environment value k at index k - 1
    // When a state first went below 0 beyond the tolerance (hours); unset:
    // never, or not known (results read from files).
    std::optional<double> negative_from = {};
};

// The record of a run made in process (or read back from a folder); valid
// as long as the result lives.
Record record_of(const RunResult& result);

} // namespace vess::analysis
