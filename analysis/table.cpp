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

const std::vector<Column>& figure_columns() {
    using T = CellType;
    static const std::vector<Column> columns{{"output", T::text},
                                             {"segment", T::text},
                                             {"start_h", T::number},
                                             {"end_h", T::number},
                                             {"cycles", T::integer},
                                             {"period_h", T::number},
                                             {"period_sd_h", T::number},
                                             {"ls_period_h", T::number},
                                             {"peak_phase_h", T::number},
                                             {"amplitude", T::number},
                                             {"relative_amplitude", T::number},
                                             {"damping", T::number},
                                             {"class", T::text},
                                             {"entrained", T::flag},
                                             {"light", T::text},
                                             {"analysed_from_h", T::number},
                                             {"peaks", T::integer},
                                             {"full_cycles", T::integer},
                                             {"crossing_period_h", T::number},
                                             {"peak_phase_sd_h", T::number},
                                             {"peak_ct", T::number},
                                             {"phase_drift_h", T::number},
                                             {"mean_peak", T::number},
                                             {"mean_trough", T::number}};
    return columns;
}

std::vector<Cell> figure_cells(const Figures& f) {
    auto num = [](std::optional<double> v) { return v ? Cell(*v) : Cell(); };
    auto text = [](std::string s) { return s.empty() ? Cell() : Cell(std::move(s)); };
    return {text(f.output),
            text(f.segment.name),
            Cell(f.segment.start),
            Cell(f.segment.end),
            count_cell(f.cycles),
            num(f.period_h),
            num(f.period_sd_h),
            num(f.ls_period_h),
            num(f.peak_phase_h),
            num(f.amplitude),
            num(f.relative_amplitude),
            num(f.damping),
            text(class_name(f.rhythm)),
            f.entrained ? Cell(*f.entrained) : Cell(),
            text(light_code(f.segment.light)),
            Cell(f.analysed_from),
            count_cell(f.peaks),
            count_cell(f.full_cycles),
            num(f.crossing_period_h),
            num(f.peak_phase_sd_h),
            num(f.peak_ct),
            num(f.phase_drift_h),
            num(f.mean_peak),
            num(f.mean_trough)};
}

void write_tsv(std::ostream& out, const std::vector<Figures>& figures) {
    const auto& columns = figure_columns();
    for (std::size_t i = 0; i < columns.size(); ++i) out << (i ? "\t" : "") << columns[i].name;
    out << '\n';
    for (const Figures& f : figures) {
        const auto cells = figure_cells(f);
        for (std::size_t i = 0; i < cells.size(); ++i) {
            // Numbers to nine significant digits, as this table always had.
            const double* d = std::get_if<double>(&cells[i]);
            std::string cell = d ? number(*d) : cell_text(cells[i]);
            std::replace(cell.begin(), cell.end(), '\t', ' '); // a name may not break the columns
            out << (i ? "\t" : "") << cell;
        }
        out << '\n';
    }
}

nlohmann::ordered_json figures_json(const std::vector<Figures>& figures) {
    auto num = [](std::optional<double> v) -> nlohmann::ordered_json {
        return v ? nlohmann::ordered_json(*v) : nlohmann::ordered_json();
    };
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
        j["class"] = f.rhythm == RhythmClass::none ? nlohmann::ordered_json()
                                                   : nlohmann::ordered_json(class_name(f.rhythm));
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
    const std::vector<std::string> header{"output",    "segment", "light",   "hours",   "cycles",
                                          "period h",  "sd",      "LS h",    "phase h", "CT",
                                          "amplitude", "rel.amp", "damping", "class",   "entrained"};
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
