// One evaluation of the clock model, with no output selected and with all
// 67 selected. The heap allocations made per evaluation are counted and
// reported; an evaluation that allocates fails the benchmark.
#include "state/run_state.hpp"
#include "model/tavrin03_b.hpp"

#include <benchmark/benchmark.h>

#include <array>
#include <cstdlib>
#include <new>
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

using vess::Vector;

// A 12:12 cycle with a perturbation window over part of the day, distinct
// positive parameters and states.
std::vector<double> prepare(bool all_outputs) {
    vess::reset_run_state();
    vess::RunState& rs = vess::run_state();
    rs.PARAMVALUES = Vector(vess::kModelParameters);
    for (std::size_t k = 1; k <= vess::kModelParameters; ++k)
        rs.PARAMVALUES(k) = 0.45 + 0.0613 * static_cast<double>(k) + 0.00037 * static_cast<double>(k * k);
    rs.PARAMVALUES(3) = 1.7;
    rs.PARAMVALUES(9) = 2.3;
    rs.PARAMVALUES(15) = 1.45;
    rs.PARAMVALUES(83) = 2.6;
    rs.ENVVALUES = Vector{24, 12, 0, 1e9, 24, 1, 1, 30, 31, 2, 6, 50, 1.5, 5, 9};
    rs.OPREQUIRED = Vector(vess::kModelOutputs, all_outputs ? 1.0 : 0.0);
    rs.OUTPUT = Vector(vess::kModelOutputs, 0.0);
    std::vector<double> y(vess::kModelStates);
    for (std::size_t k = 1; k <= vess::kModelStates; ++k)
        y[k - 1] = 0.35 + 0.173 * static_cast<double>(k) + 0.0011 * static_cast<double>(k * k);
    return y;
}

void evaluate(benchmark::State& state, bool all_outputs) {
    const std::vector<double> y = prepare(all_outputs);
    std::array<double, vess::kModelStates> dydt{};
    double t = 0.0;
    vess::tavrin03_b(t, y, dydt); // sizes the reused parameter vector
    const std::size_t before = g_allocations;
    std::size_t evaluations = 0;
    for (auto _ : state) {
        vess::tavrin03_b(t, y, dydt);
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
    vess::reset_run_state();
}

void BM_Tavrin03bNoOutputs(benchmark::State& state) { evaluate(state, false); }
void BM_Tavrin03bAllOutputs(benchmark::State& state) { evaluate(state, true); }

BENCHMARK(BM_Tavrin03bNoOutputs);
BENCHMARK(BM_Tavrin03bAllOutputs);

} // namespace
