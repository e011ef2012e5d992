/*
 * Converts a typed table cell to a number or to text, and names the column types. The conversions
 * go by what the cell holds, not by its column's declared type.
 */
#include "runtime/cell.hpp"

#include "runtime/error.hpp"

#include <charconv>
#include <limits>

namespace vess {

double cell_number(const Cell& cell) {
    if (const auto* d = std::get_if<double>(&cell)) return *d;
    if (const auto* i = std::get_if<std::int64_t>(&cell)) return static_cast<double>(*i);
    if (const auto* s = std::get_if<std::string>(&cell)) {
        double v = 0;
        const char* end = s->data() + s->size();
        // The whole text must be consumed: "12" gives 12, while "12 kg" falls through to NaN. An
        // empty text is excluded first, since ptr would equal end there too.
        if (!s->empty() && std::from_chars(s->data(), end, v).ptr == end) return v;
    }
    return std::numeric_limits<double>::quiet_NaN();
}

std::string cell_text(const Cell& cell) {
    // The case numbers are positions in the Cell variant, so reordering its alternatives means
    // renumbering here.
    switch (cell.index()) {
    case 1: return std::get<std::string>(cell);
    case 2: return number_text(std::get<double>(cell));
    case 3: return std::to_string(std::get<std::int64_t>(cell));
    case 4: return std::get<bool>(cell) ? "yes" : "no";
    default: return {};
    }
}

const char* type_name(CellType type) {
    switch (type) {
    case CellType::text: return "text";
    case CellType::number: return "number";
    case CellType::integer: return "integer";
    case CellType::flag: return "flag";
    }
    return "text";
}

} // namespace vess
