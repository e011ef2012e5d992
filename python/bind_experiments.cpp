// The clock experiments: phase response curve and entrainment range.
#include "bindings.hpp"

#include "sweep/entrainment.hpp"
#include "sweep/experiments.hpp"
#include "sweep/prc.hpp"
#include "sweep/sweep.hpp"

#include <pybind11/stl.h>

#include <optional>

namespace vess::python {

namespace {

using namespace pybind11::literals;

// Starts from the experiments' own defaults and replaces just the tolerances the caller gave. A
// None in Python arrives as an empty optional, so a call with reltol=1e-8 and the other two None
// changes reltol alone.
RunOptions experiment_options(std::optional<double> reltol, std::optional<double> abstol,
                              std::optional<double> maxstep) {
    RunOptions o = sweep::experiment_run_options();
    if (reltol) o.reltol = *reltol;
    if (abstol) o.abstol = *abstol;
    if (maxstep) o.maxstep = *maxstep;
    // The step and time limits are set last and have no argument in either binding, so a Python
    // caller cannot change them for an experiment.
    o.max_steps = sweep::kPointMaxSteps;
    o.timeout = sweep::kPointTimeout;
    return o;
}

// Runs the experiment `run(base, options, progress)` with the solver
// options and threads the caller gave, stopped by Ctrl-C and by the
// progress callback's exceptions.
template <class Options, class Run>
auto run_experiment(const Description& base, Options o, std::optional<double> reltol,
                    std::optional<double> abstol, std::optional<double> maxstep, std::size_t threads,
                    py::object progress, Run run) {
    // Replaces the whole run member, so a solver option a binding had put in `o.run` beforehand
    // would be lost here. Set such options through experiment_options instead.
    o.run = experiment_options(reltol, abstol, maxstep);
    o.threads = threads;
    // The reporter is a local of this frame and the lambda below holds it by reference, so it has
    // to be built before interruptible is called and stay alive until that returns.
    PyProgress reporter(std::move(progress));
    return interruptible([&](std::atomic<bool>* cancel) {
        // The reporter gets the same flag as the solver, before the run begins, so a callback that
        // fails at the first report can already stop the run.
        reporter.stop_on_failure(cancel);
        // The cancel flag is known just inside this lambda, so it goes into a copy and `o` never
        // carries a pointer that outlives the call.
        Options with_cancel = o;
        with_cancel.run.cancel = cancel;
        return run(base, with_cancel, &reporter);
    });
}

} // namespace

void bind_experiments(py::module_& m) {
    // pybind11 pairs the names in the list at the end with the lambda's parameters by position.
    // Many neighbours are plain doubles, so two swapped names would still compile and would
    // silently exchange values; change both lists together. `hours` stands after `progress`
    // because it has a default.
    m.def(
        "prc",
        [](const Description& base, std::string output, double entrain_cycles, double pulse_hours,
           std::optional<double> pulse_level, std::vector<double> ct, double dark_cycles, double window_from,
           double window_to, std::optional<double> reltol, std::optional<double> abstol,
           std::optional<double> maxstep, std::size_t threads, py::object progress,
           std::vector<double> hours) {
            sweep::PrcOptions o;
            o.hours = std::move(hours);
            o.output = std::move(output);
            o.entrain_cycles = entrain_cycles;
            o.pulse_hours = pulse_hours;
            o.pulse_level = pulse_level;
            o.ct = std::move(ct);
            o.dark_cycles = dark_cycles;
            o.window_from = window_from;
            o.window_to = window_to;
            // The options type of run_experiment is deduced from `o`, and run_prc is called with
            // the copy that holds the cancel flag. An exception leaves here before any result
            // object is made.
            const sweep::PrcResult r = run_experiment(base, o, reltol, abstol, maxstep, threads,
                                                      std::move(progress), sweep::run_prc);
            py::dict info("period_h"_a = r.period_h, "release_h"_a = r.release_h, "ct0_h"_a = r.ct0_h,
                          "winding"_a = r.winding, "resetting_type"_a = r.resetting_type,
                          "resetting"_a = sweep::resetting_text(r), "damped"_a = r.damped);
            return py::make_tuple(table_object(r.table), info);
        },
        "base"_a, "output"_a, "entrain_cycles"_a, "pulse_hours"_a, "pulse_level"_a, "ct"_a, "dark_cycles"_a,
        "window_from"_a, "window_to"_a, "reltol"_a, "abstol"_a, "maxstep"_a, "threads"_a,
        "progress"_a = py::none(), "hours"_a = std::vector<double>{});

    // Follows the same path as prc: fill the options, run through run_experiment, return a pair of
    // table and info dict. The same rule holds for the order of the argument names.
    m.def(
        "entrainment",
        [](const Description& base, std::string output, std::string periods, std::string levels,
           std::string photoperiods, double cycles, double max_cycles, double judge_cycles,
           double period_tolerance_h, double phase_tolerance_h, std::optional<double> reltol,
           std::optional<double> abstol, std::optional<double> maxstep, std::size_t threads,
           py::object progress, bool orbit_verdict) {
            sweep::EntrainmentOptions o;
            o.orbit_verdict = orbit_verdict;
            o.output = std::move(output);
            // The three axes arrive as text and are handed on unparsed, unlike `ct` and `hours` in
            // prc, which arrive as lists of numbers.
            o.periods = std::move(periods);
            o.levels = std::move(levels);
            o.photoperiods = std::move(photoperiods);
            o.cycles = cycles;
            o.max_cycles = max_cycles;
            o.judge_cycles = judge_cycles;
            o.period_tolerance_h = period_tolerance_h;
            o.phase_tolerance_h = phase_tolerance_h;
            const sweep::EntrainmentResult r = run_experiment(base, o, reltol, abstol, maxstep, threads,
                                                              std::move(progress), sweep::run_entrainment);
            py::dict info("free_running_h"_a = r.free_running_h, "damped"_a = r.damped);
            return py::make_tuple(table_object(r.table), info);
        },
        "base"_a, "output"_a, "periods"_a, "levels"_a, "photoperiods"_a, "cycles"_a, "max_cycles"_a,
        "judge_cycles"_a, "period_tolerance_h"_a, "phase_tolerance_h"_a, "reltol"_a, "abstol"_a, "maxstep"_a,
        "threads"_a, "progress"_a = py::none(), "orbit_verdict"_a = true);
}

} // namespace vess::python
