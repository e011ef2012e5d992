// Side-by-side timings of the sweep runner, in one process, interleaved
// round by round so that a busy machine slows both sides alike:
//   per point: a bare in-process run (solve and observer, nothing else)
//     against the same point in a one-thread sweep (with and without the
//     clock analysis, the row written to a table file);
//   threads: a one-thread sweep against an all-cores sweep of the same
//     design (parallel efficiency).
// Prints "key value" lines that bench/bench_sweep/run turns into a table.
//
//   bench_sweep_figures [--base FOLDER] [--points N] [--rounds R]
//                       [--threads N] [--parallel-points N]
#include "driver/api.hpp"
#include "sweep/sweep.hpp"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

using namespace vess;
using namespace vess::sweep;

double now() {
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v.size() % 2 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
}

// Points that differ a little in light level, so no two runs are alike.
Design design_of(std::size_t points) {
    Design d;
    d.columns = {"light_level"};
    for (std::size_t p = 0; p < points; ++p)
        d.add_point(std::to_string(p + 1), std::vector<double>{1.0 + 1e-4 * static_cast<double>(p)});
    return d;
}

class NoAnalysis : public PointAnalysis {
public:
    std::vector<Column> columns() const override { return {}; }
    void analyse(const RunResult&, std::span<Cell>) const override {}
};

double sweep_seconds(const Description& base, const Design& d, std::size_t threads,
                     const PointAnalysis* analysis, const std::filesystem::path& table) {
    SweepOptions o;
    o.threads = threads;
    o.analysis = analysis;
    TableFile sink(table);
    const double t0 = now();
    run_sweep(base, d, o, sink);
    return now() - t0;
}

} // namespace

int main(int argc, char** argv) {
    std::filesystem::path base_folder = std::filesystem::path(VESSIMOR_SOURCE_DIR) / "examples/tavrin03_b";
    std::size_t points = 40, rounds = 7, threads = std::max(1u, std::thread::hardware_concurrency());
    std::size_t parallel_points = 0;
    for (int i = 1; i + 1 < argc; i += 2) {
        const std::string a = argv[i];
        if (a == "--base")
            base_folder = argv[i + 1];
        else if (a == "--points")
            points = std::stoul(argv[i + 1]);
        else if (a == "--rounds")
            rounds = std::stoul(argv[i + 1]);
        else if (a == "--threads")
            threads = std::stoul(argv[i + 1]);
        else if (a == "--parallel-points")
            parallel_points = std::stoul(argv[i + 1]);
        else {
            std::fprintf(stderr, "bench_sweep_figures: unknown option %s\n", a.c_str());
            return 2;
        }
    }
    if (parallel_points == 0) parallel_points = 24 * threads;
    LoadOptions lo;
    lo.warn = [](const std::string&) {};
    const Description base = load_description(base_folder, lo);
    const auto table =
        std::filesystem::temp_directory_path() / ("bench-sweep-" + std::to_string(::getpid()) + ".tsv");
    const auto clock = clock_analysis(base);
    const NoAnalysis none;

    // Per point.
    const Design d = design_of(points);
    std::vector<double> bare, plain, analysed;
    for (std::size_t r = 0; r < rounds; ++r) {
        double t0 = now();
        for (std::size_t p = 0; p < d.points(); ++p) {
            const auto overrides = d.overrides(p);
            const RunResult result = vess::run(base, overrides);
            if (result.rows() == 0) return 1;
        }
        bare.push_back((now() - t0) / static_cast<double>(points));
        plain.push_back(sweep_seconds(base, d, 1, &none, table) / static_cast<double>(points));
        analysed.push_back(sweep_seconds(base, d, 1, clock.get(), table) / static_cast<double>(points));
    }
    std::printf("points %zu\nrounds %zu\n", points, rounds);
    std::printf("bare_ms %.4f\nsweep_plain_ms %.4f\nsweep_ms %.4f\n", 1e3 * median(bare), 1e3 * median(plain),
                1e3 * median(analysed));
    std::vector<double> ratio, ratio_plain;
    for (std::size_t r = 0; r < rounds; ++r) {
        ratio.push_back(analysed[r] / bare[r]);
        ratio_plain.push_back(plain[r] / bare[r]);
    }
    std::printf("sweep_over_bare %.4f\nsweep_plain_over_bare %.4f\n", median(ratio), median(ratio_plain));

    // Threads.
    const Design big = design_of(parallel_points);
    std::vector<double> one, all, efficiency;
    const std::size_t thread_rounds = std::max<std::size_t>(3, rounds / 2);
    for (std::size_t r = 0; r < thread_rounds; ++r) {
        one.push_back(sweep_seconds(base, big, 1, clock.get(), table));
        all.push_back(sweep_seconds(base, big, threads, clock.get(), table));
        efficiency.push_back(one.back() / (static_cast<double>(threads) * all.back()));
    }
    std::printf("threads %zu\nparallel_points %zu\none_thread_s %.4f\nall_threads_s %.4f\nspeedup %.3f\n"
                "efficiency %.4f\n",
                threads, parallel_points, median(one), median(all), median(one) / median(all),
                median(efficiency));
    std::error_code ec;
    std::filesystem::remove(table, ec);
    return 0;
}
