#pragma once
// The fits' shared fixture: the bundled example on a short schedule (four
// days of 12:12 cycles, two of darkness), the three parameters the
// recovery case changes, and synthetic data of two transcripts made from
// the changed values.
#include "fit/command.hpp"
#include "fit/problem.hpp"
#include "tests/support/bundled_example.hpp"

#include <string>
#include <vector>

namespace vess::testing {

inline const std::vector<Override>& short_schedule() {
    static const std::vector<Override> o = {
        {"cycling_end", 96}, {"constant_light_length", 0}, {"final_dark_length", 48}};
    return o;
}

inline const Description& short_example() {
    static const Description d = fit::with_values(bundled_example(), short_schedule());
    return d;
}

// The truth of the recovery case: each parameter moved by 10 to 20 %.
inline const std::vector<Override>& changed_values() {
    static const std::vector<Override> o = {
        {"transcript1_max_rate", 0.998}, {"transcript3_max_rate", 3.56}, {"transcript3_removal_rate", 0.06}};
    return o;
}

inline std::string synthetic_data(std::uint64_t seed = 7, double cv = 0.05) {
    fit::MakeDataOptions m;
    m.outputs = {"transcript1", "transcript3"};
    m.every = 2;
    m.cv = cv;
    m.seed = seed;
    return fit::make_data(short_example(), changed_values(), fit::fit_run_options(), m);
}

} // namespace vess::testing
