// The column types of the tables the programs write, for readers of their
// files: the header row holds the names only.
#include "analysis/table.hpp"
#include "sweep/entrainment.hpp"
#include "sweep/prc.hpp"
#include "sweep/sensitivity.hpp"
#include "sweep/sweep.hpp"

#include <algorithm>

namespace vess::sweep {

namespace {

// The first column with the name decides. A name not in the table gives nullopt, which serves the
// callers both as "look in the next table" and as "type unknown".
std::optional<CellType> type_in(std::span<const Column> columns, std::string_view name) {
    const auto it =
        std::find_if(columns.begin(), columns.end(), [&](const Column& c) { return c.name == name; });
    if (it == columns.end()) return std::nullopt;
    return it->type;
}

} // namespace

std::vector<std::optional<CellType>> known_column_types(std::span<const std::string> columns) {
    std::vector<std::optional<CellType>> types(columns.size());
    const auto id = std::find(columns.begin(), columns.end(), "id");
    const auto status = std::find(columns.begin(), columns.end(), "status");
    // A sweep table is told by 'id' as its first column and a 'status' after it. With no columns
    // at all id equals begin() too, but status is then end(), so the test fails.
    const bool sweep_table = id == columns.begin() && status != columns.end();
    const auto counters = counter_columns();
    const auto prc = prc_columns(), entrainment = entrainment_columns();
    const auto& clock = analysis::figure_columns();
    const ClockFigure all[] = {ClockFigure::period, ClockFigure::phase, ClockFigure::amplitude};
    const auto sensitivity = sensitivity_columns(all);
    for (std::size_t i = 0; i < columns.size(); ++i) {
        const std::string& name = columns[i];
        auto& type = types[i];
        if (sweep_table) {
            const auto at = columns.begin() + static_cast<std::ptrdiff_t>(i);
            if (at == id || at == status || name == "warnings") {
                type = CellType::text;
                continue;
            }
            // What stands between id and status is a number by its position alone, whatever its
            // name, except for 'warnings', taken above.
            if (at < status) {
                type = CellType::number;
                continue;
            }
            if (std::find(counters.begin(), counters.end(), name) != counters.end()) {
                type = CellType::integer;
                continue;
            }
            if ((type = type_in(prc, name)) || (type = type_in(entrainment, name))) continue;
            const auto dot = name.rfind('.');
            // Only a name with two dots or more enters: in "a.b.period" the first dot is at 1 and
            // the last at 3, so "period" is looked up. With one dot the name goes on to the tables
            // below.
            if (dot != std::string::npos && name.find('.') < dot) {
                type = type_in(clock_figure_columns(), std::string_view(name).substr(dot + 1));
                continue;
            }
        }
        if (!(type = type_in(clock, name))) type = type_in(sensitivity, name);
    }
    return types;
}

} // namespace vess::sweep
