// The orbit layer on small systems whose answers are known in closed form:
// the Hopf normal form with a quintic term (a Hopf point, cycles through a
// fold, their period and multipliers), a cycle run at an uneven speed
// (collocation and its mesh), a fold of equilibria, and a damped system
// driven by the light/dark cycle.
#include "orbit/collocation.hpp"
#include "orbit/cycle.hpp"
#include "orbit/equilibrium.hpp"
#include "orbit/forced.hpp"

#include <gtest/gtest.h>

#include <cmath>

namespace vess::orbit {
namespace {

// x' = mu x - w y + c x r^2 - x r^4, y' = w x + mu y + c y r^2 - y r^4,
// z' = -z + x: in polar form r' = r (mu + c r^2 - r^4), theta' = w. Cycles
// of radius r where mu = r^4 - c r^2, period 2 pi / w, nontrivial
// multipliers exp(T (2 c r^2 - 4 r^4)) and exp(-T).
class NormalForm : public System {
public:
    explicit NormalForm(double c) : values_{0.0, 0.5, c} {}
    std::size_t dimension() const override { return 3; }
    const std::vector<std::string>& parameter_names() const override { return names_; }
    double parameter(std::size_t k) const override { return values_.at(k); }
    void set_parameter(std::size_t k, double v) override { values_.at(k) = v; }
    void rhs(double, const Vec& x, Vec& f) override {
        const double mu = values_[0], w = values_[1], c = values_[2];
        const double r2 = x[0] * x[0] + x[1] * x[1];
        const double g = mu + c * r2 - r2 * r2;
        f.resize(3);
        f << g * x[0] - w * x[1], w * x[0] + g * x[1], -x[2] + x[0];
    }
    const std::vector<std::string>& output_names() const override { return outputs_; }

private:
    std::vector<double> values_;
    std::vector<std::string> names_{"mu", "omega", "c"};
    std::vector<std::string> outputs_{"x", "y", "z"};
};

// x' = mu - x^2, y' = -y + x: equilibria x = +-sqrt(mu), a fold at mu = 0.
// Past mu = 2 the right-hand side is not a number (a model that cannot be
// evaluated there).
class Fold : public System {
public:
    std::size_t dimension() const override { return 2; }
    const std::vector<std::string>& parameter_names() const override { return names_; }
    double parameter(std::size_t) const override { return mu_; }
    void set_parameter(std::size_t, double v) override { mu_ = v; }
    void rhs(double, const Vec& x, Vec& f) override {
        f.resize(2);
        f << mu_ - x[0] * x[0], -x[1] + x[0];
        if (mu_ > 2) f[0] = std::nan("");
    }
    const std::vector<std::string>& output_names() const override { return outputs_; }

private:
    double mu_ = 1.0;
    std::vector<std::string> names_{"mu"};
    std::vector<std::string> outputs_{"x", "y"};
};

// x' = -a x + L(t), y' = -b y + x: a damped system driven by the light.
// Over one cycle from lights-on (light for l = f T at level L, then dark)
// the fixed point is x* = L/a (1 - e^{-a l}) e^{-a (T - l)} / (1 - e^{-a T}),
// its multipliers e^{-a T} and e^{-b T}.
class Driven : public System {
public:
    std::size_t dimension() const override { return 2; }
    const std::vector<std::string>& parameter_names() const override { return names_; }
    double parameter(std::size_t k) const override {
        if (k == 0) return a_;
        if (k == 1) return light().level;
        return *light().period;
    }
    void set_parameter(std::size_t k, double v) override {
        if (k == 0) {
            a_ = v;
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
        f << -a_ * x[0] + light().at(t), -0.5 * x[1] + x[0];
    }
    const std::vector<std::string>& output_names() const override { return outputs_; }
    double fixed_point(double T) const {
        const double L = light().level, l = light().light_fraction * T;
        return L / a_ * (1 - std::exp(-a_ * l)) * std::exp(-a_ * (T - l)) / (1 - std::exp(-a_ * T));
    }
    double a_ = 0.2;

private:
    std::vector<std::string> names_{"a", "level", "period"};
    std::vector<std::string> outputs_{"x", "y"};
};

// r' = k r (1 - r^2), theta' = 1 - a cos(theta): the unit circle run
// slowly near theta = 0 and fast near pi, period 2 pi / sqrt(1 - a^2),
// nontrivial multiplier exp(-2 k T).
class Uneven : public System {
public:
    Uneven(double a, double k) : a_(a), k_(k) {}
    std::size_t dimension() const override { return 2; }
    const std::vector<std::string>& parameter_names() const override { return names_; }
    double parameter(std::size_t) const override { return a_; }
    void set_parameter(std::size_t, double v) override { a_ = v; }
    void rhs(double, const Vec& x, Vec& f) override {
        const double r = std::hypot(x[0], x[1]), g = k_ * (1 - r * r), w = 1 - a_ * x[0] / r;
        f.resize(2);
        f << g * x[0] - w * x[1], g * x[1] + w * x[0];
    }
    const std::vector<std::string>& output_names() const override { return outputs_; }
    double period() const { return 2 * M_PI / std::sqrt(1 - a_ * a_); }

private:
    double a_, k_;
    std::vector<std::string> names_{"a"};
    std::vector<std::string> outputs_{"x", "y"};
};

// r' = k r (1 - (r^2 - 2)^2 - s^2), theta' = 1 - b r^2 cos(theta): cycles
// where (r^2 - 2)^2 + s^2 = 1, a closed curve in (s, r^2) through folds at
// s = +-1 (stable outside r^2 = 2, unstable inside), each run at an uneven
// speed that grows with its radius, period 2 pi / sqrt(1 - b^2 r^4).
class Isola : public System {
public:
    Isola(double b, double k) : b_(b), k_(k) {}
    std::size_t dimension() const override { return 2; }
    const std::vector<std::string>& parameter_names() const override { return names_; }
    double parameter(std::size_t) const override { return s_; }
    void set_parameter(std::size_t, double v) override { s_ = v; }
    void rhs(double, const Vec& x, Vec& f) override {
        const double r2 = x[0] * x[0] + x[1] * x[1];
        const double g = k_ * (1 - (r2 - 2) * (r2 - 2) - s_ * s_), w = 1 - b_ * std::sqrt(r2) * x[0];
        f.resize(2);
        f << g * x[0] - w * x[1], g * x[1] + w * x[0];
    }
    const std::vector<std::string>& output_names() const override { return outputs_; }
    double period(double r2) const { return 2 * M_PI / std::sqrt(1 - b_ * b_ * r2 * r2); }

private:
    double b_, k_, s_ = 0.0;
    std::vector<std::string> names_{"s"};
    std::vector<std::string> outputs_{"x", "y"};
};

double radius(const Vec& x) { return std::hypot(x[0], x[1]); }

// `samples` states over one turn of a circle of radius r in `period`, its
// angle as Uneven(a)'s (a = 0: an even speed).
void circle_guess(double r, double period, std::size_t samples, std::size_t dimension, std::vector<double>& t,
                  std::vector<Vec>& x, double a = 0) {
    t.clear();
    x.clear();
    for (std::size_t k = 0; k < samples; ++k) {
        const double s = static_cast<double>(k) / static_cast<double>(samples - 1);
        const double angle =
            2 * std::atan2(std::sqrt(1 - a) * std::sin(M_PI * s), std::sqrt(1 + a) * std::cos(M_PI * s));
        Vec v = Vec::Zero(static_cast<Eigen::Index>(dimension));
        v[0] = r * std::cos(angle);
        v[1] = r * std::sin(angle);
        t.push_back(s * period);
        x.push_back(v);
    }
}

TEST(TextbookOrbits, EquilibriumBranchLocatesTheHopfPointWhereTheEigenvaluesCrossTheAxis) {
    NormalForm s(-1.0);
    s.set_parameter(0, -0.3);
    ContinuationOptions o;
    o.parameter = "mu";
    o.min = -0.3;
    o.max = 0.4;
    o.ds = 0.05;
    o.ds_max = 0.05;
    const Branch b = continue_equilibria(s, Vec::Constant(3, 0.01), o);
    const auto hb = b.special();
    ASSERT_EQ(hb.size(), 1u);
    EXPECT_EQ(hb[0].label, Label::HB);
    EXPECT_NEAR(hb[0].parameter, 0.0, 1e-9);
    EXPECT_NEAR(hb[0].critical.imag(), 0.5, 1e-8);
    for (const auto& p : b.points) {
        // Eigenvalues mu +- i w and -1.
        EXPECT_NEAR(p.max_multiplier, p.parameter, 1e-8);
        EXPECT_EQ(p.stable, p.parameter < 0) << p.parameter;
    }
    EXPECT_EQ(b.status, Status::completed);
    EXPECT_LE(b.points.back().parameter, 0.4);
    EXPECT_GT(b.points.back().parameter, 0.3);
}

TEST(TextbookOrbits, FoldOfEquilibriaIsLocatedAndTheBranchTurns) {
    Fold s;
    ContinuationOptions o;
    o.parameter = "mu";
    o.min = -1;
    o.max = 1.5;
    o.direction = -1;
    o.ds = 0.1;
    o.max_points = 40;
    const Branch b = continue_equilibria(s, Vec::Constant(2, 1.0), o);
    const auto lp = b.special();
    ASSERT_EQ(lp.size(), 1u);
    EXPECT_EQ(lp[0].label, Label::LP);
    EXPECT_NEAR(lp[0].parameter, 0.0, 1e-8);
    // Past the fold: the other half, x = -sqrt(mu), unstable.
    EXPECT_LT(b.points.back().state[0], 0);
    for (const auto& p : b.points) {
        EXPECT_NEAR(p.state[0] * p.state[0], p.parameter, 1e-9);
        if (std::abs(p.state[0]) > 1e-6) {
            EXPECT_EQ(p.stable, p.state[0] > 0);
        }
    }
}

TEST(TextbookOrbits, CyclesFromTheHopfPointFollowTheClosedFormThroughTheirFold) {
    // c = 1: subcritical; unstable small cycles for mu < 0 turn at the fold
    // mu = -1/4 (r^2 = 1/2) into stable large ones.
    NormalForm s(1.0);
    BranchPoint hopf;
    hopf.label = Label::HB;
    hopf.parameter = 0.0;
    hopf.state = Vec::Zero(3);
    hopf.critical = {0.0, 0.5};
    CycleOptions c;
    c.reltol = 1e-10;
    c.abstol = 1e-12;
    const PeriodicOrbit start = cycle_from_hopf(s, hopf, "mu", 0.1, c);
    const double r2 = std::pow(radius(start.state), 2);
    EXPECT_NEAR(s.parameter(0), r2 * r2 - r2, 1e-9);
    EXPECT_NEAR(start.output_max[0], std::sqrt(r2), 1e-4); // on the solver's steps
    EXPECT_NEAR(start.period, 4 * M_PI, 1e-7);
    EXPECT_FALSE(start.stable);

    ContinuationOptions o;
    o.parameter = "mu";
    o.min = -1;
    o.max = 0.2;
    o.direction = -1;
    o.ds = 0.05;
    o.ds_max = 0.1;
    o.max_points = 40;
    o.reltol = 1e-10;
    o.abstol = 1e-12;
    const Branch b = continue_cycles(s, start, o, c);
    const auto special = b.special();
    ASSERT_EQ(special.size(), 1u);
    EXPECT_EQ(special[0].label, Label::LP);
    EXPECT_NEAR(special[0].parameter, -0.25, 1e-7);
    EXPECT_NEAR(special[0].critical.real(), 1.0, 1e-5);
    EXPECT_GT(b.points.back().parameter, 0.1); // came round to the end of the range
    for (const auto& p : b.points) {
        const double r = radius(p.state), r2 = r * r, T = 4 * M_PI;
        EXPECT_NEAR(p.parameter, r2 * r2 - r2, 1e-6) << "r = " << r;
        EXPECT_NEAR(p.period, T, 1e-6);
        EXPECT_NEAR(p.max_multiplier, std::max(std::exp(T * (2 * r2 - 4 * r2 * r2)), std::exp(-T)), 1e-5);
        if (std::abs(r2 - 0.5) > 1e-3) {
            EXPECT_EQ(p.stable, r2 > 0.5) << r2;
        }
    }
}

TEST(TextbookOrbits, CollocatedCyclesFollowedTowardsTheirHopfPointEndThere) {
    // c = -1: supercritical; the cycles r^4 + r^2 = mu shrink onto the
    // equilibrium as mu falls to 0. Without the Hopf end the branch would
    // step across the zero cycle and come back up along the same cycles.
    NormalForm s(-1.0);
    s.set_parameter(0, 0.3);
    Vec x0(3);
    x0 << 0.5, 0, 0;
    const PeriodicOrbit start = cycle_from_run(s, x0, 200);
    ContinuationOptions o;
    o.parameter = "mu";
    o.min = -1;
    o.max = 1;
    o.direction = -1;
    o.ds = 0.05;
    o.ds_max = 0.2;
    o.reltol = 1e-10;
    o.abstol = 1e-12;
    const Branch b = continue_cycles(s, start, o);
    ASSERT_EQ(b.status, Status::completed);
    EXPECT_NE(b.message.find("Hopf point near"), std::string::npos) << b.message;
    double lowest = 1;
    for (const auto& p : b.points) {
        lowest = std::min(lowest, p.parameter);
        const double r2 = std::pow(radius(p.state), 2);
        EXPECT_NEAR(p.parameter, r2 * r2 + r2, 1e-6);
    }
    EXPECT_LT(lowest, 0.02);
    EXPECT_LT(b.points.size(), 40u);
}

TEST(TextbookOrbits, CycleFromARunHasTheTrivialMultiplierAndTheKnownPeriod) {
    NormalForm s(-1.0);
    s.set_parameter(0, 0.3);
    Vec x0(3);
    x0 << 0.1, 0, 0;
    const PeriodicOrbit c = cycle_from_run(s, x0, 200);
    const double r2 = (-1 + std::sqrt(1 + 4 * 0.3)) / 2; // 0.3 = r^4 + r^2
    EXPECT_NEAR(c.period, 4 * M_PI, 1e-7);
    EXPECT_NEAR(std::abs(c.trivial - 1.0), 0.0, 1e-7);
    EXPECT_NEAR(radius(c.state), std::sqrt(r2), 1e-8);
    EXPECT_NEAR(c.max_multiplier, std::exp(4 * M_PI * (-2 * r2 - 4 * r2 * r2)), 1e-6);
    EXPECT_TRUE(c.stable);
    ASSERT_FALSE(c.time.empty());
    EXPECT_NEAR(c.time.back(), c.period, 1e-9);
}

TEST(TextbookOrbits, CollocationConvergesFromARoughGuessToTheClosedFormCycle) {
    NormalForm hopf(-1.0);
    hopf.set_parameter(0, 0.3);
    const double r2 = (-1 + std::sqrt(1 + 4 * 0.3)) / 2; // 0.3 = r^4 + r^2
    Uneven uneven(0.5, 0.1);
    const double Tu = uneven.period();
    struct Case {
        const char* name;
        System& system;
        double radius, period, multiplier; // the closed form's
    } cases[] = {
        {"Hopf normal form", hopf, std::sqrt(r2), 4 * M_PI, std::exp(4 * M_PI * (-2 * r2 - 4 * r2 * r2))},
        {"uneven speed", uneven, 1.0, Tu, std::exp(-0.2 * Tu)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<double> t;
        std::vector<Vec> x;
        circle_guess(0.8 * c.radius, 1.05 * c.period, 25, c.system.dimension(), t, x);
        const PeriodicOrbit o = collocate_cycle(c.system, t, x, 1.05 * c.period);
        EXPECT_NEAR(o.period, c.period, 1e-7 * c.period);
        ASSERT_EQ(o.states.size(), o.time.size());
        for (const Vec& s : o.states) EXPECT_NEAR(radius(s), c.radius, 1e-6);
        EXPECT_NEAR(o.time.back(), o.period, 1e-12);
        EXPECT_NEAR(std::abs(o.trivial - 1.0), 0.0, 1e-7);
        EXPECT_NEAR(o.max_multiplier, c.multiplier, 1e-6);
        EXPECT_TRUE(o.stable);
        ASSERT_EQ(o.multipliers.size(), c.system.dimension());
    }
}

// Guesses far outside the cycle, where the flow contracts hard (as r^5,
// or at the uneven cycle's fast side): a full Newton step overshoots and
// the undamped iteration wanders off; halved until they make progress, the
// steps reach the closed-form cycle.
TEST(TextbookOrbits, CollocationFromAGuessFarOutsideTheCycleConvergesWithDampedSteps) {
    NormalForm hopf(-1.0);
    hopf.set_parameter(0, 0.3);
    const double r = std::sqrt((-1 + std::sqrt(1 + 4 * 0.3)) / 2); // 0.3 = r^4 + r^2
    Uneven uneven(0.9, 0.1);
    struct Case {
        System& system;
        double radius, period;   // the closed form's
        double guess_r, guess_T; // the guess's, as multiples of those
    } cases[] = {
        {hopf, r, 4 * M_PI, 3, 0.9},
        {hopf, r, 4 * M_PI, 3, 1.0},
        {hopf, r, 4 * M_PI, 6, 0.8},
        {uneven, 1.0, uneven.period(), 6, 1.1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::Message() << c.guess_r << " r, " << c.guess_T << " T");
        std::vector<double> t;
        std::vector<Vec> x;
        circle_guess(c.guess_r * c.radius, c.guess_T * c.period, 25, c.system.dimension(), t, x);
        const PeriodicOrbit o = collocate_cycle(c.system, t, x, c.guess_T * c.period);
        EXPECT_NEAR(o.period, c.period, 1e-7 * c.period);
        // 20 intervals put the uneven cycle's nodes within 2e-6 of it.
        for (const Vec& s : o.states) EXPECT_NEAR(radius(s), c.radius, 1e-5);
    }
}

TEST(TextbookOrbits, AdaptedMeshEquidistributesTheErrorOfACycleRunAtAnUnevenSpeed) {
    Uneven s(0.9, 0.1);
    std::vector<double> t;
    std::vector<Vec> x;
    circle_guess(1.0, s.period(), 200, 2, t, x, 0.9);
    auto worst = [](const PeriodicOrbit& o) { // off the unit circle, at the nodes
        double e = 0;
        for (const Vec& v : o.states) e = std::max(e, std::abs(radius(v) - 1));
        return e;
    };
    CollocationOptions o;
    o.intervals = 16;
    o.adapt = false;
    const PeriodicOrbit even = collocate_cycle(s, t, x, s.period(), o);
    o.adapt = true;
    const PeriodicOrbit adapted = collocate_cycle(s, t, x, s.period(), o);
    EXPECT_GT(worst(even), 1e-4); // too coarse where the cycle turns fast
    EXPECT_LT(worst(adapted), 0.1 * worst(even));
    EXPECT_NEAR(adapted.period, s.period(), 1e-6);

    Collocation col(s, 16, 4);
    Vec z = col.from_trajectory(t, x, s.period(), 0.0);
    col.set_reference(z);
    ASSERT_TRUE(col.solve(z, 1e-11, 20));
    EXPECT_GT(col.imbalance(z), 1.8);
    col.adapt(z);
    col.set_reference(z);
    ASSERT_TRUE(col.solve(z, 1e-11, 20));
    EXPECT_LT(col.imbalance(z), 1.3);
    // The short intervals lie on the fast side (x < 0), the long on the slow.
    const auto& mesh = col.mesh();
    std::size_t shortest = 0, longest = 0;
    for (std::size_t i = 1; i + 1 < mesh.size(); ++i) {
        if (mesh[i + 1] - mesh[i] < mesh[shortest + 1] - mesh[shortest]) shortest = i;
        if (mesh[i + 1] - mesh[i] > mesh[longest + 1] - mesh[longest]) longest = i;
    }
    EXPECT_LT(col.at(z, 0.5 * (mesh[shortest] + mesh[shortest + 1]))[0], 0.0);
    EXPECT_GT(col.at(z, 0.5 * (mesh[longest] + mesh[longest + 1]))[0], 0.0);
}

// The branch of an isola comes back to its first point on another mesh:
// the orbit's unevenness changes with its radius (the speed's ratio from
// 1.9 at r^2 = 1 to 19 at r^2 = 3), so the mesh is adapted on the way.
TEST(TextbookOrbits, CycleBranchOfAnIsolaClosesAfterItsMeshWasAdapted) {
    Isola s(0.3, 0.05);
    Vec x0(2);
    x0 << std::sqrt(3.0), 0;
    const PeriodicOrbit start = cycle_from_run(s, x0, 400);
    ContinuationOptions o;
    o.parameter = "s";
    o.min = -2;
    o.max = 2;
    o.ds = 0.05;
    o.ds_max = 0.2;
    o.max_points = 400;
    o.reltol = 1e-10;
    o.abstol = 1e-12;
    const Branch b = continue_cycles(s, start, o);
    ASSERT_EQ(b.status, Status::closed) << b.message << " after " << b.points.size() << " points";
    EXPECT_LT(b.points.size(), 150u);
    double least = 3;
    for (const BranchPoint& p : b.points) {
        const double r2 = std::pow(radius(p.state), 2);
        EXPECT_NEAR((r2 - 2) * (r2 - 2) + p.parameter * p.parameter, 1.0, 1e-6) << p.parameter;
        EXPECT_NEAR(p.period, s.period(r2), 1e-6 * p.period) << p.parameter;
        least = std::min(least, r2);
    }
    // All the way round, through the inner cycles and back to the outer.
    EXPECT_LT(least, 1.01);
    EXPECT_GT(b.points.back().parameter, -0.5);
    EXPECT_GT(std::pow(radius(b.points.back().state), 2), 2.5);
}

TEST(TextbookOrbits, DrivenDampedSystemHasTheClosedFormFixedPointAlongItsPeriod) {
    Driven s;
    Lighting l;
    l.level = 2.0;
    l.period = 24;
    l.light_fraction = 0.5;
    s.set_light(l);
    const ForcedOrbit f = find_forced_orbit(s, Vec::Zero(2));
    EXPECT_NEAR(f.state[0], s.fixed_point(24), 1e-8);
    EXPECT_NEAR(f.max_multiplier, std::exp(-0.2 * 24), 1e-8);
    EXPECT_TRUE(f.stable);
    EXPECT_EQ(f.rhythm_cycles, 1u);
    // x peaks at lights-off.
    EXPECT_NEAR(f.phase, 12.0, 1e-3);

    // The map's derivative in the period and in the level against the
    // closed form's.
    const Mat d = forced_sensitivity(s, f, {1, 2});
    const double L = 2.0;
    EXPECT_NEAR(d(0, 0) / (1 - f.monodromy(0, 0)) * L, f.state[0], 1e-7);
    const double h = 1e-4;
    const double dxdT = (s.fixed_point(24 + h) - s.fixed_point(24 - h)) / (2 * h);
    EXPECT_NEAR(d(0, 1) + f.monodromy(0, 0) * dxdT, dxdT, 1e-7);

    // The map over two cycles has the same fixed point, its multiplier squared.
    ForcedOptions two;
    two.cycles = 2;
    const ForcedOrbit f2 = find_forced_orbit(s, Vec::Zero(2), two);
    EXPECT_NEAR(f2.state[0], f.state[0], 1e-8);
    EXPECT_NEAR(f2.max_multiplier, std::exp(-0.2 * 48), 1e-8);
    EXPECT_EQ(f2.cycles, 2u);

    ContinuationOptions o;
    o.parameter = "period";
    o.min = 6;
    o.max = 40;
    o.ds = 1;
    o.ds_max = 4;
    const Branch b = continue_forced(s, f, o);
    EXPECT_TRUE(b.special().empty());
    EXPECT_GT(b.points.back().parameter, 38);
    for (const auto& p : b.points) {
        s.set_parameter(2, p.parameter);
        EXPECT_NEAR(p.state[0], s.fixed_point(p.parameter), 1e-7) << p.parameter;
        EXPECT_NEAR(p.max_multiplier, std::exp(-0.2 * p.parameter), 1e-7);
    }
}

// Every refusal names what was wrong.
TEST(TextbookOrbits, BadRequestsAreRefusedWithTheReason) {
    NormalForm s(-1.0);
    ContinuationOptions o;
    o.parameter = "mu";
    struct Case {
        const char* what;
        std::function<void()> call;
        const char* message;
    };
    const Case cases[] = {
        {"unknown parameter",
         [&] {
             auto p = o;
             p.parameter = "mu2";
             continue_equilibria(s, Vec::Zero(3), p);
         },
         "unknown parameter"},
        {"reversed range",
         [&] {
             auto p = o;
             p.min = 1;
             p.max = -1;
             continue_equilibria(s, Vec::Zero(3), p);
         },
         "empty or reversed range"},
        {"empty range",
         [&] {
             auto p = o;
             p.min = 0.5;
             p.max = 0.5;
             continue_equilibria(s, Vec::Zero(3), p);
         },
         "empty or reversed range"},
        {"start outside range",
         [&] {
             auto p = o;
             p.min = 1;
             p.max = 2;
             continue_equilibria(s, Vec::Zero(3), p);
         },
         "outside the range"},
        {"run that settles",
         [&] {
             s.set_parameter(0, -0.2);
             cycle_from_run(s, Vec::Constant(3, 0.1), 200);
         },
         "does not oscillate"},
        {"not a Hopf point", [&] { cycle_from_hopf(s, BranchPoint{}, "mu", 0.1); }, "HB point"},
        {"forced orbit in constant light", [&] { find_forced_orbit(s, Vec::Zero(3)); }, "light/dark cycle"},
        {"collocation guess of one state", [&] { collocate_cycle(s, {0.0}, {Vec::Ones(3)}, 1.0); },
         "at least two states"},
        {"collocation guess of no period",
         [&] {
             collocate_cycle(s, {0.0, 1.0}, {Vec::Ones(3), Vec::Ones(3)}, 0.0);
         },
         "must be positive"},
    };
    for (const auto& c : cases) {
        try {
            c.call();
            ADD_FAILURE() << c.what << ": no error";
        } catch (const InputError& e) {
            EXPECT_NE(std::string(e.what()).find(c.message), std::string::npos) << c.what << ": " << e.what();
        }
    }
}

TEST(TextbookOrbits, BranchThatStopsConvergingKeepsItsPointsAndSaysWhere) {
    Fold s;
    ContinuationOptions o;
    o.parameter = "mu";
    o.min = 0.5;
    o.max = 5;
    o.ds = 0.2;
    const Branch b = continue_equilibria(s, Vec::Constant(2, 1.0), o);
    EXPECT_EQ(b.status, Status::not_converging);
    EXPECT_NE(b.message.find("did not converge"), std::string::npos) << b.message;
    ASSERT_GT(b.points.size(), 3u);
    EXPECT_LE(b.points.back().parameter, 2.0);
    EXPECT_GT(b.points.back().parameter, 1.9);
    EXPECT_EQ(b.points.back().label, Label::EP);
}

} // namespace
} // namespace vess::orbit
