// Stepping to the schedule's breakpoints against stepping across them, on
// the bundled example run as the program runs it (driver/api.hpp, with its
// options RelTol 0.01, AbsTol 0.001, MaxStep 1), the solver's states kept.
// Each case reports, besides the time of one run:
//   err_max, err_rms  global error of the recorded states against a
//                     reference trajectory (RelTol 1e-10, AbsTol 1e-12,
//                     MaxStep 0.01, stepping to the same breakpoints),
//                     linearly interpolated; each state's error is scaled
//                     by the largest magnitude the state reaches
//   err_max_cycling, err_rms_cycling
//                     the same over the light/dark cycle (t <= cycling_end)
//   integral_err      largest relative error of the light- and dark-interval
//                     integrals (IntegratedL, IntegratedD) against the
//                     reference's
//   peak_dt_mean, peak_dt_max
//                     distance in hours from each peak the observer finds
//                     in the four transcripts (outputs 1, 2, 3, 17) to the
//                     nearest reference peak of the same transcript
//   peaks             number of transcript peaks found
//   steps, failed, evals, jacobians, lus
//                     the solver's work for one run
// BM_ExampleTightRun measures a tight run the same way, as the floor of
// these measures. The table is in bench/README.md.
#include "driver/api.hpp"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <cmath>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace {

constexpr std::size_t kTranscripts[] = {1, 2, 3, 17};

// Reads the bundled example once.
const std::optional<vess::Description>& setup(std::string& error) {
    static std::string failure;
    static const std::optional<vess::Description> d = []() -> std::optional<vess::Description> {
        try {
            return vess::load_description(std::string(VESSIMOR_SOURCE_DIR) + "/examples/tavrin03_b");
        } catch (const vess::RuntimeError& e) {
            failure = e.what();
            return std::nullopt;
        }
    }();
    error = failure;
    return d;
}

struct Run {
    vess::RunResult result;
    std::vector<std::vector<double>> peaks;       // per transcript, the peak times
    std::vector<std::vector<double>> light, dark; // per state, the interval integrals
    double cycling_end = 0;                       // the end of the light/dark cycle, hours
};

// One run of the program's sequence with the solver's states kept.
Run run(const vess::Description& d, bool breakpoints, double rtol, double atol, double max_step) {
    vess::RunOptions o;
    o.reltol = rtol;
    o.abstol = atol;
    o.maxstep = max_step;
    o.breakpoints = breakpoints;
    o.keep_solution = true;
    o.warn = {};
    Run r;
    r.result = vess::run(d, {}, o);
    const vess::RunResult& result = r.result;
    for (std::size_t k : kTranscripts) {
        std::vector<double> times;
        for (const vess::TurningPoint& p : result.peaks(k)) times.push_back(p.time);
        r.peaks.push_back(std::move(times));
    }
    for (std::size_t i = 1; i <= d.states.size(); ++i) {
        r.light.push_back(result.light_integrals(i));
        r.dark.push_back(result.dark_integrals(i));
    }
    r.cycling_end = result.environment_values()[3];
    return r;
}

const Run& reference(const vess::Description& d) {
    static const Run r = run(d, true, 1e-10, 1e-12, 0.01);
    return r;
}

// The reference state i at time t, linearly interpolated.
double reference_at(const vess::OdeSolution& ref, double t, std::size_t i) {
    auto it = std::lower_bound(ref.time.begin(), ref.time.end(), t);
    std::size_t hi = static_cast<std::size_t>(it - ref.time.begin());
    if (hi >= ref.time.size()) hi = ref.time.size() - 1;
    if (ref.time[hi] == t || hi == 0) return ref.y[hi * ref.n + i];
    const std::size_t lo = hi - 1;
    const double w = (t - ref.time[lo]) / (ref.time[hi] - ref.time[lo]);
    return (1 - w) * ref.y[lo * ref.n + i] + w * ref.y[hi * ref.n + i];
}

void compare(benchmark::State& state, const Run& r, const Run& ref) {
    const vess::OdeSolution& s = r.result.solution();
    const vess::OdeSolution& rs = ref.result.solution();
    std::vector<double> scale(s.n, 0.0);
    for (std::size_t row = 0; row < rs.time.size(); ++row)
        for (std::size_t i = 0; i < s.n; ++i) scale[i] = std::max(scale[i], std::fabs(rs.y[row * rs.n + i]));
    const double cycling_end = ref.cycling_end;
    double worst = 0, sum = 0, worst_c = 0, sum_c = 0;
    std::size_t count = 0, count_c = 0;
    for (std::size_t row = 1; row < s.time.size(); ++row)
        for (std::size_t i = 0; i < s.n; ++i) {
            const double e = std::fabs(s.y[row * s.n + i] - reference_at(rs, s.time[row], i)) /
                             (scale[i] > 0 ? scale[i] : 1.0);
            worst = std::max(worst, e);
            sum += e * e;
            ++count;
            if (s.time[row] <= cycling_end) {
                worst_c = std::max(worst_c, e);
                sum_c += e * e;
                ++count_c;
            }
        }
    double integral_err = 0;
    for (const auto& [m, mref] : {std::pair(&r.light, &ref.light), std::pair(&r.dark, &ref.dark)})
        for (std::size_t i = 0; i < m->size() && !std::isnan(integral_err); ++i) {
            const std::vector<double>& v = (*m)[i];
            const std::vector<double>& vref = (*mref)[i];
            if (v.size() != vref.size()) {
                integral_err = NAN;
                break;
            }
            for (std::size_t c = 0; c < v.size(); ++c)
                if (vref[c] != 0) integral_err = std::max(integral_err, std::fabs(v[c] / vref[c] - 1));
        }
    double dt_sum = 0, dt_max = 0;
    std::size_t peaks = 0;
    for (std::size_t k = 0; k < r.peaks.size(); ++k)
        for (double t : r.peaks[k]) {
            double best = INFINITY;
            for (double u : ref.peaks[k]) best = std::min(best, std::fabs(t - u));
            dt_sum += best;
            dt_max = std::max(dt_max, best);
            ++peaks;
        }
    state.counters["err_max"] = worst;
    state.counters["err_rms"] = count ? std::sqrt(sum / static_cast<double>(count)) : 0.0;
    state.counters["err_max_cycling"] = worst_c;
    state.counters["err_rms_cycling"] = count_c ? std::sqrt(sum_c / static_cast<double>(count_c)) : 0.0;
    state.counters["integral_err"] = integral_err;
    state.counters["peak_dt_mean"] = peaks ? dt_sum / static_cast<double>(peaks) : 0.0;
    state.counters["peak_dt_max"] = dt_max;
    state.counters["peaks"] = static_cast<double>(peaks);
    const vess::OdeStats& st = s.stats;
    state.counters["steps"] = static_cast<double>(st.accepted_steps);
    state.counters["failed"] = static_cast<double>(st.failed_steps);
    state.counters["evals"] = static_cast<double>(st.evaluations);
    state.counters["jacobians"] = static_cast<double>(st.jacobians);
    state.counters["lus"] = static_cast<double>(st.lu_factorisations);
}

void BM_ExampleRun(benchmark::State& state) {
    std::string error;
    const std::optional<vess::Description>& s = setup(error);
    if (!s) {
        state.SkipWithError(("the bundled example cannot be read: " + error).c_str());
        return;
    }
    const bool breakpoints = state.range(0) != 0;
    state.SetLabel(breakpoints ? "stepping to breakpoints" : "stepping across them");
    const Run& ref = reference(*s);
    std::optional<Run> last;
    for (auto _ : state) {
        last = run(*s, breakpoints, vess::relt, vess::abst, vess::maxStep);
        benchmark::DoNotOptimize(last->result.solution().y.data());
    }
    compare(state, *last, ref);
}
BENCHMARK(BM_ExampleRun)->ArgName("breakpoints")->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

// The floor of the measure: a run at RelTol 1e-8 (AbsTol 1e-10, MaxStep
// 0.01, to the breakpoints) against the reference.
void BM_ExampleTightRun(benchmark::State& state) {
    std::string error;
    const std::optional<vess::Description>& s = setup(error);
    if (!s) {
        state.SkipWithError(("the bundled example cannot be read: " + error).c_str());
        return;
    }
    const Run& ref = reference(*s);
    std::optional<Run> last;
    for (auto _ : state) last = run(*s, true, 1e-8, 1e-10, 0.01);
    compare(state, *last, ref);
}
BENCHMARK(BM_ExampleTightRun)->Iterations(1)->Unit(benchmark::kMillisecond);

} // namespace
