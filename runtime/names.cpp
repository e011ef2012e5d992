#include "runtime/names.hpp"

#include <algorithm>
#include <limits>
#include <numeric>
#include <vector>

namespace vess {

std::size_t edit_distance(std::string_view a, std::string_view b) {
    std::vector<std::size_t> row(b.size() + 1);
    std::iota(row.begin(), row.end(), std::size_t{0});
    for (std::size_t i = 1; i <= a.size(); ++i) {
        std::size_t diagonal = row[0];
        row[0] = i;
        for (std::size_t j = 1; j <= b.size(); ++j) {
            const std::size_t above = row[j];
            row[j] = std::min({row[j] + 1, row[j - 1] + 1, diagonal + (a[i - 1] == b[j - 1] ? 0 : 1)});
            diagonal = above;
        }
    }
    return row[b.size()];
}

std::optional<std::size_t> nearest_name(std::string_view name, std::span<const std::string> names) {
    std::size_t best = 0, best_distance = std::numeric_limits<std::size_t>::max();
    for (std::size_t i = 0; i < names.size(); ++i)
        if (const std::size_t d = edit_distance(name, names[i]); d < best_distance)
            best_distance = d, best = i;
    if (names.empty() || best_distance > std::max<std::size_t>(2, name.size() / 3)) return std::nullopt;
    return best;
}

} // namespace vess
