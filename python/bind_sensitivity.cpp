// _vessimor.sensitivity: the control coefficients of the clock figures for
// the Python package (vessimor/experiments.py builds the DataFrame).
#include "bindings.hpp"

#include "sweep/prc.hpp"
#include "sweep/sensitivity.hpp"

#include <pybind11/stl.h>

#include <optional>
#include <string>
#include <vector>

namespace vess::python {

using namespace pybind11::literals;

// Turns Python keyword arguments into the sweep library's option structs, runs the computation
// without the interpreter lock and returns a pair: the table as typed columns and a dict of scalar
// results. Tolerances passed as None keep the values the structs start with. The sensitivity run
// goes through interruptible and reports progress, while iprc runs on the calling thread and takes
// no callback.
void bind_sensitivity(py::module_& m) {
    m.def(
        "sensitivity",
        [](const Description& base, const std::vector<std::string>& figures, std::vector<std::string> params,
           double step, std::string output, double entrain_cycles, double window_from, double window_to,
           std::optional<double> reltol, std::optional<double> abstol, std::optional<double> maxstep,
           std::size_t threads, std::string method, py::object progress) {
            sweep::SensitivityOptions o;
            o.method = method.empty() ? sweep::SensitivityMethod::automatic : sweep::parse_sensitivity_method(method);
            // Cleared first so that the caller's figures replace any defaults rather than add to
            // them; an empty list leaves none.
            o.figures.clear();
            for (const auto& f : figures) o.figures.push_back(sweep::parse_clock_figure(f));
            o.params = std::move(params);
            o.step = step;
            o.protocol.output = std::move(output);
            o.protocol.entrain_cycles = entrain_cycles;
            o.protocol.window_from = window_from;
            o.protocol.window_to = window_to;
            if (reltol) o.protocol.run.reltol = *reltol;
            if (abstol) o.protocol.run.abstol = *abstol;
            if (maxstep) o.protocol.run.maxstep = *maxstep;
            o.threads = threads;
            // Built while the calling thread still holds the interpreter lock, and declared
            // outside the lambda so that it outlives the worker thread that calls it.
            PyProgress reporter(std::move(progress));
            const sweep::SensitivityResult r = interruptible([&](std::atomic<bool>* cancel) {
                // The flag lives inside interruptible, so it can only be connected here. Ctrl-C
                // and a raising callback then set the same flag.
                reporter.stop_on_failure(cancel);
                // A copy, because the cancel pointer is valid only until interruptible returns and
                // must not stay behind in the shared options.
                auto with_cancel = o;
                with_cancel.protocol.run.cancel = cancel;
                return sweep::run_sensitivity(base, with_cancel, &reporter);
            });
            // Reports the method the result carries, so a caller who left the choice automatic
            // learns which one ran.
            py::dict info("method"_a = r.method == sweep::SensitivityMethod::orbit ? "orbit" : "differences",
                          "period_h"_a = r.base.period_h, "phase_h"_a = r.base.phase_h,
                          "relative_amplitude"_a = r.base.relative_amplitude, "period_C_sum"_a = r.period_sum,
                          "noise"_a = py::dict("period_h"_a = r.noise.period_h, "phase_h"_a = r.noise.phase_h,
                                               "relative_amplitude"_a = r.noise.relative_amplitude));
            return py::make_tuple(table_object(r.table), info);
        },
        "base"_a, "figures"_a, "params"_a, "step"_a, "output"_a, "entrain_cycles"_a, "window_from"_a,
        "window_to"_a, "reltol"_a, "abstol"_a, "maxstep"_a, "threads"_a, "method"_a = "", "progress"_a = py::none());

    m.def(
        "iprc",
        [](const Description& base, std::string output, std::vector<double> ct, double entrain_cycles,
           double dark_cycles, std::optional<double> reltol, std::optional<double> abstol,
           std::optional<double> maxstep) {
            sweep::PrcOptions o;
            o.output = std::move(output);
            o.ct = std::move(ct);
            o.entrain_cycles = entrain_cycles;
            o.dark_cycles = dark_cycles;
            if (reltol) o.run.reltol = *reltol;
            if (abstol) o.run.abstol = *abstol;
            if (maxstep) o.run.maxstep = *maxstep;
            // The lock is taken back when this lambda ends, by return or by exception, before any
            // Python object is built below.
            const sweep::IprcResult r = [&] {
                py::gil_scoped_release release;
                return sweep::run_iprc(base, o);
            }();
            py::dict info("period_h"_a = r.period_h, "control_period_h"_a = r.control_period_h,
                          "ct0_h"_a = r.ct0_h);
            return py::make_tuple(table_object(r.table), info);
        },
        "base"_a, "output"_a, "ct"_a, "entrain_cycles"_a, "dark_cycles"_a, "reltol"_a, "abstol"_a, "maxstep"_a);
}

} // namespace vess::python
