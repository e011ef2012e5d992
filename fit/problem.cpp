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
    o.reltol = 1e-8;
    o.abstol = 1e-10;
    o.maxstep = 0.1;
    return o;
}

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
            if (t.index >= 1 && t.index <= list.size()) list[t.index - 1] = o.value;
        }
        d.vals_names.push_back(o.name);
        d.vals_values.push_back(o.value);
        d.vals_lines.push_back(0);
    }
    return d;
}

double interpolate_at(std::span<const double> time, std::span<const double> light,
                      std::span<const double> values, double at) {
    const std::size_t n = time.size();
    if (n == 0 || at < std::min(0.0, time.front()) || at > time.back())
        throw InputError(
            "time " + number_text(at) + " h lies outside the run (" +
            (n ? number_text(time.front()) + " to " + number_text(time.back()) + " h" : "no steps") + ")");
    const auto hi = std::upper_bound(time.begin(), time.end(), at);
    // Before the first recorded step (the run starts at 0, its first row
    // is one step later) the first stencil extrapolates.
    std::size_t i = hi == time.begin() ? 0 : static_cast<std::size_t>(hi - time.begin()) - 1; // time[i] <= at
    if (time[i] == at || i + 1 >= n) return values[i];
    const bool same_light = light.size() == n;
    // A stencil of four steps around [i, i+1], strictly increasing in time
    // and under one light level (the solution has a kink where the light
    // changes).
    auto usable = [&](std::size_t s) {
        if (s + 3 >= n) return false;
        for (std::size_t k = s; k < s + 3; ++k) {
            if (!(time[k] < time[k + 1])) return false;
            if (same_light && light[k] != light[k + 1]) return false;
        }
        return true;
    };
    for (std::size_t s : {i >= 1 ? i - 1 : n, i, i >= 2 ? i - 2 : n}) {
        if (s >= n || !usable(s)) continue;
        double sum = 0;
        for (std::size_t a = s; a < s + 4; ++a) {
            double w = 1;
            for (std::size_t b = s; b < s + 4; ++b)
                if (b != a) w *= (at - time[b]) / (time[a] - time[b]);
            sum += w * values[a];
        }
        return sum;
    }
    const double f = (at - time[i]) / (time[i + 1] - time[i]);
    return values[i] + f * (values[i + 1] - values[i]);
}

Problem::Problem(const Description& base, Setup setup) : base_(base), setup_(std::move(setup)) {
    if (setup_.params.empty()) throw InputError("--params: no name to fit");
    if (setup_.data.empty() && setup_.targets.empty())
        throw InputError("nothing to fit to: give --data or --targets");
    const Schedule schedule(base_.environment_values);
    const double tmax = schedule.tmax();
    scale_of_output_.assign(base_.outputs.size(), 0);
    for (std::size_t s = 0; s < setup_.scaled.size(); ++s) {
        const auto& name = setup_.scaled[s];
        const auto it = std::find(base_.outputs.begin(), base_.outputs.end(), name);
        bool in_data = false;
        if (it != base_.outputs.end()) {
            const std::size_t k = static_cast<std::size_t>(it - base_.outputs.begin()) + 1;
            for (const auto& set : setup_.data)
                for (const auto& row : set.rows) in_data = in_data || row.output == k;
            if (in_data) {
                if (scale_of_output_[k - 1])
                    throw InputError("--scale: " + quote_input(name) + " given twice");
                scale_of_output_[k - 1] = s + 1;
            }
        }
        if (!in_data)
            throw InputError("--scale: " + quote_input(name) + " is not an output of the data files");
    }
    for (const auto& set : setup_.data)
        for (const auto& row : set.rows) {
            if (!(row.time >= 0 && row.time <= tmax))
                raise_at(set.source + ":" + std::to_string(row.line),
                         "time " + number_text(row.time) + " h lies outside the run (0 to " +
                             number_text(tmax) + " h under the base schedule)");
            all_sd_ = all_sd_ && row.has_sd;
            ++data_rows_;
        }
    for (const auto& t : setup_.targets) {
        all_sd_ = all_sd_ && t.has_sd;
        if (t.segment != free_running) needs_run_ = true;
    }
    needs_run_ = needs_run_ || data_rows_ > 0;
    residuals_ = data_rows_ + setup_.targets.size();
    if (residuals_ < setup_.params.size())
        throw InputError(std::to_string(residuals_) + " data rows and targets cannot determine " +
                         std::to_string(setup_.params.size()) + " parameters");
}

std::vector<double> Problem::base_values() const {
    std::vector<double> x;
    for (const auto& p : setup_.params) x.push_back(p.base);
    return x;
}

double Problem::to_u(std::size_t j, double x) const { return setup_.params[j].log ? std::log(x) : x; }
double Problem::to_x(std::size_t j, double u) const { return setup_.params[j].log ? std::exp(u) : u; }

std::vector<Override> Problem::overrides(std::span<const double> x) const {
    if (x.size() != setup_.params.size()) throw InternalError("fit: values do not match the fitted names");
    std::vector<Override> o;
    for (std::size_t j = 0; j < x.size(); ++j) o.push_back({setup_.params[j].name, x[j]});
    return o;
}

RunResult Problem::run_at(std::span<const double> x) const {
    return vess::run(base_, overrides(x), setup_.run);
}

Evaluation Problem::evaluate(std::span<const double> x) const {
    Evaluation e;
    e.residuals.reserve(residuals_);
    e.model.reserve(residuals_);
    std::optional<RunResult> run;
    if (needs_run_) run = run_at(x);
    if (data_rows_) {
        // Model values first (unscaled), then the closed-form scale of each
        // scaled output: the factor c minimising sum((c m - y) / sd)^2.
        std::vector<double> raw;
        raw.reserve(data_rows_);
        std::vector<double> mm(setup_.scaled.size()), my(setup_.scaled.size());
        for (const auto& set : setup_.data)
            for (const auto& row : set.rows) {
                double m = 0;
                try {
                    m = interpolate_at(run->time(), run->light(), run->output(row.output), row.time);
                } catch (const InputError& err) {
                    raise_at(set.source + ":" + std::to_string(row.line), err.what());
                }
                raw.push_back(m);
                if (std::size_t s = scale_of_output_[row.output - 1]) {
                    const double w = 1.0 / (row.sd * row.sd);
                    mm[s - 1] += w * m * m;
                    my[s - 1] += w * m * row.value;
                }
            }
        e.scales.resize(setup_.scaled.size());
        for (std::size_t s = 0; s < mm.size(); ++s) {
            if (!(mm[s] > 0))
                throw SolverError("--scale " + setup_.scaled[s] +
                                  ": the model's values are all 0, no factor fits");
            e.scales[s] = my[s] / mm[s];
        }
        std::size_t r = 0;
        for (const auto& set : setup_.data)
            for (const auto& row : set.rows) {
                const std::size_t s = scale_of_output_[row.output - 1];
                const double m = raw[r++] * (s ? e.scales[s - 1] : 1.0);
                e.model.push_back(m);
                e.residuals.push_back((m - row.value) / row.sd);
            }
    }
    if (!setup_.targets.empty()) {
        std::vector<analysis::Figures> figures;
        if (run) {
            bool any = false;
            for (const auto& t : setup_.targets) any = any || t.segment != free_running;
            if (any) figures = analysis::analyse(*run);
        }
        std::map<std::size_t, sweep::ClockFigures> free_figures;
        std::optional<Description> bound;
        for (const auto& t : setup_.targets) {
            const std::string what = t.source + ":" + std::to_string(t.line) + ": " +
                                     base_.outputs[t.output - 1] + " " + t.segment + " " + t.figure;
            double m = 0;
            if (t.segment == free_running) {
                auto it = free_figures.find(t.output);
                if (it == free_figures.end()) {
                    if (!bound) bound = with_values(base_, overrides(x));
                    sweep::ClockProtocol protocol;
                    protocol.output = base_.outputs[t.output - 1];
                    protocol.run = setup_.run;
                    it = free_figures.emplace(t.output, sweep::measure_clock_figures(*bound, {}, protocol))
                             .first;
                }
                const sweep::ClockFigures& f = it->second;
                m = t.figure == "period_h"             ? f.period_h
                    : t.figure == "relative_amplitude" ? f.relative_amplitude
                                                       : f.phase_h;
                if (f.status != "ok" || !std::isfinite(m)) throw SolverError(what + ": " + f.status);
            } else {
                const std::string& name = base_.outputs[t.output - 1];
                const auto f = std::find_if(figures.begin(), figures.end(), [&](const analysis::Figures& g) {
                    return g.output == name && g.segment.name == t.segment;
                });
                std::optional<double> v;
                if (f != figures.end()) {
                    const std::map<std::string_view, std::optional<double>> by_name = {
                        {"period_h", f->period_h},
                        {"period_sd_h", f->period_sd_h},
                        {"crossing_period_h", f->crossing_period_h},
                        {"ls_period_h", f->ls_period_h},
                        {"peak_phase_h", f->peak_phase_h},
                        {"peak_phase_sd_h", f->peak_phase_sd_h},
                        {"peak_ct", f->peak_ct},
                        {"phase_drift_h", f->phase_drift_h},
                        {"mean_peak", f->mean_peak},
                        {"mean_trough", f->mean_trough},
                        {"amplitude", f->amplitude},
                        {"relative_amplitude", f->relative_amplitude},
                        {"damping", f->damping}};
                    if (auto g = by_name.find(t.figure); g != by_name.end()) v = g->second;
                }
                if (!v) throw SolverError(what + ": the figure cannot be had at these values");
                m = *v;
            }
            e.model.push_back(m);
            e.residuals.push_back((m - t.value) / t.sd);
        }
    }
    for (double r : e.residuals) {
        if (!std::isfinite(r)) throw SolverError("a residual is not a finite number at these values");
        e.cost += r * r;
    }
    return e;
}

} // namespace vess::fit
