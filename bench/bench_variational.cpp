// The monodromy matrix over one free-running cycle (constant darkness) two
// ways: the variational integration on the solver's own steps, and forward
// differences of 24 plain runs (the base run and one per state). Run side
// by side in alternated pairs; the counters give the median ratio of their
// times and each one's largest error, relative to the largest entry,
// against a tight variational run. Arguments: RelTol = 10^-digits (AbsTol
// 100 times smaller); the sensitivities in the error test (1) or not (0).
#include "driver/api.hpp"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <vector>

namespace {

constexpr double kPeriod = 24.4;

struct Setup {
    vess::Model model;
    std::vector<double> x0;
    Eigen::MatrixXd reference;
};

const Setup& setup() {
    static const Setup s = [] {
        vess::LoadOptions quiet;
        quiet.warn = {};
        const vess::Description d =
            vess::load_description(std::string(VESSIMOR_SOURCE_DIR) + "/examples/tavrin03_b", quiet);
        vess::Model m(d, {}, {});
        m.set_constant_light(0.0);
        vess::VariationalOptions plain;
        plain.monodromy = false;
        const Eigen::VectorXd on_cycle =
            vess::integrate_variational(m, 0, 24 * 20, m.initial_states(), plain).x;
        std::vector<double> x0(on_cycle.data(), on_cycle.data() + on_cycle.size());
        vess::VariationalOptions tight;
        tight.reltol = 1e-12;
        tight.abstol = 1e-14;
        Eigen::MatrixXd ref = vess::integrate_variational(m, 0, kPeriod, x0, tight).monodromy;
        return Setup{m, x0, ref};
    }();
    return s;
}

Eigen::MatrixXd variational(const Setup& s, double rtol, bool error_control) {
    vess::VariationalOptions o;
    o.error_control = error_control;
    o.reltol = rtol;
    o.abstol = rtol * 1e-2;
    return vess::integrate_variational(s.model, 0, kPeriod, s.x0, o).monodromy;
}

Eigen::MatrixXd differences(const Setup& s, double rtol) {
    vess::VariationalOptions o;
    o.reltol = rtol;
    o.abstol = rtol * 1e-2;
    o.monodromy = false;
    const Eigen::VectorXd base = vess::integrate_variational(s.model, 0, kPeriod, s.x0, o).x;
    Eigen::MatrixXd M(23, 23);
    // The increment that balances truncation against the runs' error.
    const double rel = std::sqrt(rtol);
    for (std::size_t j = 0; j < 23; ++j) {
        std::vector<double> x = s.x0;
        const double h = rel * std::max(std::abs(x[j]), 1e-2);
        x[j] += h;
        M.col(static_cast<Eigen::Index>(j)) =
            (vess::integrate_variational(s.model, 0, kPeriod, x, o).x - base) / h;
    }
    return M;
}

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

void BM_MonodromyVariationalVsDifferences(benchmark::State& state) {
    const Setup& s = setup();
    const double rtol = std::pow(10.0, -static_cast<double>(state.range(0)));
    using Clock = std::chrono::steady_clock;
    std::vector<double> ratios, tv, tf;
    double err_v = 0, err_f = 0;
    const double scale = s.reference.cwiseAbs().maxCoeff();
    for (auto _ : state) {
        // Alternate which goes first.
        for (int order = 0; order < 2; ++order) {
            double a = 0, b = 0;
            for (int k = 0; k < 2; ++k) {
                const auto t0 = Clock::now();
                if ((k == 0) == (order == 0)) {
                    const Eigen::MatrixXd M = variational(s, rtol, state.range(1) != 0);
                    a = std::chrono::duration<double>(Clock::now() - t0).count();
                    err_v = (M - s.reference).cwiseAbs().maxCoeff() / scale;
                } else {
                    const Eigen::MatrixXd M = differences(s, rtol);
                    b = std::chrono::duration<double>(Clock::now() - t0).count();
                    err_f = (M - s.reference).cwiseAbs().maxCoeff() / scale;
                }
            }
            ratios.push_back(a / b);
            tv.push_back(a);
            tf.push_back(b);
        }
    }
    state.counters["ratio_median"] = median(ratios);
    state.counters["variational_ms"] = 1e3 * median(tv);
    state.counters["differences_ms"] = 1e3 * median(tf);
    state.counters["err_variational"] = err_v;
    state.counters["err_differences"] = err_f;
}
BENCHMARK(BM_MonodromyVariationalVsDifferences)
    ->ArgNames({"digits", "errcon"})
    ->ArgsProduct({{6, 8, 10}, {1, 0}})
    ->Iterations(5)
    ->Unit(benchmark::kMillisecond);

} // namespace
