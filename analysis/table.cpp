/*
 * Turns the clock figures of analysed outputs into typed table cells, tab-separated text, JSON and
 * an aligned table for reading. One list of fields gives name, type and accessor of each figure;
 * the columns, the cells of a row, the TSV and the JSON all walk it in the same order, so they
 * cannot drift apart. The aligned table stands outside that scheme, with its own choice of
 * columns, headings and number formats. A figure that could not be had stays distinct from zero
 * throughout: an empty cell, a null or a dash.
 */
#include "analysis/table.hpp"

#include <algorithm>
#include <cstdio>
#include <iterator>
#include <optional>
#include <type_traits>
#include <variant>

namespace vess::analysis {
namespace {

// The format must take exactly one double. With the default, 24.123456789 comes out as 24.1234568.
// An unset value gives empty text, which write_readable turns into a dash; text over 63 characters
// is cut by snprintf and cannot overrun the buffer.
std::string number(std::optional<double> v, const char* format = "%.9g") {
    if (!v) return "";
    char buf[64];
    std::snprintf(buf, sizeof buf, format, *v);
    return buf;
}

std::string count(std::size_t n) { return std::to_string(n); }

// Three outcomes: an unset flag gives empty text and not "no", so "could not be judged" stays
// apart from a negative answer.
std::string yes_no(std::optional<bool> b) { return b ? (*b ? "yes" : "no") : ""; }

} // namespace

namespace {

// An unset figure becomes an empty cell, and empty text is treated the same way below, so neither
// is mistaken for a measured 0 or a name.
Cell number_cell(std::optional<double> v) { return v ? Cell(*v) : Cell(); }
Cell text_cell(std::string s) { return s.empty() ? Cell() : Cell(std::move(s)); }

// The clock figures as table fields, in their order: the name, the type and
// the cell of each. The columns, the cells of a row and the JSON objects are
// all made from this one list.
struct Field {
    // Serves as the column heading of the TSV and as the key in the JSON, so changing one changes
    // what readers of both formats have to look for.
    const char* name;
    CellType type;
    // A plain function pointer, which the lambdas below convert to because they capture nothing.
    Cell (*cell)(const Figures&);
};

using T = CellType;
// Row order is column order. A new figure needs one row here to reach columns, cells, TSV and
// JSON, but write_readable has to be extended by hand. The declared type must agree with the kind
// of cell the function returns.
const Field kFields[] = {
    {"output", T::text, [](const Figures& f) { return text_cell(f.output); }},
    {"segment", T::text, [](const Figures& f) { return text_cell(f.segment.name); }},
    {"start_h", T::number, [](const Figures& f) { return Cell(f.segment.start); }},
    {"end_h", T::number, [](const Figures& f) { return Cell(f.segment.end); }},
    {"cycles", T::integer, [](const Figures& f) { return count_cell(f.cycles); }},
    {"period_h", T::number, [](const Figures& f) { return number_cell(f.period_h); }},
    {"period_sd_h", T::number, [](const Figures& f) { return number_cell(f.period_sd_h); }},
    {"ls_period_h", T::number, [](const Figures& f) { return number_cell(f.ls_period_h); }},
    {"peak_phase_h", T::number, [](const Figures& f) { return number_cell(f.peak_phase_h); }},
    {"amplitude", T::number, [](const Figures& f) { return number_cell(f.amplitude); }},
    {"relative_amplitude", T::number, [](const Figures& f) { return number_cell(f.relative_amplitude); }},
    {"damping", T::number, [](const Figures& f) { return number_cell(f.damping); }},
    {"class", T::text, [](const Figures& f) { return text_cell(class_name(f.rhythm)); }},
    {"entrained", T::flag, [](const Figures& f) { return f.entrained ? Cell(*f.entrained) : Cell(); }},
    {"light", T::text, [](const Figures& f) { return text_cell(light_code(f.segment.light)); }},
    {"analysed_from_h", T::number, [](const Figures& f) { return Cell(f.analysed_from); }},
    {"peaks", T::integer, [](const Figures& f) { return count_cell(f.peaks); }},
    {"full_cycles", T::integer, [](const Figures& f) { return count_cell(f.full_cycles); }},
    {"crossing_period_h", T::number, [](const Figures& f) { return number_cell(f.crossing_period_h); }},
    {"peak_phase_sd_h", T::number, [](const Figures& f) { return number_cell(f.peak_phase_sd_h); }},
    {"peak_ct", T::number, [](const Figures& f) { return number_cell(f.peak_ct); }},
    {"phase_drift_h", T::number, [](const Figures& f) { return number_cell(f.phase_drift_h); }},
    {"mean_peak", T::number, [](const Figures& f) { return number_cell(f.mean_peak); }},
    {"mean_trough", T::number, [](const Figures& f) { return number_cell(f.mean_trough); }},
};

// A cell as JSON: empty is null, the rest their own kind.
nlohmann::ordered_json cell_json(const Cell& cell) {
    // std::visit needs the same return type for every alternative, so it is spelled out; left to
    // deduction, the null and the values would differ.
    return std::visit(
        [](const auto& v) -> nlohmann::ordered_json {
            // v is a reference to const, so its type has to be decayed before it can equal
            // std::monostate.
            if constexpr (std::is_same_v<std::decay_t<decltype(v)>, std::monostate>)
                return nullptr;
            else
                return v;
        },
        cell);
}

} // namespace

const std::vector<Column>& figure_columns() {
    // Built on the first call and kept for the rest of the program, so the returned reference
    // stays valid and later calls do no work.
    static const std::vector<Column> columns = [] {
        std::vector<Column> c;
        for (const Field& field : kFields) c.push_back({field.name, field.type});
        return c;
    }();
    return columns;
}

// Cell i belongs to column i of figure_columns(), as both follow kFields.
std::vector<Cell> figure_cells(const Figures& f) {
    std::vector<Cell> cells;
    cells.reserve(std::size(kFields));
    for (const Field& field : kFields) cells.push_back(field.cell(f));
    return cells;
}

// With no figures the heading line is still written, so a reader finds the columns even in an
// empty table.
void write_tsv(std::ostream& out, const std::vector<Figures>& figures) {
    const auto& columns = figure_columns();
    for (std::size_t i = 0; i < columns.size(); ++i) out << (i ? "\t" : "") << columns[i].name;
    out << '\n';
    for (const Figures& f : figures) {
        const auto cells = figure_cells(f);
        for (std::size_t i = 0; i < cells.size(); ++i) {
            // Numbers to nine significant digits, as this table always had.
            const double* d = std::get_if<double>(&cells[i]);
            // Only cells holding a double take the nine-digit form; text, counts, flags and empty
            // cells go through cell_text.
            std::string cell = d ? number(*d) : cell_text(cells[i]);
            std::replace(cell.begin(), cell.end(), '\t', ' '); // a name may not break the columns
            out << (i ? "\t" : "") << cell;
        }
        out << '\n';
    }
}

nlohmann::ordered_json figures_json(const std::vector<Figures>& figures) {
    // Made an array explicitly, since a default JSON value is null and an empty list of figures
    // would come out as that instead of an empty array.
    nlohmann::ordered_json rows = nlohmann::ordered_json::array();
    for (const Figures& f : figures) {
        nlohmann::ordered_json j;
        // The ordered JSON type keeps keys in order of insertion, hence in column order. Numbers
        // go in as doubles, without the rounding of the TSV.
        for (const Field& field : kFields) j[field.name] = cell_json(field.cell(f));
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
    // The heading is the first row, so it takes part in the column widths and is padded like the
    // rest.
    std::vector<std::vector<std::string>> rows{header};
    auto dash = [](std::string s) { return s.empty() ? std::string("-") : s; };
    for (const Figures& f : figures) {
        // The values must follow the heading one for one, 15 in each row: widths are indexed by
        // the heading's size, and alignment goes by position.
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
            // Positions 0 to 3 and 13 to 14 hold text (output to hours, class and entrained); the
            // numbers between are set flush right. Adding or moving a column means changing these
            // positions as well.
            const bool left = i < 4 || i == 13 || i == 14;
            // The width is the largest size in its column, so this difference cannot wrap below
            // zero: in a column 9 wide, "12.5" gets 5 blanks.
            const std::string pad(width[i] - r[i].size(), ' ');
            if (i) line += "  ";
            line += left ? r[i] + pad : pad + r[i];
        }
        while (!line.empty() && line.back() == ' ') line.pop_back();
        out << line << '\n';
    }
}

} // namespace vess::analysis
