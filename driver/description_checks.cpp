/*
 * Looks names up in a description and refuses or warns of values and names a run could not work
 * with. The lookups turn a name into 1-based targets, and the messages use them to say which line
 * set a value. The numeric checks go from single values to combinations: the raw .vals lines, then
 * the bound values, then the light schedule they make up, and the result file names are checked on
 * their own. A refusal goes out through raise_at or an InputError at the first problem found,
 * while warnings go to a sink and let the run go on. The environment values are addressed by fixed
 * 1-based positions, so their order in the list is part of the contract.
 */
#include "driver/detail/description_checks.hpp"

#include "runtime/error.hpp"
#include "runtime/names.hpp"

#include <algorithm>
#include <cmath>
#include <map>

namespace vess {

// Targets come out in the order states, parameters, environment, and by position within each list.
// value() takes the first one, so this order decides which value an ambiguous name shows. The
// indices are 1-based, so a reader must subtract 1 before indexing a vector.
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

// Runs through the three lists and keeps the candidate with the smallest edit distance. A name of
// 11 letters allows 11 / 4 = 2 edits, one of 3 letters still allows 1, and no name allows more
// than 3.
std::optional<std::string> Description::nearest(std::string_view name) const {
    // Close enough to be a slip of the keyboard: a few edits, fewer for
    // short names.
    const std::size_t allowed = std::max<std::size_t>(1, std::min<std::size_t>(3, name.size() / 4));
    std::optional<std::string> best;
    // Starting one above the allowance makes the single test below both the limit and the search
    // for the minimum: with 2 edits allowed, a distance of 3 never gets in.
    std::size_t best_distance = allowed + 1;
    for (const auto* list : {&states, &parameters, &environment})
        for (const auto& candidate : *list) {
            // Two texts are at least as many edits apart as their lengths differ, so these
            // candidates cannot qualify and the costlier distance is not computed. The sums avoid
            // a subtraction that could wrap below zero in unsigned arithmetic.
            if (candidate.size() > name.size() + allowed || name.size() > candidate.size() + allowed)
                continue;
            const std::size_t dist = edit_distance(name, candidate);
            // The strict comparison keeps the earlier candidate on a tie, so states win over
            // parameters and parameters over environment values.
            if (dist < best_distance) best_distance = dist, best = candidate;
        }
    return best;
}

// Reads the bound vectors, which must be as long as their name lists; a name found in no list
// gives an empty optional.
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
    // Searches backwards because the last line of a name is the one that wins when values are
    // bound. The test comes before the decrement, so an empty list ends the loop at once and the
    // unsigned index never goes below 0 inside it.
    for (std::size_t j = d.vals_names.size(); j-- > 0;)
        if (d.vals_names[j] == name) return vals_label + ":" + std::to_string(d.vals_lines[j]);
    return vals_label;
}

std::string vals_line(const Description& d, const std::string& vals_label, std::string_view name) {
    for (std::size_t j = d.vals_names.size(); j-- > 0;)
        if (d.vals_names[j] == name) return vals_label + ":" + std::to_string(d.vals_lines[j]);
    return vals_label;
}

namespace {

// Environment values (1-based) that may be infinite: the ends of the pulse
// and perturbation windows.
bool may_be_infinite(std::size_t k) { return k == 8 || k == 9 || k == 14 || k == 15; }

std::string value_text(const std::string& name, double v) {
    return quote_input(name) + " = " + number_text(v);
}

} // namespace

// Looks at every line as read, including one that a later line of the same name replaces, which a
// check of the bound values alone would not see.
void check_vals_numbers(const Description& d, const std::string& vals_label) {
    for (std::size_t j = 0; j < d.vals_values.size(); ++j) {
        const double v = d.vals_values[j];
        if (std::isfinite(v)) continue;
        // An infinite value passes when at least one target of its name is a window end. NaN skips
        // the lookup, so it is refused under any name.
        bool window_end = false;
        if (!std::isnan(v))
            for (const auto& t : d.find(d.vals_names[j]))
                window_end =
                    window_end || (t.kind == Description::Kind::environment && may_be_infinite(t.index));
        if (window_end) continue;
        raise_at(
            vals_label + ":" + std::to_string(d.vals_lines[j]),
            value_text(d.vals_names[j], v) +
                " is not a finite number (expected a number; only the ends of the pulse and perturbation "
                "windows may be inf)");
    }
}

namespace {

using Kind = Description::Kind;

// Values that are not finite numbers are refused (only the ends of the pulse
// and perturbation windows may be infinite). Returns whether the schedule
// has all its 15 values.
bool refuse_non_finite(const Description& d, std::span<const double> states,
                       std::span<const double> parameters, std::span<const double> env,
                       const BoundSource& source) {
    for (std::size_t i = 0; i < states.size(); ++i)
        if (!std::isfinite(states[i]))
            raise_at(source(Kind::state, i + 1), "the initial value of state " + std::to_string(i + 1) + " " +
                                                     value_text(d.states[i], states[i]) +
                                                     " is not a finite number (expected a number)");
    for (std::size_t k = 0; k < parameters.size(); ++k)
        if (!std::isfinite(parameters[k]))
            raise_at(source(Kind::parameter, k + 1), "the parameter " +
                                                         value_text(d.parameters[k], parameters[k]) +
                                                         " is not a finite number (expected a number)");
    // Only the first 15 values have a place in the schedule. A shorter list is still checked as
    // far as it goes, and the caller learns from the result that it must not index up to 15.
    const std::size_t nEnv = std::min<std::size_t>(env.size(), 15);
    for (std::size_t k = 1; k <= nEnv; ++k) {
        const double v = env[k - 1];
        if (std::isnan(v) || (std::isinf(v) && !may_be_infinite(k)))
            raise_at(
                source(Kind::environment, k),
                value_text(d.environment[k - 1], v) +
                    " is not a finite number (expected a number; only the ends of the pulse and perturbation "
                    "windows may be inf)");
    }
    return nEnv == 15;
}

// Schedule values no light protocol can mean.
void refuse_schedule(const Description& d, std::span<const double> env, const BoundSource& source) {
    // Indexes without a bounds check: the caller must have made sure of 15 values, and of no NaN
    // among them, since NaN would pass the comparisons below.
    auto e = [&](std::size_t k) { return env[k - 1]; };
    auto name = [&](std::size_t k) { return d.environment[k - 1]; };
    auto refuse = [&](std::size_t k, const std::string& what) {
        raise_at(source(Kind::environment, k), value_text(name(k), e(k)) + " " + what);
    };
    for (std::size_t k : {6, 10})
        if (e(k) < 0) refuse(k, "is a light level below 0 (expected a level of 0 or more: 0 is darkness)");
    if (e(7) < 0)
        refuse(7, "is a factor below 0 of the light level " + value_text(name(6), e(6)) +
                      " in constant light (expected 0 or more)");
    for (std::size_t k : {2, 5, 11})
        if (e(k) < 0) refuse(k, "is a length below 0 (expected a number of hours of 0 or more)");
    // The run is cycling_end + constant + final hours long: an end below 0
    // would not mean "no cycling" but cut the constant phase short.
    if (e(4) < 0)
        refuse(4, "is the end of the light/dark cycling below 0 (expected a number of hours of 0 or more, 0 "
                  "for no cycling: below 0 it would shorten the phases after it)");
    // The cycle is used while t < cycling_end.
    if (e(4) > 0) {
        const std::string used = " while the light/dark cycle is used (" + value_text(name(4), e(4)) + ")";
        // The period is tested before the light part, so a period of 0 with 12 hours of light is
        // reported as a bad period and not as too much light.
        if (!(e(1) > 0))
            refuse(1, "is the period of the light/dark cycle (expected a period above 0 hours" + used + ")");
        // Equal values pass, so 24 hours of light in a 24 hour period is accepted, while 25 is
        // refused.
        if (e(2) > e(1)) {
            // The two may be set in different places: name the period's too.
            const std::string period_at = source(Kind::environment, 1);
            const std::string light_at = source(Kind::environment, 2);
            refuse(2, "is the light part of a cycle of " + value_text(name(1), e(1)) + " hours" +
                          (period_at != light_at ? " (" + period_at + ")" : std::string()) +
                          " (expected 0 to the period" + used + ")");
        }
    }
}

// Likely mistakes the format allows: parameters below 0, empty pulse and
// perturbation windows, a perturbation that makes a parameter negative.
void warn_of_values(const Description& d, std::span<const double> parameters, std::span<const double> env,
                    const BoundSource& source, const WarningSink& warn,
                    const std::function<bool(Description::Kind, std::size_t)>& warn_of) {
    auto e = [&](std::size_t k) { return env[k - 1]; };
    auto name = [&](std::size_t k) { return d.environment[k - 1]; };
    // An empty warn_of selects every value.
    auto wanted = [&](Kind kind, std::size_t k) { return !warn_of || warn_of(kind, k); };
    constexpr std::size_t kShown = 5;
    std::size_t negative = 0;
    for (std::size_t k = 0; k < parameters.size(); ++k) {
        if (!(parameters[k] < 0) || !wanted(Kind::parameter, k + 1)) continue;
        // Counting goes on past the limit so that the rest can be summed up: 8 negative parameters
        // give five warnings of their own and one line saying 3 more.
        if (++negative > kShown) continue;
        warn(source(Kind::parameter, k + 1) + ": warning: the parameter " +
             value_text(d.parameters[k], parameters[k]) +
             " is below 0, which no rate, constant or exponent of the model is; the run goes on with it");
    }
    if (negative > kShown)
        warn("warning: " + std::to_string(negative - kShown) + " more parameters are below 0");
    // A window whose end comes before its start holds no time: no pulse,
    // no perturbation, as if both were 0; most likely the two were swapped.
    auto empty_window = [&](std::size_t start, std::size_t end, const std::string& what) {
        // Equal ends give no warning, since that is how a window is left out. It is enough that
        // one of the two ends is wanted, because changing either can turn the window round.
        if (!(e(end) < e(start)) || !(wanted(Kind::environment, start) || wanted(Kind::environment, end)))
            return;
        const std::string start_at = source(Kind::environment, start);
        const std::string end_at = source(Kind::environment, end);
        warn(end_at + ": warning: " + value_text(name(end), e(end)) + " comes before " +
             value_text(name(start), e(start)) +
             (start_at != end_at ? " (" + start_at + ")" : std::string()) + ": the " + what +
             " window is empty and the run has no " + what +
             " (expected the end after the start; both 0 for none); the run goes on without it");
    };
    empty_window(8, 9, "pulse");
    // With index 0 no parameter is perturbed, so the order of the window's ends does not matter.
    if (e(12) != 0) empty_window(14, 15, "perturbation");
    // The perturbation scales parameter e(12) by e(13) in [e(14), e(15)).
    const double index = e(12);
    // The range test on the double must come before the conversion to an integer below: it keeps p
    // - 1 inside the parameters and avoids converting a negative or huge value.
    if (e(13) < 0 && index >= 1 && index <= static_cast<double>(parameters.size()) && e(14) < e(15) &&
        wanted(Kind::environment, 13)) {
        const auto p = static_cast<std::size_t>(index);
        // Only a positive parameter is turned negative by the factor: 2 times -0.5 is -1, whereas
        // 0 stays 0.
        if (parameters[p - 1] > 0)
            warn(source(Kind::environment, 13) + ": warning: the perturbation factor " +
                 value_text(name(13), e(13)) + " makes the parameter " + quote_input(d.parameters[p - 1]) +
                 " below 0 from " + number_text(e(14)) + " to " + number_text(e(15)) +
                 " hours; the run goes on with it");
    }
}

} // namespace

// The steps build on each other: the finiteness check clears the way for the comparisons in
// refuse_schedule, and the warnings come last, so values that are refused produce none.
void check_values(const Description& d, std::span<const double> states, std::span<const double> parameters,
                  std::span<const double> env, const BoundSource& source, const WarningSink& warn,
                  const std::function<bool(Description::Kind, std::size_t)>& warn_of) {
    if (!refuse_non_finite(d, states, parameters, env, source))
        return; // the schedule checks report the short list
    refuse_schedule(d, env, source);
    if (warn) warn_of_values(d, parameters, env, source, warn, warn_of);
}

void check_result_files(const Description& d, const std::vector<std::size_t>& output_lines,
                        const std::vector<std::size_t>& state_lines, const std::string& output_label,
                        const std::string& state_label) {
    // Result file -> who writes it.
    std::map<std::string, std::string> writers;
    // These two files are entered first, so an output named "Time" or "LD" collides with them.
    writers["Time"] = "the step times";
    writers["LD"] = "the light levels";
    auto claim = [&](const std::string& file, const std::string& who, const std::string& where,
                     const std::string& name) {
        // emplace leaves an existing entry alone and returns it, which lets the message name the
        // earlier claimant. With outputs "A" and "APeaks" both selected, "A" claims "APeaks" for
        // its peaks and the second output is then refused.
        auto [it, fresh] = writers.emplace(file, who);
        if (!fresh)
            raise_at(where, "the result file " + quote_input(file) + " of " + who + " is also the one of " +
                                it->second +
                                " (expected names whose result files differ: the later file would "
                                "overwrite the earlier; rename " +
                                quote_input(name) + ")");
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
        // A state whose diagonal entry is 0 is not integrated and claims no file names.
        if (d.integration(i, i) == 0) continue;
        const std::string& name = d.states[i - 1];
        const std::string where = state_label + ":" + std::to_string(state_lines[i - 1]);
        const std::string who = "the integrated state " + quote_input(name) + " (" + where + ")";
        claim("IntegratedL" + name, who, where, name);
        claim("IntegratedD" + name, who, where, name);
    }
}

// Tests what only shows once the values are combined. Lengths of 240, 48 and 0 hours give a run of
// 288 hours, while three zeros pass the single checks and are refused here.
void check_schedule(const Description& d, const std::vector<double>& env, const ValueSource& source) {
    auto e = [&](std::size_t k) { return env[k - 1]; };
    const Schedule schedule(env);
    const double tmax = schedule.tmax();
    if (!(std::isfinite(tmax) && tmax > 0))
        throw InputError("The run length tmax = " + d.environment[3] + " + " + d.environment[4] + " + " +
                         d.environment[10] + " = " + number_text(e(4)) + " + " + number_text(e(5)) + " + " +
                         number_text(e(11)) + " = " + number_text(tmax) +
                         " hours must be positive and finite (set in tavrin03_b.vals).");

    // The perturbation scales parameter env(12) in [env(14), env(15)); it
    // matters only when that window meets the run.
    const double index = schedule.perturbed_parameter();
    // In a run of 288 hours, a window from 300 to 310 never takes effect, so a wrong index is let
    // through with it.
    const bool used = schedule.has_perturbation() && schedule.perturbation_start() < tmax &&
                      schedule.perturbation_end() > 0;
    const double nParams = static_cast<double>(d.parameters.size());
    // Comparing as doubles, before any conversion, catches fractions as well: 2.5 lies in the
    // range but differs from its floor. The negated form refuses NaN too.
    if (used && !(index >= 1 && index <= nParams && index == std::floor(index)))
        raise_at(source(12), "the perturbed parameter's index " + quote_input(d.environment[11]) + " = " +
                                 number_text(index) +
                                 " is not a parameter index (expected 0 for none, or a "
                                 "whole number from 1 to " +
                                 number_text(nParams) + ", the number of parameters), and its window " +
                                 quote_input(d.environment[13]) + " = " + number_text(e(14)) + " to " +
                                 quote_input(d.environment[14]) + " = " + number_text(e(15)) +
                                 " hours overlaps the run (0 to " + number_text(tmax) + " hours)");
}

} // namespace vess
