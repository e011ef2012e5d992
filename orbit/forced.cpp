// Forced orbits: fixed points of the map over n light cycles, by Newton on
// P^n(x) - x with the map's monodromy from the variational equations, the
// light's switches breakpoints of every flow (the flow steps onto them).
#include "orbit/forced.hpp"

#include "orbit/detail/common.hpp"
#include "orbit/detail/continuation.hpp"

#include <algorithm>
#include <cmath>

namespace vess::orbit {

namespace {

void require_cycle(const System& system) {
    const Lighting& l = system.light();
    if (!l.period || !(*l.period > 0) || l.level == 0.0 || l.light_fraction <= 0 || l.light_fraction >= 1)
        throw InputError("forced orbits need a light/dark cycle (a period, a level that is not 0 and a light "
                         "fraction inside (0, 1))");
}

// The map over n cycles from lights-on, piece by piece (light, dark) so
// that the derivative in the cycle's period can be assembled: each switch
// moves with T, the jump of f there carried to the end.
struct Map {
    System& system;
    std::size_t n = 1;
    FlowOptions flow;
    bool keep = true;
    // From the last evaluation with derivatives.
    Mat monodromy;
    std::vector<double> time;
    std::vector<Vec> states;
    double jacobian_scale = 1; // the variational flows' tolerances over the plain ones'

    // x_end = P^n(x0); with M: the monodromy; with dT: dP/dT (the light
    // fraction held); with dq: dP/dq for parameter q.
    Vec apply(const Vec& x0, Mat* M, Vec* dT, std::optional<std::size_t> q, Vec* dq) {
        const Lighting& l = system.light();
        const double T = *l.period, L = l.light_length();
        const Eigen::Index N = x0.size();
        FlowOptions o = flow;
        o.monodromy = M != nullptr || dT != nullptr || dq != nullptr;
        if (o.monodromy) {
            o.reltol *= jacobian_scale;
            o.abstol *= jacobian_scale;
        }
        o.keep_trajectory = keep && o.monodromy;
        o.parameters.clear();
        if (q && dq) o.parameters = {*q};
        Vec x = x0;
        Mat Mt = Mat::Identity(N, N);
        Vec sT = Vec::Zero(N), sq = Vec::Zero(N);
        if (o.monodromy) {
            time.assign(1, 0.0);
            states.assign(1, x0);
        }
        Vec fa, fb;
        for (std::size_t c = 0; c < n; ++c) {
            const double k = static_cast<double>(c);
            const double starts[2] = {k * T, k * T + L};
            const double ends[2] = {k * T + L, (k + 1) * T};
            // d(switch time)/dT of each piece's end: (k + fraction), (k + 1).
            const double moves[2] = {k + l.light_fraction, k + 1};
            for (int piece = 0; piece < 2; ++piece) {
                const FlowResult r = system.flow(starts[piece], ends[piece], x, o);
                x = r.x;
                if (o.monodromy) {
                    Mt = r.monodromy * Mt;
                    sT = r.monodromy * sT;
                    if (!o.parameters.empty()) sq = r.monodromy * sq + r.parameter_sensitivity;
                    // The switch at the piece's end, moved later by
                    // moves * dT: the old side's f for that long instead of
                    // the new side's (the end of the last piece: f alone).
                    const double s = ends[piece];
                    system.rhs(std::nextafter(s, -INFINITY), x, fa);
                    const bool last = c + 1 == n && piece == 1;
                    if (last)
                        fb.setZero(N);
                    else
                        system.rhs(s, x, fb);
                    sT += (fa - fb) * moves[piece];
                    for (std::size_t j = 1; j < r.time.size(); ++j) {
                        time.push_back(r.time[j]);
                        states.push_back(r.states[j]);
                    }
                } else if (!o.parameters.empty()) {
                    sq = r.parameter_sensitivity;
                }
            }
        }
        if (M) *M = Mt;
        if (o.monodromy) monodromy = Mt;
        if (dT) *dT = sT;
        if (dq) *dq = sq;
        return x;
    }
};

FlowOptions flow_options(const ForcedOptions& f) {
    FlowOptions o;
    o.reltol = f.reltol;
    o.abstol = f.abstol;
    o.error_control = f.error_control;
    o.cancel = f.cancel;
    return o;
}

// The peak of `values` at `time` by a parabola through the largest sample
// and its neighbours.
double peak_time(const std::vector<double>& time, const std::vector<double>& values, double t0, double t1) {
    std::size_t best = time.size();
    for (std::size_t k = 0; k < time.size(); ++k)
        if (time[k] >= t0 && time[k] < t1 && (best == time.size() || values[k] > values[best])) best = k;
    if (best == time.size()) return kNaN;
    if (best == 0 || best + 1 >= time.size()) return time[best];
    const double x0 = time[best - 1], x1 = time[best], x2 = time[best + 1];
    const double y0 = values[best - 1], y1 = values[best], y2 = values[best + 1];
    const double d = (x0 - x1) * (x0 - x2) * (x1 - x2);
    const double a = (x2 * (y1 - y0) + x1 * (y0 - y2) + x0 * (y2 - y1)) / d;
    const double b = (x2 * x2 * (y0 - y1) + x1 * x1 * (y2 - y0) + x0 * x0 * (y1 - y2)) / d;
    if (!(a < 0)) return x1;
    const double t = -b / (2 * a);
    return std::clamp(t, x0, x2);
}

void fill_figures(System& system, ForcedOrbit& f, const ForcedOptions& options) {
    f.multipliers = detail::eigenvalues(f.monodromy, true);
    f.max_multiplier = std::abs(f.multipliers.front());
    f.stable = f.max_multiplier < 1;
    f.outputs = detail::reported_outputs(system, options.outputs);
    if (f.states.empty()) return;
    detail::output_range(system, f.outputs, f.time, f.states, f.output_min, f.output_max);
    const std::size_t k = options.phase_output ? options.phase_output : f.outputs.front();
    std::vector<double> v(f.states.size());
    Vec out;
    for (std::size_t r = 0; r < f.states.size(); ++r) {
        system.outputs(f.time[r], f.states[r], out);
        v[r] = out[static_cast<Eigen::Index>(k - 1)];
    }
    f.phase = peak_time(f.time, v, 0.0, f.period);
    // Rhythm cycles: per state, the upward crossings of its mean over the
    // orbit (closed: the end joins the start); the median over the states
    // that swing, so that a state the light itself drives up and down at
    // each switch does not count light cycles as rhythm cycles.
    std::vector<std::size_t> counts;
    const Eigen::Index N = f.state.size();
    for (Eigen::Index i = 0; i < N; ++i) {
        double sum = 0, lo_i = INFINITY, hi_i = -INFINITY;
        for (std::size_t r = 1; r < f.states.size(); ++r) {
            sum += 0.5 * (f.states[r][i] + f.states[r - 1][i]) * (f.time[r] - f.time[r - 1]);
            lo_i = std::min(lo_i, f.states[r][i]);
            hi_i = std::max(hi_i, f.states[r][i]);
        }
        const double mean = sum / (f.time.back() - f.time.front());
        if (!(hi_i - lo_i > 1e-6 * std::max(std::abs(mean), 1e-12))) continue;
        std::size_t c = 0;
        for (std::size_t r = 1; r < f.states.size(); ++r)
            if (f.states[r - 1][i] < mean && f.states[r][i] >= mean) ++c;
        counts.push_back(c);
    }
    if (!counts.empty()) {
        std::nth_element(counts.begin(), counts.begin() + static_cast<std::ptrdiff_t>(counts.size() / 2),
                         counts.end());
        f.rhythm_cycles = counts[counts.size() / 2];
    }
}

} // namespace

namespace {

// Chord Newton on x = map(x): M - I factored at the start and refactored
// only when the steps stop shrinking fast; the residuals from plain flows
// (each a fraction of a variational one), a step halved while the map
// cannot be run from the new point or its residual grows (far from the
// fixed point a full step can leave the states' meaningful range). The
// residuals and the steps all come from the same plain map, so the
// solver's noise cannot make a converged point look like a failed step.
// Where there is no fixed point near the guess (a rhythm that slips) the
// iteration gives up early: four steps in a row that leave the residual
// above 0.9 times its last value, or a fresh Jacobian whose step finds no
// descent. Returns whether it converged; `x` ends at the last iterate.
bool chord_newton(Map& map, Vec& x, const ForcedOptions& options, std::size_t& it) {
    const Eigen::Index N = x.size();
    Mat M;
    map.apply(x, &M, nullptr, std::nullopt, nullptr);
    Eigen::PartialPivLU<Mat> lu(M - Mat::Identity(N, N));
    bool fresh = true; // the factors are of M at x
    Vec px = map.apply(x, nullptr, nullptr, std::nullopt, nullptr);
    std::size_t stalled = 0;
    double last = INFINITY;
    auto refresh = [&] {
        map.apply(x, &M, nullptr, std::nullopt, nullptr);
        lu.compute(M - Mat::Identity(N, N));
        fresh = true;
        last = INFINITY;
    };
    for (it = 0; it < options.max_iterations; ++it) {
        const Vec dx = lu.solve(x - px);
        if (!dx.allFinite()) return false;
        const double residual = (px - x).norm();
        const double size = dx.lpNorm<Eigen::Infinity>() / (1 + x.lpNorm<Eigen::Infinity>());
        if (size < options.tolerance) {
            // At the fixed point to the solver's noise: no line search on it.
            x += dx;
            ++it;
            return true;
        }
        double lambda = 1.0;
        Vec xn, pn;
        for (; lambda > 0.05; lambda /= 2) {
            xn = x + lambda * dx;
            try {
                pn = map.apply(xn, nullptr, nullptr, std::nullopt, nullptr);
            } catch (const SolverError&) {
                continue;
            }
            if (pn.allFinite() && (pn - xn).norm() < (lambda == 1.0 ? 2.0 : 1.0) * residual) break;
        }
        if (!(lambda > 0.05)) {
            if (fresh) return false;
            refresh(); // a stale chord: the Jacobian at x, and the step again
            continue;
        }
        x = xn;
        px = pn;
        stalled = (pn - xn).norm() > 0.9 * residual ? stalled + 1 : 0;
        if (stalled >= 4) return false;
        if (lambda < 1.0 || size > 0.3 * last) {
            refresh();
        } else {
            fresh = false;
            last = size;
        }
    }
    return false;
}

} // namespace

ForcedOrbit find_forced_orbit(System& system, const Vec& guess, const ForcedOptions& options) {
    require_cycle(system);
    if (options.cycles < 1 || options.cycles > 4) throw InputError("the map is over 1 to 4 light cycles");
    Map map{system, options.cycles, flow_options(options), true, {}, {}, {}};
    Vec x = guess;
    std::size_t it = 0;
    if (!chord_newton(map, x, options, it))
        throw SolverError("Newton on the map over " + std::to_string(options.cycles) +
                          " light cycle(s) did not converge: no fixed point near the start (not entrained)");
    // The multipliers and the orbit from one variational flow at the fixed point.
    Mat M;
    map.apply(x, &M, nullptr, std::nullopt, nullptr);
    ForcedOrbit f;
    f.period = *system.light().period;
    f.cycles = options.cycles;
    f.state = x;
    f.monodromy = M;
    f.iterations = it;
    f.time = map.time;
    f.states = map.states;
    fill_figures(system, f, options);
    if (!options.keep_trajectory) {
        f.time.clear();
        f.states.clear();
    }
    return f;
}

Mat forced_sensitivity(System& system, const ForcedOrbit& orbit, const std::vector<std::size_t>& parameters,
                       const ForcedOptions& options) {
    require_cycle(system);
    Map map{system, orbit.cycles, flow_options(options), false, {}, {}, {}};
    const Eigen::Index N = orbit.state.size();
    Mat S(N, static_cast<Eigen::Index>(parameters.size()));
    for (std::size_t k = 0; k < parameters.size(); ++k) {
        Vec d;
        if (system.period_index() == parameters[k])
            map.apply(orbit.state, nullptr, &d, std::nullopt, nullptr);
        else
            map.apply(orbit.state, nullptr, nullptr, parameters[k], &d);
        S.col(static_cast<Eigen::Index>(k)) = d;
    }
    return S;
}

namespace {

// The largest multiplier's modulus reaching 1 (labelled by the kind of
// multiplier), the fold, and further PD and NS crossings.
void set_forced_tests(detail::Problem& pr, Eigen::Index N) {
    pr.test_labels = {Label::none, Label::LP, Label::PD, Label::NS};
    pr.tests = [N](const BranchPoint& b, const Vec& v) {
        double pd = 1;
        for (const auto& l : b.multipliers)
            if (std::abs(l.imag()) <= 1e-10 * std::max(1.0, std::abs(l))) pd *= l.real() + 1.0;
        const double ns = detail::pair_product(b.multipliers, [](auto l) { return std::norm(l) - 1.0; });
        return std::vector<double>{b.max_multiplier - 1.0, v[N], pd, ns};
    };
    pr.validate = [](BranchPoint& pt) { return detail::critical_multiplier(pt, false); };
    pr.branch_points = true;
    pr.crossing = [](std::size_t k, const BranchPoint& a, const BranchPoint& b) {
        return k < 2 || detail::outside_unit_circle(a.multipliers, false) !=
                            detail::outside_unit_circle(b.multipliers, false);
    };
}

Branch forced_branch(System& system, const ForcedOrbit& start, const ContinuationOptions& options,
                     const ForcedOptions& forced, bool stop_when_unstable) {
    const std::size_t q = system.parameter_index(options.parameter);
    const bool in_T = system.period_index() == q;
    const Eigen::Index N = start.state.size();
    ForcedOptions fo = forced;
    fo.cycles = start.cycles;
    Map map{system, start.cycles, flow_options(fo), true, {}, {}, {}};
    if (fo.jacobian_reltol > 0 && fo.reltol > 0)
        map.jacobian_scale = std::max(1.0, fo.jacobian_reltol / fo.reltol);
    map.flow.cancel = options.cancel;
    const auto outputs =
        detail::reported_outputs(system, options.outputs.empty() ? forced.outputs : options.outputs);
    fo.outputs = outputs;

    detail::Problem pr;
    pr.coarse_jacobian = map.jacobian_scale > 1;
    const double coarse_scale = map.jacobian_scale;
    pr.precise = [&map, coarse_scale](bool on) { map.jacobian_scale = on ? 1.0 : coarse_scale; };
    pr.evaluate = [&](const Vec& z, Vec& G, Mat* DG) {
        if (!(z[N] > 0)) throw SolverError(options.parameter + " became " + number_text(z[N]));
        system.set_parameter(q, z[N]);
        const Vec x = z.head(N);
        Vec d;
        Mat M;
        const Vec px =
            DG ? (in_T ? map.apply(x, &M, &d, std::nullopt, nullptr) : map.apply(x, &M, nullptr, q, &d))
               : map.apply(x, nullptr, nullptr, std::nullopt, nullptr);
        G = px - x;
        if (DG) {
            DG->resize(N, N + 1);
            DG->leftCols(N) = M - Mat::Identity(N, N);
            DG->col(N) = d;
        }
    };
    pr.describe = [&](const Vec& z, const Mat&) {
        ForcedOrbit f;
        f.period = *system.light().period;
        f.cycles = start.cycles;
        f.monodromy = map.monodromy;
        f.time = map.time;
        f.states = map.states;
        fill_figures(system, f, fo);
        BranchPoint b;
        b.kind = Kind::forced;
        b.period = f.period * static_cast<double>(f.cycles);
        b.state = z.head(N);
        b.multipliers = f.multipliers;
        b.max_multiplier = f.max_multiplier;
        b.stable = f.stable;
        b.output_min = f.output_min;
        b.output_max = f.output_max;
        return b;
    };
    set_forced_tests(pr, N);
    pr.accepted = [&](const Vec& z) { system.set_parameter(q, z[N]); };
    if (stop_when_unstable)
        pr.stop = [](const Vec&, const BranchPoint& b, std::string& why) {
            why = "the orbit lost its stability";
            return !b.stable;
        };

    const double q0 = system.parameter(q);
    Vec z(N + 1);
    z.head(N) = start.state;
    z[N] = q0;
    Branch b = detail::continue_branch(pr, z, options, Kind::forced, options.parameter);
    b.outputs = detail::output_names(system, outputs);
    system.set_parameter(q, q0);
    return b;
}

} // namespace

Branch continue_forced(System& system, const ForcedOrbit& start, const ContinuationOptions& options,
                       const ForcedOptions& forced) {
    require_cycle(system);
    return forced_branch(system, start, options, forced, false);
}

namespace {

// The first loss of stability along a branch that starts stable: the
// located LP, PD or NS where the stable points end.
std::optional<BranchPoint> first_edge(const Branch& b) {
    for (const auto& p : b.points) {
        if (p.label == Label::LP || p.label == Label::PD || p.label == Label::NS) return p;
        if (!p.stable) return std::nullopt;
    }
    return std::nullopt;
}

} // namespace

EntrainmentEdges entrainment_edges(System& system, const ForcedOrbit& start, double t_min, double t_max,
                                   double tolerance, const ForcedOptions& forced,
                                   const ContinuationOptions& options) {
    require_cycle(system);
    if (!(t_min < t_max))
        throw InputError("empty or reversed range of periods [" + number_text(t_min) + ", " +
                         number_text(t_max) + "]");
    if (!start.stable) throw InputError("the edges are those of a stable forced orbit; this one is unstable");
    const auto pi = system.period_index();
    if (!pi) throw InputError("the system has no light cycle period to continue in");
    const double T0 = *system.light().period;
    if (!(T0 > t_min && T0 < t_max))
        throw InputError("the start's period " + number_text(T0) + " lies outside the range (" +
                         number_text(t_min) + ", " + number_text(t_max) + ")");
    EntrainmentEdges e;
    ContinuationOptions o = options;
    o.parameter = system.parameter_names()[*pi];
    o.locate_tolerance = 0.1 * tolerance / T0;
    e.branch.kind = Kind::forced;
    e.branch.parameter = o.parameter;
    for (int direction : {-1, +1}) {
        o.direction = direction;
        o.min = direction < 0 ? t_min : T0;
        o.max = direction < 0 ? T0 : t_max;
        Branch b = forced_branch(system, start, o, forced, true);
        // Stop at the first unstable point: keep the branch up to it.
        std::vector<BranchPoint> pts;
        for (const auto& p : b.points) {
            pts.push_back(p);
            if (!p.stable) break;
        }
        if (auto edge = first_edge(b)) {
            (direction < 0 ? e.lower : e.upper) = edge->parameter;
            (direction < 0 ? e.lower_kind : e.upper_kind) = edge->label;
        }
        if (direction < 0) {
            std::reverse(pts.begin(), pts.end());
            e.branch.points = pts;
            e.branch.outputs = b.outputs;
        } else {
            e.branch.points.insert(e.branch.points.end(), pts.begin() + 1, pts.end());
            e.branch.status = b.status;
            e.branch.message = b.message;
        }
    }
    return e;
}

Tongue entrainment_tongue(System& system, const ForcedOrbit& start, const std::vector<double>& levels,
                          double t_min, double t_max, double tolerance, const ForcedOptions& forced,
                          const ContinuationOptions& options) {
    require_cycle(system);
    if (levels.empty()) throw InputError("no light levels for the tongue");
    const auto li = system.light_level_index();
    if (!li) throw InputError("the system has no light level");
    Tongue tongue;
    for (Branch* b : {&tongue.lower, &tongue.upper}) {
        b->kind = Kind::forced;
        b->parameter = system.parameter_names()[*system.period_index()];
        b->second_parameter = system.parameter_names()[*li];
    }
    const Lighting base = system.light();
    ForcedOrbit orbit = start;
    double T = *base.period;
    for (double level : levels) {
        if (options.cancel && options.cancel->load()) {
            tongue.lower.status = tongue.upper.status = Status::cancelled;
            break;
        }
        Lighting l = base;
        l.level = level;
        l.period = T;
        system.set_light(l);
        try {
            orbit = find_forced_orbit(system, orbit.state, forced);
            if (!orbit.stable) throw SolverError("the orbit is unstable");
            const EntrainmentEdges e =
                entrainment_edges(system, orbit, t_min, t_max, tolerance, forced, options);
            auto add = [&](Branch& b, std::optional<double> edge, Label kind) {
                BranchPoint p;
                p.kind = Kind::forced;
                p.parameter = edge.value_or(kNaN);
                p.second = level;
                p.label = kind;
                p.period = p.parameter * static_cast<double>(orbit.cycles);
                p.stable = true;
                b.points.push_back(p);
            };
            add(tongue.lower, e.lower, e.lower_kind);
            add(tongue.upper, e.upper, e.upper_kind);
            if (options.progress) options.progress(tongue.upper.points.back(), tongue.upper.points.size());
            // The next level starts at the middle of this one's range.
            if (e.lower && e.upper) {
                const double mid = 0.5 * (*e.lower + *e.upper);
                l.period = mid;
                system.set_light(l);
                orbit = find_forced_orbit(system, orbit.state, forced);
                T = mid;
            }
        } catch (const SolverError& err) {
            tongue.lower.status = tongue.upper.status = Status::not_converging;
            tongue.lower.message = tongue.upper.message =
                "at level " + number_text(level) + ": " + err.what() + " (the levels so far are kept)";
            break;
        }
    }
    system.set_light(base);
    return tongue;
}

} // namespace vess::orbit
