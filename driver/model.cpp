// The model as functions on a run record of the object's own: every call
// makes that record the active one, evaluates the model there and leaves.
#include "driver/api.hpp"
#include "driver/detail/bind.hpp"
#include "driver/detail/vessimor.hpp"
#include "model/breakpoints.hpp"
#include "model/ld.hpp"
#include "model/tavrin03_b.hpp"
#include "runtime/error.hpp"
#include "state/run_state.hpp"

#include <cmath>
#include <limits>
#include <mutex>
#include <string>
#include <utility>

namespace vess {

namespace {

// Environment values that hold the light at `level` for every finite t:
// the cycling part ends at -1e300, the constant part never does, no pulse.
// The perturbation entries (12 to 15) are taken from `keep`, or cleared.
std::vector<double> constant_environment(const std::vector<double>& keep, double level,
                                         bool keep_perturbation) {
    // Working on a copy lets light_jacobian() build many variants from one saved base; values past
    // the schedule entries pass through unchanged.
    std::vector<double> env(keep);
    if (env.size() < kScheduleValues) env.resize(kScheduleValues, 1.0);
    // The Env roles count from 1, as the .vals entries do, so each is shifted by one to index the
    // vector.
    auto set = [&](Env role, double v) { env[static_cast<std::size_t>(role) - 1] = v; };
    set(Env::cycle_period, 24);
    set(Env::light_length, 12);
    set(Env::cycle_phase, 0);
    set(Env::cycling_end, -1e300);
    set(Env::constant_length, std::numeric_limits<double>::infinity());
    set(Env::light_level, level);
    set(Env::constant_factor, 1);
    set(Env::pulse_start, 0);
    set(Env::pulse_end, 0);
    set(Env::pulse_level, 0);
    set(Env::final_dark_length, 0);
    // A factor of 1 over the window from 0 to 0 perturbs nothing: windows include their start but
    // not their end, so this one is empty.
    if (!keep_perturbation) {
        set(Env::perturbed_parameter, 0);
        set(Env::perturbation_factor, 1);
        set(Env::perturbation_start, 0);
        set(Env::perturbation_end, 0);
    }
    return env;
}

// Differences of eval() in the variables at `point` (x[j] set through `set`) into
// the columns of `out` (column c for variable columns[c]): rows[j] lists
// the rows variable j may change; the others stay 0.
template <class Set, class Eval>
void difference(Eigen::MatrixXd& out, std::span<const double> point, std::span<const std::size_t> columns,
                const std::vector<std::vector<std::size_t>>& rows, Set&& set, Eval&& eval) {
    // `set` may write the very vector `point` views.
    const std::vector<double> x(point.begin(), point.end());
    const auto nrows = static_cast<std::size_t>(out.rows());
    // The callback below writes just the rows listed for a variable, so the zeros set here are
    // what makes the ruled-out entries exactly 0.
    out.setZero();
    // Variables are split by the formula their value allows: a value too close to 0 for a central
    // difference gets the one-sided one. The two kinds are grouped separately because they are
    // evaluated at different points.
    std::vector<std::size_t> central, onesided;
    // Maps a variable back to its column in `out`. A variable listed twice in `columns` would keep
    // just its last column here, so callers must pass distinct ones; parameter_jacobian() allows
    // repeats by passing a single variable per call.
    std::vector<std::size_t> where(x.size(), 0);
    for (std::size_t c = 0; c < columns.size(); ++c) {
        const std::size_t j = columns[c];
        where[j] = c;
        (differences::central(x[j]) ? central : onesided).push_back(j);
    }
    // Work vectors for the evaluations, one entry per row. `a` must be declared first, since the
    // others take their size from it.
    Eigen::VectorXd a(static_cast<Eigen::Index>(nrows)), b(a.size()), c2(a.size()), d2(a.size()),
        f0(a.size());
    // Variables that share no row can be moved together in one evaluation, and each changed row
    // then belongs to just one of them. With rows {0,1} for variable 0 and {2} for variable 1, one
    // evaluation serves both.
    differences::difference_groups(
        std::span<const double>(x), differences::group_columns(central, rows, nrows),
        differences::group_columns(onesided, rows, nrows), rows, a, b, c2, d2, f0, set, eval,
        [&](std::size_t j, std::size_t r, double d) {
            out(static_cast<Eigen::Index>(r), static_cast<Eigen::Index>(where[j])) = d;
        });
}

// Indices in the public interface count from 1. The test for index < 1 also catches 0, which would
// wrap round to a huge number once callers subtract 1.
void check_index(const char* what, std::size_t index, std::size_t count) {
    if (index < 1 || index > count)
        throw InputError(std::string("no ") + what + " " + std::to_string(index) + " (expected 1 to " +
                         std::to_string(count) + ")");
}

void check_finite(const char* what, std::size_t index, double value) {
    if (!std::isfinite(value))
        throw InputError(std::string("the ") + what + " " + std::to_string(index) + " = " +
                         number_text(value) + " must be a finite number");
}

// Spans carry no fixed size, so a wrong length must be caught before the model reads or writes
// through them.
void check_span(const char* what, std::size_t size, std::size_t expected) {
    if (size != expected)
        throw InputError(std::string(what) + " holds " + std::to_string(size) + " entries (expected " +
                         std::to_string(expected) + ")");
}

} // namespace

// Holds each value twice: as bound or set (`states`, `parameters`, `environment`) and, except for
// the states, in the run record the model reads. The setters must keep the two in step. The
// evaluations move the record's copy only, so the stored values remain the base point for
// differences.
struct Model::Impl {
    // Mutable, like the record, because the const evaluations lock it. It is not recursive: code
    // holding it must use eval() and eval_outputs(), not the public methods that lock again.
    mutable std::mutex lock;
    mutable RunContext context;
    std::vector<std::string> state_names, parameter_names, output_names;
    std::vector<double> states, parameters, environment;
    Schedule schedule;
    // Empty means the light follows the schedule. A level replaces the environment in the record
    // only; `environment` and `schedule` stay as set, so clearing the level brings them back.
    std::optional<double> constant;
    mutable Vector all_outputs; // OPREQUIRED for outputs(), swapped in
    Vector no_outputs;          // for rhs()
    // For each variable, the 0-based rows it may change, in the form difference() takes. They are
    // fixed at construction, as no setter alters what depends on what.
    std::vector<std::vector<std::size_t>> all_rows_states, all_rows_outputs, all_rows_parameters;

    Impl() = default;
    // The mutex and the run record are left out: the copy starts with a fresh lock and builds its
    // own record from the copied values through setup().
    Impl(const Impl& o)
        : state_names(o.state_names), parameter_names(o.parameter_names), output_names(o.output_names),
          states(o.states), parameters(o.parameters), environment(o.environment), schedule(o.schedule),
          constant(o.constant), all_outputs(o.all_outputs), no_outputs(o.no_outputs),
          all_rows_states(o.all_rows_states), all_rows_outputs(o.all_rows_outputs),
          all_rows_parameters(o.all_rows_parameters) {
        setup();
    }

    // The record as the model reads it: the parameters, the environment the
    // light follows, no output asked for.
    void setup() {
        // Rebuilds from the stored values alone, so it can be repeated after any change. The
        // initial states have no place in the record, because every evaluation is handed its y.
        RunState& rs = context.state;
        rs.modelname = kModelName;
        rs.PARAMVALUES = Vector(parameters);
        rs.ENVVALUES = Vector(constant ? constant_environment(environment, *constant, false) : environment);
        rs.OPREQUIRED = no_outputs;
        rs.OUTPUT = Vector(kModelOutputs, 0.0);
    }

    std::size_t n() const { return states.size(); }

    // Evaluations on the active record (the caller holds the lock and the
    // ActiveRun).
    void eval(double t, std::span<const double> y, std::span<double> dydt) const { tavrin03_b(t, y, dydt); }
    // The model fills OUTPUT only as a side effect of computing the derivative, which is dropped
    // here. `out` may not be longer than kModelOutputs, the size setup() gives OUTPUT.
    void eval_outputs(double t, std::span<const double> y, std::span<double> out) const {
        RunState& rs = context.state;
        std::vector<double> dydt(n());
        // Swapping exchanges the all-ones flags with the record's zeros without copying, and the
        // same swap undoes it.
        std::swap(rs.OPREQUIRED, all_outputs);
        try {
            tavrin03_b(t, y, dydt);
        } catch (...) {
            // Without this a failed call would leave the flags crossed: rhs() would then ask for
            // outputs, and the next eval_outputs() would swap the zeros in and ask for none.
            std::swap(rs.OPREQUIRED, all_outputs);
            throw;
        }
        std::swap(rs.OPREQUIRED, all_outputs);
        std::copy(rs.OUTPUT.begin(), rs.OUTPUT.begin() + static_cast<std::ptrdiff_t>(out.size()),
                  out.begin());
    }
};

Model::Model(const Description& d, std::span<const Override> overrides, const WarningSink& warn)
    : impl_(std::make_unique<Impl>()) {
    register_functions_once();
    // The binding goes through the checks of a run with default RunOptions, so an environment
    // whose run would be too long is refused here too, even if no run is ever made.
    detail::BoundValues b = detail::bind_values(d, overrides, warn);
    Impl& m = *impl_;
    m.state_names = d.states;
    m.parameter_names = d.parameters;
    m.output_names = d.outputs;
    m.states = std::move(b.states);
    m.parameters = std::move(b.parameters);
    m.environment = std::move(b.environment);
    m.schedule = Schedule(m.environment);
    m.all_outputs = Vector(kModelOutputs, 1.0);
    m.no_outputs = Vector(kModelOutputs, 0.0);
    const std::size_t n = m.states.size();
    std::vector<std::size_t> every(n);
    for (std::size_t i = 0; i < n; ++i) every[i] = i;
    // Every parameter is taken to reach every equation, which costs evaluations but cannot miss a
    // dependence.
    m.all_rows_parameters.assign(m.parameters.size(), every);
    {
        // Turns the pattern round, from the states each equation reads to the equations that read
        // each state. If equation 0 reads states 0 and 2 and equation 1 reads state 2, then
        // rows[0] is {0} and rows[2] is {0, 1}.
        std::vector<std::vector<std::size_t>> rows(n);
        const auto& reads = tavrin03_b_reads();
        for (std::size_t i = 0; i < reads.size() && i < n; ++i)
            for (std::size_t j : reads[i])
                if (j < n) rows[j].push_back(i);
        m.all_rows_states = std::move(rows);
    }
    std::vector<std::size_t> every_output(kModelOutputs);
    for (std::size_t i = 0; i < kModelOutputs; ++i) every_output[i] = i;
    // No pattern is used for the outputs, so each of the n states may change all of them.
    m.all_rows_outputs.assign(n, every_output);
    // Has to come last, since it fills the record from the parameters, environment and flags
    // assigned above.
    m.setup();
}

Model::Model(const Description& d, std::initializer_list<Override> overrides, const WarningSink& warn)
    : Model(d, std::span<const Override>(overrides.begin(), overrides.size()), warn) {}

Model::Model(const Model& other) : impl_(std::make_unique<Impl>(*other.impl_)) {}
Model& Model::operator=(const Model& other) {
    // The copy is complete before the old Impl is released, so if copying throws, this object
    // keeps its values.
    if (this != &other) impl_ = std::make_unique<Impl>(*other.impl_);
    return *this;
}
// Moving hands over the Impl pointer, so a moved-from Model may only be assigned to or destroyed.
// These members are defaulted here because unique_ptr needs the complete Impl to delete it.
Model::Model(Model&&) noexcept = default;
Model& Model::operator=(Model&&) noexcept = default;
Model::~Model() = default;

std::size_t Model::states() const { return impl_->states.size(); }
std::size_t Model::parameters() const { return impl_->parameters.size(); }
std::size_t Model::outputs() const { return kModelOutputs; }
const std::vector<std::string>& Model::state_names() const { return impl_->state_names; }
const std::vector<std::string>& Model::parameter_names() const { return impl_->parameter_names; }
const std::vector<std::string>& Model::output_names() const { return impl_->output_names; }

const std::vector<double>& Model::initial_states() const { return impl_->states; }
const std::vector<double>& Model::parameter_values() const { return impl_->parameters; }
const std::vector<double>& Model::environment_values() const { return impl_->environment; }
const Schedule& Model::schedule() const { return impl_->schedule; }
const DependencePattern& Model::pattern() const { return tavrin03_b_reads(); }
std::optional<double> Model::constant_light() const { return impl_->constant; }

void Model::set_initial_state(std::size_t index, double value) {
    check_index("state", index, states());
    check_finite("state", index, value);
    std::lock_guard guard(impl_->lock);
    // No setup() is needed: the record holds no initial states.
    impl_->states[index - 1] = value;
}

void Model::set_parameter(std::size_t index, double value) {
    check_index("parameter", index, parameters());
    check_finite("parameter", index, value);
    std::lock_guard guard(impl_->lock);
    impl_->parameters[index - 1] = value;
    // One entry changes, so it is written straight into the record instead of rebuilding it. Both
    // copies must change together, since parameter_jacobian() takes its base point from one and
    // evaluates with the other.
    impl_->context.state.PARAMVALUES[index - 1] = value;
}

void Model::set_environment(std::size_t index, double value) {
    check_index("environment value", index, impl_->environment.size());
    // Window ends may be infinite, as in .vals.
    if (std::isnan(value))
        throw InputError("the environment value " + std::to_string(index) + " must be a number");
    std::lock_guard guard(impl_->lock);
    impl_->environment[index - 1] = value;
    // Both the schedule and the record derive from the environment and have to follow it. Under
    // constant light the record still gets the constant values, so a changed schedule entry shows
    // in light() only once the level is cleared.
    impl_->schedule = Schedule(impl_->environment);
    impl_->setup();
}

void Model::set_constant_light(std::optional<double> level) {
    if (level && !std::isfinite(*level))
        throw InputError("the constant light level " + number_text(*level) + " must be a finite number");
    std::lock_guard guard(impl_->lock);
    impl_->constant = level;
    impl_->setup();
}

double Model::light(double t) const {
    std::lock_guard guard(impl_->lock);
    // Declared after the guard, so it is destroyed first: the record stops being the active one
    // before another thread can take the lock. The other evaluations keep the same order.
    ActiveRun active(impl_->context);
    return ld(t);
}

void Model::rhs(double t, std::span<const double> y, std::span<double> dydt) const {
    check_span("the state vector", y.size(), states());
    check_span("the derivative vector", dydt.size(), states());
    std::lock_guard guard(impl_->lock);
    ActiveRun active(impl_->context);
    impl_->eval(t, y, dydt);
}

std::vector<double> Model::rhs(double t, std::span<const double> y) const {
    std::vector<double> dydt(states());
    // Takes no lock itself, as the overload it calls does so.
    rhs(t, y, dydt);
    return dydt;
}

void Model::outputs(double t, std::span<const double> y, std::span<double> out) const {
    check_span("the state vector", y.size(), states());
    check_span("the output vector", out.size(), outputs());
    std::lock_guard guard(impl_->lock);
    ActiveRun active(impl_->context);
    impl_->eval_outputs(t, y, out);
}

Eigen::MatrixXd Model::jacobian(double t, std::span<const double> y) const {
    check_span("the state vector", y.size(), states());
    const std::size_t n = states();
    Eigen::MatrixXd J(n, n);
    // A copy for the differences to move, so the caller's y is never written. The `set` lambda
    // changes it and the evaluation reads it.
    std::vector<double> x(y.begin(), y.end());
    std::vector<std::size_t> columns(n);
    for (std::size_t j = 0; j < n; ++j) columns[j] = j;
    std::lock_guard guard(impl_->lock);
    ActiveRun active(impl_->context);
    difference(
        J, x, columns, impl_->all_rows_states, [&](std::size_t j, double v) { x[j] = v; },
        [&](Eigen::VectorXd& out) {
            impl_->eval(t, x, {out.data(), n});
        });
    return J;
}

Eigen::MatrixXd Model::parameter_jacobian(double t, std::span<const double> y,
                                          std::span<const std::size_t> params) const {
    check_span("the state vector", y.size(), states());
    const std::size_t n = states(), np = parameters();
    std::vector<std::size_t> columns;
    // An empty list stands for all parameters. Otherwise the 1-based indices are checked and
    // shifted, keeping their order: {3, 1} becomes {2, 0}, and column 0 of the result belongs to
    // parameter 3.
    if (params.empty())
        for (std::size_t k = 0; k < np; ++k) columns.push_back(k);
    else
        for (std::size_t k : params) {
            check_index("parameter", k, np);
            columns.push_back(k - 1);
        }
    Eigen::MatrixXd B(n, columns.size());
    // One parameter at a time: which equations read which parameter is not
    // declared. A column asked for twice is differenced twice.
    std::lock_guard guard(impl_->lock);
    ActiveRun active(impl_->context);
    // The differences move the record's values while `p0`, the stored ones, stays put as the base
    // point.
    Vector& P = impl_->context.state.PARAMVALUES;
    const std::vector<double>& p0 = impl_->parameters;
    Eigen::MatrixXd col(n, 1);
    for (std::size_t c = 0; c < columns.size(); ++c) {
        const std::size_t k = columns[c];
        const std::size_t one[] = {k};
        difference(
            col, p0, one, impl_->all_rows_parameters, [&](std::size_t j, double v) { P[j] = v; },
            [&](Eigen::VectorXd& out) {
                impl_->eval(t, y, {out.data(), n});
            });
        // Puts the stored value back, so the next column is differenced with this parameter
        // unmoved and the record agrees with `parameters` again.
        P[k] = p0[k];
        B.col(static_cast<Eigen::Index>(c)) = col.col(0);
    }
    return B;
}

Eigen::VectorXd Model::light_jacobian(double t, std::span<const double> y) const {
    check_span("the state vector", y.size(), states());
    const std::size_t n = states();
    std::lock_guard guard(impl_->lock);
    ActiveRun active(impl_->context);
    RunState& rs = impl_->context.state;
    const Vector saved = rs.ENVVALUES;
    // Must be read before the environment is replaced, while ld() still follows the schedule and
    // any pulse at t.
    const double level = ld(t);
    // The light level held at a value for this evaluation, the perturbation
    // window as it stands.
    std::vector<double> x = {level};
    const std::vector<double> env = saved.values();
    std::vector<std::vector<std::size_t>> rows(1);
    for (std::size_t i = 0; i < n; ++i) rows[0].push_back(i);
    Eigen::MatrixXd col(n, 1);
    const std::size_t one[] = {0};
    try {
        // Light is the single variable and may change every row. Each trial level builds a whole
        // environment from the saved one, so no trial builds on the one before it.
        difference(
            col, x, one, rows,
            [&](std::size_t, double v) { rs.ENVVALUES = Vector(constant_environment(env, v, true)); },
            [&](Eigen::VectorXd& out) {
                impl_->eval(t, y, {out.data(), n});
            });
    } catch (...) {
        // The record must get its own environment back on failure as well, or later calls would
        // see the light held at a trial level.
        rs.ENVVALUES = saved;
        throw;
    }
    rs.ENVVALUES = saved;
    return col.col(0);
}

Eigen::MatrixXd Model::output_jacobian(double t, std::span<const double> y) const {
    check_span("the state vector", y.size(), states());
    const std::size_t n = states();
    Eigen::MatrixXd G(kModelOutputs, n);
    std::vector<double> x(y.begin(), y.end());
    std::lock_guard guard(impl_->lock);
    ActiveRun active(impl_->context);
    // All states share all output rows, so no two could share an evaluation and nothing is lost by
    // going one at a time.
    for (std::size_t j = 0; j < n; ++j) {
        Eigen::MatrixXd col(kModelOutputs, 1);
        const std::size_t one[] = {j};
        difference(
            col, x, one, impl_->all_rows_outputs, [&](std::size_t i, double v) { x[i] = v; },
            [&](Eigen::VectorXd& out) {
                impl_->eval_outputs(t, x, {out.data(), kModelOutputs});
            });
        G.col(static_cast<Eigen::Index>(j)) = col.col(0);
    }
    return G;
}

ModelFunction Model::function() const {
    // Captures the object's address, not a copy, so setters called later affect the function. Each
    // call locks and activates the record through rhs().
    return [this](double t, std::span<const double> y, std::span<double> dydt) { rhs(t, y, dydt); };
}

double Model::next_breakpoint(double t) const {
    std::lock_guard guard(impl_->lock);
    // A constant level leaves neither light switches nor a perturbation, so there is nothing to
    // search for.
    if (impl_->constant) return std::numeric_limits<double>::infinity();
    ActiveRun active(impl_->context);
    // Qualified because the member of the same name hides the free function, which works on the
    // active record.
    return vess::next_breakpoint(t);
}

} // namespace vess
