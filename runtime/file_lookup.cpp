#include "runtime/file_lookup.hpp"

#include "runtime/error.hpp"

#include <filesystem>
#include <system_error>

#ifndef VESSIMOR_SEARCH_PATH
#define VESSIMOR_SEARCH_PATH ""
#endif

namespace vess {

std::string& search_path() {
    static std::string folder = VESSIMOR_SEARCH_PATH;
    return folder;
}

bool file_exists(const std::string& path) {
    std::error_code ec;
    return std::filesystem::is_regular_file(path, ec);
}

std::optional<std::string> lookup_file(const std::string& name) {
    if (file_exists(name)) return name;
    std::error_code ec;
    auto here = std::filesystem::current_path(ec);
    if (!ec && file_exists((here / name).string())) return (here / name).string();
    if (!search_path().empty()) {
        std::string candidate = (std::filesystem::path(search_path()) / name).string();
        if (file_exists(candidate)) return candidate;
    }
    return std::nullopt;
}

std::string resolve_file(const std::string& name) {
    if (auto found = lookup_file(name)) return *found;
    std::string where = "the working directory";
    if (!search_path().empty()) where += " and in " + search_path();
    throw RuntimeError(name + ": File not found. (looked in " + where + ")");
}

} // namespace vess
