#pragma once
// Checks of a description that need more than one file: result files that
// would overwrite each other, and a schedule that cannot run.
#include "driver/api.hpp"

#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace vess {

// Where the value of environment value k (1-based) was set: a .vals line, an
// override, or the file alone when no line binds it.
using ValueSource = std::function<std::string(std::size_t k)>;
std::string vals_source(const Description& d, const std::string& vals_label, std::size_t k);

// Where a value of a kind (1-based index within its list) was set, for
// messages: a .vals line, an override, a design line.
using BoundSource = std::function<std::string(Description::Kind kind, std::size_t k)>;
// The last .vals line naming `name` ("tavrin03_b.vals:12"), or the file
// alone when no line names it.
std::string vals_line(const Description& d, const std::string& vals_label, std::string_view name);

// Refuses the .vals lines whose value is not a finite number (nan
// anywhere; inf but at the ends of the pulse and perturbation windows,
// where it leaves a window open), naming the line.
void check_vals_numbers(const Description& d, const std::string& vals_label);

// Refuses values no light protocol can mean, naming where they were set: a
// state, parameter or environment value that is not a finite number (but
// an infinite window end), a negative light level, constant-light factor
// or length, and while the light/dark cycle is used a period that is not
// above 0 or a light part outside [0, period]. Warns (when `warn` is set)
// of a parameter below 0, which no rate, constant or exponent of the model
// is, and of a perturbation factor below 0 that makes one; `warn_of` picks
// the values to warn of (none given: all).
void check_values(const Description& d, std::span<const double> states, std::span<const double> parameters,
                  std::span<const double> env, const BoundSource& source, const WarningSink& warn,
                  const std::function<bool(Description::Kind, std::size_t)>& warn_of = {});

// Refuses two result files of one name: among the selected outputs' files
// (name, namePeaks, nameTroughs), "Time", "LD" and the integrated states'
// IntegratedL/IntegratedD files.
void check_result_files(const Description& d, const std::vector<std::size_t>& output_lines,
                        const std::vector<std::size_t>& state_lines, const std::string& output_label,
                        const std::string& state_label);

// Refuses a run length that is not positive and finite, and a perturbed
// parameter index that is not a parameter's when its window overlaps the run.
void check_schedule(const Description& d, const std::vector<double>& env, const ValueSource& source);

} // namespace vess
