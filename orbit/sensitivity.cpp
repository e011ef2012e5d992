#include "orbit/sensitivity.hpp"

#include <algorithm>
#include <cmath>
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

// Times of the local maxima of output k over the samples (refined).
std::vector<double> peaks_of(const Segment& s, std::size_t k) {
    std::vector<double> g;
    for (const Vec& x : s.samples.x) g.push_back(output_value(*s.model, x, k));
    std::vector<double> out;
    for (std::size_t i = 1; i + 1 < g.size(); ++i)
        if (g[i] > g[i - 1] && g[i] >= g[i + 1]) out.push_back(refine_extreme(s, i, k));
    return out;
}

// The cycle of `cycle_steps` segments' flow from x0 over [0, period].
Vec flow_cycle(const Model& light, const Model& dark, double period, double light_hours, const Vec& x0,
               const IntegrationTolerances& tol, std::vector<Segment>* keep) {
    Samples a = integrate(light, 0.0, light_hours, span_of(x0), tol);
    Samples b = integrate(dark, light_hours, period, span_of(a.x.back()), tol);
    Vec end = b.x.back();
    if (keep) {
        keep->clear();
        keep->push_back({nullptr, std::move(a), 0.0, light_hours});
        keep->push_back({nullptr, std::move(b), light_hours, period});
    }
    return end;
}

// The settling run from the initial state in darkness: a state near the
// cycle at the marker's peak and the period peak to peak. NoCycleError
// when the swing of the marker does not keep its size.
CycleStart settle_on_cycle(const std::shared_ptr<const Model>& model, std::size_t marker,
                           const IntegrationTolerances& tolerances, double settle_cycles) {
    const IntegrationTolerances loose = {std::max(tolerances.reltol, 1e-8),
                                         std::max(tolerances.abstol, 1e-10)};
    const std::vector<double>& x0 = model->initial_states();
    const double guess = 24;
    const double T = settle_cycles * guess;
    Segment s{model, integrate(*model, 0.0, T, x0, loose), 0.0, T};
    const std::vector<double> peaks = peaks_of(s, marker);
    auto swing = [&](double from, double to) {
        double lo = INFINITY, hi = -INFINITY;
        for (std::size_t i = 0; i < s.samples.t.size(); ++i)
            if (s.samples.t[i] >= from && s.samples.t[i] <= to) {
                const double v = output_value(*model, s.samples.x[i], marker);
                lo = std::min(lo, v), hi = std::max(hi, v);
            }
        return hi - lo;
    };
    const double late = swing(T - 2 * guess, T), earlier = swing(T - 4 * guess, T - 2 * guess);
    const double level = std::fabs(output_value(*model, s.samples.x.back(), marker));
    if (peaks.size() < 3 || !(late > 1e-6 * std::max(level, 1e-12)) || late < (1 - 1e-4) * earlier)
        throw NoCycleError(
            "the base has no free-running limit cycle in constant darkness (its rhythm settles: "
            "the swing of " +
            model->output_names()[marker - 1] + " over the last " +
            std::to_string(static_cast<int>(2 * guess)) + " h of " + std::to_string(static_cast<int>(T)) +
            " h is " + number_text(late) + ")");
    return {s.samples.state(peaks[peaks.size() - 2]), peaks.back() - peaks[peaks.size() - 2]};
}

} // namespace

double peak_time(const Orbit& orbit, std::size_t marker) { return extreme_time(orbit, marker, true); }
double trough_time(const Orbit& orbit, std::size_t marker) { return extreme_time(orbit, marker, false); }

Orbit free_cycle(const Model& dark, std::size_t marker, const IntegrationTolerances& tolerances,
                 double settle_cycles, const CycleStart* start) {
    auto model = std::make_shared<const Model>(dark);
    double period = 0;
    Vec x;
    if (start) {
        x = start->state;
        period = start->period;
    } else {
        const auto settled = settle_on_cycle(model, marker, tolerances, settle_cycles);
        x = settled.state;
        period = settled.period;
    }
    // Refine on the tight tolerances until a cycle changes the period by
    // less than 1e-10 of it (the cycle attracts at its largest nontrivial
    // multiplier).
    for (int it = 0; it < 40; ++it) {
        Segment c{model, integrate(*model, 0.0, 1.3 * period, span_of(x), tolerances), 0.0, 1.3 * period};
        const std::vector<double> p = peaks_of(c, marker);
        double next = kNaN;
        for (double t : p)
            if (t > 0.7 * period) {
                next = t;
                break;
            }
        if (!std::isfinite(next)) throw NoCycleError("the base's free-running rhythm loses its peak");
        const double change = std::fabs(next - period);
        period = next;
        const Vec y = c.samples.state(next);
        const double moved = (y - x).cwiseAbs().maxCoeff() / std::max(x.cwiseAbs().maxCoeff(), 1e-300);
        x = y;
        if (change < 1e-10 * period && moved < 1e-9) {
            Orbit o;
            o.period = period;
            c.t1 = period;
            c.samples.trim(period);
            add_jacobians(c.samples, *model);
            o.steps = static_cast<std::size_t>(
                std::count_if(c.samples.t.begin(), c.samples.t.end(), [&](double t) { return t <= period; }));
            o.segments.push_back(std::move(c));
            return o;
        }
    }
    throw NoCycleError("the base's free-running rhythm does not settle on a limit cycle");
}

Orbit entrained_orbit(const Model& light, const Model& dark, double period, double light_hours,
                      const IntegrationTolerances& tolerances, double settle_cycles, const Vec* start) {
    auto lm = std::make_shared<const Model>(light);
    auto dm = std::make_shared<const Model>(dark);
    const IntegrationTolerances loose = {std::max(tolerances.reltol, 1e-8),
                                         std::max(tolerances.abstol, 1e-10)};
    Vec x = start ? *start
                  : Vec(Eigen::Map<const Vec>(lm->initial_states().data(),
                                              static_cast<Eigen::Index>(lm->states())));
    for (int c = 0; !start && c < static_cast<int>(settle_cycles); ++c)
        x = flow_cycle(*lm, *dm, period, light_hours, x, loose, nullptr);
    std::vector<Segment> segments;
    for (int it = 0; it < 60; ++it) {
        const Vec y = flow_cycle(*lm, *dm, period, light_hours, x, tolerances, &segments);
        const double moved = (y - x).cwiseAbs().maxCoeff() / std::max(x.cwiseAbs().maxCoeff(), 1e-300);
        x = y;
        if (moved < 1e-10) {
            Orbit o;
            o.period = period;
            segments[0].model = lm;
            segments[1].model = dm;
            add_jacobians(segments[0].samples, *lm);
            add_jacobians(segments[1].samples, *dm);
            o.steps = segments[0].samples.t.size() + segments[1].samples.t.size() - 2;
            o.segments = std::move(segments);
            return o;
        }
    }
    throw NoCycleError(
        "the base does not entrain to its light/dark cycle (no fixed point of the map over one "
        "cycle after " +
        std::to_string(static_cast<int>(settle_cycles) + 60) + " cycles)");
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
    // Where the second computation starts: the orbits' states and the
    // adjoints at t = 0.
    CycleStart cycle_start;
    Vec entrained_start;
    Mat free_lambda, forced_lambda;
};

void free_running_part(const Description& d, std::span<const Override> overrides, const ClockSetup& setup,
                       std::span<const std::size_t> params, const IntegrationTolerances& tol, const Raw* seed,
                       Raw& r) {
    Model dark(d, overrides, nullptr);
    dark.set_constant_light(0.0);
    const Orbit cycle =
        free_cycle(dark, setup.marker, tol, setup.settle_cycles, seed ? &seed->cycle_start : nullptr);
    r.cycle_start = {cycle.state(0.0), cycle.period};
    r.period = cycle.period;
    r.cycle_steps = cycle.steps;
    const Model& m = *cycle.segments.front().model;
    auto interior = [&](double t) { return t < 1e-6 * cycle.period ? cycle.period : t; };
    const double tp = interior(peak_time(cycle, setup.marker)),
                 tq = interior(trough_time(cycle, setup.marker));
    const Vec xp = cycle.state(tp), xq = cycle.state(tq);
    r.peak = output_value(m, xp, setup.marker);
    r.trough = output_value(m, xq, setup.marker);
    AdjointProblem p;
    p.jumps = {
        {}, {{tp, output_gradient(m, xp, setup.marker)}}, {{tq, output_gradient(m, xq, setup.marker)}}};
    const Vec f0 = cycle.velocity(0.0);
    p.start = seed ? seed->free_lambda : Mat(f0 / f0.squaredNorm());
    p.tolerances = tol;
    p.condition = [&cycle](double t, Mat& l) {
        const Vec f = cycle.velocity(t);
        l.col(0) /= l.col(0).dot(f);
        for (Eigen::Index j = 1; j < l.cols(); ++j) l.col(j) -= l.col(j).dot(f) * l.col(0);
    };
    const Adjoints adj = periodic_adjoints(cycle, p);
    r.free_lambda = adj.lambda.front();
    const Mat I = parameter_integrals(cycle, adj, params, setup.threads);
    const std::vector<double> gp = output_parameter_derivative(m, xp, setup.marker, params);
    const std::vector<double> gq = output_parameter_derivative(m, xq, setup.marker, params);
    for (std::size_t j = 0; j < params.size(); ++j) {
        const auto c = static_cast<Eigen::Index>(j);
        r.dperiod.push_back(I(0, c) == 0 ? 0.0 : -I(0, c));
        r.dpeak.push_back(I(1, c) + gp[j]);
        r.dtrough.push_back(I(2, c) + gq[j]);
    }
}

void entrained_part(const Description& d, std::span<const Override> overrides, const ClockSetup& setup,
                    std::span<const std::size_t> params, const IntegrationTolerances& tol, const Raw* seed,
                    Raw& r) {
    Model light(d, overrides, nullptr), dark(d, overrides, nullptr);
    light.set_constant_light(setup.light_level);
    dark.set_constant_light(0.0);
    const Orbit orbit = entrained_orbit(light, dark, setup.cycle_period, setup.light_hours, tol,
                                        setup.settle_cycles, seed ? &seed->entrained_start : nullptr);
    r.entrained_start = orbit.state(0.0);
    r.entrained_steps = orbit.steps;
    double ts = peak_time(orbit, setup.marker);
    if (ts < 1e-6 * orbit.period) ts = orbit.period;
    r.phase = std::fmod(ts, orbit.period);
    const Segment& seg = orbit.segment(ts >= orbit.period ? orbit.period * (1 - 1e-12) : ts);
    const Model& m = *seg.model;
    const Vec x = seg.samples.state(std::clamp(ts, seg.t0, seg.t1));
    // The gradient of the marker's rate, by central differences in each state.
    const auto n = x.size();
    Vec c(n);
    for (Eigen::Index i = 0; i < n; ++i) {
        const double h = 1e-5 * std::max(std::fabs(x(i)), 1e-6);
        Vec up = x, down = x;
        up(i) += h, down(i) -= h;
        c(i) = (output_rate(m, up, setup.marker) - output_rate(m, down, setup.marker)) / (2 * h);
    }
    const std::vector<double> f = m.rhs(0.0, span_of(x));
    const double curvature = c.dot(Eigen::Map<const Vec>(f.data(), n));
    // The rate's own change with each parameter at fixed state: the
    // gradient times df/dp, plus the output's own dependence where it has one.
    const Vec grad = output_gradient(m, x, setup.marker);
    const Mat F = m.parameter_jacobian(0.0, span_of(x), params);
    const std::vector<double> gp = output_parameter_derivative(m, x, setup.marker, params);
    AdjointProblem p;
    p.jumps = {{{ts, c}}};
    p.tolerances = tol;
    if (seed) p.start = seed->forced_lambda;
    const Adjoints adj = periodic_adjoints(orbit, p);
    r.forced_lambda = adj.lambda.front();
    const Mat I = parameter_integrals(orbit, adj, params, setup.threads);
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

Raw compute(const Description& d, std::span<const Override> overrides, const ClockSetup& setup,
            std::span<const std::size_t> params, const IntegrationTolerances& tol, const Raw* seed) {
    Raw r, e;
    // The two orbits are independent: on two threads unless asked for one.
    if (setup.threads == 1) {
        free_running_part(d, overrides, setup, params, tol, seed, r);
        entrained_part(d, overrides, setup, params, tol, seed, r);
        return r;
    }
    std::exception_ptr failed;
    std::thread other([&] {
        try {
            entrained_part(d, overrides, setup, params, tol, seed, e);
        } catch (...) {
            failed = std::current_exception();
        }
    });
    try {
        free_running_part(d, overrides, setup, params, tol, seed, r);
    } catch (...) {
        other.join();
        throw;
    }
    other.join();
    if (failed) std::rethrow_exception(failed);
    r.phase = e.phase;
    r.dphase = std::move(e.dphase);
    r.entrained_steps = e.entrained_steps;
    r.entrained_start = std::move(e.entrained_start);
    r.forced_lambda = std::move(e.forced_lambda);
    return r;
}

// The error: the difference of the two computations, plus what the tight
// one's adjoints may still be off their periodic solution (100 times its
// relative tolerance, where their backward cycles stop).
FigureDerivatives figure(double value, const std::vector<double>& tight, const std::vector<double>& check,
                         double reltol) {
    FigureDerivatives f;
    f.value = value;
    f.derivative = tight;
    for (std::size_t j = 0; j < tight.size(); ++j)
        f.error.push_back(std::fabs(tight[j] - check[j]) + 100 * reltol * std::fabs(tight[j]));
    return f;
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
    const Raw tight = compute(description, overrides, setup, params, setup.tolerances, nullptr);
    const Raw check = compute(description, overrides, setup, params, setup.check, &tight);
    ClockSensitivity out;
    out.parameters = params;
    out.period = figure(tight.period, tight.dperiod, check.dperiod, setup.tolerances.reltol);
    out.phase = figure(tight.phase, tight.dphase, check.dphase, setup.tolerances.reltol);
    out.amplitude = figure((tight.peak - tight.trough) / (tight.peak + tight.trough),
                           amplitude_derivative(tight), amplitude_derivative(check), setup.tolerances.reltol);
    out.peak = tight.peak;
    out.trough = tight.trough;
    out.cycle_steps = tight.cycle_steps;
    out.entrained_steps = tight.entrained_steps;
    return out;
}

double LightResponse::at(double time) const {
    const Segment& s = cycle.segment(time);
    const Vec x = cycle.state(time);
    const Mat zt = z.at(std::fmod(std::fmod(time, period) + period, period));
    return zt.col(0).dot(s.model->light_jacobian(0.0, span_of(x)));
}

LightResponse light_response(const Description& description, std::span<const Override> overrides,
                             std::size_t marker, const IntegrationTolerances& tolerances) {
    Model dark(description, overrides, nullptr);
    dark.set_constant_light(0.0);
    LightResponse r;
    r.cycle = free_cycle(dark, marker, tolerances);
    r.period = r.cycle.period;
    r.z = phase_response(r.cycle, tolerances);
    for (std::size_t i = 0; i < r.z.t.size(); ++i) {
        if (i > 0 && r.z.t[i] == r.z.t[i - 1]) continue;
        r.t.push_back(r.z.t[i]);
        r.response.push_back(r.at(r.z.t[i]));
    }
    return r;
}

} // namespace vess::orbit
