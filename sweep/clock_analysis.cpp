// The clock figures of each analysed output in each protocol phase of the
// base schedule, as named table columns.
#include "sweep/sweep.hpp"

#include "runtime/error.hpp"

#ifdef VESS_SWEEP_HAVE_ANALYSIS
#include "analysis/clock.hpp"
#include "analysis/record.hpp"
#include "analysis/schedule.hpp"
#endif

#include <algorithm>

namespace vess::sweep {

namespace {

#ifdef VESS_SWEEP_HAVE_ANALYSIS

// Figures of one output in one segment, in column order; "entrained" only
// under light/dark cycling.
const char* const figure_names[] = {"period_h", "peak_phase_h", "amplitude", "relative_amplitude", "class",
                                    "entrained"};
constexpr std::size_t figure_count = std::size(figure_names);

std::string number_or_empty(const std::optional<double>& v) { return v ? format_number(*v) : std::string(); }

class ClockAnalysis : public PointAnalysis {
public:
    ClockAnalysis(const Description& base, std::vector<std::string> outputs) : outputs_(std::move(outputs)) {
        // The periodogram's period is not tabled: switching it off keeps the
        // analysis a small fraction of the run. Its longest period still
        // bounds the transient left out in constant conditions.
        options_.periodogram.min_period = options_.periodogram.max_period;
        const analysis::Schedule schedule(base.environment_values);
        for (const auto& s : schedule.segments(0.0, schedule.tmax()))
            segments_.push_back({s.name, s.light == analysis::Light::cycling && schedule.cycles()});
        for (const auto& o : outputs_)
            for (const auto& s : segments_)
                for (std::size_t f = 0; f < figure_count; ++f)
                    if (f + 1 < figure_count || s.cycling)
                        columns_.push_back(o + "." + s.name + "." + figure_names[f]);
    }

    std::vector<std::string> columns() const override { return columns_; }

    void analyse(const RunResult& result, std::span<std::string> cells) const override {
        analysis::Record record = analysis::record_of(result);
        std::vector<analysis::Series> series;
        for (const auto& name : outputs_) {
            const auto it = std::find_if(record.series.begin(), record.series.end(),
                                         [&](const analysis::Series& s) { return s.name == name; });
            if (it == record.series.end())
                throw InternalError("clock analysis: output '" + name + "' is not in the run's record");
            series.push_back(*it);
        }
        record.series = std::move(series);
        const auto figures = analysis::analyse(record, options_);
        std::size_t cell = 0;
        for (const auto& o : outputs_)
            for (const auto& s : segments_) {
                // A point whose schedule lacks this phase leaves its cells empty.
                const auto f = std::find_if(figures.begin(), figures.end(), [&](const analysis::Figures& x) {
                    return x.output == o && x.segment.name == s.name;
                });
                const std::size_t n = s.cycling ? figure_count : figure_count - 1;
                if (f != figures.end()) {
                    cells[cell + 0] = number_or_empty(f->period_h);
                    cells[cell + 1] = number_or_empty(f->peak_phase_h);
                    cells[cell + 2] = number_or_empty(f->amplitude);
                    cells[cell + 3] = number_or_empty(f->relative_amplitude);
                    cells[cell + 4] = analysis::class_name(f->rhythm);
                    if (s.cycling)
                        cells[cell + 5] = f->entrained ? (*f->entrained ? "yes" : "no") : "";
                }
                cell += n;
            }
    }

    std::vector<std::string> provenance() const override {
        std::string outputs, segments;
        for (const auto& o : outputs_)
            outputs += (outputs.empty() ? "" : " ") + o;
        for (const auto& s : segments_)
            segments += (segments.empty() ? "" : " ") + s.name;
        const auto& m = options_.markers;
        return {"analysis: clock figures of " + (outputs.empty() ? std::string("no output") : outputs) +
                    " in the phases " + (segments.empty() ? std::string("(none)") : segments) +
                    "; first cycle of each phase left out",
                "analysis-options: prominence=" + format_number(m.prominence) +
                    " refine_depth=" + format_number(m.refine_depth) +
                    " amplitude_tolerance=" + format_number(options_.amplitude_tolerance) +
                    " period_tolerance=" + format_number(options_.period_tolerance) +
                    " entrainment_period=" + format_number(options_.entrainment_period) +
                    " entrainment_drift=" + format_number(options_.entrainment_drift)};
    }

private:
    struct SegmentColumns {
        std::string name;
        bool cycling;
    };
    std::vector<std::string> outputs_;
    std::vector<SegmentColumns> segments_;
    std::vector<std::string> columns_;
    analysis::Options options_;
};

#else

// Built without the clock analysis: rows carry no clock figures.
class ClockAnalysis : public PointAnalysis {
public:
    ClockAnalysis(const Description&, std::vector<std::string>) {}
    std::vector<std::string> columns() const override { return {}; }
    void analyse(const RunResult&, std::span<std::string>) const override {}
};

#endif

} // namespace

std::unique_ptr<PointAnalysis> clock_analysis(const Description& base, std::vector<std::string> outputs) {
    if (outputs.empty()) {
        for (std::size_t k : base.selected)
            outputs.push_back(base.outputs.at(k - 1));
    } else {
        for (auto name = outputs.begin(); name != outputs.end(); ++name)
            if (std::find(outputs.begin(), name, *name) != name)
                throw InputError("--outputs: " + quote_input(*name) +
                                 " is named twice (expected each output once: its columns would be doubled)");
        for (const auto& name : outputs) {
            const auto it = std::find(base.outputs.begin(), base.outputs.end(), name);
            if (it == base.outputs.end())
                throw InputError("--outputs: " + quote_input(name) + " is not an output of the description");
            const auto k = static_cast<std::size_t>(it - base.outputs.begin()) + 1;
            if (std::find(base.selected.begin(), base.selected.end(), k) == base.selected.end())
                throw InputError("--outputs: " + quote_input(name) + " is not recorded (its index " +
                                 std::to_string(k) + " is not in the .ops file)");
        }
    }
    return std::make_unique<ClockAnalysis>(base, std::move(outputs));
}

} // namespace vess::sweep
