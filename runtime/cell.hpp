#pragma once
// A typed table cell, as the analyses produce it and the table writers and
// the Python layer take it: empty (a value the row does not have), a text,
// a number, an integer (a count) or a flag (yes/no). A column declares the
// type of its cells, so a reader knows it whatever the values.
#include <cstdint>
#include <string>
#include <variant>

namespace vess {

enum class CellType { text, number, integer, flag };

using Cell = std::variant<std::monostate, std::string, double, std::int64_t, bool>;

struct Column {
    std::string name;
    CellType type = CellType::text;
    bool operator==(const Column&) const = default;
};

inline bool is_empty(const Cell& cell) { return std::holds_alternative<std::monostate>(cell); }
inline Cell count_cell(std::size_t n) { return Cell(static_cast<std::int64_t>(n)); }

// The value of a number or integer cell, or of a text cell that is all a
// number (as in a table read from a file); NaN for any other.
double cell_number(const Cell& cell);
// The cell as a table writes it: a number as number_text, an integer in
// decimal, a flag as "yes" or "no", empty as "".
std::string cell_text(const Cell& cell);
// "text", "number", "integer", "flag".
const char* type_name(CellType type);

} // namespace vess
