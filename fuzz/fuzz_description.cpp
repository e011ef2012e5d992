// libFuzzer target for the description-file reader: every input is parsed
// with each of the description formats and read as an integration matrix.
// A RuntimeError is the reader's answer to bad input and is fine; anything
// else (a crash, a sanitizer report, another exception, a hang, or one of
// the checks below failing) is a fault.
//
// Checks on every input:
// - an error message is one line of bounded length;
// - a parse that succeeds gives columns of equal length with non-decreasing
//   line numbers inside the text, and names that are non-empty, trimmed,
//   single-line and free of the character that ends them;
// - the whole numbers read by "%d" are the ones read_whole_numbers gives
//   for the same text.
#include "runtime/dataread.hpp"
#include "runtime/error.hpp"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

namespace {

struct Format {
    const char* format;
    const char* line_form;
    std::size_t columns;
    const char* name_ends; // characters a name never holds, besides the line end
};

const Format kFormats[] = {
    {"%*d,%[^,]%*[^\\n]", "number,name[,description]", 1, ","},
    {"%*d,%[^\\n]", "number,name", 1, ""},
    {"%[^=]%*c%f", "name=value", 2, "="},
    {"%d", "one output index per line", 1, ""},
};

[[noreturn]] void fault(const char* what, const std::string& detail) {
    std::fprintf(stderr, "fuzz_description: %s: %s\n", what, detail.c_str());
    std::abort();
}

void check_message(const vess::RuntimeError& e) {
    std::string_view msg = e.what();
    if (msg.empty()) fault("empty error message", "");
    if (msg.find('\n') != std::string_view::npos) fault("error message of several lines", std::string(msg));
    if (msg.size() > 600) fault("error message too long", std::string(msg.substr(0, 200)));
}

bool is_blank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\v' || c == '\f'; }

void check_columns(const std::vector<vess::ParsedColumn>& cols, const Format& f, std::string_view text) {
    if (cols.size() != f.columns) fault("wrong number of columns", f.format);
    const std::size_t records = cols[0].size();
    const std::size_t last_line = static_cast<std::size_t>(std::count(text.begin(), text.end(), '\n')) + 1;
    for (const auto& c : cols) {
        if (c.size() != records || c.lines.size() != records) fault("columns of unequal length", f.format);
        for (std::size_t k = 0; k < records; ++k) {
            if (c.lines[k] < 1 || c.lines[k] > last_line) fault("line number outside the text", f.format);
            if (k > 0 && c.lines[k] < c.lines[k - 1]) fault("line numbers go back", f.format);
        }
        if (!c.is_text) {
            continue;
        }
        for (const std::string& name : c.text) {
            if (name.empty()) fault("empty name", f.format);
            if (is_blank(name.front()) || is_blank(name.back())) fault("name not trimmed", name);
            if (name.find('\n') != std::string::npos) fault("name over a line end", name);
            if (name.find_first_of(f.name_ends) != std::string::npos) fault("name holds its end mark", name);
        }
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);

    std::vector<double> whole_numbers;
    bool whole_numbers_read = false;
    for (const Format& f : kFormats) {
        try {
            auto cols = vess::parse_records(text, f.format, vess::ParseContext{"fuzz.txt", f.line_form});
            check_columns(cols, f, text);
            if (std::string_view(f.format) == "%d") {
                whole_numbers = cols[0].numbers;
                whole_numbers_read = true;
            }
        } catch (const vess::RuntimeError& e) {
            check_message(e);
        }
    }

    try {
        auto m = vess::read_whole_numbers(text, 529, "fuzz.int", "23 x 23 = 529 whole numbers");
        if (m.size() != 529) fault("read_whole_numbers gave the wrong count", std::to_string(m.size()));
        for (double v : m)
            if (v != std::trunc(v) || std::fabs(v) >= 1e15) fault("not a whole number", std::to_string(v));
    } catch (const vess::RuntimeError& e) {
        check_message(e);
    }

    if (whole_numbers_read) {
        try {
            auto again = vess::read_whole_numbers(text, whole_numbers.size(), "fuzz.int", "the same numbers");
            if (again != whole_numbers)
                fault("%d and read_whole_numbers disagree", std::string(text.substr(0, 80)));
        } catch (const vess::RuntimeError& e) {
            fault("read_whole_numbers refuses what %d read", e.what());
        }
    }
    return 0;
}
