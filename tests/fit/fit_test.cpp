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

} // namespace
