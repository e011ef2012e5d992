// Fits in process: recovery of changed parameters with honest errors, a
// name the data do not determine, a clock target, the profile, the
// interpolation behind every time-course residual.
#include "fit/optimise.hpp"
#include "fit/problem.hpp"
#include "fit/report.hpp"
#include "fit/starts.hpp"
#include "sweep/clock_figures.hpp"
#include "tests/fit/fit_fixture.hpp"

#include <gtest/gtest.h>

#include <cmath>

namespace {

using namespace vess;
using vess::testing::changed_values;
using vess::testing::short_example;

// The data are made at the fit's tolerances; the fits run at RelTol 1e-7,
// which costs a third less and moves the values by far less than their
// standard errors.
fit::Setup data_setup(std::vector<std::string> params, std::uint64_t seed = 7) {
    fit::Setup s;
    s.data.push_back(fit::parse_data(vess::testing::synthetic_data(seed), "synthetic.csv", short_example()));
    s.params = fit::parse_params(params, short_example());
    s.run = fit::fit_run_options();
    s.run.reltol = 1e-7;
    s.run.abstol = 1e-9;
    return s;
}

// Fewer iterations than the program's default: the starts that wander off
// stop sooner, the good ones converge in about a dozen.
fit::Control quick_control() {
    fit::Control c;
    c.max_iterations = 20;
    c.function_tolerance = 1e-7;
    c.threads = 2;
    return c;
}

std::vector<fit::StartRow> run_all(const fit::Problem& p, const fit::Control& c, std::size_t starts) {
    fit::StartsOptions o;
    o.starts = starts;
    vess::sweep::MemoryTable sink;
    fit::run_starts(p, c, o, sink);
    EXPECT_TRUE(sink.finished());
    return fit::best_first(fit::read_start_rows(sink.table(), p));
}

TEST(Fit, RecoversThreeChangedParametersWithinFivePercentAndThreeStandardErrors) {
    const fit::Problem p(short_example(), data_setup({"transcript1_max_rate", "transcript3_max_rate",
                                                      "transcript3_removal_rate"}));
    const auto control = quick_control();
    const auto rows = run_all(p, control, 8);
    ASSERT_TRUE(rows.front().outcome.ok) << rows.front().status;
    const auto report = fit::make_report(p, rows, control, {});
    EXPECT_TRUE(report["non_identifiable"].empty());
    for (std::size_t j = 0; j < 3; ++j) {
        const double truth = changed_values()[j].value;
        const double value = report["parameters"][j]["value"].get<double>();
        const double se = report["parameters"][j]["se"].get<double>();
        SCOPED_TRACE(changed_values()[j].name);
        EXPECT_LT(std::abs(value - truth), 0.05 * truth);
        EXPECT_LT(std::abs(value - truth), 3 * se);
        EXPECT_GT(se, 0);
    }
    // The noise has sd 5 % of each mean, so the residuals' rms is near 1.
    EXPECT_NEAR(report["data"][0]["rms_residual"].get<double>(), 1.0, 0.2);
    EXPECT_EQ(report["starts"]["total"], 8);
    EXPECT_GE(report["starts"]["at_the_best_cost"].get<int>(), 2);
}

TEST(Fit, ANameTheOutputsDoNotDependOnIsFlaggedWithoutAStandardError) {
    // The perturbation factor acts only while a perturbed parameter is set,
    // and the base sets none: the data cannot tell its value.
    const fit::Problem p(short_example(), data_setup({"transcript1_max_rate", "perturbation_factor"}));
    const std::vector<double> x = {0.998, 1.0};
    const auto lin = fit::linearise(p, x, quick_control());
    EXPECT_EQ(lin.jacobian.col(1).norm(), 0.0);
    const auto u = fit::uncertainty(p, x, lin.jacobian, lin.at.cost);
    EXPECT_TRUE(u.identifiable[0]);
    EXPECT_FALSE(u.identifiable[1]);
    EXPECT_TRUE(std::isnan(u.se[1]));
    // Given though one direction is flat: its singular value counts as
    // machine epsilon times the largest.
    EXPECT_GT(u.condition, 1e15);
    EXPECT_TRUE(std::isfinite(u.condition));
    EXPECT_TRUE(std::isnan(u.correlation[0][1]));
}

TEST(Fit, TwoNamesThatEnterOnlyAsAProductAreFlaggedTogether) {
    // Two names that enter only as a product have equal Jacobian columns in
    // log space: the third column repeats the first, one direction is
    // undetermined, and the second name stays determined.
    const fit::Problem p(short_example(), data_setup({"transcript1_max_rate", "transcript3_max_rate",
                                                      "transcript1_removal_rate"}));
    const std::vector<double> x = {0.998, 3.56, 0.2};
    const auto lin = fit::linearise(p, x, quick_control(), {true, true, false});
    Eigen::MatrixXd J(lin.jacobian.rows(), 3);
    J << lin.jacobian, lin.jacobian.col(0);
    const auto u = fit::uncertainty(p, x, J, lin.at.cost);
    EXPECT_FALSE(u.identifiable[0]);
    EXPECT_TRUE(u.identifiable[1]);
    EXPECT_FALSE(u.identifiable[2]);
    ASSERT_EQ(u.partners[0].size(), 1u);
    EXPECT_EQ(u.partners[0][0], "transcript1_removal_rate");
    EXPECT_TRUE(std::isnan(u.se[0]));
    EXPECT_FALSE(std::isnan(u.se[1]));
}

TEST(Fit, FreeRunningPeriodTargetOfOneParameterHitsTwentyFiveHours) {
    fit::Setup s;
    s.targets =
        fit::parse_targets("output,segment,figure,value,sd\ntranscript1,free_running,period_h,25.0,0.01\n",
                           "targets.csv", short_example());
    s.params = fit::parse_params(std::vector<std::string>{"transcript3_removal_rate"}, short_example());
    s.run = fit::fit_run_options();
    const fit::Problem p(short_example(), s);
    const auto o = fit::fit_from(p, p.base_values(), quick_control());
    ASSERT_TRUE(o.ok) << o.status;
    // Measured as the clock experiments measure their control.
    const Description best = fit::with_values(short_example(), p.overrides(o.values));
    const auto f = sweep::measure_clock_figures(best, {});
    ASSERT_EQ(f.status, "ok");
    EXPECT_NEAR(f.period_h, 25.0, 0.02);
}

TEST(Fit, ProfileOfAWellDeterminedNameIsRefinedUntilItsEndsSitOnTheThreshold) {
    // One name, so the profile is the cost itself: at each end of the
    // interval the cost is 3.84 above the optimum. Five grid points over
    // *0.1:*10 are factors of 3 apart and the interval is 1.5 % wide: the
    // ends come from the refinement, not from the grid.
    auto s = data_setup({"transcript1_max_rate"});
    s.run = fit::fit_run_options();
    const fit::Problem p(short_example(), s);
    auto c = quick_control();
    const auto o = fit::fit_from(p, p.base_values(), c);
    ASSERT_TRUE(o.ok) << o.status;
    const auto lin = fit::linearise(p, o.values, c);
    const auto u = fit::uncertainty(p, o.values, lin.jacobian, lin.at.cost);
    fit::ReportOptions ro;
    ro.profile = "transcript1_max_rate";
    ro.profile_points = 5;
    const auto pr = fit::profile(p, o.values, lin.at.cost, u.sigma, c, ro);
    ASSERT_TRUE(pr.lower && pr.upper);
    EXPECT_TRUE(pr.stable);
    EXPECT_FALSE(pr.lower_cost);
    for (double end : {*pr.lower, *pr.upper}) {
        const std::vector<double> x = {end};
        EXPECT_NEAR(p.evaluate(x).cost - lin.at.cost, 3.841459, 0.04) << end;
    }
    EXPECT_TRUE(std::is_sorted(pr.values.begin(), pr.values.end()));
}

TEST(Fit, TwoExperimentsTogetherDetermineWhatNeitherDoesAlone) {
    // Light/dark cycles give the entrained peak phase, darkness the
    // free-running period: one figure each cannot fix two rates, the two
    // together do. Targets are the figures at the changed values.
    fit::Setup s;
    s.experiments = {fit::parse_experiment("LD=cycling_end=120;constant_light_length=0;final_dark_length=0"),
                     fit::parse_experiment("DD=cycling_end=0;constant_light_length=0;final_dark_length=240")};
    const std::vector<Description> d = {short_example(),
                                        fit::experiment_description(short_example(), s.experiments[0]),
                                        fit::experiment_description(short_example(), s.experiments[1])};
    for (const auto& [k, text] :
         {std::pair{1, "output,segment,figure,value,sd\ntranscript1,cycling,peak_phase_h,0,0.01\n"},
          std::pair{2, "output,segment,figure,value,sd\ntranscript1,final,period_h,0,0.01\n"}}) {
        auto t = fit::parse_targets(text, k == 1 ? "ld.csv" : "dd.csv", d[k]);
        t[0].experiment = static_cast<std::size_t>(k);
        s.targets.push_back(t[0]);
    }
    s.params = fit::parse_params(std::vector<std::string>{"transcript1_max_rate", "transcript3_removal_rate"},
                                 short_example());
    s.run = fit::fit_run_options();
    const std::vector<double> truth = {changed_values()[0].value, changed_values()[2].value};
    {
        const fit::Problem at_truth(short_example(), s);
        const auto e = at_truth.evaluate(truth);
        for (std::size_t i = 0; i < 2; ++i) s.targets[i].value = e.model[i];
    }
    for (std::size_t alone = 0; alone < 2; ++alone) {
        fit::Setup one = s;
        one.targets.erase(one.targets.begin() + static_cast<long>(1 - alone));
        EXPECT_THROW(fit::Problem(short_example(), one), InputError) << alone;
    }
    const fit::Problem p(short_example(), s);
    const auto control = quick_control();
    const auto rows = run_all(p, control, 3);
    ASSERT_TRUE(rows.front().outcome.ok) << rows.front().status;
    const auto report = fit::make_report(p, rows, control, {});
    for (std::size_t j = 0; j < 2; ++j) {
        SCOPED_TRACE(s.params[j].name);
        EXPECT_NEAR(rows.front().outcome.values[j], truth[j], 0.05 * truth[j]);
        EXPECT_TRUE(report["parameters"][j]["identifiable"].get<bool>());
    }
    EXPECT_EQ(report["targets"][0]["experiment"], "LD");
    EXPECT_EQ(report["targets"][1]["experiment"], "DD");
    EXPECT_EQ(report["experiments"], nlohmann::ordered_json::array({"base", "LD", "DD"}));
}

TEST(Fit, SensitivityJacobianAgreesWithCentralDifferences) {
    // Log and linear names, a scaled output, data of a second experiment:
    // each column within 0.2 % of its size of the differences'.
    struct Case {
        const char* what;
        std::vector<std::string> params;
        std::vector<std::string> scaled;
        bool dd; // the second data file under constant darkness
    };
    const Case cases[] = {
        {"log names", {"transcript1_max_rate", "transcript3_removal_rate"}, {}, false},
        {"a linear name", {"transcript3_max_rate=2:5:lin"}, {}, false},
        {"a scaled output", {"transcript1_max_rate", "transcript3_max_rate"}, {"transcript3"}, false},
        {"two experiments", {"transcript1_max_rate", "transcript3_removal_rate"}, {}, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        auto s = data_setup(c.params);
        s.scaled = c.scaled;
        if (c.dd) {
            s.experiments = {
                fit::parse_experiment("DD=cycling_end=0;constant_light_length=0;final_dark_length=144")};
            auto d = s.data[0];
            d.experiment = 1;
            d.source = "dd.csv";
            s.data.push_back(d);
        }
        const fit::Problem p(short_example(), s);
        ASSERT_TRUE(p.has_sensitivities());
        auto control = quick_control();
        const auto exact = fit::linearise(p, p.base_values(), control);
        control.sensitivities = false;
        control.difference_step = 1e-4;
        const auto differenced = fit::linearise(p, p.base_values(), control);
        EXPECT_TRUE(exact.sensitivities);
        EXPECT_FALSE(differenced.sensitivities);
        for (Eigen::Index j = 0; j < exact.jacobian.cols(); ++j)
            EXPECT_LT((exact.jacobian.col(j) - differenced.jacobian.col(j)).norm(),
                      2e-3 * differenced.jacobian.col(j).norm())
                << j;
        // A column to a thread, beside the evaluation: the same numbers and
        // the same count as one run of all the columns on one thread.
        control.sensitivities = true;
        control.threads = 1;
        const auto one = fit::linearise(p, p.base_values(), control);
        control.threads = 1 + c.params.size();
        const auto spread = fit::linearise(p, p.base_values(), control);
        EXPECT_EQ(spread.jacobian, one.jacobian);
        EXPECT_EQ(spread.unscaled, one.unscaled);
        EXPECT_EQ(spread.at.residuals, one.at.residuals);
        EXPECT_EQ(spread.evaluations, one.evaluations);
    }
    // A clock target or a fitted schedule value: differences.
    EXPECT_FALSE(fit::Problem(short_example(), data_setup({"light_level"})).has_sensitivities());
}

TEST(Fit, SensitivitiesReachTheOptimumAndStandardErrorsOfTightDifferences) {
    // One local fit of three names each way: with sensitivities at the
    // tests' RelTol 1e-7, with differences at RelTol 1e-12 (at 1e-8 their
    // own error, the solver's noise over the step, moves the values by up
    // to 3e-5; the sensitivities' fit moves by under 1e-9 from 1e-8 to
    // 1e-12): the values within 2e-7, the standard errors within 1e-4.
    const std::vector<std::string> names = {"transcript1_max_rate", "transcript3_max_rate",
                                            "transcript3_removal_rate"};
    const fit::Problem p(short_example(), data_setup(names));
    auto tight = data_setup(names);
    tight.run.reltol = 1e-12;
    tight.run.abstol = 1e-14;
    const fit::Problem q(short_example(), tight);
    fit::Control control;
    control.threads = 2;
    fit::Control by_differences = control;
    by_differences.sensitivities = false;
    const auto exact = fit::fit_from(p, p.base_values(), control);
    const auto differenced = fit::fit_from(q, q.base_values(), by_differences);
    // Free threads make the Jacobian ahead at each trial point: the same
    // fit, counted as without them.
    fit::Control with_free = control;
    with_free.threads = 1;
    with_free.budget = std::make_shared<fit::ThreadBudget>(4);
    const auto ahead = fit::fit_from(p, p.base_values(), with_free);
    EXPECT_EQ(ahead.values, exact.values);
    EXPECT_EQ(ahead.iterations, exact.iterations);
    EXPECT_EQ(ahead.evaluations, exact.evaluations);
    EXPECT_EQ(ahead.sensitivity_runs, exact.sensitivity_runs);
    ASSERT_TRUE(exact.ok) << exact.status;
    ASSERT_TRUE(differenced.ok) << differenced.status;
    EXPECT_GT(exact.sensitivity_runs, 0u);
    EXPECT_EQ(differenced.sensitivity_runs, 0u);
    // A sensitivity run counts as its work, more than one plain run.
    EXPECT_GT(exact.evaluations, 2 * exact.sensitivity_runs);
    // One Jacobian a point tried: Ceres asks again at an accepted point.
    EXPECT_LE(exact.sensitivity_runs, exact.iterations + 1);
    auto se = [](const fit::Problem& on, const fit::Outcome& o, const fit::Control& c) {
        return fit::uncertainty(on, o.values, fit::linearise(on, o.values, c).jacobian, o.cost).se;
    };
    const auto ue = se(p, exact, control), ud = se(q, differenced, by_differences);
    for (std::size_t j = 0; j < 3; ++j) {
        SCOPED_TRACE(names[j]);
        EXPECT_NEAR(exact.values[j], differenced.values[j], 2e-7 * differenced.values[j]);
        EXPECT_NEAR(ue[j], ud[j], 1e-4 * ud[j]);
    }
}

TEST(Fit, InterpolationIsExactForCubicsAndKeepsItsStencilOnOneSideOfALightChange) {
    std::vector<double> t, light, v;
    for (int i = 0; i <= 20; ++i) {
        const double x = 0.3 * i + 0.01 * (i % 3);
        t.push_back(x);
        light.push_back(x < 3.0 ? 1.0 : 0.0);
        v.push_back(x < 3.0 ? x * x * x - 2 * x : 2.0 * x * x);
    }
    for (double at : {0.0, 0.45, 1.7, 2.61, 4.0, 5.2})
        EXPECT_NEAR(fit::interpolate_at(t, light, v, at), at < 3.0 ? at * at * at - 2 * at : 2.0 * at * at,
                    1e-9)
            << at;
    EXPECT_THROW(fit::interpolate_at(t, light, v, 6.5), InputError);
}

TEST(Fit, ScaleFactorOfAReporterIsFittedInClosedForm) {
    // Data of transcript1 times 3: with --scale the cost stays the noise's
    // and the factor comes out near 3.
    fit::Setup s;
    fit::MakeDataOptions m;
    m.outputs = {"transcript1"};
    m.cv = 0.02;
    std::string text = fit::make_data(short_example(), {}, fit::fit_run_options(), m);
    fit::DataSet d = fit::parse_data(text, "t1.csv", short_example());
    for (auto& r : d.rows) r.value *= 3, r.sd *= 3;
    s.data.push_back(d);
    s.params = fit::parse_params(std::vector<std::string>{"transcript1_max_rate"}, short_example());
    s.scaled = {"transcript1"};
    s.run = fit::fit_run_options();
    const fit::Problem p(short_example(), s);
    const auto e = p.evaluate(p.base_values());
    EXPECT_NEAR(e.scales[0], 3.0, 0.03);
    EXPECT_LT(e.cost / static_cast<double>(p.residuals()), 2.0);
}

TEST(Fit, ScaleFactorsStandardErrorIsTheClosedFormOnesWhenNoNameMovesTheData) {
    // The perturbation factor changes no run (no perturbed parameter), so
    // the factor's error is c / |model / sd| alone: sd 0.05 of the mean,
    // 24 rows, so about 0.05 c / sqrt(24).
    fit::Setup s;
    fit::MakeDataOptions m;
    m.outputs = {"transcript1"};
    m.cv = 0.05;
    m.every = 6;
    fit::DataSet d = fit::parse_data(fit::make_data(short_example(), {}, fit::fit_run_options(), m), "t1.csv",
                                     short_example());
    for (auto& r : d.rows) r.value *= 3, r.sd *= 3;
    s.data.push_back(d);
    s.params = fit::parse_params(std::vector<std::string>{"perturbation_factor"}, short_example());
    s.scaled = {"transcript1"};
    s.run = fit::fit_run_options();
    const fit::Problem p(short_example(), s);
    const auto lin = fit::linearise(p, p.base_values(), quick_control());
    double norm = 0;
    for (std::size_t i = 0; i < d.rows.size(); ++i) norm += std::pow(lin.at.model[i] / d.rows[i].sd, 2);
    const auto se = fit::scale_errors(p, lin, 1.0);
    ASSERT_EQ(se.size(), 1u);
    EXPECT_NEAR(se[0], lin.at.scales[0] / std::sqrt(norm), 1e-9 * lin.at.scales[0]);
}

TEST(Fit, CorrelatedOrLooseNamesAreFlaggedBesideTheStructuralVerdict) {
    // Jacobians made to order over three log names (sd given, so sigma 1):
    // the verdict per name follows its relative error and correlations.
    const fit::Problem p(short_example(), data_setup({"transcript1_max_rate", "transcript3_max_rate",
                                                      "transcript3_removal_rate"}));
    const std::vector<double> x = {1.0, 3.5, 0.06};
    const auto m = static_cast<Eigen::Index>(p.residuals());
    Eigen::MatrixXd noise = Eigen::MatrixXd::Zero(m, 3);
    for (Eigen::Index i = 0; i < m; ++i)
        for (Eigen::Index j = 0; j < 3; ++j)
            noise(i, j) = std::sin(1.7 * static_cast<double>(i * (j + 1)) + j);
    struct Case {
        const char* what;
        double a, b;     // column 1 = a n0 + b n1, column 2 = a n0 - b n1 (scales set the correlation)
        double scale0;   // column 0 = scale0 n2
        const char* id0; // identifiability of name 0
        const char* id1; // of names 1 and 2
    };
    const Case cases[] = {
        {"independent and tight", 1.0, 1.0, 1.0, "determined", "determined"},
        {"correlated 0.992, tight", 1.0, 0.0633, 1.0, "determined", "determined in a combination"},
        {"correlated 0.992 and loose", 0.67, 0.0424, 1.0, "determined", "practically non-identifiable"},
        {"loose alone", 1.0, 1.0, 0.08, "practically non-identifiable", "determined"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const double norm = std::sqrt(static_cast<double>(m) / 2);
        Eigen::MatrixXd J(m, 3);
        J.col(0) = c.scale0 * noise.col(2) / norm * 20;
        J.col(1) = (c.a * noise.col(0) + c.b * noise.col(1)) / norm * 20;
        J.col(2) = (c.a * noise.col(0) - c.b * noise.col(1)) / norm * 20;
        const auto u = fit::uncertainty(p, x, J, static_cast<double>(m));
        const auto verdict = [&](std::size_t j) {
            return !u.determined[j]            ? std::string("not determined")
                   : !u.reason[j].empty()      ? std::string("practically non-identifiable")
                   : !u.combination[j].empty() ? std::string("determined in a combination")
                                               : std::string("determined");
        };
        EXPECT_EQ(verdict(0), c.id0) << u.se_log[0];
        EXPECT_EQ(verdict(1), c.id1) << u.se_log[1] << " " << u.correlation[1][2];
        if (std::string(c.id1) != "determined") {
            EXPECT_GT(std::abs(u.correlation[1][2]), 0.99);
        }
        EXPECT_EQ(verdict(2), c.id1);
        EXPECT_EQ(u.identifiable[1], std::string(c.id1).starts_with("determined"));
        EXPECT_TRUE(std::isfinite(u.condition));
    }
}

} // namespace
