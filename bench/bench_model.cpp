// One evaluation of the clock model, with no output selected and with all
// 67 selected: the model's entry in the function table, called on the
// record of a run set up as the program sets it up (driver/api.hpp). The
// heap allocations made per evaluation are counted and reported; an
// evaluation that allocates fails the benchmark.
#include "driver/api.hpp"

#include <benchmark/benchmark.h>

#include <cstdlib>
#include <new>
#include <numeric>
#include <optional>
#include <string>
#include <vector>

namespace {
std::size_t g_allocations = 0;
}

// Kept out of line so the compiler does not pair the malloc and free it
// would see through them.
[[gnu::noinline]] void* operator new(std::size_t size) {
    ++g_allocations;
    if (void* p = std::malloc(size == 0 ? 1 : size)) return p;
    throw std::bad_alloc();
}
[[gnu::noinline]] void operator delete(void* p) noexcept { std::free(p); }
[[gnu::noinline]] void operator delete(void* p, std::size_t) noexcept { std::free(p); }

namespace {

// The bundled example's names with a 12:12 cycle and a perturbation window
// over part of the day, distinct positive parameters and states.
vess::Description description(bool all_outputs) {
    vess::LoadOptions quiet;
    quiet.warn = {};
    vess::Description d =
        vess::load_description(std::string(VESSIMOR_SOURCE_DIR) + "/examples/tavrin03_b", quiet);
    std::vector<double>& p = d.parameter_values;
    for (std::size_t k = 1; k <= p.size(); ++k)
        p[k - 1] = 0.45 + 0.0613 * static_cast<double>(k) + 0.00037 * static_cast<double>(k * k);
    p[3 - 1] = 1.7;
    p[9 - 1] = 2.3;
    p[15 - 1] = 1.45;
    p[83 - 1] = 2.6;
    // The cycle lasts past the 48 hours the evaluations walk through.
    d.environment_values = {24, 12, 0, 48, 24, 1, 1, 30, 31, 2, 6, 50, 1.5, 5, 9};
    d.selected.clear();
    if (all_outputs) {
        d.selected.resize(d.outputs.size());
        std::iota(d.selected.begin(), d.selected.end(), std::size_t{1});
    }
    std::vector<double>& y = d.initial_states;
    for (std::size_t k = 1; k <= y.size(); ++k)
        y[k - 1] = 0.35 + 0.173 * static_cast<double>(k) + 0.0011 * static_cast<double>(k * k);
    return d;
}

void evaluate(benchmark::State& state, bool all_outputs) {
    std::optional<vess::RunSetup> setup;
    try {
        setup.emplace(description(all_outputs));
    } catch (const vess::RuntimeError& e) {
        state.SkipWithError((std::string("the bundled example cannot be set up: ") + e.what()).c_str());
        return;
    }
    const vess::ModelFunction& model = setup->model().model;
    const std::vector<double>& y = setup->initial_states();
    std::vector<double> dydt(y.size());
    const auto active = setup->activate();
    double t = 0.0;
    model(t, y, dydt); // sizes the reused parameter vector
    const std::size_t before = g_allocations;
    std::size_t evaluations = 0;
    for (auto _ : state) {
        model(t, y, dydt);
        benchmark::DoNotOptimize(dydt.data());
        benchmark::ClobberMemory();
        t += 0.37; // walks through light, dark and the perturbation window
        if (t >= 48.0) t -= 48.0;
        ++evaluations;
    }
    const std::size_t allocations = g_allocations - before;
    state.counters["allocs_per_eval"] =
        evaluations ? static_cast<double>(allocations) / static_cast<double>(evaluations) : 0.0;
    if (allocations != 0) state.SkipWithError("an evaluation allocated on the heap");
}

void BM_Tavrin03bNoOutputs(benchmark::State& state) { evaluate(state, false); }
void BM_Tavrin03bAllOutputs(benchmark::State& state) { evaluate(state, true); }

BENCHMARK(BM_Tavrin03bNoOutputs);
BENCHMARK(BM_Tavrin03bAllOutputs);

} // namespace
