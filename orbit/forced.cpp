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
            // The start is no end of the joined branch.
            if (pts.size() > 1 && pts.back().label == Label::EP) pts.back().label = Label::none;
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

namespace {

void set_cycle(System& system, double T, double level) {
    Lighting l = system.light();
    l.period = T;
    l.level = level;
    system.set_light(l);
}

// The complex multiplier (imaginary part > 0) nearest the unit circle.
std::optional<std::complex<double>> critical_pair(const std::vector<std::complex<double>>& mu) {
    std::optional<std::complex<double>> best;
    for (const auto& l : mu)
        if (l.imag() > 1e-8 * std::max(1.0, std::abs(l)) &&
            (!best || std::abs(std::abs(l) - 1) < std::abs(std::abs(*best) - 1)))
            best = l;
    return best;
}

// One curve of edges in (T, log level) as a continuation problem. Its
// points' figures come from the last evaluation at the point itself (the
// differences' evaluations are put back).
class EdgeCurve {
public:
    EdgeCurve(System& system, Label kind, std::size_t cycles, const ForcedOptions& forced,
              const ContinuationOptions& options)
        : system_(system), kind_(kind), fo_(forced),
          options_(options), map_{system, cycles, flow_options(forced), true, {}, {}, {}} {
        fo_.cycles = cycles;
        fo_.keep_trajectory = true;
        map_.flow.cancel = options.cancel;
        outputs_ =
            detail::reported_outputs(system, options.outputs.empty() ? forced.outputs : options.outputs);
        fo_.outputs = outputs_;
        if (!system.light_level_index()) throw InputError("the system has no light level");
        level_q_ = *system.light_level_index();
        N_ = static_cast<Eigen::Index>(system.dimension());
        kind_ == Label::LP ? set_fold() : set_torus();
    }

    // The unknowns of a point of this curve (its state, T, level).
    Vec unknowns(const Vec& x, double T, double level) const {
        if (kind_ == Label::LP) {
            Vec z(N_ + 2);
            z << x, T, std::log(level);
            return z;
        }
        return Vec{{T, std::log(level)}};
    }
    // Starts the curve at a located edge: the bordering vectors or the
    // warm start from it.
    void start(const Vec& x, double T, double level) {
        x_ = x;
        set_cycle(system_, T, level);
        if (kind_ == Label::LP) {
            Mat M;
            map_.apply(x, &M, nullptr, std::nullopt, nullptr);
            const Eigen::JacobiSVD<Mat> svd(M - Mat::Identity(N_, N_),
                                            Eigen::ComputeFullU | Eigen::ComputeFullV);
            b_ = svd.matrixU().col(N_ - 1);
            c_ = svd.matrixV().col(N_ - 1);
        }
    }
    Branch follow(const Vec& z0, double level_min, double level_max, int direction) {
        ContinuationOptions o = options_;
        o.min = std::log(level_min);
        o.max = std::log(level_max);
        o.direction = direction;
        o.ds = 0.2;
        o.ds_min = 1e-4;
        o.ds_max = 1.0;
        o.locate_tolerance = 1e-4;
        o.newton_tolerance = newton_tolerance();
        // Progress in T and the level, as the points are reported.
        if (options_.progress)
            o.progress = [this](const BranchPoint& p, std::size_t n) {
                BranchPoint q = p;
                q.parameter = p.second;
                q.second = std::exp(p.parameter);
                options_.progress(q, n);
            };
        Branch b = detail::continue_branch(pr_, z0, o, Kind::forced, "log level");
        finish(b);
        return b;
    }
    // The point at `level` from the guess z, the level held.
    std::optional<BranchPoint> at(Vec z, double level) {
        z[z.size() - 1] = std::log(level);
        // A chord Newton on the guess's Jacobian: each step one evaluation of G.
        Vec G;
        Mat DG;
        try {
            pr_.evaluate(z, G, &DG);
        } catch (const SolverError&) {
            return std::nullopt;
        }
        const detail::Newton r = detail::correct(pr_, z, z, Vec(), kNaN, newton_tolerance(), 15, &DG);
        if (!r.converged) return std::nullopt;
        Branch b;
        b.points.push_back(pr_.describe(r.z, r.DG));
        b.points.back().parameter = r.z[r.z.size() - 1];
        finish(b);
        return b.points.front();
    }
    Vec unknowns_of(const BranchPoint& p) const { return unknowns(p.state, p.parameter, p.second); }
    const std::vector<std::size_t>& outputs() const { return outputs_; }

private:
    // The curve's equations hold differences of monodromies: Newton stops
    // at ten times the flows' tolerance at the finest.
    double newton_tolerance() const { return std::max(options_.newton_tolerance, 10 * fo_.reltol); }
    // The point's T kept in `second` by describe, its log level in
    // `parameter` by the continuation: as T and level.
    void finish(Branch& b) const {
        b.kind = Kind::forced;
        b.parameter = system_.parameter_names()[*system_.period_index()];
        b.second_parameter = system_.parameter_names()[level_q_];
        b.outputs = detail::output_names(system_, outputs_);
        for (auto& p : b.points) {
            const double T = p.second;
            p.second = std::exp(p.parameter);
            p.parameter = T;
            if (p.label == Label::none || p.label == Label::EP) p.label = kind_;
        }
    }
    BranchPoint point(const Vec& x, double T) {
        ForcedOrbit f;
        f.period = T;
        f.cycles = map_.n;
        f.monodromy = M_;
        f.time = time_;
        f.states = states_;
        fill_figures(system_, f, fo_);
        if (rhythm_ == 0) rhythm_ = f.rhythm_cycles;
        described_rhythm_ = f.rhythm_cycles;
        BranchPoint b;
        b.kind = Kind::forced;
        b.period = T * static_cast<double>(map_.n);
        b.state = x;
        b.multipliers = f.multipliers;
        b.max_multiplier = f.max_multiplier;
        b.stable = f.stable;
        b.output_min = f.output_min;
        b.output_max = f.output_max;
        b.second = T;
        if (kind_ == Label::NS) {
            if (const auto pair = critical_pair(b.multipliers)) b.critical = *pair;
        } else {
            b.critical = b.multipliers[detail::nearest_one(b.multipliers)];
        }
        return b;
    }
    void keep_base(const Mat& M) {
        M_ = M;
        time_ = map_.time;
        states_ = map_.states;
    }
    // M at (x, T, level) from a variational flow, the cycle put back.
    Mat monodromy_at(const Vec& x, double T, double level, double T0, double level0) {
        set_cycle(system_, T, level);
        Mat M;
        map_.keep = false;
        map_.apply(x, &M, nullptr, std::nullopt, nullptr);
        map_.keep = true;
        set_cycle(system_, T0, level0);
        return M;
    }

    // The fold: [P(x) - x; g] in (x, T, log level).
    void set_fold() {
        pr_.evaluate = [this](const Vec& z, Vec& G, Mat* DG) {
            const Vec x = z.head(N_);
            const double T = z[N_], u = z[N_ + 1], L = std::exp(u);
            if (!(T > 0)) throw SolverError("the period became " + number_text(T));
            set_cycle(system_, T, L);
            Mat M;
            Vec dT, dL;
            const Vec px = DG ? map_.apply(x, &M, &dT, level_q_, &dL)
                              : map_.apply(x, &M, nullptr, std::nullopt, nullptr);
            keep_base(M);
            const Eigen::Index n1 = N_ + 1;
            Mat B = Mat::Zero(n1, n1);
            B.topLeftCorner(N_, N_) = M - Mat::Identity(N_, N_);
            B.topRightCorner(N_, 1) = b_;
            B.bottomLeftCorner(1, N_) = c_.transpose();
            Vec e = Vec::Zero(n1);
            e[N_] = 1;
            const Vec s = Eigen::PartialPivLU<Mat>(B).solve(e);
            const Vec t = Eigen::PartialPivLU<Mat>(B.transpose()).solve(e);
            v_ = s.head(N_);
            w_ = t.head(N_);
            G.resize(n1);
            G.head(N_) = px - x;
            G[N_] = s[N_];
            if (!DG) return;
            DG->setZero(n1, N_ + 2);
            DG->topLeftCorner(N_, N_) = M - Mat::Identity(N_, N_);
            DG->block(0, N_, N_, 1) = dT;
            DG->block(0, N_ + 1, N_, 1) = L * dL;
            // g' = -w' (dM) v: along x by the symmetry of P's second
            // derivatives, (dM/dx_j) v = (D_v M) e_j; along T and the level
            // by differences of M.
            const double vn = v_.norm();
            const double hx = 3e-4 * (1 + x.lpNorm<Eigen::Infinity>()), hT = 1e-4 * T, hu = 1e-3;
            const Mat Dv = (monodromy_at(x + hx * v_ / vn, T, L, T, L) - M) * (vn / hx);
            DG->block(N_, 0, 1, N_) = -(Dv.transpose() * w_).transpose();
            (*DG)(N_, N_) = -w_.dot((monodromy_at(x, T + hT, L, T, L) - M) * v_) / hT;
            (*DG)(N_, N_ + 1) = -w_.dot((monodromy_at(x, T, std::exp(u + hu), T, L) - M) * v_) / hu;
        };
        pr_.describe = [this](const Vec& z, const Mat&) {
            described_wv_ = w_.dot(v_) / (w_.norm() * v_.norm());
            return point(z.head(N_), z[N_]);
        };
        pr_.accepted = [this](const Vec&) {
            // Fresh bordering vectors when the old ones lose the null
            // directions (the bordered matrix nears singularity).
            const double vn = v_.norm(), wn = w_.norm();
            if (vn > 0 && wn > 0 && (std::abs(v_.dot(c_)) < 0.7 * vn || std::abs(w_.dot(b_)) < 0.7 * wn)) {
                c_ = v_ / vn;
                b_ = w_ / wn;
            }
        };
        // R1: the multiplier +1 turns double (a Jordan block), where its
        // left and right vectors become orthogonal: w'v, smooth along the
        // curve where the second multiplier's distance from 1 is not.
        pr_.test_labels = {Label::R1, Label::LPPD, Label::LPNS};
        pr_.tests = [this](const BranchPoint& b, const Vec&) {
            auto mu = b.multipliers;
            mu.erase(mu.begin() + static_cast<std::ptrdiff_t>(detail::nearest_one(mu)));
            double pd = 1;
            for (const auto& l : mu)
                if (std::abs(l.imag()) <= 1e-8 * std::max(1.0, std::abs(l))) pd *= l.real() + 1;
            const double ns = detail::pair_product(mu, [](auto l) { return std::norm(l) - 1.0; });
            return std::vector<double>{described_wv_, pd, ns};
        };
        pr_.crossing = [](std::size_t k, const BranchPoint& a, const BranchPoint& b) {
            return k == 0 || detail::outside_unit_circle(a.multipliers, true) !=
                                 detail::outside_unit_circle(b.multipliers, true);
        };
        Vec w = Vec::Ones(N_ + 2);
        for (Eigen::Index i = 0; i < N_; ++i) w[i] = 0.1;
        pr_.weights = w;
        pr_.stop = [this](const Vec&, const BranchPoint& b, std::string& why) {
            return left_locking(b, why);
        };
    }

    // The critical pair's |mu|^2 - 1 of M.
    static double pair_test(const Mat& M) {
        const auto pair = critical_pair(detail::eigenvalues(M, true));
        if (!pair) throw SolverError("no complex pair of multipliers");
        return std::norm(*pair) - 1;
    }

    // The fixed point at (T, level) from the warm start x, with its
    // monodromy M and dP/dT, dP/dlevel (when asked): a chord iteration on
    // plain flows with the last point's M - I (near the curve the fixed
    // point moves little), the map's own Newton when that stalls.
    void fixed_point(double T, double L, Vec& x, Mat& M, Vec* dT, Vec* dL) {
        set_cycle(system_, T, L);
        bool converged = false;
        if (chord_.rows() == N_) {
            const Vec x0 = x;
            double last = INFINITY;
            try {
                for (int it = 0; it < 8 && !converged; ++it) {
                    const Vec dx = chord_.solve(x - map_.apply(x, nullptr, nullptr, std::nullopt, nullptr));
                    if (!dx.allFinite()) break;
                    x += dx;
                    const double size = dx.lpNorm<Eigen::Infinity>() / (1 + x.lpNorm<Eigen::Infinity>());
                    converged = size < fo_.tolerance;
                    if (it >= 1 && size > 0.5 * last) break;
                    last = size;
                }
            } catch (const SolverError&) {}
            if (!converged) x = x0;
        }
        std::size_t it = 0;
        if (!converged && !chord_newton(map_, x, fo_, it))
            throw SolverError("no fixed point near the torus curve");
        if (dT)
            map_.apply(x, &M, dT, level_q_, dL);
        else
            map_.apply(x, &M, nullptr, std::nullopt, nullptr);
    }

    // The torus point: |mu|^2 - 1 of the fixed point's critical pair in (T,
    // log level); its gradient from M at the fixed points predicted at T + h
    // and level e^h (x + (I - M)^-1 dP h), without solving for them.
    void set_torus() {
        pr_.evaluate = [this](const Vec& z, Vec& G, Mat* DG) {
            const double T = z[0], u = z[1], L = std::exp(u);
            if (!(T > 0)) throw SolverError("the period became " + number_text(T));
            Vec x = x_, dT, dL;
            Mat M;
            fixed_point(T, L, x, M, DG ? &dT : nullptr, DG ? &dL : nullptr);
            const double f = pair_test(M);
            M_ = M;
            time_ = map_.time;
            states_ = map_.states;
            x_at_ = x;
            G = Vec{{f}};
            if (DG) {
                const Eigen::PartialPivLU<Mat> lu(Mat::Identity(N_, N_) - M);
                const double hT = 1e-4 * T, hu = 1e-3;
                const Vec xT = x + hT * lu.solve(dT), xu = x + hu * L * lu.solve(dL);
                const double fT = pair_test(monodromy_at(xT, T + hT, L, T, L));
                const double fu = pair_test(monodromy_at(xu, T, std::exp(u + hu), T, L));
                DG->resize(1, 2);
                (*DG)(0, 0) = (fT - f) / hT;
                (*DG)(0, 1) = (fu - f) / hu;
            }
        };
        pr_.describe = [this](const Vec& z, const Mat&) { return point(x_at_, z[0]); };
        pr_.accepted = [this](const Vec&) {
            x_ = x_at_;
            chord_.compute(M_ - Mat::Identity(N_, N_));
        };
        // Stops where the pair reaches the real axis or another multiplier
        // leaves the unit circle: past there the torus points are no edge.
        pr_.stop = [this](const Vec&, const BranchPoint& b, std::string& why) {
            if (left_locking(b, why)) return true;
            const double angle = std::arg(b.critical);
            auto rest = b.multipliers;
            std::size_t outside = 0;
            for (const auto& l : rest)
                if (std::abs(l - b.critical) > 1e-9 && std::abs(l - std::conj(b.critical)) > 1e-9 &&
                    std::abs(l) > 1)
                    ++outside;
            const std::string where =
                " at T = " + number_text(b.second) + " h, level " + number_text(std::exp(b.parameter));
            if (angle < 0.15) {
                why = "the torus curve ends on a fold curve" + where +
                      ": its pair of multipliers reaches +1 (a 1:1 resonance)";
                return true;
            }
            if (angle > M_PI - 0.15) {
                why = "the torus curve ends on a flip curve" + where +
                      ": its pair reaches -1 (a 1:2 resonance)";
                return true;
            }
            if (outside > 0) {
                why = "the torus curve crosses another edge" + where +
                      ": a further multiplier leaves the unit circle";
                return true;
            }
            return false;
        };
        pr_.weights = Vec::Ones(2);
    }

    System& system_;
    Label kind_;
    ForcedOptions fo_;
    ContinuationOptions options_;
    Map map_;
    std::vector<std::size_t> outputs_;
    std::size_t level_q_ = 0;
    Eigen::Index N_ = 0;
    detail::Problem pr_;
    Vec b_, c_, v_, w_;       // the fold's bordering vectors and its right and left vectors
    double described_wv_ = 1; // w'v / |w||v| at the point last described (the R1 test)
    // The rhythm cycles m of the curve's first point and of the last described.
    std::size_t rhythm_ = 0, described_rhythm_ = 0;
    // Stops a curve that leaves its n:m locking (its fixed point's rhythm
    // makes another number of cycles): past there it is no edge of this tongue.
    bool left_locking(const BranchPoint& b, std::string& why) const {
        if (described_rhythm_ == rhythm_ || rhythm_ == 0) return false;
        why = "the curve leaves the " + std::to_string(map_.n) + ":" + std::to_string(rhythm_) +
              " locking at T = " + number_text(b.second) + " h, level " + number_text(std::exp(b.parameter)) +
              " (" + std::to_string(described_rhythm_) + " rhythm cycles)";
        return true;
    }
    Vec x_, x_at_;                   // the torus curve's warm start and the last evaluation's fixed point
    Eigen::PartialPivLU<Mat> chord_; // M - I at the torus curve's last point
    Mat M_;
    std::vector<double> time_;
    std::vector<Vec> states_;
};

// The two points of `curve` whose levels bracket `level`, as a guess between them.
std::optional<Vec> bracket(const EdgeCurve& c, const Branch& curve, double level) {
    for (std::size_t k = 1; k < curve.points.size(); ++k) {
        const BranchPoint &a = curve.points[k - 1], &b = curve.points[k];
        const double la = std::log(a.second), lb = std::log(b.second), u = std::log(level);
        if ((la - u) * (lb - u) > 0) continue;
        const double s = la == lb ? 0.0 : (u - la) / (lb - la);
        return Vec((1 - s) * c.unknowns_of(a) + s * c.unknowns_of(b));
    }
    return std::nullopt;
}

} // namespace

Branch continue_edge(System& system, const BranchPoint& edge, double level_min, double level_max,
                     int direction, const ForcedOptions& forced, const ContinuationOptions& options) {
    require_cycle(system);
    if (edge.label != Label::LP && edge.label != Label::NS)
        throw InputError("an edge curve starts at a located fold (LP) or torus point (NS)");
    if (!(level_min > 0 && level_min < level_max))
        throw InputError("empty or reversed range of levels [" + number_text(level_min) + ", " +
                         number_text(level_max) + "]");
    const Lighting base = system.light();
    const std::size_t cycles = static_cast<std::size_t>(std::lround(edge.period / edge.parameter));
    EdgeCurve c(system, edge.label, std::max<std::size_t>(cycles, 1), forced, options);
    c.start(edge.state, edge.parameter, base.level);
    Branch b = c.follow(c.unknowns(edge.state, edge.parameter, base.level), level_min, level_max, direction);
    system.set_light(base);
    return b;
}

std::optional<BranchPoint> edge_at_level(System& system, const Branch& curve, double level,
                                         const ForcedOptions& forced, const ContinuationOptions& options) {
    require_cycle(system);
    if (curve.points.empty()) return std::nullopt;
    const BranchPoint& first = curve.points.front();
    const Label kind = first.label == Label::LP || first.label == Label::NS ? first.label
                       : curve.points.size() > 1                            ? curve.points[1].label
                                                                            : Label::none;
    if (kind != Label::LP && kind != Label::NS) return std::nullopt;
    const Lighting base = system.light();
    const std::size_t cycles = static_cast<std::size_t>(std::lround(first.period / first.parameter));
    EdgeCurve c(system, kind, std::max<std::size_t>(cycles, 1), forced, options);
    const auto guess = bracket(c, curve, level);
    if (!guess) return std::nullopt;
    // Started from the nearer bracketing point's state.
    std::size_t near = 0;
    for (std::size_t k = 0; k < curve.points.size(); ++k)
        if (std::abs(std::log(curve.points[k].second / level)) <
            std::abs(std::log(curve.points[near].second / level)))
            near = k;
    c.start(curve.points[near].state, curve.points[near].parameter, curve.points[near].second);
    auto p = c.at(*guess, level);
    system.set_light(base);
    if (p) {
        p->label = kind;
        p->second = level;
    }
    return p;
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

namespace {

// The located edge point of an edges search (its state and figures).
std::optional<BranchPoint> located_edge(const EntrainmentEdges& e, bool lower) {
    const auto& at = lower ? e.lower : e.upper;
    const Label kind = lower ? e.lower_kind : e.upper_kind;
    if (!at) return std::nullopt;
    for (const auto& p : e.branch.points)
        if (p.label == kind && p.parameter == *at) return p;
    return std::nullopt;
}

// The edges at `level` from a run of 40 cycles at T0 from x0, located
// afresh; SolverError when the run settles on another locking than the
// tongue's (m rhythm cycles) or on no stable fixed point.
EntrainmentEdges edges_at(System& system, const Vec& x0, double T0, double level, std::size_t rhythm_cycles,
                          double t_min, double t_max, double tolerance, const ForcedOptions& forced,
                          const ContinuationOptions& options) {
    const Lighting base = system.light();
    set_cycle(system, T0, level);
    const double n = static_cast<double>(forced.cycles);
    const Vec guess = system.trajectory(0.0, 40.0 * T0 * n, x0, 1e-8).x;
    const ForcedOrbit f = find_forced_orbit(system, guess, forced);
    if (f.rhythm_cycles != rhythm_cycles)
        throw SolverError("the run at level " + number_text(level) + " settles on " +
                          std::to_string(f.cycles) + ":" + std::to_string(f.rhythm_cycles) +
                          " locking, not on this tongue's");
    if (!f.stable) throw SolverError("the fixed point at level " + number_text(level) + " is unstable");
    EntrainmentEdges e = entrainment_edges(system, f, t_min, t_max, tolerance, forced, options);
    system.set_light(base);
    return e;
}

} // namespace

Tongue edge_curves(System& system, const ForcedOrbit& start, const std::vector<double>& levels, double t_min,
                   double t_max, double tolerance, const ForcedOptions& forced,
                   const ContinuationOptions& options, TongueSides sides) {
    require_cycle(system);
    if (levels.empty()) throw InputError("no light levels for the tongue");
    const auto li = system.light_level_index();
    if (!li) throw InputError("the system has no light level");
    const double lo = *std::min_element(levels.begin(), levels.end());
    const double hi = *std::max_element(levels.begin(), levels.end());
    const Lighting base = system.light();
    if (!(base.level >= lo && base.level <= hi))
        throw InputError("the start's level " + number_text(base.level) + " lies outside the levels [" +
                         number_text(lo) + ", " + number_text(hi) + "]");
    ForcedOptions fo = forced;
    fo.cycles = start.cycles;
    Tongue tongue;
    for (Branch* b : {&tongue.lower, &tongue.upper}) {
        b->kind = Kind::forced;
        b->parameter = system.parameter_names()[*system.period_index()];
        b->second_parameter = system.parameter_names()[*li];
    }
    const EntrainmentEdges here = entrainment_edges(system, start, t_min, t_max, tolerance, fo, options);
    for (bool lower : {true, false}) {
        if (!(lower ? sides.lower : sides.upper)) continue;
        Branch& out = lower ? tongue.lower : tongue.upper;
        const auto edge = located_edge(here, lower);
        if (!edge) {
            out.status = Status::not_converging;
            out.message = "no edge inside the range at level " + number_text(base.level);
            continue;
        }
        std::vector<Branch> pieces; // from the lowest level up
        std::vector<std::string> notes;
        for (int direction : {-1, +1}) {
            const double target = direction < 0 ? lo : hi;
            if (target == base.level) continue;
            Branch c = continue_edge(system, *edge, lo, hi, direction, fo, options);
            std::vector<Branch> side{c};
            const double reached = c.points.empty() ? base.level : c.points.back().second;
            if (!c.message.empty()) notes.push_back(c.message);
            if (std::abs(std::log(reached / target)) > 1e-9 && c.status != Status::cancelled) {
                // The edge changes kind beyond the curve's end: the other
                // curve, from its edge at the last level, back to there.
                try {
                    const EntrainmentEdges far =
                        edges_at(system, start.state, *base.period, target, start.rhythm_cycles, t_min, t_max,
                                 tolerance, fo, options);
                    if (const auto other = located_edge(far, lower)) {
                        Lighting l = base;
                        l.level = target;
                        system.set_light(l);
                        Branch d = continue_edge(system, *other, std::min(reached, target),
                                                 std::max(reached, target), -direction, fo, options);
                        system.set_light(base);
                        if (d.status != Status::completed) {
                            out.status = d.status;
                            notes.push_back(std::string(label_name(other->label)) + " curve from level " +
                                            number_text(target) + ": " + d.message);
                        }
                        if (!d.points.empty())
                            d.points.back().label =
                                d.points.back().label == Label::EP ? other->label : d.points.back().label;
                        // Past the point where it meets the first curve
                        // (R1, LPNS, LPPD) the other curve is no edge.
                        const auto meet = std::find_if(d.points.begin(), d.points.end(), [](const auto& p) {
                            return p.label == Label::R1 || p.label == Label::LPNS || p.label == Label::LPPD;
                        });
                        if (meet != d.points.end()) d.points.erase(meet + 1, d.points.end());
                        std::reverse(d.points.begin(), d.points.end());
                        notes.push_back(std::string(label_name(other->label)) +
                                        " curve followed from level " + number_text(target) + " back to " +
                                        number_text(reached));
                        side.push_back(std::move(d));
                    }
                } catch (const SolverError& err) {
                    system.set_light(base);
                    out.status = Status::not_converging;
                    notes.push_back("beyond level " + number_text(reached) + ": " + err.what());
                }
            }
            if (direction < 0) {
                for (auto& piece : side) std::reverse(piece.points.begin(), piece.points.end());
                std::reverse(side.begin(), side.end());
                pieces.insert(pieces.begin(), side.begin(), side.end());
            } else {
                pieces.insert(pieces.end(), side.begin(), side.end());
            }
            if (c.status == Status::not_converging) out.status = Status::not_converging;
            if (c.status == Status::cancelled) out.status = Status::cancelled;
        }
        if (pieces.empty()) {
            Branch one;
            one.points.push_back(*edge);
            one.points.back().second = base.level;
            pieces.push_back(one);
        }
        // Each piece's points in the curve's order (a curve may turn in
        // the level); the exact edges at the asked levels put between the
        // points that bracket them, from the piece that covers each.
        for (const Branch& piece : pieces) {
            if (piece.points.empty()) continue;
            std::vector<BranchPoint> pts = piece.points;
            for (double level : levels) {
                std::size_t at = 0;
                for (std::size_t k = 1; k < pts.size() && !at; ++k)
                    if ((pts[k - 1].second - level) * (pts[k].second - level) <= 0) at = k;
                if (!at) continue;
                // A point already at the level (a curve's start or end) is
                // that level's edge, its level set exactly.
                bool have = false;
                auto same = [level](BranchPoint& p) {
                    if (std::abs(std::log(p.second / level)) > 1e-9) return false;
                    p.second = level;
                    return true;
                };
                for (auto& p : out.points) have = same(p) || have;
                for (auto& p : pts) have = same(p) || have;
                if (have) continue;
                if (auto p = edge_at_level(system, piece, level, fo, options))
                    pts.insert(pts.begin() + static_cast<std::ptrdiff_t>(at), *p);
            }
            // Where two pieces meet, the later one's first point repeats the end.
            for (auto& p : pts) {
                if (!out.points.empty() && std::abs(std::log(p.second / out.points.back().second)) < 1e-9)
                    continue;
                out.points.push_back(std::move(p));
            }
        }
        notes.erase(std::unique(notes.begin(), notes.end()), notes.end());
        for (const auto& n : notes) out.message += (out.message.empty() ? "" : "; ") + n;
        if (!out.points.empty()) out.outputs = pieces.front().outputs;
    }
    system.set_light(base);
    return tongue;
}

} // namespace vess::orbit
