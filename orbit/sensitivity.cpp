#include "orbit/sensitivity.hpp"

#include "orbit/cycle.hpp"
#include "orbit/forced.hpp"
#include "orbit/system.hpp"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <exception>
#include <functional>
#include <memory>
#include <string>
#include <thread>

namespace vess::orbit {

namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

std::span<const double> span_of(const Vec& v) { return {v.data(), static_cast<std::size_t>(v.size())}; }

double output_value(const Model& model, const Vec& x, std::size_t k) {
    std::vector<double> out(model.outputs());
    model.outputs(0.0, span_of(x), out);
    return out[k - 1];
}

Vec output_gradient(const Model& model, const Vec& x, std::size_t k) {
    return model.output_jacobian(0.0, span_of(x)).row(static_cast<Eigen::Index>(k - 1)).transpose();
}

// d/dt of output k along the flow at x.
double output_rate(const Model& model, const Vec& x, std::size_t k) {
    const std::vector<double> f = model.rhs(0.0, span_of(x));
    return output_gradient(model, x, k)
        .dot(Eigen::Map<const Vec>(f.data(), static_cast<Eigen::Index>(f.size())));
}

// The extreme of output k nearest the sample `i` of a segment: the root of
// its rate between the neighbouring samples, by bisection on the orbit's
// interpolant.
double refine_extreme(const Segment& s, std::size_t i, std::size_t k) {
    double lo = s.samples.t[i > 0 ? i - 1 : i], hi = s.samples.t[std::min(i + 1, s.samples.t.size() - 1)];
    lo = std::max(lo, s.t0), hi = std::min(hi, s.t1);
    // The output's rate along the interpolant, as a difference along the
    // velocity.
    auto rate = [&](double t) {
        const Vec x = s.samples.state(t), v = s.samples.velocity(t);
        const double eps =
            1e-6 * std::max(x.cwiseAbs().maxCoeff(), 1e-12) / std::max(v.cwiseAbs().maxCoeff(), 1e-300);
        return (output_value(*s.model, x + eps * v, k) - output_value(*s.model, x - eps * v, k)) / (2 * eps);
    };
    double rlo = rate(lo), rhi = rate(hi);
    if (!(rlo * rhi < 0)) return s.samples.t[i]; // an extreme at the segment's end
    for (int it = 0; it < 80 && hi - lo > 1e-13 * std::max(1.0, std::fabs(hi)); ++it) {
        const double mid = 0.5 * (lo + hi), r = rate(mid);
        if ((r < 0) == (rlo < 0))
            lo = mid, rlo = r;
        else
            hi = mid;
    }
    return 0.5 * (lo + hi);
}

double extreme_time(const Orbit& orbit, std::size_t k, bool highest) {
    double best = highest ? -INFINITY : INFINITY;
    const Segment* bs = nullptr;
    std::size_t bi = 0;
    for (const Segment& s : orbit.segments)
        for (std::size_t i = 0; i < s.samples.t.size(); ++i) {
            if (s.samples.t[i] < s.t0 || s.samples.t[i] > s.t1) continue;
            const double v = output_value(*s.model, s.samples.x[i], k);
            if (highest ? v > best : v < best) best = v, bs = &s, bi = i;
        }
    double t = refine_extreme(*bs, bi, k);
    t = std::fmod(t, orbit.period);
    return t < 0 ? t + orbit.period : t;
}

Model held(const Description& d, std::span<const Override> overrides, double level) {
    Model m(d, overrides, nullptr);
    m.set_constant_light(level);
    return m;
}

// Settling runs are loose: they only give the Newton solves their start.
constexpr IntegrationTolerances kSettle = {1e-7, 1e-9};

Vec to_vec(const std::vector<double>& v) {
    return Eigen::Map<const Vec>(v.data(), static_cast<Eigen::Index>(v.size()));
}

// The state of a settling run at t1, no steps kept.
Vec settle_state(const Model& model, double t0, double t1, const Vec& x0) {
    OdeOptions o;
    o.RelTol = kSettle.reltol;
    o.AbsTol = kSettle.abstol;
    o.JPattern = model.pattern();
    o.KeepSolution = false;
    const std::vector<double> y0(x0.data(), x0.data() + x0.size());
    const OdeSolution sol = ode15s(model.function(), {t0, t1}, y0, o);
    return Eigen::Map<const Vec>(sol.y.data() + (sol.time.size() - 1) * sol.n,
                                 static_cast<Eigen::Index>(sol.n));
}

} // namespace

double peak_time(const Orbit& orbit, std::size_t marker) { return extreme_time(orbit, marker, true); }
double trough_time(const Orbit& orbit, std::size_t marker) { return extreme_time(orbit, marker, false); }

// The settling run from the initial state in darkness: a state near the
// cycle at the marker's peak and the period peak to peak. NoCycleError
// when the swing of the marker does not keep its size.
CycleStart settle_free(const Description& d, std::span<const Override> overrides, std::size_t marker,
                       double settle_cycles) {
    const auto model = std::make_shared<const Model>(held(d, overrides, 0.0));
    const double guess = 24;
    const double T = std::max(settle_cycles, 5.0) * guess;
    // The run to its last four days unsampled, those days on the solver's
    // steps with the marker at each.
    const double from = T - 4 * guess;
    const Vec xa = settle_state(*model, 0.0, from, to_vec(model->initial_states()));
    Segment s{model, integrate(*model, from, T, span_of(xa), kSettle), from, T};
    std::vector<double> v;
    for (const Vec& x : s.samples.x) v.push_back(output_value(*model, x, marker));
    std::vector<std::size_t> peaks;
    for (std::size_t i = 1; i + 1 < v.size(); ++i)
        if (v[i] > v[i - 1] && v[i] >= v[i + 1]) peaks.push_back(i);
    auto swing = [&](double lo_t, double hi_t) {
        double lo = INFINITY, hi = -INFINITY;
        for (std::size_t i = 0; i < v.size(); ++i)
            if (s.samples.t[i] >= lo_t && s.samples.t[i] <= hi_t)
                lo = std::min(lo, v[i]), hi = std::max(hi, v[i]);
        return hi - lo;
    };
    const double late = swing(T - 2 * guess, T), earlier = swing(T - 4 * guess, T - 2 * guess);
    const double level = std::fabs(v.back());
    if (peaks.size() < 2 || !(late > 1e-6 * std::max(level, 1e-12)) || late < (1 - 1e-3) * earlier)
        throw NoCycleError(
            "the base has no free-running limit cycle in constant darkness (its rhythm settles: "
            "the swing of " +
            model->output_names()[marker - 1] + " over the last " +
            std::to_string(static_cast<int>(2 * guess)) + " h of " + std::to_string(static_cast<int>(T)) +
            " h is " + number_text(late) + ")");
    // The start midway between a peak and the next trough: the orbit's
    // t = 0 then lies away from both extremes, which are refined between
    // its samples.
    const std::size_t ip = peaks[peaks.size() - 2], il = peaks.back();
    const double tp = refine_extreme(s, ip, marker), tl = refine_extreme(s, il, marker);
    std::size_t iq = ip;
    for (std::size_t i = ip; i < il; ++i)
        if (v[i] < v[iq]) iq = i;
    return {s.samples.state(0.5 * (tp + s.samples.t[iq])), tl - tp};
}

Orbit free_cycle(const Description& d, std::span<const Override> overrides, std::size_t marker,
                 const IntegrationTolerances& tolerances, const CycleStart* start, double settle_cycles) {
    const CycleStart guess = start ? *start : settle_free(d, overrides, marker, settle_cycles);
    ModelSystem system(d, overrides); // in darkness
    CycleOptions o;
    o.reltol = tolerances.reltol;
    o.abstol = tolerances.abstol;
    o.error_control = false; // the monodromy steers Newton and starts the adjoints: no error test of its own
    o.outputs = {marker};
    PeriodicOrbit c;
    try {
        c = find_cycle(system, guess.state, guess.period, o);
    } catch (const SolverError& e) {
        throw NoCycleError(std::string("the base's free-running rhythm does not settle on a limit cycle (") +
                           e.what() + ")");
    }
    if (!c.stable)
        throw NoCycleError("the base's free-running limit cycle is not stable (a multiplier of modulus " +
                           number_text(c.max_multiplier) + ")");
    const auto dark = std::make_shared<const Model>(held(d, overrides, 0.0));
    Orbit orbit;
    orbit.period = c.period;
    orbit.segments.push_back({dark, sampled(*dark, c.time, c.states), 0.0, c.period});
    orbit.steps = c.time.size() - 1;
    orbit.monodromy = c.monodromy;
    orbit.max_multiplier = c.max_multiplier;
    return orbit;
}

// The model under the light/dark cycle.
ModelSystem cycle_system(const Description& d, std::span<const Override> overrides, const LightDark& cycle) {
    ModelSystem s(d, overrides);
    Lighting l;
    l.level = cycle.level;
    l.period = cycle.period;
    l.light_fraction = cycle.light_hours / cycle.period;
    s.set_light(l);
    return s;
}

Vec settle_entrained(const Description& d, std::span<const Override> overrides, const LightDark& cycle,
                     double settle_cycles) {
    const Model light = held(d, overrides, cycle.level);
    const Vec x0 = to_vec(light.initial_states());
    ModelSystem system = cycle_system(d, overrides, cycle);
    FlowOptions o;
    o.reltol = kSettle.reltol;
    o.abstol = kSettle.abstol;
    o.monodromy = false;
    // Cycle by cycle, at least three, until the distance left to the fixed
    // point, the last change times r / (1 - r) with r the ratio of the last
    // two changes, is below the run's own tolerance: of the size of the
    // settling run's own error, which the check's flown cycle carries
    // anyway (the bundled example's cycles halve the change: six cycles in
    // place of twelve; a slowly entraining base runs them all).
    Vec x = x0;
    const int cycles = static_cast<int>(std::floor(settle_cycles));
    double last = INFINITY;
    for (int k = 0; k < cycles; ++k) {
        const Vec next = system.flow(k * cycle.period, (k + 1) * cycle.period, x, o).x;
        const double change =
            ((next - x).cwiseAbs().array() / (kSettle.reltol * next.cwiseAbs().array() + kSettle.abstol))
                .maxCoeff();
        x = next;
        const double ratio = change / last;
        last = change;
        if (k >= 2 && ratio < 1 && change * ratio / (1 - ratio) <= 1.0) break;
    }
    return x;
}

Orbit entrained_orbit(const Description& d, std::span<const Override> overrides, const LightDark& cycle,
                      const IntegrationTolerances& tolerances, const Vec* start, double settle_cycles) {
    const Vec guess = start ? *start : settle_entrained(d, overrides, cycle, settle_cycles);
    ModelSystem system = cycle_system(d, overrides, cycle);
    ForcedOptions o;
    o.reltol = tolerances.reltol;
    o.abstol = tolerances.abstol;
    o.error_control = false;
    ForcedOrbit f;
    try {
        f = find_forced_orbit(system, guess, o);
    } catch (const SolverError& e) {
        throw NoCycleError(std::string("the base does not entrain to its light/dark cycle (") + e.what() +
                           ")");
    }
    if (!f.stable)
        throw NoCycleError(
            "the base's orbit under its light/dark cycle is not stable (a multiplier of modulus " +
            number_text(f.max_multiplier) + ")");
    // The steps cut at the switch to darkness: each piece its own light.
    std::size_t sw = 0;
    while (sw + 1 < f.time.size() && f.time[sw] < cycle.light_hours * (1 - 1e-12)) ++sw;
    const auto lm = std::make_shared<const Model>(held(d, overrides, cycle.level));
    const auto dm = std::make_shared<const Model>(held(d, overrides, 0.0));
    const std::span<const double> t(f.time);
    const std::span<const Vec> x(f.states);
    Orbit orbit;
    orbit.period = cycle.period;
    orbit.segments.push_back({lm, sampled(*lm, t.first(sw + 1), x.first(sw + 1)), 0.0, cycle.light_hours});
    orbit.segments.push_back(
        {dm, sampled(*dm, t.subspan(sw), x.subspan(sw)), cycle.light_hours, cycle.period});
    orbit.steps = f.time.size() - 1;
    orbit.monodromy = f.monodromy;
    orbit.max_multiplier = f.max_multiplier;
    return orbit;
}

namespace {

// One piece of constant light flown with its monodromy (the error test on
// the state alone: the monodromy only starts the adjoints).
Segment flown(const std::shared_ptr<const Model>& model, double t0, double t1, const Vec& x0,
              const IntegrationTolerances& tolerances, Mat& monodromy) {
    VariationalOptions o;
    o.reltol = tolerances.reltol;
    o.abstol = tolerances.abstol;
    o.error_control = false;
    o.keep_trajectory = true;
    const VariationalResult r = integrate_variational(*model, t0, t1, span_of(x0), o);
    std::vector<double> t;
    std::vector<Vec> x;
    for (const VariationalPoint& p : r.trajectory) t.push_back(p.t), x.push_back(p.x);
    monodromy = r.monodromy;
    return {model, sampled(*model, t, x), t0, t1};
}

} // namespace

Orbit orbit_through(const Description& d, std::span<const Override> overrides, const Vec& state,
                    double period, const IntegrationTolerances& tolerances) {
    Orbit orbit;
    orbit.period = period;
    orbit.segments.push_back(flown(std::make_shared<const Model>(held(d, overrides, 0.0)), 0.0, period, state,
                                   tolerances, orbit.monodromy));
    orbit.steps = orbit.segments[0].samples.t.size() - 1;
    return orbit;
}

Orbit orbit_through(const Description& d, std::span<const Override> overrides, const Vec& state,
                    const LightDark& cycle, const IntegrationTolerances& tolerances) {
    Orbit orbit;
    orbit.period = cycle.period;
    Mat ma, mb;
    orbit.segments.push_back(flown(std::make_shared<const Model>(held(d, overrides, cycle.level)), 0.0,
                                   cycle.light_hours, state, tolerances, ma));
    orbit.segments.push_back(flown(std::make_shared<const Model>(held(d, overrides, 0.0)), cycle.light_hours,
                                   cycle.period, orbit.segments[0].samples.x.back(), tolerances, mb));
    orbit.steps = orbit.segments[0].samples.t.size() + orbit.segments[1].samples.t.size() - 2;
    orbit.monodromy = mb * ma;
    return orbit;
}

namespace {

// d (output k) / dp at x for each parameter, at fixed state: central
// differences of the output in the parameter (0 exactly where the output
// reads none of them).
std::vector<double> output_parameter_derivative(const Model& model, const Vec& x, std::size_t k,
                                                std::span<const std::size_t> params) {
    Model m = model;
    std::vector<double> out;
    for (std::size_t p : params) {
        const double v = m.parameter_values()[p - 1], h = 1e-6 * std::max(std::fabs(v), 1e-12);
        m.set_parameter(p, v + h);
        const double up = output_value(m, x, k);
        m.set_parameter(p, v - h);
        const double down = output_value(m, x, k);
        m.set_parameter(p, v);
        out.push_back(up == down ? 0.0 : (up - down) / (2 * h));
    }
    return out;
}

struct Raw {
    double period = kNaN, peak = kNaN, trough = kNaN, phase = kNaN;
    std::vector<double> dperiod, dpeak, dtrough, dphase;
    std::size_t cycle_steps = 0, entrained_steps = 0;
};

// How one computation gets its orbits: closed by Newton (the result), or
// one cycle flown from the guesses (the check: the guesses are as close as
// its looser tolerances resolve, and what is left of their distance from
// the orbit counts in the error, as it should).
enum class Closing { newton, flown };

// The stretches a cycle's variational equations are cut into, each flown
// on a thread of its own (orbit/system.hpp: flow_in_pieces). A fixed
// count, so that the numbers do not depend on the threads.
constexpr std::size_t kPieces = 12;

FlowOptions flow_at(const IntegrationTolerances& tol) {
    FlowOptions o;
    o.reltol = tol.reltol;
    o.abstol = tol.abstol;
    o.monodromy = false;
    o.error_control = false; // the monodromy steers Newton and starts the adjoints: no error test of its own
    o.products = true;
    return o;
}

// One cycle's plain flow from x: [0, period] in constant light, or the
// light and the dark pieces one after the other (each switch a step of
// both).
FlowResult cycle_flow(System& system, const Vec& x, double period, const FlowOptions& plain, bool keep) {
    FlowOptions o = plain;
    o.keep_trajectory = keep;
    if (!system.light().period) return system.flow(0.0, period, x, o);
    const double L = system.light().light_length();
    FlowResult a = system.flow(0.0, L, x, o);
    FlowResult b = system.flow(L, period, a.x, o);
    a.x = b.x;
    a.steps += b.steps;
    if (keep) {
        a.time.insert(a.time.end(), b.time.begin() + 1, b.time.end());
        a.states.insert(a.states.end(), b.states.begin() + 1, b.states.end());
    }
    return a;
}

// The closed orbit through a guess by chord Newton on the map over one
// cycle, the chord the monodromy `M` at the guess: every iteration one
// plain flow. A free-running cycle (constant light) has its period for an
// unknown too, and the phase condition f(x0)^T (x - x0) = 0. Unset when
// the steps do not shrink fast (the full Newton of the orbit layer then
// takes over). The state is the last flow's start, within `tolerance` of
// the fixed point.
struct Closed {
    Vec state;
    double period = 0;
    FlowResult flow;
};

std::optional<Closed> close_orbit(System& system, const Vec& x0, double period, const Mat& M,
                                  const FlowOptions& plain, const FlowResult& first,
                                  double tolerance = 1e-9) {
    const Eigen::Index N = x0.size();
    const bool free = !system.light().period;
    Vec x = x0, fref;
    double T = period;
    Closed c;
    c.flow = first;
    Mat A = M - Mat::Identity(N, N);
    if (free) {
        system.rhs(0.0, x0, fref);
        Vec fend;
        system.rhs(0.0, c.flow.x, fend);
        A.conservativeResize(N + 1, N + 1);
        A.topRightCorner(N, 1) = fend;
        A.bottomLeftCorner(1, N) = fref.transpose();
        A(N, N) = 0;
    }
    const Eigen::PartialPivLU<Mat> lu(A);
    double last = INFINITY;
    for (int it = 0; it < 12; ++it) {
        Vec g(A.rows());
        g.head(N) = c.flow.x - x;
        if (free) g[N] = fref.dot(x - x0);
        const Vec dz = -lu.solve(g);
        if (!dz.allFinite()) return std::nullopt;
        double size = dz.head(N).lpNorm<Eigen::Infinity>() / (1 + x.lpNorm<Eigen::Infinity>());
        if (free) size = std::max(size, std::fabs(dz[N]) / T);
        if (size < tolerance) {
            c.state = x;
            c.period = T;
            return c;
        }
        if (size > 0.5 * last) return std::nullopt;
        last = size;
        x += dz.head(N);
        if (free) T += dz[N];
        try {
            c.flow = cycle_flow(system, x, T, plain, true);
        } catch (const SolverError&) {
            return std::nullopt;
        }
    }
    return std::nullopt;
}

// One cycle's flow from x with its monodromy, in pieces over the threads
// (the light's switch a step of the flow and of the piece that holds it),
// keeping its steps.
FlowResult cycle_in_pieces(System& system, const Vec& x, double period, const IntegrationTolerances& tol,
                           std::size_t threads) {
    FlowOptions o = flow_at(tol);
    o.monodromy = true;
    o.keep_trajectory = true;
    return flow_in_pieces(system, 0.0, period, x, o, kPieces, threads);
}

// The largest modulus of the multipliers, leaving out the one nearest 1 of
// a free-running cycle.
double largest_multiplier(const Mat& M, bool free) {
    const Eigen::VectorXcd mu = M.eigenvalues();
    Eigen::Index trivial = -1;
    if (free) {
        trivial = 0;
        for (Eigen::Index k = 1; k < mu.size(); ++k)
            if (std::abs(mu[k] - 1.0) < std::abs(mu[trivial] - 1.0)) trivial = k;
    }
    double out = 0;
    for (Eigen::Index k = 0; k < mu.size(); ++k)
        if (k != trivial) out = std::max(out, std::abs(mu[k]));
    return out;
}

// The orbit of a cycle's flow: one segment in darkness, or the light's and
// the dark's split at the switch, each sampled by its own model.
Orbit orbit_of(const Description& d, std::span<const Override> overrides, const FlowResult& f, double period,
               const LightDark* cycle, const Mat& M, std::size_t threads) {
    Orbit orbit;
    orbit.period = period;
    const std::span<const double> t(f.time);
    const std::span<const Vec> x(f.states);
    if (!cycle) {
        const auto dm = std::make_shared<const Model>(held(d, overrides, 0.0));
        orbit.segments.push_back({dm, sampled(*dm, t, x, threads), 0.0, period});
    } else {
        std::size_t sw = 0;
        while (sw + 1 < f.time.size() && f.time[sw] < cycle->light_hours * (1 - 1e-12)) ++sw;
        const auto lm = std::make_shared<const Model>(held(d, overrides, cycle->level));
        const auto dm = std::make_shared<const Model>(held(d, overrides, 0.0));
        orbit.segments.push_back(
            {lm, sampled(*lm, t.first(sw + 1), x.first(sw + 1), threads), 0.0, cycle->light_hours});
        orbit.segments.push_back(
            {dm, sampled(*dm, t.subspan(sw), x.subspan(sw), threads), cycle->light_hours, period});
    }
    orbit.steps = f.time.size() - 1;
    orbit.monodromy = M;
    orbit.max_multiplier = largest_multiplier(M, cycle == nullptr);
    return orbit;
}

// The tight computation's orbit: closed by the chord from the guess (the
// check's monodromy there its chord, `first` the guess's own cycle flown
// at the tight tolerances, unset where it failed; the orbit layer's Newton
// where the chord does not converge).
Orbit closed_orbit(const Description& d, std::span<const Override> overrides, const ClockSetup& setup,
                   System& system, const Vec& guess, double period, const Mat& M,
                   const std::optional<FlowResult>& first) {
    const IntegrationTolerances& tol = setup.tolerances;
    const bool free = !system.light().period;
    const LightDark ld = {setup.cycle_period, setup.light_hours, setup.light_level};
    std::optional<Closed> c;
    if (first) c = close_orbit(system, guess, period, M, flow_at(tol), *first);
    if (!c && free) {
        const CycleStart start = {guess, period};
        return free_cycle(d, overrides, setup.marker, tol, &start);
    }
    if (!c) return entrained_orbit(d, overrides, ld, tol, &guess);
    Orbit orbit = orbit_of(d, overrides, c->flow, c->period, free ? nullptr : &ld, M, setup.threads);
    if (!(orbit.max_multiplier < 1))
        throw NoCycleError((free ? "the base's free-running limit cycle is not stable"
                                 : "the base's orbit under its light/dark cycle is not stable") +
                           std::string(" (a multiplier of modulus ") + number_text(orbit.max_multiplier) +
                           ")");
    return orbit;
}

// The free-running figures' part. `starts`: the three adjoints' values at
// the cycle's end on a neighbouring cycle (the check's), from which two
// backward cycles at the tolerances close them; `adjoints`: where to leave
// the periodic adjoints.
void free_running_part(const ClockSetup& setup, std::span<const std::size_t> params,
                       const IntegrationTolerances& tol, const Orbit& cycle, Closing closing, Raw& r,
                       const std::vector<Mat>* starts = nullptr, std::vector<Adjoints>* adjoints = nullptr) {
    r.period = cycle.period;
    r.cycle_steps = cycle.steps;
    const Model& m = *cycle.segments.front().model;
    auto interior = [&](double t) { return t < 1e-6 * cycle.period ? cycle.period : t; };
    const double tp = interior(peak_time(cycle, setup.marker)),
                 tq = interior(trough_time(cycle, setup.marker));
    const Vec xp = cycle.state(tp), xq = cycle.state(tq);
    r.peak = output_value(m, xp, setup.marker);
    r.trough = output_value(m, xq, setup.marker);
    // Three adjoints, each solved on its own (on threads of their own): the
    // phase response Z, normalised by Z^T f = 1, and the two that jump by
    // the output's gradient at the peak and at the trough, projected off Z
    // at t = 0 by its start z0 (lambda^T f is constant along the orbit and
    // across those jumps, whose gradients are normal to f at an extreme: one
    // projection a cycle keeps it 0, and what z0 is off Z(0) meets only
    // that 0).
    const Vec z0 = phase_response_start(cycle);
    const Mat cycle_map = projected_cycle_map(cycle, z0);
    const Vec f0 = cycle.velocity(0.0);
    std::vector<AdjointProblem> problems(3);
    for (AdjointProblem& p : problems) {
        p.jumps.resize(1);
        p.cycle_map = cycle_map;
        p.tolerances = tol;
        // A closed orbit's monodromy is its guess's.
        p.min_cycles = closing == Closing::newton ? 2 : 1;
    }
    problems[0].start = z0;
    problems[0].condition = [&cycle](double t, Mat& l) { l.col(0) /= l.col(0).dot(cycle.velocity(t)); };
    problems[1].jumps[0] = {{tp, output_gradient(m, xp, setup.marker)}};
    problems[2].jumps[0] = {{tq, output_gradient(m, xq, setup.marker)}};
    for (std::size_t k = 1; k < 3; ++k)
        problems[k].condition = [&z0, &f0](double t, Mat& l) {
            if (t == 0.0) l.col(0) -= l.col(0).dot(f0) * z0;
        };
    if (starts)
        for (std::size_t k = 0; k < 3; ++k) {
            problems[k].start = (*starts)[k];
            problems[k].loose_steering = false;
        }
    std::vector<Adjoints> adj(3);
    run_parallel(3, std::min<std::size_t>(3, setup.threads),
                 [&](std::size_t k) { adj[k] = periodic_adjoints(cycle, problems[k]); });
    if (adjoints) *adjoints = adj;
    const Mat I = parameter_integrals(cycle, adj, params, setup.threads, 3.0);
    const std::vector<double> gp = output_parameter_derivative(m, xp, setup.marker, params);
    const std::vector<double> gq = output_parameter_derivative(m, xq, setup.marker, params);
    for (std::size_t j = 0; j < params.size(); ++j) {
        const auto c = static_cast<Eigen::Index>(j);
        r.dperiod.push_back(I(0, c) == 0 ? 0.0 : -I(0, c));
        r.dpeak.push_back(I(1, c) + gp[j]);
        r.dtrough.push_back(I(2, c) + gq[j]);
    }
}

// The entrained figure's part. `start`: the adjoint's value at the
// cycle's end on a neighbouring orbit (the check's), from which two
// backward cycles at the tolerances close it; `adjoint`: where to leave
// the periodic adjoint.
void entrained_part(const ClockSetup& setup, std::span<const std::size_t> params,
                    const IntegrationTolerances& tol, const Orbit& orbit, Closing closing, Raw& r,
                    const Mat* start = nullptr, Adjoints* adjoint = nullptr) {
    r.entrained_steps = orbit.steps;
    double ts = peak_time(orbit, setup.marker);
    if (ts < 1e-6 * orbit.period) ts = orbit.period;
    r.phase = std::fmod(ts, orbit.period);
    const Segment& seg = orbit.segment(ts >= orbit.period ? orbit.period * (1 - 1e-12) : ts);
    const Model& m = *seg.model;
    const Vec x = seg.samples.state(std::clamp(ts, seg.t0, seg.t1));
    // The gradient of the marker's rate g' = grad(g) . f: J^T grad(g) plus
    // the change of grad(g) along f (a difference, exactly 0 for an output
    // linear in the states).
    const auto n = x.size();
    const std::vector<double> fv = m.rhs(0.0, span_of(x));
    const Eigen::Map<const Vec> f(fv.data(), n);
    const Vec g0 = output_gradient(m, x, setup.marker);
    const double eps =
        1e-6 * std::max(x.cwiseAbs().maxCoeff(), 1e-12) / std::max(f.cwiseAbs().maxCoeff(), 1e-300);
    const Vec gu = output_gradient(m, x + eps * f, setup.marker),
              gd = output_gradient(m, x - eps * f, setup.marker);
    Vec c = m.jacobian(0.0, span_of(x)).transpose() * g0;
    if (gu != gd) c += (gu - gd) / (2 * eps);
    const double curvature = c.dot(f);
    // The rate's own change with each parameter at fixed state: the
    // gradient times df/dp, plus the output's own dependence where it has one.
    const Vec& grad = g0;
    const Mat F = m.parameter_jacobian(0.0, span_of(x), params);
    const std::vector<double> gp = output_parameter_derivative(m, x, setup.marker, params);
    AdjointProblem p;
    p.jumps = {{{ts, c}}};
    p.tolerances = tol;
    p.min_cycles = closing == Closing::newton ? 2 : 1;
    p.cycle_map = orbit.monodromy.transpose();
    if (start) {
        p.start = *start;
        p.loose_steering = false;
    }
    const Adjoints adj = periodic_adjoints(orbit, p);
    if (adjoint) *adjoint = adj;
    // The check's quadrature coarser too: its error counts in the estimate.
    const Mat I =
        parameter_integrals(orbit, adj, params, setup.threads, closing == Closing::flown ? 3.0 : 1.0);
    Model mp = m;
    for (std::size_t j = 0; j < params.size(); ++j) {
        const auto col = static_cast<Eigen::Index>(j);
        double rate_p = grad.dot(F.col(col));
        if (gp[j] != 0.0) { // the output reads the parameter: difference its rate too
            const std::size_t k = params[j];
            const double v = mp.parameter_values()[k - 1], h = 1e-6 * std::fabs(v);
            mp.set_parameter(k, v + h);
            const double up = output_rate(mp, x, setup.marker);
            mp.set_parameter(k, v - h);
            const double down = output_rate(mp, x, setup.marker);
            mp.set_parameter(k, v);
            rate_p = (up - down) / (2 * h);
        }
        const double num = I(0, col) + rate_p;
        r.dphase.push_back(num == 0.0 ? 0.0 : -num / curvature);
    }
}

// The tight computation and the check, in two chains that run at once,
// the free-running cycle's and the entrained orbit's: the settling run;
// the check's cycle flown from its end with its monodromy, cut in pieces
// over half the threads; then the tight orbit closed with that monodromy
// for its chord and the check's flown cycle, each with its adjoints, the
// samples and the parameter integrals over its share of the threads.
void compute(const Description& d, std::span<const Override> overrides, const ClockSetup& setup,
             std::span<const std::size_t> params, Raw& tight, Raw& check) {
    const std::size_t cores =
        setup.threads ? setup.threads : std::max(1u, std::thread::hardware_concurrency());
    const LightDark ld = {setup.cycle_period, setup.light_hours, setup.light_level};
    const std::size_t half = std::max<std::size_t>(1, cores / 2);
    // The tight parts take the longest: most of the threads go to them.
    ClockSetup big = setup, small = setup;
    big.threads = std::max<std::size_t>(1, cores / 2);
    small.threads = std::max<std::size_t>(1, cores / 4);
    // The free-running chain and the entrained one, each on its own from its
    // settling run on: neither waits for the other's.
    // The tight chord's first flow, the guess's cycle at the tight
    // tolerances, needs no monodromy: it runs beside the check's cycle (on
    // a copy of the system), unset where it fails.
    auto flown_and_first = [&](System& system, const Vec& guess, double period, FlowResult& flown,
                               std::optional<FlowResult>& first) {
        auto first_flow = [&](System& s) {
            try {
                first = cycle_flow(s, guess, period, flow_at(setup.tolerances), true);
            } catch (const SolverError&) {}
        };
        const std::unique_ptr<System> copy = system.clone();
        if (!copy) {
            flown = cycle_in_pieces(system, guess, period, setup.check, half);
            return first_flow(system);
        }
        run_parallel(2, half, [&](std::size_t k) {
            if (k == 0)
                flown =
                    cycle_in_pieces(system, guess, period, setup.check, std::max<std::size_t>(1, half - 1));
            else
                first_flow(*copy);
        });
    };
    // The free-running chain and the entrained one, each on its own from its
    // settling run on: neither waits for the other's.
    run_parallel(2, cores, [&](std::size_t chain) {
        if (chain == 0) {
            const CycleStart guess = settle_free(d, overrides, setup.marker, setup.settle_cycles);
            ModelSystem dark(d, overrides);
            FlowResult flown;
            std::optional<FlowResult> first;
            flown_and_first(dark, guess.state, guess.period, flown, first);
            // As in the entrained chain: the check's part beside the closing,
            // its adjoints the tight ones' starts.
            Orbit closed;
            std::vector<Adjoints> near;
            run_parallel(2, half, [&](std::size_t k) {
                if (k == 0)
                    closed = closed_orbit(d, overrides, big, dark, guess.state, guess.period, flown.monodromy,
                                          first);
                else
                    free_running_part(
                        small, params, setup.check,
                        orbit_of(d, overrides, flown, guess.period, nullptr, flown.monodromy, small.threads),
                        Closing::flown, check, nullptr, &near);
            });
            std::vector<Mat> starts;
            for (const Adjoints& a : near) starts.push_back(a.lambda.back());
            free_running_part(big, params, setup.tolerances, closed, Closing::newton, tight, &starts);
        } else {
            const Vec guess = settle_entrained(d, overrides, ld, setup.settle_cycles);
            ModelSystem cycle = cycle_system(d, overrides, ld);
            FlowResult flown;
            std::optional<FlowResult> first;
            flown_and_first(cycle, guess, ld.period, flown, first);
            // The check's part whole beside the tight orbit's closing; its
            // periodic adjoint then starts the tight one's.
            Orbit closed;
            Adjoints near;
            run_parallel(2, half, [&](std::size_t k) {
                if (k == 0)
                    closed = closed_orbit(d, overrides, big, cycle, guess, ld.period, flown.monodromy, first);
                else
                    entrained_part(
                        small, params, setup.check,
                        orbit_of(d, overrides, flown, ld.period, &ld, flown.monodromy, small.threads),
                        Closing::flown, check, nullptr, &near);
            });
            const Mat start = near.lambda.back();
            entrained_part(big, params, setup.tolerances, closed, Closing::newton, tight, &start);
        }
    });
}

// The error: the difference of the two computations, plus what the tight
// one's adjoints may still be off their periodic solution (100 times its
// relative tolerance, where their backward cycles stop) of the size of
// the terms the derivative sums (`sizes`; unset: the derivative's own).
FigureDerivatives figure(double value, const std::vector<double>& tight, const std::vector<double>& check,
                         double reltol, const std::vector<double>& sizes = {}) {
    FigureDerivatives f;
    f.value = value;
    f.derivative = tight;
    for (std::size_t j = 0; j < tight.size(); ++j)
        f.error.push_back(std::fabs(tight[j] - check[j]) +
                          100 * reltol * (sizes.empty() ? std::fabs(tight[j]) : sizes[j]));
    return f;
}

// The sizes of the two terms of the amplitude's derivative, the peak's and
// the trough's: where they nearly cancel, their adjoints' error is the
// derivative's.
std::vector<double> amplitude_terms(const Raw& r) {
    std::vector<double> out;
    const double s = r.peak + r.trough;
    for (std::size_t j = 0; j < r.dpeak.size(); ++j)
        out.push_back(2 * (std::fabs(r.trough * r.dpeak[j]) + std::fabs(r.peak * r.dtrough[j])) / (s * s));
    return out;
}

std::vector<double> amplitude_derivative(const Raw& r) {
    std::vector<double> out;
    const double s = r.peak + r.trough;
    for (std::size_t j = 0; j < r.dpeak.size(); ++j) {
        const double d = 2 * (r.trough * r.dpeak[j] - r.peak * r.dtrough[j]) / (s * s);
        out.push_back(r.dpeak[j] == 0.0 && r.dtrough[j] == 0.0 ? 0.0 : d);
    }
    return out;
}

} // namespace

ClockSensitivity clock_sensitivity(const Description& description, std::span<const Override> overrides,
                                   const ClockSetup& setup) {
    std::vector<std::size_t> params = setup.parameters;
    if (params.empty())
        for (std::size_t k = 1; k <= description.parameters.size(); ++k) params.push_back(k);
    Raw tight, check;
    compute(description, overrides, setup, params, tight, check);
    ClockSensitivity out;
    out.parameters = params;
    out.period = figure(tight.period, tight.dperiod, check.dperiod, setup.tolerances.reltol);
    out.phase = figure(tight.phase, tight.dphase, check.dphase, setup.tolerances.reltol);
    out.amplitude =
        figure((tight.peak - tight.trough) / (tight.peak + tight.trough), amplitude_derivative(tight),
               amplitude_derivative(check), setup.tolerances.reltol, amplitude_terms(tight));
    out.peak = tight.peak;
    out.trough = tight.trough;
    out.cycle_steps = tight.cycle_steps;
    out.entrained_steps = tight.entrained_steps;
    return out;
}

double LightResponse::at(double time) const {
    const double u = std::fmod(std::fmod(time + peak, period) + period, period);
    const Segment& s = cycle.segment(u);
    const Vec x = cycle.state(u);
    return z.at(u).col(0).dot(s.model->light_jacobian(0.0, span_of(x)));
}

LightResponse light_response(const Description& description, std::span<const Override> overrides,
                             std::size_t marker, const IntegrationTolerances& tolerances) {
    LightResponse r;
    r.cycle = free_cycle(description, overrides, marker, tolerances);
    r.period = r.cycle.period;
    r.peak = peak_time(r.cycle, marker);
    r.z = phase_response(r.cycle, tolerances);
    std::vector<double> t;
    for (std::size_t i = 0; i < r.z.t.size(); ++i)
        if (i == 0 || r.z.t[i] != r.z.t[i - 1])
            t.push_back(std::fmod(r.z.t[i] - r.peak + r.period, r.period));
    std::sort(t.begin(), t.end());
    for (double u : t) {
        r.t.push_back(u);
        r.response.push_back(r.at(u));
    }
    return r;
}

} // namespace vess::orbit
