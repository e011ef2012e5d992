/*
 * Scores a vector of fitted values against measured rows and clock targets, and differentiates the
 * scores. The constructor builds one description per experiment, with the base at index 0, checks
 * the input and sets up the lookup tables the other methods index by. evaluate runs the
 * descriptions and appends residuals in a fixed order: data rows in setup order, then targets. For
 * the Jacobian, sensitivity_derivatives differentiates the unscaled model values and
 * residual_jacobian carries them through scales and sds, using an Evaluation made at the same x.
 * Both sides count rows with a running index, so the loops over the data must keep the same
 * nesting.
 */
#include "fit/problem.hpp"

#include "analysis/clock.hpp"
#include "analysis/record.hpp"
#include "driver/api.hpp"
#include "runtime/error.hpp"
#include "sweep/clock_figures.hpp"
#include "sweep/design.hpp"
#include "sweep/experiments.hpp"

#include <algorithm>
#include <cmath>
#include <map>

namespace vess::fit {

RunOptions fit_run_options() {
    RunOptions o;
    // These tolerances also steer the derivatives: step_of takes the cube root of reltol as its
    // default step, about 2.2e-3 for 1e-8, and the sensitivity runs use ten times both values.
    o.reltol = 1e-8;
    o.abstol = 1e-10;
    o.maxstep = 0.1;
    return o;
}

// Works on a copy, so the base stays as it was. An override is written to all targets its name
// finds, and of two overrides of one name the later wins.
Description with_values(const Description& base, std::span<const Override> overrides) {
    Description d = base;
    for (const Override& o : overrides) {
        const auto targets = d.find(o.name);
        if (targets.empty())
            throw InputError(quote_input(o.name) + " names no state, parameter or environment value");
        for (const auto& t : targets) {
            auto& list = t.kind == Description::Kind::state       ? d.initial_states
                         : t.kind == Description::Kind::parameter ? d.parameter_values
                                                                  : d.environment_values;
            // Target indices count from 1, so index 3 writes list[2]; an index outside the list
            // writes nothing.
            if (t.index >= 1 && t.index <= list.size()) list[t.index - 1] = o.value;
        }
        // Three parallel lists: an override must add one entry to each, or their indices drift
        // apart.
        d.vals_names.push_back(o.name);
        d.vals_values.push_back(o.value);
        d.vals_lines.push_back(0);
    }
    return d;
}

// Cubic interpolation through four recorded steps, with a straight line where no such stencil
// fits. The binary search needs times in ascending order, and values must hold one entry per time.
double interpolate_at(std::span<const double> time, std::span<const double> light,
                      std::span<const double> values, double at) {
    const std::size_t n = time.size();
    // The empty test comes first because front() and back() need an element. Times from 0 up to
    // the first recorded step are let through; times past the last one are not.
    if (n == 0 || at < std::min(0.0, time.front()) || at > time.back())
        throw InputError(
            "time " + number_text(at) + " h lies outside the run (" +
            (n ? number_text(time.front()) + " to " + number_text(time.back()) + " h" : "no steps") + ")");
    // The search finds the first step after `at`, so of repeated times the last one is used: with
    // times 1, 2, 2, 3 and at = 2, hi points at the 3 and i is 2.
    const auto hi = std::upper_bound(time.begin(), time.end(), at);
    // Before the first recorded step (the run starts at 0, its first row
    // is one step later) the first stencil extrapolates.
    std::size_t i = hi == time.begin() ? 0 : static_cast<std::size_t>(hi - time.begin()) - 1; // time[i] <= at
    // A recorded time gives back its recorded value unchanged. The second test covers a run of one
    // step and keeps time[i + 1] below within range.
    if (time[i] == at || i + 1 >= n) return values[i];
    const bool same_light = light.size() == n;
    // A stencil of four steps around [i, i+1], strictly increasing in time
    // and under one light level (the solution has a kink where the light
    // changes).
    auto usable = [&](std::size_t s) {
        if (s + 3 >= n) return false;
        for (std::size_t k = s; k < s + 3; ++k) {
            // Two equal times would put a zero divisor into the weights below.
            if (!(time[k] < time[k + 1])) return false;
            if (same_light && light[k] != light[k + 1]) return false;
        }
        return true;
    };
    // The centred stencil is tried first, then the one starting at i, then the one ending at i +
    // 1: for i = 5 these are steps 4 to 7, 5 to 8 and 3 to 6. A start that would be negative is
    // replaced by n, which the next line skips.
    for (std::size_t s : {i >= 1 ? i - 1 : n, i, i >= 2 ? i - 2 : n}) {
        if (s >= n || !usable(s)) continue;
        double sum = 0;
        for (std::size_t a = s; a < s + 4; ++a) {
            // Lagrange weight: 1 at time[a] and 0 at the other three times, so the sum is the
            // cubic through all four points.
            double w = 1;
            for (std::size_t b = s; b < s + 4; ++b)
                if (b != a) w *= (at - time[b]) / (time[a] - time[b]);
            sum += w * values[a];
        }
        return sum;
    }
    // Reached beside a light change, at a repeated time or with fewer than four steps. Before the
    // first step f is negative and the line extrapolates.
    const double f = (at - time[i]) / (time[i + 1] - time[i]);
    return values[i] + f * (values[i + 1] - values[i]);
}

// The first '=' ends the name; a second one decides the kind. "dry=runs/dry" gives a folder,
// "dry=a=1;b=2" gives two overrides, and so a path that holds '=' is read as overrides.
Experiment parse_experiment(std::string_view text) {
    const std::string where = "--experiment " + quote_input(text);
    const std::size_t eq = text.find('=');
    Experiment x;
    x.name = std::string(text.substr(0, eq));
    if (eq == std::string_view::npos || x.name.empty() || eq + 1 == text.size())
        throw InputError(where + ": expected NAME=FOLDER or NAME=KEY=VALUE[;KEY=VALUE...]");
    // experiment_name returns this word for index 0, so messages would not tell the two apart.
    if (x.name == "base") throw InputError(where + ": 'base' names the base description itself");
    if (x.name.find_first_of(":/ \t") != std::string::npos)
        throw InputError(where + ": an experiment's name holds no ':', '/' or space");
    const std::string_view rest = text.substr(eq + 1);
    if (rest.find('=') == std::string_view::npos) {
        x.folder = std::filesystem::path(std::string(rest));
        return x;
    }
    std::size_t a = 0;
    // Empty items are skipped: in "a=1;;b=2" the items start at 0, 4 and 5, and the one at 4 is
    // empty. The last item sets a to 9, past the size of 8, which ends the loop.
    while (a <= rest.size()) {
        const std::size_t b = std::min(rest.find(';', a), rest.size());
        const std::string_view item = rest.substr(a, b - a);
        if (!item.empty()) x.overrides.push_back(parse_override(std::string(item), where));
        a = b + 1;
    }
    return x;
}

// A folder takes the place of the base altogether; otherwise the base is copied and the overrides
// are written into the copy. parse_experiment fills one or the other, so a folder arrives here
// with no overrides.
Description experiment_description(const Description& base, const Experiment& experiment,
                                   const WarningSink& warn) {
    // The experiment's own values are checked as a run checks them, so that a
    // value no run can take is named with its experiment, not found later
    // at a fitted name's bound.
    const auto checked = [&](Description d) {
        try {
            check_run(d, experiment.overrides);
        } catch (const InputError& e) {
            throw InputError("--experiment " + quote_input(experiment.name) + ": " + e.what());
        }
        return with_values(d, experiment.overrides);
    };
    if (!experiment.folder) return checked(base);
    LoadOptions lo;
    lo.warn = warn;
    return checked(load_description(*experiment.folder, lo));
}

std::string Problem::experiment_name(std::size_t e) const {
    // The shift by one matches descriptions_, where the base sits in front of the experiments.
    return e == 0 ? std::string("base") : setup_.experiments[e - 1].name;
}

// The order of the blocks matters: rows and targets are checked against the finished descriptions,
// and the row count must be complete before sensitivities_ and the final count test read it.
Problem::Problem(const Description& base, Setup setup) : base_(base), setup_(std::move(setup)) {
    if (setup_.params.empty()) throw InputError("--params: no name to fit");
    if (setup_.data.empty() && setup_.targets.empty())
        throw InputError("nothing to fit to: give --data or --targets");
    descriptions_.push_back(base_);
    for (std::size_t i = 0; i < setup_.experiments.size(); ++i) {
        const auto& x = setup_.experiments[i];
        for (std::size_t k = 0; k < i; ++k)
            if (setup_.experiments[k].name == x.name)
                throw InputError("--experiment: " + quote_input(x.name) + " given twice");
        // The sink does nothing, so warnings from loading an experiment's folder are dropped here.
        descriptions_.push_back(experiment_description(base_, x, [](const std::string&) {}));
    }
    needs_run_.assign(descriptions_.size(), false);
    // One entry per output: 0 for unscaled, else the place in setup_.scaled counted from 1. With
    // outputs A, B and only B scaled it holds 0, 1.
    scale_of_output_.assign(base_.outputs.size(), 0);
    for (std::size_t s = 0; s < setup_.scaled.size(); ++s) {
        const auto& name = setup_.scaled[s];
        const auto it = std::find(base_.outputs.begin(), base_.outputs.end(), name);
        bool in_data = false;
        if (it != base_.outputs.end()) {
            const std::size_t k = static_cast<std::size_t>(it - base_.outputs.begin()) + 1;
            for (const auto& set : setup_.data)
                for (const auto& row : set.rows) in_data = in_data || row.output == k;
            // A scaled output needs at least one data row, since its factor is computed from rows
            // alone; without them the sum it is divided by would stay 0.
            if (in_data) {
                if (scale_of_output_[k - 1])
                    throw InputError("--scale: " + quote_input(name) + " given twice");
                scale_of_output_[k - 1] = s + 1;
            }
        }
        if (!in_data)
            throw InputError("--scale: " + quote_input(name) + " is not an output of the data files");
    }
    for (const auto& set : setup_.data) {
        if (set.experiment >= descriptions_.size())
            throw InternalError("fit: a data file of an experiment not in the setup");
        // The end time comes from the experiment's own schedule, so a time that fits the base may
        // be refused here.
        const double tmax = Schedule(descriptions_[set.experiment].environment_values).tmax();
        const std::string schedule = set.experiment
                                         ? "the schedule of experiment " + experiment_name(set.experiment)
                                         : "the base schedule";
        // Repeats are looked for within one data set, by output and exactly equal time; the map
        // keeps the first line for the message.
        std::map<std::pair<std::size_t, double>, std::size_t> seen;
        for (const auto& row : set.rows) {
            const std::string where = set.source + ":" + std::to_string(row.line);
            // Written as a negated range so that a NaN time is refused too.
            if (!(row.time >= 0 && row.time <= tmax))
                raise_at(where, "time " + number_text(row.time) + " h lies outside the run (0 to " +
                                    number_text(tmax) + " h under " + schedule + ")");
            if (const auto [it, fresh] = seen.emplace(std::pair{row.output, row.time}, row.line); !fresh)
                raise_at(where, base_.outputs[row.output - 1] + " at " + number_text(row.time) +
                                    " h is given again (first on line " + std::to_string(it->second) +
                                    "): a repeated row would count twice");
            // One row without its own sd clears the flag for good. fit_from then gives StuckStart
            // a threshold of 0, which turns its test off.
            all_sd_ = all_sd_ && row.has_sd;
            ++data_rows_;
        }
        if (!set.rows.empty()) needs_run_[set.experiment] = true;
    }
    for (const auto& t : setup_.targets) {
        if (t.experiment >= descriptions_.size())
            throw InternalError("fit: a target of an experiment not in the setup");
        all_sd_ = all_sd_ && t.has_sd;
        // Free-running targets are measured by separate runs in add_target_residuals, so they do
        // not ask for the experiment's scheduled run.
        if (t.segment != free_running) needs_run_[t.experiment] = true;
    }
    residuals_ = data_rows_ + setup_.targets.size();
    // The sensitivity path fills Jacobian rows for data only, so a single target sends the whole
    // problem to differences.
    sensitivities_ = setup_.targets.empty() && data_rows_ > 0;
    for (const auto& p : setup_.params) {
        std::size_t index = 0;
        for (const auto& t : base_.find(p.name))
            if (t.kind == Description::Kind::parameter) index = t.index;
        // A name that also sets a state or environment value gets index 0: the derivative by the
        // parameter alone would miss the other effect.
        if (base_.find(p.name).size() != 1) index = 0;
        parameter_index_.push_back(index);
        // One name without an index is enough to turn sensitivities off for all names.
        sensitivities_ = sensitivities_ && index != 0;
    }
    // Equal numbers pass. The count takes in all names in the setup, including those a fit later
    // holds fixed.
    if (residuals_ < setup_.params.size())
        throw InputError(std::to_string(residuals_) + " data rows and targets cannot determine " +
                         std::to_string(setup_.params.size()) + " parameters");
}

std::vector<double> Problem::base_values() const {
    std::vector<double> x;
    for (const auto& p : setup_.params) x.push_back(p.base);
    return x;
}

// A log name needs x > 0. In u a step acts as a factor on x: from x = 100, a step of 0.01 in u
// gives about 101.
double Problem::to_u(std::size_t j, double x) const { return setup_.params[j].log ? std::log(x) : x; }
double Problem::to_x(std::size_t j, double u) const { return setup_.params[j].log ? std::exp(u) : u; }

std::vector<Override> Problem::overrides(std::span<const double> x) const {
    // x holds a value for all names in setup order, fixed ones included, not just the columns
    // being fitted.
    if (x.size() != setup_.params.size()) throw InternalError("fit: values do not match the fitted names");
    std::vector<Override> o;
    for (std::size_t j = 0; j < x.size(); ++j) o.push_back({setup_.params[j].name, x[j]});
    return o;
}

RunResult Problem::run_at(std::span<const double> x, std::size_t experiment) const {
    return vess::run(descriptions_.at(experiment), overrides(x), setup_.run);
}

// Experiments that no row or scheduled target reads keep an empty slot. An exception from one run
// ends the whole evaluation.
std::vector<std::optional<RunResult>> Problem::runs_at(std::span<const double> x) const {
    std::vector<std::optional<RunResult>> runs(descriptions_.size());
    for (std::size_t e = 0; e < runs.size(); ++e)
        if (needs_run_[e]) runs[e] = run_at(x, e);
    return runs;
}

// Two passes are needed: a factor depends on all rows of its output, over all experiments, so no
// scaled residual can be formed before the first pass ends.
void Problem::add_data_residuals(const std::vector<std::optional<RunResult>>& runs, Evaluation& e) const {
    // Model values first (unscaled), then the closed-form scale of each
    // scaled output: the factor c minimising sum((c m - y) / sd)^2.
    std::vector<double> raw;
    raw.reserve(data_rows_);
    std::vector<double> mm(setup_.scaled.size()), my(setup_.scaled.size());
    for (const auto& set : setup_.data) {
        const RunResult& run = *runs[set.experiment];
        for (const auto& row : set.rows) {
            double m = 0;
            try {
                m = interpolate_at(run.time(), run.light(), run.output(row.output), row.time);
            } catch (const InputError& err) {
                // interpolate_at knows only the time, so the file and line of the row are added
                // here.
                raise_at(set.source + ":" + std::to_string(row.line), err.what());
            }
            raw.push_back(m);
            if (std::size_t s = scale_of_output_[row.output - 1]) {
                const double w = 1.0 / (row.sd * row.sd);
                // Setting the derivative of the weighted sum to zero gives c = sum(w m y) / sum(w
                // m^2). For m = 1, 2 and y = 2, 4 with sd 1 that is 10 / 5 = 2.
                mm[s - 1] += w * m * m;
                my[s - 1] += w * m * row.value;
            }
        }
    }
    e.scales.resize(setup_.scaled.size());
    for (std::size_t s = 0; s < mm.size(); ++s) {
        // The negated test also catches NaN, which would otherwise spread through the factor into
        // all rows of the output.
        if (!(mm[s] > 0))
            throw SolverError("--scale " + setup_.scaled[s] +
                              ": the model's values are all 0, no factor fits");
        e.scales[s] = my[s] / mm[s];
    }
    std::size_t r = 0;
    for (const auto& set : setup_.data)
        for (const auto& row : set.rows) {
            const std::size_t s = scale_of_output_[row.output - 1];
            const double m = raw[r] * (s ? e.scales[s - 1] : 1.0);
            // r moves on only here, after raw[r] was read for m above. The unscaled value is kept
            // because residual_jacobian needs it.
            e.unscaled.push_back(raw[r++]);
            e.model.push_back(m);
            e.residuals.push_back((m - row.value) / row.sd);
        }
}

namespace {

// A numeric figure of vessimor-clock's analysis by its name.
std::optional<double> clock_figure(const analysis::Figures& f, std::string_view figure) {
    const std::map<std::string_view, std::optional<double>> by_name = {
        {"period_h", f.period_h},
        {"period_sd_h", f.period_sd_h},
        {"crossing_period_h", f.crossing_period_h},
        {"ls_period_h", f.ls_period_h},
        {"peak_phase_h", f.peak_phase_h},
        {"peak_phase_sd_h", f.peak_phase_sd_h},
        {"peak_ct", f.peak_ct},
        {"phase_drift_h", f.phase_drift_h},
        {"mean_peak", f.mean_peak},
        {"mean_trough", f.mean_trough},
        {"amplitude", f.amplitude},
        {"relative_amplitude", f.relative_amplitude},
        {"damping", f.damping}};
    // An unknown name and a figure without a value both give nullopt; the caller raises one error
    // for both.
    const auto g = by_name.find(figure);
    return g == by_name.end() ? std::nullopt : g->second;
}

} // namespace

// Must follow add_data_residuals, as it appends to the same lists. The two maps live for one call
// and save repeated work when several targets share an experiment.
void Problem::add_target_residuals(std::span<const double> x,
                                   const std::vector<std::optional<RunResult>>& runs, Evaluation& e) const {
    std::map<std::size_t, std::vector<analysis::Figures>> figures;                   // per experiment
    std::map<std::pair<std::size_t, std::size_t>, sweep::ClockFigures> free_figures; // per experiment, output
    for (const auto& t : setup_.targets) {
        const std::string& name = base_.outputs[t.output - 1];
        const std::string what =
            t.source + ":" + std::to_string(t.line) + ": " + name + " " + t.segment + " " + t.figure;
        double m = 0;
        if (t.segment == free_running) {
            auto it = free_figures.find({t.experiment, t.output});
            // The protocol depends on the output, so the cache key holds it beside the experiment.
            if (it == free_figures.end()) {
                sweep::ClockProtocol protocol;
                protocol.output = name;
                protocol.run = setup_.run;
                // The fitted values are written into the description itself, since the measurement
                // below is given an empty override list.
                const Description bound = with_values(descriptions_[t.experiment], overrides(x));
                it = free_figures
                         .emplace(std::pair{t.experiment, t.output},
                                  sweep::measure_clock_figures(bound, {}, protocol))
                         .first;
            }
            const sweep::ClockFigures& f = it->second;
            // Any figure other than the two named takes phase_h.
            m = t.figure == "period_h"             ? f.period_h
                : t.figure == "relative_amplitude" ? f.relative_amplitude
                                                   : f.phase_h;
            if (f.status != "ok" || !std::isfinite(m)) throw SolverError(what + ": " + f.status);
        } else {
            auto fs = figures.find(t.experiment);
            // One analysis holds the figures of the run's outputs and segments, so further targets
            // of the experiment only search it.
            if (fs == figures.end())
                fs = figures.emplace(t.experiment, analysis::analyse(*runs[t.experiment])).first;
            const auto f =
                std::find_if(fs->second.begin(), fs->second.end(), [&](const analysis::Figures& g) {
                    return g.output == name && g.segment.name == t.segment;
                });
            const std::optional<double> v = f != fs->second.end() ? clock_figure(*f, t.figure) : std::nullopt;
            if (!v) throw SolverError(what + ": the figure cannot be had at these values");
            m = *v;
        }
        // Targets add nothing to e.unscaled, which therefore stays as long as the data rows while
        // model and residuals grow past it.
        e.model.push_back(m);
        e.residuals.push_back((m - t.value) / t.sd);
    }
}

// D needs one row per data row in setup order, and `at` must come from the same x as D. The
// factors depend on the parameters too, so their change has to be part of the derivative.
Eigen::MatrixXd Problem::residual_jacobian(const Eigen::MatrixXd& D, const Evaluation& at) const {
    const Eigen::Index k = D.cols();
    // The residuals: a scaled output's factor c = A / B (A = sum w m y,
    // B = sum w m^2) moves as dc = (dA - c dB) / B.
    const std::size_t q = setup_.scaled.size();
    Eigen::MatrixXd dA = Eigen::MatrixXd::Zero(static_cast<Eigen::Index>(q), k), dB = dA;
    Eigen::VectorXd B = Eigen::VectorXd::Zero(static_cast<Eigen::Index>(q));
    std::size_t r = 0;
    for (const auto& set : setup_.data)
        for (const auto& row : set.rows) {
            // Derivatives of the two sums by the chain rule: y is fixed, so A moves by w y dm and
            // B by 2 w m dm.
            if (const std::size_t s = scale_of_output_[row.output - 1]) {
                const double w = 1.0 / (row.sd * row.sd), m = at.unscaled[r];
                const auto i = static_cast<Eigen::Index>(s - 1);
                dA.row(i) += w * row.value * D.row(static_cast<Eigen::Index>(r));
                dB.row(i) += 2 * w * m * D.row(static_cast<Eigen::Index>(r));
                B(i) += w * m * m;
            }
            // Counts unscaled rows too, because r indexes D and at.unscaled, which hold all data
            // rows.
            ++r;
        }
    Eigen::MatrixXd J = Eigen::MatrixXd::Zero(static_cast<Eigen::Index>(residuals_), k);
    r = 0;
    for (const auto& set : setup_.data)
        for (const auto& row : set.rows) {
            const auto i = static_cast<Eigen::Index>(r);
            if (const std::size_t s = scale_of_output_[row.output - 1]) {
                const auto si = static_cast<Eigen::Index>(s - 1);
                const double c = at.scales[s - 1];
                // With m = 1, 2, y = 2, 4, sd 1 and dm = 1, 0: dA = 2, dB = 2, c = 2 and B = 5, so
                // dc = (2 - 4) / 5 = -0.4. The two rows become 2 - 0.4 = 1.6 and 2 * -0.4 = -0.8.
                const Eigen::RowVectorXd dc = (dA.row(si) - c * dB.row(si)) / B(si);
                J.row(i) = (c * D.row(i) + at.unscaled[r] * dc) / row.sd;
            } else
                J.row(i) = D.row(i) / row.sd;
            ++r;
        }
    return J;
}

namespace {

// The sensitivity runs' tolerances over the residual runs'.
constexpr double kSensitivityLooser = 10.0;

// d outputs / dp_k at a point of a variational run, all outputs at once
// for each asked parameter: the outputs' central differences along
// (S(:, c), e_k), two evaluations per column (a rate term among the
// outputs reads parameters itself). A step moves no state by more than
// cbrt(eps) of its size (|y_i| floored at `floor`) nor the parameter by
// more than that of its value. `evaluations` adds the outputs' calls.
Eigen::MatrixXd output_derivatives(Model& model, const VariationalPoint& pt,
                                   std::span<const std::size_t> indices, double floor,
                                   std::size_t& evaluations) {
    constexpr double kStep = 6.0554544523933395e-06; // cbrt(DBL_EPSILON)
    const auto n = static_cast<std::size_t>(pt.x.size());
    const auto k = static_cast<Eigen::Index>(indices.size());
    Eigen::MatrixXd dO(static_cast<Eigen::Index>(model.outputs()), k);
    std::vector<double> yp(n), ym(n), hi(model.outputs()), lo(model.outputs());
    for (Eigen::Index c = 0; c < k; ++c) {
        const std::size_t p = indices[static_cast<std::size_t>(c)];
        // Indices count from 1. The value is kept so that the parameter can be put back exactly.
        const double v0 = model.parameter_values()[p - 1];
        // The largest relative change per unit of p, over the parameter and the states. For v0 = 2
        // and one state of 1 with sensitivity 10 it is 10, so h is about 6.1e-7 and the state
        // moves by 6.1e-6. A parameter at 0 counts as size 1.
        double size = v0 != 0 ? 1.0 / std::abs(v0) : 1.0;
        for (std::size_t i = 0; i < n; ++i)
            size = std::max(size, std::abs(pt.parameters(static_cast<Eigen::Index>(i), c)) /
                                      std::max(std::abs(pt.x[static_cast<Eigen::Index>(i)]), floor));
        const double h = kStep / size;
        // The states move together with the parameter, so the difference holds both the direct
        // effect on the outputs and the one through the states.
        for (std::size_t i = 0; i < n; ++i) {
            const double s = pt.parameters(static_cast<Eigen::Index>(i), c);
            yp[i] = pt.x[static_cast<Eigen::Index>(i)] + h * s;
            ym[i] = pt.x[static_cast<Eigen::Index>(i)] - h * s;
        }
        model.set_parameter(p, v0 + h);
        model.outputs(pt.t, yp, hi);
        model.set_parameter(p, v0 - h);
        model.outputs(pt.t, ym, lo);
        // The model is used again for the next column and the next time, which must start from the
        // unshifted value.
        model.set_parameter(p, v0);
        evaluations += 2;
        for (std::size_t o = 0; o < hi.size(); ++o)
            dO(static_cast<Eigen::Index>(o), c) = (hi[o] - lo[o]) / (2 * h);
    }
    return dO;
}

} // namespace

Eigen::MatrixXd Problem::sensitivity_jacobian(std::span<const double> x, const Evaluation& at,
                                              std::span<const std::size_t> columns, std::size_t& work,
                                              Eigen::MatrixXd* unscaled) const {
    SensitivityWork w;
    Eigen::MatrixXd D = sensitivity_derivatives(x, columns, w);
    // Adds the state's work and the columns' work in one sum; a caller that splits the columns
    // into groups needs them apart and uses sensitivity_derivatives.
    work += w.state + w.columns;
    Eigen::MatrixXd J = residual_jacobian(D, at);
    if (unscaled) *unscaled = std::move(D);
    return J;
}

// Makes one variational run per experiment with rows, then differentiates the outputs at the rows'
// times. Each call builds its own models, so the parameter shifts made for one group of columns do
// not reach a group on another thread.
Eigen::MatrixXd Problem::sensitivity_derivatives(std::span<const double> x,
                                                 std::span<const std::size_t> columns,
                                                 SensitivityWork& work) const {
    if (!sensitivities_) throw InternalError("fit: no sensitivities for this problem");
    const auto k = static_cast<Eigen::Index>(columns.size());
    std::vector<std::size_t> indices;
    for (std::size_t j : columns) indices.push_back(parameter_index_[j]);
    // d (unscaled model value) / d u per data row, experiment by experiment.
    Eigen::MatrixXd D = Eigen::MatrixXd::Zero(static_cast<Eigen::Index>(data_rows_), k);
    for (std::size_t e = 0; e < descriptions_.size(); ++e) {
        if (!needs_run_[e]) continue;
        const auto values = overrides(x);
        Model model(descriptions_[e], values, nullptr);
        std::vector<double> times;
        for (const auto& set : setup_.data)
            if (set.experiment == e)
                for (const auto& row : set.rows) times.push_back(row.time);
        std::sort(times.begin(), times.end());
        // Rows of several outputs at one time share a single point of the run.
        times.erase(std::unique(times.begin(), times.end()), times.end());
        VariationalOptions vo;
        // The Jacobian needs fewer digits than the residuals: the optimum is
        // where their gradient vanishes, and an error e in J moves it by
        // about e standard errors. At ten times the runs' tolerances the
        // sensitivities of the fit example are within 3e-6 of a RelTol
        // 1e-11 computation, the optimum within 3e-9 and the standard
        // errors within 1e-6 of those with sensitivities at the runs' own.
        vo.reltol = kSensitivityLooser * setup_.run.reltol;
        // Both tolerances grow by the same factor, so abstol / reltol, the floor handed to
        // output_derivatives, stays that of the plain runs: 0.01 with the options of
        // fit_run_options.
        vo.abstol = kSensitivityLooser * setup_.run.abstol;
        vo.maxstep = setup_.run.maxstep;
        vo.monodromy = false;
        vo.error_control = false;
        vo.products = true;
        // Column c of the run's sensitivities belongs to indices[c], and so to columns[c]; the
        // loops below rely on this order.
        vo.parameters = indices;
        vo.times = times;
        const double tmax = model.schedule().tmax();
        const VariationalResult v = integrate_variational(model, 0.0, tmax, model.initial_states(), vo);
        // Kept apart from the columns' work because groups run side by side repeat the state's
        // work, which sensitivity_jacobian_at counts once.
        work.state += v.stats.evaluations;
        work.columns += v.derivative_evaluations - v.formation_evaluations;
        // d o / d p at each time, once for all rows there.
        std::vector<Eigen::MatrixXd> dO(times.size());
        std::size_t r = 0;
        for (const auto& set : setup_.data) {
            if (set.experiment != e) {
                // Rows of other experiments are stepped over but still counted, so that r stays
                // the row's place in the setup.
                r += set.rows.size();
                continue;
            }
            for (const auto& row : set.rows) {
                // times was built from these same rows, so the search lands on the exact time.
                const auto it = std::lower_bound(times.begin(), times.end(), row.time);
                const auto ti = static_cast<std::size_t>(it - times.begin());
                // Filled by the first row at this time; later rows there only pick their output's
                // line.
                if (dO[ti].size() == 0)
                    dO[ti] = output_derivatives(model, v.at_times[ti], indices, vo.abstol / vo.reltol,
                                                work.columns);
                Eigen::RowVectorXd d = dO[ti].row(static_cast<Eigen::Index>(row.output - 1));
                // To the optimiser's coordinates: d / d ln x for a log name.
                for (Eigen::Index c = 0; c < k; ++c) {
                    const std::size_t j = columns[static_cast<std::size_t>(c)];
                    // As x = exp(u), dm/du = x dm/dx: at x = 100 a derivative of 0.03 becomes 3.
                    if (setup_.params[j].log) d(c) *= x[j];
                }
                D.row(static_cast<Eigen::Index>(r++)) = d;
            }
        }
    }
    return D;
}

// Data residuals go in before target residuals, the order the rest of the class assumes. The cost
// is the plain sum of squares, without the factor one half that Ceres uses.
Evaluation Problem::evaluate(std::span<const double> x) const {
    Evaluation e;
    e.residuals.reserve(residuals_);
    e.model.reserve(residuals_);
    const auto runs = runs_at(x);
    // This sum is the unit in which sensitivity_jacobian_at measures a Jacobian's work. The
    // free-running measurements are not in it.
    for (const auto& r : runs)
        if (r) e.work += r->stats().evaluations;
    if (data_rows_) add_data_residuals(runs, e);
    if (!setup_.targets.empty()) add_target_residuals(x, runs, e);
    for (double r : e.residuals) {
        // Stops a NaN or infinity before it enters the cost and reaches the solver.
        if (!std::isfinite(r)) throw SolverError("a residual is not a finite number at these values");
        e.cost += r * r;
    }
    return e;
}

} // namespace vess::fit
