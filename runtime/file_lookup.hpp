#pragma once
// Where a description file is found: the working directory first, then the
// one search-path folder fixed when the program is built.
#include <optional>
#include <string>

namespace vess {

// The search-path folder. Tests may point it elsewhere.
std::string& search_path();

// True when `path` names an existing regular file.
bool file_exists(const std::string& path);

// The path to read for the description file `name`: `name` itself when it
// exists in the working directory, else the search-path folder joined with
// `name` when that exists, else nothing.
std::optional<std::string> lookup_file(const std::string& name);

// lookup_file, raising "<name>: File not found." when the file is nowhere.
std::string resolve_file(const std::string& name);

} // namespace vess
