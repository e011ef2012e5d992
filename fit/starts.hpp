#pragma once
// Many starts of one fit as a sweep: each start is a point of a design
// over the fitted names, run by the sweep machinery (so --chunk K/N and
// `vessimor-sweep merge` split and join them as any sweep), its row
// holding the local fit from that point.
//
// The starts table is a sweep table: id, the start values, the start
// run's status and counters, then fit_status, fit_cost, fit_iterations,
// fit_evaluations and one column "fit.NAME" per fitted name. The fit's
// settings (data and target files with their hashes, the fitted names and
// bounds, the optimiser's controls) are provenance lines, so parts of
// different fits do not merge.
#include "fit/optimise.hpp"
#include "fit/problem.hpp"
#include "sweep/design.hpp"
#include "sweep/progress.hpp"
#include "sweep/sweep.hpp"
#include "sweep/table.hpp"

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace vess::fit {

// Start 1 is the base description's values (moved onto the bounds when
// outside them); starts 2 to n a Latin hypercube over the bounds (in log
// for a log parameter) from `seed`.
sweep::Design start_design(const Problem& problem, std::size_t n, std::uint64_t seed);

struct StartsOptions {
    std::size_t starts = 8;
    std::uint64_t seed = 1;
    std::size_t threads = 0; // 0: every core; split between starts and Jacobians
    sweep::Chunk chunk;
};

// The analysis that fits from each point; `control.threads` threads run
// each Jacobian.
std::unique_ptr<sweep::PointAnalysis> start_analysis(const Problem& problem, const Control& control,
                                                     const StartsOptions& options);

// Runs the options' chunk of the starts into `sink`.
sweep::SweepSummary run_starts(const Problem& problem, const Control& control, const StartsOptions& options,
                               sweep::TableSink& sink, sweep::Progress* progress = nullptr);
// Runs the options' chunk into the table file `out` as
// sweep::run_sweep_to_file does: locked, resumed from the starts a broken
// run committed, not run again when `out` holds the finished part.
sweep::FileSweep run_starts_to_file(const Problem& problem, const Control& control,
                                    const StartsOptions& options, const std::filesystem::path& out,
                                    sweep::Progress* progress = nullptr);
// The provenance lines of the starts table these options write.
std::vector<std::string> starts_provenance(const Problem& problem, const Control& control,
                                           const StartsOptions& options);

// One row of a starts table, read back.
struct StartRow {
    std::string id;
    std::string status; // the fit's status, or the start run's failure
    Outcome outcome;
};
// The rows of a whole starts table (every start, in start order); raises
// InputError when the table is not one of this fit.
std::vector<StartRow> read_start_rows(const sweep::Table& table, const Problem& problem);
// Best first: the fits that reached a minimum by cost (ties in start
// order), then the others in start order.
std::vector<StartRow> best_first(std::vector<StartRow> rows);

// The table of the starts best first: provenance lines, then start,
// status, cost, iterations, evaluations and each fitted value.
sweep::Table results_table(const std::vector<StartRow>& best_first, const Problem& problem,
                           std::span<const std::string> provenance);

} // namespace vess::fit
