// Writing the result files of a large record: WriteToFile against plain
// buffered fwrite of the same text preformatted in memory (the cost of the
// file system alone), and against snprintf per value with fwrite (the
// straightforward way of producing the text).
#include "driver/vessimor.hpp"

#include <benchmark/benchmark.h>

#include <cmath>
#include <cstdio>
#include <filesystem>
#include <string>
#include <unistd.h>
#include <vector>

namespace {

namespace fs = std::filesystem;

constexpr std::size_t kOutputs = 67;
constexpr std::size_t kSelected = 12;
constexpr std::size_t kStates = 23;

struct Record {
    std::vector<std::string> names;
    std::vector<std::string> states;
    fs::path folder;
    fs::path previous;
};

// A record of `rows` steps: 12 selected outputs, peaks and troughs, light
// and dark integrals of every state.
Record make_record(std::size_t rows) {
    using namespace vess;
    Record rec;
    for (std::size_t k = 1; k <= kOutputs; ++k) rec.names.emplace_back("out").append(std::to_string(k));
    for (std::size_t k = 1; k <= kStates; ++k) rec.states.emplace_back("s").append(std::to_string(k));
    reset_run_state();
    RunState& rs = run_state();
    rs.OPREQUIRED = Vector(kOutputs, 0.0);
    for (std::size_t k = 1; k <= kSelected; ++k) rs.OPREQUIRED(k * 5) = 1;
    rs.DATA = RecordMatrix(rows, kOutputs, rs.OPREQUIRED);
    rs.TIMEPOINTS = Vector(rows, 0.0);
    rs.LDCYCLE = Vector(rows, 0.0);
    rs.DATAPEAKS.assign(kOutputs, {});
    rs.DATATROUGHS.assign(kOutputs, {});
    std::vector<double> row(kOutputs);
    for (std::size_t r = 1; r <= rows; ++r) {
        const double t = 0.01 * static_cast<double>(r);
        for (std::size_t k = 0; k < kOutputs; ++k)
            row[k] = 2.5 + std::sin(t * (0.2 + 0.01 * static_cast<double>(k))) * (1.0 + static_cast<double>(k));
        rs.DATA.set_row(r, row);
        rs.TIMEPOINTS(r) = t;
        rs.LDCYCLE(r) = std::fmod(t, 24.0) < 12.0 ? 1.0 : 0.0;
    }
    for (std::size_t k = 0; k < kOutputs; ++k)
        for (std::size_t p = 0; p < rows / 100; ++p) {
            rs.DATAPEAKS[k].push_back({static_cast<double>(p), 3.25 + static_cast<double>(p)});
            rs.DATATROUGHS[k].push_back({static_cast<double>(p) + 0.5, -1.75});
        }
    rs.DOINTEGRATION = Matrix(kStates, kStates);
    for (std::size_t i = 1; i <= kStates; ++i) rs.DOINTEGRATION(i, i) = 1;
    for (std::size_t c = 0; c < rows / 500 + 1; ++c) {
        std::vector<double> col(kStates, 0.123456789 * static_cast<double>(c));
        rs.INTEGRATEDL.append_column(col);
        rs.INTEGRATEDD.append_column(col);
    }
    rs.NextRow = rows;

    rec.previous = fs::current_path();
    rec.folder = fs::temp_directory_path() / ("vessimor-bench-" + std::to_string(::getpid()));
    fs::create_directories(rec.folder);
    fs::current_path(rec.folder);
    return rec;
}

void remove_record(const Record& rec) {
    fs::current_path(rec.previous);
    fs::remove_all(rec.folder);
}

// The result files as (name, text), formatted with snprintf.
std::vector<std::pair<std::string, std::string>> preformat(const Record& rec) {
    using namespace vess;
    const RunState& rs = run_state();
    std::vector<std::pair<std::string, std::string>> files;
    char buf[512];
    auto column = [&](const std::string& name, std::span<const double> v, const char* fmt) {
        std::string text;
        for (double x : v) text.append(buf, static_cast<std::size_t>(std::snprintf(buf, sizeof buf, fmt, x)));
        files.emplace_back(name, std::move(text));
    };
    auto pairs = [&](const std::string& name, const TurningPoints& tp) {
        std::string text;
        for (const auto& p : tp)
            text.append(buf, static_cast<std::size_t>(std::snprintf(buf, sizeof buf, "%f %f\n", p.time, p.value)));
        files.emplace_back(name, std::move(text));
    };
    for (std::size_t i = 1; i <= kOutputs; ++i) {
        if (rs.OPREQUIRED(i) == 0) continue;
        column(rec.names[i - 1], rs.DATA.stored_column(i), "%f\n");
        pairs(rec.names[i - 1] + "Peaks", rs.DATAPEAKS[i - 1]);
        pairs(rec.names[i - 1] + "Troughs", rs.DATATROUGHS[i - 1]);
    }
    column("Time", rs.TIMEPOINTS.span(), "%f\n");
    column("LD", rs.LDCYCLE.span(), "%4.2f\n");
    for (std::size_t i = 1; i <= kStates; ++i) {
        for (const Matrix* m : {&rs.INTEGRATEDL, &rs.INTEGRATEDD}) {
            std::vector<double> row;
            for (std::size_t c = 1; c <= m->cols(); ++c) row.push_back((*m)(i, c));
            column(std::string(m == &rs.INTEGRATEDL ? "IntegratedL" : "IntegratedD") + rec.states[i - 1], row, "%f\n");
        }
    }
    return files;
}

std::int64_t total_bytes(const std::vector<std::pair<std::string, std::string>>& files) {
    std::int64_t n = 0;
    for (const auto& f : files) n += static_cast<std::int64_t>(f.second.size());
    return n;
}

void BM_WriteToFile(benchmark::State& state) {
    Record rec = make_record(static_cast<std::size_t>(state.range(0)));
    const std::int64_t bytes = total_bytes(preformat(rec));
    for (auto _ : state) vess::WriteToFile(rec.names, rec.states);
    state.SetBytesProcessed(state.iterations() * bytes);
    remove_record(rec);
}

void BM_FwritePreformatted(benchmark::State& state) {
    Record rec = make_record(static_cast<std::size_t>(state.range(0)));
    const auto files = preformat(rec);
    for (auto _ : state) {
        for (const auto& [name, text] : files) {
            std::FILE* f = std::fopen(name.c_str(), "w");
            std::fwrite(text.data(), 1, text.size(), f);
            std::fclose(f);
        }
    }
    state.SetBytesProcessed(state.iterations() * total_bytes(files));
    remove_record(rec);
}

void BM_SnprintfFwrite(benchmark::State& state) {
    Record rec = make_record(static_cast<std::size_t>(state.range(0)));
    std::int64_t bytes = 0;
    for (auto _ : state) {
        const auto files = preformat(rec);
        for (const auto& [name, text] : files) {
            std::FILE* f = std::fopen(name.c_str(), "w");
            std::fwrite(text.data(), 1, text.size(), f);
            std::fclose(f);
        }
        bytes = total_bytes(files);
    }
    state.SetBytesProcessed(state.iterations() * bytes);
    remove_record(rec);
}

} // namespace

BENCHMARK(BM_WriteToFile)->Arg(100000)->Arg(1000000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_FwritePreformatted)->Arg(100000)->Arg(1000000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SnprintfFwrite)->Arg(100000)->Arg(1000000)->Unit(benchmark::kMillisecond);
