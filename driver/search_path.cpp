/*
 * Supplies the folder searched for files, from the environment or else a built-in default.
 */
#include "driver/detail/search_path.hpp"

#include <cstdlib>

#ifndef VESSIMOR_SEARCH_PATH
#define VESSIMOR_SEARCH_PATH ""
#endif

namespace vess {

namespace {
const char* built_in = VESSIMOR_SEARCH_PATH;
} // namespace

const char* built_in_search_path() { return built_in; }

void set_built_in_search_path(const char* folder) { built_in = folder; }

std::string& search_path() {
    // Evaluated once, so a set_built_in_search_path call after the first use has no effect here.
    static std::string folder = [] {
        const char* env = std::getenv("VESSIMOR_SEARCH_PATH");
        return std::string(env ? env : built_in_search_path());
    }();
    return folder;
}

} // namespace vess
