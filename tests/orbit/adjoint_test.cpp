// The free-running cycle's phase response against what it claims: Z^T f = 1
// along the cycle, the phase shift of a small kick of a state measured on
// long runs, and the period's derivatives against the periods of the cycles
// at neighbouring parameter values (central differences extrapolated).
#include "orbit/adjoint.hpp"
#include "orbit/sensitivity.hpp"
#include "tests/support/bundled_example.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <vector>

namespace vess::orbit {
namespace {

const Description& example() { return vess::testing::bundled_example(); }

Model darkness() {
    Model m(example(), {}, nullptr);
    m.set_constant_light(0.0);
    return m;
}

std::size_t parameter(const std::string& name) {
    for (const auto& t : example().find(name))
        if (t.kind == Description::Kind::parameter) return t.index;
    return 0;
}

// The time of the last peak of state 1 before `t1` on a run from x0.
double last_peak(const Model& m, const Vec& x0, double t1) {
    Segment s{std::make_shared<const Model>(m),
              integrate(m, 0.0, t1, {x0.data(), std::size_t(x0.size())}, {1e-11, 1e-13}), 0, t1};
    Orbit o;
    o.period = t1;
    s.samples.trim(t1);
    // The highest sample of the last 20 h, refined on the interpolant.
    double best = -INFINITY, at = 0;
    for (std::size_t i = 0; i < s.samples.t.size(); ++i)
        if (s.samples.t[i] > t1 - 20 && s.samples.x[i](0) > best)
            best = s.samples.x[i](0), at = s.samples.t[i];
    double lo = at - 0.5, hi = at + 0.5;
    for (int k = 0; k < 60; ++k) {
        const double mid = 0.5 * (lo + hi);
        (s.samples.velocity(mid)(0) > 0 ? lo : hi) = mid;
    }
    return 0.5 * (lo + hi);
}

TEST(PhaseResponse, NormalisedAlongTheCycleAndPredictsTheShiftOfAKick) {
    const Model dark = darkness();
    const Orbit cycle = free_cycle(example(), {}, 1, {1e-10, 1e-12});
    const Adjoints z = phase_response(cycle);
    EXPECT_LE(z.cycles, 2u); // from the monodromy's left eigenvector
    for (double t = 0; t < cycle.period; t += 1.7)
        EXPECT_NEAR(z.at(t).col(0).dot(cycle.velocity(t)), 1.0, 1e-7) << t;
    // A kick of states 1 and 6 at two times of the cycle: the shift of the
    // peaks ten cycles later against Z^T dx (advances positive).
    for (double t : {3.0, 15.0})
        for (Eigen::Index i : {0, 5}) {
            const Vec x = cycle.state(t);
            Vec kicked = x;
            const double dx = 1e-4 * x(i);
            kicked(i) += dx;
            // Ten cycles on, to 6 h after a peak of state 1.
            const double to_peak = std::fmod(peak_time(cycle, 1) - t + 10 * cycle.period, cycle.period);
            const double horizon = to_peak + 10 * cycle.period + 6;
            const double shift = last_peak(dark, x, horizon) - last_peak(dark, kicked, horizon);
            const double predicted = z.at(t).col(0)(i) * dx;
            EXPECT_NEAR(shift, predicted, 2e-3 * std::fabs(predicted) + 1e-7)
                << "t=" << t << " state " << i + 1;
        }
}

TEST(PhaseResponse, PeriodDerivativesAreThoseOfTheNeighbouringCycles) {
    const Orbit cycle = free_cycle(example(), {}, 1, {1e-10, 1e-12});
    const Adjoints z = phase_response(cycle);
    const std::vector<std::size_t> params = {parameter("transcript3_max_rate"),
                                             parameter("transcript2_max_rate"),
                                             parameter("protein4_import_rate")};
    const Mat integrals = parameter_integrals(cycle, z, params, 2);
    for (std::size_t j = 0; j < params.size(); ++j) {
        // d ln T / d ln p from cycles at p e^(+-h), Richardson-extrapolated.
        auto central = [&](double h) {
            double T[2];
            for (int s = 0; s < 2; ++s) {
                const Override changed[] = {
                    {example().parameters[params[j] - 1],
                     example().parameter_values[params[j] - 1] * std::exp(s ? h : -h)}};
                T[s] = free_cycle(example(), changed, 1, {1e-11, 1e-13}).period;
            }
            return (std::log(T[1]) - std::log(T[0])) / (2 * h);
        };
        const double c2 = central(2e-3), c1 = central(1e-3);
        const double reference = c1 + (c1 - c2) / 3;
        const double p = example().parameter_values[params[j] - 1];
        const double adjoint = -integrals(0, static_cast<Eigen::Index>(j)) * p / cycle.period;
        EXPECT_NEAR(adjoint, reference, 1e-6) << example().parameters[params[j] - 1];
    }
}

// The parameters differenced a group at a time give Model's columns, one
// parameter at a time, in darkness and in light, at states the rows were
// not found at; a parameter no equation reads (as the orbit's light model
// sees it: none) gets an exact 0 column.
TEST(ParameterColumns, AreTheModelsColumnsAtOtherStates) {
    const std::size_t np = example().parameters.size();
    std::vector<std::size_t> all;
    for (std::size_t k = 1; k <= np; ++k) all.push_back(k);
    for (double level : {0.0, 1.0}) {
        Model m(example(), {}, nullptr);
        m.set_constant_light(level);
        const Samples s = integrate(m, 0.0, 60.0, m.initial_states(), {1e-8, 1e-10});
        const Model* models[] = {&m};
        const std::vector<std::vector<Vec>> probes = {{s.x[s.x.size() / 3], s.x.back()}};
        const ParameterColumns columns(models, probes, all);
        ASSERT_EQ(columns.size(), np);
        Model work = m;
        for (std::size_t i : {std::size_t(1), s.x.size() / 2, s.x.size() - 7}) {
            const Vec& x = s.x[i];
            const Mat want = m.parameter_jacobian(s.t[i], {x.data(), std::size_t(x.size())});
            const Mat got = columns.jacobian(work, s.t[i], x);
            EXPECT_LE((got - want).cwiseAbs().maxCoeff(), 1e-12 * want.cwiseAbs().maxCoeff())
                << "level " << level << " at t = " << s.t[i];
            // The products are the same columns weighted by lambda.
            Mat lambda = Mat::Zero(x.size(), 2);
            lambda.col(0).setLinSpaced(0.5, 2.0);
            lambda(3, 1) = 1.0;
            Mat acc = Mat::Zero(2, static_cast<Eigen::Index>(np));
            columns.add_products(work, s.t[i], x, 0.25, lambda, acc);
            const Mat expected = 0.25 * lambda.transpose() * want;
            EXPECT_LE((acc - expected).cwiseAbs().maxCoeff(), 1e-12 * expected.cwiseAbs().maxCoeff());
        }
        // Every parameter put back after the differences.
        EXPECT_EQ(work.parameter_values(), m.parameter_values());
    }
    // A parameter whose rows are never moved (zero columns, as Model gives).
    Model m(example(), {}, nullptr);
    m.set_constant_light(0.0);
    const Vec x = Eigen::Map<const Vec>(m.initial_states().data(), static_cast<Eigen::Index>(m.states()));
    const Mat want = m.parameter_jacobian(0.0, {x.data(), std::size_t(x.size())});
    const Model* models[] = {&m};
    const std::vector<std::vector<Vec>> probes = {{x}};
    const ParameterColumns columns(models, probes, all);
    Model work = m;
    const Mat got = columns.jacobian(work, 0.0, x);
    for (std::size_t k = 0; k < np; ++k) {
        if (want.col(static_cast<Eigen::Index>(k)).isZero(0.0)) {
            EXPECT_TRUE(got.col(static_cast<Eigen::Index>(k)).isZero(0.0)) << example().parameters[k];
        }
    }
}

} // namespace
} // namespace vess::orbit
