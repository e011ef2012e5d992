#pragma once
// Tables for downstream tools: the time course of the recorded outputs
// (at the recorded steps or resampled on an even grid) and the light/dark
// integrals with the interval each value belongs to.
#include "analysis/record.hpp"

#include <optional>
#include <ostream>
#include <string>
#include <vector>

namespace vess {
struct Description;
}

namespace vess::analysis {

enum class Layout {
    columns, // time_h,light,<output>... : one row per time
    wide,    // output,<t1>,<t2>... : one row per output (MetaCycle, JTK_CYCLE)
    long_,   // output,time_h,value : one row per output and time (cosinor tools)
};

// The run at t = 0, before its first recorded step: the light and the
// value of each of the record's series (in its order) at the initial state.
struct StartRow {
    double light = 0.0;
    std::vector<double> values;
};

// The start row of a run of `description` whose record is `result`'s: its
// recorded outputs and light evaluated at t = 0 and the initial state.
StartRow start_row(const Description& description, const RunResult& result);

struct TimecourseOptions {
    std::optional<double> every; // resample on an even grid with this spacing, hours
    std::optional<double> from, to;
    Layout layout = Layout::columns;
    // With it, the time course starts at 0 with this row (a record whose
    // first step is after 0); without it, at the first recorded step.
    std::optional<StartRow> start;
};

// The times of the export: the recorded steps within [from, to] (default:
// the recorded span, from 0 with a start row), or the grid from + k * every
// within it (without `from`, the multiples of every), where the record has
// values.
std::vector<double> export_times(const Record& record, const TimecourseOptions& options);

// Linear interpolation of (time, values) at the ascending times `at`; times
// outside the record take the nearest end's value.
std::vector<double> interpolate(std::span<const double> time, std::span<const double> values,
                                std::span<const double> at);

// Writes the CSV; numbers with %.9g. Raises InputError for an empty window
// or a spacing that is not positive.
void write_timecourse(std::ostream& out, const Record& record, const TimecourseOptions& options);

// The integrals of one state: its values over the light intervals and over
// the dark ones, in time order (the IntegratedL / IntegratedD files).
struct StateIntegrals {
    std::string state;
    std::vector<double> light, dark;
    std::string light_source, dark_source; // where the values came from, for messages
};

// Writes state,interval,start_h,end_h,value rows, each state's intervals in
// time order. Raises InputError naming the source when a state holds a
// number of values other than the intervals in the light column.
void write_integrals(std::ostream& out, std::span<const double> time, std::span<const double> light,
                     const std::vector<StateIntegrals>& states);

// A CSV field, quoted when it holds a comma, a quote or a line break.
std::string csv_field(const std::string& text);

} // namespace vess::analysis
