// The stiff solver on standard stiff test problems and on one run of the
// clock model as the program sets it up. Besides wall time, every case
// reports the work of one solve as counters: accepted and failed steps,
// model evaluations, Jacobians, LU factorisations, Newton iterations and
// evaluations per step. The clock model's run is the program's run through
// the in-process API (solver and observer, no files).
#include "driver/api.hpp"
#include "runtime/error.hpp"

#include <benchmark/benchmark.h>

#include <cmath>
#include <string>
#include <vector>

namespace {

using vess::ModelFunction;
using vess::OdeOptions;

void report(benchmark::State& state, const vess::OdeStats& s) {
    state.counters["steps"] = static_cast<double>(s.accepted_steps);
    state.counters["failed"] = static_cast<double>(s.failed_steps);
    state.counters["evals"] = static_cast<double>(s.evaluations);
    state.counters["jacobians"] = static_cast<double>(s.jacobians);
    state.counters["lus"] = static_cast<double>(s.lu_factorisations);
    state.counters["newton"] = static_cast<double>(s.newton_iterations);
    state.counters["evals_per_step"] =
        s.accepted_steps ? static_cast<double>(s.evaluations) / static_cast<double>(s.accepted_steps) : 0.0;
}

void solve(benchmark::State& state, const ModelFunction& f, std::array<double, 2> span,
           const std::vector<double>& y0, double rtol, double atol) {
    OdeOptions o;
    o.RelTol = rtol;
    o.AbsTol = atol;
    vess::OdeStats stats;
    for (auto _ : state) {
        vess::OdeSolution s = vess::ode15s(f, span, y0, o);
        benchmark::DoNotOptimize(s.y.data());
        stats = s.stats;
    }
    report(state, stats);
}

void BM_Robertson(benchmark::State& state) {
    const ModelFunction f = [](double, std::span<const double> y, std::span<double> d) {
        d[0] = -0.04 * y[0] + 1e4 * y[1] * y[2];
        d[2] = 3e7 * y[1] * y[1];
        d[1] = -d[0] - d[2];
    };
    const double rtol = std::pow(10.0, -static_cast<double>(state.range(0)));
    solve(state, f, {0.0, 4e5}, {1, 0, 0}, rtol, rtol * 1e-6);
}
BENCHMARK(BM_Robertson)->Arg(3)->Arg(6)->Unit(benchmark::kMicrosecond);

void BM_VanDerPol(benchmark::State& state) {
    const ModelFunction f = [](double, std::span<const double> y, std::span<double> d) {
        d[0] = y[1];
        d[1] = ((1 - y[0] * y[0]) * y[1] - y[0]) / 1e-6;
    };
    const double rtol = std::pow(10.0, -static_cast<double>(state.range(0)));
    solve(state, f, {0.0, 2.0}, {2, 0}, rtol, rtol);
}
BENCHMARK(BM_VanDerPol)->Arg(3)->Arg(6)->Unit(benchmark::kMicrosecond);

// The clock model from the bundled example description, with the
// program's own options (breakpoints included) and output function, but no
// result files written.
void BM_Tavrin03bRun(benchmark::State& state) {
    vess::LoadOptions quiet;
    quiet.warn = [](const std::string&) {};
    vess::Description d;
    try {
        d = vess::load_description(std::string(VESSIMOR_SOURCE_DIR) + "/examples/tavrin03_b", quiet);
    } catch (const vess::RuntimeError& e) {
        state.SkipWithError((std::string("the bundled example cannot be read: ") + e.what()).c_str());
        return;
    }
    vess::OdeStats stats;
    double tmax = 0;
    for (auto _ : state) {
        vess::RunResult r = vess::run(d);
        benchmark::DoNotOptimize(r.time().data());
        stats = r.stats();
        tmax = r.tmax();
    }
    report(state, stats);
    state.counters["tmax_hours"] = tmax;
}
BENCHMARK(BM_Tavrin03bRun)->Unit(benchmark::kMillisecond);

} // namespace
