// The clock figures of each analysed output in each protocol phase of the
// base schedule, as named table columns.
#include "sweep/sweep.hpp"

#include "runtime/error.hpp"

#include "analysis/clock.hpp"
#include "analysis/record.hpp"
#include "driver/api.hpp"

#include <algorithm>

namespace vess::sweep {

namespace {

// Figures of one output in one segment, in column order; "entrained" only
// under light/dark cycling.
const Column figure_columns[] = {{"period_h", CellType::number},  {"peak_phase_h", CellType::number},
                                 {"amplitude", CellType::number}, {"relative_amplitude", CellType::number},
                                 {"class", CellType::text},       {"entrained", CellType::flag}};
// Derived from the array, so an added figure also changes the column layout; analyse() writes its
// cells by fixed offset and must be changed with it.
constexpr std::size_t figure_count = std::size(figure_columns);

// A missing figure becomes a default-constructed cell rather than a number, so "not measured"
// can't be mistaken for zero.
Cell number_or_empty(const std::optional<double>& v) { return v ? Cell(*v) : Cell(); }

// Fixes its column layout once, from the base schedule, and then fills one row of cells per run.
// The constructor and analyse() walk outputs, then segments, then figures in the same order;
// nothing but that order ties a cell to its column name.
class ClockAnalysis : public PointAnalysis {
public:
    ClockAnalysis(const Description& base, std::vector<std::string> outputs) : outputs_(std::move(outputs)) {
        // The periodogram's period is not tabled: switching it off keeps the
        // analysis a small fraction of the run. Its longest period still
        // bounds the transient left out in constant conditions.
        options_.periodogram.min_period = options_.periodogram.max_period;
        // The phases come from the base description alone, so the table has the same columns at
        // each point even where a point's own schedule differs.
        const Schedule schedule(base.environment_values);
        for (const auto& s : schedule.segments(0.0, schedule.tmax()))
            segments_.push_back({s.name, s.light == Light::cycling && schedule.cycles()});
        // The last figure, "entrained", is skipped for phases without light/dark cycling. Two
        // outputs over one cycling and one constant phase give 2 * (6 + 5) = 22 columns.
        for (const auto& o : outputs_)
            for (const auto& s : segments_)
                for (std::size_t f = 0; f < figure_count; ++f)
                    if (f + 1 < figure_count || s.cycling)
                        columns_.push_back(
                            {o + "." + s.name + "." + figure_columns[f].name, figure_columns[f].type});
    }

    std::vector<Column> columns() const override { return columns_; }

    // Expects `cells` to have room for one cell per entry of columns(), in that order. Cells
    // without a figure are not written, so they keep what the caller put there.
    void analyse(const RunResult& result, std::span<Cell> cells) const override {
        analysis::Record record = analysis::record_of(result);
        std::vector<analysis::Series> series;
        for (const auto& name : outputs_) {
            const auto it = std::find_if(record.series.begin(), record.series.end(),
                                         [&](const analysis::Series& s) { return s.name == name; });
            if (it == record.series.end())
                throw InternalError("clock analysis: output '" + name + "' is not in the run's record");
            // Copied, not moved, because record.series is still searched for the remaining
            // outputs.
            series.push_back(*it);
        }
        // Narrowing the record first means the analysis runs on the chosen outputs only.
        record.series = std::move(series);
        const auto figures = analysis::analyse(record, options_);
        std::size_t cell = 0;
        for (const auto& o : outputs_)
            for (const auto& s : segments_) {
                // A point whose schedule lacks this phase leaves its cells empty.
                const auto f = std::find_if(figures.begin(), figures.end(), [&](const analysis::Figures& x) {
                    return x.output == o && x.segment.name == s.name;
                });
                // Must agree with the number of columns the constructor pushed for this phase, or
                // the later cells shift under wrong names.
                const std::size_t n = s.cycling ? figure_count : figure_count - 1;
                if (f != figures.end()) {
                    cells[cell + 0] = number_or_empty(f->period_h);
                    cells[cell + 1] = number_or_empty(f->peak_phase_h);
                    cells[cell + 2] = number_or_empty(f->amplitude);
                    cells[cell + 3] = number_or_empty(f->relative_amplitude);
                    // A rhythm class of none is left as an empty cell instead of text.
                    if (f->rhythm != analysis::RhythmClass::none)
                        cells[cell + 4] = std::string(analysis::class_name(f->rhythm));
                    // Testing s.cycling keeps the write inside this block: a constant phase has
                    // five cells, so offset 5 would be the first cell of the next block.
                    if (s.cycling && f->entrained) cells[cell + 5] = *f->entrained;
                }
                // Advances even when no figures were found, so the following phases stay aligned
                // with their columns.
                cell += n;
            }
    }

    std::vector<std::string> provenance() const override {
        std::string outputs, segments;
        for (const auto& o : outputs_) outputs += (outputs.empty() ? "" : " ") + o;
        for (const auto& s : segments_) segments += (segments.empty() ? "" : " ") + s.name;
        const auto& m = options_.markers;
        return {"analysis: clock figures of " + (outputs.empty() ? std::string("no output") : outputs) +
                    " in the phases " + (segments.empty() ? std::string("(none)") : segments) +
                    "; first cycle of each phase left out",
                "analysis-options: prominence=" + number_text(m.prominence) +
                    " refine_depth=" + number_text(m.refine_depth) +
                    " amplitude_tolerance=" + number_text(options_.amplitude_tolerance) +
                    " period_tolerance=" + number_text(options_.period_tolerance) +
                    " entrainment_period=" + number_text(options_.entrainment_period) +
                    " entrainment_drift=" + number_text(options_.entrainment_drift) +
                    " entrainment_cycles=" + number_text(options_.entrainment_cycles)};
    }

private:
    struct SegmentColumns {
        std::string name;
        // True if the segment's light is cycling and the schedule really cycles; decides whether
        // the phase has an "entrained" column.
        bool cycling;
    };
    std::vector<std::string> outputs_;
    std::vector<SegmentColumns> segments_;
    std::vector<Column> columns_;
    analysis::Options options_;
};

} // namespace

std::span<const Column> clock_figure_columns() { return figure_columns; }

// An empty list means the recorded outputs, in the order of base.selected. Given names are checked
// here, before a run is made, so that analyse() can expect to find them in the record.
std::unique_ptr<PointAnalysis> clock_analysis(const Description& base, std::vector<std::string> outputs) {
    if (outputs.empty()) {
        for (std::size_t k : base.selected) outputs.push_back(base.outputs.at(k - 1));
    } else {
        // Searches only the names before this one; for a, b, a the third name finds the first and
        // is refused.
        for (auto name = outputs.begin(); name != outputs.end(); ++name)
            if (std::find(outputs.begin(), name, *name) != name)
                throw InputError("--outputs: " + quote_input(*name) +
                                 " is named twice (expected each output once: its columns would be doubled)");
        for (const auto& name : outputs) {
            const auto it = std::find(base.outputs.begin(), base.outputs.end(), name);
            if (it == base.outputs.end())
                throw InputError("--outputs: " + quote_input(name) + " is not an output of the description");
            // base.selected holds 1-based indices, so the vector position is raised by one before
            // the lookup.
            const auto k = static_cast<std::size_t>(it - base.outputs.begin()) + 1;
            if (std::find(base.selected.begin(), base.selected.end(), k) == base.selected.end())
                throw InputError("--outputs: " + quote_input(name) + " is not recorded (its index " +
                                 std::to_string(k) + " is not in the .ops file)");
        }
    }
    return std::make_unique<ClockAnalysis>(base, std::move(outputs));
}

} // namespace vess::sweep
