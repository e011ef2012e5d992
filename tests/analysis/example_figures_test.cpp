// The bundled example's clock figures against the periods its parameter
// search measured (examples/README.md): 24.40 h in constant darkness and
// 21.42 h in constant light, from 50-day runs as the search made them, and
// the protocol itself (12:12, then constant light, then darkness).
#include "analysis/clock.hpp"
#include "driver/api.hpp"
#include "tests/support/bundled_example.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>

namespace {

using namespace vess::analysis;
using vess::Light;

const std::vector<std::string> kTranscripts{"transcript1", "transcript2", "transcript3", "transcript4"};

std::vector<Figures> figures_of(const std::vector<vess::Override>& overrides) {
    return analyse(vess::run(vess::testing::bundled_example(), overrides));
}

// Lomb-Scargle and marker periods agree wherever both can be had.
void expect_estimates_agree(const std::vector<Figures>& all) {
    for (const Figures& f : all) {
        if (!f.period_h || !f.ls_period_h) continue;
        EXPECT_NEAR(*f.ls_period_h, *f.period_h, 0.3) << f.output << " " << f.segment.name;
    }
}

TEST(ExampleFigures, FreeRunningPeriodsInConstantConditions) {
    struct Case {
        const char* what;
        double factor; // constant-phase light factor: 0 darkness, 1 light
        double period; // the search's figure
        Light light;
    };
    for (const Case& c :
         {Case{"constant darkness", 0, 24.40, Light::dark}, Case{"constant light", 1, 21.42, Light::light}}) {
        SCOPED_TRACE(c.what);
        const auto all = figures_of({{"cycling_end", 0},
                                     {"constant_light_length", 1200},
                                     {"constant_light_factor", c.factor},
                                     {"final_dark_length", 0}});
        ASSERT_EQ(all.size(), 8u); // one phase, eight outputs
        for (const Figures& f : all) {
            SCOPED_TRACE(f.output);
            EXPECT_EQ(f.segment.light, c.light);
            ASSERT_TRUE(f.period_h);
            EXPECT_GE(f.cycles, 45u);
            if (std::find(kTranscripts.begin(), kTranscripts.end(), f.output) != kTranscripts.end()) {
                EXPECT_NEAR(*f.period_h, c.period, 0.2);
            }
            EXPECT_EQ(f.rhythm, RhythmClass::limit_cycle);
        }
        expect_estimates_agree(all);
    }
}

TEST(ExampleFigures, TheProtocolAsItShips) {
    const auto all = figures_of({});
    ASSERT_EQ(all.size(), 8u * 3);
    for (const Figures& f : all) {
        SCOPED_TRACE(f.output + " " + f.segment.name);
        ASSERT_TRUE(f.period_h);
        if (f.segment.name == "cycling") {
            EXPECT_NEAR(*f.period_h, 24.0, 0.01);
            // Ten cycles of 24 h, nine after the first: too few to judge.
            EXPECT_FALSE(f.entrained);
            EXPECT_EQ(f.rhythm, RhythmClass::limit_cycle);
            EXPECT_GE(f.cycles, 7u);
        } else if (f.segment.name == "constant") {
            EXPECT_NEAR(*f.period_h, 21.42, 0.3); // five days after the cycling
        }
    }
    // The transcripts' peak times after lights-on under 12:12 (README).
    const std::map<std::string, double> phase{
        {"transcript1", 2.4}, {"transcript2", 0.1}, {"transcript3", 20.6}, {"transcript4", 2.1}};
    for (const Figures& f : all)
        if (f.segment.name == "cycling" && phase.count(f.output)) {
            ASSERT_TRUE(f.peak_phase_h);
            EXPECT_NEAR(std::remainder(*f.peak_phase_h - phase.at(f.output), 24.0), 0.0, 0.2) << f.output;
        }
    expect_estimates_agree(all);
}

} // namespace
