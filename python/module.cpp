// _vessimor: the in-process API as a Python extension. A thin layer: the
// description and the run result are the C++ objects themselves; the record's
// columns are handed out as read-only NumPy views whose base is the result,
// so nothing is copied and the result lives as long as any view of it. The
// pandas tables are built on top in vessimor/_model.py.
#include "driver/api.hpp"
#include "runtime/error.hpp"

#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>
#include <pybind11/stl/filesystem.h>

#ifdef VESS_HAVE_ANALYSIS
#include "analysis/clock.hpp"
#include "analysis/results_folder.hpp"
#include "analysis/table.hpp"
#endif
#ifdef VESS_HAVE_SWEEP
#include "sweep/design.hpp"
#include "sweep/entrainment.hpp"
#include "sweep/experiments.hpp"
#include "sweep/prc.hpp"
#include "sweep/sweep.hpp"
#include "sweep/table.hpp"
#endif

#include <atomic>
#include <chrono>
#include <cstddef>
#include <future>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace py = pybind11;
using namespace pybind11::literals;

namespace {

// A read-only 1-D view of `values`, kept alive by `owner`.
py::array view(std::span<const double> values, py::handle owner) {
    py::array a;
    if (values.empty())
        a = py::array_t<double>(0);
    else
        a = py::array(py::dtype::of<double>(), {values.size()}, {sizeof(double)}, values.data(), owner);
    a.attr("flags").attr("writeable") = false;
    return a;
}

// Peaks or troughs as a read-only n x 2 view (time, value), kept alive by
// `owner`: a turning point is two doubles side by side.
py::array turning_view(const vess::TurningPoints& points, py::handle owner) {
    static_assert(sizeof(vess::TurningPoint) == 2 * sizeof(double));
    py::array a;
    if (points.empty())
        a = py::array_t<double>(std::vector<py::ssize_t>{0, 2});
    else
        a = py::array(py::dtype::of<double>(), {points.size(), std::size_t{2}},
                      {sizeof(vess::TurningPoint), sizeof(double)}, &points.front().time, owner);
    a.attr("flags").attr("writeable") = false;
    return a;
}

py::array copy_of(const std::vector<double>& values) {
    py::array_t<double> a(values.size());
    std::copy(values.begin(), values.end(), a.mutable_data());
    return a;
}

std::vector<vess::Override> to_overrides(const std::vector<std::pair<std::string, double>>& pairs) {
    std::vector<vess::Override> out;
    out.reserve(pairs.size());
    for (const auto& [name, value] : pairs) out.push_back({name, value});
    return out;
}

vess::RunOptions run_options(double reltol, double abstol, double maxstep, std::size_t max_steps = 0,
                             double timeout = 0.0) {
    vess::RunOptions o;
    o.reltol = reltol;
    o.abstol = abstol;
    o.maxstep = maxstep;
    o.max_steps = max_steps;
    o.timeout = timeout;
    return o;
}

// Runs `work(cancel)` on a thread of its own while the calling thread,
// without the interpreter lock, looks for Ctrl-C every 50 ms: on one it
// sets the cancel flag, which the runs check between solver steps, waits
// for the work to stop and raises the KeyboardInterrupt. (Python handles
// signals on its main thread only, and only when it runs, so the check
// cannot be left to the work itself.)
template <class Work>
auto interruptible(Work work) {
    std::atomic<bool> cancel{false};
    auto future = std::async(std::launch::async, [&] { return work(&cancel); });
    std::optional<py::error_already_set> interrupt;
    {
        py::gil_scoped_release release;
        while (future.wait_for(std::chrono::milliseconds(50)) != std::future_status::ready) {
            py::gil_scoped_acquire hold;
            if (PyErr_CheckSignals() != 0) {
                interrupt.emplace();
                cancel = true;
                break;
            }
        }
        future.wait();
    }
    if (interrupt) {
        try {
            future.get();
        } catch (...) {
        } // the run's own stop
        throw *interrupt;
    }
    return future.get();
}

py::dict stats_dict(const vess::OdeStats& s) {
    return py::dict("accepted_steps"_a = s.accepted_steps, "failed_steps"_a = s.failed_steps,
                    "evaluations"_a = s.evaluations, "jacobians"_a = s.jacobians,
                    "lu_factorisations"_a = s.lu_factorisations);
}

// Pickled state of a description: every member, so that a copy in another
// process is the same description without reading any file again.
py::tuple description_state(const vess::Description& d) {
    py::list files;
    for (const auto& f : d.files) files.append(py::make_tuple(f.name, f.path.string(), f.from_search_path));
    std::vector<double> integration(d.integration.data(),
                                    d.integration.data() + d.integration.rows() * d.integration.cols());
    return py::make_tuple(1, d.folder.string(), files, d.states, d.parameters, d.environment, d.outputs,
                          d.vals_names, d.vals_values, d.vals_lines, d.selected,
                          py::make_tuple(d.integration.rows(), d.integration.cols(), integration),
                          d.initial_states, d.parameter_values, d.environment_values);
}

vess::Description description_from_state(const py::tuple& t) {
    if (t.size() != 15 || t[0].cast<int>() != 1)
        throw std::runtime_error("not a pickled vessimor description of this version");
    vess::Description d;
    d.folder = t[1].cast<std::string>();
    for (auto item : t[2].cast<py::list>()) {
        auto f = item.cast<py::tuple>();
        d.files.push_back({f[0].cast<std::string>(), f[1].cast<std::string>(), f[2].cast<bool>()});
    }
    d.states = t[3].cast<std::vector<std::string>>();
    d.parameters = t[4].cast<std::vector<std::string>>();
    d.environment = t[5].cast<std::vector<std::string>>();
    d.outputs = t[6].cast<std::vector<std::string>>();
    d.vals_names = t[7].cast<std::vector<std::string>>();
    d.vals_values = t[8].cast<std::vector<double>>();
    d.vals_lines = t[9].cast<std::vector<std::size_t>>();
    d.selected = t[10].cast<std::vector<std::size_t>>();
    auto m = t[11].cast<py::tuple>();
    const auto rows = m[0].cast<std::size_t>(), cols = m[1].cast<std::size_t>();
    const auto values = m[2].cast<std::vector<double>>();
    if (values.size() != rows * cols) throw std::runtime_error("pickled integration matrix has the wrong size");
    d.integration = vess::Matrix(rows, cols);
    std::copy(values.begin(), values.end(), d.integration.data());
    d.initial_states = t[12].cast<std::vector<double>>();
    d.parameter_values = t[13].cast<std::vector<double>>();
    d.environment_values = t[14].cast<std::vector<double>>();
    return d;
}

#ifdef VESS_HAVE_SWEEP
// A sweep table as (comments, columns, rows of cells), cells as text: the
// Python layer turns the numeric columns into numbers.
py::tuple table_tuple(const vess::sweep::Table& t) {
    return py::make_tuple(t.comments, t.columns, t.rows);
}

vess::RunOptions experiment_options(std::optional<double> reltol, std::optional<double> abstol,
                                    std::optional<double> maxstep) {
    vess::RunOptions o = vess::sweep::experiment_run_options();
    if (reltol) o.reltol = *reltol;
    if (abstol) o.abstol = *abstol;
    if (maxstep) o.maxstep = *maxstep;
    return o;
}

// A sweep's progress as seen from Python, called on the thread that runs the
// sweep (the one that released the interpreter lock). A few times a second
// it takes the lock back, to notice Ctrl-C (a KeyboardInterrupt stops the
// sweep: the exception leaves run_sweep, which stops its workers) and to
// call the caller's `callback(done, failed, total)`, whose exceptions stop
// the sweep the same way.
class PyProgress : public vess::sweep::Progress {
public:
    explicit PyProgress(py::object callback) : callback_(std::move(callback)) {}
    // The flag of the runs to stop when the callback raises.
    void stop_on_failure(std::atomic<bool>* cancel) { cancel_ = cancel; }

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
        try {
            if (PyErr_CheckSignals() != 0) throw py::error_already_set();
            if (!callback_.is_none()) callback_(done, failed, total_);
        } catch (...) {
            // The points still running stop at their next step.
            if (cancel_) *cancel_ = true;
            throw;
        }
    }

    py::object callback_;
    std::atomic<bool>* cancel_ = nullptr;
    std::size_t total_ = 0;
    std::chrono::steady_clock::time_point last_;
};
#endif

} // namespace

PYBIND11_MODULE(_vessimor, m) {
    m.doc() = "vessimor's in-process API (use the `vessimor` package rather than this module)";

    // Three kinds of failure, as in C++: bad input and solver failures are
    // both RunError (a sweep records them and goes on); an internal fault is
    // apart, so that code catching RunError does not swallow a bug.
    static py::exception<vess::RuntimeError> run_error(m, "RunError", PyExc_RuntimeError);
    static py::exception<vess::InputError> input_error(m, "InputError", run_error.ptr());
    static py::exception<vess::SolverError> solver_error(m, "SolverError", run_error.ptr());
    static py::exception<vess::BudgetError> budget_error(m, "BudgetError", run_error.ptr());
    static py::exception<vess::InternalError> internal_error(m, "InternalError", PyExc_Exception);
    // Tried last registered first: the most derived types come last.
    py::register_exception_translator([](std::exception_ptr p) {
        try {
            if (p) std::rethrow_exception(p);
        } catch (const vess::InternalError& e) {
            internal_error(e.what());
        } catch (const vess::InputError& e) {
            input_error(e.what());
        } catch (const vess::SolverError& e) {
            solver_error(e.what());
        } catch (const vess::BudgetError& e) {
            budget_error(e.what());
        } catch (const vess::RuntimeError& e) {
            run_error(e.what());
        }
    });

    py::class_<vess::Description>(m, "Description")
        .def_property_readonly("folder", [](const vess::Description& d) { return d.folder.string(); })
        .def_property_readonly("files",
                               [](const vess::Description& d) {
                                   py::list out;
                                   for (const auto& f : d.files)
                                       out.append(py::make_tuple(f.name, f.path.string(), f.from_search_path));
                                   return out;
                               })
        .def_readonly("states", &vess::Description::states)
        .def_readonly("parameters", &vess::Description::parameters)
        .def_readonly("environment", &vess::Description::environment)
        .def_readonly("outputs", &vess::Description::outputs)
        .def_readonly("selected", &vess::Description::selected)
        .def_readonly("initial_states", &vess::Description::initial_states)
        .def_readonly("parameter_values", &vess::Description::parameter_values)
        .def_readonly("environment_values", &vess::Description::environment_values)
        .def_property_readonly("vals",
                               [](const vess::Description& d) {
                                   py::list out;
                                   for (std::size_t i = 0; i < d.vals_names.size(); ++i)
                                       out.append(py::make_tuple(d.vals_names[i], d.vals_values[i],
                                                                 i < d.vals_lines.size() ? d.vals_lines[i] : 0));
                                   return out;
                               })
        .def_property_readonly("integration",
                               [](const vess::Description& d) {
                                   const auto& a = d.integration;
                                   py::array_t<double> out({a.rows(), a.cols()});
                                   auto w = out.mutable_unchecked<2>();
                                   for (std::size_t r = 0; r < a.rows(); ++r)
                                       for (std::size_t c = 0; c < a.cols(); ++c) w(r, c) = a(r + 1, c + 1);
                                   return out;
                               })
        .def("find",
             [](const vess::Description& d, const std::string& name) {
                 py::list out;
                 for (const auto& t : d.find(name)) {
                     const char* kind = t.kind == vess::Description::Kind::state       ? "state"
                                        : t.kind == vess::Description::Kind::parameter ? "parameter"
                                                                                       : "environment";
                     out.append(py::make_tuple(kind, t.index));
                 }
                 return out;
             })
        .def("nearest", &vess::Description::nearest)
        .def(py::pickle([](const vess::Description& d) { return description_state(d); },
                        [](const py::tuple& t) { return description_from_state(t); }))
        // Every pickle protocol, 0 and 1 included, rebuilds through the state
        // tuple (the default reduction of those protocols cannot make a
        // pybind11 instance and aborted the interpreter).
        .def("__reduce_ex__", [](py::object self, int) {
            return py::make_tuple(py::module_::import("copyreg").attr("__newobj__"),
                                  py::make_tuple(py::type::of(self)),
                                  description_state(self.cast<const vess::Description&>()));
        });

    // The warnings of a load are collected and returned with the description:
    // the Python layer issues them with warnings.warn, where a filter that
    // turns warnings into errors cannot throw through the reader.
    m.def(
        "load",
        [](const std::filesystem::path& folder, std::optional<std::filesystem::path> search_path) {
            std::vector<std::string> warnings;
            vess::LoadOptions options;
            options.warn = [&warnings](const std::string& line) { warnings.push_back(line); };
            options.search_path = std::move(search_path);
            vess::Description d;
            {
                py::gil_scoped_release release;
                d = vess::load_description(folder, options);
            }
            return py::make_tuple(std::move(d), warnings);
        },
        "folder"_a, "search_path"_a = py::none());

    py::class_<vess::RunResult>(m, "RunResult")
        .def_property_readonly("rows", &vess::RunResult::rows)
        .def_property_readonly("time", [](py::object self) { return view(self.cast<const vess::RunResult&>().time(), self); })
        .def_property_readonly("light",
                               [](py::object self) { return view(self.cast<const vess::RunResult&>().light(), self); })
        .def("output", [](py::object self, std::size_t k) { return view(self.cast<const vess::RunResult&>().output(k), self); })
        .def("peaks",
             [](py::object self, std::size_t k) { return turning_view(self.cast<const vess::RunResult&>().peaks(k), self); })
        .def("troughs",
             [](py::object self, std::size_t k) { return turning_view(self.cast<const vess::RunResult&>().troughs(k), self); })
        .def("light_integrals", [](const vess::RunResult& r, std::size_t i) { return copy_of(r.light_integrals(i)); })
        .def("dark_integrals", [](const vess::RunResult& r, std::size_t i) { return copy_of(r.dark_integrals(i)); })
        .def("integrated", &vess::RunResult::integrated)
        .def_property_readonly("selected", &vess::RunResult::selected)
        .def_property_readonly("stats", [](const vess::RunResult& r) { return stats_dict(r.stats()); })
        .def_property_readonly("output_names", &vess::RunResult::output_names)
        .def_property_readonly("state_names", &vess::RunResult::state_names)
        .def_property_readonly("environment_names", &vess::RunResult::environment_names)
        .def_property_readonly("environment_values", &vess::RunResult::environment_values)
        .def_property_readonly("parameter_values", &vess::RunResult::parameter_values)
        .def_property_readonly("initial_states", &vess::RunResult::initial_states)
        .def_property_readonly("tmax", &vess::RunResult::tmax)
        .def_property_readonly("warnings", &vess::RunResult::warnings)
        .def_property_readonly("negative_state", [](const vess::RunResult& r) -> py::object {
            if (!r.negative_state()) return py::none();
            const auto& n = *r.negative_state();
            return py::make_tuple(n.time, n.state, n.value);
        });

    m.def(
        "run",
        [](const vess::Description& d, const std::vector<std::pair<std::string, double>>& overrides, double reltol,
           double abstol, double maxstep, std::size_t max_steps, double timeout) {
            const auto o = to_overrides(overrides);
            auto options = run_options(reltol, abstol, maxstep, max_steps, timeout);
            // The warnings are kept in the result; the Python layer issues them.
            options.warn = {};
            return interruptible([&](std::atomic<bool>* cancel) {
                auto with_cancel = options;
                with_cancel.cancel = cancel;
                return vess::run(d, o, with_cancel);
            });
        },
        "description"_a, "overrides"_a = std::vector<std::pair<std::string, double>>{}, "reltol"_a = 0.01,
        "abstol"_a = 0.001, "maxstep"_a = 1.0, "max_steps"_a = 0, "timeout"_a = 0.0);

    m.def(
        "write_results",
        [](const vess::RunResult& r, const std::filesystem::path& folder) {
            py::gil_scoped_release release;
            vess::write_results(r, folder);
        },
        "result"_a, "folder"_a);

    m.def(
        "read_results",
        [](const vess::Description& d, const std::filesystem::path& folder) {
            py::gil_scoped_release release;
            return vess::read_results(d, folder);
        },
        "description"_a, "folder"_a);

#ifdef VESS_HAVE_ANALYSIS
    // Every check vessimor-clock makes of a finished run's folder (partial
    // and stale files, cut or non-finite values, times); raises InputError.
    m.def(
        "check_folder",
        [](const std::filesystem::path& folder, const vess::Description* description) {
            vess::analysis::FolderOptions o;
            o.warn = [](const std::string&) {}; // the reader of the folder issues them
            o.description = description;
            py::gil_scoped_release release;
            (void)vess::analysis::read_folder(folder, o);
        },
        "folder"_a, "description"_a = py::none());
#endif
#ifdef VESS_HAVE_ANALYSIS
    // The clock figures of every recorded output and protocol phase, as the
    // columns and cells of the clock command's table.
    m.def(
        "clock_table",
        [](const vess::RunResult& r, double prominence) {
            vess::analysis::Options options;
            options.markers.prominence = prominence;
            std::vector<std::vector<std::string>> rows;
            {
                py::gil_scoped_release release;
                for (const auto& f : vess::analysis::analyse(r, options)) rows.push_back(vess::analysis::figure_cells(f));
            }
            return py::make_tuple(vess::analysis::figure_columns(), rows);
        },
        "result"_a, "prominence"_a = vess::analysis::MarkerOptions{}.prominence);
    m.attr("have_analysis") = true;
#else
    m.attr("have_analysis") = false;
#endif

#ifdef VESS_HAVE_SWEEP
    // A design file read as vessimor-sweep reads it: (columns, ids, values).
    m.def(
        "read_design",
        [](const std::filesystem::path& path, const vess::Description& base) {
            vess::sweep::Design d = [&] {
                py::gil_scoped_release release;
                return vess::sweep::read_design(path, base);
            }();
            return py::make_tuple(d.columns, d.ids, d.values);
        },
        "path"_a, "base"_a);

    m.def(
        "sweep",
        [](const vess::Description& base, std::vector<std::string> columns, std::vector<std::string> ids,
           const std::vector<double>& values, double reltol, double abstol, double maxstep, std::size_t threads,
           std::vector<std::string> outputs, py::object progress, std::size_t max_steps, double timeout) {
            vess::sweep::Design design;
            design.columns = std::move(columns);
            const std::size_t width = design.columns.size();
            if (values.size() != ids.size() * width) throw vess::InternalError("sweep: design values do not fit");
            for (std::size_t p = 0; p < ids.size(); ++p)
                design.add_point(ids[p], std::span<const double>(values.data() + p * width, width), p + 1);
            vess::sweep::MemoryTable sink;
            PyProgress reporter(std::move(progress));
            interruptible([&](std::atomic<bool>* cancel) {
                reporter.stop_on_failure(cancel);
                vess::sweep::check_design(design, base);
                std::unique_ptr<vess::sweep::PointAnalysis> analysis;
                vess::sweep::SweepOptions options;
                options.run = run_options(reltol, abstol, maxstep, max_steps, timeout);
                options.run.cancel = cancel;
                options.threads = threads;
                if (!outputs.empty()) {
                    analysis = vess::sweep::clock_analysis(base, outputs);
                    options.analysis = analysis.get();
                }
                return vess::sweep::run_sweep(base, design, options, sink, &reporter);
            });
            return table_tuple(sink.table());
        },
        "base"_a, "columns"_a, "ids"_a, "values"_a, "reltol"_a, "abstol"_a, "maxstep"_a, "threads"_a,
        "outputs"_a, "progress"_a = py::none(), "max_steps"_a = vess::sweep::kPointMaxSteps,
        "timeout"_a = vess::sweep::kPointTimeout);

    m.def(
        "prc",
        [](const vess::Description& base, std::string output, double entrain_cycles, double pulse_hours,
           std::optional<double> pulse_level, std::vector<double> ct, double dark_cycles, double window_from,
           double window_to, std::optional<double> reltol, std::optional<double> abstol,
           std::optional<double> maxstep, std::size_t threads, py::object progress) {
            vess::sweep::PrcOptions o;
            o.output = std::move(output);
            o.entrain_cycles = entrain_cycles;
            o.pulse_hours = pulse_hours;
            o.pulse_level = pulse_level;
            o.ct = std::move(ct);
            o.dark_cycles = dark_cycles;
            o.window_from = window_from;
            o.window_to = window_to;
            o.run = experiment_options(reltol, abstol, maxstep);
            o.run.max_steps = vess::sweep::kPointMaxSteps;
            o.run.timeout = vess::sweep::kPointTimeout;
            o.threads = threads;
            PyProgress reporter(std::move(progress));
            const vess::sweep::PrcResult r = interruptible([&](std::atomic<bool>* cancel) {
                reporter.stop_on_failure(cancel);
                auto with_cancel = o;
                with_cancel.run.cancel = cancel;
                return vess::sweep::run_prc(base, with_cancel, &reporter);
            });
            py::dict info("period_h"_a = r.period_h, "release_h"_a = r.release_h, "ct0_h"_a = r.ct0_h,
                          "winding"_a = r.winding, "resetting_type"_a = r.resetting_type,
                          "resetting"_a = vess::sweep::resetting_text(r));
            return py::make_tuple(table_tuple(r.table), info);
        },
        "base"_a, "output"_a, "entrain_cycles"_a, "pulse_hours"_a, "pulse_level"_a, "ct"_a, "dark_cycles"_a,
        "window_from"_a, "window_to"_a, "reltol"_a, "abstol"_a, "maxstep"_a, "threads"_a,
        "progress"_a = py::none());

    m.def(
        "entrainment",
        [](const vess::Description& base, std::string output, std::string periods, std::string levels,
           std::string photoperiods, double cycles, double max_cycles, double judge_cycles,
           double period_tolerance_h, double phase_tolerance_h, std::optional<double> reltol, std::optional<double> abstol,
           std::optional<double> maxstep, std::size_t threads, py::object progress) {
            vess::sweep::EntrainmentOptions o;
            o.output = std::move(output);
            o.periods = std::move(periods);
            o.levels = std::move(levels);
            o.photoperiods = std::move(photoperiods);
            o.cycles = cycles;
            o.max_cycles = max_cycles;
            o.judge_cycles = judge_cycles;
            o.period_tolerance_h = period_tolerance_h;
            o.phase_tolerance_h = phase_tolerance_h;
            o.run = experiment_options(reltol, abstol, maxstep);
            o.run.max_steps = vess::sweep::kPointMaxSteps;
            o.run.timeout = vess::sweep::kPointTimeout;
            o.threads = threads;
            PyProgress reporter(std::move(progress));
            const vess::sweep::EntrainmentResult r = interruptible([&](std::atomic<bool>* cancel) {
                reporter.stop_on_failure(cancel);
                auto with_cancel = o;
                with_cancel.run.cancel = cancel;
                return vess::sweep::run_entrainment(base, with_cancel, &reporter);
            });
            py::dict info("free_running_h"_a = r.free_running_h);
            return py::make_tuple(table_tuple(r.table), info);
        },
        "base"_a, "output"_a, "periods"_a, "levels"_a, "photoperiods"_a, "cycles"_a, "max_cycles"_a,
        "judge_cycles"_a, "period_tolerance_h"_a, "phase_tolerance_h"_a, "reltol"_a, "abstol"_a, "maxstep"_a, "threads"_a,
        "progress"_a = py::none());

    m.def("experiment_run_options", [] {
        const auto o = vess::sweep::experiment_run_options();
        return py::dict("reltol"_a = o.reltol, "abstol"_a = o.abstol, "maxstep"_a = o.maxstep);
    });
    m.attr("have_sweep") = true;
    m.attr("point_max_steps") = vess::sweep::kPointMaxSteps;
    m.attr("point_timeout") = vess::sweep::kPointTimeout;
#else
    m.attr("have_sweep") = false;
#endif

    { void bind_fit(py::module_&); bind_fit(m); } // the fits: python/bind_fit.cpp
    { void bind_sensitivity(py::module_&); bind_sensitivity(m); } // python/bind_sensitivity.cpp

    // The same run timed in C++ alone, `repeats` times: the baseline the
    // Python benchmark compares simulate() against. Seconds per run.
    m.def(
        "time_native_run",
        [](const vess::Description& d, const std::vector<std::pair<std::string, double>>& overrides, double reltol,
           double abstol, double maxstep, int repeats) {
            const auto o = to_overrides(overrides);
            const auto options = run_options(reltol, abstol, maxstep);
            std::vector<double> seconds;
            py::gil_scoped_release release;
            for (int i = 0; i < repeats; ++i) {
                const auto start = std::chrono::steady_clock::now();
                vess::RunResult r = vess::run(d, o, options);
                const auto stop = std::chrono::steady_clock::now();
                seconds.push_back(std::chrono::duration<double>(stop - start).count());
            }
            return seconds;
        },
        "description"_a, "overrides"_a, "reltol"_a, "abstol"_a, "maxstep"_a, "repeats"_a);
}
