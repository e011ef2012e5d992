#pragma once
// The clock figures as tables: a readable one for the terminal, a
// tab-separated one with a header row, and JSON. A figure that cannot be
// had is an empty cell (JSON: null).
#include "analysis/clock.hpp"
#include "runtime/cell.hpp"

#include <nlohmann/json.hpp>
#include <ostream>
#include <string>
#include <vector>

namespace vess::analysis {

// The columns of the tab-separated table, in order, with their types.
const std::vector<Column>& figure_columns();
// One row of typed cells, matching figure_columns() (empty where a figure
// cannot be had).
std::vector<Cell> figure_cells(const Figures& f);

void write_tsv(std::ostream& out, const std::vector<Figures>& figures);
nlohmann::ordered_json figures_json(const std::vector<Figures>& figures);
void write_readable(std::ostream& out, const std::vector<Figures>& figures);

} // namespace vess::analysis
