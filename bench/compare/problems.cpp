/*
 * Builds the problems the harness can integrate and picks one by name. The bundled example takes
 * its model, limits and callbacks from a run setup loaded from a folder, while the two classic
 * problems are written out here and leave the callbacks, pattern and largest step at their
 * defaults, which the harness treats as absent or unlimited.
 */
#include "bench/compare/problems.hpp"

#include "driver/api.hpp"
#include "runtime/error.hpp"

#ifndef VESSIMOR_EXAMPLE_DIR
// Used when the build does not define the folder; being relative, it depends on the working
// directory.
#define VESSIMOR_EXAMPLE_DIR "examples/tavrin03_b"
#endif

namespace vess::compare {

std::string default_example_folder() { return VESSIMOR_EXAMPLE_DIR; }

Problem bundled_example(const std::string& folder) {
    // The run as the program sets it up, with the program's solver options.
    const RunSetup setup(load_description(folder));
    Problem p;
    p.name = "bundled example";
    p.f = setup.model_function();
    p.y0 = setup.initial_states();
    p.t0 = 0.0;
    p.tfinal = setup.tmax();
    p.max_step = setup.options().maxstep;
    p.tolerances = {setup.options().reltol, setup.options().abstol};
    // The lambda holds its own copy of setup, because the local one ends with this function.
    p.prepare = [setup] { setup.restart(); };
    p.record = setup.observer();
    p.breakpoints = setup.breakpoints(); // as the driver passes them
    p.pattern = setup.model().pattern;   // as the function table declares it
    return p;
}

Problem robertson() {
    Problem p;
    p.name = "Robertson";
    p.f = [](double, std::span<const double> y, std::span<double> dy) {
        dy[0] = -0.04 * y[0] + 1e4 * y[1] * y[2];
        dy[2] = 3e7 * y[1] * y[1];
        // Derived from the other two, so it must come last. The three derivatives sum to zero,
        // which keeps the total of the states at its initial 1.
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
        // The small divisor makes the problem stiff: at the initial state (2, 0) this derivative
        // is already -2e6.
        dy[1] = ((1 - y[0] * y[0]) * y[1] - y[0]) / 1e-6;
    };
    p.y0 = {2.0, 0.0};
    p.tfinal = 2.0;
    p.tolerances = {1e-3, 1e-6};
    return p;
}

// The folder matters only for "example"; the other names ignore it.
Problem problem_by_name(const std::string& name, const std::string& folder) {
    if (name == "example") return bundled_example(folder);
    if (name == "robertson") return robertson();
    if (name == "vdp") return van_der_pol();
    throw RuntimeError("unknown problem " + quote_input(name) + " (expected example, robertson or vdp)");
}

} // namespace vess::compare
