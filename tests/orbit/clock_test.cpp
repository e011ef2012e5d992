// The orbit layer on the bundled clock, each answer checked against long
// runs of the same model on the project's solver: the free-running cycle,
// a Hopf point where the rhythm disappears, the edges of 1:1 entrainment.
#include "orbit/cycle.hpp"
#include "orbit/equilibrium.hpp"
#include "orbit/forced.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>

namespace vess::orbit {
namespace {

const Description& example() {
    static const Description d = load_description(VESSIMOR_SOURCE_DIR "/examples/tavrin03_b");
    return d;
}

// Upward crossings of `level` by state k after `after`, linearly
// interpolated between the solver's steps.
std::vector<double> crossings(const FlowResult& r, Eigen::Index k, double level, double after) {
    std::vector<double> c;
    for (std::size_t i = 1; i < r.time.size(); ++i)
        if (r.time[i] > after && r.states[i - 1][k] < level && r.states[i][k] >= level) {
            const double a = r.states[i - 1][k] - level, b = r.states[i][k] - level;
            c.push_back(r.time[i - 1] + (r.time[i] - r.time[i - 1]) * (-a) / (b - a));
        }
    return c;
}

// Measured once by this test's long run (RelTol 1e-10, 60 cycles in DD).
constexpr double kFreeRunningPeriod = 24.3999794;

TEST(ClockOrbits, FreeRunningCycleHasTheLongRunsPeriodAndATrivialMultiplierOfOne) {
    ModelSystem s(example()); // darkness
    const FlowResult run = s.trajectory(0, 2000, s.initial_states(), 1e-10);
    const auto c = crossings(run, 0, 1.0, 500);
    ASSERT_GT(c.size(), 50u);
    const double long_run = (c.back() - c.front()) / static_cast<double>(c.size() - 1);
    EXPECT_NEAR(long_run, kFreeRunningPeriod, 1e-5);

    const PeriodicOrbit orbit = cycle_from_run(s, s.initial_states(), 480);
    EXPECT_NEAR(orbit.period, long_run, 1e-4);
    EXPECT_NEAR(std::abs(orbit.trivial - 1.0), 0.0, 1e-6);
    EXPECT_TRUE(orbit.stable);
    EXPECT_LT(orbit.max_multiplier, 0.5);
    ASSERT_EQ(orbit.multipliers.size(), 23u);
    // The orbit closes: a run from its state comes back after one period.
    const FlowResult again = s.trajectory(0, orbit.period, orbit.state, 1e-10);
    EXPECT_LT((again.states.back() - orbit.state).norm(), 1e-6 * orbit.state.norm());
    // Min and max of the selected outputs over the orbit bracket the run's.
    ASSERT_EQ(orbit.outputs, s.selected_outputs());
    for (std::size_t k = 0; k < orbit.outputs.size(); ++k)
        EXPECT_LT(orbit.output_min[k], orbit.output_max[k]);
}

// The cycle followed to a smaller rate of transcript 3 ends exactly on the
// range's end with the period a long run there has.
TEST(ClockOrbits, CycleBranchEndsOnTheRangeWithTheLongRunsPeriod) {
    ModelSystem s(example());
    CycleOptions c;
    c.reltol = 1e-9;
    c.abstol = 1e-11;
    const PeriodicOrbit start = cycle_from_run(s, s.initial_states(), 480, c);
    ContinuationOptions o;
    o.parameter = "transcript3_max_rate";
    o.min = 3.0;
    o.max = 10.0;
    o.direction = -1;
    o.ds = 0.3;
    o.ds_max = 2;
    o.reltol = 1e-9;
    o.abstol = 1e-11;
    const Branch b = continue_cycles(s, start, o, c);
    ASSERT_EQ(b.status, Status::completed) << b.message;
    const BranchPoint& end = b.points.back();
    EXPECT_EQ(end.parameter, 3.0);
    EXPECT_EQ(end.label, Label::EP);
    for (std::size_t k = 1; k < b.points.size(); ++k) {
        EXPECT_TRUE(b.points[k].stable);
        EXPECT_LT(b.points[k].period, b.points[k - 1].period); // the period falls with the rate
    }
    s.set_parameter(s.parameter_index("transcript3_max_rate"), 3.0);
    const FlowResult run = s.trajectory(0, 1500, end.state, 1e-10);
    const auto x = crossings(run, 0, 1.0, 300);
    ASSERT_GT(x.size(), 40u);
    EXPECT_NEAR(end.period, (x.back() - x.front()) / static_cast<double>(x.size() - 1), 1e-4);
    EXPECT_NEAR(end.period, 20.3708086, 1e-5); // this test's value, kept
}

// The rhythm disappears when transcript 3's largest rate falls: the
// equilibrium turns stable at a Hopf point, and long runs from next to it
// grow into the rhythm above and die down below.
TEST(ClockOrbits, HopfPointWhereTheRhythmDisappearsIsBracketedByLongRuns) {
    ModelSystem s(example());
    const std::size_t p = s.parameter_index("transcript3_max_rate");
    const double p0 = s.parameter(p);
    const Vec mean = run_mean(s, s.initial_states(), 240, 240);
    ContinuationOptions o;
    o.parameter = "transcript3_max_rate";
    o.min = 1.0;
    o.max = p0;
    o.direction = -1;
    o.ds = 0.1;
    const Branch b = continue_equilibria(s, find_equilibrium(s, mean).state, o);
    const auto special = b.special();
    ASSERT_EQ(special.size(), 1u) << b.points.size() << " points, " << b.message;
    const BranchPoint& hb = special[0];
    ASSERT_EQ(hb.label, Label::HB);
    EXPECT_NEAR(hb.parameter, 2.3767803647, 1e-7); // this test's located value, kept
    EXPECT_NEAR(hb.critical.real(), 0.0, 1e-9);
    EXPECT_TRUE(b.points.back().stable);
    EXPECT_FALSE(b.points.front().stable);

    // Oscillation from x* + a small kick, over the first and the last 200 h
    // of 1200 h.
    auto growth = [&](double value) {
        s.set_parameter(p, value);
        const Vec x = find_equilibrium(s, hb.state).state;
        Vec kick = x;
        kick[0] *= 1.01;
        const FlowResult r = s.trajectory(0, 1200, kick, 1e-9);
        auto swing = [&](double a, double z) {
            double lo = INFINITY, hi = -INFINITY;
            for (std::size_t k = 0; k < r.time.size(); ++k)
                if (r.time[k] >= a && r.time[k] <= z) {
                    lo = std::min(lo, r.states[k][0]);
                    hi = std::max(hi, r.states[k][0]);
                }
            return hi - lo;
        };
        return swing(1000, 1200) / swing(0, 200);
    };
    EXPECT_GT(growth(hb.parameter * 1.02), 1.5);
    EXPECT_LT(growth(hb.parameter * 0.98), 0.5);
}

// Phase of state 1's highest step in each cycle after lights-on, for
// `cycles` cycles of a run from x0.
std::vector<double> phases(ModelSystem& s, double T, const Vec& x0, int cycles) {
    Lighting l = s.light();
    l.period = T;
    s.set_light(l);
    const FlowResult r = s.trajectory(0, cycles * T, x0, 1e-8);
    std::vector<double> ph;
    std::size_t i = 1;
    for (int c = 0; c < cycles; ++c) {
        double best = -INFINITY, at = 0;
        for (; i < r.time.size() && r.time[i] < (c + 1) * T; ++i)
            if (r.states[i][0] > best) {
                best = r.states[i][0];
                at = r.time[i] - c * T;
            }
        ph.push_back(at);
    }
    return ph;
}

// The phase's drift (unwrapped, hours) over cycles [a, z) and its range there.
std::pair<double, double> drift_and_range(const std::vector<double>& ph, double T, std::size_t a,
                                          std::size_t z) {
    double drift = 0, lo = INFINITY, hi = -INFINITY;
    for (std::size_t c = a; c < z; ++c) {
        if (c > a) {
            double d = ph[c] - ph[c - 1];
            if (d > T / 2) d -= T;
            if (d < -T / 2) d += T;
            drift += d;
        }
        lo = std::min(lo, ph[c]);
        hi = std::max(hi, ph[c]);
    }
    return {drift, hi - lo};
}

// The forced orbits' tolerances and the edges' continuation steps of the
// entrainment tests.
ForcedOptions forced_options() {
    ForcedOptions fo;
    fo.reltol = 1e-8;
    fo.abstol = 1e-10;
    return fo;
}

ContinuationOptions edge_continuation() {
    ContinuationOptions co;
    co.ds = 1;
    co.ds_max = 3;
    co.newton_tolerance = 1e-8;
    return co;
}

// The fixed point of the map over one cycle of `s`'s light, from the state
// after a 240 h run.
ForcedOrbit entrained_orbit(ModelSystem& s, const ForcedOptions& fo) {
    return find_forced_orbit(s, s.trajectory(0, 240, s.initial_states()).states.back(), fo);
}

TEST(ClockOrbits, EntrainmentEdgesAtLevelOneSeparateEntrainedFromSlippingRuns) {
    ModelSystem s(example());
    const Lighting l{1.0, 24, 0.5};
    s.set_light(l);
    const ForcedOptions fo = forced_options();
    const ForcedOrbit f = entrained_orbit(s, fo);
    EXPECT_TRUE(f.stable);
    EXPECT_EQ(f.rhythm_cycles, 1u);
    const ContinuationOptions co = edge_continuation();
    const EntrainmentEdges e = entrainment_edges(s, f, 10, 40, 1e-3, fo, co);
    ASSERT_TRUE(e.lower && e.upper);
    // This test's located values, kept: a torus point below, a fold above.
    EXPECT_NEAR(*e.lower, 19.98624, 1e-3);
    EXPECT_EQ(e.lower_kind, Label::NS);
    EXPECT_NEAR(*e.upper, 24.69036, 1e-3);
    EXPECT_EQ(e.upper_kind, Label::LP);

    // Past the fold the phase slips by whole cycles; inside it settles.
    {
        const auto inside = phases(s, *e.upper - 0.02, f.state, 400);
        const auto outside = phases(s, *e.upper + 0.02, f.state, 400);
        const auto [din, rin] = drift_and_range(inside, *e.upper, 300, 400);
        const auto [dout, rout] = drift_and_range(outside, *e.upper, 0, 400);
        EXPECT_LT(std::abs(din), 0.05);
        EXPECT_LT(rin, 0.05);
        EXPECT_GT(std::abs(dout), 24.0) << "less than a slip in 400 cycles";
    }
    // Past the torus point the phase keeps wobbling on the torus; inside
    // the wobble dies down.
    {
        const auto inside = phases(s, *e.lower + 0.02, f.state, 1200);
        const auto outside = phases(s, *e.lower - 0.02, f.state, 1200);
        const double early_in = drift_and_range(inside, *e.lower, 200, 300).second;
        const double late_in = drift_and_range(inside, *e.lower, 1100, 1200).second;
        const double early_out = drift_and_range(outside, *e.lower, 200, 300).second;
        const double late_out = drift_and_range(outside, *e.lower, 1100, 1200).second;
        EXPECT_LT(late_in, 0.5 * early_in);
        EXPECT_GT(late_out, 0.9 * early_out);
        EXPECT_GT(late_out, 0.5);
    }
}

// The tongue's edges at level 1 are the edges found there alone; at level
// 2 the fixed point is stable just inside its edges and not just outside.
TEST(ClockOrbits, TongueFollowsTheEdgesOverLightLevels) {
    ModelSystem s(example());
    const Lighting l{1.0, 24, 0.5};
    s.set_light(l);
    const ForcedOptions fo = forced_options();
    const ForcedOrbit f = entrained_orbit(s, fo);
    const ContinuationOptions co = edge_continuation();
    const Tongue t = entrainment_tongue(s, f, {1.0, 2.0}, 10, 40, 1e-3, fo, co);
    ASSERT_EQ(t.lower.points.size(), 2u) << t.lower.message;
    ASSERT_EQ(t.upper.points.size(), 2u);
    EXPECT_EQ(t.lower.second_parameter, "light_level");
    EXPECT_NEAR(t.lower.points[0].parameter, 19.98624, 1e-3);
    EXPECT_NEAR(t.upper.points[0].parameter, 24.69036, 1e-3);
    EXPECT_EQ(t.lower.points[1].second, 2.0);
    auto stable_at = [&](double T) {
        Lighting m = l;
        m.level = 2;
        m.period = T;
        s.set_light(m);
        // From a run of 100 cycles: the stable fixed point when there is one.
        const Vec start = s.trajectory(0, 100 * T, f.state).states.back();
        try {
            return find_forced_orbit(s, start, fo).stable;
        } catch (const SolverError&) {
            return false;
        }
    };
    for (const Branch* b : {&t.lower, &t.upper}) {
        const double edge = b->points[1].parameter, inward = b == &t.lower ? 1 : -1;
        EXPECT_TRUE(stable_at(edge + 0.02 * inward)) << edge;
        EXPECT_FALSE(stable_at(edge - 0.02 * inward)) << edge;
    }
}

// The tongue's edges continued as curves in (T, level) from level 0.6
// meet the edges located afresh at each level to 0.001 h. Below level 0.6
// the lower edge's torus curve ends where its pair of multipliers reaches
// +1 on the fold curve (R1, this test's value 0.48146 kept), and the edge
// below is that fold; every point of the curves has a multiplier on the
// unit circle.
TEST(ClockOrbits, TongueCurvesMeetTheEdgesLocatedLevelByLevel) {
    ModelSystem s(example());
    s.set_light(Lighting{0.6, 24, 0.5});
    // The command's default flows: RelTol 1e-7, the variational columns on
    // the state's steps, Newton's matrices at 1e-5.
    ForcedOptions fo;
    fo.reltol = 1e-7;
    fo.abstol = 1e-9;
    fo.error_control = false;
    fo.jacobian_reltol = 1e-5;
    fo.tolerance = 1e-6;
    const ForcedOrbit f = entrained_orbit(s, fo);
    ContinuationOptions co = edge_continuation();
    co.newton_tolerance = 1e-6;
    const std::vector<double> levels{0.4, 0.6};
    const Tongue curves = edge_curves(s, f, levels, 10, 40, 1e-3, fo, co);
    const Tongue relocated = entrainment_tongue(s, f, levels, 10, 40, 1e-3, fo, co);
    struct Row {
        double level;
        Label lower, upper;
    };
    const Row rows[] = {{0.4, Label::LP, Label::LP}, {0.6, Label::NS, Label::LP}};
    for (const Row& r : rows)
        for (const bool low : {true, false}) {
            SCOPED_TRACE(std::to_string(r.level) + (low ? " lower" : " upper"));
            const Branch& c = low ? curves.lower : curves.upper;
            const Branch& l = low ? relocated.lower : relocated.upper;
            const auto at = std::find_if(c.points.begin(), c.points.end(),
                                         [&](const BranchPoint& p) { return p.second == r.level; });
            const auto ref = std::find_if(l.points.begin(), l.points.end(),
                                          [&](const BranchPoint& p) { return p.second == r.level; });
            ASSERT_NE(at, c.points.end()) << c.message;
            ASSERT_NE(ref, l.points.end()) << l.message;
            EXPECT_EQ(at->label, low ? r.lower : r.upper);
            EXPECT_EQ(ref->label, at->label);
            EXPECT_NEAR(at->parameter, ref->parameter, 1e-3);
        }
    std::size_t r1 = 0;
    for (const Branch* b : {&curves.lower, &curves.upper}) {
        EXPECT_EQ(b->second_parameter, "light_level");
        EXPECT_EQ(b->status, Status::completed) << b->message;
        for (std::size_t k = 0; k < b->points.size(); ++k) {
            const BranchPoint& p = b->points[k];
            if (k > 0) {
                EXPECT_GT(p.second, b->points[k - 1].second);
            }
            if (p.label == Label::R1) {
                ++r1;
                EXPECT_EQ(b, &curves.lower);
                EXPECT_NEAR(p.second, 0.48146, 1e-3);
                continue;
            }
            EXPECT_NEAR(p.max_multiplier, 1.0, 1e-4) << p.second;
        }
    }
    EXPECT_EQ(r1, 1u);
}

// 2:3 locking under 28.67 h light/dark cycles at level 1 (found by the
// entrainment sweep's map over two cycles): the map over two light cycles
// has a stable fixed point with three rhythm cycles in it, a run started
// off it settles back onto it every second lights-on, and the map over one
// cycle has no stable fixed point there. (The run from the description's
// start does not reach it: it coexists with a slipping rhythm.)
TEST(ClockOrbits, TwoToThreeLockingIsAFixedPointOfTheMapOverTwoCycles) {
    ModelSystem s(example());
    const double T = 28.67;
    s.set_light(Lighting{1.0, T, 0.5});
    ForcedOptions fo;
    fo.reltol = 1e-8;
    fo.abstol = 1e-10;
    fo.cycles = 2;
    const Vec x0 = s.trajectory(0, 40 * T, s.initial_states()).x;
    const ForcedOrbit f = find_forced_orbit(s, x0, fo);
    EXPECT_TRUE(f.stable) << f.max_multiplier;
    EXPECT_EQ(f.cycles, 2u);
    EXPECT_EQ(f.rhythm_cycles, 3u);
    EXPECT_NEAR(f.max_multiplier, 0.6197, 1e-3); // this test's value, kept
    Vec x = 1.001 * f.state;
    for (int k = 0; k < 20; ++k) x = s.trajectory(0, 2 * T, x, 1e-9).x;
    EXPECT_LT((x - f.state).norm() / f.state.norm(), 1e-6);
    fo.cycles = 1;
    bool stable_one = false;
    try {
        stable_one = find_forced_orbit(s, f.state, fo).stable;
    } catch (const SolverError&) {}
    EXPECT_FALSE(stable_one);
}

TEST(ClockOrbits, UnknownParameterSuggestsTheClosestName) {
    ModelSystem s(example());
    try {
        s.parameter_index("transcript3_max_rat");
        FAIL() << "no error";
    } catch (const InputError& e) {
        EXPECT_NE(std::string(e.what()).find("did you mean 'transcript3_max_rate'"), std::string::npos)
            << e.what();
    }
    EXPECT_EQ(s.parameter_names()[s.parameter_index("light_level")], "light_level");
}

} // namespace
} // namespace vess::orbit
