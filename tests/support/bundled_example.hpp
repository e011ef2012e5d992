#pragma once
// The bundled example's description, read once per test program from the
// source tree, with its warnings dropped and no search-path fallback (the
// folder holds all seven files).
#include "driver/api.hpp"

#include <filesystem>
#include <string>

namespace vess::testing {

inline const Description& bundled_example() {
    static const Description d = [] {
        LoadOptions o;
        o.warn = [](const std::string&) {};
        o.search_path = std::filesystem::path();
        return load_description(std::filesystem::path(VESSIMOR_SOURCE_DIR) / "examples" / "tavrin03_b", o);
    }();
    return d;
}

} // namespace vess::testing
