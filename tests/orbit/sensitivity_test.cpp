// The clock figures' derivatives from the orbits against the figures of the
// orbits at neighbouring parameter values (the entrained peak time, the
// free-running cycle's relative amplitude; central differences
// extrapolated), their error estimates, and a base without a rhythm.
#include "orbit/sensitivity.hpp"
#include "tests/support/bundled_example.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

namespace vess::orbit {
namespace {

const Description& example() { return vess::testing::bundled_example(); }

double env(const char* name) { return *example().value(name); }

std::size_t parameter(const std::string& name) {
    for (const auto& t : example().find(name))
        if (t.kind == Description::Kind::parameter) return t.index;
    return 0;
}

struct Figures {
    double phase, amplitude;
};

// The entrained peak time and the free-running relative amplitude of the
// example with parameter k scaled by `factor`.
Figures figures_at(std::size_t k, double factor) {
    const Override changed[] = {{example().parameters[k - 1], example().parameter_values[k - 1] * factor}};
    const IntegrationTolerances tight = {1e-11, 1e-13};
    const Orbit entrained = entrained_orbit(
        example(), changed, {env("cycle_period"), env("cycle_light_length"), env("light_level")}, tight);
    const Orbit cycle = free_cycle(example(), changed, 1, tight);
    const double peak = cycle.state(peak_time(cycle, 1))(0), trough = cycle.state(trough_time(cycle, 1))(0);
    return {peak_time(entrained, 1), (peak - trough) / (peak + trough)};
}

TEST(ClockSensitivity, PhaseAndAmplitudeDerivativesAreThoseOfTheNeighbouringOrbits) {
    ClockSetup setup;
    setup.cycle_period = env("cycle_period");
    setup.light_hours = env("cycle_light_length");
    setup.light_level = env("light_level");
    setup.parameters = {parameter("transcript3_max_rate"), parameter("activator_binding_rate")};
    setup.threads = 2;
    const ClockSensitivity s = clock_sensitivity(example(), {}, setup);
    EXPECT_NEAR(s.period.value, 24.39998, 1e-4);
    EXPECT_NEAR(s.phase.value, 2.3609, 1e-3);
    for (std::size_t j = 0; j < setup.parameters.size(); ++j) {
        const std::size_t k = setup.parameters[j];
        SCOPED_TRACE(example().parameters[k - 1]);
        const double p = example().parameter_values[k - 1];
        auto central = [&](double h) {
            const Figures up = figures_at(k, std::exp(h)), down = figures_at(k, std::exp(-h));
            return Figures{(up.phase - down.phase) / (2 * h), (up.amplitude - down.amplitude) / (2 * h)};
        };
        const Figures c2 = central(2e-3), c1 = central(1e-3);
        const double phase = c1.phase + (c1.phase - c2.phase) / 3;                 // d t* / d ln p
        const double amplitude = c1.amplitude + (c1.amplitude - c2.amplitude) / 3; // d A / d ln p
        EXPECT_NEAR(s.phase.derivative[j] * p, phase, 1e-4);
        EXPECT_NEAR(s.amplitude.derivative[j] * p, amplitude, 1e-6);
        // The error estimates are small and not zero.
        for (const FigureDerivatives* f : {&s.period, &s.phase, &s.amplitude}) {
            EXPECT_GT(f->error[j], 0.0);
            EXPECT_LT(f->error[j], 1e-4 * std::max(1.0, std::fabs(f->derivative[j] * p)) / p);
        }
    }
}

TEST(ClockSensitivity, ABaseWhoseRhythmSettlesHasNoCycle) {
    const Override stopped[] = {{"transcript3_repression_const", 1e9}};
    ClockSetup setup;
    setup.parameters = {1};
    try {
        clock_sensitivity(example(), stopped, setup);
        FAIL() << "no error";
    } catch (const NoCycleError& e) {
        EXPECT_NE(std::string(e.what()).find("no free-running limit cycle in constant darkness"),
                  std::string::npos)
            << e.what();
    }
}

} // namespace
} // namespace vess::orbit
