/*
 * Finds a file by trying the given folder and then the fallback, with one search behind both the
 * optional result and the form that throws and lists the places tried.
 */
#include "runtime/file_lookup.hpp"

#include "runtime/error.hpp"

#include <filesystem>
#include <system_error>

namespace vess {

bool file_exists(const std::string& path) {
    std::error_code ec;
    // With the error code passed, a path that cannot be examined counts as absent instead of
    // throwing, so the search goes on.
    return std::filesystem::is_regular_file(path, ec);
}

bool is_working_directory(const std::filesystem::path& folder) { return folder.empty() || folder == "."; }

namespace {

std::string in_folder(const std::string& folder, const std::string& name) {
    if (is_working_directory(folder)) return name;
    return (std::filesystem::path(folder) / name).string();
}

} // namespace

std::optional<std::string> lookup_file(const std::string& name, const std::string& folder,
                                       const std::string& fallback) {
    std::string own = in_folder(folder, name);
    if (file_exists(own)) return own;
    if (!fallback.empty()) {
        // Joining with an absolute name drops the folder, so such a name is looked for at its own
        // path both times.
        std::string candidate = (std::filesystem::path(fallback) / name).string();
        if (file_exists(candidate)) return candidate;
    }
    return std::nullopt;
}

std::string resolve_file(const std::string& name, const std::string& folder, const std::string& fallback) {
    if (auto found = lookup_file(name, folder, fallback)) return *found;
    std::string where = is_working_directory(folder) ? "the working directory" : folder;
    if (!fallback.empty()) where += " and in " + fallback;
    throw InputError(name + ": File not found. (looked in " + where + ")");
}

} // namespace vess
