// _vessimor.fit: the fit layer for the Python package (vessimor/fit.py
// builds the tables and the result around it).
#include "driver/api.hpp"
#include "runtime/error.hpp"

#include <pybind11/pybind11.h>
#include <pybind11/stl.h>
#include <pybind11/stl/filesystem.h>

#ifdef VESS_HAVE_FIT
#include "fit/problem.hpp"
#include "fit/report.hpp"
#include "fit/starts.hpp"
#include "sweep/progress.hpp"
#include "sweep/table.hpp"
#endif

#include <algorithm>
#include <chrono>
#include <thread>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

namespace py = pybind11;
using namespace pybind11::literals;

#ifdef VESS_HAVE_FIT
namespace {

// Progress of the starts for Python: a few times a second the interpreter
// lock is taken back, to notice Ctrl-C and call `callback(done, failed,
// total)`; either exception stops the fit.
class StartsProgress : public vess::sweep::Progress {
public:
    explicit StartsProgress(py::object callback) : callback_(std::move(callback)) {}
    void start(std::size_t total) override {
        total_ = total;
        last_ = std::chrono::steady_clock::now();
        call(0, 0);
    }
    void update(std::size_t done, std::size_t failed) override {
        const auto now = std::chrono::steady_clock::now();
        if (now - last_ < std::chrono::milliseconds(200)) return;
        last_ = now;
        call(done, failed);
    }
    void finish(std::size_t done, std::size_t failed) override { call(done, failed); }

private:
    void call(std::size_t done, std::size_t failed) {
        py::gil_scoped_acquire hold;
        if (PyErr_CheckSignals() != 0) throw py::error_already_set();
        if (!callback_.is_none()) callback_(done, failed, total_);
    }
    py::object callback_;
    std::size_t total_ = 0;
    std::chrono::steady_clock::time_point last_;
};

py::tuple table_tuple(const vess::sweep::Table& t) { return py::make_tuple(t.comments, t.columns, t.rows); }

// An input given as (source, text, path): read from `path` when it is not
// empty, else parsed from `text` under the name `source`.
using Input = std::tuple<std::string, std::string, std::string>;

} // namespace
#endif

void bind_fit(py::module_& m) {
#ifdef VESS_HAVE_FIT
    m.def(
        "fit",
        [](const vess::Description& base, const std::vector<Input>& data, const std::vector<Input>& targets,
           const std::vector<std::string>& params, const std::vector<std::string>& scaled, std::size_t starts,
           std::uint64_t seed, double reltol, double abstol, double maxstep, std::size_t threads,
           std::size_t max_iterations, double function_tolerance, double parameter_tolerance,
           double difference_step, std::optional<std::string> profile, std::size_t profile_points,
           py::object progress) {
            vess::sweep::Table results, starts_table;
            std::string report;
            vess::Description best;
            StartsProgress reporter(std::move(progress));
            {
                py::gil_scoped_release release;
                vess::fit::Setup s;
                for (const auto& [source, text, path] : data)
                    s.data.push_back(path.empty() ? vess::fit::parse_data(text, source, base)
                                                  : vess::fit::read_data(path, base));
                for (const auto& [source, text, path] : targets) {
                    auto t = path.empty() ? vess::fit::parse_targets(text, source, base)
                                          : vess::fit::read_targets(path, base);
                    s.targets.insert(s.targets.end(), t.begin(), t.end());
                }
                s.params = vess::fit::parse_params(params, base);
                s.scaled = scaled;
                s.run = {reltol, abstol, maxstep};
                const vess::fit::Problem problem(base, std::move(s));
                if (profile) {
                    const auto& ps = problem.setup().params;
                    if (std::none_of(ps.begin(), ps.end(), [&](const vess::fit::Param& p) { return p.name == *profile; }))
                        throw vess::InputError("profile: " + vess::quote_input(*profile) + " is not one of the fitted names");
                }
                vess::fit::Control control;
                control.max_iterations = max_iterations;
                control.function_tolerance = function_tolerance;
                control.parameter_tolerance = parameter_tolerance;
                control.difference_step = difference_step;
                control.threads = threads ? threads : std::max(1u, std::thread::hardware_concurrency());
                vess::fit::StartsOptions so;
                so.starts = starts;
                so.seed = seed;
                so.threads = threads;
                vess::sweep::MemoryTable sink;
                vess::fit::run_starts(problem, control, so, sink, &reporter);
                starts_table = sink.table();
                const auto rows = vess::fit::best_first(vess::fit::read_start_rows(starts_table, problem));
                results = vess::fit::results_table(rows, problem, starts_table.comments);
                vess::fit::ReportOptions ro;
                ro.profile = profile;
                ro.profile_points = profile_points;
                report = vess::fit::make_report(problem, rows, control, ro).dump();
                best = vess::fit::with_values(base, problem.overrides(rows.front().outcome.values));
            }
            return py::make_tuple(table_tuple(results), report, std::move(best), table_tuple(starts_table));
        },
        "base"_a, "data"_a, "targets"_a, "params"_a, "scaled"_a, "starts"_a, "seed"_a, "reltol"_a, "abstol"_a,
        "maxstep"_a, "threads"_a, "max_iterations"_a, "function_tolerance"_a, "parameter_tolerance"_a,
        "difference_step"_a, "profile"_a, "profile_points"_a, "progress"_a = py::none());

    m.def(
        "write_description_folder",
        [](const vess::Description& base, const std::vector<std::pair<std::string, double>>& values,
           const std::filesystem::path& folder) {
            std::vector<vess::Override> o;
            for (const auto& [name, value] : values) o.push_back({name, value});
            py::gil_scoped_release release;
            vess::fit::write_description_folder(base, o, folder);
        },
        "base"_a, "values"_a, "folder"_a);

    m.def("fit_run_options", [] {
        const auto o = vess::fit::fit_run_options();
        return py::dict("reltol"_a = o.reltol, "abstol"_a = o.abstol, "maxstep"_a = o.maxstep);
    });
    m.attr("have_fit") = true;
#else
    m.attr("have_fit") = false;
#endif
}
