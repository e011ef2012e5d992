// Sweeps of a design, and what the Python layer needs to read their tables.
#include "bindings.hpp"

#include "runtime/error.hpp"
#include "sweep/design.hpp"
#include "sweep/experiments.hpp"
#include "sweep/sweep.hpp"
#include "sweep/table.hpp"

#include <pybind11/stl.h>
#include <pybind11/stl/filesystem.h>

#include <memory>

namespace vess::python {

using namespace pybind11::literals;

// Connects sweeps of a design to Python: a design goes in as columns, ids and one flat list of
// values, and the results come back as typed columns. sweep() rebuilds the design, runs it on the
// thread that interruptible() starts and gathers the rows in memory. PyProgress is called while
// that work runs without the interpreter lock; start() has to come first, since it sets the total
// and the clock that update() compares with.
void PyProgress::start(std::size_t total) {
    total_ = total;
    last_ = std::chrono::steady_clock::now();
    call(0, 0);
}

// Takes the interpreter lock only when 200 ms have passed since the last report, so frequent
// points cost little more than a clock reading. After a report at 0 ms, a point at 150 ms is
// dropped, and one at 230 ms is passed on and starts the next interval.
void PyProgress::update(std::size_t done, std::size_t failed) {
    // The last point is reported by finish(), once: a display ends its line there.
    if (done >= total_) return;
    const auto now = std::chrono::steady_clock::now();
    if (now - last_ < std::chrono::milliseconds(200)) return;
    last_ = now;
    call(done, failed);
}

// The lock is taken outside the try block, so it is still held while a Python exception is caught
// and rethrown.
void PyProgress::call(std::size_t done, std::size_t failed) {
    py::gil_scoped_acquire hold;
    try {
        if (PyErr_CheckSignals() != 0) throw py::error_already_set();
        if (!callback_.is_none()) callback_(done, failed, total_);
    } catch (...) {
        // The points still running stop at their next step.
        if (cancel_) *cancel_ = true;
        throw;
    }
}

void bind_sweep(py::module_& m) {
    // A design file read as vessimor-sweep reads it: (columns, ids, values).
    m.def(
        "read_design",
        [](const std::filesystem::path& path, const Description& base) {
            sweep::Design d = [&] {
                py::gil_scoped_release release;
                return sweep::read_design(path, base);
            }();
            return py::make_tuple(d.columns, d.ids, d.values);
        },
        "path"_a, "base"_a);

    m.def(
        "sweep",
        [](const Description& base, std::vector<std::string> columns, std::vector<std::string> ids,
           const std::vector<double>& values, double reltol, double abstol, double maxstep,
           std::size_t threads, std::vector<std::string> outputs, py::object progress, std::size_t max_steps,
           double timeout) {
            sweep::Design design;
            design.columns = std::move(columns);
            const std::size_t width = design.columns.size();
            if (values.size() != ids.size() * width) throw InternalError("sweep: design values do not fit");
            for (std::size_t p = 0; p < ids.size(); ++p)
                design.add_point(ids[p], std::span<const double>(values.data() + p * width, width), p + 1);
            sweep::MemoryTable sink;
            PyProgress reporter(std::move(progress));
            interruptible([&](std::atomic<bool>* cancel) {
                reporter.stop_on_failure(cancel);
                sweep::check_design(design, base);
                std::unique_ptr<sweep::PointAnalysis> analysis;
                sweep::SweepOptions options;
                options.run = run_options(reltol, abstol, maxstep, max_steps, timeout);
                options.run.cancel = cancel;
                options.threads = threads;
                if (!outputs.empty()) {
                    analysis = sweep::clock_analysis(base, outputs);
                    options.analysis = analysis.get();
                }
                return sweep::run_sweep(base, design, options, sink, &reporter);
            });
            return table_object(sink.table());
        },
        "base"_a, "columns"_a, "ids"_a, "values"_a, "reltol"_a, "abstol"_a, "maxstep"_a, "threads"_a,
        "outputs"_a, "progress"_a = py::none(), "max_steps"_a = sweep::kPointMaxSteps,
        "timeout"_a = sweep::kPointTimeout);

    // The declared types of a table file's columns by name ("text",
    // "number", "integer", "flag"; None for a column these programs do not
    // write).
    m.def("known_column_types", [](const std::vector<std::string>& columns) {
        py::list out;
        for (const auto& t : sweep::known_column_types(columns))
            out.append(t ? py::object(py::str(type_name(*t))) : py::object(py::none()));
        return out;
    });

    // Why a table's end line does not finish it (empty when it does), as
    // the programs' readers judge it: `lines` are the lines above the end
    // line but blank ones (comment lines, header row, rows), `ids` the
    // rows' first cells, `end` the end line without "# " at line `number`.
    m.def(
        "table_end_problem",
        [](const std::string& source, const std::vector<std::string>& lines,
           const std::vector<std::string>& ids, std::size_t number, const std::string& end) {
            sweep::EndCheck check;
            for (const auto& l : lines) check.line(l);
            for (const auto& id : ids) sweep::add_id(check.ids, id);
            check.rows = ids.size();
            return sweep::end_problem(source, number, end, check, true);
        },
        "source"_a, "lines"_a, "ids"_a, "number"_a, "end"_a);
    // The hash of a file's bytes that the tables' description-file lines give.
    m.def(
        "file_hash", [](const std::filesystem::path& path) { return sweep::file_hash(path); }, "path"_a);

    m.def("experiment_run_options", [] {
        const auto o = sweep::experiment_run_options();
        return py::dict("reltol"_a = o.reltol, "abstol"_a = o.abstol, "maxstep"_a = o.maxstep);
    });
    m.attr("point_max_steps") = sweep::kPointMaxSteps;
    m.attr("point_timeout") = sweep::kPointTimeout;
}

} // namespace vess::python
