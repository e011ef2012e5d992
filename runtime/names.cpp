/*
 * Measures how many edits separate two names and uses that to suggest the one probably meant.
 * nearest_name chooses from a given list by distance alone. did_you_mean_folder reads the names
 * beside the missing folder from disk and also accepts two swapped neighbours as one slip.
 */
#include "runtime/names.hpp"

#include <algorithm>
#include <filesystem>
#include <limits>
#include <numeric>
#include <system_error>
#include <vector>

namespace vess {

std::size_t edit_distance(std::string_view a, std::string_view b) {
    std::vector<std::size_t> row(b.size() + 1);
    std::iota(row.begin(), row.end(), std::size_t{0});
    for (std::size_t i = 1; i <= a.size(); ++i) {
        std::size_t diagonal = row[0];
        row[0] = i;
        for (std::size_t j = 1; j <= b.size(); ++j) {
            // The old row[j] is the diagonal value of the next column, so it is saved before being
            // overwritten.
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
    // A name of 6 letters allows 2 edits, one of 12 allows 4.
    if (names.empty() || best_distance > std::max<std::size_t>(2, name.size() / 3)) return std::nullopt;
    return best;
}

namespace {

// One letter added, dropped, changed, or two neighbours swapped.
bool one_edit(std::string_view a, std::string_view b) {
    if (edit_distance(a, b) == 1) return true;
    if (a.size() != b.size()) return false;
    std::size_t i = 0;
    while (i < a.size() && a[i] == b[i]) ++i;
    // A swap costs two in edit_distance, so it is matched here: "rusn" and "runs" first differ at
    // i = 2, where "sn" mirrors "ns" and nothing follows.
    return i + 1 < a.size() && a[i] == b[i + 1] && a[i + 1] == b[i] && a.substr(i + 2) == b.substr(i + 2);
}

} // namespace

std::string did_you_mean_folder(const std::string& folder) {
    namespace fs = std::filesystem;
    fs::path path(folder);
    while (!path.empty() && path.filename().empty()) path = path.parent_path(); // "runs/" names "runs"
    const std::string name = path.filename().string();
    if (name.empty() || name == "." || name == "..") return {};
    const fs::path parent = path.parent_path();
    std::error_code ec;
    // A bare name has an empty parent, which cannot be opened, so "." is listed instead; the
    // suggestion still joins the empty parent and reads "runs".
    fs::directory_iterator it(parent.empty() ? fs::path(".") : parent, ec);
    if (ec) return {};
    std::string found;
    for (const auto& entry : it) {
        const std::string other = entry.path().filename().string();
        if (!one_edit(name, other) || !entry.is_directory(ec)) continue;
        if (!found.empty()) return {}; // two candidates: no guess
        found = (parent / other).string();
    }
    return found.empty() ? std::string() : "; did you mean " + found + "?";
}

} // namespace vess
