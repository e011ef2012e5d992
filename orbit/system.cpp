#include "orbit/system.hpp"

#include "runtime/pool.hpp"

#include <algorithm>
#include <cmath>
#include <exception>
#include <thread>

namespace vess::orbit {

double Lighting::at(double t) const {
    if (!period) return level;
    return floored_mod(t, *period) < light_length() ? level : 0.0;
}

double Lighting::next_switch(double t) const {
    if (!period || level == 0.0 || light_fraction <= 0.0 || light_fraction >= 1.0)
        return std::numeric_limits<double>::infinity();
    const double T = *period;
    const double k = std::floor(t / T);
    for (double c : {k * T, k * T + light_length(), (k + 1) * T, (k + 1) * T + light_length()})
        if (c > t) return c;
    return (k + 2) * T;
}

std::size_t System::parameter_index(std::string_view name) const {
    const auto& names = parameter_names();
    for (std::size_t k = 0; k < names.size(); ++k)
        if (names[k] == name) return k;
    throw InputError("unknown parameter " + quote_input(name));
}

const DependencePattern& System::pattern() const {
    static const DependencePattern none;
    return none;
}

namespace {

// Columns no equation reads together, greedily: each group's columns are
// differenced in one pair of evaluations.
std::vector<std::vector<std::size_t>> column_groups(const DependencePattern& pattern, std::size_t n) {
    std::vector<std::vector<std::size_t>> groups;
    if (pattern.size() != n) {
        for (std::size_t j = 0; j < n; ++j) groups.push_back({j});
        return groups;
    }
    std::vector<std::vector<std::size_t>> readers(n); // equations reading column j
    for (std::size_t i = 0; i < n; ++i)
        for (std::size_t j : pattern[i]) readers[j].push_back(i);
    std::vector<std::vector<bool>> rows_used;
    for (std::size_t j = 0; j < n; ++j) {
        std::size_t g = 0;
        for (; g < groups.size(); ++g) {
            bool clash = false;
            for (std::size_t i : readers[j]) clash = clash || rows_used[g][i];
            if (!clash) break;
        }
        if (g == groups.size()) {
            groups.emplace_back();
            rows_used.emplace_back(n, false);
        }
        groups[g].push_back(j);
        for (std::size_t i : readers[j]) rows_used[g][i] = true;
    }
    return groups;
}

double increment(double v) { return 6e-6 * std::max(std::abs(v), 1e-2); }

} // namespace

Mat System::jacobian(double t, const Vec& x) {
    const std::size_t n = dimension();
    const DependencePattern& pat = pattern();
    const auto groups = column_groups(pat, n);
    Mat J = Mat::Zero(n, n);
    Vec xp = x, xm = x, fp(n), fm(n);
    for (const auto& g : groups) {
        for (std::size_t j : g) {
            xp[j] = x[j] + increment(x[j]);
            xm[j] = x[j] - increment(x[j]);
        }
        rhs(t, xp, fp);
        rhs(t, xm, fm);
        for (std::size_t j : g) {
            const double h = xp[j] - xm[j];
            if (pat.size() == n) {
                for (std::size_t i = 0; i < n; ++i)
                    if (std::find(pat[i].begin(), pat[i].end(), j) != pat[i].end())
                        J(i, j) = (fp[i] - fm[i]) / h;
            } else {
                J.col(j) = (fp - fm) / h;
            }
            xp[j] = xm[j] = x[j];
        }
    }
    return J;
}

Vec System::parameter_derivative(double t, const Vec& x, std::size_t k) {
    const double p = parameter(k);
    const double h = 6e-6 * std::max(std::abs(p), 1e-3);
    const std::size_t n = dimension();
    Vec fp(n), fm(n);
    set_parameter(k, p + h);
    rhs(t, x, fp);
    set_parameter(k, p - h);
    rhs(t, x, fm);
    set_parameter(k, p);
    return (fp - fm) / (2 * h);
}

void System::outputs(double, const Vec& x, Vec& out) { out = x; }

namespace {

// The solver's options of a flow: tolerances, the system's switches as
// breakpoints, and the cancel flag looked at between steps.
OdeOptions flow_ode_options(System& system, const FlowOptions& options) {
    OdeOptions o;
    o.RelTol = options.reltol;
    o.AbsTol = options.abstol;
    o.MaxStep = options.maxstep;
    o.Breakpoints = [&system](double t) { return system.next_switch(t); };
    if (options.cancel) {
        const std::atomic<bool>* c = options.cancel;
        o.BetweenSteps = [c] {
            if (c->load()) throw Cancelled("cancelled");
        };
    }
    return o;
}

// The pattern of [x; s] with s' = J(x) s: the state's rows read the state,
// each row of s reads the state's row and the columns of s it reads.
DependencePattern augmented_pattern(const DependencePattern& pat, std::size_t n) {
    DependencePattern aug;
    if (pat.size() != n) return aug;
    aug.resize(2 * n);
    for (std::size_t i = 0; i < n; ++i) {
        aug[i] = pat[i];
        aug[n + i] = pat[i];
        for (std::size_t k : pat[i]) aug[n + i].push_back(n + k);
    }
    return aug;
}

// Work vectors of one variational column.
struct ColumnWork {
    explicit ColumnWork(std::size_t n) : x(n), s(n), f(n), xp(n), xm(n), fp(n), fm(n) {}
    Vec x, s, f, xp, xm, fp, fm;
};

// The derivative of [x; s]: f(x), then J(x) s as a central difference of f
// along s (plus df/dp_q for a parameter's column).
void column_derivative(System& system, double t, std::span<const double> y, std::span<double> dy,
                       std::size_t n, bool is_parameter, std::size_t q, ColumnWork& w) {
    for (std::size_t i = 0; i < n; ++i) {
        w.x[i] = y[i];
        w.s[i] = y[n + i];
    }
    system.rhs(t, w.x, w.f);
    for (std::size_t i = 0; i < n; ++i) dy[i] = w.f[i];
    const double size = w.s.lpNorm<Eigen::Infinity>();
    if (size > 0) {
        const double eps = 6e-6 * std::max(w.x.lpNorm<Eigen::Infinity>(), 1e-2) / size;
        w.xp = w.x + eps * w.s;
        w.xm = w.x - eps * w.s;
        system.rhs(t, w.xp, w.fp);
        system.rhs(t, w.xm, w.fm);
        for (std::size_t i = 0; i < n; ++i) dy[n + i] = (w.fp[i] - w.fm[i]) / (2 * eps);
    } else {
        for (std::size_t i = 0; i < n; ++i) dy[n + i] = 0.0;
    }
    if (is_parameter) {
        const Vec d = system.parameter_derivative(t, w.x, q);
        for (std::size_t i = 0; i < n; ++i) dy[n + i] += d[i];
    }
}

} // namespace

// The variational equations column by column: each column s of S (or of
// dx/dp) is integrated with the state as [x; s], s' = J(x) s (+ df/dp),
// J s a central difference of f along s. Each solve has the size of twice
// the state and its own error control on s, which costs far less than one
// solve of the whole of S (whose Newton matrix would be (n + n^2) square).
FlowResult System::flow(double t0, double t1, const Vec& x0, const FlowOptions& options) {
    const std::size_t n = dimension();
    const std::size_t np = options.parameters.size();
    const std::size_t cols = (options.monodromy ? n : 0) + np;
    const DependencePattern& pat = pattern();
    OdeOptions o = flow_ode_options(*this, options);
    auto solve = [&](const ModelFunction& f, const std::vector<double>& y0, bool keep) {
        o.KeepSolution = keep;
        try {
            return ode15s(f, {t0, t1}, y0, o);
        } catch (const Cancelled&) {
            throw;
        } catch (const RuntimeError& e) {
            throw SolverError(e.what());
        }
    };

    FlowResult r;
    ColumnWork w(n);
    {
        // The state alone: the end point and the trajectory.
        o.JPattern = pat.size() == n ? pat : DependencePattern{};
        ModelFunction plain = [&, this](double t, std::span<const double> y, std::span<double> dy) {
            for (std::size_t i = 0; i < n; ++i) w.x[i] = y[i];
            rhs(t, w.x, w.f);
            for (std::size_t i = 0; i < n; ++i) dy[i] = w.f[i];
        };
        const std::vector<double> y0(x0.data(), x0.data() + n);
        const OdeSolution sol = solve(plain, y0, options.keep_trajectory);
        const std::size_t rows = sol.time.size();
        r.x = Eigen::Map<const Vec>(sol.y.data() + (rows - 1) * n, static_cast<Eigen::Index>(n));
        r.steps = sol.stats.accepted_steps;
        if (options.keep_trajectory) {
            r.time = sol.time;
            for (std::size_t k = 0; k < rows; ++k)
                r.states.push_back(Eigen::Map<const Vec>(sol.y.data() + k * n, static_cast<Eigen::Index>(n)));
        }
    }
    if (cols == 0) return r;

    o.JPattern = augmented_pattern(pat, n);
    if (options.monodromy) r.monodromy.resize(n, n);
    if (np) r.parameter_sensitivity.resize(n, np);
    for (std::size_t c = 0; c < cols; ++c) {
        const bool is_parameter = c >= (options.monodromy ? n : 0);
        const std::size_t q = is_parameter ? options.parameters[c - (options.monodromy ? n : 0)] : 0;
        ModelFunction column = [&, this](double t, std::span<const double> y, std::span<double> dy) {
            column_derivative(*this, t, y, dy, n, is_parameter, q, w);
        };
        std::vector<double> y0(2 * n, 0.0);
        for (std::size_t i = 0; i < n; ++i) y0[i] = x0[i];
        if (!is_parameter) y0[n + c] = 1.0;
        const OdeSolution sol = solve(column, y0, false);
        const double* last = sol.y.data() + (sol.time.size() - 1) * 2 * n;
        const Eigen::Map<const Vec> end(last + n, static_cast<Eigen::Index>(n));
        if (is_parameter)
            r.parameter_sensitivity.col(c - (options.monodromy ? n : 0)) = end;
        else
            r.monodromy.col(c) = end;
    }
    return r;
}

FlowResult System::trajectory(double t0, double t1, const Vec& x0, double reltol) {
    FlowOptions o;
    o.reltol = reltol;
    o.abstol = reltol * 1e-2;
    o.monodromy = false;
    o.keep_trajectory = true;
    return flow(t0, t1, x0, o);
}

// The bundled model through the driver's Model: its derivative, Jacobians
// and outputs, the light set as its environment values or held constant.
struct ModelSystem::Impl {
    Description description;
    Model model;
    std::vector<std::string> names;
    std::size_t nparams = 0;
    Impl(const Description& d, std::span<const Override> overrides) : description(d), model(d, overrides) {}
};

ModelSystem::ModelSystem(const Description& description, std::span<const Override> overrides)
    : impl_(std::make_unique<Impl>(description, overrides)) {
    Impl& m = *impl_;
    m.names = m.model.parameter_names();
    m.nparams = m.names.size();
    auto env_name = [&](Env e) {
        const std::size_t k = static_cast<std::size_t>(e);
        return k <= description.environment.size() ? description.environment[k - 1]
                                                   : std::string("env") + std::to_string(k);
    };
    m.names.push_back(env_name(Env::light_level));
    m.names.push_back(env_name(Env::cycle_period));
    m.names.push_back(env_name(Env::light_length));
    Lighting l;
    l.level = 0.0;
    const Schedule& s = m.model.schedule();
    l.light_fraction = s.period() > 0 ? s.light_length() / s.period() : 0.5;
    set_light(l);
}

// The copy's Model has a run record of its own: it shares no state with
// the original's.
ModelSystem::ModelSystem(const ModelSystem& other)
    : System(other), impl_(std::make_unique<Impl>(*other.impl_)) {}

ModelSystem::~ModelSystem() = default;

std::unique_ptr<System> ModelSystem::clone() const { return std::make_unique<ModelSystem>(*this); }

std::size_t ModelSystem::dimension() const { return impl_->model.states(); }
const std::vector<std::string>& ModelSystem::parameter_names() const { return impl_->names; }

double ModelSystem::parameter(std::size_t k) const {
    const Impl& m = *impl_;
    if (k < m.nparams) return m.model.parameter_values()[k];
    const Lighting& l = light();
    if (k == m.nparams) return l.level;
    if (k == m.nparams + 1) return l.period.value_or(std::numeric_limits<double>::quiet_NaN());
    return l.light_length();
}

void ModelSystem::set_parameter(std::size_t k, double value) {
    Impl& m = *impl_;
    if (k < m.nparams) {
        m.model.set_parameter(k + 1, value);
        return;
    }
    Lighting l = light();
    if (k == m.nparams)
        l.level = value;
    else if (k == m.nparams + 1)
        l.period = value;
    else if (l.period)
        l.light_fraction = value / *l.period;
    set_light(l);
}

std::size_t ModelSystem::parameter_index(std::string_view name) const {
    const auto& names = impl_->names;
    for (std::size_t k = 0; k < names.size(); ++k)
        if (names[k] == name) return k;
    std::string what = "unknown parameter " + quote_input(name);
    if (auto near = impl_->description.nearest(name)) what += " (did you mean " + quote_input(*near) + "?)";
    throw InputError(what);
}

std::optional<std::size_t> ModelSystem::light_level_index() const { return impl_->nparams; }
std::optional<std::size_t> ModelSystem::period_index() const { return impl_->nparams + 1; }
std::optional<std::size_t> ModelSystem::light_length_index() const { return impl_->nparams + 2; }

void ModelSystem::set_light(const Lighting& light) {
    System::set_light(light);
    Model& m = impl_->model;
    if (!light.period) {
        m.set_constant_light(light.level);
        return;
    }
    // The cycle from t = 0 on, lights on first, for ever: no constant
    // phase, pulse, final darkness or perturbation.
    constexpr double forever = 1e15;
    auto set = [&](Env e, double v) { m.set_environment(static_cast<std::size_t>(e), v); };
    set(Env::cycle_period, *light.period);
    set(Env::light_length, light.light_length());
    set(Env::cycle_phase, 0.0);
    set(Env::cycling_end, forever);
    set(Env::constant_length, 0.0);
    set(Env::light_level, light.level);
    set(Env::constant_factor, 1.0);
    set(Env::pulse_start, 0.0);
    set(Env::pulse_end, 0.0);
    set(Env::final_dark_length, 0.0);
    set(Env::perturbed_parameter, 0.0);
    m.set_constant_light(std::nullopt);
}

// The model's variational equations on the solver's own steps (one solve
// for the state and every column, the sensitivities staggered on the
// state's iteration matrix), in constant light and over the light/dark
// cycle alike (the switches are the model's breakpoints). The light's
// parameters, which the driver's integrator does not take, go the generic
// way column by column.
FlowResult ModelSystem::flow(double t0, double t1, const Vec& x0, const FlowOptions& options) {
    const Impl& m = *impl_;
    const bool model_parameters_only = std::all_of(options.parameters.begin(), options.parameters.end(),
                                                   [&](std::size_t k) { return k < m.nparams; });
    const bool columns = options.monodromy || !options.parameters.empty();
    if (!columns || !model_parameters_only || !(t1 > t0)) return System::flow(t0, t1, x0, options);
    // The driver's integrator runs to the end: a cancel is seen between flows.
    if (options.cancel && options.cancel->load()) throw Cancelled("cancelled");
    VariationalOptions v;
    v.reltol = options.reltol;
    v.abstol = options.abstol;
    v.maxstep = options.maxstep;
    v.monodromy = options.monodromy;
    v.error_control = options.error_control;
    v.products = options.products;
    for (std::size_t k : options.parameters) v.parameters.push_back(k + 1);
    v.keep_trajectory = options.keep_trajectory;
    VariationalResult r;
    try {
        r = integrate_variational(m.model, t0, t1,
                                  std::span<const double>(x0.data(), static_cast<std::size_t>(x0.size())), v);
    } catch (const InputError&) {
        throw;
    } catch (const RuntimeError& e) {
        throw SolverError(e.what());
    }
    FlowResult f;
    f.x = r.x;
    if (options.monodromy) f.monodromy = r.monodromy;
    if (!options.parameters.empty()) f.parameter_sensitivity = r.parameters;
    f.steps = r.stats.accepted_steps;
    for (const VariationalPoint& p : r.trajectory) {
        f.time.push_back(p.t);
        f.states.push_back(p.x);
    }
    return f;
}

double ModelSystem::next_switch(double t) const { return impl_->model.next_breakpoint(t); }

void ModelSystem::rhs(double t, const Vec& x, Vec& f) {
    f.resize(x.size());
    impl_->model.rhs(t, std::span<const double>(x.data(), static_cast<std::size_t>(x.size())),
                     std::span<double>(f.data(), static_cast<std::size_t>(f.size())));
}

Mat ModelSystem::jacobian(double t, const Vec& x) {
    return impl_->model.jacobian(t, std::span<const double>(x.data(), static_cast<std::size_t>(x.size())));
}

Vec ModelSystem::parameter_derivative(double t, const Vec& x, std::size_t k) {
    const Impl& m = *impl_;
    const std::span<const double> y(x.data(), static_cast<std::size_t>(x.size()));
    if (k < m.nparams) {
        const std::size_t p[] = {k + 1};
        return m.model.parameter_jacobian(t, y, p).col(0);
    }
    if (k == m.nparams) {
        // The light enters as the level the model sees: in the dark of a
        // cycle a change of the level changes nothing.
        if (light().at(t) == 0.0) return Vec::Zero(x.size());
        return m.model.light_jacobian(t, y);
    }
    return System::parameter_derivative(t, x, k);
}

const DependencePattern& ModelSystem::pattern() const { return impl_->model.pattern(); }
const std::vector<std::string>& ModelSystem::output_names() const { return impl_->model.output_names(); }

void ModelSystem::outputs(double t, const Vec& x, Vec& out) {
    out.resize(static_cast<Eigen::Index>(impl_->model.outputs()));
    impl_->model.outputs(t, std::span<const double>(x.data(), static_cast<std::size_t>(x.size())),
                         std::span<double>(out.data(), static_cast<std::size_t>(out.size())));
}

const Description& ModelSystem::description() const { return impl_->description; }

Vec ModelSystem::initial_states() const {
    const auto& v = impl_->model.initial_states();
    return Eigen::Map<const Vec>(v.data(), static_cast<Eigen::Index>(v.size()));
}

const std::vector<std::size_t>& ModelSystem::selected_outputs() const { return impl_->description.selected; }

void run_parallel(std::size_t count, std::size_t threads, const std::function<void(std::size_t)>& job) {
    parallel_for(count, threads, job);
}

FlowResult flow_in_pieces(System& system, double t0, double t1, const Vec& x0, const FlowOptions& options,
                          std::size_t pieces, std::size_t threads) {
    const bool columns = options.monodromy || !options.parameters.empty();
    if (!columns || pieces <= 1 || !(t1 > t0)) return system.flow(t0, t1, x0, options);
    FlowOptions plain = options;
    plain.monodromy = false;
    plain.parameters.clear();
    plain.keep_trajectory = true;
    FlowResult r = system.flow(t0, t1, x0, plain);
    // Each piece starts at the step nearest its share of the span (the
    // plain flow's own states, no interpolation).
    std::vector<std::size_t> starts = {0};
    for (std::size_t k = 1; k < pieces; ++k) {
        const double target = t0 + (t1 - t0) * static_cast<double>(k) / static_cast<double>(pieces);
        const auto it = std::lower_bound(r.time.begin(), r.time.end(), target);
        std::size_t i = static_cast<std::size_t>(it - r.time.begin());
        if (i > 0 && (i == r.time.size() || target - r.time[i - 1] < r.time[i] - target)) --i;
        if (i > starts.back() && i + 1 < r.time.size()) starts.push_back(i);
    }
    const std::size_t n = starts.size();
    std::vector<FlowResult> part(n);
    FlowOptions piece = options;
    piece.keep_trajectory = false;
    piece.monodromy = true; // the parameter columns are carried through the later pieces by it
    // A copy of the system for every worker past the first, made here on
    // the thread that owns the system; without copies, one worker.
    std::size_t workers = std::min(std::max<std::size_t>(threads, 1), n);
    std::vector<std::unique_ptr<System>> copies(workers);
    for (std::size_t w = 1; w < workers; ++w)
        if (!(copies[w] = system.clone())) workers = 1;
    // Worker w flies pieces w, w + workers, ... on its copy.
    run_parallel(workers, workers, [&](std::size_t w) {
        System& s = w == 0 ? system : *copies[w];
        for (std::size_t k = w; k < n; k += workers) {
            const double a = r.time[starts[k]], b = k + 1 < n ? r.time[starts[k + 1]] : t1;
            part[k] = s.flow(a, b, r.states[starts[k]], piece);
        }
    });
    const auto N = static_cast<Eigen::Index>(x0.size());
    if (!options.parameters.empty())
        r.parameter_sensitivity = Mat::Zero(N, static_cast<Eigen::Index>(options.parameters.size()));
    Mat M = Mat::Identity(N, N);
    for (const FlowResult& p : part) {
        if (!options.parameters.empty())
            r.parameter_sensitivity = p.monodromy * r.parameter_sensitivity + p.parameter_sensitivity;
        M = p.monodromy * M;
    }
    if (options.monodromy) r.monodromy = std::move(M);
    if (!options.keep_trajectory) {
        r.time.clear();
        r.states.clear();
    }
    return r;
}

} // namespace vess::orbit
