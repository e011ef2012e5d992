#include "sweep/sweep.hpp"

#include "runtime/atomic_file.hpp"
#include "runtime/error.hpp"
#include "sweep/hash.hpp"
#include "sweep/keep.hpp"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <exception>
#include <mutex>
#include <set>
#include <system_error>
#include <thread>

#ifndef VESS_SWEEP_VERSION
#define VESS_SWEEP_VERSION "unknown"
#endif

namespace vess::sweep {

const char* program_version() { return VESS_SWEEP_VERSION; }

namespace {

const std::string counter_names[] = {"accepted_steps", "failed_steps", "evaluations", "jacobians",
                                     "lu_factorisations"};

// A failure that is not the point's own (its kept results could not be
// written): it stops the sweep.
class SweepStop : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// A failed point's status: the error; a solver failure's names its likely
// cause and what may let the point through, measured from the point's own
// values and tolerances.
std::string failure_status(const RuntimeError& e) { return e.what(); }

struct Row {
    std::vector<Cell> cells;
    bool failed = false;
    bool warned = false;
    bool ready = false;
};

class PointRunner {
public:
    PointRunner(const Description& base, const Design& design, const SweepOptions& options,
                const PointAnalysis& analysis)
        : base_(base), design_(design), options_(options), analysis_(analysis),
          analysis_columns_(analysis.columns().size()), keep_(options.keep.begin(), options.keep.end()) {}

    Row run(std::size_t p) const {
        Row row;
        auto& cells = row.cells;
        // id, design values, status, warnings; then the counters.
        const std::size_t fixed = 3 + design_.columns.size();
        cells.reserve(fixed + std::size(counter_names) + analysis_columns_);
        cells.emplace_back(design_.ids[p]);
        for (double v : design_.point(p)) cells.emplace_back(v);
        cells.emplace_back(std::string("ok"));
        cells.resize(fixed + std::size(counter_names) + analysis_columns_);
        const auto overrides = design_.overrides(p);
        // The point's warnings go into its row, also when it fails; the row
        // is the point, so they go without the place the value was set.
        std::string warnings;
        RunOptions run_options = options_.run;
        run_options.warn = [&warnings](const std::string& line) {
            const std::size_t at = line.find("warning: ");
            warnings +=
                (warnings.empty() ? "" : "; ") + clean_cell(at == std::string::npos ? line : line.substr(at));
        };
        try {
            const RunResult result = vess::run(base_, overrides, run_options);
            const OdeStats& s = result.stats();
            const std::size_t counters[] = {s.accepted_steps, s.failed_steps, s.evaluations, s.jacobians,
                                            s.lu_factorisations};
            for (std::size_t i = 0; i < std::size(counters); ++i) cells[fixed + i] = count_cell(counters[i]);
            analysis_.analyse(result, std::span<Cell>(cells).subspan(fixed + std::size(counter_names)));
            if (keep_.count(design_.ids[p])) keep(result, design_.ids[p], overrides);
        } catch (const RuntimeError& e) {
            std::fill(cells.begin() + static_cast<std::ptrdiff_t>(fixed), cells.end(), Cell());
            cells[fixed - 2] = clean_cell(failure_status(e));
            row.failed = true;
        }
        row.warned = !warnings.empty();
        if (row.warned) cells[fixed - 1] = std::move(warnings);
        return row;
    }

private:
    void keep(const RunResult& result, const std::string& id, std::span<const Override> overrides) const {
        try {
            keep_point(base_, overrides, result, options_.keep_folder / id);
        } catch (const RuntimeError& e) {
            throw SweepStop(std::string("kept results of point '") + id + "': " + e.what());
        }
    }

    const Description& base_;
    const Design& design_;
    const SweepOptions& options_;
    const PointAnalysis& analysis_;
    std::size_t analysis_columns_;
    std::set<std::string, std::less<>> keep_;
};

std::string options_line(const RunOptions& o) {
    return "solver: reltol=" + number_text(o.reltol) + " abstol=" + number_text(o.abstol) +
           " maxstep=" + number_text(o.maxstep);
}

void check_options(const SweepOptions& options, const Design& design) {
    auto positive = [](double v, const char* name) {
        if (!(v > 0.0) || !std::isfinite(v))
            throw InputError(std::string("--") + name + ": expected a number above 0, found " +
                             number_text(v));
    };
    positive(options.run.reltol, "reltol");
    positive(options.run.abstol, "abstol");
    positive(options.run.maxstep, "maxstep");
    if (options.chunk.n == 0 || options.chunk.k == 0 || options.chunk.k > options.chunk.n)
        throw InputError("--chunk: expected K/N with 1 <= K <= N");
    if (design.sliced() && (design.slice_k != options.chunk.k || design.slice_n != options.chunk.n))
        throw InternalError("run_sweep: a design read for chunk " + std::to_string(design.slice_k) + "/" +
                            std::to_string(design.slice_n) + " run as chunk " +
                            std::to_string(options.chunk.k) + "/" + std::to_string(options.chunk.n));
    // A kept point's folder is named by its id.
    for (const auto& id : options.keep)
        if (id.size() > 255)
            throw InputError("--keep: id " + quote_input(id) + " is " + std::to_string(id.size()) +
                             " bytes long; the folder of a kept point is named by its id, and a folder name "
                             "holds at most 255");
    // The ids of a sliced design are those of its chunk: an id of another
    // chunk is not an error there.
    if (options.keep.empty() || design.sliced()) return;
    std::set<std::string, std::less<>> missing(options.keep.begin(), options.keep.end());
    for (const auto& id : design.ids)
        if (auto it = missing.find(id); it != missing.end()) missing.erase(it);
    for (const auto& id : options.keep) // the first missing one, in the order given
        if (missing.count(id)) throw InputError("--keep: no point of the design has id " + quote_input(id));
}

// The points [first, last) of the design that the options' chunk runs (a
// design read for its chunk holds just these).
std::pair<std::size_t, std::size_t> chunk_of(const Design& design, const SweepOptions& options) {
    if (design.sliced()) return {0, design.points()};
    return chunk_rows(options.chunk, design.points());
}

// The options with their analysis set: the caller's, or the clock
// analysis of the base's selected outputs, which `own` then holds.
SweepOptions with_analysis(const Description& base, const SweepOptions& options,
                           std::unique_ptr<PointAnalysis>& own) {
    SweepOptions o = options;
    if (!o.analysis) {
        own = clock_analysis(base);
        o.analysis = own.get();
    }
    return o;
}

// The columns of the table: the base columns, then the analysis' own.
std::vector<Column> table_columns(const Design& design, const PointAnalysis& analysis) {
    auto columns = base_columns(design);
    for (auto& c : analysis.columns()) columns.push_back(std::move(c));
    return columns;
}

} // namespace

std::span<const std::string> counter_columns() { return counter_names; }

std::vector<Column> base_columns(const Design& design) {
    std::vector<Column> c{{"id", CellType::text}};
    for (const auto& name : design.columns) c.push_back({name, CellType::number});
    c.push_back({"status", CellType::text});
    c.push_back({"warnings", CellType::text});
    for (const auto& name : counter_names) c.push_back({name, CellType::integer});
    return c;
}

std::vector<std::string> provenance(const Description& base, const Design& design,
                                    const SweepOptions& options, const PointAnalysis& analysis) {
    std::vector<std::string> lines;
    lines.emplace_back("vessimor-sweep table: one row per point, in design order");
    lines.push_back(std::string("program: vessimor-sweep ") + program_version() + " commit " +
                    program_commit());
    for (const auto& f : base.files)
        lines.push_back("description-file: " + f.name + " fnv1a64=" + file_hash(f.path) +
                        (f.from_search_path ? " (from the search path)" : ""));
    lines.push_back(options_line(options.run));
    lines.push_back("budgets: max-steps=" + std::to_string(options.run.max_steps) +
                    " point-timeout=" + number_text(options.run.timeout) + " s");
    // A part's table names its own points only, so that an edit of one
    // point reruns its chunk alone; merge writes the whole design's hash.
    if (options.chunk.whole()) {
        lines.push_back("design-hash: fnv1a64=" + design_hash(design));
    } else {
        const auto [first, last] = chunk_of(design, options);
        lines.push_back(chunk_hash_line(points_hash(design, first, last)));
    }
    std::string cols;
    for (const auto& c : design.columns) cols += (cols.empty() ? "" : " ") + c;
    lines.push_back("design: " + std::to_string(design.total_points()) + " points; columns " +
                    (cols.empty() ? std::string("(none)") : cols));
    for (auto& l : analysis.provenance()) lines.push_back(std::move(l));
    if (!options.chunk.whole()) {
        const auto [first, last] = chunk_rows(options.chunk, design.total_points());
        lines.push_back("chunk: " + std::to_string(options.chunk.k) + "/" + std::to_string(options.chunk.n) +
                        " (points " + std::to_string(first + 1) + "-" + std::to_string(last) + " of " +
                        std::to_string(design.total_points()) + ")");
        lines.push_back(
            facts_line({options.chunk.k, options.chunk.n, first + 1, last - first, design.total_points()}));
    }
    return lines;
}

namespace {

// Values or options that cannot work stop the sweep before its first
// point: the solver options on the base, then the values of every point
// in [first, last).
void check_points(const Description& base, const Design& design, const SweepOptions& options,
                  std::size_t first, std::size_t last) {
    if (!(options.run.timeout >= 0))
        throw InputError("--point-timeout: expected a number of seconds of 0 or more (0: none), found " +
                         number_text(options.run.timeout));
    try {
        check_run(base, {}, options.run);
    } catch (const InputError& e) {
        // On the base as read, only the step's length can fail it.
        throw InputError(std::string("--maxstep: ") + e.what());
    }
    for (std::size_t p = first; p < last; ++p) check_run(base, design.overrides(p), options.run);
}

// The threads to run `points` points on: as asked (0: every core), but no
// more than points, nor than 16 a core, which run nothing sooner.
std::size_t thread_count(const SweepOptions& options, std::size_t points) {
    const std::size_t cores = std::max(1u, std::thread::hardware_concurrency());
    const std::size_t threads = options.threads ? options.threads : cores;
    return std::min({threads, std::max<std::size_t>(points, 1), 16 * cores});
}

// Hands the rows, in design order, to the sink and counts them.
class RowWriter {
public:
    RowWriter(TableSink& sink, Progress* progress, std::size_t warnings_column)
        : sink_(sink), progress_(progress), warnings_column_(warnings_column) {}
    void operator()(const Row& row) {
        sink_.row(row.cells);
        ++summary.points;
        summary.failed += row.failed;
        summary.warned += row.warned;
        if (row.warned && summary.first_warning.empty())
            summary.first_warning = cell_text(row.cells[0]) + ": " + cell_text(row.cells[warnings_column_]);
        if (progress_) progress_->update(summary.points, summary.failed);
    }
    SweepSummary summary;

private:
    TableSink& sink_;
    Progress* progress_;
    std::size_t warnings_column_;
};

// The points [first, last) run on a pool of threads, their rows taken in
// design order. Workers take points in order but never more than `window`
// ahead of the next row taken, so memory holds at most `window` rows. An
// exception of a point (an InternalError, a SweepStop) stops the workers.
class RowPool {
public:
    RowPool(const PointRunner& runner, std::size_t first, std::size_t last, std::size_t threads)
        : runner_(runner), first_(first), last_(last), window_(std::max<std::size_t>(64, 16 * threads)),
          ring_(window_), next_(first), taken_(first) {
        pool_.reserve(threads);
        // As many threads as the machine starts, up to the number asked for.
        for (std::size_t t = 0; t < threads; ++t) {
            try {
                pool_.emplace_back([this] { work(); });
            } catch (const std::system_error& e) {
                if (pool_.empty())
                    throw RuntimeError(std::string("--threads: cannot start a thread (") + e.what() + ")");
                break;
            }
        }
    }
    RowPool(const RowPool&) = delete;
    RowPool& operator=(const RowPool&) = delete;
    ~RowPool() { halt(); }

    // Waits for the row of point p, the next in order; false when a
    // failure stopped the pool.
    bool take(std::size_t p, Row& row) {
        {
            std::unique_lock lock(mutex_);
            auto& slot = ring_[(p - first_) % window_];
            ready_.wait(lock, [&] { return stop_ || slot.ready; });
            if (!slot.ready) return false;
            row = std::move(slot);
            slot = Row{};
            taken_ = p + 1;
        }
        space_.notify_all();
        return true;
    }

    // Stops the workers and waits for them; raises a point's exception.
    void finish() {
        halt();
        if (failure_) std::rethrow_exception(failure_);
    }

private:
    void work() {
        while (true) {
            std::size_t p;
            {
                std::unique_lock lock(mutex_);
                space_.wait(lock, [&] { return stop_ || next_ >= last_ || next_ < taken_ + window_; });
                if (stop_ || next_ >= last_) return;
                p = next_++;
            }
            try {
                Row row = runner_.run(p);
                row.ready = true;
                std::lock_guard lock(mutex_);
                ring_[(p - first_) % window_] = std::move(row);
            } catch (...) {
                std::lock_guard lock(mutex_);
                if (!failure_) failure_ = std::current_exception();
                stop_ = true;
            }
            ready_.notify_all();
        }
    }

    void halt() {
        {
            std::lock_guard lock(mutex_);
            stop_ = true;
        }
        space_.notify_all();
        for (auto& t : pool_)
            if (t.joinable()) t.join();
    }

    const PointRunner& runner_;
    const std::size_t first_, last_, window_;
    std::vector<Row> ring_;
    std::mutex mutex_;
    std::condition_variable ready_, space_;
    std::size_t next_, taken_;
    bool stop_ = false;
    std::exception_ptr failure_;
    std::vector<std::thread> pool_;
};

// run_sweep after the first `done` points of the chunk, whose rows the
// sink already holds.
SweepSummary run_sweep_after(const Description& base, const Design& design, const SweepOptions& options,
                             TableSink& sink, Progress* progress, std::size_t done) {
    std::unique_ptr<PointAnalysis> own;
    const PointAnalysis* analysis = with_analysis(base, options, own).analysis;
    const auto columns = table_columns(design, *analysis);
    const auto comments = provenance(base, design, options, *analysis);

    const auto started = std::chrono::steady_clock::now();
    // A design read for this chunk holds just its points.
    const auto [chunk_first, last] = chunk_of(design, options);
    const std::size_t first = std::min(chunk_first + done, last);
    const std::size_t total = last - first;
    check_points(base, design, options, first, last);
    sink.begin(comments, columns);
    if (progress) progress->start(total);

    const PointRunner runner(base, design, options, *analysis);
    const std::size_t threads = thread_count(options, total);
    RowWriter write(sink, progress, 2 + design.columns.size());
    if (threads <= 1) {
        for (std::size_t p = first; p < last; ++p) write(runner.run(p));
    } else if (total > 0) {
        RowPool pool(runner, first, last, threads);
        Row row;
        for (std::size_t p = first; p < last && pool.take(p, row); ++p) write(row);
        pool.finish();
    }
    sink.finish();
    SweepSummary& summary = write.summary;
    summary.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    if (progress) progress->finish(summary.points, summary.failed);
    return summary;
}

} // namespace

SweepSummary run_sweep(const Description& base, const Design& design, const SweepOptions& options,
                       TableSink& sink, Progress* progress) {
    check_options(options, design);
    return run_sweep_after(base, design, options, sink, progress, 0);
}

FileSweep run_sweep_to_file(const Description& base, const Design& design, const SweepOptions& options,
                            const std::filesystem::path& out, Progress* progress) {
    check_options(options, design);
    if (!design.source.empty())
        refuse_input_as_output(out, std::vector<std::filesystem::path>{design.source}, "the design");
    std::vector<std::filesystem::path> files;
    for (const auto& f : base.files) files.push_back(f.path);
    refuse_input_as_output(out, files, "a file of the base description");
    std::unique_ptr<PointAnalysis> own;
    SweepOptions opts = with_analysis(base, options, own);
    const auto columns = table_columns(design, *opts.analysis);
    const auto comments = provenance(base, design, opts, *opts.analysis);
    const auto [first, last] = chunk_of(design, opts);
    const std::span<const std::string> ids(design.ids.data() + first, last - first);

    FileSweep result;
    TableFile sink(out, true); // locked from here on
    std::size_t done = 0;
    if (!sink.direct()) {
        if (holds_finished_table(out, comments, columns, ids)) {
            result.skipped = true;
            done = ids.size();
        } else {
            done = sink.resume(comments, columns, ids, opts.restart);
            if (done > 0 && opts.resuming) opts.resuming(done);
        }
        result.resumed = done;
    }
    // Points to keep whose rows are already in the table are run again for
    // their result folders.
    if (done > 0 && !opts.keep.empty()) {
        const PointRunner runner(base, design, opts, *opts.analysis);
        const std::set<std::string, std::less<>> keep(opts.keep.begin(), opts.keep.end());
        for (std::size_t p = first; p < first + done; ++p)
            if (keep.count(design.ids[p])) {
                runner.run(p);
                ++result.kept_again;
            }
    }
    if (result.skipped) return result;
    result.summary = run_sweep_after(base, design, opts, sink, progress, done);
    return result;
}

std::vector<std::size_t> pending_chunks(const Description& base, const Design& design,
                                        const SweepOptions& options, std::size_t n,
                                        const std::function<std::filesystem::path(std::size_t)>& part) {
    if (design.sliced()) throw InternalError("pending_chunks: a design read for one chunk");
    std::unique_ptr<PointAnalysis> own;
    SweepOptions opts = with_analysis(base, options, own);
    const auto columns = table_columns(design, *opts.analysis);
    const std::set<std::string, std::less<>> keep(opts.keep.begin(), opts.keep.end());
    std::vector<std::size_t> pending;
    for (std::size_t k = 1; k <= n; ++k) {
        opts.chunk = {k, n};
        const auto [first, last] = chunk_rows(opts.chunk, design.points());
        const std::span<const std::string> ids(design.ids.data() + first, last - first);
        const bool kept =
            std::any_of(ids.begin(), ids.end(), [&](const std::string& id) { return keep.count(id) > 0; });
        if (kept ||
            !holds_finished_table(part(k), provenance(base, design, opts, *opts.analysis), columns, ids))
            pending.push_back(k);
    }
    return pending;
}

} // namespace vess::sweep
