#pragma once
// Reads a description file with a scanf-style format (see runtime/dataread.hpp),
// after finding it in the working directory or on the search path.
#include "runtime/dataread.hpp"

#include <string>
#include <string_view>
#include <vector>

namespace vess {

// Returns `nresults` columns (at least one). `line_form` describes a line of
// the file for error messages.
std::vector<ParsedColumn> textread(const std::string& filename, std::string_view format,
                                   std::size_t nresults = 1, const std::string& line_form = {});

} // namespace vess
