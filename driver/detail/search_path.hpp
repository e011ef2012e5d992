#pragma once
// The description reader's search path: the one folder a description file
// missing from the description's folder is taken from.
#include <string>

namespace vess {

// The folder: $VESSIMOR_SEARCH_PATH when that is set (set empty, there is
// no fallback), else the folder fixed when the program was built. Read once;
// tests and embedding programs may point it elsewhere.
std::string& search_path();

// The folder fixed when the program was built.
const char* built_in_search_path();

// Replaces the built-in folder; for the installed program, whose bundled
// example lives under the installation prefix. Takes effect only before
// search_path() is first called.
void set_built_in_search_path(const char* folder);

} // namespace vess
