// Periodic orbits: a single orbit by multiple shooting, a branch of them by
// orthogonal collocation.
//
// Shooting cuts the orbit into m segments of T/m; the unknowns are the
// segments' first states and T, the equations the segments' ends meeting
// the next segments' starts and a Poincaré phase condition at the first
// state. It runs on the project's own stiff solver with its step control
// and breakpoints (the same flow the forced orbits and the sensitivities
// use), so a single orbit is exactly what a run would give at the same
// tolerance, from any guess a run provides; the variational equations give
// the monodromy. A few segments keep unstable orbits well conditioned.
//
// Along a branch every point needs Newton's matrix and the multipliers,
// which by shooting is one variational flow (23 columns) and a few plain
// flows per point: about 10 ms on the clock, half the cost of the long runs
// the diagram replaces. Collocation (collocation.hpp) needs no flow: a
// point costs one linearisation (the model's Jacobian at the Gauss points
// and an LU per mesh interval, under 2 ms) and a few residuals, and the
// multipliers come from the same linearisation. Its error is the mesh's,
// not the solver's, so the mesh is sized from the tolerance and adapted to
// the cycle. Branches start from a shooting orbit (a run's last cycle or
// the Hopf point's small cycle), interpolated onto the mesh.
#include "orbit/cycle.hpp"

#include "orbit/collocation.hpp"
#include "orbit/detail/common.hpp"
#include "orbit/detail/continuation.hpp"

#include <algorithm>
#include <cmath>
#include <memory>

namespace vess::orbit {

namespace {

void require_constant_light(const System& system) {
    if (system.light().period) throw InputError("periodic orbits need constant light (the light cycles)");
}

// The shooting equations at unknowns z = (x_0 .. x_{m-1}, T, q) where q is
// the continued parameter (or held, `p` unset).
struct Shooting {
    System& system;
    std::size_t m;
    std::optional<std::size_t> p;
    FlowOptions flow;
    Vec reference; // the phase condition's point
    Vec ref_field; // f there
    // From the last evaluation with a Jacobian: the product of the
    // segments' monodromies and the orbit's trajectory.
    Mat monodromy;
    std::vector<double> time;
    std::vector<Vec> states;
    bool keep = true;
    double jacobian_scale = 1; // the variational flows' tolerances over the plain ones'

    Eigen::Index n() const { return static_cast<Eigen::Index>(system.dimension()); }

    void set_reference(const Vec& x0) {
        reference = x0;
        system.rhs(0.0, reference, ref_field);
    }

    void evaluate(const Vec& z, Vec& G, Mat* DG, bool with_parameter_column) {
        const Eigen::Index N = n();
        const Eigen::Index M = static_cast<Eigen::Index>(m);
        if (p && with_parameter_column) system.set_parameter(*p, z[M * N + 1]);
        const double T = z[M * N];
        if (!(T > 0)) throw SolverError("the period became " + number_text(T));
        const double h = T / static_cast<double>(m);
        G.resize(M * N + 1);
        const Eigen::Index cols = z.size();
        if (DG) DG->setZero(M * N + 1, cols);
        FlowOptions o = flow;
        o.monodromy = DG != nullptr;
        if (DG) {
            o.reltol *= jacobian_scale;
            o.abstol *= jacobian_scale;
        }
        o.keep_trajectory = DG != nullptr && keep;
        o.parameters.clear();
        if (DG && p && with_parameter_column) o.parameters = {*p};
        if (DG) {
            monodromy = Mat::Identity(N, N);
            time.clear();
            states.clear();
        }
        Vec fend;
        for (Eigen::Index i = 0; i < M; ++i) {
            const Vec xi = z.segment(i * N, N);
            const FlowResult r = system.flow(0.0, h, xi, o);
            const Eigen::Index next = ((i + 1) % M) * N;
            G.segment(i * N, N) = r.x - z.segment(next, N);
            if (DG) {
                DG->block(i * N, i * N, N, N) = r.monodromy;
                DG->block(i * N, next, N, N) -= Mat::Identity(N, N);
                system.rhs(0.0, r.x, fend);
                DG->block(i * N, M * N, N, 1) = fend / static_cast<double>(m);
                if (!o.parameters.empty()) DG->block(i * N, M * N + 1, N, 1) = r.parameter_sensitivity;
                monodromy = r.monodromy * monodromy;
                for (std::size_t k = 0; k < r.time.size(); ++k) {
                    if (i > 0 && k == 0) continue;
                    time.push_back(r.time[k] + static_cast<double>(i) * h);
                    states.push_back(r.states[k]);
                }
            }
        }
        G[M * N] = ref_field.dot(z.head(N) - reference);
        if (DG) DG->block(M * N, 0, 1, N) = ref_field.transpose();
    }
};

// An initial z for a guess x0 and T: the segments' starts from a run.
Vec initial_unknowns(System& system, const Vec& x0, double T, std::size_t m, const FlowOptions& flow) {
    const Eigen::Index N = static_cast<Eigen::Index>(system.dimension());
    Vec z(static_cast<Eigen::Index>(m) * N + 1);
    Vec x = x0;
    FlowOptions o = flow;
    o.monodromy = false;
    o.keep_trajectory = false;
    for (std::size_t i = 0; i < m; ++i) {
        z.segment(static_cast<Eigen::Index>(i) * N, N) = x;
        if (i + 1 < m) x = system.flow(0.0, T / static_cast<double>(m), x, o).x;
    }
    z[static_cast<Eigen::Index>(m) * N] = T;
    return z;
}

void fill_figures(System& system, PeriodicOrbit& c, const Mat& M, const std::vector<std::size_t>& outputs) {
    c.monodromy = M;
    c.multipliers = detail::eigenvalues(M, true);
    std::size_t trivial = 0;
    for (std::size_t k = 1; k < c.multipliers.size(); ++k)
        if (std::abs(c.multipliers[k] - 1.0) < std::abs(c.multipliers[trivial] - 1.0)) trivial = k;
    c.trivial = c.multipliers[trivial];
    c.max_multiplier = 0;
    for (std::size_t k = 0; k < c.multipliers.size(); ++k)
        if (k != trivial) c.max_multiplier = std::max(c.max_multiplier, std::abs(c.multipliers[k]));
    c.stable = c.max_multiplier < 1;
    c.outputs = outputs;
    if (!c.states.empty())
        detail::output_range(system, outputs, c.time, c.states, c.output_min, c.output_max);
}

FlowOptions flow_options(double reltol, double abstol, bool error_control, const std::atomic<bool>* cancel) {
    FlowOptions o;
    o.reltol = reltol;
    o.abstol = abstol;
    o.error_control = error_control;
    o.cancel = cancel;
    return o;
}

// The multipliers' test functions besides the fold's (the tangent's
// parameter component): PD the product over the real multipliers of
// (mu + 1), NS the product over complex pairs of |mu|^2 - 1, BP the product
// over the real ones of (mu - 1) times the fold's test; the trivial
// multiplier left out for cycles. A real multiplier through +1 changes the
// sign of that product both where two branches of cycles cross and at a
// fold, where the tangent's parameter component changes sign with it: BP's
// test keeps its sign through a fold and changes it at a crossing only.
std::vector<double> cycle_tests(const BranchPoint& b, const Vec& v, Eigen::Index pcol, bool trivial) {
    const std::size_t skip = trivial ? detail::nearest_one(b.multipliers) : b.multipliers.size();
    double pd = 1, bp = 1;
    for (std::size_t k = 0; k < b.multipliers.size(); ++k)
        if (k != skip &&
            std::abs(b.multipliers[k].imag()) <= 1e-10 * std::max(1.0, std::abs(b.multipliers[k]))) {
            pd *= b.multipliers[k].real() + 1.0;
            bp *= b.multipliers[k].real() - 1.0;
        }
    const double ns = detail::pair_product(b.multipliers, [](auto l) { return std::norm(l) - 1.0; });
    return {v[pcol], pd, ns, bp * v[pcol]};
}

// A point of a cycle branch: the orbit's figures, its period and the state
// it starts from.
BranchPoint cycle_point(const PeriodicOrbit& c, double period, const Vec& state) {
    BranchPoint b;
    b.kind = Kind::cycle;
    b.period = period;
    b.state = state;
    b.multipliers = c.multipliers;
    b.max_multiplier = c.max_multiplier;
    b.stable = c.stable;
    b.output_min = c.output_min;
    b.output_max = c.output_max;
    return b;
}

// LP, PD, NS and BP on a cycle branch whose parameter is unknown `pcol`,
// searched for only where a multiplier crosses the unit circle.
void set_cycle_tests(detail::Problem& pr, Eigen::Index pcol) {
    pr.test_labels = {Label::LP, Label::PD, Label::NS, Label::BP};
    pr.tests = [pcol](const BranchPoint& b, const Vec& v) { return cycle_tests(b, v, pcol, true); };
    pr.validate = [](BranchPoint& pt) { return detail::critical_multiplier(pt, true); };
    pr.crossing = [](std::size_t k, const BranchPoint& a, const BranchPoint& b) {
        return k == 0 || detail::outside_unit_circle(a.multipliers, true) !=
                             detail::outside_unit_circle(b.multipliers, true);
    };
}

// Stops a cycle branch where the cycle shrinks onto its equilibrium or its
// period runs away. A branch followed towards its Hopf point does not stop
// on the zero-amplitude cycle itself: a step jumps across it onto the same
// small cycles half a period on, and the parameter turns back as at a fold.
// That turn with the cycle's swing under a tenth of the largest on the
// branch is the Hopf end; a fold of cycles keeps its amplitude.
class CycleStop {
public:
    CycleStop(double start_parameter, double start_period) : last_(start_parameter), period_(start_period) {}

    bool operator()(const BranchPoint& b, double period, std::string& why) {
        double swing = 0, size = 0;
        for (std::size_t k = 0; k < b.output_min.size(); ++k) {
            const double d = b.output_max[k] - b.output_min[k];
            swing = std::max(swing, d / std::max(std::abs(b.output_max[k]), 1e-300));
            size = std::max(size, d);
        }
        if (swing < 1e-6) {
            why = "the cycle shrank onto its equilibrium (a Hopf point)";
            return true;
        }
        if (period > 50 * period_) {
            why = "the period grew beyond 50 times the start's (a homoclinic end)";
            return true;
        }
        const int direction = b.parameter > last_ ? 1 : (b.parameter < last_ ? -1 : 0);
        const bool turned = direction != 0 && direction_ != 0 && direction != direction_;
        largest_ = std::max(largest_, size);
        if (turned && size < 0.1 * largest_) {
            why = "the cycle shrank onto its equilibrium at a Hopf point near " + number_text(last_);
            return true;
        }
        if (direction != 0) direction_ = direction;
        last_ = b.parameter;
        return false;
    }

private:
    double last_, period_, largest_ = 0;
    int direction_ = 0;
};

// A start's trajectory over one period: its own, or a run from its state.
void start_trajectory(System& system, const PeriodicOrbit& start, double reltol, std::vector<double>& time,
                      std::vector<Vec>& states) {
    if (start.time.size() >= 2 && start.time.back() >= 0.999 * start.period) {
        time = start.time;
        states = start.states;
        return;
    }
    const FlowResult r = system.trajectory(0.0, start.period, start.state, std::min(reltol, 1e-8));
    time = r.time;
    states = r.states;
}

// Newton on the collocation equations from a trajectory, then once more on
// a mesh adapted to that solution.
Vec collocated_start(Collocation& col, const std::vector<double>& time, const std::vector<Vec>& states,
                     double period, double parameter, double tolerance, std::size_t iterations, bool adapt) {
    Vec z = col.from_trajectory(time, states, period, parameter);
    col.set_reference(z);
    if (!col.solve(z, tolerance, iterations))
        throw SolverError(
            "Newton on the collocated periodic orbit did not converge (no cycle near the guess)");
    if (adapt && col.imbalance(z) > 1.2) {
        col.adapt(z);
        col.set_reference(z);
        if (!col.solve(z, tolerance, iterations))
            throw SolverError("Newton on the collocated periodic orbit did not converge on the adapted mesh");
    }
    return z;
}

Branch continue_collocated(System& system, std::size_t p, const PeriodicOrbit& start,
                           const ContinuationOptions& options, const CycleOptions& cycle,
                           const std::vector<std::size_t>& outputs) {
    Collocation col(system, cycle_mesh_intervals(cycle, options.reltol), cycle.degree, p);
    const Eigen::Index U = col.period_index();
    std::vector<double> time;
    std::vector<Vec> states;
    start_trajectory(system, start, options.reltol, time, states);
    const double p0 = system.parameter(p);
    const Vec z0 =
        collocated_start(col, time, states, start.period, p0, 0.1 * options.newton_tolerance, 20, true);

    detail::Problem pr;
    pr.evaluate = [&](const Vec& z, Vec& G, Mat* DG) {
        col.evaluate(z, G, DG != nullptr);
        if (DG) DG->resize(0, 0);
    };
    pr.linear = [&] { return col.linear(); };
    pr.accepted = [&](const Vec& z) {
        system.set_parameter(p, z[U + 1]);
        col.set_reference(z);
    };
    // A new mesh when the error estimate has drifted off equidistribution
    // by half (each new mesh costs one more linearisation).
    pr.remesh = [&](Vec& z, Vec& v) {
        if (col.imbalance(z) < 1.5) return false;
        col.adapt(z, &v);
        return true;
    };
    // Back at the first point, the orbit is compared on the first point's mesh.
    const std::vector<double> first_mesh = col.mesh();
    pr.as_first = [&col, first_mesh](const Vec& z) {
        return col.mesh() == first_mesh ? z : col.on_mesh(z, first_mesh);
    };
    pr.describe = [&](const Vec& z, const Mat&) {
        PeriodicOrbit c;
        col.orbit(z, c.time, c.states);
        fill_figures(system, c, col.monodromy(), outputs);
        return cycle_point(c, z[U], z.head(static_cast<Eigen::Index>(system.dimension())));
    };
    set_cycle_tests(pr, U + 1);
    // The nodes in the root-mean-square norm (as the shooting's segments).
    Vec w = Vec::Ones(U + 2);
    w.head(U) /= std::sqrt(static_cast<double>(U / static_cast<Eigen::Index>(system.dimension())));
    pr.weights = w;
    auto stop = std::make_shared<CycleStop>(p0, start.period);
    pr.stop = [stop, U](const Vec& z, const BranchPoint& b, std::string& why) {
        return (*stop)(b, z[U], why);
    };
    Branch b = detail::continue_branch(pr, z0, options, Kind::cycle, options.parameter);
    b.outputs = detail::output_names(system, outputs);
    system.set_parameter(p, p0);
    return b;
}

} // namespace

// 20 intervals of 4 Gauss points put the clock's period within about 2e-7
// relative of the mesh-converged one (5e-6 h at transcript3_max_rate = 8),
// far inside what RelTol 1e-7 promises; 50 (AUTO-07p's default) within
// 3e-11 for the tight settings.
std::size_t cycle_mesh_intervals(const CycleOptions& o, double reltol) {
    if (o.intervals > 0) return o.intervals;
    return reltol >= 1e-9 ? 20 : 50;
}

PeriodicOrbit collocate_cycle(System& system, const std::vector<double>& time, const std::vector<Vec>& states,
                              double period, const CollocationOptions& options) {
    require_constant_light(system);
    if (!(period > 0)) throw InputError("the period's guess must be positive, not " + number_text(period));
    Collocation col(system, options.intervals, options.degree);
    const Vec z = collocated_start(col, time, states, period, 0.0, options.tolerance, options.max_iterations,
                                   options.adapt);
    PeriodicOrbit c;
    c.period = z[col.period_index()];
    c.state = z.head(static_cast<Eigen::Index>(system.dimension()));
    col.orbit(z, c.time, c.states);
    fill_figures(system, c, col.monodromy(), detail::reported_outputs(system, options.outputs));
    return c;
}

PeriodicOrbit find_cycle(System& system, const Vec& x0, double period_guess, const CycleOptions& options) {
    require_constant_light(system);
    if (!(period_guess > 0))
        throw InputError("the period's guess must be positive, not " + number_text(period_guess));
    const std::size_t m = std::max<std::size_t>(options.segments, 1);
    Shooting sh{
        system,       m,
        std::nullopt, flow_options(options.reltol, options.abstol, options.error_control, options.cancel),
        {},           {},
        {},           {},
        {},           true};
    sh.set_reference(x0);
    detail::Problem pr;
    pr.evaluate = [&](const Vec& z, Vec& G, Mat* DG) {
        // The held "parameter" is a dummy last unknown.
        Mat D;
        sh.evaluate(z.head(z.size() - 1), G, DG ? &D : nullptr, false);
        if (DG) {
            DG->resize(D.rows(), D.cols() + 1);
            DG->leftCols(D.cols()) = D;
            DG->col(D.cols()).setZero();
        }
    };
    Vec z0 = initial_unknowns(system, x0, period_guess, m, sh.flow);
    Vec z(z0.size() + 1);
    z.head(z0.size()) = z0;
    z[z0.size()] = 0.0;
    const detail::Newton nw =
        detail::correct(pr, z, z, Vec(), kNaN, options.tolerance, options.max_iterations);
    if (!nw.converged)
        throw SolverError("Newton on the periodic orbit did not converge (no cycle near the guess)");
    const Eigen::Index N = static_cast<Eigen::Index>(system.dimension());
    PeriodicOrbit c;
    c.period = nw.z[static_cast<Eigen::Index>(m) * N];
    c.state = nw.z.head(N);
    c.iterations = nw.iterations;
    c.time = sh.time;
    c.states = sh.states;
    fill_figures(system, c, sh.monodromy, detail::reported_outputs(system, options.outputs));
    if (!options.keep_trajectory) {
        c.time.clear();
        c.states.clear();
    }
    return c;
}

PeriodicOrbit cycle_from_run(System& system, const Vec& x0, double hours, const CycleOptions& options) {
    require_constant_light(system);
    if (!(hours > 0)) throw InputError("the run's length must be positive, not " + number_text(hours));
    const FlowResult r = system.trajectory(0.0, hours, x0, 1e-8);
    // The state with the largest relative swing over the run's last quarter.
    const Eigen::Index N = static_cast<Eigen::Index>(system.dimension());
    std::size_t first = 0;
    while (first < r.time.size() && r.time[first] < 0.75 * hours) ++first;
    Eigen::Index best = 0;
    double swing = 0;
    for (Eigen::Index i = 0; i < N; ++i) {
        double lo = INFINITY, hi = -INFINITY, sum = 0;
        for (std::size_t k = first; k < r.time.size(); ++k) {
            lo = std::min(lo, r.states[k][i]);
            hi = std::max(hi, r.states[k][i]);
            sum += std::abs(r.states[k][i]);
        }
        const double mean = sum / static_cast<double>(r.time.size() - first);
        const double rel = mean > 0 ? (hi - lo) / mean : 0;
        if (rel > swing) {
            swing = rel;
            best = i;
        }
    }
    std::vector<std::size_t> peaks;
    for (std::size_t k = std::max<std::size_t>(first, 1); k + 1 < r.time.size(); ++k)
        if (r.states[k][best] > r.states[k - 1][best] && r.states[k][best] >= r.states[k + 1][best])
            peaks.push_back(k);
    if (swing < 1e-3 || peaks.size() < 3)
        throw InputError(
            "the run does not oscillate: over its last quarter every state stays within 0.1% of its "
            "mean (it settles to an equilibrium); start from the equilibrium's Hopf point instead "
            "(cycle_from_hopf on an HB point of continue_equilibria)");
    const std::size_t last = peaks.back();
    const double T = (r.time[last] - r.time[peaks[peaks.size() - 3]]) / 2.0;
    return find_cycle(system, r.states[last], T, options);
}

PeriodicOrbit cycle_from_hopf(System& system, const BranchPoint& hopf, const std::string& parameter,
                              double amplitude, const CycleOptions& options) {
    require_constant_light(system);
    if (hopf.label != Label::HB || !(hopf.critical.imag() > 0))
        throw InputError("a cycle starts from an HB point of an equilibrium branch");
    const std::size_t p = system.parameter_index(parameter);
    const Eigen::Index N = static_cast<Eigen::Index>(system.dimension());
    const std::size_t m = std::max<std::size_t>(options.segments, 1);
    system.set_parameter(p, hopf.parameter);
    const Mat J = system.jacobian(0.0, hopf.state);
    Eigen::ComplexEigenSolver<Mat> es(J);
    Eigen::Index k = 0;
    for (Eigen::Index i = 1; i < N; ++i)
        if (std::abs(es.eigenvalues()[i] - hopf.critical) < std::abs(es.eigenvalues()[k] - hopf.critical))
            k = i;
    const Eigen::VectorXcd q = es.eigenvectors().col(k);
    const double w = es.eigenvalues()[k].imag();
    const double scale = q.norm();
    const Vec u = q.real() / scale, v = q.imag() / scale;
    const double T = 2 * M_PI / w;

    // The linear cycle x* + eps (u cos wt - v sin wt) as the segments'
    // starts, the amplitude along u held at eps, the parameter free.
    Shooting sh{
        system, m,   p,  flow_options(options.reltol, options.abstol, options.error_control, options.cancel),
        {},     {},  {}, {},
        {},     true};
    const Eigen::Index MN = static_cast<Eigen::Index>(m) * N;
    Vec z(MN + 2);
    for (std::size_t i = 0; i < m; ++i) {
        const double t = T * static_cast<double>(i) / static_cast<double>(m);
        z.segment(static_cast<Eigen::Index>(i) * N, N) =
            hopf.state + amplitude * (u * std::cos(w * t) - v * std::sin(w * t));
    }
    z[MN] = T;
    z[MN + 1] = hopf.parameter;
    sh.set_reference(z.head(N));
    const Vec un = u / u.norm();
    Vec G;
    Mat DG;
    bool converged = false;
    std::size_t its = 0;
    for (; its < options.max_iterations && !converged; ++its) {
        sh.evaluate(z, G, &DG, true);
        Vec Ga(MN + 2);
        Ga.head(MN + 1) = G;
        Ga[MN + 1] = un.dot(z.head(N) - hopf.state) - amplitude * un.dot(u);
        Mat A = Mat::Zero(MN + 2, MN + 2);
        A.topRows(MN + 1) = DG;
        A.block(MN + 1, 0, 1, N) = un.transpose();
        const Vec dz = A.partialPivLu().solve(-Ga);
        if (!dz.allFinite()) break;
        z += dz;
        converged = dz.lpNorm<Eigen::Infinity>() < options.tolerance * (1 + z.lpNorm<Eigen::Infinity>());
    }
    if (!converged) throw SolverError("Newton on the cycle near the Hopf point did not converge");
    system.set_parameter(p, z[MN + 1]);
    PeriodicOrbit c;
    c.period = z[MN];
    c.state = z.head(N);
    c.iterations = its;
    c.time = sh.time;
    c.states = sh.states;
    fill_figures(system, c, sh.monodromy, detail::reported_outputs(system, options.outputs));
    return c;
}

Branch continue_cycles(System& system, const PeriodicOrbit& start, const ContinuationOptions& options,
                       const CycleOptions& cycle) {
    require_constant_light(system);
    const std::size_t p = system.parameter_index(options.parameter);
    if (system.period_index() == p || system.light_length_index() == p)
        throw InputError(options.parameter + " is a value of the light cycle: cycles are in constant light");
    const auto outputs =
        detail::reported_outputs(system, options.outputs.empty() ? cycle.outputs : options.outputs);
    if (cycle.collocation) return continue_collocated(system, p, start, options, cycle, outputs);
    const std::size_t m = std::max<std::size_t>(cycle.segments, 1);
    const Eigen::Index N = static_cast<Eigen::Index>(system.dimension());
    const Eigen::Index MN = static_cast<Eigen::Index>(m) * N;
    Shooting sh{
        system, m,   p,  flow_options(options.reltol, options.abstol, options.error_control, options.cancel),
        {},     {},  {}, {},
        {},     true};
    if (options.jacobian_reltol > 0 && options.reltol > 0)
        sh.jacobian_scale = std::max(1.0, options.jacobian_reltol / options.reltol);
    sh.set_reference(start.state);

    detail::Problem pr;
    pr.coarse_jacobian = sh.jacobian_scale > 1;
    const double coarse_scale = sh.jacobian_scale;
    pr.precise = [&sh, coarse_scale](bool on) { sh.jacobian_scale = on ? 1.0 : coarse_scale; };
    pr.evaluate = [&](const Vec& z, Vec& G, Mat* DG) { sh.evaluate(z, G, DG, true); };
    pr.accepted = [&](const Vec& z) {
        system.set_parameter(p, z[MN + 1]);
        sh.set_reference(z.head(N));
    };
    pr.describe = [&](const Vec& z, const Mat&) {
        PeriodicOrbit c;
        c.time = sh.time;
        c.states = sh.states;
        fill_figures(system, c, sh.monodromy, outputs);
        return cycle_point(c, z[MN], z.head(N));
    };
    set_cycle_tests(pr, MN + 1);
    Vec w = Vec::Ones(MN + 2);
    w.head(MN) /= std::sqrt(static_cast<double>(m));
    pr.weights = w;
    auto stop = std::make_shared<CycleStop>(system.parameter(p), start.period);
    pr.stop = [stop, MN](const Vec& z, const BranchPoint& b, std::string& why) {
        return (*stop)(b, z[MN], why);
    };

    const double p0 = system.parameter(p);
    Vec z0 = initial_unknowns(system, start.state, start.period, m, sh.flow);
    Vec z(MN + 2);
    z.head(MN + 1) = z0;
    z[MN + 1] = p0;
    Branch b = detail::continue_branch(pr, z, options, Kind::cycle, options.parameter);
    b.outputs = detail::output_names(system, outputs);
    system.set_parameter(p, p0);
    return b;
}

} // namespace vess::orbit
