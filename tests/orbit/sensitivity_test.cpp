// The clock figures' derivatives from the orbits against the figures of the
// orbits at neighbouring parameter values (the entrained peak time, the
// free-running cycle's relative amplitude; central differences
// extrapolated), their error estimates, and a base without a rhythm; the
// orbit layer's flows on several threads at once against one after another.
#include "orbit/forced.hpp"
#include "orbit/sensitivity.hpp"
#include "tests/support/bundled_example.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <thread>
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

// The entrained settling run stops early only when the cycles' changes say
// the fixed point is near: its state within a few of its tolerances of the
// entrained orbit's start, for the bundled example (whose changes halve
// each cycle) and for a base that entrains slowly (a 25 h cycle for a
// 27 h clock, from a start far from its orbit), which needs about 20.
TEST(ClockSensitivity, TheEntrainedSettlingRunEndsNearTheOrbit) {
    const std::vector<Override> slow = {
        {"transcript3_max_rate", 5.2}, {"transcript1", 0.5}, {"transcript2", 9.0}, {"transcript3", 2.0}};
    struct Case {
        std::vector<Override> overrides;
        double period, settle_cycles, within;
    };
    // The settling run's own error is a few of its tolerances (the bundled
    // example's start is 5 to 8 of them off from 3 cycles on); the slow base
    // is 860 off after 12 cycles.
    for (const Case& c : {Case{{}, env("cycle_period"), 12, 20}, Case{slow, 25.0, 40, 20}}) {
        const LightDark ld = {c.period, env("cycle_light_length"), env("light_level")};
        const Vec settled = settle_entrained(example(), c.overrides, ld, c.settle_cycles);
        const Orbit orbit = entrained_orbit(example(), c.overrides, ld, {1e-10, 1e-12}, &settled);
        const Vec x0 = orbit.state(0.0);
        // In units of the settling run's tolerances.
        const double distance =
            ((settled - x0).cwiseAbs().array() / (1e-7 * x0.cwiseAbs().array() + 1e-9)).maxCoeff();
        SCOPED_TRACE(c.overrides.empty() ? "bundled" : "slow");
        EXPECT_LT(distance, c.within) << c.settle_cycles;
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

// Everything a flow gives, for comparing bit for bit.
struct Flown {
    Vec x;
    Mat monodromy, sensitivity;
    bool operator==(const Flown& o) const {
        return x == o.x && monodromy == o.monodromy && sensitivity == o.sensitivity;
    }
};

ModelSystem light_dark_system() {
    ModelSystem s(example());
    Lighting l;
    l.level = 1;
    l.period = 24;
    l.light_fraction = 0.5;
    s.set_light(l);
    return s;
}

// The flows the orbit layer runs: the variational columns of the model's
// parameters and of the cycle's period (whose derivative moves the period
// and puts it back), the same cut in pieces over threads of their own, and
// Newton on the forced map.
std::vector<Flown> orbit_work(System& s, const Vec& x0) {
    FlowOptions o;
    o.reltol = 1e-8;
    o.abstol = 1e-10;
    o.error_control = false;
    o.parameters = {0, 12, *s.period_index()};
    std::vector<Flown> out;
    FlowResult r = s.flow(0.0, 30.0, x0, o);
    out.push_back({r.x, r.monodromy, r.parameter_sensitivity});
    o.parameters.pop_back();
    r = flow_in_pieces(s, 0.0, 30.0, x0, o, 5, 3);
    out.push_back({r.x, r.monodromy, r.parameter_sensitivity});
    ForcedOptions fo;
    fo.reltol = 1e-8;
    fo.abstol = 1e-10;
    fo.error_control = false;
    const ForcedOrbit f = find_forced_orbit(s, x0, fo);
    out.push_back({f.state, f.monodromy, {}});
    return out;
}

// Under ThreadSanitizer (a tree configured with -DCMAKE_CXX_FLAGS=-fsanitize=thread
// -DCMAKE_EXE_LINKER_FLAGS=-fsanitize=thread -DVESSIMOR_STATIC_PROGRAM=OFF,
// then orbit_tests --gtest_filter='OrbitThreads.*') it is clean, and one
// system shared by the threads is a data race it reports.
TEST(OrbitThreads, CopiesOfTheSystemFlowAtOnceAsTheyFlowOneAfterAnother) {
    ModelSystem s = light_dark_system();
    const Vec x0 = settle_entrained(example(), {}, LightDark{}, 5);
    const std::vector<Flown> serial = orbit_work(s, x0);
    constexpr std::size_t threads = 4;
    std::vector<std::unique_ptr<System>> copies;
    for (std::size_t k = 0; k < threads; ++k) copies.push_back(s.clone());
    std::vector<std::vector<Flown>> at_once(threads);
    std::vector<std::thread> pool;
    for (std::size_t k = 0; k < threads; ++k)
        pool.emplace_back([&, k] { at_once[k] = orbit_work(*copies[k], x0); });
    for (auto& t : pool) t.join();
    for (std::size_t k = 0; k < threads; ++k)
        for (std::size_t j = 0; j < serial.size(); ++j)
            EXPECT_TRUE(at_once[k][j] == serial[j]) << k << " " << j;
    // The copies left the original as it was: the same flows again.
    EXPECT_TRUE(orbit_work(s, x0) == serial);
    // In pieces the flow is the whole one's to its tolerance.
    EXPECT_LT((serial[1].monodromy - serial[0].monodromy).norm(), 1e-5 * serial[0].monodromy.norm());
    EXPECT_LT((serial[1].sensitivity - serial[0].sensitivity.leftCols(2)).norm(),
              1e-5 * serial[0].sensitivity.norm());
}

// A system with no copies: its pieces run on the calling thread. The
// damped oscillator x'' + x' / 2 + x = 0, whose monodromy is known.
class Damped : public System {
public:
    std::size_t dimension() const override { return 2; }
    const std::vector<std::string>& parameter_names() const override { return names_; }
    double parameter(std::size_t) const override { return 0.5; }
    void set_parameter(std::size_t, double) override {}
    void rhs(double, const Vec& x, Vec& f) override {
        f.resize(2);
        f << x[1], -x[0] - 0.5 * x[1];
    }
    const std::vector<std::string>& output_names() const override { return names_; }

private:
    std::vector<std::string> names_ = {"x", "v"};
};

TEST(OrbitThreads, ASystemWithNoCopiesFlowsItsPiecesInTurn) {
    Damped s;
    EXPECT_EQ(s.clone(), nullptr);
    FlowOptions o;
    o.reltol = 1e-10;
    o.abstol = 1e-12;
    const Vec x0 = Vec::Unit(2, 0);
    const double t = 7.0;
    const FlowResult pieces = flow_in_pieces(s, 0.0, t, x0, o, 6, 4);
    // exp(A t) for A = [0 1; -1 -1/2]: e^(-t/4) (cos wt I + sin wt (A + I/4) / w).
    const double w = std::sqrt(1 - 1.0 / 16), e = std::exp(-t / 4);
    Mat A(2, 2), exact(2, 2);
    A << 0, 1, -1, -0.5;
    exact =
        e * (std::cos(w * t) * Mat::Identity(2, 2) + std::sin(w * t) * (A + 0.25 * Mat::Identity(2, 2)) / w);
    EXPECT_LT((pieces.monodromy - exact).norm(), 1e-7);
    EXPECT_LT((pieces.x - exact.col(0)).norm(), 1e-7);
}

TEST(OrbitThreads, TheClockSensitivityIsTheSameOnAnyCountOfThreads) {
    ClockSetup setup;
    setup.parameters = {1, 13, 52};
    setup.threads = 1;
    const ClockSensitivity one = clock_sensitivity(example(), {}, setup);
    setup.threads = 5;
    const ClockSensitivity five = clock_sensitivity(example(), {}, setup);
    for (auto f : {&ClockSensitivity::period, &ClockSensitivity::phase, &ClockSensitivity::amplitude}) {
        EXPECT_EQ((one.*f).value, (five.*f).value);
        EXPECT_EQ((one.*f).derivative, (five.*f).derivative);
        EXPECT_EQ((one.*f).error, (five.*f).error);
    }
}

} // namespace
} // namespace vess::orbit
