// Reading description files: the parser per format over growing inputs
// (the reported complexity should come out linear), and the whole
// description read with a .vals of a million lines through the in-process
// API (driver/api.hpp), as the program reads it.
#include "driver/api.hpp"
#include "runtime/dataread.hpp"

#include <benchmark/benchmark.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <unistd.h>

namespace {

namespace fs = std::filesystem;

// Line j holds p(j % 103 + 1) and the value j.25, so names cycle through p1 to p103 and repeat in
// longer texts: j = 0 gives "p1=0.25" and j = 103 gives "p1=103.25".
std::string vals_text(std::size_t lines) {
    std::string s;
    // The longest line up to a million, "p103=999999.25" with its newline, has 15 bytes, so 16 a
    // line spares the string from growing.
    s.reserve(lines * 16);
    for (std::size_t j = 0; j < lines; ++j)
        s.append("p")
            .append(std::to_string(j % 103 + 1))
            .append("=")
            .append(std::to_string(j))
            .append(".25\n");
    return s;
}

std::string name_text(std::size_t lines) {
    std::string s;
    s.reserve(lines * 32);
    for (std::size_t j = 1; j <= lines; ++j)
        s.append(std::to_string(j)).append(",name").append(std::to_string(j)).append(",a description\n");
    return s;
}

// Each number takes two bytes, a digit and its separator, so the reservation is exact. Every 23rd
// number is a 1 that ends its line; a count of 1000 gives 43 full lines and then 11 zeros with no
// newline.
std::string numbers_text(std::size_t count) {
    std::string s;
    s.reserve(count * 2);
    for (std::size_t j = 0; j < count; ++j) s.append(j % 23 == 22 ? "1\n" : "0 ");
    return s;
}

// The caller builds the text beforehand, so the loop times parsing alone. range(0) must be the
// number of lines in the text, as it serves both as the item count and as N for the complexity
// fit.
void run_parse(benchmark::State& state, const std::string& text, const char* format) {
    const vess::ParseContext context{"bench.txt", "a line"};
    for (auto _ : state) {
        auto cols = vess::parse_records(text, format, context);
        // Keeps the compiler from dropping a parse whose result is otherwise unused.
        benchmark::DoNotOptimize(cols.data());
    }
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()) * state.range(0));
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
    state.SetComplexityN(state.range(0));
}

void BM_ParseVals(benchmark::State& state) {
    run_parse(state, vals_text(static_cast<std::size_t>(state.range(0))), "%[^=]%*c%f");
}
// The sizes run 1000, 10000, 100000 and 1000000, which gives the complexity fit four points.
BENCHMARK(BM_ParseVals)
    ->RangeMultiplier(10)
    ->Range(1000, 1000000)
    ->Unit(benchmark::kMillisecond)
    ->Complexity();

void BM_ParseNames(benchmark::State& state) {
    // The doubled backslash passes the parser a backslash and an n as two characters, not a
    // newline.
    run_parse(state, name_text(static_cast<std::size_t>(state.range(0))), "%*d,%[^,]%*[^\\n]");
}
BENCHMARK(BM_ParseNames)
    ->RangeMultiplier(10)
    ->Range(1000, 1000000)
    ->Unit(benchmark::kMillisecond)
    ->Complexity();

void BM_ReadWholeNumbers(benchmark::State& state) {
    const auto count = static_cast<std::size_t>(state.range(0));
    const std::string text = numbers_text(count);
    for (auto _ : state) {
        // The expected count equals the numbers in the text, so the read is of a complete file.
        auto numbers = vess::read_whole_numbers(text, count, "bench.int", "numbers");
        benchmark::DoNotOptimize(numbers.data());
    }
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()) * state.range(0));
    state.SetComplexityN(state.range(0));
}
BENCHMARK(BM_ReadWholeNumbers)
    ->RangeMultiplier(10)
    ->Range(1000, 1000000)
    ->Unit(benchmark::kMillisecond)
    ->Complexity();

// The seven files of a valid description, with `vals_lines` value lines.
void write_description(const fs::path& folder, std::size_t vals_lines) {
    auto numbered = [](const char* stem, int n) {
        std::string s;
        for (int k = 1; k <= n; ++k)
            s.append(std::to_string(k)).append(",").append(stem).append(std::to_string(k)).append("\n");
        return s;
    };
    auto write = [&](const char* ext, const std::string& content) {
        // The stream is a temporary, so the file is flushed and closed before the next one is
        // written.
        std::ofstream(folder / (std::string("tavrin03_b") + ext), std::ios::binary) << content;
    };
    write(".sts", numbered("state", 23));
    write(".prm", numbered("p", 103));
    write(".ldt", numbered("env", 15));
    write(".out", numbered("out", 67));
    // Three environment lines follow the parameter lines, so the file has vals_lines + 3 lines,
    // while the reported items count vals_lines only.
    write(".vals", vals_text(vals_lines) + "env4=48\nenv5=6\nenv11=6\n");
    write(".int", numbers_text(23 * 23));
    write(".ops", "1\n2\n3\n");
}

// load_description of a fresh folder, with no search path to fall back on.
void BM_ReadDescription(benchmark::State& state) {
    // The process id keeps benchmarks running at the same time out of each other's folder.
    const fs::path folder =
        fs::temp_directory_path() / ("vessimor-bench-reader-" + std::to_string(::getpid()));
    fs::create_directories(folder);
    // Written once before the loop, so the timing covers reading only.
    write_description(folder, static_cast<std::size_t>(state.range(0)));
    vess::LoadOptions options;
    options.search_path = fs::path();
    for (auto _ : state) {
        vess::Description d = vess::load_description(folder, options);
        benchmark::DoNotOptimize(d.vals_values.data());
    }
    fs::remove_all(folder);
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()) * state.range(0));
    state.SetComplexityN(state.range(0));
}
BENCHMARK(BM_ReadDescription)
    ->RangeMultiplier(10)
    ->Range(1000, 1000000)
    ->Unit(benchmark::kMillisecond)
    ->Complexity();

} // namespace
