#include "driver/description_checks.hpp"

#include "runtime/error.hpp"

#include <algorithm>
#include <cmath>
#include <map>
#include <numeric>

namespace vess {

std::size_t edit_distance(std::string_view a, std::string_view b) {
    std::vector<std::size_t> row(b.size() + 1);
    std::iota(row.begin(), row.end(), std::size_t{0});
    for (std::size_t i = 1; i <= a.size(); ++i) {
        std::size_t diagonal = row[0];
        row[0] = i;
        for (std::size_t j = 1; j <= b.size(); ++j) {
            const std::size_t above = row[j];
            row[j] = std::min({row[j] + 1, row[j - 1] + 1, diagonal + (a[i - 1] == b[j - 1] ? 0 : 1)});
            diagonal = above;
        }
    }
    return row[b.size()];
}

std::vector<Description::Target> Description::find(std::string_view name) const {
    std::vector<Target> found;
    for (std::size_t k = 0; k < states.size(); ++k)
        if (states[k] == name) found.push_back({Kind::state, k + 1});
    for (std::size_t k = 0; k < parameters.size(); ++k)
        if (parameters[k] == name) found.push_back({Kind::parameter, k + 1});
    for (std::size_t k = 0; k < environment.size(); ++k)
        if (environment[k] == name) found.push_back({Kind::environment, k + 1});
    return found;
}

std::optional<std::string> Description::nearest(std::string_view name) const {
    // Close enough to be a slip of the keyboard: a few edits, fewer for
    // short names.
    const std::size_t allowed = std::max<std::size_t>(1, std::min<std::size_t>(3, name.size() / 4));
    std::optional<std::string> best;
    std::size_t best_distance = allowed + 1;
    for (const auto* list : {&states, &parameters, &environment})
        for (const auto& candidate : *list) {
            if (candidate.size() > name.size() + allowed || name.size() > candidate.size() + allowed) continue;
            const std::size_t dist = edit_distance(name, candidate);
            if (dist < best_distance) best_distance = dist, best = candidate;
        }
    return best;
}

std::optional<double> Description::value(std::string_view name) const {
    auto targets = find(name);
    if (targets.empty()) return std::nullopt;
    const Target& t = targets.front();
    switch (t.kind) {
    case Kind::state: return initial_states[t.index - 1];
    case Kind::parameter: return parameter_values[t.index - 1];
    case Kind::environment: return environment_values[t.index - 1];
    }
    return std::nullopt;
}

std::string vals_source(const Description& d, const std::string& vals_label, std::size_t k) {
    const std::string& name = d.environment[k - 1];
    for (std::size_t j = d.vals_names.size(); j-- > 0;)
        if (d.vals_names[j] == name) return vals_label + ":" + std::to_string(d.vals_lines[j]);
    return vals_label;
}

void check_result_files(const Description& d, const std::vector<std::size_t>& output_lines,
                        const std::vector<std::size_t>& state_lines, const std::string& output_label,
                        const std::string& state_label) {
    // Result file -> who writes it.
    std::map<std::string, std::string> writers;
    writers["Time"] = "the step times";
    writers["LD"] = "the light levels";
    auto claim = [&](const std::string& file, const std::string& who, const std::string& where,
                     const std::string& name) {
        auto [it, fresh] = writers.emplace(file, who);
        if (!fresh)
            raise_at(where, "the result file " + quote_input(file) + " of " + who + " is also the one of " +
                                it->second + " (expected names whose result files differ: the later file would "
                                "overwrite the earlier; rename " + quote_input(name) + ")");
    };
    for (std::size_t k : d.selected) {
        const std::string& name = d.outputs[k - 1];
        const std::string where = output_label + ":" + std::to_string(output_lines[k - 1]);
        const std::string who = "the output " + quote_input(name) + " (" + where + ")";
        claim(name, who, where, name);
        claim(name + "Peaks", who, where, name);
        claim(name + "Troughs", who, where, name);
    }
    for (std::size_t i = 1; i <= d.states.size(); ++i) {
        if (d.integration(i, i) == 0) continue;
        const std::string& name = d.states[i - 1];
        const std::string where = state_label + ":" + std::to_string(state_lines[i - 1]);
        const std::string who = "the integrated state " + quote_input(name) + " (" + where + ")";
        claim("IntegratedL" + name, who, where, name);
        claim("IntegratedD" + name, who, where, name);
    }
}

void check_schedule(const Description& d, const std::vector<double>& env, const ValueSource& source) {
    auto e = [&](std::size_t k) { return env[k - 1]; };
    const double tmax = run_hours(env);
    if (!(std::isfinite(tmax) && tmax > 0))
        throw InputError("The run length tmax = " + d.environment[3] + " + " + d.environment[4] + " + " +
                         d.environment[10] + " = " + number_text(e(4)) + " + " + number_text(e(5)) + " + " +
                         number_text(e(11)) + " = " + number_text(tmax) +
                         " hours must be positive and finite (set in tavrin03_b.vals).");

    // The perturbation scales parameter env(12) in [env(14), env(15)); it
    // matters only when that window meets the run.
    const double index = e(12);
    const bool used = index != 0.0 && e(14) < e(15) && e(14) < tmax && e(15) > 0;
    const double nParams = static_cast<double>(d.parameters.size());
    if (used && !(index >= 1 && index <= nParams && index == std::floor(index)))
        raise_at(source(12), "the perturbed parameter's index " + quote_input(d.environment[11]) + " = " +
                                 number_text(index) + " is not a parameter index (expected 0 for none, or a "
                                 "whole number from 1 to " + number_text(nParams) +
                                 ", the number of parameters), and its window " +
                                 quote_input(d.environment[13]) + " = " + number_text(e(14)) + " to " +
                                 quote_input(d.environment[14]) + " = " + number_text(e(15)) +
                                 " hours overlaps the run (0 to " + number_text(tmax) + " hours)");
}

} // namespace vess
