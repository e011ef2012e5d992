// One run of a description: its own run record, the solver with the
// observer, and a result that owns the record.
#include "driver/api.hpp"
#include "driver/description_checks.hpp"
#include "driver/vessimor.hpp"
#include "model/breakpoints.hpp"
#include "runtime/error.hpp"
#include "runtime/function_table.hpp"

#include <chrono>
#include <cmath>
#include <functional>
#include <memory>
#include <mutex>

namespace vess {
namespace {

void check_option(const char* name, double value) {
    if (!(std::isfinite(value) && value > 0))
        throw InputError(std::string("the solver option ") + name + " = " + number_text(value) +
                         " must be a positive finite number");
}

constexpr double kMostSteps = 1e8;

std::string override_text(const Override& o) { return "override '" + o.name + "=" + number_text(o.value) + "'"; }

// The budgets and the cancel flag, checked between solver steps against
// the observer's step count.
std::function<void()> step_watch(const RunOptions& options, double tmax) {
    // A timeout of more than 30 years is none (and stays clear of overflow).
    const bool timed = options.timeout > 0 && options.timeout < 1e9;
    if (options.max_steps == 0 && !timed && !options.cancel) return {};
    using Clock = std::chrono::steady_clock;
    const auto deadline = timed ? Clock::now() + std::chrono::duration_cast<Clock::duration>(
                                                     std::chrono::duration<double>(options.timeout))
                                : Clock::time_point::max();
    return [&options, tmax, timed, deadline, steps = std::size_t{0}]() mutable {
        const RunState& rs = run_state();
        auto at = [&] {
            const double t = rs.NextRow && *rs.NextRow > 0 ? rs.TIMEPOINTS(*rs.NextRow) : 0.0;
            return " at t = " + number_text(t) + " h of " + number_text(tmax) + " h";
        };
        if (options.cancel && options.cancel->load(std::memory_order_relaxed))
            throw Cancelled("the run was cancelled" + at());
        if (options.max_steps && steps++ >= options.max_steps)
            throw BudgetError("the step budget (max steps) of " + std::to_string(options.max_steps) +
                              " steps ran out" + at());
        if (timed && Clock::now() > deadline)
            throw BudgetError("the time budget (point timeout) of " + number_text(options.timeout) +
                              " s ran out" + at());
    };
}

} // namespace

Override parse_override(std::string_view text, std::string_view where) {
    const std::size_t eq = text.find('=');
    auto trim = [](std::string_view v) {
        while (!v.empty() && (v.front() == ' ' || v.front() == '\t')) v.remove_prefix(1);
        while (!v.empty() && (v.back() == ' ' || v.back() == '\t' || v.back() == '\r')) v.remove_suffix(1);
        return v;
    };
    if (eq == std::string_view::npos)
        raise_at(std::string(where), "expected name=value, found " + quote_input(text));
    const std::string_view name = trim(text.substr(0, eq));
    const std::string value_text(trim(text.substr(eq + 1)));
    char* end = nullptr;
    const double value = std::strtod(value_text.c_str(), &end);
    if (name.empty() || value_text.empty() || end != value_text.c_str() + value_text.size())
        raise_at(std::string(where), "expected name=value with a number for value, found " + quote_input(text));
    return {std::string(name), value};
}

std::size_t RunResult::rows() const { return record_.TIMEPOINTS.size(); }
std::span<const double> RunResult::time() const { return record_.TIMEPOINTS.span(); }
std::span<const double> RunResult::light() const { return record_.LDCYCLE.span(); }

std::span<const double> RunResult::output(std::size_t k) const {
    if (!record_.DATA.is_stored(k))
        throw InputError("output " + std::to_string(k) + " was not recorded (expected one of the .ops indices)");
    return record_.DATA.stored_column(k);
}

const TurningPoints& RunResult::peaks(std::size_t k) const {
    if (k < 1 || k > record_.DATAPEAKS.size()) throw InputError("no output " + std::to_string(k));
    return record_.DATAPEAKS[k - 1];
}

const TurningPoints& RunResult::troughs(std::size_t k) const {
    if (k < 1 || k > record_.DATATROUGHS.size()) throw InputError("no output " + std::to_string(k));
    return record_.DATATROUGHS[k - 1];
}

bool RunResult::integrated(std::size_t i) const {
    const Matrix& D = record_.DOINTEGRATION;
    return i >= 1 && i <= D.rows() && D(i, i) != 0;
}

namespace {
std::vector<double> matrix_row(const Matrix& m, std::size_t i) {
    std::vector<double> row;
    if (m.empty() || i < 1 || i > m.rows()) return row;
    row.reserve(m.cols());
    for (std::size_t c = 1; c <= m.cols(); ++c) row.push_back(m(i, c));
    return row;
}
} // namespace

std::vector<double> RunResult::light_integrals(std::size_t i) const {
    return integrated(i) ? matrix_row(record_.INTEGRATEDL, i) : std::vector<double>{};
}
std::vector<double> RunResult::dark_integrals(std::size_t i) const {
    return integrated(i) ? matrix_row(record_.INTEGRATEDD, i) : std::vector<double>{};
}

RunResult run(const Description& d, std::span<const Override> overrides, const RunOptions& options) {
    static std::once_flag registered;
    std::call_once(registered, register_functions);
    check_option("RelTol", options.reltol);
    check_option("AbsTol", options.abstol);
    check_option("MaxStep", options.maxstep);
    if (!(options.timeout >= 0))
        throw InputError("the run option timeout = " + number_text(options.timeout) +
                         " s must be a number, 0 for none");

    RunResult result;
    result.initial_states_ = d.initial_states;
    result.parameter_values_ = d.parameter_values;
    result.environment_values_ = d.environment_values;
    std::vector<std::string> env_source(d.environment.size());
    for (const Override& o : overrides) {
        const auto targets = d.find(o.name);
        if (targets.empty()) {
            std::string what = override_text(o) + ": " + quote_input(o.name) +
                               " names no state, parameter or environment value";
            if (auto near = d.nearest(o.name)) what += " (did you mean " + quote_input(*near) + "?)";
            throw InputError(what);
        }
        for (const auto& t : targets) {
            switch (t.kind) {
            case Description::Kind::state: result.initial_states_[t.index - 1] = o.value; break;
            case Description::Kind::parameter: result.parameter_values_[t.index - 1] = o.value; break;
            case Description::Kind::environment:
                result.environment_values_[t.index - 1] = o.value;
                env_source[t.index - 1] = override_text(o);
                break;
            }
        }
    }
    const std::string vals_label = d.files.size() > 4 ? d.files[4].path.string() : "tavrin03_b.vals";
    check_schedule(d, result.environment_values_, [&](std::size_t k) {
        return env_source[k - 1].empty() ? vals_source(d, vals_label, k) : env_source[k - 1];
    });
    // An initial state that is not a number cannot start the solver.
    for (std::size_t i = 0; i < result.initial_states_.size(); ++i) {
        const double y = result.initial_states_[i];
        if (std::isfinite(y)) continue;
        std::string where = vals_label;
        for (const Override& o : overrides)
            if (o.name == d.states[i]) where = override_text(o);
        if (where == vals_label)
            for (std::size_t j = d.vals_names.size(); j-- > 0;)
                if (d.vals_names[j] == d.states[i]) {
                    where = vals_label + ":" + std::to_string(d.vals_lines[j]);
                    break;
                }
        raise_at(where, "the initial value of state " + std::to_string(i + 1) + " " + quote_input(d.states[i]) +
                            " is " + number_text(y) + " (expected a finite number)");
    }
    // Steps no longer than MaxStep: a run that would need more than 10^8 of
    // them (some gigabytes of record) is refused rather than left to fill
    // the memory.
    {
        const double tmax = run_hours(result.environment_values_);
        if (tmax / options.maxstep > kMostSteps)
            throw InputError("the solver option MaxStep = " + number_text(options.maxstep) + " h would take more than " +
                             number_text(kMostSteps) + " steps over the run's " + number_text(tmax) +
                             " hours (expected at least " + number_text(tmax / kMostSteps) + " h)");
    }

    auto context = std::make_unique<RunContext>();
    {
        ActiveRun active(*context);
        RunState& rs = context->state;
        rs.modelname = kModelName;
        rs.DOINTEGRATION = d.integration;
        rs.OPREQUIRED = Vector(d.outputs.size(), 0.0);
        for (std::size_t k : d.selected) rs.OPREQUIRED(k) = 1;
        rs.PARAMVALUES = Vector(result.parameter_values_);
        rs.ENVVALUES = Vector(result.environment_values_);
        const double tmax = run_hours(result.environment_values_);
        prepare_records(tmax);

        // The solver calls the model by name and reports every accepted step
        // to the output function.
        OdeOptions ode = odeset({{"OutputFcn", function_table().find("writedata").output},
                                 {"Refine", 1.0},
                                 {"MaxStep", options.maxstep},
                                 {"RelTol", options.reltol},
                                 {"AbsTol", options.abstol},
                                 {"Breakpoints", BreakpointFunction(next_breakpoint)},
                                 // The record is the observer's; the solver keeps no copy.
                                 {"KeepSolution", 0.0}});
        ode.BetweenSteps = step_watch(options, tmax);
        OdeSolution solution = ode15s(rs.modelname, {0.0, tmax}, result.initial_states_, ode);
        result.stats_ = solution.stats;
        result.tmax_ = tmax;
        trim_records(rs);
    }
    result.record_ = std::move(context->state);
    result.selected_ = d.selected;
    result.output_names_ = d.outputs;
    result.state_names_ = d.states;
    result.environment_names_ = d.environment;
    return result;
}

} // namespace vess
