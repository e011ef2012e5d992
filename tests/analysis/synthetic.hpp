#pragma once
// Synthetic records with known answers: a signal sampled on an uneven grid
// of steps like the solver's (up to an hour, landing exactly on the light
// switches), optionally rounded to the six decimals of the result files.
#include "analysis/record.hpp"

#include <cmath>
#include <functional>
#include <numbers>
#include <random>
#include <vector>

namespace vess::analysis::testing {

constexpr double kPi = std::numbers::pi;

// Environment values 1..11 of a schedule.
struct Protocol {
    double period = 24, light_length = 12, phase = 0;
    double cycling_end = 0, constant_length = 0;
    double level = 1, constant_factor = 0;
    double final_length = 0;
    std::vector<double> environment() const {
        return {period,
                light_length,
                phase,
                cycling_end,
                constant_length,
                level,
                constant_factor,
                0.0,
                0.0,
                1.0,
                final_length,
                0,
                1,
                0,
                0};
    }
    double tmax() const { return cycling_end + constant_length + final_length; }
};

// Owns what a Record points into.
struct Synthetic {
    std::vector<double> time, light;
    std::vector<std::vector<double>> values;
    std::vector<std::string> names;
    std::vector<double> environment;
    Record record() const {
        Record r{time, light, {}, environment};
        for (std::size_t k = 0; k < values.size(); ++k) r.series.push_back({names[k], values[k]});
        return r;
    }
};

// Steps of random length in [min_step, max_step] from t = first to tmax,
// cut at every light switch of the protocol's cycling part.
inline std::vector<double> step_times(const Protocol& p, double first, double min_step, double max_step,
                                      unsigned seed) {
    std::mt19937 rng(seed);
    std::uniform_real_distribution<double> step(min_step, max_step);
    std::vector<double> t{first};
    const double end = p.tmax();
    while (t.back() < end) {
        double next = t.back() + step(rng);
        // The next switch of the light after t.back().
        double sw = end;
        if (t.back() < p.cycling_end) {
            const double c = std::fmod(t.back() + p.phase, p.period);
            const double to_off = c < p.light_length ? p.light_length - c : p.period - c;
            sw = std::min(p.cycling_end, t.back() + to_off);
        } else if (t.back() < p.cycling_end + p.constant_length) {
            sw = p.cycling_end + p.constant_length;
        }
        if (next > sw - 1e-9) next = sw;
        t.push_back(next);
    }
    return t;
}

inline double light_of(const Protocol& p, double t) {
    if (t >= p.cycling_end + p.constant_length) return 0.0;
    if (t >= p.cycling_end) return p.constant_factor * p.level;
    return std::fmod(t + p.phase, p.period) < p.light_length ? p.level : 0.0;
}

struct SampleOptions {
    double first = 0.05;
    double min_step = 0.2, max_step = 1.0;
    bool round_to_file = true; // six decimals, as the result files hold
    unsigned seed = 7;
};

inline double file_value(double v) { return std::round(v * 1e6) / 1e6; }

inline Synthetic sample(const Protocol& p, const std::vector<std::function<double(double)>>& signals,
                        const SampleOptions& o = {}) {
    Synthetic s;
    s.environment = p.environment();
    s.time = step_times(p, o.first, o.min_step, o.max_step, o.seed);
    for (double& t : s.time) {
        if (o.round_to_file) t = file_value(t);
        s.light.push_back(light_of(p, t));
    }
    for (std::size_t k = 0; k < signals.size(); ++k) {
        std::vector<double> v;
        for (double t : s.time) v.push_back(o.round_to_file ? file_value(signals[k](t)) : signals[k](t));
        s.values.push_back(std::move(v));
        std::string name = "s";
        name += std::to_string(k + 1);
        s.names.push_back(std::move(name));
    }
    return s;
}

// The time of the maximum of f within [a, b] (f unimodal there).
inline double argmax(const std::function<double(double)>& f, double a, double b) {
    for (int i = 0; i < 200; ++i) {
        const double m1 = a + (b - a) / 3, m2 = b - (b - a) / 3;
        (f(m1) < f(m2) ? a : b) = f(m1) < f(m2) ? m1 : m2;
    }
    return (a + b) / 2;
}

} // namespace vess::analysis::testing
