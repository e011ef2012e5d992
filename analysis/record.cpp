/*
 * Turns a run's result into the record the analysis takes, and offers a shortcut that does both in
 * one call. Times and light stay views into the result.
 */
#include "analysis/record.hpp"

#include "analysis/clock.hpp"

#include "driver/api.hpp"

namespace vess::analysis {

Record record_of(const RunResult& result) {
    Record r;
    r.time = result.time();
    r.light = result.light();
    // Selected outputs are numbered from 1, so output k has its name at k - 1.
    for (std::size_t k : result.selected())
        r.series.push_back({result.output_names().at(k - 1), result.output(k)});
    r.environment = result.environment_values();
    if (const auto& n = result.negative_state()) r.negative_from = n->time;
    return r;
}

std::vector<Figures> analyse(const RunResult& result, const Options& options) {
    return analyse(record_of(result), options);
}

} // namespace vess::analysis
