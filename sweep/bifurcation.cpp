#include "sweep/bifurcation.hpp"

#include "orbit/cycle.hpp"
#include "orbit/equilibrium.hpp"
#include "orbit/forced.hpp"
#include "runtime/atomic_file.hpp"
#include "runtime/error.hpp"
#include "runtime/names.hpp"
#include "sweep/command.hpp"
#include "sweep/design.hpp"
#include "sweep/experiments.hpp"
#include "sweep/hash.hpp"
#include "sweep/sweep.hpp"

#include <nlohmann/json.hpp>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <future>
#include <iostream>
#include <memory>
#include <mutex>
#include <numeric>

namespace vess::sweep {

using namespace vess::orbit;

const char* diagram_name(Diagram diagram) {
    switch (diagram) {
    case Diagram::equilibria: return "equilibria";
    case Diagram::cycles: return "cycles";
    case Diagram::entrainment: return "entrainment";
    }
    return "";
}

namespace {

const char* const program = "vessimor-bifurcation";

// "LO:HI" with each bound a number or "*F" (F times `base`).
struct Range {
    double lo = 0, hi = 0;
};

double bound(std::string_view text, double base, const std::string& option) {
    double v = 0;
    const bool factor = !text.empty() && text.front() == '*';
    if (!parse_number(factor ? text.substr(1) : text, v))
        throw InputError(option + ": cannot read " + quote_input(text) +
                         " (expected a number, or *F for F times the base value " + number_text(base) + ")");
    return factor ? v * base : v;
}

Range parse_range(const std::string& text, double base, const std::string& option) {
    const auto colon = text.find(':');
    if (colon == std::string::npos)
        throw InputError(option + ": cannot read " + quote_input(text) + " (expected LO:HI, like *0.5:*2)");
    Range r{bound(std::string_view(text).substr(0, colon), base, option),
            bound(std::string_view(text).substr(colon + 1), base, option)};
    if (r.lo == r.hi) throw InputError(option + ": the range " + quote_input(text) + " is empty (LO = HI)");
    if (r.lo > r.hi)
        throw InputError(option + ": the range " + quote_input(text) + " is reversed (" + number_text(r.lo) +
                         " > " + number_text(r.hi) + "); write LO:HI");
    return r;
}

// The 1-based output indices of the names asked for (the recorded ones
// when none), with a did-you-mean for a name that is not an output.
std::vector<std::size_t> output_indices(const ModelSystem& system, const std::vector<std::string>& names) {
    if (names.empty()) return system.selected_outputs();
    const auto& all = system.output_names();
    std::vector<std::size_t> out;
    for (const auto& n : names) {
        const auto it = std::find(all.begin(), all.end(), n);
        if (it == all.end()) {
            const auto near = nearest_name(n, all);
            throw InputError("--outputs: " + quote_input(n) + " is not an output of the model" +
                             (near ? " (did you mean '" + all[*near] + "'?)" : std::string()));
        }
        out.push_back(static_cast<std::size_t>(it - all.begin()) + 1);
    }
    return out;
}

// The flows' tolerances are the run options' as given: the defaults
// (RelTol 1e-7) put the periods within about 1e-5 h and the edges well
// within 0.001 h at a fraction of the cost of the tight setting; at RelTol
// 1e-9 and below the variational columns also join the error test, which
// is what the comparison with an independent continuation package runs.
bool tight(const DiagramRequest& r) { return r.reltol <= 1e-9; }
// Newton's steps cannot shrink below the flows' own error: it stops at ten
// times their tolerance (and at 1e-9 relative at the tight setting).
double newton_tolerance(const DiagramRequest& r) { return std::max(1e-9, 10 * r.reltol); }
// Newton's matrix and the multipliers from variational flows at a tenth of
// the digits' cost: 100 times the tolerance, down to 1e-5 (the tight
// setting keeps them at the flows' own).
double jacobian_reltol(const DiagramRequest& r) {
    return tight(r) ? 0.0 : std::max(r.reltol, std::min(1e-5, 100 * r.reltol));
}

ContinuationOptions continuation(const DiagramRequest& r, const std::vector<std::size_t>& outputs) {
    ContinuationOptions c;
    c.parameter = r.parameter;
    c.max_points = r.points;
    c.outputs = outputs;
    c.reltol = r.reltol;
    c.abstol = r.abstol;
    c.error_control = tight(r);
    c.newton_tolerance = newton_tolerance(r);
    c.jacobian_reltol = jacobian_reltol(r);
    return c;
}

// The two halves of a branch followed both ways from one start, as one
// branch from the low end to the high end; the status is the worse of the
// two, the message both.
Branch join(Branch down, const Branch& up) {
    std::reverse(down.points.begin(), down.points.end());
    // The start is an end of neither half once they are joined.
    if (!down.points.empty() && down.points.back().label == Label::EP) down.points.back().label = Label::none;
    const bool skip_first = !down.points.empty() && !up.points.empty();
    down.points.insert(down.points.end(), up.points.begin() + (skip_first ? 1 : 0), up.points.end());
    if (down.status == Status::completed) down.status = up.status;
    if (!up.message.empty())
        down.message =
            down.message.empty() ? up.message : "below: " + down.message + "; above: " + up.message;
    return down;
}

// A branch whose continuation raises a solver error (a flow that fails,
// a period that turns negative) stops there as not converging, with the
// points it had reached: they come through the progress callback.
template <class Follow>
Branch kept_on_failure(ContinuationOptions c, Kind kind, const std::vector<std::string>& outputs,
                       Follow follow) {
    std::vector<BranchPoint> points;
    const orbit::Progress inner = c.progress;
    c.progress = [&](const BranchPoint& p, std::size_t n) {
        points.push_back(p);
        if (inner) inner(p, n);
    };
    try {
        return follow(c);
    } catch (const SolverError& e) {
        Branch b;
        b.kind = kind;
        b.parameter = c.parameter;
        b.outputs = outputs;
        b.points = std::move(points);
        b.status = Status::not_converging;
        b.message = e.what();
        return b;
    }
}

template <class Follow>
Branch both_ways(ContinuationOptions c, std::size_t branch, const DiagramProgress& progress, Kind kind,
                 const std::vector<std::string>& outputs, Follow follow) {
    if (progress) c.progress = [&](const BranchPoint& p, std::size_t n) { progress(branch, p, n); };
    c.direction = -1;
    Branch down = kept_on_failure(c, kind, outputs, follow);
    c.direction = +1;
    return join(std::move(down), kept_on_failure(c, kind, outputs, follow));
}

std::vector<std::string> output_names(const ModelSystem& system, const std::vector<std::size_t>& outputs) {
    std::vector<std::string> names;
    for (std::size_t k : outputs) names.push_back(system.output_names()[k - 1]);
    return names;
}

double parameter_value(ModelSystem& system, const std::string& name) {
    return system.parameter(system.parameter_index(name));
}

void equilibria(ModelSystem& system, const DiagramRequest& r, const std::vector<std::size_t>& outputs,
                const DiagramProgress& progress, DiagramResult& result) {
    const double base = parameter_value(system, r.parameter);
    const Range range = parse_range(r.range, base, "--range");
    ContinuationOptions c = continuation(r, outputs);
    c.min = range.lo;
    c.max = range.hi;
    if (!(base >= range.lo && base <= range.hi))
        throw InputError("--range: " + number_text(range.lo) + ":" + number_text(range.hi) +
                         " does not hold the start, " + r.parameter + " = " + number_text(base));
    const Vec start = find_equilibrium(system, run_mean(system, system.initial_states(), 240.0, 240.0)).state;
    result.notes.push_back(
        "equilibrium start: Newton from the mean of hours 240-480 of a run in constant light " +
        number_text(r.level));
    result.branches.push_back(
        both_ways(c, result.branches.size() + 1, progress, Kind::equilibrium, output_names(system, outputs),
                  [&](const ContinuationOptions& o) { return continue_equilibria(system, start, o); }));
}

CycleOptions cycle_options(const DiagramRequest& r, const std::vector<std::size_t>& outputs) {
    CycleOptions o;
    o.reltol = r.reltol;
    o.abstol = r.abstol;
    o.error_control = tight(r);
    o.tolerance = newton_tolerance(r);
    o.jacobian_reltol = jacobian_reltol(r);
    o.outputs = outputs;
    o.keep_trajectory = false;
    return o;
}

void cycles(ModelSystem& system, const DiagramRequest& r, const std::vector<std::size_t>& outputs,
            const DiagramProgress& progress, DiagramResult& result) {
    const std::size_t k = system.parameter_index(r.parameter);
    const double base = system.parameter(k);
    const Range range = parse_range(r.range, base, "--range");
    ContinuationOptions c = continuation(r, outputs);
    c.min = range.lo;
    c.max = range.hi;
    const CycleOptions co = cycle_options(r, outputs);
    result.notes.push_back("cycles: orthogonal collocation on " +
                           std::to_string(cycle_mesh_intervals(co, r.reltol)) + " mesh intervals of " +
                           std::to_string(co.degree) +
                           " Gauss points, the mesh adapted to the error estimate; the start by shooting");
    if (r.start == "run") {
        if (!(base >= range.lo && base <= range.hi))
            throw InputError("--range: " + number_text(range.lo) + ":" + number_text(range.hi) +
                             " does not hold the start, " + r.parameter + " = " + number_text(base));
        PeriodicOrbit start;
        try {
            start = cycle_from_run(system, system.initial_states(), 480.0, co);
        } catch (const InputError& e) {
            throw InputError(std::string(e.what()) + " (at " + r.parameter + " = " + number_text(base) +
                             "; --start hopf follows the equilibria to their Hopf point and starts there)");
        }
        result.notes.push_back("cycle start: the last cycle of a 480 h run in constant light " +
                               number_text(r.level) + ", converged");
        result.branches.push_back(
            both_ways(c, result.branches.size() + 1, progress, Kind::cycle, output_names(system, outputs),
                      [&](const ContinuationOptions& o) { return continue_cycles(system, start, o, co); }));
        return;
    }
    if (r.start != "hopf") throw InputError("--start: expected run or hopf, found " + quote_input(r.start));
    equilibria(system, r, outputs, progress, result);
    const Branch& eq = result.branches.back();
    const auto special = eq.special();
    const auto hopf = std::find_if(special.begin(), special.end(),
                                   [](const BranchPoint& p) { return p.label == Label::HB; });
    if (hopf == special.end())
        throw InputError("the equilibria along " + r.parameter + " in " + number_text(range.lo) + ":" +
                         number_text(range.hi) + " have no Hopf point: no cycle is born there");
    result.notes.push_back("cycle start: branch switching at the Hopf point " + r.parameter + " = " +
                           number_text(hopf->parameter));
    PeriodicOrbit start;
    try {
        start = cycle_from_hopf(system, *hopf, r.parameter, 0.05, co);
    } catch (const SolverError& e) {
        // The equilibria stay in the table; the cycle's branch says why it
        // has no points.
        Branch none;
        none.kind = Kind::cycle;
        none.parameter = r.parameter;
        none.outputs = output_names(system, outputs);
        none.status = Status::not_converging;
        none.message = std::string("no cycle converged from the Hopf point: ") + e.what();
        result.branches.push_back(std::move(none));
        system.set_parameter(k, base);
        return;
    }
    // The cycle exists on one side of the Hopf point: followed away from it.
    c.direction = system.parameter(k) >= hopf->parameter ? +1 : -1;
    const std::size_t branch = result.branches.size() + 1;
    if (progress) c.progress = [&](const BranchPoint& p, std::size_t n) { progress(branch, p, n); };
    result.branches.push_back(
        kept_on_failure(c, Kind::cycle, output_names(system, outputs),
                        [&](const ContinuationOptions& o) { return continue_cycles(system, start, o, co); }));
    system.set_parameter(k, base);
}

struct LevelEdges {
    EntrainmentEdges edges;
    std::string note;
};

ForcedOptions forced_options(const DiagramRequest& r, const std::vector<std::size_t>& outputs) {
    ForcedOptions fo;
    fo.cycles = r.cycles;
    fo.reltol = r.reltol;
    fo.abstol = r.abstol;
    fo.error_control = tight(r);
    fo.tolerance = newton_tolerance(r);
    fo.jacobian_reltol = jacobian_reltol(r);
    fo.outputs = outputs;
    fo.keep_trajectory = false;
    return fo;
}

// The forced orbit the edges start from, at `level`. For 1:1 the state
// after 40 cycles at T0. For n:m (n > 1) the range is searched: at its
// middle and then at periods spread over it, nearest the middle first, the
// states at lights-on of the last n of 40 n cycles are each tried as
// Newton's start (from one of them Newton can leap to an unstable orbit) on the map over n cycles; the first stable fixed point
// whose m rhythm cycles share no factor with n (a lower locking, 1:1 seen
// over two cycles, is no n:m orbit), or are the asked m, is kept. An m
// asked for with n = 1 above 1 is searched for the same way. The system's
// light is left at the start's T.
struct ForcedStart {
    ForcedOrbit orbit;
    double period = kNaN;
    std::string note;
};

ForcedStart forced_start(ModelSystem& system, const DiagramRequest& r, const ForcedOptions& fo, double level,
                         double T0, double fraction, const Range& periods) {
    const std::size_t n = r.cycles, m = r.rhythm_cycles;
    const Vec x0 = system.initial_states();
    if (n == 1 && m <= 1) {
        system.set_light(Lighting{level, T0, fraction});
        const Vec guess = system.trajectory(0.0, 40.0 * T0, x0, 1e-8).x;
        try {
            return {find_forced_orbit(system, guess, fo), T0,
                    "the state after 40 cycles of T = " + number_text(T0) + " h"};
        } catch (const SolverError& e) {
            throw InputError("no forced orbit at T = " + number_text(T0) + " h, level " + number_text(level) +
                             " after 40 cycles (" + e.what() + "); start the range where the clock entrains");
        }
    }
    // Candidate periods: the middle, then a grid of steps of at most 0.1 h
    // over the open range, nearest the middle first.
    const double mid = 0.5 * (periods.lo + periods.hi);
    const double width = periods.hi - periods.lo;
    const auto steps = static_cast<std::size_t>(std::ceil(width / 0.1));
    std::vector<double> candidates;
    for (std::size_t k = 1; k < steps; ++k)
        candidates.push_back(periods.lo + width * static_cast<double>(k) / static_cast<double>(steps));
    std::sort(candidates.begin(), candidates.end(),
              [&](double a, double b) { return std::abs(a - mid) < std::abs(b - mid); });
    candidates.insert(candidates.begin(), mid);
    std::string seen;
    for (double T : candidates) {
        system.set_light(Lighting{level, T, fraction});
        const double runs = 40.0 * static_cast<double>(n) - static_cast<double>(n - 1);
        Vec x = system.trajectory(0.0, runs * T, x0, 1e-8).x;
        for (std::size_t phase = 0; phase < n; ++phase) {
            if (phase > 0) x = system.trajectory(0.0, T, x, 1e-8).x;
            ForcedOrbit f;
            try {
                f = find_forced_orbit(system, x, fo);
            } catch (const SolverError&) {
                continue;
            }
            if (f.stable && (m == 0 ? std::gcd(f.rhythm_cycles, n) == 1 : f.rhythm_cycles == m))
                return {std::move(f), T,
                        "the state after " + std::to_string(40 * n - (n - 1) + phase) +
                            " cycles of T = " + number_text(T) + " h"};
            const std::string kind =
                std::to_string(n) + ":" + std::to_string(f.rhythm_cycles) + (f.stable ? "" : " (unstable)");
            if (seen.find(kind) == std::string::npos) seen += (seen.empty() ? "" : ", ") + kind;
        }
    }
    const std::string locking = std::to_string(n) + ":" + (m == 0 ? "m" : std::to_string(m));
    throw InputError("no stable " + locking + " locking" +
                     (m == 0 ? " (m sharing no factor with " + std::to_string(n) + ")" : std::string()) +
                     " found at level " + number_text(level) + " for --cycles " + std::to_string(n) +
                     (m == 0 ? std::string() : " --rhythm-cycles " + std::to_string(m)) + " in --periods " +
                     number_text(periods.lo) + ":" + number_text(periods.hi) + " (runs of " +
                     std::to_string(40 * n) + " cycles every 0.1 h or less, " +
                     (n == 1 ? std::string("the last cycle's state")
                             : "each of the last " + std::to_string(n) + " cycles' states") +
                     " tried" + (seen.empty() ? "" : "; found only " + seen) +
                     "); give --periods a range inside the " + locking + " range");
}

// The edges at one light level: the fixed point of the map over n cycles
// from its start, continued both ways in T.
LevelEdges level_edges(const Description& base, const DiagramRequest& r,
                       const std::vector<std::size_t>& outputs, double level, double T0, double fraction,
                       const Range& periods, const DiagramProgress& progress, std::size_t branch) {
    ModelSystem system(base);
    const ForcedOptions fo = forced_options(r, outputs);
    const ForcedStart start = forced_start(system, r, fo, level, T0, fraction, periods);
    ContinuationOptions c = continuation(r, outputs);
    c.parameter = system.parameter_names()[*system.period_index()];
    if (progress) c.progress = [&](const BranchPoint& p, std::size_t n) { progress(branch, p, n); };
    LevelEdges out;
    out.edges = entrainment_edges(system, start.orbit, periods.lo, periods.hi, r.tolerance, fo, c);
    out.note = "forced start at level " + number_text(level) + ": " + start.note +
               ", converged to the fixed point of the map over " + std::to_string(r.cycles) + " cycles (" +
               std::to_string(r.cycles) + ":" + std::to_string(start.orbit.rhythm_cycles) + ")";
    return out;
}

void entrainment(ModelSystem& system, const DiagramRequest& r, const std::vector<std::size_t>& outputs,
                 const DiagramProgress& progress, DiagramResult& result) {
    const Description& d = system.description();
    auto env = [&](const char* name) {
        const auto it = std::find(d.environment.begin(), d.environment.end(), name);
        return d.environment_values.at(static_cast<std::size_t>(it - d.environment.begin()));
    };
    const double base_T = env("cycle_period");
    const Range periods = parse_range(r.periods, base_T, "--periods");
    if (!(periods.lo > 0)) throw InputError("--periods: the cycle periods must be above 0");
    const double fraction = r.light_fraction ? *r.light_fraction : env("cycle_light_length") / base_T;
    if (!(fraction > 0 && fraction < 1))
        throw InputError("--photoperiod: the fraction of light must lie between 0 and 1, found " +
                         number_text(fraction));
    const std::vector<double> levels = r.levels.empty() ? std::vector<double>{env("light_level")} : r.levels;
    for (double l : levels)
        if (!(l > 0) || !std::isfinite(l))
            throw InputError("--levels: a light level must be above 0, found " + number_text(l));
    if (r.cycles < 1 || r.cycles > 4) throw InputError("--cycles: n of n:m must be 1 to 4");
    if (r.rhythm_cycles != 0 && std::gcd(r.rhythm_cycles, r.cycles) != 1)
        throw InputError(
            "--rhythm-cycles: " + std::to_string(r.cycles) + ":" + std::to_string(r.rhythm_cycles) + " is " +
            std::to_string(r.cycles / std::gcd(r.rhythm_cycles, r.cycles)) + ":" +
            std::to_string(r.rhythm_cycles / std::gcd(r.rhythm_cycles, r.cycles)) +
            " seen over more cycles; give an m sharing no factor with --cycles " + std::to_string(r.cycles));
    if (!(r.tolerance > 0 && std::isfinite(r.tolerance)))
        throw InputError("--tolerance: expected hours above 0, found " + number_text(r.tolerance));
    if (r.tongue != "curves" && r.tongue != "levels")
        throw InputError("--tongue: expected curves or levels, found " + quote_input(r.tongue));
    const double T0 = base_T > periods.lo && base_T < periods.hi ? base_T : 0.5 * (periods.lo + periods.hi);
    if (levels.size() == 1) {
        LevelEdges e = level_edges(d, r, outputs, levels.front(), T0, fraction, periods, progress, 1);
        result.notes.push_back(e.note);
        result.branches.push_back(std::move(e.edges.branch));
        return;
    }
    if (r.tongue == "curves") {
        // The edges located at the base's level (or the middle one asked
        // for), then continued as curves in (T, level).
        std::vector<double> sorted = levels;
        std::sort(sorted.begin(), sorted.end());
        const double base_level = env("light_level");
        const double L0 = base_level >= sorted.front() && base_level <= sorted.back()
                              ? base_level
                              : sorted[sorted.size() / 2];
        // The two edges side by side, each on a system of its own.
        std::string start_note;
        auto side = [&](bool lower) {
            ModelSystem s(d);
            const ForcedOptions fo = forced_options(r, outputs);
            const ForcedStart start = forced_start(s, r, fo, L0, T0, fraction, periods);
            if (lower) start_note = start.note;
            ContinuationOptions c = continuation(r, outputs);
            c.parameter = s.parameter_names()[*s.period_index()];
            const std::size_t branch = lower ? 1 : 2;
            if (progress)
                c.progress = [&, branch](const BranchPoint& p, std::size_t n) { progress(branch, p, n); };
            Tongue t = edge_curves(s, start.orbit, levels, periods.lo, periods.hi, r.tolerance, fo, c,
                                   TongueSides{lower, !lower});
            return lower ? std::move(t.lower) : std::move(t.upper);
        };
        auto upper = std::async(std::launch::async, side, false);
        Branch lower = side(true);
        result.notes.push_back("tongue: the edges located at level " + number_text(L0) +
                               " from the fixed point from " + start_note +
                               ", then continued as curves in (" +
                               d.environment.at(static_cast<std::size_t>(Env::cycle_period) - 1) +
                               ", light_level); the asked levels' edges solved on the curves");
        result.branches.push_back(std::move(lower));
        result.branches.push_back(upper.get());
        return;
    }
    // A tongue: each level's edges from a start of its own at T0 (a start
    // carried over from the last level can sit on another branch of fixed
    // points), the levels side by side on their own threads.
    std::vector<std::future<LevelEdges>> work;
    for (std::size_t k = 0; k < levels.size(); ++k)
        work.push_back(std::async(std::launch::async, [&, k] {
            return level_edges(d, r, outputs, levels[k], T0, fraction, periods, progress, k + 1);
        }));
    std::vector<LevelEdges> done;
    for (auto& w : work) done.push_back(w.get());
    Branch lower, upper;
    for (Branch* b : {&lower, &upper}) {
        b->kind = Kind::forced;
        b->parameter = d.environment.at(static_cast<std::size_t>(Env::cycle_period) - 1);
        b->second_parameter = d.environment.at(static_cast<std::size_t>(Env::light_level) - 1);
        b->outputs = done.front().edges.branch.outputs;
    }
    for (std::size_t k = 0; k < levels.size(); ++k) {
        const EntrainmentEdges& e = done[k].edges;
        result.notes.push_back(done[k].note);
        auto add = [&](Branch& b, std::optional<double> edge, Label kind) {
            BranchPoint p;
            for (const auto& q : e.branch.points)
                if (edge && q.label == kind && q.parameter == *edge) p = q;
            p.kind = Kind::forced;
            p.parameter = edge.value_or(kNaN);
            p.second = levels[k];
            p.label = kind;
            p.period = p.parameter * static_cast<double>(r.cycles);
            b.points.push_back(p);
            if (!edge) {
                b.status = e.branch.status == Status::completed ? Status::completed : e.branch.status;
                b.message += (b.message.empty() ? "" : "; ") +
                             std::string("no edge inside the range at level ") + number_text(levels[k]);
            }
        };
        add(lower, e.lower, e.lower_kind);
        add(upper, e.upper, e.upper_kind);
    }
    result.branches.push_back(std::move(lower));
    result.branches.push_back(std::move(upper));
}

std::string cell_label(const BranchPoint& p) { return label_name(p.label); }

// A located point on the border of stability is neither stable nor
// unstable: its multiplier sits on the unit circle (or its eigenvalue on
// the axis), and rounding picks either side. Such rows say "edge" in the
// flag column (read as missing by typed readers): every point of a curve
// of edges in two parameters, and a special point of a branch whose
// neighbours differ in stability or where its stable points end.
Cell stable_cell(const Branch& b, std::size_t k) {
    const BranchPoint& p = b.points[k];
    const bool special = p.label != Label::none && p.label != Label::EP;
    if (special && !b.second_parameter.empty()) return std::string("edge");
    if (special) {
        // Stable on one side and not on the other, or the end of the
        // stable points (an edge where the branch stops).
        const bool before = k > 0, after = k + 1 < b.points.size();
        if ((before && after && b.points[k - 1].stable != b.points[k + 1].stable) ||
            (before && !after && b.points[k - 1].stable) || (!before && after && b.points[k + 1].stable))
            return std::string("edge");
    }
    return p.stable;
}

} // namespace

DiagramResult compute_diagram(const Description& base, const DiagramRequest& request,
                              const DiagramProgress& progress) {
    if (request.diagram != Diagram::entrainment && request.parameter.empty())
        throw InputError("--param: name the parameter to continue");
    if (request.points < 2) throw InputError("--points: at least 2");
    ModelSystem system(base);
    if (request.diagram != Diagram::entrainment) {
        // Before any work: a name that is not a parameter, with its nearest
        // name or what it names instead.
        const std::string expected = " (expected a .prm name, or light_level)";
        std::size_t k = 0;
        try {
            k = system.parameter_index(request.parameter);
        } catch (const InputError& e) {
            for (const auto& t : base.find(request.parameter))
                if (t.kind != Description::Kind::parameter)
                    throw InputError(
                        "--param: " + quote_input(request.parameter) + " is " +
                        (t.kind == Description::Kind::state ? "a state" : "an environment value") +
                        ", not a parameter" + expected);
            throw InputError(std::string("--param: ") + e.what());
        }
        // The light/dark cycle's period and light part: constant light has neither.
        if (k > *system.light_level_index())
            throw InputError("--param: " + quote_input(request.parameter) +
                             " belongs to the light/dark cycle, which the constant light of --level has not" +
                             expected);
        if (!std::isfinite(request.level) || request.level < 0)
            throw InputError("--level: expected a light level of 0 or more, found " +
                             number_text(request.level));
        system.set_light(Lighting{request.level, std::nullopt, 0.5});
    }
    const std::vector<std::size_t> outputs = output_indices(system, request.outputs);
    DiagramResult result;
    switch (request.diagram) {
    case Diagram::equilibria: equilibria(system, request, outputs, progress, result); break;
    case Diagram::cycles: cycles(system, request, outputs, progress, result); break;
    case Diagram::entrainment: entrainment(system, request, outputs, progress, result); break;
    }
    return result;
}

Table diagram_table(const Description& base, const DiagramRequest& request, const DiagramResult& result) {
    Table t;
    t.comments.push_back(std::string("vessimor-bifurcation ") + diagram_name(request.diagram) +
                         " table: one row per point, branch by branch");
    t.comments.push_back(std::string("program: vessimor-bifurcation ") + program_version() + " commit " +
                         program_commit());
    for (const auto& f : base.files)
        t.comments.push_back("description-file: " + f.name + " fnv1a64=" + file_hash(f.path) +
                             (f.from_search_path ? " (from the search path)" : ""));
    t.comments.push_back("solver: reltol=" + number_text(request.reltol) + " abstol=" +
                         number_text(request.abstol) + " newton=" + number_text(newton_tolerance(request)) +
                         (tight(request) ? " (variational columns in the error test)"
                                         : " (variational columns on the state's steps)"));
    if (request.diagram != Diagram::entrainment)
        t.comments.push_back("light: constant level " + number_text(request.level));
    for (const auto& n : result.notes) t.comments.push_back(n);
    for (std::size_t b = 0; b < result.branches.size(); ++b) {
        const Branch& br = result.branches[b];
        t.comments.push_back("branch " + std::to_string(b + 1) + ": " + kind_name(br.kind) + " along " +
                             br.parameter +
                             (br.second_parameter.empty() ? std::string() : " and " + br.second_parameter) +
                             ", " + std::to_string(br.points.size()) + " points, " + status_name(br.status) +
                             (br.message.empty() ? std::string() : " (" + br.message + ")"));
    }
    const std::string first = result.branches.empty() ? request.parameter : result.branches.front().parameter;
    std::string second;
    for (const auto& br : result.branches)
        if (!br.second_parameter.empty()) second = br.second_parameter;
    using C = CellType;
    t.columns = {{"branch", C::integer}, {"kind", C::text}, {"label", C::text}, {first, C::number}};
    if (!second.empty()) t.columns.push_back({second, C::number});
    for (const char* c : {"stable"}) t.columns.push_back({c, C::flag});
    t.columns.push_back({"period_h", C::number});
    t.columns.push_back({"max_multiplier", C::number});
    std::vector<std::string> outs =
        result.branches.empty() ? std::vector<std::string>() : result.branches.front().outputs;
    for (const auto& o : outs) {
        t.columns.push_back({o + "_min", C::number});
        t.columns.push_back({o + "_max", C::number});
    }
    auto num = [](double v) { return std::isfinite(v) ? Cell(v) : Cell(); };
    for (std::size_t b = 0; b < result.branches.size(); ++b)
        for (std::size_t k = 0; k < result.branches[b].points.size(); ++k) {
            const BranchPoint& p = result.branches[b].points[k];
            std::vector<Cell> row = {count_cell(b + 1), std::string(kind_name(p.kind)), cell_label(p),
                                     num(p.parameter)};
            if (!second.empty()) row.push_back(num(p.second));
            row.push_back(stable_cell(result.branches[b], k));
            row.push_back(num(p.period));
            row.push_back(num(p.max_multiplier));
            for (std::size_t o = 0; o < outs.size(); ++o) {
                row.push_back(num(o < p.output_min.size() ? p.output_min[o] : kNaN));
                row.push_back(num(o < p.output_max.size() ? p.output_max[o] : kNaN));
            }
            t.rows.push_back(std::move(row));
        }
    return t;
}

namespace {

// Progress on standard error: redrawn in place on a terminal, a plain line
// every few seconds otherwise, nothing when quiet.
class ProgressLine {
public:
    ProgressLine(bool quiet, std::string label)
        : quiet_(quiet), tty_(isatty(2) != 0), label_(std::move(label)) {}
    // Called from the threads of a tongue's levels too.
    void operator()(std::size_t branch, const BranchPoint& p, std::size_t n) {
        if (quiet_) return;
        const std::lock_guard<std::mutex> lock(mutex_);
        const double now = seconds();
        if (now - last_ < (tty_ ? 0.1 : 5.0)) return;
        last_ = now;
        std::fprintf(stderr, "%s%s: branch %zu, %zu points, at %.6g%s", tty_ ? "\r\033[K" : "",
                     label_.c_str(), branch, n, p.parameter, tty_ ? "" : "\n");
        drawn_ = tty_;
    }
    void finish() {
        if (drawn_) std::fputs("\r\033[K", stderr);
    }

private:
    static double seconds() {
        return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
    }
    bool quiet_, tty_;
    std::mutex mutex_;
    std::string label_;
    double last_ = seconds();
    bool drawn_ = false;
};

nlohmann::ordered_json json_of(const Table& t) {
    nlohmann::ordered_json rows = nlohmann::ordered_json::array();
    for (const auto& r : t.rows) {
        nlohmann::ordered_json x;
        for (std::size_t c = 0; c < t.columns.size(); ++c) {
            const Cell& cell = r[c];
            if (is_empty(cell))
                x[t.columns[c].name] = nullptr;
            else if (const auto* d = std::get_if<double>(&cell))
                x[t.columns[c].name] = *d;
            else if (const auto* i = std::get_if<std::int64_t>(&cell))
                x[t.columns[c].name] = *i;
            else if (const auto* f = std::get_if<bool>(&cell))
                x[t.columns[c].name] = *f;
            else
                x[t.columns[c].name] = cell_text(cell);
        }
        rows.push_back(std::move(x));
    }
    return rows;
}

// A whole number from `lo` to `hi` (CLI11 would read "-3" as a huge
// unsigned count, and its own range check prints 300 digits).
CLI::Validator whole_number(double lo, double hi, std::string what) {
    return CLI::Validator(
        [lo, hi, what](std::string& text) {
            double v = 0.0;
            if (!parse_number(text, v) || !(v >= lo && v <= hi) || v != std::floor(v))
                return "expected " + what + ", found " + quote_input(text);
            return std::string();
        },
        "N");
}

struct Settings {
    CommonOptions common;
    DiagramRequest request;
    std::filesystem::path out;
    std::string levels;
    bool json = false;
};

// --levels as vessimor-sweep entrainment reads them: LO:HI:N or
// V1,V2,..., each a number or *F for F times the base's light level.
std::vector<double> parse_levels(const std::string& spec, const Description& base) {
    return experiment_axis(spec, env_value(base, Env::light_level), "--levels");
}

// The command: the diagram computed with progress, its table written, and a
// branch that stopped converging an error once the table holds its points.
void run_diagram(const Settings& s, Diagram diagram) {
    DiagramRequest r = s.request;
    r.reltol = s.common.run.reltol;
    r.abstol = s.common.run.abstol;
    const Description base = load_base(s.common);
    if (!s.levels.empty()) {
        const std::vector<double> levels = parse_levels(s.levels, base);
        r.levels.insert(r.levels.end(), levels.begin(), levels.end());
    }
    refuse_output_over_inputs(s.out, &base);
    ProgressLine line(s.common.quiet, std::string(program) + " " + diagram_name(diagram));
    const DiagramResult result =
        compute_diagram(base, r, [&](std::size_t b, const BranchPoint& p, std::size_t n) { line(b, p, n); });
    line.finish();
    const Table t = diagram_table(base, r, result);
    TableFile file(s.out);
    file.begin(t.comments, t.columns);
    for (const auto& row : t.rows) file.row(row);
    file.finish();
    if (s.json) std::cout << json_of(t).dump(2) << "\n";
    for (std::size_t b = 0; b < result.branches.size(); ++b) {
        const Branch& br = result.branches[b];
        if (br.status == Status::not_converging)
            throw SolverError("branch " + std::to_string(b + 1) + " stopped converging after " +
                              std::to_string(br.points.size()) + " points" +
                              (br.message.empty() ? std::string() : " (" + br.message + ")") +
                              "; the points so far are in " + s.out.string());
    }
}

void add_diagram(CLI::App& app, Diagram diagram, const char* summary) {
    auto s = std::make_shared<Settings>();
    s->request.diagram = diagram;
    s->out = std::string(diagram_name(diagram)) + ".tsv";
    RunOptions defaults;
    defaults.reltol = 1e-7;
    defaults.abstol = 1e-9;
    CLI::App* cmd = app.add_subcommand(diagram_name(diagram), summary);
    add_common_options(*cmd, s->common, defaults);
    // The continuation runs no points of a sweep: the step budgets, the
    // longest step and the point threads of the other commands do not
    // apply.
    for (const char* unused : {"--maxstep", "--max-steps", "--point-timeout", "--threads"})
        cmd->remove_option(cmd->get_option(unused));
    cmd->get_option("--base")->description(
        "the description folder (default the current one; missing files from the search path)");
    if (diagram != Diagram::entrainment) {
        cmd->add_option("--param", s->request.parameter,
                        "the parameter to continue (a .prm name, or light_level)")
            ->required();
        cmd->add_option("--range", s->request.range,
                        "LO:HI the branch stays in; numbers or *F for F times the base value")
            ->capture_default_str();
        cmd->add_option("--level", s->request.level, "constant light level (0: darkness)")
            ->capture_default_str();
        cmd->add_option("--points", s->request.points, "most points on each side of the start (at least 2)")
            ->check(whole_number(2, 1e9, "a whole number of at least 2"))
            ->capture_default_str();
    }
    if (diagram == Diagram::cycles)
        cmd->add_option("--start", s->request.start,
                        "run: the base's converged run; hopf: the Hopf point of the equilibria")
            ->capture_default_str();
    if (diagram == Diagram::entrainment) {
        cmd->add_option(
               "--periods", s->request.periods,
               "LO:HI, the cycle periods T (hours) the edges are looked for in; *F for F times the base's T")
            ->capture_default_str();
        cmd->add_option("--levels", s->levels,
                        "light levels, LO:HI:N or V1,V2,..., *F for F times the base's level (several: the "
                        "tongue; default the base's level)");
        cmd->add_option("--photoperiod", s->request.light_fraction,
                        "fraction of each cycle that is light (default the base's)");
        cmd->add_option("--cycles", s->request.cycles, "n of n:m: the map over n light cycles (1 to 4)")
            ->check(whole_number(1, 4, "a whole number from 1 to 4"))
            ->capture_default_str();
        cmd->add_option("--rhythm-cycles", s->request.rhythm_cycles,
                        "m of n:m: keep only the start with M rhythm cycles over the --cycles N light cycles "
                        "(M sharing no factor with N; default the first found)")
            ->check(whole_number(1, 1e9, "a whole number of at least 1").description(""))
            ->type_name("M");
        cmd->add_option("--tongue", s->request.tongue,
                        "with several levels: curves (each edge continued in T and the level, default) or "
                        "levels (the edges located at each level afresh)");
        cmd->add_option("--tolerance", s->request.tolerance, "hours to which the edges in T are located")
            ->capture_default_str();
    }
    cmd->add_option("--outputs", s->request.outputs,
                    "outputs whose min and max are reported (default: the recorded ones)")
        ->delimiter(',')
        ->type_name("NAME,...");
    cmd->add_option("--out", s->out, "the table to write (- for standard output)")->capture_default_str();
    cmd->add_flag("--json", s->json, "also print the rows as JSON on standard output");
    cmd->callback([s, diagram] { run_diagram(*s, diagram); });
}

} // namespace

void add_bifurcation_commands(CLI::App& app) {
    add_diagram(
        app, Diagram::equilibria,
        "equilibria in constant light continued in one parameter: eigenvalues, stability, Hopf points "
        "(HB) and folds (LP)");
    add_diagram(
        app, Diagram::cycles,
        "the free-running cycle continued in one parameter: period, Floquet multipliers, min and max of "
        "the outputs, folds (LP), period doubling (PD) and torus points (NS)");
    add_diagram(
        app, Diagram::entrainment,
        "the edges of the n:m entrainment range in the cycle period T at one light level, or the tongue "
        "over several levels, from the forced orbit's continuation");
}

int bifurcation_main(int argc, char** argv) {
    CLI::App app("Bifurcation diagrams of the clock: equilibria, cycles and entrainment edges continued in "
                 "parameters, with their stability and special points.",
                 program);
    app.set_version_flag("--version", std::string(program) + " " + program_version());
    app.require_subcommand(1);
    app.footer(
        "Examples:\n"
        "  vessimor-bifurcation equilibria --param transcript3_max_rate --range 1:8\n"
        "  vessimor-bifurcation cycles --param transcript3_max_rate --range 1:8 --start hopf\n"
        "  vessimor-bifurcation entrainment --periods 18:30 --levels 0.25,0.5,1,2,4 --out tongue.tsv\n");
    add_bifurcation_commands(app);
    remove_temporaries_on_signals();
    return run_command_line(app, argc, argv, program);
}

} // namespace vess::sweep
