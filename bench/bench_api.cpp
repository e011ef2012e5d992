// The in-process API on the bundled example: one run (solve and observer,
// no files), and the whole program's work (load, run, write the result
// files into a folder).
#include "driver/api.hpp"

#include <benchmark/benchmark.h>

#include <filesystem>
#include <string>
#include <unistd.h>

namespace {

namespace fs = std::filesystem;

const fs::path kExample = fs::path(VESSIMOR_SOURCE_DIR) / "examples" / "tavrin03_b";

vess::LoadOptions quiet() {
    vess::LoadOptions o;
    o.warn = [](const std::string&) {};
    return o;
}

void BM_Run(benchmark::State& state) {
    const vess::Description d = vess::load_description(kExample, quiet());
    std::size_t rows = 0;
    for (auto _ : state) {
        vess::RunResult r = vess::run(d);
        rows = r.rows();
        benchmark::DoNotOptimize(r.time().data());
    }
    state.counters["rows"] = static_cast<double>(rows);
}
BENCHMARK(BM_Run)->Unit(benchmark::kMillisecond);

void BM_LoadRunWrite(benchmark::State& state) {
    const fs::path folder = fs::temp_directory_path() / ("vessimor-bench-api-" + std::to_string(::getpid()));
    fs::create_directories(folder);
    for (const auto& e : fs::directory_iterator(kExample))
        fs::copy_file(e.path(), folder / e.path().filename(), fs::copy_options::overwrite_existing);
    for (auto _ : state) vess::write_results(vess::run(vess::load_description(folder, quiet())), folder);
    fs::remove_all(folder);
}
BENCHMARK(BM_LoadRunWrite)->Unit(benchmark::kMillisecond);

} // namespace
