#pragma once
// A kept point of a sweep: a run folder of its own, holding the point's
// complete description (the base's seven files, the point's values as
// extra lines at the end of its .vals) and the result files of its run, so
// that `vessimor` run there writes the same files and the analysis reads
// it under its own schedule.
#include "driver/api.hpp"

#include <filesystem>
#include <span>

namespace vess::sweep {

// Writes the point's folder as a whole: built beside it under a temporary
// name and renamed into place, so `folder` holds exactly one run's files.
// A `folder` that exists is replaced only when it is empty or a run folder
// (a Time file and no subfolder); anything else is refused (InputError).
void keep_point(const Description& base, std::span<const Override> overrides, const RunResult& result,
                const std::filesystem::path& folder);

// The point's .vals: the base's file with one `name=value` line per
// override after its own (the last line of a name wins, as for overrides).
std::string point_vals(const std::string& base_vals, std::span<const Override> overrides);

} // namespace vess::sweep
