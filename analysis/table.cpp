#include "analysis/table.hpp"

#include <algorithm>
#include <cstdio>
#include <optional>

namespace vess::analysis {
namespace {

std::string number(std::optional<double> v, const char* format = "%.9g") {
    if (!v) return "";
    char buf[64];
    std::snprintf(buf, sizeof buf, format, *v);
    return buf;
}

std::string count(std::size_t n) { return std::to_string(n); }

std::string yes_no(std::optional<bool> b) { return b ? (*b ? "yes" : "no") : ""; }

} // namespace

const std::vector<std::string>& figure_columns() {
    static const std::vector<std::string> columns{
        "output",        "segment",         "start_h",          "end_h",          "cycles",
        "period_h",      "period_sd_h",     "ls_period_h",      "peak_phase_h",   "amplitude",
        "relative_amplitude", "damping",    "class",            "entrained",      "light",
        "analysed_from_h", "peaks",         "full_cycles",      "crossing_period_h", "peak_phase_sd_h",
        "peak_ct",       "phase_drift_h",   "mean_peak",        "mean_trough"};
    return columns;
}

std::vector<std::string> figure_cells(const Figures& f) {
    return {f.output,
            f.segment.name,
            number(f.segment.start),
            number(f.segment.end),
            count(f.cycles),
            number(f.period_h),
            number(f.period_sd_h),
            number(f.ls_period_h),
            number(f.peak_phase_h),
            number(f.amplitude),
            number(f.relative_amplitude),
            number(f.damping),
            class_name(f.rhythm),
            yes_no(f.entrained),
            light_code(f.segment.light),
            number(f.analysed_from),
            count(f.peaks),
            count(f.full_cycles),
            number(f.crossing_period_h),
            number(f.peak_phase_sd_h),
            number(f.peak_ct),
            number(f.phase_drift_h),
            number(f.mean_peak),
            number(f.mean_trough)};
}

void write_tsv(std::ostream& out, const std::vector<Figures>& figures) {
    const auto& columns = figure_columns();
    for (std::size_t i = 0; i < columns.size(); ++i) out << (i ? "\t" : "") << columns[i];
    out << '\n';
    for (const Figures& f : figures) {
        const auto cells = figure_cells(f);
        for (std::size_t i = 0; i < cells.size(); ++i) {
            std::string cell = cells[i];
            std::replace(cell.begin(), cell.end(), '\t', ' '); // a name may not break the columns
            out << (i ? "\t" : "") << cell;
        }
        out << '\n';
    }
}

nlohmann::ordered_json figures_json(const std::vector<Figures>& figures) {
    auto num = [](std::optional<double> v) -> nlohmann::ordered_json { return v ? nlohmann::ordered_json(*v) : nlohmann::ordered_json(); };
    nlohmann::ordered_json rows = nlohmann::ordered_json::array();
    for (const Figures& f : figures) {
        nlohmann::ordered_json j;
        j["output"] = f.output;
        j["segment"] = f.segment.name;
        j["start_h"] = f.segment.start;
        j["end_h"] = f.segment.end;
        j["cycles"] = f.cycles;
        j["period_h"] = num(f.period_h);
        j["period_sd_h"] = num(f.period_sd_h);
        j["ls_period_h"] = num(f.ls_period_h);
        j["peak_phase_h"] = num(f.peak_phase_h);
        j["amplitude"] = num(f.amplitude);
        j["relative_amplitude"] = num(f.relative_amplitude);
        j["damping"] = num(f.damping);
        j["class"] = f.rhythm == RhythmClass::none ? nlohmann::ordered_json() : nlohmann::ordered_json(class_name(f.rhythm));
        j["entrained"] = f.entrained ? nlohmann::ordered_json(*f.entrained) : nlohmann::ordered_json();
        j["light"] = light_code(f.segment.light);
        j["analysed_from_h"] = f.analysed_from;
        j["peaks"] = f.peaks;
        j["full_cycles"] = f.full_cycles;
        j["crossing_period_h"] = num(f.crossing_period_h);
        j["peak_phase_sd_h"] = num(f.peak_phase_sd_h);
        j["peak_ct"] = num(f.peak_ct);
        j["phase_drift_h"] = num(f.phase_drift_h);
        j["mean_peak"] = num(f.mean_peak);
        j["mean_trough"] = num(f.mean_trough);
        rows.push_back(std::move(j));
    }
    return rows;
}

void write_readable(std::ostream& out, const std::vector<Figures>& figures) {
    // Columns sized to their widest cell; a figure that cannot be had shows
    // as "-".
    const std::vector<std::string> header{"output", "segment", "light", "hours", "cycles", "period h",
                                          "sd",     "LS h",    "phase h", "CT",  "amplitude", "rel.amp",
                                          "damping", "class",  "entrained"};
    std::vector<std::vector<std::string>> rows{header};
    auto dash = [](std::string s) { return s.empty() ? std::string("-") : s; };
    for (const Figures& f : figures) {
        rows.push_back({f.output, f.segment.name, light_code(f.segment.light),
                        number(f.segment.start, "%g") + "-" + number(f.segment.end, "%g"), count(f.cycles),
                        dash(number(f.period_h, "%.2f")), dash(number(f.period_sd_h, "%.2f")),
                        dash(number(f.ls_period_h, "%.2f")), dash(number(f.peak_phase_h, "%.2f")),
                        dash(number(f.peak_ct, "%.1f")), dash(number(f.amplitude, "%.4g")),
                        dash(number(f.relative_amplitude, "%.2f")), dash(number(f.damping, "%.2f")),
                        dash(class_name(f.rhythm)), dash(yes_no(f.entrained))});
    }
    std::vector<std::size_t> width(header.size(), 0);
    for (const auto& r : rows)
        for (std::size_t i = 0; i < r.size(); ++i) width[i] = std::max(width[i], r[i].size());
    for (const auto& r : rows) {
        std::string line;
        for (std::size_t i = 0; i < r.size(); ++i) {
            const bool left = i < 4 || i == 13 || i == 14;
            const std::string pad(width[i] - r[i].size(), ' ');
            if (i) line += "  ";
            line += left ? r[i] + pad : pad + r[i];
        }
        while (!line.empty() && line.back() == ' ') line.pop_back();
        out << line << '\n';
    }
}

} // namespace vess::analysis
