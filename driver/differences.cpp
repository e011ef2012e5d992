/*
 * Packs variables greedily, in the order given, each into the first group whose rows it does not
 * touch, so that order shapes the groups.
 */
#include "driver/differences.hpp"

namespace vess::differences {

std::vector<std::vector<std::size_t>> group_columns(std::span<const std::size_t> columns,
                                                    const std::vector<std::vector<std::size_t>>& rows,
                                                    std::size_t nrows) {
    std::vector<std::vector<std::size_t>> groups;
    // used[g][r] is 1 once a variable of group g lists row r, which must be below nrows.
    std::vector<std::vector<char>> used;
    for (std::size_t j : columns) {
        std::size_t g = 0;
        for (; g < groups.size(); ++g) {
            bool clash = false;
            for (std::size_t r : rows[j]) clash |= used[g][r] != 0;
            if (!clash) break;
        }
        // Rows {0,1}, {1,2}, {2} give groups {0,2} and {1}.
        if (g == groups.size()) {
            groups.emplace_back();
            used.emplace_back(nrows, 0);
        }
        groups[g].push_back(j);
        for (std::size_t r : rows[j]) used[g][r] = 1;
    }
    return groups;
}

} // namespace vess::differences
