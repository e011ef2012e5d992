#include "bench/compare/problems.hpp"

#include "state/run_state.hpp"
#include "driver/vessimor.hpp"
#include "model/breakpoints.hpp"
#include "model/tavrin03_b.hpp"
#include "observer/writedata.hpp"
#include "runtime/error.hpp"

#include <filesystem>

#ifndef VESSIMOR_EXAMPLE_DIR
#define VESSIMOR_EXAMPLE_DIR "examples/tavrin03_b"
#endif

namespace vess::compare {

std::string default_example_folder() { return VESSIMOR_EXAMPLE_DIR; }

Problem bundled_example(const std::string& folder) {
    namespace fs = std::filesystem;
    if (!fs::exists(fs::path(folder) / (std::string(kModelName) + ".vals")))
        throw RuntimeError(folder + ": no description of " + kModelName + " found there");

    // The driver reads the description from the working directory.
    const fs::path here = fs::current_path();
    fs::current_path(folder);
    RunState& rs = run_state();
    rs.modelname = kModelName;
    Vector StateValues;
    double tmax = 0.0;
    try {
        ModelDescription d = read_description(StateValues);
        tmax = run_length(d);
    } catch (...) {
        fs::current_path(here);
        throw;
    }
    fs::current_path(here);

    Problem p;
    p.name = "bundled example";
    p.f = tavrin03_b;
    p.y0 = StateValues.values();
    p.t0 = 0.0;
    p.tfinal = tmax;
    p.max_step = maxStep;
    p.tolerances = {relt, abst};
    p.prepare = [tmax] {
        prepare_records(tmax);
        reset_observer();
    };
    p.record = writedata;
    p.breakpoints = next_breakpoint; // as the driver passes them
    p.pattern = tavrin03_b_reads();  // as the function table declares it
    return p;
}

Problem robertson() {
    Problem p;
    p.name = "Robertson";
    p.f = [](double, std::span<const double> y, std::span<double> dy) {
        dy[0] = -0.04 * y[0] + 1e4 * y[1] * y[2];
        dy[2] = 3e7 * y[1] * y[1];
        dy[1] = -dy[0] - dy[2];
    };
    p.y0 = {1.0, 0.0, 0.0};
    p.tfinal = 40.0;
    p.tolerances = {1e-4, 1e-8};
    return p;
}

Problem van_der_pol() {
    Problem p;
    p.name = "Van der Pol";
    p.f = [](double, std::span<const double> y, std::span<double> dy) {
        dy[0] = y[1];
        dy[1] = ((1 - y[0] * y[0]) * y[1] - y[0]) / 1e-6;
    };
    p.y0 = {2.0, 0.0};
    p.tfinal = 2.0;
    p.tolerances = {1e-3, 1e-6};
    return p;
}

Problem problem_by_name(const std::string& name, const std::string& folder) {
    if (name == "example") return bundled_example(folder);
    if (name == "robertson") return robertson();
    if (name == "vdp") return van_der_pol();
    throw RuntimeError("unknown problem " + quote_input(name) + " (expected example, robertson or vdp)");
}

} // namespace vess::compare
