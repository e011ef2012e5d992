// Branch points, where two branches of solutions cross, on systems whose
// crossings are known in closed form: a pitchfork and a transcritical
// crossing of equilibria, a pitchfork of a forced orbit's fixed point, and
// a pitchfork and a transcritical crossing of cycles.
#include "orbit/cycle.hpp"
#include "orbit/equilibrium.hpp"
#include "orbit/forced.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>

namespace vess::orbit {
namespace {

// x' = g(p, x), y' = -y + light(t): equilibria (in darkness) and forced
// orbits whose x-part crosses where g's derivative in x is 0.
class Crossing : public System {
public:
    explicit Crossing(std::function<double(double, double)> g) : g_(std::move(g)) {}
    std::size_t dimension() const override { return 2; }
    const std::vector<std::string>& parameter_names() const override { return names_; }
    double parameter(std::size_t k) const override {
        if (k == 0) return p_;
        if (k == 1) return light().level;
        return light().period.value_or(24.0);
    }
    void set_parameter(std::size_t k, double v) override {
        if (k == 0) {
            p_ = v;
            return;
        }
        Lighting l = light();
        (k == 1 ? l.level : *l.period) = v;
        set_light(l);
    }
    std::optional<std::size_t> light_level_index() const override { return 1; }
    std::optional<std::size_t> period_index() const override { return 2; }
    void rhs(double t, const Vec& x, Vec& f) override {
        f.resize(2);
        f << g_(p_, x[0]), -x[1] + light().at(t);
    }
    const std::vector<std::string>& output_names() const override { return outputs_; }
    double p_ = -1.0;

private:
    std::function<double(double, double)> g_;
    std::vector<std::string> names_{"p", "level", "period"};
    std::vector<std::string> outputs_{"x", "y"};
};

double pitchfork(double p, double x) { return p * x - x * x * x; }
double transcritical(double p, double x) { return p * x - x * x; }

ContinuationOptions along_p(double from, double to) {
    ContinuationOptions o;
    o.parameter = "p";
    o.min = std::min(from, to);
    o.max = std::max(from, to);
    o.direction = to > from ? +1 : -1;
    o.ds = 0.07; // no point falls on p = 0 itself
    o.ds_max = 0.1;
    o.max_points = 60;
    return o;
}

// Each crossing is found once, at p = 0 to the location's tolerance, as a
// BP and not as a fold; the branch goes on through it on the same
// solutions, whose stability changes there.
TEST(BranchPoints, EquilibriumBranchesThroughACrossingLocateItAsBP) {
    struct Case {
        const char* name;
        double (*g)(double, double);
        double x_start;                       // at p = -1
        std::function<double(double)> x_of_p; // the branch followed
    };
    const Case cases[] = {
        {"pitchfork, trivial branch", pitchfork, 0.0, [](double) { return 0.0; }},
        {"transcritical, trivial branch", transcritical, 0.0, [](double) { return 0.0; }},
        {"transcritical, the branch x = p", transcritical, -1.0, [](double p) { return p; }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Crossing s(c.g);
        const Branch b = continue_equilibria(s, Vec{{c.x_start, 0.0}}, along_p(-1, 1));
        const auto bp = b.special();
        ASSERT_EQ(bp.size(), 1u);
        EXPECT_EQ(bp[0].label, Label::BP);
        EXPECT_NEAR(bp[0].parameter, 0.0, 1e-8);
        EXPECT_NEAR(bp[0].critical.real(), 0.0, 1e-7);
        EXPECT_EQ(b.status, Status::completed);
        EXPECT_GT(b.points.back().parameter, 0.99);
        for (const auto& p : b.points) {
            EXPECT_NEAR(p.state[0], c.x_of_p(p.parameter), 1e-8) << p.parameter;
            // Stable before the crossing on the trivial branches, after it on x = p.
            if (std::abs(p.parameter) > 1e-6) {
                EXPECT_EQ(p.stable, (p.parameter < 0) == (c.x_start == 0.0)) << p.parameter;
            }
        }
    }
}

// A fold is not a branch point: x' = p - x^2 turns at p = 0 with no BP.
TEST(BranchPoints, FoldIsNotABranchPoint) {
    Crossing s([](double p, double x) { return p - x * x; });
    s.p_ = 1.0;
    ContinuationOptions o = along_p(1, -1);
    const Branch b = continue_equilibria(s, Vec{{1.0, 0.0}}, o);
    const auto sp = b.special();
    ASSERT_EQ(sp.size(), 1u);
    EXPECT_EQ(sp[0].label, Label::LP);
    EXPECT_NEAR(sp[0].parameter, 0.0, 1e-8);
}

// The map over a light cycle of x' = (p - 1) x - x^3 (the light drives y
// alone) has the fixed point x = 0 with the multiplier e^{(p - 1) T}:
// through +1 at p = 1, where the fixed points +-sqrt(p - 1) branch off.
// Continued in p (the forced branches keep their parameter above 0), the
// forced branch locates that BP (not a fold) and loses stability there.
TEST(BranchPoints, ForcedOrbitsFixedPointThroughAPitchforkIsABP) {
    Crossing s([](double p, double x) { return pitchfork(p - 1, x); });
    s.p_ = 0.2;
    s.set_light(Lighting{1.0, 6.0, 0.5});
    ForcedOptions fo;
    fo.reltol = 1e-10;
    fo.abstol = 1e-12;
    const ForcedOrbit f = find_forced_orbit(s, Vec{{0.0, 0.5}}, fo);
    ASSERT_TRUE(f.stable);
    ContinuationOptions o = along_p(0.2, 1.5);
    o.ds = 0.13;
    const Branch b = continue_forced(s, f, o, fo);
    const auto bp = b.special();
    ASSERT_EQ(bp.size(), 1u) << b.message;
    EXPECT_EQ(bp[0].label, Label::BP);
    EXPECT_NEAR(bp[0].parameter, 1.0, 1e-8);
    EXPECT_NEAR(bp[0].critical.real(), 1.0, 1e-6);
    EXPECT_GT(b.points.back().parameter, 1.49);
    for (const auto& p : b.points)
        if (std::abs(p.parameter - 1) > 1e-6) {
            EXPECT_NEAR(p.max_multiplier, std::max(std::exp(6.0 * (p.parameter - 1)), std::exp(-6.0)), 1e-6)
                << p.parameter;
            EXPECT_EQ(p.stable, p.parameter < 1);
        }
}

// x' = x (1 - r^2) - y, y' = y (1 - r^2) + x, z' = g(p - r^2, z): the unit
// cycle of period 2 pi with z = 0 for every p, its multipliers exp(-4 pi)
// (radial) and exp(2 pi (p - 1)) (along z): through +1 at p = 1, where the
// cycles z = const != 0 with g(p - 1, z) = 0 cross it.
class CycleCrossing : public System {
public:
    explicit CycleCrossing(double (*g)(double, double)) : g_(g) {}
    std::size_t dimension() const override { return 3; }
    const std::vector<std::string>& parameter_names() const override { return names_; }
    double parameter(std::size_t) const override { return p_; }
    void set_parameter(std::size_t, double v) override { p_ = v; }
    void rhs(double, const Vec& x, Vec& f) override {
        const double r2 = x[0] * x[0] + x[1] * x[1];
        f.resize(3);
        f << x[0] * (1 - r2) - x[1], x[1] * (1 - r2) + x[0], g_(p_ - r2, x[2]);
    }
    const std::vector<std::string>& output_names() const override { return outputs_; }

private:
    double (*g_)(double, double);
    double p_ = 0.2;
    std::vector<std::string> names_{"p"};
    std::vector<std::string> outputs_{"x", "y", "z"};
};

// The cycle branch z = 0 through the crossing, by collocation and by
// shooting: one BP at p = 1 (not a fold), the same cycle all along, stable
// before the crossing only.
TEST(BranchPoints, CycleBranchesThroughACrossingLocateItAsBP) {
    struct Case {
        const char* name;
        double (*g)(double, double);
        bool collocation;
    };
    const Case cases[] = {
        {"pitchfork, collocation", pitchfork, true},
        {"transcritical, collocation", transcritical, true},
        {"pitchfork, shooting", pitchfork, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        CycleCrossing s(c.g);
        CycleOptions co;
        co.collocation = c.collocation;
        const PeriodicOrbit start = find_cycle(s, Vec{{1.0, 0.0, 0.0}}, 2 * M_PI, co);
        ASSERT_TRUE(start.stable);
        ContinuationOptions o = along_p(0.2, 1.5);
        o.ds = 0.13;
        o.reltol = 1e-10;
        o.abstol = 1e-12;
        const Branch b = continue_cycles(s, start, o, co);
        const auto bp = b.special();
        ASSERT_EQ(bp.size(), 1u) << b.message;
        EXPECT_EQ(bp[0].label, Label::BP);
        EXPECT_NEAR(bp[0].parameter, 1.0, 1e-8);
        EXPECT_NEAR(bp[0].critical.real(), 1.0, 1e-6);
        EXPECT_GT(b.points.back().parameter, 1.49) << b.message;
        for (const auto& p : b.points) {
            EXPECT_NEAR(p.period, 2 * M_PI, 1e-7);
            EXPECT_NEAR(p.output_max[2] - p.output_min[2], 0.0, 1e-9);
            if (std::abs(p.parameter - 1) > 1e-6) {
                EXPECT_NEAR(p.max_multiplier,
                            std::max(std::exp(2 * M_PI * (p.parameter - 1)), std::exp(-4 * M_PI)), 1e-6)
                    << p.parameter;
                EXPECT_EQ(p.stable, p.parameter < 1) << p.parameter;
            }
        }
    }
}

} // namespace
} // namespace vess::orbit
