// _vessimor.sensitivity: the control coefficients of the clock figures for
// the Python package (vessimor/experiments.py builds the DataFrame).
#include "driver/api.hpp"
#include "runtime/error.hpp"

#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#ifdef VESS_HAVE_SWEEP
#include "sweep/experiments.hpp"
#include "sweep/progress.hpp"
#include "sweep/sensitivity.hpp"
#endif

#include <chrono>
#include <optional>
#include <string>
#include <vector>

namespace py = pybind11;
using namespace pybind11::literals;

#ifdef VESS_HAVE_SWEEP
namespace {

// Progress for Python: a few times a second the interpreter lock is taken
// back, to notice Ctrl-C and call `callback(done, failed, total)`; either
// exception stops the sweep.
class SensitivityProgress : public vess::sweep::Progress {
public:
    explicit SensitivityProgress(py::object callback) : callback_(std::move(callback)) {}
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

} // namespace
#endif

void bind_sensitivity(py::module_& m) {
#ifdef VESS_HAVE_SWEEP
    m.def(
        "sensitivity",
        [](const vess::Description& base, const std::vector<std::string>& figures, std::vector<std::string> params,
           double step, std::string output, double entrain_cycles, double window_from, double window_to,
           std::optional<double> reltol, std::optional<double> abstol, std::optional<double> maxstep,
           std::size_t threads, py::object progress) {
            vess::sweep::SensitivityOptions o;
            o.figures.clear();
            for (const auto& f : figures) o.figures.push_back(vess::sweep::parse_clock_figure(f));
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
            vess::sweep::SensitivityResult r;
            SensitivityProgress reporter(std::move(progress));
            {
                py::gil_scoped_release release;
                r = vess::sweep::run_sensitivity(base, o, &reporter);
            }
            py::dict info("period_h"_a = r.base.period_h, "phase_h"_a = r.base.phase_h,
                          "relative_amplitude"_a = r.base.relative_amplitude, "period_C_sum"_a = r.period_sum,
                          "noise"_a = py::dict("period_h"_a = r.noise.period_h, "phase_h"_a = r.noise.phase_h,
                                               "relative_amplitude"_a = r.noise.relative_amplitude));
            return py::make_tuple(py::make_tuple(r.table.comments, r.table.columns, r.table.rows), info);
        },
        "base"_a, "figures"_a, "params"_a, "step"_a, "output"_a, "entrain_cycles"_a, "window_from"_a,
        "window_to"_a, "reltol"_a, "abstol"_a, "maxstep"_a, "threads"_a, "progress"_a = py::none());
#else
    (void)m;
#endif
}
