#pragma once
// Checks of a description that need more than one file: result files that
// would overwrite each other, and a schedule that cannot run.
#include "driver/api.hpp"

#include <functional>
#include <string>
#include <vector>

namespace vess {

// Where the value of environment value k (1-based) was set: a .vals line, an
// override, or the file alone when no line binds it.
using ValueSource = std::function<std::string(std::size_t k)>;
std::string vals_source(const Description& d, const std::string& vals_label, std::size_t k);

// Refuses two result files of one name: among the selected outputs' files
// (name, namePeaks, nameTroughs), "Time", "LD" and the integrated states'
// IntegratedL/IntegratedD files.
void check_result_files(const Description& d, const std::vector<std::size_t>& output_lines,
                        const std::vector<std::size_t>& state_lines, const std::string& output_label,
                        const std::string& state_label);

// The run's length in hours from the environment values (0-based): the
// cycling phase's end, the constant phase's length and the final darkness,
// added in this order so that every caller gets the same double.
inline double run_hours(const std::vector<double>& env) { return (env[3] + env[4]) + env[10]; }

// Refuses a run length that is not positive and finite, and a perturbed
// parameter index that is not a parameter's when its window overlaps the run.
void check_schedule(const Description& d, const std::vector<double>& env, const ValueSource& source);

// Levenshtein distance of two texts.
std::size_t edit_distance(std::string_view a, std::string_view b);

} // namespace vess
