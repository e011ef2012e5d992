/*
 * Turns a file name into a path through resolve_file, has dataread parse that file by the format,
 * and returns exactly the requested number of columns, dropping surplus ones and throwing when
 * there are too few.
 */
#include "driver/detail/textread.hpp"

#include "driver/detail/search_path.hpp"
#include "runtime/error.hpp"
#include "runtime/file_lookup.hpp"

namespace vess {

std::vector<ParsedColumn> textread(const std::string& filename, std::string_view format, std::size_t nresults,
                                   const std::string& line_form) {
    // A request for zero results is treated as one.
    if (nresults < 1) nresults = 1;
    std::string path = resolve_file(filename, ".", search_path());
    auto columns = dataread("file", path, format, ParseContext{path, line_form});
    if (columns.size() < nresults)
        throw InternalError("textread: the format \"" + std::string(format) + "\" gives " +
                            std::to_string(columns.size()) + " results, " + std::to_string(nresults) +
                            " requested.");
    columns.resize(nresults);
    return columns;
}

} // namespace vess
