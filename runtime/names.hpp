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

} // namespace vess
