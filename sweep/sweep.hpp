#pragma once
// Running a design: every point in-process on a pool of threads (one run
// record per run), each analysed, one row per point streamed in design
// order to a table sink.
//
// A row holds: id, the design values, status ("ok" or the input, solver
// or budget error's message: a failing point never stops the sweep), the
// point's warnings ("; " between them: overrides below 0, states going
// below 0), the solver's counters, then the columns of the point analysis (by default the clock
// figures of each analysed output and segment, "OUTPUT.SEGMENT.FIGURE").
// An InternalError (a bug) stops the sweep and is raised once the running
// points are done; the sink is then not finished.
//
// Rows are written in design order whatever the threads, so a table does
// not depend on the number of threads; memory holds a bounded window of
// rows, not the whole sweep.
#include "driver/api.hpp"
#include "sweep/design.hpp"
#include "sweep/progress.hpp"
#include "sweep/table.hpp"

#include <cstddef>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace vess::sweep {

// What each point adds to its row after the solver counters. analyse() is
// called from several threads at once and must not change shared state.
class PointAnalysis {
public:
    virtual ~PointAnalysis() = default;
    // Its columns, each with the type of its cells.
    virtual std::vector<Column> columns() const = 0;
    // Fills one cell per column with a value of the column's type (cells
    // arrive empty; one left empty is a value the point does not have).
    virtual void analyse(const RunResult& result, std::span<Cell> cells) const = 0;
    // Provenance lines ("key: value") describing the analysis' settings.
    virtual std::vector<std::string> provenance() const { return {}; }
};

// The clock figures of the analysis library for `outputs` (names; empty:
// the description's selected outputs).
std::unique_ptr<PointAnalysis> clock_analysis(const Description& base, std::vector<std::string> outputs = {});

// The budgets of a point unless the caller sets others (--max-steps,
// --point-timeout): far beyond what a point of a sound design takes (the
// bundled example's run takes some thousand steps and milliseconds), they
// stop only a point that would stall the sweep.
inline constexpr std::size_t kPointMaxSteps = 10'000'000;
inline constexpr double kPointTimeout = 600; // seconds

// The figures clock_analysis gives each output and segment, with their
// types; a column is named "OUTPUT.SEGMENT.FIGURE".
std::span<const Column> clock_figure_columns();

// The types of the columns of a table these programs wrote, read back from
// its file by name: id, status and warnings text, the design's columns (between the
// two) numbers, the counters integers, then the columns of the clock
// figures, the PRC and the entrainment experiment, and those of
// vessimor-clock's and the sensitivity's tables. std::nullopt for a column of none of these.
std::vector<std::optional<CellType>> known_column_types(std::span<const std::string> columns);

struct SweepOptions {
    RunOptions run;                               // solver tolerances for every point
    std::size_t threads = 0;                      // 0: every core
    Chunk chunk;                                  // the slice of the design to run
    std::vector<std::string> keep;                // ids whose full result folders are written
    std::filesystem::path keep_folder = "points"; // kept point ID goes to keep_folder/ID
    // Row analysis; null: clock_analysis of the selected outputs.
    const PointAnalysis* analysis = nullptr;
    // run_sweep_to_file: rows an interrupted run kept under other options,
    // design or base are discarded (without: refused, naming what differs).
    bool restart = false;
    // run_sweep_to_file: called with the number of rows kept by an earlier
    // run before the first point runs, when it resumes after them.
    std::function<void(std::size_t rows)> resuming;
};

struct SweepSummary {
    std::size_t points = 0;    // rows written
    std::size_t failed = 0;    // rows whose status is not "ok"
    std::size_t warned = 0;    // rows with warnings
    std::string first_warning; // "ID: warnings" of the first of them
    double seconds = 0.0;
};

// The columns before the analysis' own: id, design columns, status, counters.
std::vector<Column> base_columns(const Design& design);
// The counters' column names, in order.
std::span<const std::string> counter_columns();

// Provenance lines for a sweep's table: program, version and commit, the
// base description's files and hashes, solver options, the design's hash
// and size, the analysis' settings. A chunk adds two lines, the only ones
// in which the parts of one sweep differ: "chunk: K/N (points A-B of P)"
// for people and the facts line merge reads (table.hpp).
std::vector<std::string> provenance(const Description& base, const Design& design,
                                    const SweepOptions& options, const PointAnalysis& analysis);

// Runs the options' chunk of the design into `sink`.
SweepSummary run_sweep(const Description& base, const Design& design, const SweepOptions& options,
                       TableSink& sink, Progress* progress = nullptr);

// run_sweep into the table file `out` (a TableFile: locked, rows
// committed in batches as they finish), resumable by row:
//  - when `out` holds the finished table of this very sweep (same
//    provenance, chunk included, every row's id in design order, the end
//    line), nothing is run and `skipped` is set;
//  - otherwise the rows of an earlier run of this very sweep (in the
//    partial file beside `out`, or an unfinished table at `out`) are kept
//    as far as they are whole and in design order, and the sweep goes on
//    after them (`resumed` rows); the finished table is byte for byte that
//    of a run without a break.
// Points to keep whose rows were kept are run again for their folders.
// Raises InputError when `out` is the design file or a description file,
// or another process writes it (naming that process).
struct FileSweep {
    SweepSummary summary;
    bool skipped = false;
    std::size_t resumed = 0;    // rows of an earlier run kept
    std::size_t kept_again = 0; // kept points run again for their folders
};
FileSweep run_sweep_to_file(const Description& base, const Design& design, const SweepOptions& options,
                            const std::filesystem::path& out, Progress* progress = nullptr);

// The chunks k of n (from 1) still to run: those whose part table part(k)
// is not the finished table of chunk k/n of this sweep (missing,
// unfinished, or of another design, description, program or options), and
// those holding a point to keep. `design` is the whole design.
std::vector<std::size_t> pending_chunks(const Description& base, const Design& design,
                                        const SweepOptions& options, std::size_t n,
                                        const std::function<std::filesystem::path(std::size_t)>& part);

// The program version and the commit it was built from ("0.1", "87e9e86").
const char* program_version();
const char* program_commit();

} // namespace vess::sweep
