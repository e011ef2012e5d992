// Reads the result files of a finished run back into a result: the same
// record a run in this process would give, at the files' six decimals.
#include "driver/api.hpp"
#include "driver/detail/description_checks.hpp"
#include "driver/detail/result.hpp"
#include "driver/detail/vessimor.hpp"
#include "runtime/error.hpp"
#include "runtime/file_lookup.hpp"

#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <sstream>

namespace vess {
namespace {

// In the working directory the bare name is kept, so messages show it without a folder in front.
std::string in(const std::filesystem::path& folder, const std::string& name) {
    return is_working_directory(folder) ? name : (folder / name).string();
}

// The numbers of a result file, `per_line` to a line; raises InputError
// naming the file and line of anything else.
std::vector<double> read_numbers(const std::string& path, std::size_t per_line, bool required) {
    std::ifstream file(path, std::ios::binary);
    std::vector<double> values;
    // A missing optional file gives an empty vector, just as an empty file does, and the caller
    // treats the two alike.
    if (!file) {
        if (!required) return values;
        throw InputError(path + ": no such result file (expected the files of a finished run)");
    }
    std::string line;
    std::size_t number = 0;
    while (std::getline(file, line)) {
        ++number;
        const char* p = line.c_str();
        for (std::size_t k = 0; k < per_line; ++k) {
            char* end = nullptr;
            errno = 0;
            // strtod skips leading blanks and reports where it stopped, so each number starts
            // where the last ended. In "12.5 0.3" the first call leaves p at " 0.3" and the second
            // reads 0.3.
            const double v = std::strtod(p, &end);
            // No progress means no number was found. This refuses blank lines too, which would
            // otherwise shift the count of rows unnoticed.
            if (end == p)
                throw InputError(path + ":" + std::to_string(number) + ": expected " +
                                 (per_line == 1 ? "one number" : "two numbers") + " per line, found " +
                                 quote_input(line));
            values.push_back(v);
            p = end;
        }
        while (*p == ' ' || *p == '\r' || *p == '\t') ++p;
        // After trailing blanks and a carriage return, the line has to end: "1.0 2.0" is refused
        // where one number is expected.
        if (*p != '\0')
            throw InputError(path + ":" + std::to_string(number) + ": expected " +
                             (per_line == 1 ? "one number" : "two numbers") + " per line, found " +
                             quote_input(line));
    }
    return values;
}

} // namespace

// Time fixes the number of rows, and the light and each selected output must match it. Any missing
// or mismatched file raises InputError before a result is made.
RunResult read_results(const Description& d, const std::filesystem::path& folder) {
    detail::ResultParts parts;
    RunState& rs = parts.record;
    rs.modelname = kModelName;
    const std::string time_path = in(folder, "Time");
    std::vector<double> time = read_numbers(time_path, 1, true);
    const std::size_t rows = time.size();
    std::vector<double> light = read_numbers(in(folder, "LD"), 1, true);
    if (light.size() != rows)
        throw InputError(in(folder, "LD") + ": holds " + std::to_string(light.size()) + " values, " +
                         time_path + " " + std::to_string(rows) + " (expected one light level per step)");

    const std::size_t nOutputs = d.outputs.size();
    // The flags mark the selected outputs, and the record matrix is built with them, so
    // RunResult::output() refuses the others just as after a run.
    rs.OPREQUIRED = output_flags(d);
    rs.DATA = RecordMatrix(rows, nOutputs, rs.OPREQUIRED);
    // Sized for all outputs, not just the selected ones, so peaks() and troughs() can index by
    // output number; an unselected output has empty lists.
    rs.DATAPEAKS.assign(nOutputs, {});
    rs.DATATROUGHS.assign(nOutputs, {});
    std::vector<double> row(nOutputs, 0.0);
    std::vector<std::vector<double>> columns(nOutputs);
    for (std::size_t k : d.selected) {
        const std::string& name = d.outputs[k - 1];
        columns[k - 1] = read_numbers(in(folder, name), 1, true);
        if (columns[k - 1].size() != rows)
            throw InputError(in(folder, name) + ": holds " + std::to_string(columns[k - 1].size()) +
                             " values, " + time_path + " " + std::to_string(rows) +
                             " (expected one value per step: the files are from different runs)");
        // Unlike the integrals, these files are required even when no turning point was found; an
        // empty file then gives an empty list.
        for (const char* kind : {"Peaks", "Troughs"}) {
            std::vector<double> pairs = read_numbers(in(folder, name + kind), 2, true);
            TurningPoints& points = kind[0] == 'P' ? rs.DATAPEAKS[k - 1] : rs.DATATROUGHS[k - 1];
            // The numbers arrive flat, so {a, b, c, d} becomes the points {a, b} and {c, d}.
            // read_numbers() takes two per line, which keeps the count even.
            for (std::size_t j = 0; j + 1 < pairs.size(); j += 2) points.push_back({pairs[j], pairs[j + 1]});
        }
    }
    // The record is filled row by row, while the files were read column by column. `row` is
    // reused, and its unselected entries stay 0.
    for (std::size_t r = 1; r <= rows; ++r) {
        for (std::size_t k : d.selected) row[k - 1] = columns[k - 1][r - 1];
        rs.DATA.set_row(r, row);
    }
    // Moved only now, as the length of `time` was needed for the checks above.
    rs.TIMEPOINTS = Vector(std::move(time));
    rs.LDCYCLE = Vector(std::move(light));
    rs.NextRow = rows;

    // The interval integrals: one file per integrated state, absent when no
    // interval of that kind closed.
    rs.DOINTEGRATION = d.integration;
    const std::size_t n = d.states.size();
    // The last letter, kind[10] after the ten of "Integrated", picks the matrix that receives the
    // values at the end of each pass.
    for (const char* kind : {"IntegratedL", "IntegratedD"}) {
        Matrix m;
        std::vector<std::vector<double>> per_state(n);
        std::size_t columns_found = 0;
        std::string first_file;
        for (std::size_t i = 1; i <= n; ++i) {
            // The diagonal of the integration matrix marks the integrated states, the same test
            // RunResult::integrated() makes.
            if (d.integration(i, i) == 0) continue;
            const std::string path = in(folder, kind + d.states[i - 1]);
            per_state[i - 1] = read_numbers(path, 1, false);
            if (per_state[i - 1].empty()) continue;
            // The first file with values sets the number of intervals for this kind, and later
            // ones must agree: after a file of 5 values, one of 4 is refused. Missing or empty
            // files were skipped above and are not compared.
            if (first_file.empty()) {
                first_file = path;
                columns_found = per_state[i - 1].size();
            } else if (per_state[i - 1].size() != columns_found) {
                throw InputError(path + ": holds " + std::to_string(per_state[i - 1].size()) +
                                 " intervals, " + first_file + " " + std::to_string(columns_found) +
                                 " (expected one value per interval: the files are from different runs)");
            }
        }
        // With no values at all the matrix stays empty, and light_integrals() or dark_integrals()
        // then returns an empty vector.
        if (columns_found > 0) {
            m = Matrix(n, columns_found);
            for (std::size_t i = 1; i <= n; ++i)
                for (std::size_t c = 1; c <= per_state[i - 1].size() && c <= columns_found; ++c)
                    m(i, c) = per_state[i - 1][c - 1];
        }
        (kind[10] == 'L' ? rs.INTEGRATEDL : rs.INTEGRATEDD) = std::move(m);
    }
    // The folder's result files are not consulted for these: parameters, environment and initial
    // states are the description's own values.
    rs.ENVVALUES = Vector(d.environment_values);
    rs.PARAMVALUES = Vector(d.parameter_values);

    parts.initial_states = d.initial_states;
    parts.parameter_values = d.parameter_values;
    parts.environment_values = d.environment_values;
    return detail::make_result(d, std::move(parts));
}

} // namespace vess
