/*
 * Fits the model from many starting points by giving each start to the sweep machinery as one
 * design point. start_design lays out the points, StartAnalysis::analyse turns a point's run into
 * a local fit and writes it as extra cells, and run_starts or run_starts_to_file joins the two and
 * divides the threads. The table is read back by read_start_rows, ordered by best_first and
 * rewritten by results_table. Starts of one call share a single ThreadBudget through the copied
 * Control. The design's columns, the fit cells and the result columns all follow the order of
 * Setup::params.
 */
#include "fit/starts.hpp"

#include "runtime/error.hpp"
#include "sweep/generate.hpp"
#include "sweep/hash.hpp"

#include <algorithm>
#include <cmath>
#include <thread>

namespace vess::fit {

namespace {

// analyse fills these by position, 0 to 3, with the fitted values from 4 on, so a column added or
// moved here needs the indexes there changed too. read_start_rows finds them by name.
const Column fit_columns[] = {{"fit_status", CellType::text},
                              {"fit_cost", CellType::number},
                              {"fit_iterations", CellType::integer},
                              {"fit_evaluations", CellType::integer}};

// hardware_concurrency returns 0 when the count is unknown; that is taken as one core.
std::size_t cores() { return std::max(1u, std::thread::hardware_concurrency()); }

// Holds the problem by reference, so the problem must outlive it. control_ is a copy, but its
// budget pointer still leads to the one budget the starts share.
class StartAnalysis : public sweep::PointAnalysis {
public:
    StartAnalysis(const Problem& problem, const Control& control, std::string starts_line)
        : problem_(problem), control_(control), starts_line_(std::move(starts_line)) {}

    std::vector<Column> columns() const override {
        std::vector<Column> c(std::begin(fit_columns), std::end(fit_columns));
        for (const auto& p : problem_.setup().params) c.push_back({"fit." + p.name, CellType::number});
        return c;
    }

    void analyse(const RunResult& result, std::span<Cell> cells) const override {
        // The start is what the point's run used (the first list naming a
        // name, as Description::value reads it).
        std::vector<double> start;
        // front() needs each fitted name to be present in the base description. The indexes count
        // from 1, so index 3 reads element 2.
        for (const auto& p : problem_.setup().params) {
            const auto t = problem_.base().find(p.name).front();
            switch (t.kind) {
            case Description::Kind::state: start.push_back(result.initial_states()[t.index - 1]); break;
            case Description::Kind::parameter: start.push_back(result.parameter_values()[t.index - 1]); break;
            case Description::Kind::environment:
                start.push_back(result.environment_values()[t.index - 1]);
                break;
            }
        }
        // Enters this start's own Jacobian threads in the shared budget before the fit begins. A
        // Control without a budget skips this.
        if (control_.budget) control_.budget->hold(control_.threads);
        // Gives the threads back on every way out, also when fit_from throws; otherwise they would
        // stay counted as held. It is declared after hold, so it never releases what was not
        // taken.
        struct Release {
            const Control& c;
            ~Release() {
                if (c.budget) c.budget->release(c.threads);
            }
        } release{control_};
        const Outcome o = fit_from(problem_, start, control_);
        cells[0] = sweep::clean_cell(o.status);
        // A fit that is not ok leaves the cost and value cells as they came in. Status and counts
        // are still written, so the row shows how the fit ended and how much work it took.
        if (o.ok) cells[1] = o.cost;
        cells[2] = count_cell(o.iterations);
        cells[3] = count_cell(o.evaluations);
        if (o.ok)
            for (std::size_t j = 0; j < o.values.size(); ++j) cells[4 + j] = o.values[j];
    }

    // The starts line goes first. It carries the number of starts and the seed, so tables of
    // different designs differ in their provenance.
    std::vector<std::string> provenance() const override {
        auto lines = fit_provenance(problem_, control_);
        lines.insert(lines.begin(), starts_line_);
        return lines;
    }

    // Gathers what defines the fit: experiments, data, targets, names, scales and optimiser
    // settings. The thread count is left out, so the lines are the same however the threads are
    // split.
    static std::vector<std::string> fit_provenance(const Problem& problem, const Control& control) {
        std::vector<std::string> lines;
        const Setup& s = problem.setup();
        for (const auto& x : s.experiments) {
            std::string what = x.folder ? "folder " + x.folder->string() : "the base";
            for (const auto& o : x.overrides) what += " " + o.name + "=" + number_text(o.value);
            lines.push_back("fit-experiment: " + x.name + " = " + what);
        }
        for (const auto& d : s.data) {
            std::string hash;
            if (!d.path.empty())
                hash = "fnv1a64=" + sweep::file_hash(d.path);
            else {
                // Data without a file are hashed from their rows. A row with no sd ends in a
                // blank, so it differs from one whose sd is 0, and the line end keeps neighbouring
                // rows apart.
                sweep::Fnv1a64 h;
                for (const auto& r : d.rows)
                    h.add(std::to_string(r.output) + " " + number_text(r.time) + " " + number_text(r.value) +
                          " " + (r.has_sd ? number_text(r.sd) : "") + "\n");
                hash = "rows-fnv1a64=" + h.hex();
            }
            // Experiment 0 gets no prefix; for another one named "dark" the line begins "fit-data:
            // dark:" and goes on with the source.
            const std::string tag = d.experiment ? problem.experiment_name(d.experiment) + ":" : "";
            lines.push_back("fit-data: " + tag + d.source + " " + hash + " (" +
                            std::to_string(d.rows.size()) + " rows)");
        }
        if (!s.targets.empty()) {
            // Only the count and one hash are written. A changed value, sd or order of the targets
            // changes the hash.
            sweep::Fnv1a64 h;
            for (const auto& t : s.targets)
                h.add((t.experiment ? problem.experiment_name(t.experiment) + ":" : std::string()) +
                      std::to_string(t.output) + " " + t.segment + " " + t.figure + " " +
                      number_text(t.value) + " " + (t.has_sd ? number_text(t.sd) : "") + "\n");
            lines.push_back("fit-targets: " + std::to_string(s.targets.size()) +
                            " targets, fnv1a64=" + h.hex());
        }
        std::string params;
        for (const auto& p : s.params) {
            if (!params.empty()) params += ' ';
            params += param_text(p);
        }
        lines.push_back("fit-params: " + params);
        if (!s.scaled.empty()) {
            std::string scaled;
            for (const auto& o : s.scaled) {
                if (!scaled.empty()) scaled += ' ';
                scaled += o;
            }
            lines.push_back("fit-scale: " + scaled);
        }
        // Sensitivities are named only when they are both asked for and available in the problem;
        // asking alone still gives "differences". A difference step of 0 or below is written as
        // its rule, not as a number.
        lines.push_back("fit-control: ceres levenberg-marquardt dense-qr max-iterations=" +
                        std::to_string(control.max_iterations) +
                        " function-tolerance=" + number_text(control.function_tolerance) +
                        " parameter-tolerance=" + number_text(control.parameter_tolerance) +
                        " difference-step=" +
                        (control.difference_step > 0 ? number_text(control.difference_step)
                                                     : std::string("cbrt(reltol)")) +
                        (control.sensitivities && problem.has_sensitivities() ? " jacobian=sensitivities"
                                                                              : " jacobian=differences") +
                        (control.stop_stuck ? " stop-stuck=100m" : ""));
        return lines;
    }

private:
    const Problem& problem_;
    Control control_;
    std::string starts_line_;
};

std::string starts_line(const StartsOptions& options) {
    return "fit-starts: " + std::to_string(options.starts) + " seed " + std::to_string(options.seed);
}

// Threads between starts and Jacobians: every start its own thread while
// there are more starts than threads; the rest run a Jacobian's runs.
std::pair<std::size_t, std::size_t> split_threads(std::size_t threads, std::size_t starts) {
    // 16 threads and 5 starts give 5 outer and 3 inner, using 15; 4 threads and 8 starts give 4
    // and 1. With no starts outer is still 1, which keeps the division valid.
    threads = threads ? threads : cores();
    const std::size_t outer = std::max<std::size_t>(1, std::min(threads, starts));
    return {outer, std::max<std::size_t>(1, threads / outer)};
}

double cell(const std::vector<Cell>& row, std::size_t c) {
    return c < row.size() ? cell_number(row[c]) : std::nan("");
}

} // namespace

sweep::Design start_design(const Problem& problem, std::size_t n, std::uint64_t seed) {
    if (n == 0) throw InputError("--starts: expected a whole number above 0");
    const auto& params = problem.setup().params;
    sweep::Design d;
    for (const auto& p : params) d.columns.push_back(p.name);
    std::vector<double> first;
    // clamp needs lo <= hi. A base value of 12 with bounds 1 to 10 starts at 10.
    for (const auto& p : params) first.push_back(std::clamp(p.base, p.lo, p.hi));
    d.add_point("1", first);
    if (n > 1) {
        std::vector<sweep::AxisSpec> axes;
        for (const auto& p : params) {
            sweep::AxisSpec a;
            a.name = p.name;
            a.lo = {p.lo, false};
            a.hi = {p.hi, false};
            a.log = p.log;
            axes.push_back(a);
        }
        // One point fewer than n, as start 1 is already in: for n = 8 the hypercube has 7 points,
        // and i = 0 to 6 become ids "2" to "8". The axes were built in the order of d.columns, so
        // the coordinates line up.
        const sweep::Design lhs = sweep::make_lhs(problem.base(), axes, n - 1, seed);
        for (std::size_t i = 0; i < lhs.points(); ++i) d.add_point(std::to_string(i + 2), lhs.point(i));
    }
    return d;
}

std::unique_ptr<sweep::PointAnalysis> start_analysis(const Problem& problem, const Control& control,
                                                     const StartsOptions& options) {
    return std::make_unique<StartAnalysis>(problem, control, starts_line(options));
}

namespace {

sweep::SweepOptions sweep_options(const Problem& problem, const StartsOptions& options) {
    sweep::SweepOptions s;
    s.run = problem.setup().run;
    s.chunk = options.chunk;
    // Only the starts of this chunk count, not all of options.starts, so a small chunk leaves more
    // threads for each Jacobian.
    const auto [first, last] = sweep::chunk_rows(options.chunk, options.starts);
    s.threads = split_threads(options.threads, last - first).first;
    return s;
}

// Must split the threads just as sweep_options does: the sweep runs `outer` starts at once and
// each holds `inner` threads, which together fill the budget. With 8 threads and 4 starts that is
// 4 at once, 2 threads each and a budget of 8.
Control inner_control(const Control& control, const StartsOptions& options) {
    Control c = control;
    const auto [first, last] = sweep::chunk_rows(options.chunk, options.starts);
    const auto [outer, inner] = split_threads(options.threads, last - first);
    c.threads = inner;
    // The threads beyond those the starts hold (and, once starts finish,
    // theirs) go to the Jacobians of the starts still running.
    c.budget = std::make_shared<ThreadBudget>(outer * inner);
    return c;
}

} // namespace

std::vector<std::string> starts_provenance(const Problem& problem, const Control& control,
                                           const StartsOptions& options) {
    const sweep::Design design = start_design(problem, options.starts, options.seed);
    auto s = sweep_options(problem, options);
    // The undivided control will do here, since the fit's lines hold no thread count and no fit is
    // run.
    const StartAnalysis analysis(problem, control, starts_line(options));
    s.analysis = &analysis;
    return sweep::provenance(problem.base(), design, s, analysis);
}

sweep::SweepSummary run_starts(const Problem& problem, const Control& control, const StartsOptions& options,
                               sweep::TableSink& sink, sweep::Progress* progress) {
    const sweep::Design design = start_design(problem, options.starts, options.seed);
    auto s = sweep_options(problem, options);
    const auto analysis = start_analysis(problem, inner_control(control, options), options);
    // `s` keeps a bare pointer, so `analysis` has to live until run_sweep returns.
    s.analysis = analysis.get();
    return sweep::run_sweep(problem.base(), design, s, sink, progress);
}

sweep::FileSweep run_starts_to_file(const Problem& problem, const Control& control,
                                    const StartsOptions& options, const std::filesystem::path& out,
                                    sweep::Progress* progress) {
    const sweep::Design design = start_design(problem, options.starts, options.seed);
    auto s = sweep_options(problem, options);
    // Each call makes its own budget through inner_control, so two calls running side by side do
    // not share threads.
    const auto analysis = start_analysis(problem, inner_control(control, options), options);
    s.analysis = analysis.get();
    return sweep::run_sweep_to_file(problem.base(), design, s, out, progress);
}

std::vector<StartRow> read_start_rows(const sweep::Table& table, const Problem& problem) {
    const auto& params = problem.setup().params;
    const std::size_t id = table.column("id"), status = table.column("status"),
                      fs = table.column("fit_status"), cost = table.column("fit_cost"),
                      it = table.column("fit_iterations"), ev = table.column("fit_evaluations");
    std::vector<std::size_t> values;
    for (const auto& p : params) values.push_back(table.column("fit." + p.name));
    // Every name of this problem needs its fit.NAME column. Bounds, data and settings are not
    // compared here.
    if (id == sweep::Table::npos || status == sweep::Table::npos || fs == sweep::Table::npos ||
        cost == sweep::Table::npos || std::count(values.begin(), values.end(), sweep::Table::npos))
        throw InputError("the table is not a starts table of a fit of these names");
    std::vector<StartRow> rows;
    for (const auto& r : table.rows) {
        StartRow s;
        s.id = cell_text(r[id]);
        const bool ran = cell_text(r[status]) == "ok";
        // A start whose run failed had no fit to report, so the run's own status takes the place
        // of fit_status.
        s.status = cell_text(ran ? r[fs] : r[status]);
        s.outcome.status = s.status;
        s.outcome.cost = cell(r, cost);
        // ok is not stored in the table but rebuilt from the cost, which analyse writes only for a
        // fit that is ok.
        s.outcome.ok = ran && std::isfinite(s.outcome.cost);
        const double iterations = cell(r, it), evaluations = cell(r, ev);
        // The test must come before the cast, which is undefined for NaN; such a count becomes 0.
        s.outcome.iterations = std::isfinite(iterations) ? static_cast<std::size_t>(iterations) : 0;
        s.outcome.evaluations = std::isfinite(evaluations) ? static_cast<std::size_t>(evaluations) : 0;
        for (std::size_t c : values) s.outcome.values.push_back(cell(r, c));
        rows.push_back(std::move(s));
    }
    return rows;
}

std::vector<StartRow> best_first(std::vector<StartRow> rows) {
    // Two starts that are not ok compare as equal, so the stable sort keeps their order and their
    // costs, which may be NaN, are never compared. Costs 5, failed, 3, 5 for starts 1 to 4 come
    // out as 3, 1, 4, 2.
    std::stable_sort(rows.begin(), rows.end(), [](const StartRow& a, const StartRow& b) {
        if (a.outcome.ok != b.outcome.ok) return a.outcome.ok;
        return a.outcome.ok && a.outcome.cost < b.outcome.cost;
    });
    return rows;
}

sweep::Table results_table(const std::vector<StartRow>& rows, const Problem& problem,
                           std::span<const std::string> provenance) {
    sweep::Table t;
    t.comments.emplace_back("vessimor-fit table: one row per start, best first");
    // The sweep's own heading is dropped because the line above replaces it, and part lines
    // because this table is of the joined starts.
    for (const auto& line : provenance)
        if (!line.starts_with("vessimor-sweep table:") && !sweep::is_part_line(line))
            t.comments.push_back(line);
    t.columns = {{"start", CellType::text},
                 {"status", CellType::text},
                 {"cost", CellType::number},
                 {"iterations", CellType::integer},
                 {"evaluations", CellType::integer}};
    for (const auto& p : problem.setup().params) t.columns.push_back({p.name, CellType::number});
    for (const auto& r : rows) {
        std::vector<Cell> cells;
        cells.reserve(5 + r.outcome.values.size());
        cells.emplace_back(r.id);
        cells.emplace_back(sweep::clean_cell(r.status));
        // Empty cells built in place: g++ 12 warns (maybe-uninitialized) of a
        // variant holding a string made in a conditional expression.
        if (r.outcome.ok)
            cells.emplace_back(r.outcome.cost);
        else
            cells.emplace_back();
        cells.push_back(count_cell(r.outcome.iterations));
        cells.push_back(count_cell(r.outcome.evaluations));
        // A blank cell is still added for each value that cannot be shown, so the row stays as
        // long as the column list.
        for (double v : r.outcome.values) {
            if (r.outcome.ok && std::isfinite(v))
                cells.emplace_back(v);
            else
                cells.emplace_back();
        }
        t.rows.push_back(std::move(cells));
    }
    return t;
}

} // namespace vess::fit
