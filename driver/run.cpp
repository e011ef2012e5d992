// One run of a description: its own run record, the solver with the
// observer, and a result that owns the record.
#include "driver/api.hpp"
#include "driver/detail/bind.hpp"
#include "driver/detail/description_checks.hpp"
#include "driver/detail/result.hpp"
#include "driver/detail/vessimor.hpp"
#include "model/breakpoints.hpp"
#include "observer/writedata.hpp"
#include "runtime/error.hpp"
#include "runtime/function_table.hpp"

#include <chrono>
#include <cmath>
#include <cstdio>
#include <functional>
#include <memory>
#include <mutex>

#include <sys/resource.h>
#include <unistd.h>

namespace vess {
namespace {

// Checks the options and values of a run, drives the solver and hands the record over as a
// RunResult. bind_and_check applies the overrides to copies of the description's values and
// refuses bad input before any solving; check_run, run and RunSetup all go through it. The model,
// the observer and the breakpoints work on whichever RunContext is active, so an ActiveRun must
// exist around their calls and prepare_run must have filled that context. run does this in one go,
// while RunSetup hands out functions that activate a shared context themselves, for a caller that
// drives the solver.
void check_option(const char* name, double value) {
    if (!(std::isfinite(value) && value > 0))
        throw InputError(std::string("the solver option ") + name + " = " + number_text(value) +
                         " must be a positive finite number");
}

constexpr double kMostSteps = 1e8;

// Error messages use this as the place a value came from: the recorded location if there is one,
// else the override itself, such as override 'k=2'.
std::string override_text(const Override& o) {
    return o.where.empty() ? "override '" + o.name + "=" + number_text(o.value) + "'" : o.where;
}

// The budgets and the cancel flag, checked between solver steps against
// the observer's step count.
std::function<void()> step_watch(const RunOptions& options, double tmax) {
    // A timeout of more than 30 years is none (and stays clear of overflow).
    const bool timed = options.timeout > 0 && options.timeout < 1e9;
    // With no limit and no cancel flag the returned function is empty, so there is nothing to call
    // between steps.
    if (options.max_steps == 0 && !timed && !options.cancel) return {};
    using Clock = std::chrono::steady_clock;
    // The time runs from the moment the watch is built, not from the first step.
    const auto deadline = timed ? Clock::now() + std::chrono::duration_cast<Clock::duration>(
                                                     std::chrono::duration<double>(options.timeout))
                                : Clock::time_point::max();
    // The options are held by reference and must outlive the watch. The step count lives inside
    // the function object and starts at 0 for each new watch.
    return [&options, tmax, timed, deadline, steps = std::size_t{0}]() mutable {
        const RunState& rs = run_state();
        auto at = [&] {
            // Before the first row is recorded there is no time to read, so the message says 0.
            const double t = rs.NextRow && *rs.NextRow > 0 ? rs.TIMEPOINTS(*rs.NextRow) : 0.0;
            return " at t = " + number_text(t) + " h of " + number_text(tmax) + " h";
        };
        // The flag is tested before the budgets, so a run that is cancelled and also out of budget
        // is reported as cancelled.
        if (options.cancel && options.cancel->load(std::memory_order_relaxed))
            throw Cancelled("the run was cancelled" + at());
        // The count is compared before it goes up: with max_steps = 3 the calls that see 0, 1 and
        // 2 pass, and the fourth sees 3 and throws.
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
        raise_at(std::string(where),
                 "expected name=value with a number for value, found " + quote_input(text));
    return {std::string(name), value};
}

std::size_t RunResult::rows() const { return record_.TIMEPOINTS.size(); }
// The spans handed out here, and by light and output, do not own their numbers and must not be
// used after the result is gone.
std::span<const double> RunResult::time() const { return record_.TIMEPOINTS.span(); }
std::span<const double> RunResult::light() const { return record_.LDCYCLE.span(); }

std::span<const double> RunResult::output(std::size_t k) const {
    if (!record_.DATA.is_stored(k))
        throw InputError("output " + std::to_string(k) +
                         " was not recorded (expected one of the .ops indices)");
    return record_.DATA.stored_column(k);
}

// Only the range of k is checked. Unlike output, this does not raise for an output outside the
// selection; after a read-back such an output has an empty list.
const TurningPoints& RunResult::peaks(std::size_t k) const {
    if (k < 1 || k > record_.DATAPEAKS.size()) throw InputError("no output " + std::to_string(k));
    return record_.DATAPEAKS[k - 1];
}

const TurningPoints& RunResult::troughs(std::size_t k) const {
    if (k < 1 || k > record_.DATATROUGHS.size()) throw InputError("no output " + std::to_string(k));
    return record_.DATATROUGHS[k - 1];
}

// An index out of range gives false and does not raise, so light_integrals and dark_integrals
// return an empty vector for it, just as for a state that is not integrated.
bool RunResult::integrated(std::size_t i) const {
    const Matrix& D = record_.DOINTEGRATION;
    return i >= 1 && i <= D.rows() && D(i, i) != 0;
}

namespace {
// The row is copied out element by element. A matrix without intervals gives an empty row.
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

namespace {

// The memory this process may fill: the machine's, or less under an
// address-space or data limit or a control group's limit. Read once.
double memory_available() {
    static const double bytes = [] {
        double b = static_cast<double>(sysconf(_SC_PHYS_PAGES)) * static_cast<double>(sysconf(_SC_PAGE_SIZE));
        // The soft limit is the one the system enforces, and one set to infinity must not take
        // part in the minimum.
        for (int resource : {RLIMIT_AS, RLIMIT_DATA}) {
            rlimit limit{};
            if (getrlimit(resource, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY)
                b = std::min(b, static_cast<double>(limit.rlim_cur));
        }
        if (std::FILE* f = std::fopen("/sys/fs/cgroup/memory.max", "r")) {
            double cgroup = 0;
            // A group without a limit has the word max here, which does not scan as a number, so b
            // keeps its value. Where the file does not exist the step is skipped.
            if (std::fscanf(f, "%lf", &cgroup) == 1 && cgroup > 0) b = std::min(b, cgroup);
            std::fclose(f);
        }
        return b;
    }();
    return bytes;
}

// Four significant digits are kept: -0.00123456 becomes -0.001235.
std::string short_number(double v) {
    char buf[32];
    std::snprintf(buf, sizeof buf, "%.4g", v);
    return buf;
}

// Units are decimal. 2.5e9 bytes give "2.5 GB", and below 1e9 the megabytes are rounded up, so
// 1.2e6 gives "2 MB" and a small positive need never reads as 0 MB.
std::string bytes_text(double b) {
    char buf[32];
    if (b >= 1e9)
        std::snprintf(buf, sizeof buf, "%.1f GB", b / 1e9);
    else
        std::snprintf(buf, sizeof buf, "%.0f MB", std::ceil(b / 1e6));
    return buf;
}

// The values a run uses, overrides applied, each checked as run() does
// before it starts; the warnings go to `note`.
struct Bound {
    std::vector<double> states, parameters, environment;
    // The values warned of as below 0 ("the parameter 'x' = -5
    // (tavrin03_b.vals:29)"): the likely cause when the solver fails.
    std::vector<std::string> negative_values;
};

// The values below 0 a solver failure will name as its likely cause, each
// with where it was set.
void note_negative_values(const Description& d, Bound& b,
                          const std::function<std::string(Description::Kind, std::size_t)>& set_at) {
    using Kind = Description::Kind;
    for (std::size_t k = 1; k <= b.parameters.size(); ++k)
        if (b.parameters[k - 1] < 0)
            b.negative_values.push_back("the parameter " + quote_input(d.parameters[k - 1]) + " = " +
                                        number_text(b.parameters[k - 1]) + set_at(Kind::parameter, k));
    if (b.environment.size() >= 15) {
        // The perturbation scales parameter env(12) by env(13) in [env(14), env(15)).
        const double index = b.environment[11], factor = b.environment[12];
        if (factor < 0 && index >= 1 && index <= static_cast<double>(b.parameters.size()) &&
            b.environment[13] < b.environment[14] && b.parameters[static_cast<std::size_t>(index) - 1] > 0)
            b.negative_values.push_back("the perturbation factor " + quote_input(d.environment[12]) + " = " +
                                        number_text(factor) + set_at(Kind::environment, 13));
    }
}

// Steps are no longer than MaxStep: a run that would need more than
// 10^8 of them, or a record of them larger than the memory, is refused
// rather than left to fill the memory.
void refuse_too_long(const Description& d, const Bound& b, const RunOptions& options,
                     const BoundSource& source) {
    using Kind = Description::Kind;
    const double tmax = Schedule(b.environment).tmax();
    const double steps = tmax / options.maxstep;
    // The longest of the three lengths that make the run, for messages.
    std::size_t longest = 4;
    for (std::size_t k : {5, 11})
        if (b.environment[k - 1] > b.environment[longest - 1]) longest = k;
    if (steps > kMostSteps) {
        // Too long at the program's own longest step: the length is the
        // mistake; else the MaxStep the caller chose.
        if (tmax / maxStep > kMostSteps)
            raise_at(source(Kind::environment, longest),
                     quote_input(d.environment[longest - 1]) + " = " +
                         number_text(b.environment[longest - 1]) + " makes a run of " + number_text(tmax) +
                         " hours, more than " + number_text(kMostSteps) + " solver steps of at most " +
                         number_text(options.maxstep) + " h (expected a run of at most " +
                         number_text(kMostSteps * options.maxstep) + " hours)");
        throw InputError("the solver option MaxStep = " + number_text(options.maxstep) +
                         " h would take more than " + number_text(kMostSteps) + " steps over the run's " +
                         number_text(tmax) + " hours (expected at least " + number_text(tmax / kMostSteps) +
                         " h)");
    }
    // A recorded step: the selected outputs, its time and its light level.
    const double columns = static_cast<double>(d.selected.size() + 2);
    const double needed = std::ceil(steps) * columns * sizeof(double);
    if (needed > memory_available()) {
        raise_at(source(Kind::environment, longest),
                 "the run's record needs at least " + bytes_text(needed) + " (" +
                     number_text(std::ceil(steps)) + " steps of at most " + number_text(options.maxstep) +
                     " h over the run's " + number_text(tmax) + " hours, " + number_text(columns) +
                     " columns of 8 bytes) but this machine has " + bytes_text(memory_available()) +
                     " (expected a shorter run or fewer outputs in .ops)");
    }
}

Bound bind_and_check(const Description& d, std::span<const Override> overrides, const RunOptions& options,
                     const WarningSink& note) {
    check_option("RelTol", options.reltol);
    check_option("AbsTol", options.abstol);
    check_option("MaxStep", options.maxstep);
    if (!(options.timeout >= 0))
        throw InputError("the run option timeout = " + number_text(options.timeout) +
                         " s must be a number, 0 for none");

    Bound b{d.initial_states, d.parameter_values, d.environment_values, {}};
    // Where each value was set: the last override naming it, else .vals.
    using Kind = Description::Kind;
    std::vector<std::string> state_source(d.states.size()), parameter_source(d.parameters.size()),
        env_source(d.environment.size());
    auto sources = [&](Kind kind) -> std::vector<std::string>& {
        return kind == Kind::state ? state_source : kind == Kind::parameter ? parameter_source : env_source;
    };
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
            case Kind::state: b.states[t.index - 1] = o.value; break;
            case Kind::parameter: b.parameters[t.index - 1] = o.value; break;
            case Kind::environment: b.environment[t.index - 1] = o.value; break;
            }
            sources(t.kind)[t.index - 1] = override_text(o);
        }
    }
    const std::string vals_label = d.files.size() > 4 ? d.files[4].path.string() : "tavrin03_b.vals";
    auto source = [&](Kind kind, std::size_t k) {
        const std::string& set = sources(kind)[k - 1];
        if (!set.empty()) return set;
        const auto& names = kind == Kind::state       ? d.states
                            : kind == Kind::parameter ? d.parameters
                                                      : d.environment;
        return vals_line(d, vals_label, names[k - 1]);
    };
    // The description's own values were warned of when it was read.
    check_values(d, b.states, b.parameters, b.environment, source, note,
                 [&](Kind kind, std::size_t k) { return !sources(kind)[k - 1].empty(); });
    check_schedule(d, b.environment, [&](std::size_t k) { return source(Kind::environment, k); });
    // Named with the .vals line that set it; an override is the caller's
    // own (a sweep's row is its point), named without its place.
    auto set_at = [&](Kind kind, std::size_t k) {
        return sources(kind)[k - 1].empty() ? " (" + source(kind, k) + ")" : std::string();
    };
    note_negative_values(d, b, set_at);
    refuse_too_long(d, b, options, source);
    return b;
}

// What a solver failure likely comes from and what may let the run
// through, put after the solver's message: a value warned of as below 0
// first (no tolerance makes such a model sensible), then the first state
// gone below 0, then tolerances tighter than the run's own (looser only
// where the run's own are near the rounding of doubles, and said so).
std::string failure_hint(const Description& d, const Bound& b, const std::optional<NegativeState>& negative,
                         const RunOptions& o) {
    std::string hint;
    if (!b.negative_values.empty()) {
        hint += " Likely cause: ";
        for (std::size_t i = 0; i < b.negative_values.size(); ++i)
            hint += (i == 0 ? "" : i + 1 == b.negative_values.size() ? " and " : ", ") + b.negative_values[i];
        hint += ", below 0 and warned of: no rate, constant or exponent of the model is, and no tolerance "
                "makes such a run sensible.";
    }
    if (negative)
        hint += " The state " + quote_input(d.states[negative->state - 1]) + " (state " +
                std::to_string(negative->state) + ") went below 0 at t = " + short_number(negative->time) +
                " h (" + short_number(negative->value) + "), which no concentration does.";
    const std::string how = " (--reltol and --abstol of vessimor-sweep run, RunOptions in the API)";
    if (o.reltol > 1e-10) {
        const double rel = o.reltol / 100, abs = std::max(o.abstol / 1000, std::min(o.abstol, 1e-12));
        hint +=
            std::string(b.negative_values.empty() ? " Tolerances" : " If the value is meant, tolerances") +
            " tighter than this run's RelTol = " + number_text(o.reltol) +
            " and AbsTol = " + number_text(o.abstol) + ", such as " + number_text(rel) + " and " +
            number_text(abs) + how + ", may let it through; so may a MaxStep below this run's " +
            number_text(o.maxstep) + " h.";
    } else {
        hint += " This run's RelTol = " + number_text(o.reltol) +
                " is near the rounding of doubles: a looser one, such as 1e-08 (looser than this run's)" +
                how + ", may let it through; so may a MaxStep below this run's " + number_text(o.maxstep) +
                " h.";
    }
    return hint;
}

} // namespace

// The bound values are dropped: the outcome is either a return or the exception that run would
// raise for the same input. No sink is passed for the warnings.
void check_run(const Description& d, std::span<const Override> overrides, const RunOptions& options) {
    bind_and_check(d, overrides, options, {});
}

detail::BoundValues detail::bind_values(const Description& d, std::span<const Override> overrides,
                                        const WarningSink& note) {
    Bound b = bind_and_check(d, overrides, RunOptions{}, note);
    return {std::move(b.states), std::move(b.parameters), std::move(b.environment)};
}

// Threads that arrive during the first call wait until it is done, so the function table is filled
// before anyone looks something up in it. If registration throws, the next caller tries again.
void register_functions_once() {
    static std::once_flag registered;
    std::call_once(registered, register_functions);
}

// With four outputs and a selection of 1 and 3 the flags are 1, 0, 1, 0.
Vector output_flags(const Description& d) {
    Vector flags(d.outputs.size(), 0.0);
    for (std::size_t k : d.selected) flags(k) = 1;
    return flags;
}

// prepare_records is given no state, so rs must be the state of the run that is active at the time
// of the call.
void prepare_run(RunState& rs, const Description& d, std::span<const double> parameters,
                 std::span<const double> environment, double tmax) {
    rs.modelname = kModelName;
    rs.DOINTEGRATION = d.integration;
    rs.OPREQUIRED = output_flags(d);
    rs.PARAMVALUES = Vector(std::vector<double>(parameters.begin(), parameters.end()));
    rs.ENVVALUES = Vector(std::vector<double>(environment.begin(), environment.end()));
    prepare_records(tmax);
}

namespace {

// The observer with a watch for the first state below 0 by more than the
// error the tolerances allow it: AbsTol, plus RelTol of the largest size
// the state has had (an error made while it was large stays when it falls
// to 0). `largest` holds those sizes.
OutputFunction watch_negative_states(const OutputFunction& writedata, std::optional<NegativeState>& negative,
                                     std::vector<double>& largest, const RunOptions& options) {
    return [&writedata, &negative, &largest, abstol = options.abstol,
            reltol = options.reltol](double t, std::span<const double> y, std::string_view flag) {
        const int status = writedata(t, y, flag);
        if (negative || y.size() != largest.size()) return status;
        double* top = largest.data();
        bool below = false;
        // The largest positive value is the state's size: a state below
        // 0 by more than AbsTol is looked at closer.
        for (std::size_t i = 0; i < y.size(); ++i) {
            const double v = y[i];
            top[i] = v > top[i] ? v : top[i];
            below |= v < -abstol;
        }
        if (below)
            for (std::size_t i = 0; i < y.size(); ++i)
                if (y[i] < -(abstol + reltol * top[i])) {
                    negative = NegativeState{t, i + 1, y[i]};
                    break;
                }
        return status;
    };
}

} // namespace

RunResult run(const Description& d, std::span<const Override> overrides, const RunOptions& options) {
    register_functions_once();
    detail::ResultParts parts;
    // Warnings go to the caller's sink and into the result.
    auto note = [&](const std::string& line) {
        parts.warnings.push_back(line);
        if (options.warn) options.warn(line);
    };
    Bound bound = bind_and_check(d, overrides, options, note);
    parts.initial_states = std::move(bound.states);
    parts.parameter_values = std::move(bound.parameters);
    parts.environment_values = std::move(bound.environment);

    auto context = std::make_unique<RunContext>();
    {
        ActiveRun active(*context);
        RunState& rs = context->state;
        const double tmax = Schedule(parts.environment_values).tmax();
        prepare_run(rs, d, parts.parameter_values, parts.environment_values, tmax);

        // The solver calls the model by name and reports every accepted step
        // to the output function: the observer records every step, the
        // watch notes the first state gone below 0.
        const OutputFunction& writedata = function_table().find("writedata").output;
        std::optional<NegativeState>& negative = parts.negative;
        std::vector<double> largest(parts.initial_states.size(), 0.0);
        OutputFunction observe = watch_negative_states(writedata, negative, largest, options);
        OdeOptions ode = odeset({{"OutputFcn", observe},
                                 {"Refine", 1.0},
                                 {"MaxStep", options.maxstep},
                                 {"RelTol", options.reltol},
                                 {"AbsTol", options.abstol},
                                 // The record is the observer's; the solver keeps no copy
                                 // unless asked to.
                                 {"KeepSolution", options.keep_solution ? 1.0 : 0.0}});
        if (options.breakpoints) ode.Breakpoints = next_breakpoint;
        ode.BetweenSteps = step_watch(options, tmax);
        OdeSolution solution;
        try {
            solution = ode15s(rs.modelname, {0.0, tmax}, parts.initial_states, ode);
        } catch (const SolverError& e) {
            throw SolverError(e.what() + failure_hint(d, bound, negative, options));
        }
        parts.stats = solution.stats;
        if (options.keep_solution) parts.solution = std::move(solution);
        if (negative)
            note("warning: the state " + quote_input(d.states[negative->state - 1]) + " (state " +
                 std::to_string(negative->state) + ") is " + short_number(negative->value) +
                 " at t = " + short_number(negative->time) +
                 " h, below 0 by more than the tolerances allow, which no concentration is (tighter RelTol "
                 "and "
                 "AbsTol may keep it at 0 or more)");
        trim_records(rs);
    }
    parts.record = std::move(context->state);
    return detail::make_result(d, std::move(parts));
}

// ---- RunSetup ----

struct RunSetup::Shared {
    RunContext context;
    Description description;
    Bound values;
    RunOptions options;
    double tmax = 0.0;
};

RunSetup::RunSetup(const Description& d, std::span<const Override> overrides, const RunOptions& options)
    : shared_(std::make_shared<Shared>()) {
    register_functions_once();
    Shared& s = *shared_;
    s.values = bind_and_check(d, overrides, options, options.warn);
    s.description = d;
    s.options = options;
    s.tmax = Schedule(s.values.environment).tmax();
    ActiveRun active(s.context);
    prepare_run(s.context.state, d, s.values.parameters, s.values.environment, s.tmax);
}

const FunctionEntry& RunSetup::model() const { return function_table().find(kModelName); }

ModelFunction RunSetup::model_function() const {
    // Activating on each call lets other runs be active between two calls of the same function.
    return [s = shared_, &f = model().model](double t, std::span<const double> y, std::span<double> dydt) {
        ActiveRun active(s->context);
        f(t, y, dydt);
    };
}

OutputFunction RunSetup::observer() const {
    return [s = shared_, &f = function_table().find("writedata").output](double t, std::span<const double> y,
                                                                         std::string_view flag) {
        ActiveRun active(s->context);
        return f(t, y, flag);
    };
}

BreakpointFunction RunSetup::breakpoints() const {
    // An empty function means that breakpoints are switched off, so the caller must test it before
    // calling.
    if (!shared_->options.breakpoints) return {};
    return [s = shared_](double t) {
        ActiveRun active(s->context);
        return next_breakpoint(t);
    };
}

const std::vector<double>& RunSetup::initial_states() const { return shared_->values.states; }
double RunSetup::tmax() const { return shared_->tmax; }
const RunOptions& RunSetup::options() const { return shared_->options; }

// Readies the same setup for another solve from the start: the records are prepared anew and the
// observer is reset, while the values, options and tmax stay. It can be const because it changes
// only what shared_ points to.
void RunSetup::restart() const {
    ActiveRun active(shared_->context);
    prepare_records(shared_->tmax);
    reset_observer();
}

// The context stays active as long as the caller keeps the returned object; dropping it ends the
// activation at once.
ActiveRun RunSetup::activate() const { return ActiveRun(shared_->context); }

RunResult RunSetup::result() const {
    const Shared& s = *shared_;
    detail::ResultParts parts;
    parts.record = s.context.state;
    trim_records(parts.record);
    parts.initial_states = s.values.states;
    parts.parameter_values = s.values.parameters;
    parts.environment_values = s.values.environment;
    return detail::make_result(s.description, std::move(parts));
}

} // namespace vess
