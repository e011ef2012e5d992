// Linked into vessimor_nosearch: the program with an empty search path, so
// a description file missing from the working directory is missing.
#include "driver/detail/search_path.hpp"

namespace {
const bool search_path_cleared = (vess::search_path().clear(), true);
} // namespace
