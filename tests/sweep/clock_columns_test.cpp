// The clock figures in a sweep's row: named OUTPUT.PHASE.FIGURE, equal to
// what the analysis library gives for the same run, and right for the
// bundled example (entrained to the 24 h cycle, free-running near 21.7 h
// in constant light).
#include "sweep/sweep.hpp"
#include "tests/support/bundled_example.hpp"

#include "analysis/clock.hpp"
#include "runtime/error.hpp"

#include <gtest/gtest.h>

#include <algorithm>

namespace vess::sweep {
namespace {

const Description& example() { return vess::testing::bundled_example(); }

TEST(ClockColumns, NamedPerOutputAndPhaseWithEntrainmentUnderCyclingOnly) {
    const auto a = clock_analysis(example(), {"transcript1", "activator"});
    const auto c = a->columns();
    const std::vector<std::string> first{
        "transcript1.cycling.period_h",  "transcript1.cycling.peak_phase_h",
        "transcript1.cycling.amplitude", "transcript1.cycling.relative_amplitude",
        "transcript1.cycling.class",     "transcript1.cycling.entrained",
        "transcript1.constant.period_h"};
    ASSERT_GE(c.size(), first.size());
    EXPECT_TRUE(
        std::equal(first.begin(), first.end(), c.begin(),
                   [](const std::string& name, const Column& column) { return name == column.name; }));
    EXPECT_EQ(c[4].type, CellType::text);
    EXPECT_EQ(c[5].type, CellType::flag);
    EXPECT_EQ(c[6].type, CellType::number);
    EXPECT_EQ(c.size(), 2u * (6 + 5 + 5)); // two outputs; cycling, constant light, final darkness
    EXPECT_EQ(c.back().name, "activator.final.class");
    // The default: every recorded output.
    EXPECT_EQ(clock_analysis(example())->columns().size(), example().selected.size() * 16);
}

TEST(ClockColumns, EqualTheLibrarysFiguresForTheSameRun) {
    const auto a = clock_analysis(example(), {"transcript1"});
    Design d;
    d.columns = {"light_level"};
    d.add_point("base", std::vector<double>{1.0});
    d.add_point("bright", std::vector<double>{3.0});
    SweepOptions o;
    o.analysis = a.get();
    MemoryTable sink;
    run_sweep(example(), d, o, sink);
    const Table& t = sink.table();

    for (std::size_t p = 0; p < 2; ++p) {
        const RunResult r = vess::run(example(), d.overrides(p));
        analysis::Options options;
        options.periodogram.min_period = options.periodogram.max_period; // as the sweep: no periodogram
        for (const auto& f : analysis::analyse(r, options)) {
            if (f.output != "transcript1") continue;
            const std::string prefix = "transcript1." + f.segment.name + ".";
            auto cell = [&](const char* figure) { return t.rows[p][t.column(prefix + figure)]; };
            auto number = [](const std::optional<double>& v) { return v ? Cell(*v) : Cell(); };
            ASSERT_TRUE(f.period_h.has_value()) << prefix;
            EXPECT_EQ(cell("period_h"), Cell(*f.period_h));
            EXPECT_EQ(cell("amplitude"), number(f.amplitude));
            EXPECT_EQ(cell("relative_amplitude"), number(f.relative_amplitude));
            EXPECT_EQ(cell("peak_phase_h"), number(f.peak_phase_h));
            EXPECT_EQ(cell_text(cell("class")), analysis::class_name(f.rhythm));
        }
    }
    // The example's clock follows the 24 h cycle and free-runs faster in
    // constant light.
    EXPECT_NEAR(cell_number(t.rows[0][t.column("transcript1.cycling.period_h")]), 24.0, 0.1);
    // Its ten cycles, nine after the first, are too few to judge entrainment.
    EXPECT_EQ(t.rows[0][t.column("transcript1.cycling.entrained")], Cell());
    EXPECT_EQ(t.text(0, t.column("transcript1.cycling.class")), "limit-cycle");
    EXPECT_NEAR(cell_number(t.rows[0][t.column("transcript1.constant.period_h")]), 21.7, 0.3);
    EXPECT_NE(
        std::find(t.comments.begin(), t.comments.end(),
                  "analysis: clock figures of transcript1 in the phases cycling constant final; first cycle "
                  "of each phase left out"),
        t.comments.end());
}

TEST(ClockColumns, RefusesOutputsThatAreUnknownOrNotRecorded) {
    EXPECT_THROW(clock_analysis(example(), {"no_such_output"}), InputError);
    // An output that exists but is not among the .ops indices.
    std::string unrecorded;
    // The indices in selected count from 1, hence outputs[k - 1]. The loop ends at the first
    // output that is not selected.
    for (std::size_t k = 1; k <= example().outputs.size() && unrecorded.empty(); ++k)
        if (std::find(example().selected.begin(), example().selected.end(), k) == example().selected.end())
            unrecorded = example().outputs[k - 1];
    // With every output recorded there would be no name to refuse, and the check below would mean
    // nothing.
    ASSERT_FALSE(unrecorded.empty());
    // Caught by hand rather than with EXPECT_THROW because the message matters: it has to say that
    // the output is not recorded, which sets this case apart from an unknown name.
    try {
        clock_analysis(example(), {unrecorded});
        ADD_FAILURE();
    } catch (const InputError& e) {
        EXPECT_NE(std::string(e.what()).find("is not recorded"), std::string::npos) << e.what();
    }
}

} // namespace
} // namespace vess::sweep
