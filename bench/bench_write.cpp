// Writing the result files of a large record: the program's writer
// (WriteToFile, through write_results of driver/api.hpp) against plain
// buffered fwrite of the same text preformatted in memory (the cost of the
// file system alone), and against snprintf per value with fwrite (the
// straightforward way of producing the text).
#include "driver/api.hpp"

#include <benchmark/benchmark.h>

#include <cmath>
#include <cstdio>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <unistd.h>
#include <utility>
#include <vector>

namespace {

namespace fs = std::filesystem;

constexpr std::size_t kOutputs = 67;
// The highest selected index is 12 * 5 = 60, which must not exceed kOutputs.
constexpr std::size_t kSelected = 12;
constexpr std::size_t kStates = 23;

using Files = std::vector<std::pair<std::string, std::string>>; // (name, text)

// A description of 67 outputs, every fifth of the first 60 selected, and
// 23 states, each integrated.
vess::Description description() {
    vess::Description d;
    for (std::size_t k = 1; k <= kOutputs; ++k) d.outputs.emplace_back("out").append(std::to_string(k));
    for (std::size_t k = 1; k <= kStates; ++k) d.states.emplace_back("s").append(std::to_string(k));
    // Selected indices count from 1 (5, 10, ..., 60), hence the k - 1 wherever they look up a
    // name.
    for (std::size_t k = 1; k <= kSelected; ++k) d.selected.push_back(k * 5);
    d.integration = vess::Matrix(kStates, kStates);
    for (std::size_t i = 1; i <= kStates; ++i) d.integration(i, i) = 1;
    d.environment_values.assign(15, 0.0);
    return d;
}

// Formats with snprintf.
class Formatter {
public:
    void value(std::string& text, double v, const char* format) {
        // snprintf returns the length of the whole text even when it had to cut it, so the buffer
        // must hold any formatted value. With "%f\n" the largest double takes 309 digits, a point,
        // six decimals, a sign and the newline, 318 characters, which fits.
        text.append(buf_, static_cast<std::size_t>(std::snprintf(buf_, sizeof buf_, format, v)));
    }
    void column(Files& files, const std::string& name, std::span<const double> v, const char* format) {
        std::string text;
        for (double x : v) value(text, x, format);
        files.emplace_back(name, std::move(text));
    }
    void pairs(Files& files, const std::string& name, const vess::TurningPoints& tp) {
        // An empty list still yields an entry with empty text, so its file is created all the
        // same.
        std::string text;
        for (const auto& p : tp)
            text.append(
                buf_, static_cast<std::size_t>(std::snprintf(buf_, sizeof buf_, "%f %f\n", p.time, p.value)));
        files.emplace_back(name, std::move(text));
    }

private:
    char buf_[512];
};

// The result files of a run of `rows` steps, made up: the selected outputs,
// peaks and troughs, light and dark integrals of every state.
Files made_up_files(const vess::Description& d, std::size_t rows) {
    // With the description above this makes 12 * 3 files for the selected outputs, Time and LD,
    // and 23 * 2 for the states: 84 in all.
    Formatter f;
    Files files;
    std::vector<double> time(rows), light(rows);
    for (std::size_t r = 1; r <= rows; ++r) {
        // Time starts at 0.01 rather than 0, so 100000 rows end at 1000. Light is on for the first
        // 12 of every 24 units.
        time[r - 1] = 0.01 * static_cast<double>(r);
        light[r - 1] = std::fmod(time[r - 1], 24.0) < 12.0 ? 1.0 : 0.0;
    }
    for (std::size_t k : d.selected) {
        std::vector<double> values(rows);
        for (std::size_t r = 0; r < rows; ++r)
            values[r] =
                2.5 + std::sin(time[r] * (0.2 + 0.01 * static_cast<double>(k - 1))) * static_cast<double>(k);
        vess::TurningPoints peaks, troughs;
        // One peak and one trough per 100 rows, 1000 of each for 100000 rows. They are made up
        // independently of the sine values above and are not its real turning points.
        for (std::size_t p = 0; p < rows / 100; ++p) {
            peaks.push_back({static_cast<double>(p), 3.25 + static_cast<double>(p)});
            troughs.push_back({static_cast<double>(p) + 0.5, -1.75});
        }
        f.column(files, d.outputs[k - 1], values, "%f\n");
        f.pairs(files, d.outputs[k - 1] + "Peaks", peaks);
        f.pairs(files, d.outputs[k - 1] + "Troughs", troughs);
    }
    f.column(files, "Time", time, "%f\n");
    f.column(files, "LD", light, "%4.2f\n");
    std::vector<double> integrals;
    // The added 1 keeps the list from being empty below 500 rows; 100000 rows give 201 integrals.
    for (std::size_t c = 0; c < rows / 500 + 1; ++c)
        integrals.push_back(0.123456789 * static_cast<double>(c));
    for (const std::string& s : d.states) {
        f.column(files, "IntegratedL" + s, integrals, "%f\n");
        f.column(files, "IntegratedD" + s, integrals, "%f\n");
    }
    return files;
}

void write_files(const Files& files, const fs::path& folder) {
    for (const auto& [name, text] : files) {
        // Mode "w" truncates, so repeated iterations overwrite the same files. The folder must
        // exist already, since fopen creates none.
        std::FILE* f = std::fopen((folder / name).c_str(), "w");
        std::fwrite(text.data(), 1, text.size(), f);
        std::fclose(f);
    }
}

// A run's result of `rows` steps (read back from the made-up files, once
// per size) and a fresh folder to write into.
struct Record {
    // Shared with the cache in make_record, so the result outlives both this record and its
    // folder.
    std::shared_ptr<const vess::RunResult> result;
    fs::path folder;
};

Record make_record(std::size_t rows) {
    // Kept for the whole process: the benchmarks and their repeated calls at one size share a
    // single result, and the costly build happens once per size. Access is not locked, so records
    // are to be made from one thread.
    static std::map<std::size_t, std::shared_ptr<const vess::RunResult>> results;
    Record rec;
    rec.folder = fs::temp_directory_path() / ("vessimor-bench-" + std::to_string(::getpid()));
    // Needed on every call, cached result or not, because remove_record deletes the folder at the
    // end of each benchmark.
    fs::create_directories(rec.folder);
    // operator[] inserts a null pointer for a size not seen before, which is what the test below
    // detects.
    auto& result = results[rows];
    if (!result) {
        const vess::Description d = description();
        // The files go through read_results to give a genuine RunResult without running the
        // solver. They stay in the folder until remove_record.
        write_files(made_up_files(d, rows), rec.folder);
        result = std::make_shared<const vess::RunResult>(vess::read_results(d, rec.folder));
    }
    rec.result = result;
    return rec;
}

void remove_record(const Record& rec) { fs::remove_all(rec.folder); }

// The result files of the record as (name, text), formatted with snprintf.
Files preformat(const Record& rec) {
    // Output and state numbers count from 1 in the result's accessors but from 0 in the name
    // lists, hence the k - 1 and i - 1 beside plain k and i.
    const vess::RunResult& r = *rec.result;
    Formatter f;
    Files files;
    for (std::size_t k : r.selected()) {
        const std::string& name = r.output_names()[k - 1];
        f.column(files, name, r.output(k), "%f\n");
        f.pairs(files, name + "Peaks", r.peaks(k));
        f.pairs(files, name + "Troughs", r.troughs(k));
    }
    f.column(files, "Time", r.time(), "%f\n");
    f.column(files, "LD", r.light(), "%4.2f\n");
    for (std::size_t i = 1; i <= r.state_names().size(); ++i) {
        f.column(files, "IntegratedL" + r.state_names()[i - 1], r.light_integrals(i), "%f\n");
        f.column(files, "IntegratedD" + r.state_names()[i - 1], r.dark_integrals(i), "%f\n");
    }
    return files;
}

std::int64_t total_bytes(const Files& files) {
    std::int64_t n = 0;
    for (const auto& f : files) n += static_cast<std::int64_t>(f.second.size());
    return n;
}

void BM_WriteToFile(benchmark::State& state) {
    Record rec = make_record(static_cast<std::size_t>(state.range(0)));
    // The byte count comes from the snprintf text and is taken before the loop, so formatting it
    // costs no measured time.
    const std::int64_t bytes = total_bytes(preformat(rec));
    for (auto _ : state) vess::write_results(*rec.result, rec.folder);
    state.SetBytesProcessed(state.iterations() * bytes);
    remove_record(rec);
}

void BM_FwritePreformatted(benchmark::State& state) {
    Record rec = make_record(static_cast<std::size_t>(state.range(0)));
    // Formatted ahead of the loop, leaving only opening, writing and closing the files to be
    // timed.
    const auto files = preformat(rec);
    for (auto _ : state) {
        write_files(files, rec.folder);
    }
    state.SetBytesProcessed(state.iterations() * total_bytes(files));
    remove_record(rec);
}

void BM_SnprintfFwrite(benchmark::State& state) {
    Record rec = make_record(static_cast<std::size_t>(state.range(0)));
    std::int64_t bytes = 0;
    for (auto _ : state) {
        // Formatting belongs inside the loop here: the difference from BM_FwritePreformatted is
        // the cost of producing the text.
        const auto files = preformat(rec);
        write_files(files, rec.folder);
        // Stored outside the loop's scope because files is gone when the rate is set; summing the
        // sizes is negligible beside the formatting.
        bytes = total_bytes(files);
    }
    state.SetBytesProcessed(state.iterations() * bytes);
    remove_record(rec);
}

} // namespace

// Arguments are rows; each value gets its own cached result.
BENCHMARK(BM_WriteToFile)->Arg(100000)->Arg(1000000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_FwritePreformatted)->Arg(100000)->Arg(1000000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SnprintfFwrite)->Arg(100000)->Arg(1000000)->Unit(benchmark::kMillisecond);
