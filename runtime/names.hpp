#pragma once
// Names near a mistyped one, for the "did you mean" of an error message.
#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace vess {

// Levenshtein distance of two texts.
std::size_t edit_distance(std::string_view a, std::string_view b);

// The index in `names` of the first name nearest to `name` when it is
// close enough to be a slip of the keyboard: at most two edits, or a third
// of `name`'s length when that is more. std::nullopt otherwise.
std::optional<std::size_t> nearest_name(std::string_view name, std::span<const std::string> names);

// For a folder that does not exist: "; did you mean runs?" when a folder
// beside it has a name one edit away ("runs" for "rusn"), named by the
// path to give instead; empty when there is none or several.
std::string did_you_mean_folder(const std::string& folder);

} // namespace vess
