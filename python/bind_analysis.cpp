// The clock analysis of one result.
#include "bindings.hpp"

#include "analysis/clock.hpp"
#include "analysis/results_folder.hpp"
#include "analysis/table.hpp"

#include <pybind11/stl/filesystem.h>

namespace vess::python {

using namespace pybind11::literals;

void bind_analysis(py::module_& m) {
    // Every check vessimor-clock makes of a finished run's folder (partial
    // and stale files, cut or non-finite values, times); raises InputError.
    m.def(
        "check_folder",
        [](const std::filesystem::path& folder, const Description* description) {
            analysis::FolderOptions o;
            o.warn = [](const std::string&) {}; // the reader of the folder issues them
            o.description = description;
            py::gil_scoped_release release;
            (void)analysis::read_folder(folder, o);
        },
        "folder"_a, "description"_a = py::none());

    // The clock figures of every recorded output and protocol phase, as the
    // typed columns of the clock command's table. The analysis runs without
    // the interpreter lock.
    m.def(
        "clock_table",
        [](const RunResult& r, double prominence) {
            analysis::Options options;
            options.markers.prominence = prominence;
            std::vector<std::vector<Cell>> rows;
            {
                py::gil_scoped_release release;
                for (const auto& f : analysis::analyse(r, options)) rows.push_back(analysis::figure_cells(f));
            }
            return typed_columns(analysis::figure_columns(), rows);
        },
        "result"_a, "prominence"_a = analysis::MarkerOptions{}.prominence);
}

} // namespace vess::python
