#pragma once
// The bundled example with its schedule cut to 72 h (48 h of light/dark
// cycles, 24 h of constant light), copied once into a folder of its own so
// that tests run real points in about a millisecond each.
#include "driver/api.hpp"
#include "sweep/design.hpp"
#include "tests/support/temp_dir.hpp"

#include <filesystem>
#include <fstream>
#include <string>

namespace vess::testing {

inline const std::filesystem::path& short_base_folder() {
    static TempDir dir(false);
    static const bool made = [] {
        const std::filesystem::path example =
            std::filesystem::path(VESSIMOR_SOURCE_DIR) / "examples/tavrin03_b";
        for (const auto& entry : std::filesystem::directory_iterator(example))
            if (entry.path().filename().string().starts_with("tavrin03_b."))
                std::filesystem::copy_file(entry.path(), dir.path() / entry.path().filename());
        std::ofstream(dir.path() / "tavrin03_b.vals", std::ios::app)
            << "\ncycling_end=48\nconstant_light_length=24\nfinal_dark_length=0\n";
        return true;
    }();
    (void)made;
    return dir.path();
}

inline const Description& short_base() {
    static const Description d = [] {
        LoadOptions o;
        o.warn = [](const std::string&) {};
        o.search_path = std::filesystem::path();
        return load_description(short_base_folder(), o);
    }();
    return d;
}

// A design from CSV text, read as the command reads a file.
inline sweep::Design design_of(const std::string& csv) {
    return sweep::parse_design(csv, "d.csv", short_base(), ',');
}

} // namespace vess::testing
