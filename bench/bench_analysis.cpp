// The clock analysis of a 10^5-hour record against the run that made it,
// side by side: BM_Run100kHours is the baseline (one in-process run of the
// example with 50 000 h of 12:12, 25 000 h of constant light and 25 000 h of
// darkness), BM_Analyse100kHours every figure of its eight outputs in its
// three phases. The analysis' counter "share_of_run" is its time over the
// run's, measured once before it in the same process.
#include "analysis/clock.hpp"
#include "driver/api.hpp"

#include <benchmark/benchmark.h>

#include <chrono>
#include <filesystem>
#include <memory>

namespace {

const std::vector<vess::Override> kLongRun{{"cycling_end", 50000},
                                           {"constant_light_length", 25000},
                                           {"constant_light_factor", 1},
                                           {"final_dark_length", 25000}};

const vess::Description& example() {
    static const vess::Description d = [] {
        vess::LoadOptions quiet;
        quiet.warn = [](const std::string&) {};
        return vess::load_description(std::filesystem::path(VESSIMOR_SOURCE_DIR) / "examples" / "tavrin03_b",
                                      quiet);
    }();
    return d;
}

struct Made {
    std::unique_ptr<vess::RunResult> result;
    double seconds = 0;
};

const Made& long_run() {
    static const Made m = [] {
        Made made;
        const auto start = std::chrono::steady_clock::now();
        made.result = std::make_unique<vess::RunResult>(vess::run(example(), kLongRun));
        made.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        return made;
    }();
    return m;
}

void BM_Run100kHours(benchmark::State& state) {
    for (auto _ : state) {
        vess::RunResult r = vess::run(example(), kLongRun);
        benchmark::DoNotOptimize(r.time().data());
        state.counters["rows"] = static_cast<double>(r.rows());
    }
}
BENCHMARK(BM_Run100kHours)->Unit(benchmark::kMillisecond)->Iterations(2);

void BM_Analyse100kHours(benchmark::State& state) {
    const Made& made = long_run();
    std::size_t rows = 0;
    double seconds = 0;
    for (auto _ : state) {
        const auto start = std::chrono::steady_clock::now();
        const std::vector<vess::analysis::Figures> f = vess::analysis::analyse(*made.result);
        benchmark::DoNotOptimize(f.data());
        seconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        rows = f.size();
    }
    state.counters["figure_rows"] = static_cast<double>(rows);
    state.counters["record_rows"] = static_cast<double>(made.result->rows());
    state.counters["run_s"] = made.seconds;
    // One analysis' seconds over the run's.
    state.counters["share_of_run"] = seconds / static_cast<double>(state.iterations()) / made.seconds;
}
BENCHMARK(BM_Analyse100kHours)->Unit(benchmark::kMillisecond);

} // namespace
