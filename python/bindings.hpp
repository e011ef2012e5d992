#pragma once
// The pieces of the extension module _vessimor: one binding function per
// area, each adding its classes and functions to the module, and what
// several of them share.
#include "driver/api.hpp"
#include "runtime/cell.hpp"
#include "sweep/progress.hpp"
#include "sweep/table.hpp"

#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include <atomic>
#include <chrono>
#include <future>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

namespace vess::python {

namespace py = pybind11;

// The exception types (RunError, InputError, SolverError, InternalError).
void bind_errors(py::module_& m);
// Description, load(), RunResult, run(), write_results(), read_results(),
// time_native_run().
void bind_run(py::module_& m);
// clock_table(): the clock figures of a result.
void bind_analysis(py::module_& m);
// Schedule, light_intervals(): the light schedule and a record's intervals.
void bind_schedule(py::module_& m);
// sweep(), known_column_types(), experiment_run_options().
void bind_sweep(py::module_& m);
// prc(), entrainment().
void bind_experiments(py::module_& m);
// fit(), write_description_folder(), fit_run_options().
void bind_fit(py::module_& m);
// sensitivity().
void bind_sensitivity(py::module_& m);
// bifurcation(): branches of equilibria, cycles and forced orbits.
void bind_orbit(py::module_& m);
// Model (the equations as functions), write_sbml().
void bind_model(py::module_& m);
// Gives every class of `m` that has no pickling of its own a __reduce_ex__
// that raises TypeError for every protocol (protocols 0 and 1 would
// otherwise rebuild it through object.__new__, which aborts the
// interpreter for a pybind11 instance). Called once every class is bound.
void refuse_pickle_without_state(py::module_& m);

std::vector<Override> to_overrides(const std::vector<std::pair<std::string, double>>& pairs);
RunOptions run_options(double reltol, double abstol, double maxstep, std::size_t max_steps = 0,
                       double timeout = 0.0);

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
        } catch (...) {} // the run's own stop
        throw *interrupt;
    }
    return future.get();
}

// Typed columns as Python takes them: a list of (name, type, data), type
// one of "text", "number", "integer", "flag", data a float64 array (NaN
// where empty) for a number, (int64 array, missing mask) for an integer,
// (bool array, missing mask) for a flag, a list of str ("" where empty)
// for a text. Needs the interpreter lock.
py::list typed_columns(std::span<const Column> columns, const std::vector<std::vector<Cell>>& rows);
// A sweep table as (comment lines, typed columns).
py::tuple table_object(const sweep::Table& table);

// A sweep's progress as seen from Python, called on the thread that runs the
// sweep (the one that released the interpreter lock). A few times a second
// it takes the lock back, to notice Ctrl-C (a KeyboardInterrupt stops the
// sweep: the exception leaves run_sweep, which stops its workers) and to
// call the caller's `callback(done, failed, total)`, whose exceptions stop
// the sweep the same way.
class PyProgress : public sweep::Progress {
public:
    explicit PyProgress(py::object callback) : callback_(std::move(callback)) {}
    // The flag of the runs to stop when the callback raises.
    void stop_on_failure(std::atomic<bool>* cancel) { cancel_ = cancel; }
    void start(std::size_t total) override;
    void update(std::size_t done, std::size_t failed) override;
    void finish(std::size_t done, std::size_t failed) override { call(done, failed); }

private:
    void call(std::size_t done, std::size_t failed);

    py::object callback_;
    std::atomic<bool>* cancel_ = nullptr;
    std::size_t total_ = 0;
    std::chrono::steady_clock::time_point last_;
};

} // namespace vess::python
