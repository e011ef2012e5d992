#pragma once
// Where a description file is found: its own folder first, then one
// fallback folder (the description reader's search path).
#include <filesystem>
#include <optional>
#include <string>

namespace vess {

// True for the working directory as a folder is given for it: "" or ".".
bool is_working_directory(const std::filesystem::path& folder);

// True when `path` names an existing regular file.
bool file_exists(const std::string& path);

// The path to read for the file `name` of `folder` ("" or "." for the
// working directory, where the path is `name` itself): that file when it
// exists, else `fallback` joined with `name` when `fallback` is set and that
// exists, else nothing.
std::optional<std::string> lookup_file(const std::string& name, const std::string& folder,
                                       const std::string& fallback);

// lookup_file, raising "<name>: File not found. (looked in ...)" (an
// InputError) when the file is nowhere.
std::string resolve_file(const std::string& name, const std::string& folder, const std::string& fallback);

} // namespace vess
