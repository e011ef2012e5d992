#pragma once
// Command-line options shared by the comparison programs.
#include "runtime/error.hpp"

#include <cstdlib>
#include <string>
#include <string_view>

namespace vess::compare {

struct CommonOptions {
    std::string problem = "example";
    std::string folder;              // the example's description folder
    int repeats = 21;                // timed runs per solver and tolerance
    std::string csv;                 // work_precision: where to write the table
    bool across_breakpoints = false; // work_precision: step across them instead
};

inline CommonOptions parse_options(int argc, char** argv, const char* usage) {
    CommonOptions o;
    for (int i = 1; i < argc; ++i) {
        std::string_view a = argv[i];
        auto value = [&]() -> std::string {
            if (i + 1 >= argc) throw RuntimeError(std::string(a) + " needs a value; usage: " + usage);
            return argv[++i];
        };
        if (a == "--problem")
            o.problem = value();
        else if (a == "--example")
            o.folder = value();
        else if (a == "--repeats") {
            const std::string v = value();
            char* end = nullptr;
            const long r = std::strtol(v.c_str(), &end, 10);
            if (*end != '\0' || r < 1 || r > 100000)
                throw RuntimeError("--repeats expects a whole number from 1 to 100000, got " +
                                   quote_input(v));
            o.repeats = static_cast<int>(r);
        } else if (a == "--csv")
            o.csv = value();
        else
            throw RuntimeError("unknown argument " + quote_input(a) + "; usage: " + usage);
    }
    return o;
}

} // namespace vess::compare
