// Control coefficients of the clock figures: against a tight computation of
// their own (RelTol 1e-9, which the error estimates must bound) and an
// independent one (the period of a long run in constant darkness on the
// program's own step peaks); points that stop the rhythm; the command's
// chunked form against its whole run, byte for byte; its bad inputs.
#include "sweep/experiments.hpp"
#include "sweep/sensitivity.hpp"
#include "sweep/table.hpp"
#include "tests/support/bundled_example.hpp"
#include "tests/support/run_program.hpp"
#include "tests/support/temp_dir.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace vess::sweep {
namespace {

const Description& example() { return vess::testing::bundled_example(); }
// The command tests hand this folder to --base, while the library tests take the loaded
// description from example(); both must stay the same example for their figures to be comparable.
const std::string example_folder = std::string(VESSIMOR_SOURCE_DIR) + "/examples/tavrin03_b";

// The reference tolerances: RelTol is a thousand times below the 1e-06 that the step message in
// the bad-input cases reports for an ordinary run.
RunOptions tight() {
    RunOptions o;
    o.reltol = 1e-9;
    o.abstol = 1e-11;
    o.maxstep = 0.02;
    return o;
}

// Free-running period after 10 entrained days: days 15 to 35 of darkness,
// on the run's own step peaks above the midpoint.
double long_run_period(const std::string& parameter, double value) {
    RunOptions o = tight();
    // Half of tight()'s step, because the period is read from peaks at the run's own steps. A peak
    // misplaced by one step of 0.01 h, spread over some 19 cycles, moves the mean period by only
    // about 0.0005 h.
    o.maxstep = 0.01;
    // The light/dark cycles end at 240 h and 840 h of darkness follow at once, since the constant
    // light is cut to 0. With the start at 600 h set below, that leaves 480 h, or about 20 cycles,
    // to measure.
    const std::vector<Override> overrides = {{parameter, value},
                                             {"cycling_end", 240},
                                             {"constant_light_length", 0},
                                             {"final_dark_length", 35 * 24}};
    const RunResult r = run(example(), overrides, o);
    const std::size_t k = marker_output(example(), "");
    const double from = 240 + 15 * 24;
    // Starting from the infinities lets the first row inside the window set both bounds. Rows
    // before it are left out, so the entrained swing and the transient after it cannot shift the
    // midpoint.
    double lo = INFINITY, hi = -INFINITY;
    for (std::size_t i = 0; i < r.rows(); ++i)
        if (r.time()[i] > from) lo = std::min(lo, r.output(k)[i]), hi = std::max(hi, r.output(k)[i]);
    std::vector<double> peaks;
    // Only peaks above the midpoint count, so a small secondary maximum in the trough does not
    // pass for a cycle of its own and shorten the mean period.
    for (const TurningPoint& p : r.peaks(k))
        if (p.time > from && p.value > (lo + hi) / 2) peaks.push_back(p.time);
    // n peaks enclose n - 1 periods: 20 peaks whose first and last lie 456 h apart give 456 / 19 =
    // 24 h. This presumes a rhythm that goes on through the window.
    return (peaks.back() - peaks.front()) / static_cast<double>(peaks.size() - 1);
}

TEST(Sensitivity, CoefficientsAgreeWithTightComputationsWithinTheirErrors) {
    SensitivityOptions o;
    o.method = SensitivityMethod::differences;
    // The largest period coefficient, a middling one and one near 0.
    o.params = {"transcript3_max_rate", "activator_release_rate", "constitutive1_source"};
    const SensitivityResult r = run_sensitivity(example(), o);
    // A copy of o, so both computations take the same differences with the same step and only the
    // tolerances of their runs differ. The comparison thus measures what the solver's error does
    // to the coefficients, not the error of the finite step, which the two share.
    SensitivityOptions t = o;
    t.protocol.run = tight();
    const SensitivityResult ref = run_sensitivity(example(), t);
    // Rows come back ordered by rank, not as the parameters were given; here the two orders agree,
    // as the list runs from the largest period coefficient down to the one near 0.
    ASSERT_EQ(r.rows.size(), 3u);
    EXPECT_EQ(r.rows[0].parameter, "transcript3_max_rate");
    EXPECT_EQ(r.rows[0].rank, 1u);
    EXPECT_EQ(r.rows[2].parameter, "constitutive1_source");
    EXPECT_NEAR(r.base.period_h, ref.base.period_h, 0.01);
    for (std::size_t i = 0; i < 3; ++i) {
        const SensitivityRow& a = r.rows[i];
        const SensitivityRow& b = ref.rows[i];
        SCOPED_TRACE(a.parameter);
        ASSERT_EQ(a.status, "ok");
        // The two results are paired by position, which holds only while both rank the parameters
        // alike.
        ASSERT_EQ(a.parameter, b.parameter);
        EXPECT_NEAR(a.coefficient[0], b.coefficient[0], 0.01);
        // The test of the error column itself: for each of the three figures the reported error
        // has to cover the real distance from the tight result. An estimate that is too small
        // fails here even if the coefficient is good.
        for (std::size_t f = 0; f < 3; ++f)
            EXPECT_LE(std::fabs(a.coefficient[f] - b.coefficient[f]), a.error[f]) << f;
    }
    EXPECT_NEAR(r.rows[0].coefficient[0], ref.rows[0].coefficient[0], 0.005);
    // The independent computation for the largest and the smallest.
    for (std::size_t i : {0u, 2u}) {
        const SensitivityRow& a = r.rows[i];
        const double h = 0.01;
        // A central difference of ln(period) over ln(parameter), written out here so that it
        // shares no code with run_sensitivity's differences. The parameter is scaled by exp(0.01)
        // and exp(-0.01), so ln p moves by 0.02; a coefficient of 0.5 then changes a 24 h period
        // by about 0.24 h.
        const double c = (std::log(long_run_period(a.parameter, a.value * std::exp(h))) -
                          std::log(long_run_period(a.parameter, a.value * std::exp(-h)))) /
                         (2 * h);
        // A tolerance of 0.01 in the coefficient is 0.01 * 0.02 = 2e-4 in ln(period), or about
        // 0.005 h of a 24 h period. That is why the peaks of the long runs have to be averaged
        // over many cycles.
        EXPECT_NEAR(a.coefficient[0], c, 0.01) << a.parameter;
    }
}

TEST(Sensitivity, PointsThatStopTheRhythmKeepTheirStatusAndRankLast) {
    SensitivityOptions o;
    o.method = SensitivityMethod::differences;
    o.params = {"transcript3_repression_const", "activator_binding_rate"};
    // The order matters: coefficient[] and the table's columns follow this list, so in this test
    // index 0 is the phase and index 1 the period, unlike the default order used above.
    o.figures = {ClockFigure::phase, ClockFigure::period};
    o.step = 0.9; // e^1.8 weakens the repression until the clock stops
    const SensitivityResult r = run_sensitivity(example(), o);
    ASSERT_EQ(r.rows.size(), 2u);
    EXPECT_EQ(r.rows[0].parameter, "activator_binding_rate");
    EXPECT_EQ(r.rows[0].rank, 1u);
    // Rank 0 stands for no rank. The row stays in the result, behind the ranked ones, and its
    // status tells which point failed.
    EXPECT_EQ(r.rows[1].rank, 0u);
    EXPECT_TRUE(r.rows[1].status.starts_with("at transcript3_repression_const x exp(0.9): no rhythm"))
        << r.rows[1].status;
    EXPECT_TRUE(std::isnan(r.rows[1].coefficient[0]));
    const Table& t = r.table;
    std::vector<std::string> names;
    for (const auto& c : t.columns) names.push_back(c.name);
    // Each figure contributes a pair of columns, the coefficient and its _err, in the order of
    // o.figures after the five fixed columns.
    EXPECT_EQ(names, (std::vector<std::string>{"rank", "parameter", "index", "value", "status", "phase_dh",
                                               "phase_dh_err", "period_C", "period_C_err"}));
    EXPECT_EQ(t.columns[0].type, CellType::integer);
    EXPECT_EQ(t.columns[5].type, CellType::number);
    // The rank of 0 and the NaN coefficient both turn into empty cells, so a reader of the table
    // meets neither as a number. What does not depend on the runs, such as the index, is still
    // filled in.
    EXPECT_EQ(t.text(1, 0), "");
    EXPECT_EQ(t.text(1, t.column("period_C")), "");
    EXPECT_EQ(t.text(1, t.column("index")), "14");
}

TEST(Sensitivity, OrbitMethodAgreesWithTheDifferencesWithinTheirErrors) {
    // The differences measure the protocol's runs, the orbit method the
    // orbits they tend to: entrained for 30 cycles (after 10 the entrained
    // phase is not yet the fixed point's, by 0.1 h in phase_dh of
    // transcript3_max_rate) and measured in darkness from 8 cycles after
    // the release (from 3, the transient moves period_C by up to 1e-4);
    // steps 0.01 and 0.005 extrapolated (truncation of order step^2: 2e-4
    // in period_C of transcript2_max_rate at 0.01), their error the finer
    // step's own (which holds the runs' noise over the step) plus the
    // extrapolation's change.
    SensitivityOptions o;
    o.params = {"transcript3_max_rate", "transcript2_max_rate", "protein4_import_rate"};
    o.protocol.entrain_cycles = 30;
    o.protocol.window_from = 8;
    o.protocol.window_to = 15;
    o.protocol.run = tight();
    o.method = SensitivityMethod::differences;
    o.step = 0.01;
    const SensitivityResult coarse = run_sensitivity(example(), o);
    o.step = 0.005;
    // Not const: its rows are overwritten by the extrapolation below, and its errors widened to
    // match.
    SensitivityResult d = run_sensitivity(example(), o);
    // Rows are matched by name because the two steps need not rank the parameters alike. The name
    // test sits in the innermost loop's condition, so a pair that does not match runs that loop
    // zero times.
    for (SensitivityRow& row : d.rows)
        for (const SensitivityRow& c : coarse.rows)
            for (std::size_t f = 0; f < 3 && c.parameter == row.parameter; ++f) {
                // With an error of k * step^2 the coarse result is off by 4e and the finer one by
                // e, so a third of their difference removes e. For a true 0.5, a coarse 0.5004 and
                // a finer 0.5001 give a change of -0.0001 and land on 0.5.
                const double change = (row.coefficient[f] - c.coefficient[f]) / 3;
                row.coefficient[f] += change;
                row.error[f] += std::fabs(change);
            }
    o.method = SensitivityMethod::orbit;
    // o still carries the parameters and the protocol of the difference runs, so the two methods
    // answer the same question.
    const SensitivityResult r = run_sensitivity(example(), o);
    EXPECT_EQ(r.method, SensitivityMethod::orbit);
    EXPECT_EQ(d.method, SensitivityMethod::differences);
    ASSERT_EQ(r.rows.size(), d.rows.size());
    std::vector<std::string> a, b;
    for (const auto& c : r.table.columns) a.push_back(c.name);
    for (const auto& c : d.table.columns) b.push_back(c.name);
    // Only the column names are compared: the extrapolation changed d.rows, while d.table still
    // holds the finer step's own figures.
    EXPECT_EQ(a, b);
    EXPECT_NE(r.table.comment("method"), "");
    for (std::size_t i = 0; i < r.rows.size(); ++i) {
        const SensitivityRow& x = r.rows[i];
        const SensitivityRow& y = d.rows[i];
        SCOPED_TRACE(x.parameter);
        ASSERT_EQ(x.parameter, y.parameter); // the same ranking
        EXPECT_EQ(x.rank, y.rank);
        EXPECT_EQ(x.status, "ok");
        for (std::size_t f = 0; f < 3; ++f) {
            // This d hides the result d for the rest of the loop body; y was bound before it and
            // still refers to the differences' row.
            const double d = std::fabs(x.coefficient[f] - y.coefficient[f]);
            EXPECT_LE(d, x.error[f] + y.error[f]) << f;
            // A fixed ceiling beside the error bound, so that agreement cannot be had through
            // generous error estimates. The period coefficient is held ten times closer than the
            // other figures.
            EXPECT_LE(d, o.figures[f] == ClockFigure::period ? 1e-4 : 1e-3) << f;
            EXPECT_LT(x.error[f], 1e-4) << f;
        }
    }
    EXPECT_NEAR(r.base.period_h, d.base.period_h, 1e-4);
    EXPECT_NEAR(r.base.phase_h, d.base.phase_h, 1e-4);
}

// Binary mode keeps the line breaks as they are on disk, which a byte comparison needs. A file
// that cannot be opened reads as an empty string, so the exit codes are asserted before two files
// are compared.
std::string slurp(const std::filesystem::path& p) {
    std::ifstream in(p, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Runs the sweep program inside a temporary folder of its own. One instance is one folder, so
// successive calls see the files that earlier ones wrote, which the chunk, merge and --from
// sequence relies on.
struct Program {
    vess::testing::TempDir dir;
    vess::testing::ProgramResult operator()(std::vector<std::string> args) {
        vess::testing::ProgramOptions o;
        o.folder = dir.path();
        o.args = std::move(args);
        return vess::testing::run_program(VESSIMOR_SWEEP_BIN, o);
    }
};

TEST(SensitivityCommand, ChunksMergedGiveTheWholeRunsTableByteForByte) {
    Program sweep;
    const std::vector<std::string> common = {"sensitivity",
                                             "--method",
                                             "differences",
                                             "--base",
                                             example_folder,
                                             "--params",
                                             "transcript1_max_rate,transcript3_hill,protein4_import_rate",
                                             "--quiet",
                                             "--threads",
                                             "2"};
    // Appends to a copy of the common arguments, so every call describes the same sensitivity run
    // apart from what it adds.
    auto with = [&](std::vector<std::string> extra) {
        std::vector<std::string> a = common;
        a.insert(a.end(), extra.begin(), extra.end());
        return sweep(a);
    };
    const auto whole = with({"--out", "whole.tsv", "--json"});
    ASSERT_EQ(whole.exit_code, 0) << whole.err;
    EXPECT_EQ(whole.err, "");
    EXPECT_NE(whole.out.find("\"period_C\": -0.42"), std::string::npos) << whole.out;
    // No --out here: each chunk writes its points under the default name
    // sensitivity.points.part-K-of-2.tsv, which the merge below names.
    for (const char* k : {"1/2", "2/2"}) ASSERT_EQ(with({"--chunk", k}).exit_code, 0);
    ASSERT_EQ(sweep({"merge", "sensitivity.points.part-1-of-2.tsv", "sensitivity.points.part-2-of-2.tsv",
                     "-o", "points.tsv"})
                  .exit_code,
              0);
    // The coefficients are now computed from the merged point table. The common options have to be
    // given again, since the point table is checked against the design they describe.
    const auto merged = with({"--from", "points.tsv", "--out", "merged.tsv"});
    ASSERT_EQ(merged.exit_code, 0) << merged.err;
    EXPECT_EQ(slurp(sweep.dir.path() / "whole.tsv"), slurp(sweep.dir.path() / "merged.tsv"));
    const Table t = read_table(sweep.dir.path() / "whole.tsv");
    ASSERT_EQ(t.rows.size(), 3u);
    EXPECT_EQ(t.text(0, 1), "transcript1_max_rate");
    EXPECT_NE(t.comment("base figures"), "");

    // The point table of other options is refused.
    const auto other = with({"--from", "points.tsv", "--step", "0.02", "--out", "other.tsv"});
    // A step of 0.02 puts the perturbed parameter values elsewhere, so the stored points no longer
    // answer the question asked.
    EXPECT_EQ(other.exit_code, 1);
    EXPECT_NE(other.err.find("of another design"), std::string::npos) << other.err;
    EXPECT_FALSE(std::filesystem::exists(sweep.dir.path() / "other.tsv"));
}

TEST(SensitivityCommand, BadInputsAreRefusedWithNoTable) {
    Program sweep;
    // A base whose clock has stopped: the second loop's repression switched off.
    const auto stopped = sweep.dir.path() / "stopped";
    std::filesystem::create_directory(stopped);
    for (const auto& e : std::filesystem::directory_iterator(example_folder))
        std::filesystem::copy_file(e.path(), stopped / e.path().filename());
    // The leading line break protects against a last line that has none. The temporary stream
    // closes at the end of the statement, so the line is on disk before any command reads the
    // folder.
    std::ofstream(stopped / "tavrin03_b.vals", std::ios::app) << "\ntranscript3_repression_const=1e9\n";
    struct Case {
        std::vector<std::string> args;
        const char* message;
    };
    // Each message is a part of the expected error text, which is why one command line can appear
    // twice with different pieces. Both ends of the step's range are refused, and so is a step
    // equal to RelTol: 1e-3 against 1e-3 is not above it.
    const Case cases[] = {
        {{"--params", "transcript3_max_rat"},
         "--params: 'transcript3_max_rat' is not a parameter of the description (.prm) (did you mean "
         "'transcript3_max_rate'?)"},
        {{"--params", "transcript1"},
         "--params: 'transcript1' is a state's initial value (.sts), not a parameter"},
        {{"--params", "light_level"},
         "--params: 'light_level' is an environment value of the schedule (.ldt)"},
        {{"--params", "transcript1_hill,transcript1_hill"}, "'transcript1_hill' is named twice"},
        {{"--step", "0"}, "--step: the step in ln p must lie between 0 and 1 (found 0)"},
        {{"--step", "-0.01"}, "--step: the step in ln p must lie between 0 and 1 (found -0.01)"},
        {{"--step", "1"}, "--step: the step in ln p must lie between 0 and 1 (found 1)"},
        {{"--step", "1e-300"},
         "--step: a step of 1e-300 in ln p is not above the runs' relative tolerance RelTol = 1e-06"},
        {{"--step", "1e-3", "--reltol", "1e-3"},
         "--step: a step of 0.001 in ln p is not above the runs' relative"},
        {{"--figures", "period,tau"}, "--figures: 'tau' is not a clock figure"},
        {{"--window", "3:4"}, "--window:"},
        {{"--base", stopped.string()}, "the base does not oscillate steadily"},
        {{"--base", stopped.string(), "--method", "orbit"},
         "the base has no free-running limit cycle in constant darkness (its rhythm settles"},
        {{"--base", stopped.string(), "--method", "orbit"},
         "--method differences measures the protocol's runs"},
        {{"--method", "fourier"}, "--method: 'fourier' is not a method (expected orbit or differences)"},
        {{"--method", "orbit", "--chunk", "1/2"},
         "--chunk, --points and --from: the orbit method runs no points; give them with --method "
         "differences"},
    };
    for (const Case& c : cases) {
        std::vector<std::string> args = {"sensitivity", "--quiet"};
        // Cases that bring their own --base put it first; the others get the example, so that the
        // only thing wrong is the option under test.
        if (c.args[0] != "--base") args.insert(args.end(), {"--base", example_folder});
        args.insert(args.end(), c.args.begin(), c.args.end());
        const auto r = sweep(args);
        EXPECT_EQ(r.exit_code, 1) << c.args[1];
        EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
        // The folder is shared by all cases, so a table written by one would make the later ones
        // fail too; the first failure reported is the one to look at.
        EXPECT_FALSE(std::filesystem::exists(sweep.dir.path() / "sensitivity.tsv")) << c.args[1];
    }
}

} // namespace
} // namespace vess::sweep
