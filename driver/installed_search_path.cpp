// Linked into the installed programs: their built-in search path is the
// bundled example installed with them, found from the program's own
// location (VESSIMOR_EXAMPLE_FROM_BINDIR, relative to the folder of the
// executable), so the installation can be moved to any prefix.
#include "driver/detail/search_path.hpp"

#include <filesystem>
#include <string>
#include <system_error>

namespace {

std::string installed_example() {
    std::error_code ec;
    const std::filesystem::path program = std::filesystem::read_symlink("/proc/self/exe", ec);
    if (ec) return std::string();
    return (program.parent_path() / VESSIMOR_EXAMPLE_FROM_BINDIR).lexically_normal().string();
}

const std::string folder = installed_example();
const bool installed_search_path = (vess::set_built_in_search_path(folder.c_str()), true);

} // namespace
