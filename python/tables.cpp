// Typed table columns handed to Python as arrays, built once per column.
#include "bindings.hpp"

#include <pybind11/stl.h>

namespace vess::python {

namespace {

// Values of one integer or flag column with their missing mask.
template <class T>
py::tuple masked_column(const std::vector<std::vector<Cell>>& rows, std::size_t c) {
    // New arrays hold uninitialised memory, so the loop has to write every element of both.
    py::array_t<T> values(static_cast<py::ssize_t>(rows.size()));
    py::array_t<bool> missing(static_cast<py::ssize_t>(rows.size()));
    auto v = values.template mutable_unchecked<1>();
    auto m = missing.mutable_unchecked<1>();
    for (std::size_t r = 0; r < rows.size(); ++r) {
        // A cell of any other type than T counts as missing too, not just an empty one.
        const auto* x = std::get_if<T>(&rows[r][c]);
        // Missing cells get 0 or false as filler: integer cells 4, empty, 7 give values 4, 0, 7
        // and mask false, true, false.
        v(static_cast<py::ssize_t>(r)) = x ? *x : T{};
        m(static_cast<py::ssize_t>(r)) = x == nullptr;
    }
    return py::make_tuple(values, missing);
}

} // namespace

// Turns row-wise cells into one sequence per column. Cell indexing is unchecked, so each row needs
// at least as many cells as there are columns. With no rows, every column still appears, with
// empty data.
py::list typed_columns(std::span<const Column> columns, const std::vector<std::vector<Cell>>& rows) {
    py::list out;
    for (std::size_t c = 0; c < columns.size(); ++c) {
        py::object data;
        switch (columns[c].type) {
        case CellType::number: {
            py::array_t<double> values(static_cast<py::ssize_t>(rows.size()));
            auto v = values.mutable_unchecked<1>();
            for (std::size_t r = 0; r < rows.size(); ++r)
                v(static_cast<py::ssize_t>(r)) = cell_number(rows[r][c]);
            data = values;
            break;
        }
        case CellType::integer: data = masked_column<std::int64_t>(rows, c); break;
        case CellType::flag: data = masked_column<bool>(rows, c); break;
        case CellType::text: {
            // Created at full length with unset slots, hence the assignment by index; appending
            // would leave those slots in front.
            py::list values(rows.size());
            for (std::size_t r = 0; r < rows.size(); ++r) values[r] = py::str(cell_text(rows[r][c]));
            data = values;
            break;
        }
        }
        out.append(py::make_tuple(columns[c].name, type_name(columns[c].type), data));
    }
    return out;
}

py::tuple table_object(const sweep::Table& table) {
    return py::make_tuple(table.comments, typed_columns(table.columns, table.rows));
}

} // namespace vess::python
