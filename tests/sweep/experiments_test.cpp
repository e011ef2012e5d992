// The clock experiments on the bundled example, against answers that do not
// come from the experiment's own code: a pulse of no light shifts nothing,
// a pulse's shift equals the one a direct pair of runs shows in the
// program's own step peaks, the resetting type of known phase transition
// curves, and entrainment at and far from the free-running period (that of
// the limit cycle in constant darkness, converged by the orbit layer).
#include "orbit/cycle.hpp"
#include "orbit/equilibrium.hpp"
#include "orbit/system.hpp"
#include "sweep/design.hpp"
#include "sweep/entrainment.hpp"
#include "sweep/experiments.hpp"
#include "sweep/prc.hpp"
#include "sweep/table.hpp"
#include "tests/support/bundled_example.hpp"
#include "tests/support/run_program.hpp"
#include "tests/support/temp_dir.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <string>
#include <vector>

namespace vess::sweep {
namespace {

const Description& example() { return vess::testing::bundled_example(); }

// The period of the example's limit cycle in constant darkness (shooting at
// RelTol 1e-10), computed once.
double free_running_period() {
    static const double period = [] {
        orbit::ModelSystem system(example());
        return orbit::cycle_from_run(system, system.initial_states(), 480).period;
    }();
    return period;
}

// A run released into darkness at `release` until `end`, with the
// description's pulse over [start, stop] (none when they are equal).
RunResult pulse_run(const Description& d, double release, double end, double start, double stop) {
    return run(d,
               std::vector<Override>{{"cycling_end", release},
                                     {"constant_light_length", 0},
                                     {"final_dark_length", end - release},
                                     {"pulse_start", start},
                                     {"pulse_end", stop},
                                     {"pulse_level", d.environment_values[5]}},
               experiment_run_options());
}

// Step peaks of output k (the run's own DATAPEAKS) in [t0, t1] that rise
// above the midpoint of the output's range there: one per cycle.
std::vector<double> step_peaks(const RunResult& r, std::size_t k, double t0, double t1) {
    const auto time = r.time();
    const auto values = r.output(k);
    double lo = INFINITY, hi = -INFINITY;
    for (std::size_t i = 0; i < time.size(); ++i)
        if (time[i] >= t0 && time[i] <= t1) lo = std::min(lo, values[i]), hi = std::max(hi, values[i]);
    std::vector<double> out;
    for (const TurningPoint& p : r.peaks(k))
        if (p.time >= t0 && p.time <= t1 && p.value > (lo + hi) / 2) out.push_back(p.time);
    return out;
}

// The example with transcript3_max_rate moved: below 2.37678 (the Hopf
// point of the equilibria in darkness, as the orbit layer and AUTO-07p
// locate it) the clock's rhythm dies out in constant darkness.
Description with_transcript3_rate(double value) {
    Description d = example();
    const auto p = std::find(d.parameters.begin(), d.parameters.end(), "transcript3_max_rate");
    d.parameter_values[static_cast<std::size_t>(p - d.parameters.begin())] = value;
    return d;
}

// Just below the Hopf point the swing shrinks by a few per cent a cycle;
// just above it a run from the example's state (on the large cycle at
// 4.19) shrinks onto the small cycle there and keeps its swing; far below
// no rhythm is left.
TEST(FreeRunning, TellsAFreeRunningClockFromADampedOne) {
    const struct {
        double rate;
        bool free_runs;
    } cases[] = {{4.18737, true}, {2.39, true}, {2.35, false}, {2.2, false}, {1.0, false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.rate);
        const Description d = with_transcript3_rate(c.rate);
        const FreeRunning f = free_running(d, d.selected.front(), experiment_run_options());
        EXPECT_EQ(f.damped.empty(), c.free_runs) << f.damped;
        EXPECT_EQ(std::isfinite(f.period_h), c.free_runs);
        if (!c.free_runs) {
            EXPECT_NE(f.damped.find("does not free-run in constant darkness"), std::string::npos);
        }
    }
}

TEST(Prc, PulseWithoutLightShiftsNothing) {
    PrcOptions o;
    o.pulse_level = 0.0;
    o.ct = {0, 6, 12, 18};
    const PrcResult r = run_prc(example(), o);
    ASSERT_EQ(r.rows.size(), 4u);
    for (const PrcRow& row : r.rows) {
        EXPECT_EQ(row.status, "ok") << row.id;
        EXPECT_EQ(row.shift_h, 0.0) << row.id;
        EXPECT_NEAR(row.new_phase_ct, row.ct, 1e-9) << row.id;
    }
    EXPECT_EQ(r.resetting_type, 1); // the identity curve winds once
}

TEST(Prc, ShiftEqualsDirectPairOfRunsAndHasTheExamplesShape) {
    PrcOptions o;
    o.ct = {4, 20};
    const PrcResult r = run_prc(example(), o);
    ASSERT_EQ(r.rows.size(), 2u);
    const Description& d = example();
    const std::size_t k = d.selected.front();
    const double T = d.environment_values[0];
    EXPECT_NEAR(r.release_h, 10 * T, 1e-9);
    EXPECT_NEAR(r.ct0_h, r.release_h + r.period_h, 1e-9);
    EXPECT_NEAR(r.period_h, free_running_period(), 0.05);
    const double end = r.release_h + 20 * T;
    auto runs = [&](double start, double stop) { return pulse_run(d, r.release_h, end, start, stop); };
    const RunResult control = runs(0, 0);
    for (const PrcRow& row : r.rows) {
        SCOPED_TRACE(row.id);
        const double onset = r.ct0_h + row.ct * r.period_h / 24;
        EXPECT_NEAR(row.onset_h, onset, 1e-9);
        const RunResult pulsed = runs(onset, onset + 1);
        // The 4th peak after the pulse, in both runs.
        const auto p = step_peaks(pulsed, k, onset + 3.5 * r.period_h, onset + 4.5 * r.period_h);
        const auto c = step_peaks(control, k, onset + 3 * r.period_h, onset + 5 * r.period_h);
        ASSERT_EQ(p.size(), 1u);
        ASSERT_FALSE(c.empty());
        double nearest = c.front();
        for (double t : c)
            if (std::fabs(t - p[0]) < std::fabs(nearest - p[0])) nearest = t;
        // Step peaks lie within about one step (at most 0.1 h) of the
        // refined ones.
        EXPECT_NEAR(row.shift_h, nearest - p[0], 0.15);
        EXPECT_LT(row.spread_h, 0.05);
    }
    // The bundled clock: light in the late subjective night advances it,
    // light in the early subjective day delays it a little.
    EXPECT_GT(r.rows[1].shift_ct, 0.5);
    EXPECT_LT(r.rows[0].shift_ct, -0.05);
}

// A damped clock has no circadian time: pulses are given in hours after
// the release, and each shift equals the one a direct pair of runs shows
// against the control's damped peaks. Circadian times are refused with a
// message naming the hours; on a free-running clock a pulse given in hours
// is the same pulse as at its circadian time.
TEST(Prc, DampedClockShiftsAtHoursAfterTheReleaseEqualADirectPairOfRuns) {
    const Description d = with_transcript3_rate(2.2);
    PrcOptions o;
    o.ct = {0, 12};
    try {
        run_prc(d, o);
        FAIL() << "circadian times were taken on a damped clock";
    } catch (const InputError& e) {
        EXPECT_NE(std::string(e.what()).find("give the pulse times in hours after the release into darkness "
                                             "(--hours)"),
                  std::string::npos)
            << e.what();
    }
    o.ct.clear();
    o.hours = {4, 12};
    const PrcResult r = run_prc(d, o);
    EXPECT_TRUE(std::isnan(r.period_h));
    EXPECT_NE(r.damped.find("damps"), std::string::npos) << r.damped;
    EXPECT_EQ(r.resetting_type, -1);
    ASSERT_EQ(r.rows.size(), 2u);
    const std::size_t k = d.selected.front();
    const double T = d.environment_values[0];
    EXPECT_NEAR(r.release_h, 10 * T, 1e-9);
    const double end = r.release_h + 20 * T;
    auto runs = [&](double start, double stop) { return pulse_run(d, r.release_h, end, start, stop); };
    const RunResult control = runs(0, 0);
    // The damped rhythm's cycle: the control's peak spacing in the darkness.
    std::vector<double> dark;
    for (const TurningPoint& p : control.peaks(k))
        if (p.time > r.release_h) dark.push_back(p.time);
    ASSERT_GT(dark.size(), 8u);
    const double cycle = (dark[8] - dark[0]) / 8;
    for (std::size_t i = 0; i < 2; ++i) {
        const PrcRow& row = r.rows[i];
        SCOPED_TRACE(row.id);
        EXPECT_EQ(row.status, "ok");
        EXPECT_EQ(row.after_release_h, o.hours[i]);
        EXPECT_NEAR(row.onset_h, r.release_h + o.hours[i], 1e-9);
        EXPECT_TRUE(std::isnan(row.ct) && std::isnan(row.shift_ct) && std::isnan(row.new_phase_ct));
        const RunResult pulsed = runs(row.onset_h, row.onset_h + 1);
        const auto p = step_peaks(pulsed, k, row.onset_h + 3.5 * cycle, row.onset_h + 4.5 * cycle);
        const auto c = step_peaks(control, k, row.onset_h + 3 * cycle, row.onset_h + 5 * cycle);
        ASSERT_EQ(p.size(), 1u);
        ASSERT_FALSE(c.empty());
        double nearest = c.front();
        for (double t : c)
            if (std::fabs(t - p[0]) < std::fabs(nearest - p[0])) nearest = t;
        EXPECT_NEAR(row.shift_h, nearest - p[0], 0.15);
        EXPECT_GT(std::fabs(row.shift_h), 0.3); // a pulse that moves the damped rhythm
    }

    // The free-running example: 6 circadian hours into the pulse day, in hours.
    PrcOptions by_ct;
    by_ct.ct = {6};
    const PrcResult at_ct = run_prc(example(), by_ct);
    PrcOptions by_hours;
    by_hours.hours = {at_ct.rows[0].after_release_h};
    const PrcResult at_hours = run_prc(example(), by_hours);
    EXPECT_NEAR(at_hours.rows[0].ct, 6, 1e-6);
    EXPECT_NEAR(at_hours.rows[0].shift_h, at_ct.rows[0].shift_h, 1e-6);
}

TEST(Prc, WindingNumberTellsTheResettingType) {
    auto curve = [](auto new_phase) {
        std::vector<PrcRow> rows;
        for (int c = 0; c < 24; c += 2) {
            PrcRow r;
            r.ct = c;
            r.status = "ok";
            r.new_phase_ct = std::fmod(new_phase(c) + 48.0, 24.0);
            rows.push_back(r);
        }
        return rows;
    };
    // Weak pulses: the new phase follows the old one (type 1), even with
    // advances of up to 11 h.
    EXPECT_NEAR(winding_number(curve([](double c) { return c + 11 * std::sin(c * M_PI / 12); })), 1.0, 1e-12);
    // Strong pulses: every old phase ends near one new phase (type 0).
    EXPECT_NEAR(winding_number(curve([](double c) { return 6 + 2 * std::sin(c * M_PI / 12); })), 0.0, 1e-12);
    // A gap of 8 circadian hours cannot tell.
    std::vector<PrcRow> gap = curve([](double c) { return c; });
    gap.erase(gap.begin() + 1, gap.begin() + 4);
    EXPECT_TRUE(std::isnan(winding_number(gap)));
    // Failed points do not count.
    std::vector<PrcRow> failed = curve([](double c) { return c; });
    for (std::size_t i = 1; i < 5; ++i) failed[i].status = "solver failed";
    EXPECT_TRUE(std::isnan(winding_number(failed)));
}

TEST(Prc, RefusesOptionsThatCannotWork) {
    PrcOptions o;
    o.output = "transcrpt1";
    try {
        run_prc(example(), o);
        FAIL() << "an unrecorded output was taken";
    } catch (const InputError& e) {
        EXPECT_NE(std::string(e.what()).find("did you mean 'transcript1'"), std::string::npos) << e.what();
    }
    o = PrcOptions();
    o.window_from = 4;
    o.window_to = 3;
    EXPECT_THROW(run_prc(example(), o), InputError);
    o = PrcOptions();
    o.pulse_hours = 0;
    EXPECT_THROW(run_prc(example(), o), InputError);
}

TEST(Prc, InfinitesimalPrcIsTheShiftOfSmallPulsesPerLevelHour) {
    // Pulses of level 0.1 for 0.1 h against the infinitesimal PRC at their
    // midpoints, within 2 % of its peak (CT 21.5) where it advances, delays
    // and is flat.
    PrcOptions o;
    o.run.reltol = 1e-9;
    o.run.abstol = 1e-11;
    o.run.maxstep = 0.02;
    o.pulse_level = 0.1;
    o.pulse_hours = 0.1;
    o.ct = {1, 5, 10, 16, 21.5};
    const PrcResult pulses = run_prc(example(), o);
    PrcOptions mid = o;
    for (double& c : mid.ct) c += 0.05 * 24 / pulses.period_h;
    const IprcResult i = run_iprc(example(), mid);
    ASSERT_EQ(i.rows.size(), o.ct.size());
    EXPECT_NEAR(i.period_h, pulses.period_h, 1e-3);
    const double peak = i.rows.back().iprc_h;
    EXPECT_GT(peak, 1.3);
    for (std::size_t k = 0; k < o.ct.size(); ++k) {
        EXPECT_NEAR(pulses.rows[k].shift_h / 0.01, i.rows[k].iprc_h, 0.02 * peak) << o.ct[k];
        EXPECT_NEAR(i.rows[k].iprc_ct, i.rows[k].iprc_h * 24 / i.control_period_h, 1e-12);
    }
    EXPECT_LT(i.rows[1].iprc_h, -0.1); // delays at CT 5
}

TEST(Entrainment, EntrainedAtTheFreeRunningPeriodNotFarFromIt) {
    EntrainmentOptions o;
    o.periods = "*1,*0.7,*1.3";
    o.levels = "*1";
    const EntrainmentResult r = run_entrainment(example(), o);
    EXPECT_NEAR(r.free_running_h, free_running_period(), 0.05);
    ASSERT_EQ(r.rows.size(), 3u);
    EXPECT_NEAR(r.rows[0].period_h, r.free_running_h, 1e-9);
    EXPECT_TRUE(r.rows[0].entrained);
    EXPECT_NEAR(r.rows[0].marker_period_h, r.rows[0].period_h, 0.01);
    EXPECT_GE(r.rows[0].phase_h, 0);
    EXPECT_LT(r.rows[0].phase_h, r.rows[0].period_h);
    for (std::size_t i : {1u, 2u}) {
        SCOPED_TRACE(i);
        EXPECT_EQ(r.rows[i].status, "ok");
        EXPECT_EQ(r.rows[i].verdict, "no");
        EXPECT_TRUE(std::isnan(r.rows[i].phase_h));
        // Free-running through the cycle: the marker keeps near its own period.
        EXPECT_GT(std::fabs(r.rows[i].marker_period_h - r.rows[i].period_h), 1.0);
    }
}

// Near the edges of the range the phase settles over tens of cycles, or
// slips at a rate that a short window can miss. At light level 1: 20.25 h
// entrains (0.07 h from settled after 40 cycles); 24.7 h looks entrained
// over cycles 30-40 (0.04 h of change) and slips by 2.4 h per 10 cycles by
// cycle 160; 24.75 h free-runs at once; 20 h spirals in (still 0.3 h off
// after 160 cycles): the run cannot tell, but its forced orbit is a stable
// fixed point (the range's lower edge, a torus point, lies at 19.986 h),
// so the verdict is yes and the drift's own stays undetermined. A doubled
// longest run leaves the verdicts that were given unchanged.
TEST(Entrainment, VerdictsAtTheEdgesHoldWhenTheRunsAreLonger) {
    EntrainmentOptions o;
    o.periods = "20,20.25,24.65,24.7,24.75";
    o.levels = "1";
    const EntrainmentResult r = run_entrainment(example(), o);
    ASSERT_EQ(r.rows.size(), 5u);
    const std::vector<std::string> verdicts = {"yes", "yes", "yes", "no", "no"};
    const std::vector<std::string> drift = {"undetermined", "yes", "yes", "no", "no"};
    for (std::size_t i = 0; i < 5; ++i) {
        EXPECT_EQ(r.rows[i].verdict, verdicts[i]) << r.rows[i].period_h;
        EXPECT_EQ(r.rows[i].drift_verdict, drift[i]) << r.rows[i].period_h;
    }
    // The stable forced orbits' multipliers lie inside the unit circle, the
    // one next to the torus point only just.
    EXPECT_GT(r.rows[0].orbit_max_multiplier, 0.9);
    EXPECT_LT(r.rows[0].orbit_max_multiplier, 1.0);
    EXPECT_LT(r.rows[1].orbit_max_multiplier, r.rows[0].orbit_max_multiplier);
    EXPECT_TRUE(std::isnan(r.rows[3].orbit_max_multiplier));
    EXPECT_EQ(r.table.text(0, r.table.column("drift_entrained")), "undetermined");
    EXPECT_EQ(r.table.text(0, r.table.column("entrained")), "yes");
    EXPECT_NEAR(r.rows[1].marker_period_h, 20.25, 0.01);
    EXPECT_EQ(r.rows[3].cycles, 160);
    EXPECT_NE(r.table.comment("run again without a verdict"), "none");
    o.periods = "20.25,24.65,24.7,24.75";
    o.max_cycles = 320;
    const EntrainmentResult longer = run_entrainment(example(), o);
    for (std::size_t i = 0; i < 4; ++i) {
        EXPECT_EQ(longer.rows[i].verdict, r.rows[i + 1].verdict) << longer.rows[i].period_h;
        EXPECT_EQ(longer.rows[i].cycles, r.rows[i + 1].cycles) << longer.rows[i].period_h;
    }
}

// Cycles so short that the judged ones cannot hold two free-running
// cycles tell nothing by the run's drift: without peaks there its verdict
// is undetermined (not "no"), and the verdict is the forced orbit's alone
// (no where the map's fixed point is one the rhythm leaves, undetermined
// where Newton finds none).
TEST(Entrainment, CyclesTooShortToHoldTheRhythmAreJudgedByTheirForcedOrbitAlone) {
    EntrainmentOptions o;
    o.periods = "1e-3,0.5";
    o.levels = "1";
    const EntrainmentResult r = run_entrainment(example(), o);
    ASSERT_EQ(r.rows.size(), 2u);
    for (const auto& row : r.rows) {
        SCOPED_TRACE(row.period_h);
        EXPECT_EQ(row.status, "ok");
        EXPECT_EQ(row.drift_verdict, "undetermined");
        EXPECT_TRUE(row.verdict == "no" || row.verdict == "undetermined") << row.verdict;
        EXPECT_FALSE(row.entrained);
    }
}

// A driven damped clock follows the light cycle where the map over one
// cycle has a stable fixed point, at any T. Under weak light the fixed
// point lies next to the equilibria in darkness and in that light, and the
// map's largest multiplier is their slowest pair's over a cycle,
// exp(Re(lambda) T) with the mean of the two rates (to 1e-4 here).
// Periods relative to a free-running one are refused.
TEST(Entrainment, DampedClockEntrainsWhereTheMapOverACycleHasAStableFixedPoint) {
    const Description d = with_transcript3_rate(2.2);
    orbit::ModelSystem system(d);
    const orbit::Equilibrium e =
        orbit::find_equilibrium(system, orbit::run_mean(system, system.initial_states(), 960, 480));
    ASSERT_TRUE(e.stable);
    ASSERT_LT(e.eigenvalues.front().real(), 0);
    ASSERT_GT(std::fabs(e.eigenvalues.front().imag()), 0.1); // a damped oscillation, not a plain decay
    // Half of each cycle in the light: the mean of the slowest rates in
    // darkness and in constant light of 0.01.
    orbit::Lighting weak;
    weak.level = 0.01;
    system.set_light(weak);
    const orbit::Equilibrium lit = orbit::find_equilibrium(system, e.state);
    const double rate = (e.eigenvalues.front().real() + lit.eigenvalues.front().real()) / 2;

    EntrainmentOptions o;
    o.periods = "16,24,32";
    o.levels = "0.01,1";
    const EntrainmentResult r = run_entrainment(d, o);
    EXPECT_TRUE(std::isnan(r.free_running_h));
    EXPECT_NE(r.damped.find("damps"), std::string::npos) << r.damped;
    ASSERT_EQ(r.rows.size(), 6u);
    for (const EntrainmentRow& row : r.rows) {
        SCOPED_TRACE(row.id);
        EXPECT_EQ(row.verdict, "yes");
        EXPECT_LT(row.orbit_max_multiplier, 1.0);
        EXPECT_GE(row.phase_h, 0);
        EXPECT_LT(row.phase_h, row.period_h);
        if (row.level == 0.01) {
            EXPECT_NEAR(row.orbit_max_multiplier, std::exp(rate * row.period_h),
                        1e-3 * std::exp(rate * row.period_h));
        }
    }
    o.periods = "*0.9:*1.1:3";
    try {
        run_entrainment(d, o);
        FAIL() << "periods relative to a free-running period were taken on a damped clock";
    } catch (const InputError& e) {
        EXPECT_NE(std::string(e.what()).find("--periods"), std::string::npos) << e.what();
        EXPECT_NE(std::string(e.what()).find("give the cycle periods in hours"), std::string::npos)
            << e.what();
    }
}

// --edges: the range's edges from the forced orbit's continuation beside
// the grid, the grid's entrained points between them; a level where no
// point of the grid is entrained has none and says why.
TEST(Entrainment, EdgesFromTheContinuationBracketTheGridsEntrainedPoints) {
    EntrainmentOptions o;
    o.periods = "19,22,24,26";
    o.levels = "1,0.02";
    o.edges = true;
    const EntrainmentResult r = run_entrainment(example(), o);
    ASSERT_EQ(r.edges.size(), 2u);
    const EntrainmentEdgesRow& e = r.edges[0];
    EXPECT_EQ(e.level, 1.0);
    EXPECT_NEAR(e.lower, 19.98624, 1e-3); // as the orbit layer's own test locates them
    EXPECT_EQ(e.lower_kind, "NS");
    EXPECT_NEAR(e.upper, 24.69036, 1e-3);
    EXPECT_EQ(e.upper_kind, "LP");
    for (const EntrainmentRow& row : r.rows) {
        if (row.level == 1.0) {
            EXPECT_EQ(row.verdict == "yes", row.period_h > e.lower && row.period_h < e.upper) << row.period_h;
        }
    }
    EXPECT_TRUE(std::isnan(r.edges[1].lower) && std::isnan(r.edges[1].upper));
    EXPECT_NE(r.edges[1].note.find("no point of the grid entrained"), std::string::npos);
    EXPECT_EQ(r.table.comment("edges").rfind("level 1, light fraction 0.5: 19.986 h (NS) to 24.69 h (LP)", 0),
              0u)
        << r.table.comment("edges");
}

TEST(ExperimentAxis, ReadsRangesListsAndFactors) {
    EXPECT_EQ(experiment_axis("20:28:5", 24, "--periods"), (std::vector<double>{20, 22, 24, 26, 28}));
    EXPECT_EQ(experiment_axis("*0.5,*2,3", 24, "--periods"), (std::vector<double>{12, 48, 3}));
    EXPECT_THROW(experiment_axis("20:28", 24, "--periods"), InputError);
    EXPECT_THROW(experiment_axis("abc", 24, "--periods"), InputError);
}

// The subcommands as a user runs them: the table and the design written
// and read back, a summary on standard output; a bad option names itself
// on standard error, exits non-zero and leaves no table.
TEST(ExperimentCommands, WriteTheirTableAndDesignOrRefuse) {
    testing::TempDir dir;
    const std::string example_folder = std::string(VESSIMOR_SOURCE_DIR) + "/examples/tavrin03_b";
    auto sweep = [&](std::vector<std::string> args) {
        testing::ProgramOptions o;
        o.folder = dir.path();
        o.args = std::move(args);
        return testing::run_program(VESSIMOR_SWEEP_BIN, o);
    };
    const auto prc = sweep({"prc", "--base", example_folder, "--ct", "0,20", "--quiet", "--out", "prc.tsv",
                            "--design", "prc.csv"});
    ASSERT_EQ(prc.exit_code, 0) << prc.err;
    EXPECT_EQ(prc.err, "");
    const Table t = read_table(dir.path() / "prc.tsv");
    ASSERT_EQ(t.rows.size(), 2u);
    EXPECT_EQ(t.text(1, t.column("ct")), "20");
    EXPECT_NE(t.comment("resetting"), "");
    EXPECT_NE(t.comment("pulse time"), "");
    const Design d = read_design(dir.path() / "prc.csv", example());
    ASSERT_EQ(d.points(), 2u);
    EXPECT_EQ(d.ids[1], "ct20");
    EXPECT_EQ(number_text(d.at(1, 4)), t.text(1, t.column("onset_h"))); // pulse_start

    const auto iprc = sweep(
        {"prc", "--infinitesimal", "--base", example_folder, "--ct", "0,21.5", "--quiet", "--out", "i.tsv"});
    ASSERT_EQ(iprc.exit_code, 0) << iprc.err;
    EXPECT_EQ(iprc.out + iprc.err, "");
    const Table it = read_table(dir.path() / "i.tsv");
    ASSERT_EQ(it.rows.size(), 2u);
    EXPECT_EQ(it.comment("experiment"), "infinitesimal prc");
    EXPECT_EQ(it.columns[2].name, "iprc_h");
    EXPECT_EQ(it.text(1, 0), "21.5");

    const auto ent =
        sweep({"entrainment", "--base", example_folder, "--periods", "*1", "--quiet", "--out", "e.tsv"});
    ASSERT_EQ(ent.exit_code, 0) << ent.err;
    const Table e = read_table(dir.path() / "e.tsv");
    EXPECT_EQ(e.text(0, e.column("entrained")), "yes");

    for (const std::vector<std::string>& bad :
         {std::vector<std::string>{"prc", "--base", example_folder, "--window", "6", "--out", "bad.tsv"},
          std::vector<std::string>{"prc", "--base", example_folder, "--output", "nope", "--out", "bad.tsv"},
          std::vector<std::string>{"prc", "--base", example_folder, "--design", "d.csv", "--infinitesimal",
                                   "--out", "bad.tsv"},
          std::vector<std::string>{"prc", "--base", example_folder, "--hours", "-1", "--out", "bad.tsv"},
          std::vector<std::string>{"prc", "--base", example_folder, "--ct", "0", "--hours", "1", "--out",
                                   "bad.tsv"},
          std::vector<std::string>{"prc", "--base", example_folder, "--hours", "1", "--infinitesimal",
                                   "--out", "bad.tsv"},
          std::vector<std::string>{"entrainment", "--base", example_folder, "--periods", "20:28", "--out",
                                   "bad.tsv"}}) {
        const auto r = sweep(bad);
        EXPECT_NE(r.exit_code, 0) << bad[3];
        EXPECT_NE(r.err.find(bad[3]), std::string::npos) << r.err;
        EXPECT_FALSE(std::filesystem::exists(dir.path() / "bad.tsv"));
    }
}

} // namespace
} // namespace vess::sweep
