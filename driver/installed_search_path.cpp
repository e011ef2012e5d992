// Linked into the installed program: its built-in search path is the
// bundled example under the installation prefix.
#include "driver/search_path.hpp"

namespace {
const bool installed_search_path = (vess::set_built_in_search_path(VESSIMOR_INSTALLED_SEARCH_PATH), true);
} // namespace
