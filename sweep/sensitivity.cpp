/*
 * Computes how strongly a clock's period, phase and amplitude respond to a relative change of a
 * rate-law parameter, and provides the `sensitivity` subcommand that writes the ranked table. One
 * route takes derivatives from the orbits; the other runs four stepped points per parameter and
 * forms central differences. The orbit route is tried first and yields nothing when differences
 * were asked for, or when the method was left automatic and no cycle exists. In the differences
 * route the design fixes the row order, the sweep fills a point table in that order, and the
 * coefficients are read back by position after the table is matched to the design. Both routes
 * then rank the rows, sum the period coefficients and fill the output table, in that order.
 */
#include "sweep/sensitivity.hpp"

#include "orbit/sensitivity.hpp"
#include "runtime/atomic_file.hpp"
#include "runtime/names.hpp"
#include "runtime/pool.hpp"
#include "sweep/command.hpp"
#include "sweep/experiments.hpp"
#include "sweep/hash.hpp"
#include "sweep/sweep.hpp"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <iostream>
#include <limits>
#include <map>
#include <numeric>
#include <thread>

namespace vess::sweep {

namespace {

// Stands for "no coefficient": ranking puts such rows last, the table shows an empty cell and the
// JSON a null.
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
// Steps in units of `options.step`. The order is part of the point layout: `row_from_points` takes
// entries 1 and 2 as the inner pair and 0 and 3 as the outer pair. The base itself (0) is left out
// because a central difference does not use it.
constexpr int kMultiples[] = {-2, -1, 1, 2};

// The minus sign comes from `std::to_string`, so only the plus has to be added: parameter k1 gives
// k1-2, k1-1, k1+1 and k1+2.
std::string point_id(const std::string& parameter, int multiple) {
    return parameter + (multiple > 0 ? "+" : "") + std::to_string(multiple);
}

// The 1-based parameter index of `name`, or InputError saying what the name
// is instead.
std::size_t parameter_index(const Description& base, const std::string& name) {
    // A name may match several kinds of target; a parameter among them wins wherever it stands in
    // the list.
    const auto targets = base.find(name);
    for (const auto& t : targets)
        if (t.kind == Description::Kind::parameter) return t.index;
    // The name exists but is no parameter. The first match decides the wording, and whatever is
    // not a state is reported as an environment value.
    if (!targets.empty()) {
        const bool state = targets.front().kind == Description::Kind::state;
        throw InputError(
            "--params: '" + name + "' is " +
            (state ? "a state's initial value (.sts)" : "an environment value of the schedule (.ldt)") +
            ", not a parameter of the rate laws (.prm); the coefficients are taken of parameters only");
    }
    std::string message = "--params: '" + name + "' is not a parameter of the description (.prm)";
    if (const auto near = nearest_name(name, base.parameters))
        message += " (did you mean '" + base.parameters[*near] + "'?)";
    throw InputError(message);
}

// Returns 1-based parameter indices, in description order by default or in the order of
// `--params`. Zero values are skipped by default but refused when named, because 0 x exp(h) is
// still 0 and ln 0 has no finite value to divide by.
std::vector<std::size_t> selected_parameters(const Description& base, const SensitivityOptions& options) {
    std::vector<std::size_t> out;
    if (options.params.empty()) {
        for (std::size_t i = 0; i < base.parameters.size(); ++i)
            if (base.parameter_values[i] != 0.0) out.push_back(i + 1);
        if (out.empty()) throw InputError("the description has no parameter whose value is not 0");
        return out;
    }
    for (const auto& name : options.params) {
        const std::size_t k = parameter_index(base, name);
        // Duplicates are found by index. A repeated parameter would otherwise get two rows and
        // count twice in the period sum.
        if (std::find(out.begin(), out.end(), k) != out.end())
            throw InputError("--params: '" + name + "' is named twice");
        if (base.parameter_values[k - 1] == 0.0)
            throw InputError("--params: '" + name +
                             "' is 0 in the description; a relative step of 0 changes nothing");
        out.push_back(k);
    }
    return out;
}

// Turns one finished run into the clock figure cells of the point table. It owns copies of the
// protocol and the output name, so it keeps no reference to the description it was made from.
class FiguresAnalysis : public PointAnalysis {
public:
    FiguresAnalysis(std::size_t output, double release, ClockProtocol protocol, std::string output_name)
        : output_(output), release_(release), protocol_(std::move(protocol)),
          output_name_(std::move(output_name)) {}

    // The order must match the cell numbers that `analyse` writes. The names matter too:
    // `check_point_table` looks four of these columns up by name, `cycles` being the one it does
    // not need.
    std::vector<Column> columns() const override {
        return {{"figure_status", CellType::text},
                {"period_h", CellType::number},
                {"relative_amplitude", CellType::number},
                {"phase_h", CellType::number},
                {"cycles", CellType::integer}};
    }

    void analyse(const RunResult& result, std::span<Cell> cells) const override {
        const ClockFigures f = clock_figures(result, output_, release_, protocol_);
        // The status is written whatever the outcome, while a figure that is not finite leaves its
        // cell as it was handed in. Readers must therefore look at `figure_status` before using
        // the numbers.
        cells[0] = clean_cell(f.status);
        if (std::isfinite(f.period_h)) cells[1] = f.period_h;
        if (std::isfinite(f.relative_amplitude)) cells[2] = f.relative_amplitude;
        if (std::isfinite(f.phase_h)) cells[3] = f.phase_h;
        cells[4] = count_cell(f.cycles);
    }

    std::vector<std::string> provenance() const override {
        return {"experiment: clock figures", "marker: refined peaks of " + output_name_,
                "protocol: " + number_text(protocol_.entrain_cycles) +
                    " light/dark cycles, release into darkness at hour " + number_text(release_) +
                    "; period_h and relative_amplitude on darkness cycles " +
                    number_text(protocol_.window_from) + " to " + number_text(protocol_.window_to) +
                    "; phase_h after lights-on over the last " + number_text(protocol_.phase_cycles) +
                    " entrained cycles"};
    }

private:
    std::size_t output_;
    double release_;
    ClockProtocol protocol_;
    std::string output_name_;
};

// These names head the output table and, with `_err` appended, its error columns; the JSON keys
// are taken from the same table columns.
const char* coefficient_column(ClockFigure f) {
    switch (f) {
    case ClockFigure::period: return "period_C";
    case ClockFigure::phase: return "phase_dh";
    case ClockFigure::amplitude: return "amplitude_C";
    }
    // Reached only for a value outside the enumerators, since the switch returns for the three
    // named figures.
    return "";
}

} // namespace

// Matches the exact lower-case word; anything else, including an empty name, raises InputError.
ClockFigure parse_clock_figure(std::string_view name) {
    if (name == "period") return ClockFigure::period;
    if (name == "phase") return ClockFigure::phase;
    if (name == "amplitude") return ClockFigure::amplitude;
    throw InputError("--figures: '" + std::string(name) +
                     "' is not a clock figure (expected period, phase or amplitude)");
}

const char* figure_name(ClockFigure f) {
    switch (f) {
    case ClockFigure::period: return "period";
    case ClockFigure::phase: return "phase";
    case ClockFigure::amplitude: return "amplitude";
    }
    return "";
}

// Builds the four runs per parameter, changing one parameter at a time and holding the rest at
// their base values. It is also the common gate for the options: the orbit method calls it just
// for its errors. Reading a point table builds the design again, so the result must depend on
// nothing but the base and the options.
Design sensitivity_design(const Description& base, const SensitivityOptions& options) {
    // Written as a negated range so that NaN, which fails both comparisons, is refused as well.
    if (!(options.step > 0 && options.step < 1))
        throw InputError("--step: the step in ln p must lie between 0 and 1 (found " +
                         number_text(options.step) + ")");
    // Below the runs' relative tolerance a difference is the solver's error.
    if (!(options.step > options.protocol.run.reltol))
        throw InputError("--step: a step of " + number_text(options.step) +
                         " in ln p is not above the runs' relative tolerance RelTol = " +
                         number_text(options.protocol.run.reltol) +
                         ": the differences would be the solver's error (expected a step such as 0.01)");
    // Ranking and the title line read the first figure without testing for one, so an empty list
    // has to stop here.
    if (options.figures.empty()) throw InputError("--figures: name at least one of period, phase, amplitude");
    // A figure named twice would give the table two pairs of columns with the same names.
    for (std::size_t i = 0; i < options.figures.size(); ++i)
        for (std::size_t j = 0; j < i; ++j)
            if (options.figures[i] == options.figures[j])
                throw InputError(std::string("--figures: '") + figure_name(options.figures[i]) +
                                 "' is named twice");
    // Selected parameters take the first columns, so column i is also the i-th parameter;
    // `row_from_points` relies on this when it reads `design.at(p, i)`.
    const std::vector<std::size_t> params = selected_parameters(base, options);
    const ProtocolSchedule schedule = protocol_schedule(base, options.protocol);
    Design design;
    for (std::size_t k : params) design.columns.push_back(base.parameters[k - 1]);
    // The schedule's overrides follow the parameters and have the same value in all points, so
    // that the runs follow the protocol.
    for (const Override& o : schedule.overrides) design.columns.push_back(o.name);
    std::vector<double> values;
    for (std::size_t k : params) values.push_back(base.parameter_values[k - 1]);
    for (const Override& o : schedule.overrides) values.push_back(o.value);
    // Parameters in the outer loop and multiples in the inner one put the points of parameter i in
    // rows 4i to 4i+3.
    for (std::size_t i = 0; i < params.size(); ++i)
        for (int m : kMultiples) {
            std::vector<double> v = values;
            // Multiplying by an exponential gives equal steps in ln p and keeps the sign. With
            // value 2 and step 0.01 the four points are about 1.9604, 1.9801, 2.0201 and 2.0404.
            v[i] = values[i] * std::exp(m * options.step);
            design.add_point(point_id(base.parameters[params[i] - 1], m), v);
        }
    check_design(design, base);
    return design;
}

// Resolves the marker and the release hour once for the whole sweep. The sweep options take a raw
// pointer to the result, so the caller must hold the returned object until the sweep has ended.
std::unique_ptr<PointAnalysis> clock_figures_analysis(const Description& base,
                                                      const ClockProtocol& protocol) {
    // The marker index is 1-based, hence the `k - 1` where the output's name is looked up.
    const std::size_t k = marker_output(base, protocol.output);
    return std::make_unique<FiguresAnalysis>(k, protocol_schedule(base, protocol).release_h, protocol,
                                             base.outputs[k - 1]);
}

// Measures the unchanged base at the protocol's own solver settings and at three variations of
// them. The spread of the four results is the noise that later enters the error of the
// differences.
BaseFigures base_figures(const Description& base, const ClockProtocol& protocol) {
    BaseFigures b;
    b.figures = measure_clock_figures(base, {}, protocol);
    // Without steady figures there is nothing to take a logarithm or a difference of, so this
    // stops before the variations are run.
    if (b.figures.status != "ok")
        throw InputError(
            "the base does not oscillate steadily on the protocol, so it has no clock figures to "
            "differentiate (" +
            b.figures.status + ")");
    double lo[3], hi[3];
    // Widens the running range of the three figures. The first call must pass `true`, because `lo`
    // and `hi` start uninitialised. The slots are period, phase and amplitude, the same order as
    // `figure_slot`.
    auto take = [&](const ClockFigures& f, bool first) {
        const double v[3] = {f.period_h, f.phase_h, f.relative_amplitude};
        for (int i = 0; i < 3; ++i) {
            lo[i] = first ? v[i] : std::min(lo[i], v[i]);
            hi[i] = first ? v[i] : std::max(hi[i], v[i]);
        }
    };
    take(b.figures, true);
    // Other solver grids: shorter longest steps, and a tighter tolerance.
    for (const auto& [maxstep, reltol] : {std::pair{0.9, 1.0}, std::pair{0.8, 1.0}, std::pair{1.0, 0.5}}) {
        // A fresh copy in every pass, so the factors apply to the protocol's own settings and do
        // not accumulate: the second pass uses 0.8 of the longest step, not 0.72.
        ClockProtocol p = protocol;
        p.run.maxstep *= maxstep;
        p.run.reltol *= reltol;
        const ClockFigures f = measure_clock_figures(base, {}, p);
        // Figures that exist at the chosen settings but vanish at slightly finer ones would make
        // the differences meaningless, so this is an error and not a large noise value.
        if (f.status != "ok")
            throw InputError("the base's clock figures depend on the solver's steps (at MaxStep " +
                             number_text(p.run.maxstep) + ", RelTol " + number_text(p.run.reltol) + ": " +
                             f.status + ")");
        take(f, false);
    }
    b.noise.period_h = hi[0] - lo[0];
    // Phase is circular, so the range is folded by the cycle period: in a 24 h cycle, phases of
    // 23.9 h and 0.1 h count as 0.2 h apart, not 23.8 h.
    b.noise.phase_h = std::fabs(wrap_half(hi[1] - lo[1], env_value(base, Env::cycle_period)));
    b.noise.relative_amplitude = hi[2] - lo[2];
    return b;
}

// The automatic method has no name here; the command selects it when `--method` is left out.
SensitivityMethod parse_sensitivity_method(std::string_view name) {
    if (name == "orbit") return SensitivityMethod::orbit;
    if (name == "differences") return SensitivityMethod::differences;
    throw InputError("--method: '" + std::string(name) + "' is not a method (expected orbit or differences)");
}

// An empty result tells the caller to go on with differences. Errors other than a missing cycle,
// such as bad options, pass through even in automatic mode.
std::optional<SensitivityResult> orbit_or_nothing(const Description& base,
                                                  const SensitivityOptions& options) {
    if (options.method == SensitivityMethod::differences) return std::nullopt;
    try {
        return orbit_sensitivity(base, options);
    } catch (const orbit::NoCycleError& e) {
        // A missing cycle is an ordinary outcome in automatic mode, but an error for someone who
        // asked for the orbit method by name.
        if (options.method == SensitivityMethod::automatic) return std::nullopt;
        throw InputError(std::string(e.what()) +
                         "; the orbit method needs one: --method differences measures the protocol's runs "
                         "instead");
    }
}

// The route for callers that want a result in memory: it reads and writes no point table file,
// unlike `differences_of_command`.
SensitivityResult run_sensitivity(const Description& base, const SensitivityOptions& options,
                                  Progress* progress) {
    // The move is needed because `*r` names an object inside the optional, which a plain return
    // would copy.
    if (auto r = orbit_or_nothing(base, options)) return std::move(*r);
    const Design design = sensitivity_design(base, options);
    // Measured before the sweep, so a base without steady figures fails before any of the stepped
    // points are run.
    const BaseFigures figures = base_figures(base, options.protocol);
    const auto analysis = clock_figures_analysis(base, options.protocol);
    SweepOptions sweep;
    sweep.run = options.protocol.run;
    sweep.threads = options.threads;
    // A borrowed pointer: `analysis` has to stay alive until `run_sweep` returns.
    sweep.analysis = analysis.get();
    MemoryTable sink;
    run_sweep(base, design, sweep, sink, progress);
    return sensitivity_from_points(base, options, figures, sink.table());
}

// Five fixed columns, then a coefficient and its error per figure. `fill_table` pushes cells in
// this order, and the JSON and the summary find figure f at column 5 + 2f: for period, phase these
// are period_C at 5 and phase_dh at 7. A new fixed column means changing those offsets too.
std::vector<Column> sensitivity_columns(std::span<const ClockFigure> figures) {
    std::vector<Column> c = {{"rank", CellType::integer},
                             {"parameter", CellType::text},
                             {"index", CellType::integer},
                             {"value", CellType::number},
                             {"status", CellType::text}};
    for (ClockFigure f : figures) {
        c.push_back({coefficient_column(f), CellType::number});
        c.push_back({std::string(coefficient_column(f)) + "_err", CellType::number});
    }
    return c;
}

namespace {

// The columns of the point table the coefficients are read from.
struct PointColumns {
    std::size_t status, figure_status;
    std::size_t value[3]; // period_h, phase_h, relative_amplitude
};

// Establishes that rows can be read by position: same design, needed columns present, and one row
// per point. It returns the column numbers so that they are looked up once and not for every row.
PointColumns check_point_table(const Design& design, const Table& points) {
    // Compared first, so a table made with other options is reported as such and not as a wrong
    // row count or a wrong id.
    if (points.comment("design-hash") != "fnv1a64=" + design_hash(design))
        throw InputError("the point table is of another design than these options give (its design-hash " +
                         points.comment("design-hash") + ", expected fnv1a64=" + design_hash(design) +
                         "): run it with the same --params, --step and protocol options");
    const PointColumns c = {
        points.column("status"),
        points.column("figure_status"),
        {points.column("period_h"), points.column("phase_h"), points.column("relative_amplitude")}};
    if (c.status == Table::npos || c.figure_status == Table::npos || c.value[0] == Table::npos ||
        c.value[1] == Table::npos || c.value[2] == Table::npos)
        throw InputError(
            "the point table has no clock figure columns (expected a table of the sensitivity's points)");
    // The part table of a single chunk is short of rows and stops here; the coefficients need all
    // the points together.
    if (points.rows.size() != design.points())
        throw InputError("the point table has " + std::to_string(points.rows.size()) +
                         " rows; the design has " + std::to_string(design.points()) +
                         " points (merge every chunk first)");
    return c;
}

// The slot is fixed per figure and does not depend on the order of `--figures`, which governs only
// the output columns.
std::size_t figure_slot(ClockFigure figure) {
    return figure == ClockFigure::period ? 0 : figure == ClockFigure::phase ? 1 : 2;
}

// A row of the table for parameter `name`, before its coefficients.
SensitivityRow parameter_row(const Description& base, const std::string& name) {
    SensitivityRow row;
    row.parameter = name;
    // A name can belong to a state or an environment value as well. The first match is only a
    // starting value, and the loop replaces it with the parameter's index. The name must exist in
    // the base, since `front()` needs a non-empty list.
    row.index = base.find(row.parameter).front().index;
    for (const auto& t : base.find(row.parameter))
        if (t.kind == Description::Kind::parameter) row.index = t.index;
    row.value = base.parameter_values[row.index - 1];
    return row;
}

// The coefficients of the i-th parameter of the design from its four
// points; `noise` per figure slot.
SensitivityRow row_from_points(const Description& base, const SensitivityOptions& options,
                               const Design& design, const Table& points, const PointColumns& c,
                               std::size_t i, const double noise[3]) {
    // The light/dark cycle length, used to fold phase differences.
    const double T = env_value(base, Env::cycle_period);
    SensitivityRow row = parameter_row(base, design.columns[i]);
    // ln p and the figures at the four steps (-2h, -h, h, 2h).
    double lp[4], value[3][4];
    for (std::size_t j = 0; j < 4; ++j) {
        // Relies on the order in which `sensitivity_design` added the points: parameter 2, counted
        // from 0, has rows 8 to 11.
        const std::size_t p = 4 * i + j;
        const auto& cells = points.rows[p];
        const std::string id = cell_text(cells[0]), status = cell_text(cells[c.status]);
        // The hash and the row count say nothing about the order of the rows in the file;
        // comparing ids catches rows that were moved.
        if (id != design.ids[p])
            throw InputError("the point table's row " + std::to_string(p + 1) + " is point '" + id +
                             "'; the design's is '" + design.ids[p] + "'");
        // Taken from the design's actual values. The absolute value lets a negative parameter
        // work: the step keeps its sign, so ln|p| still changes by the same amount.
        lp[j] = std::log(std::fabs(design.at(p, i)));
        // A failed run takes precedence over the status of its figures. The row keeps the first
        // reason found, in step order, for example "at k1 x exp(-0.02): " followed by the status.
        const std::string why = status != "ok" ? status : cell_text(cells[c.figure_status]);
        if (why != "ok" && row.status == "ok")
            row.status =
                "at " + row.parameter + " x exp(" + number_text(kMultiples[j] * options.step) + "): " + why;
        for (std::size_t f = 0; f < 3; ++f) value[f][j] = cell_number(cells[c.value[f]]);
    }
    for (ClockFigure figure : options.figures) {
        const std::size_t f = figure_slot(figure);
        // Slope between two of the four steps. Period and amplitude use logarithms: 24.1 h at
        // -0.01 and 23.9 h at +0.01 give ln(23.9/24.1) / 0.02, about -0.417. Phase stays in hours
        // and is folded, so 23.95 h to 0.05 h in a 24 h cycle counts as +0.1 h, a slope of 5.
        auto diff = [&](std::size_t lo, std::size_t hi) {
            const double a = value[f][lo], b = value[f][hi];
            const double d = figure == ClockFigure::phase ? wrap_half(b - a, T) : std::log(b) - std::log(a);
            return d / (lp[hi] - lp[lo]);
        };
        double coefficient = kNaN, e = kNaN;
        // One bad point out of four drops all figures of the parameter, because the estimate needs
        // the inner pair and its error the outer pair.
        if (row.status == "ok") {
            coefficient = diff(1, 2);
            // The error of a central difference grows with the square of the step, so for a smooth
            // figure the gap between the two slopes is about three times the error of the inner
            // one. The solver's noise is added on top.
            e = std::fabs(coefficient - diff(0, 3)) + noise[f];
            // A logarithm of zero or of a negative figure ends up here. Value and error are
            // blanked together, so neither appears without the other.
            if (!std::isfinite(coefficient) || !std::isfinite(e)) coefficient = e = kNaN;
        }
        // Pushed for failed rows too: `coefficient` and `error` must stay parallel to
        // `options.figures`, since later code indexes them without a size test.
        row.coefficient.push_back(coefficient);
        row.error.push_back(e);
    }
    return row;
}

// Ranks the rows by |first coefficient| (rows without one last, in .prm
// order) and sums the period coefficients.
void rank_rows(SensitivityResult& result, const SensitivityOptions& options) {
    // The sort is stable, so equal magnitudes and rows without a coefficient keep the order in
    // which the parameters were selected.
    std::stable_sort(result.rows.begin(), result.rows.end(),
                     [](const SensitivityRow& a, const SensitivityRow& b) {
                         const double x = a.coefficient[0], y = b.coefficient[0];
                         // Comparisons with NaN are false, which would break the strict weak
                         // ordering the sort requires. This line places a number before a NaN and
                         // treats two NaNs as equal.
                         if (std::isnan(x) || std::isnan(y)) return !std::isnan(x) && std::isnan(y);
                         return std::fabs(x) > std::fabs(y);
                     });
    std::size_t rank = 0;
    // Rows without a coefficient get no rank; the table and the JSON read a rank of 0 as unranked
    // and leave it empty or null.
    for (auto& r : result.rows)
        if (!std::isnan(r.coefficient[0])) r.rank = ++rank;
    // The sum exists only when the period was asked for, at whatever position. Otherwise
    // `period_sum` keeps its initial value, and the code that shows it first tests whether it is
    // finite.
    const auto period = std::find(options.figures.begin(), options.figures.end(), ClockFigure::period);
    if (period != options.figures.end()) {
        const std::size_t f = static_cast<std::size_t>(period - options.figures.begin());
        double sum = 0;
        // A missing coefficient counts as 0, so one failed parameter does not turn the sum into
        // NaN; the sum then covers the remaining rows only.
        for (const auto& r : result.rows) sum += std::isnan(r.coefficient[f]) ? 0.0 : r.coefficient[f];
        result.period_sum = sum;
    }
}

std::string base_figures_line(const ClockFigures& figures) {
    return "base figures: period_h=" + number_text(figures.period_h) +
           " phase_h=" + number_text(figures.phase_h) +
           " relative_amplitude=" + number_text(figures.relative_amplitude);
}

const char* const coefficients_defined =
    "period_C = d ln period_h / d ln p, amplitude_C = d ln relative_amplitude / d ln p, "
    "phase_dh = d phase_h / d ln p in hours";

Cell number_or_empty(double v) {
    Cell c;
    if (!std::isnan(v)) c = v;
    return c;
}

// The table's columns and rows after its comment lines, and the closing
// comment of the period coefficients' sum.
void fill_table(SensitivityResult& result, const SensitivityOptions& options) {
    // Must run after `rank_rows`, whose ranks, row order and sum it copies, and after the caller
    // has added its own comments, so that the sum becomes the last comment line.
    Table& t = result.table;
    if (std::isfinite(result.period_sum))
        t.comments.push_back("sum of period_C: " + number_text(result.period_sum) +
                             " (-1 if every parameter were a rate constant)");
    t.columns = sensitivity_columns(options.figures);
    for (const auto& r : result.rows) {
        std::vector<Cell> cells = {r.rank ? count_cell(r.rank) : Cell(), r.parameter, count_cell(r.index),
                                   r.value, clean_cell(r.status)};
        // Coefficient, then error, per figure: the same alternation as in `sensitivity_columns`.
        for (std::size_t f = 0; f < options.figures.size(); ++f)
            for (double v : {r.coefficient[f], r.error[f]}) cells.push_back(number_or_empty(v));
        t.rows.push_back(std::move(cells));
    }
}

std::string title_line(const SensitivityOptions& options) {
    return std::string("vessimor-sweep sensitivity: one row per parameter, ranked by |") +
           coefficient_column(options.figures.front()) + "|";
}

} // namespace

// Gets all derivatives from one call on the orbits instead of four runs per parameter, then scales
// them to the units of the differences. NoCycleError is left to the caller, `orbit_or_nothing`.
SensitivityResult orbit_sensitivity(const Description& base, const SensitivityOptions& options) {
    // The returned design is dropped; the call is made for its exceptions. A bad `--step` is
    // therefore refused here too, although the orbit computation does not use the step.
    sensitivity_design(base, options); // the same checks of the options
    const std::vector<std::size_t> params = selected_parameters(base, options);
    const std::size_t k = marker_output(base, options.protocol.output);
    // The solver tolerances are left at the setup's own defaults, not taken from
    // `options.protocol.run`; the table's comment lines print the values in force.
    orbit::ClockSetup setup;
    setup.marker = k;
    setup.cycle_period = env_value(base, Env::cycle_period);
    setup.light_hours = env_value(base, Env::light_length);
    setup.light_level = env_value(base, Env::light_level);
    // The derivatives come back in this order, so entry j below belongs to `params[j]`.
    setup.parameters = params;
    setup.threads = options.threads;
    const orbit::ClockSensitivity o = orbit::clock_sensitivity(base, {}, setup);

    SensitivityResult result;
    result.method = SensitivityMethod::orbit;
    result.base.period_h = o.period.value;
    result.base.phase_h = o.phase.value;
    result.base.relative_amplitude = o.amplitude.value;
    // No solver variations are run here, so there is no measured range to report; the error column
    // comes from the orbit computation instead.
    result.noise.period_h = result.noise.phase_h = result.noise.relative_amplitude = 0;
    for (std::size_t j = 0; j < params.size(); ++j) {
        SensitivityRow row = parameter_row(base, base.parameters[params[j] - 1]);
        for (ClockFigure figure : options.figures) {
            // Scaled as the differences scale them: d ln figure / d ln p,
            // the phase in hours per unit of ln p.
            const orbit::FigureDerivatives& d = figure == ClockFigure::period  ? o.period
                                                : figure == ClockFigure::phase ? o.phase
                                                                               : o.amplitude;
            // Turns dF/dp into d ln F / d ln p by the factor p / F. With p = 0.5, a period of 24 h
            // and a derivative of -12, the coefficient is -12 x 0.5 / 24 = -0.25. Phase is
            // multiplied by p alone and stays in hours.
            const double scale = figure == ClockFigure::phase ? row.value : row.value / d.value;
            row.coefficient.push_back(d.derivative[j] * scale);
            // The magnitude of the scale keeps a negative parameter from flipping the sign of the
            // error.
            row.error.push_back(d.error[j] * std::fabs(scale));
        }
        result.rows.push_back(std::move(row));
    }
    rank_rows(result, options);

    Table& t = result.table;
    t.comments.push_back(title_line(options));
    t.comments.push_back(std::string("program: vessimor-sweep ") + program_version() + " commit " +
                         program_commit());
    // Records the content hash of each description file, so that a table can be matched to the
    // exact input it came from.
    for (const auto& f : base.files)
        t.comments.push_back("description-file: " + f.name + " fnv1a64=" + file_hash(f.path) +
                             (f.from_search_path ? " (from the search path)" : ""));
    t.comments.push_back("solver: reltol=" + number_text(setup.tolerances.reltol) +
                         " abstol=" + number_text(setup.tolerances.abstol) + " (orbits and adjoints)");
    t.comments.push_back(
        "method: orbit; period_C from the free-running limit cycle's adjoint in constant darkness, "
        "amplitude_C from its periodic sensitivity at the extremes of " +
        base.outputs[k - 1] + ", phase_dh from the orbit entrained by the light/dark cycle (" +
        number_text(setup.cycle_period) + " h, " + number_text(setup.light_hours) + " h of light at level " +
        number_text(setup.light_level) + ") at the peak of " + base.outputs[k - 1] + " (" +
        std::to_string(o.cycle_steps) + " and " + std::to_string(o.entrained_steps) +
        " solver steps a cycle)");
    t.comments.push_back(base_figures_line(result.base));
    t.comments.push_back(std::string("coefficients: derivatives on the orbits; ") + coefficients_defined);
    t.comments.push_back("errors (_err): difference from the same computed on the orbits flown once from the "
                         "settling runs (not closed by Newton) at reltol=" +
                         number_text(setup.check.reltol) + " abstol=" + number_text(setup.check.abstol));
    fill_table(result, options);
    return result;
}

// Last step of the differences route, for points from memory or from a file alike. The options
// must be those the points were run with. The parameter `base_figures` hides the function of that
// name inside this body.
SensitivityResult sensitivity_from_points(const Description& base, const SensitivityOptions& options,
                                          const BaseFigures& base_figures, const Table& points) {
    const ClockFigures& figures = base_figures.figures;
    // Built again from the options and not passed in, so the point table is held against what
    // these options mean now.
    const Design design = sensitivity_design(base, options);
    const PointColumns columns = check_point_table(design, points);

    SensitivityResult result;
    result.base = figures;
    // Kept in the units of the figures for the comment line; the array below converts it to units
    // of a coefficient. A period range of 0.0012 h at 24 h with step 0.01 adds 2 x 0.0012 / 24 /
    // 0.02 = 0.005 to the error.
    result.noise = base_figures.noise;
    // The noise of a coefficient: twice the figure's noise (a difference of
    // two noisy values) over the step in ln p, relative for ln figures.
    const double noise[3] = {2 * base_figures.noise.period_h / figures.period_h / (2 * options.step),
                             2 * base_figures.noise.phase_h / (2 * options.step),
                             2 * base_figures.noise.relative_amplitude / figures.relative_amplitude /
                                 (2 * options.step)};
    // Counted from the points, four per parameter, because the design's columns also include the
    // schedule's overrides.
    const std::size_t nparams = design.points() / 4;
    for (std::size_t i = 0; i < nparams; ++i)
        result.rows.push_back(row_from_points(base, options, design, points, columns, i, noise));
    rank_rows(result, options);

    // The table: the points' provenance, then what the coefficients are.
    Table& t = result.table;
    t.comments.push_back(title_line(options));
    // Starts at 1 to drop the point table's first comment line, whose place the title above takes;
    // the remaining provenance is carried over.
    for (std::size_t i = 1; i < points.comments.size(); ++i) t.comments.push_back(points.comments[i]);
    t.comments.push_back(base_figures_line(figures));
    t.comments.push_back("coefficients: central differences in ln p of step " + number_text(options.step) +
                         "; " + coefficients_defined);
    t.comments.push_back("figure noise (range over MaxStep x 1, 0.9, 0.8 and RelTol x 0.5): period_h=" +
                         number_text(result.noise.period_h) +
                         " phase_h=" + number_text(result.noise.phase_h) +
                         " relative_amplitude=" + number_text(result.noise.relative_amplitude));
    t.comments.push_back("errors (_err): difference from the same central difference of step " +
                         number_text(2 * options.step) + ", plus twice the figure's noise over the step");
    fill_table(result, options);
    return result;
}

} // namespace vess::sweep

// The command.
namespace vess::sweep {

namespace {

// `f` is the position in `options.figures`, not a figure slot. The result starts with a space so
// it can follow a colon directly, as in " k3 -0.417, k1 +0.25".
std::string top_three(const SensitivityResult& r, std::size_t f) {
    // Sorts pointers, which leaves the result's own ranking by the first figure untouched; they
    // stay valid as long as `r` does.
    std::vector<const SensitivityRow*> rows;
    for (const auto& row : r.rows)
        if (!std::isnan(row.coefficient[f])) rows.push_back(&row);
    std::stable_sort(rows.begin(), rows.end(), [f](const SensitivityRow* a, const SensitivityRow* b) {
        return std::fabs(a->coefficient[f]) > std::fabs(b->coefficient[f]);
    });
    std::string out;
    char buf[64];
    for (std::size_t i = 0; i < std::min<std::size_t>(3, rows.size()); ++i) {
        std::snprintf(buf, sizeof buf, " %+.3g", rows[i]->coefficient[f]);
        out += (i ? ", " : " ") + rows[i]->parameter + buf;
    }
    return out.empty() ? " none" : out;
}

// JSON has no NaN or infinity, so such values become null.
nlohmann::ordered_json number_or_null(double v) {
    return std::isfinite(v) ? nlohmann::ordered_json(v) : nlohmann::ordered_json();
}

} // namespace

namespace {

// Holds the command line as typed. Figures, window, method and chunk stay text until they are
// parsed, so their errors can name the option; an empty `method` means automatic, or differences
// if a point option is given.
struct SensitivitySettings {
    CommonOptions common;
    SensitivityOptions s;
    std::vector<std::string> figures = {"period", "phase", "amplitude"};
    std::string window = "3:10";
    std::string method;
    std::filesystem::path out = "sensitivity.tsv";
    std::filesystem::path points, from;
    std::string chunk;
    bool json = false;
};

// The options are bound to the members of `s` by reference, so `s` has to outlive the parsing. Its
// initial values double as the defaults shown in the help text.
void add_sensitivity_options(CLI::App& cmd, SensitivitySettings& s) {
    add_common_options(cmd, s.common, experiment_run_options());
    cmd.add_option("--method", s.method,
                   "orbit: from the free-running limit cycle and the entrained orbit (their adjoints and "
                   "linearisations, every parameter at once); differences: central differences of the "
                   "protocol's runs, four a parameter (default: orbit where the base has a free-running "
                   "limit cycle, else differences; --chunk, --points and --from are differences' options)")
        ->type_name("orbit|differences");
    cmd.add_option("--figures", s.figures,
                   "clock figures to differentiate: period, phase, amplitude; the first "
                   "ranks the rows")
        ->delimiter(',')
        ->type_name("NAME,...")
        ->capture_default_str();
    cmd.add_option("--params", s.s.params,
                   "parameters (.prm names; default every parameter whose value is not 0)")
        ->delimiter(',')
        ->type_name("NAME,...");
    cmd.add_option("--step", s.s.step, "step of the central differences in ln p (errors from twice the step)")
        ->capture_default_str();
    cmd.add_option("--output", s.s.protocol.output, "marker output (default: the first recorded output)");
    cmd.add_option("--entrain-cycles", s.s.protocol.entrain_cycles,
                   "light/dark cycles before the release into darkness")
        ->capture_default_str();
    cmd.add_option("--window", s.window,
                   "darkness cycles after the release the period and amplitude rest on: "
                   "FROM:TO")
        ->capture_default_str();
    cmd.add_option("--out", s.out, "the table to write")->capture_default_str();
    cmd.add_flag("--json", s.json, "also print the coefficients as JSON on standard output");
    cmd.add_option("--chunk", s.chunk,
                   "run only the K-th of N slices of the points into a point table (see --points); merge the "
                   "parts with `merge` and finish with --from")
        ->type_name("K/N");
    cmd.add_option("--points", s.points,
                   "also write the table of the runs (with --chunk: the part table; default "
                   "sensitivity.points.part-K-of-N.tsv)");
    cmd.add_option("--from", s.from,
                   "take the runs from this point table (merged parts) instead of running them");
}

// The options the settings give, checked as far as they go without the base.
SensitivityOptions sensitivity_options(const SensitivitySettings& s) {
    SensitivityOptions o = s.s;
    o.protocol.run = s.common.run;
    o.threads = s.common.threads;
    // The names in the settings are the whole list; anything already in the copied options must
    // not be kept beside them.
    o.figures.clear();
    for (const auto& f : s.figures) o.figures.push_back(parse_clock_figure(f));
    const auto colon = s.window.find(':');
    double a = kNaN, b = kNaN;
    // Both halves must read as numbers, so "3", ":10" and "3:x" are all refused; "3:10" gives
    // cycles 3 to 10.
    if (colon == std::string::npos || !parse_number(std::string_view(s.window).substr(0, colon), a) ||
        !parse_number(std::string_view(s.window).substr(colon + 1), b))
        throw InputError("--window: cannot read '" + s.window + "' (expected FROM:TO cycles, like 3:10)");
    o.protocol.window_from = a;
    o.protocol.window_to = b;
    if (!s.chunk.empty() && !s.from.empty()) throw InputError("--chunk and --from: give one of them");
    // These three options deal with point tables, which only differences produce. They select that
    // method when none is named, and an explicit orbit method together with one of them is refused
    // below.
    const bool runs = !s.chunk.empty() || !s.from.empty() || !s.points.empty();
    o.method = s.method.empty() ? (runs ? SensitivityMethod::differences : SensitivityMethod::automatic)
                                : parse_sensitivity_method(s.method);
    if (runs && o.method == SensitivityMethod::orbit)
        throw InputError("--chunk, --points and --from: the orbit method runs no points; give them with "
                         "--method differences");
    return o;
}

// The differences' coefficients of the command: the points run (or a chunk
// of them run, then nothing more), written or read back as asked.
std::optional<SensitivityResult>
differences_of_command(const SensitivitySettings& s, const SensitivityOptions& o, const Description& base) {
    // Returns nothing only for a chunk, whose points are on disk but do not suffice for
    // coefficients.
    const Design design = sensitivity_design(base, o);
    // Measured on every path: the point table holds no run of the unchanged base, so `--from`
    // needs it as well, and a chunk is stopped here if the base has no steady figures.
    const BaseFigures base_figs = base_figures(base, o.protocol);
    ConsoleProgress progress(progress_mode(s.common), stderr, {}, "vessimor-sweep sensitivity");
    const auto analysis = clock_figures_analysis(base, o.protocol);
    SweepOptions sweep;
    sweep.run = o.protocol.run;
    sweep.threads = o.threads;
    sweep.analysis = analysis.get();
    if (!s.chunk.empty()) {
        sweep.chunk = parse_chunk(s.chunk);
        // The default name carries the slice, so parts run side by side do not overwrite one
        // another: slice 2 of 4 goes to sensitivity.points.part-2-of-4.tsv.
        const std::filesystem::path part =
            !s.points.empty()
                ? s.points
                : std::filesystem::path("sensitivity.points.part-" + std::to_string(sweep.chunk.k) + "-of-" +
                                        std::to_string(sweep.chunk.n) + ".tsv");
        run_sweep_to_file(base, design, sweep, part, &progress);
        return std::nullopt;
    }
    Table points;
    if (!s.from.empty()) {
        const std::filesystem::path inputs[] = {s.from};
        // Done before anything is written, so the result cannot replace the point table it is
        // computed from.
        refuse_input_as_output(s.out, inputs, "the point table");
        points = read_table(s.from);
    } else if (!s.points.empty()) {
        // Written and then read back, so the coefficients come from the same file contents that a
        // later `--from` would use.
        run_sweep_to_file(base, design, sweep, s.points, &progress);
        points = read_table(s.points);
    } else {
        MemoryTable sink;
        run_sweep(base, design, sweep, sink, &progress);
        points = std::move(sink.table());
    }
    return sensitivity_from_points(base, o, base_figs, points);
}

// Needs a filled table, because the keys are taken from its column names. Standard output receives
// nothing else from this code; progress and summary go to standard error.
void print_json(const SensitivityResult& r, const SensitivityOptions& o) {
    const ClockFigures& figures = r.base;
    nlohmann::ordered_json j;
    j["base"] = {{"period_h", number_or_null(figures.period_h)},
                 {"phase_h", number_or_null(figures.phase_h)},
                 {"relative_amplitude", number_or_null(figures.relative_amplitude)}};
    j["period_C_sum"] = number_or_null(r.period_sum);
    nlohmann::ordered_json rows = nlohmann::ordered_json::array();
    for (const auto& row : r.rows) {
        nlohmann::ordered_json x;
        x["rank"] = row.rank ? nlohmann::ordered_json(row.rank) : nlohmann::ordered_json();
        x["parameter"] = row.parameter;
        x["index"] = row.index;
        x["value"] = row.value;
        x["status"] = row.status;
        for (std::size_t f = 0; f < o.figures.size(); ++f) {
            const std::string c = r.table.columns[5 + 2 * f].name;
            x[c] = number_or_null(row.coefficient[f]);
            x[c + "_err"] = number_or_null(row.error[f]);
        }
        rows.push_back(std::move(x));
    }
    j["rows"] = std::move(rows);
    std::cout << j.dump(2) << "\n";
}

void print_summary(const SensitivityResult& r, const SensitivityOptions& o,
                   const std::filesystem::path& out) {
    const ClockFigures& figures = r.base;
    // Rounded to three decimals for reading only, so 23.98765 shows as 23.988; the table keeps the
    // unrounded values.
    std::string line = "base: period " + number_text(std::round(figures.period_h * 1000) / 1000) +
                       " h, phase " + number_text(std::round(figures.phase_h * 1000) / 1000) +
                       " h after lights-on, relative amplitude " +
                       number_text(std::round(figures.relative_amplitude * 1000) / 1000) + ";";
    for (std::size_t f = 0; f < o.figures.size(); ++f)
        line += std::string(" ") + r.table.columns[5 + 2 * f].name + ":" + top_three(r, f) + ";";
    if (std::isfinite(r.period_sum))
        line += " sum of period_C " + number_text(std::round(r.period_sum * 1000) / 1000) + ";";
    line += " table " + out.string();
    std::fprintf(stderr, "%s\n", line.c_str());
}

} // namespace

void add_sensitivity_command(CLI::App& app) {
    // Shared ownership is needed because parsing happens after this function has returned: the
    // bound options refer to the settings, and the copy held by the callback keeps them alive.
    auto s = std::make_shared<SensitivitySettings>();
    CLI::App* cmd = app.add_subcommand("sensitivity",
                                       "scaled control coefficients of the free-running period, the phase of "
                                       "entrainment and the amplitude to "
                                       "each parameter, with error estimates, ranked. period_C = d ln period "
                                       "/ d ln p and amplitude_C = d ln "
                                       "relative amplitude / d ln p are dimensionless; phase_dh = d phase / "
                                       "d ln p is in hours. Scaling every "
                                       "rate constant by one factor divides the period by it, so the period "
                                       "coefficients of the rate constants "
                                       "alone sum to -1 (saturation constants and exponents add their own)");
    add_sensitivity_options(*cmd, *s);
    cmd->callback([s]() {
        // Parsed before the description is loaded, so a mistyped option fails at once.
        const SensitivityOptions o = sensitivity_options(*s);
        // The orbit method's threads made while the description loads.
        if (o.method != SensitivityMethod::differences && o.threads != 1)
            prepare_workers(o.threads ? o.threads : std::thread::hardware_concurrency());
        const Description base = load_base(s->common);
        {
            // Both outputs are compared with the description's files and the point table before
            // any run starts, so a long computation cannot end by overwriting its own input.
            const NamedInput from[] = {{s->from, "the point table"}};
            for (const auto& out : {s->out, s->points})
                refuse_output_over_inputs(out, &base, s->from.empty() ? std::span<const NamedInput>() : from);
        }
        std::optional<SensitivityResult> r = orbit_or_nothing(base, o);
        if (!r) r = differences_of_command(*s, o, base);
        if (!r) return; // a chunk's points, written
        // Opened only once the result is complete, so an error during the computation is raised
        // before this file is begun. The comments and columns go first, then the rows, then
        // `finish`.
        TableFile file(s->out);
        file.begin(r->table.comments, r->table.columns);
        for (const auto& row : r->table.rows) file.row(row);
        file.finish();
        if (s->json) print_json(*r, o);
        // Quiet suppresses the summary but not the JSON, which was asked for explicitly.
        if (!s->common.quiet) print_summary(*r, o, s->out);
    });
}

} // namespace vess::sweep
