// Our solver against the CVODE baseline on one problem at the program's
// tolerances: work counters, wall time (median of repeated, interleaved
// runs) and global error against a tight-tolerance reference, as a
// Markdown table.
#include "bench/compare/harness.hpp"
#include "bench/compare/options.hpp"
#include "bench/compare/problems.hpp"

#include <cstdio>
#include <exception>
#include <string>
#include <vector>

using namespace vess::compare;

namespace {

constexpr const char* kUsage =
    "solver_compare [--problem example|robertson|vdp] [--example DIR] [--repeats N]";
// Both solvers' errors are measured against a CVODE run at kReferenceRelTol. kCheckRelTol, two
// decades tighter, serves only to estimate how far that reference is off itself.
constexpr double kReferenceRelTol = 1e-10;
constexpr double kCheckRelTol = 1e-12;

std::string count(std::size_t v) { return std::to_string(v); }

// `format` must consume exactly one double. Output longer than 63 characters is cut by snprintf,
// never written past the buffer.
std::string fixed(double v, const char* format) {
    char buf[64];
    std::snprintf(buf, sizeof buf, format, v);
    return buf;
}

void row(const char* what, const std::string& ours, const std::string& cvode, const std::string& ratio) {
    std::printf("| %s | %s | %s | %s |\n", what, ours.c_str(), cvode.c_str(), ratio.c_str());
}

// A zero or NaN denominator gives "-" instead of inf or nan: 150 against 200 steps prints 0.75,
// while 3 failed attempts against 0 print "-".
std::string ratio(double a, double b) { return b > 0 ? fixed(a / b, "%.2f") : "-"; }

// The table for one way of meeting the breakpoints.
void compare(const Problem& p, Breakpoints b, int repeats) {
    const Tolerances tol = p.tolerances;
    // The state size at which both tolerances weigh the same, since rel * floor = abs. With abs
    // 1e-6 and rel 1e-3 it is 1e-3, and smaller states are judged by absolute error. tol.rel must
    // not be zero.
    const double floor = tol.abs / tol.rel;

    // Warm-up, then interleaved timed runs; the counters and the
    // trajectory are the same in every run.
    Run ours = run_ours(p, tol, b);
    // These two runs supply the counters and trajectories of the table; their own times stay out
    // of the medians.
    Run cvode = run_cvode(p, tol, b);
    std::vector<double> t_ours, t_cvode;
    for (int r = 0; r < repeats; ++r) {
        // The order alternates so that whatever one solver leaves behind, such as warm caches or
        // clock drift, does not always fall on the same one. With 21 repeats ours goes first in 11
        // rounds and CVODE in 10.
        if (r % 2 == 0) {
            t_ours.push_back(run_ours(p, tol, b).seconds);
            t_cvode.push_back(run_cvode(p, tol, b).seconds);
        } else {
            t_cvode.push_back(run_cvode(p, tol, b).seconds);
            t_ours.push_back(run_ours(p, tol, b).seconds);
        }
    }
    const double ms_ours = 1e3 * median(t_ours);
    const double ms_cvode = 1e3 * median(t_cvode);

    // Each solver chooses its own steps, so their recorded times differ and each trajectory needs
    // a reference evaluated at its own times.
    const Tolerances ref_tol = scaled(tol, kReferenceRelTol);
    const Trajectory ref_ours = reference_at(p, ours.trajectory.t, ref_tol);
    const Trajectory ref_cvode = reference_at(p, cvode.trajectory.t, ref_tol);
    const GlobalError e_ours = global_error(ours.trajectory, ref_ours, floor);
    const GlobalError e_cvode = global_error(cvode.trajectory, ref_cvode, floor);
    // How far the reference itself is off: against a tighter one at the same times.
    const Trajectory check = reference_at(p, ours.trajectory.t, scaled(tol, kCheckRelTol));
    // The reference plays the tested trajectory here and the tighter run the truth. Global errors
    // in the table close to e_ref.max say little about the solvers.
    const GlobalError e_ref = global_error(ref_ours, check, floor);
    // And against the other method: our solver at the reference's tolerances.
    const Run tight = run_ours(p, ref_tol, b);
    // The tight run has yet another set of times, hence a third reference. If this difference is
    // small, two independent methods agree on the solution.
    const GlobalError e_tight =
        global_error(tight.trajectory, reference_at(p, tight.trajectory.t, ref_tol), floor);

    // Without breakpoints main prints a single table, so no heading is needed to tell two apart.
    if (p.breakpoints)
        std::printf("%s\n\n", b == Breakpoints::used
                                  ? "Both solvers stop at every breakpoint of the schedule and restart there "
                                    "(as the program runs):"
                                  : "Both solvers step across the breakpoints:");
    std::printf("| | ours | CVODE | ours / CVODE |\n|---|---:|---:|---:|\n");
    row("accepted steps", count(ours.work.steps), count(cvode.work.steps),
        ratio(double(ours.work.steps), double(cvode.work.steps)));
    row("failed attempts", count(ours.work.failed), count(cvode.work.failed),
        ratio(double(ours.work.failed), double(cvode.work.failed)));
    row("model evaluations", count(ours.work.evaluations), count(cvode.work.evaluations),
        ratio(double(ours.work.evaluations), double(cvode.work.evaluations)));
    row("Jacobians", count(ours.work.jacobians), count(cvode.work.jacobians),
        ratio(double(ours.work.jacobians), double(cvode.work.jacobians)));
    row("LU factorisations", count(ours.work.factorisations), count(cvode.work.factorisations),
        ratio(double(ours.work.factorisations), double(cvode.work.factorisations)));
    row("Newton iterations", count(ours.work.newton_iterations), count(cvode.work.newton_iterations),
        ratio(double(ours.work.newton_iterations), double(cvode.work.newton_iterations)));
    // The max with 1 keeps the division defined when no step was attempted. For example, 300
    // iterations over 180 accepted and 20 failed steps give 1.50.
    const auto per_attempt = [](const Work& w) {
        return double(w.newton_iterations) / double(std::max<std::size_t>(w.steps + w.failed, 1));
    };
    row("Newton iterations per attempted step", fixed(per_attempt(ours.work), "%.2f"),
        fixed(per_attempt(cvode.work), "%.2f"), ratio(per_attempt(ours.work), per_attempt(cvode.work)));
    row(("wall time, ms (median of " + std::to_string(repeats) + ")").c_str(), fixed(ms_ours, "%.3f"),
        fixed(ms_cvode, "%.3f"), ratio(ms_ours, ms_cvode));
    row("global error, max", fixed(e_ours.max, "%.2e"), fixed(e_cvode.max, "%.2e"),
        ratio(e_ours.max, e_cvode.max));
    row("global error, rms", fixed(e_ours.rms, "%.2e"), fixed(e_cvode.rms, "%.2e"),
        ratio(e_ours.rms, e_cvode.rms));
    std::printf("\nReference: CVODE BDF at RelTol %g, AbsTol %g, stopped exactly at each recorded time "
                "(no interpolation)%s; against RelTol %g it is off by %.1e (max), and our solver at "
                "RelTol %g differs from it by %.1e (max).\n\n",
                ref_tol.rel, ref_tol.abs, p.breakpoints ? " and restarted at every breakpoint" : "",
                kCheckRelTol, e_ref.max, ref_tol.rel, e_tight.max);
}

} // namespace

int main(int argc, char** argv) {
    try {
        CommonOptions o = parse_options(argc, argv, kUsage);
        // Filled in for every problem, though only "example" reads the folder.
        if (o.folder.empty()) o.folder = default_example_folder();
        Problem p = problem_by_name(o.problem, o.folder);
        const Tolerances tol = p.tolerances;
        std::printf("%s, RelTol %g, AbsTol %g, MaxStep %g, t in [%g, %g]. Global error: |y - yref| / "
                    "max(|yref|, %g) per state at every recorded time (the run's accepted steps).\n\n",
                    p.name.c_str(), tol.rel, tol.abs, p.max_step, p.t0, p.tfinal, tol.abs / tol.rel);
        compare(p, Breakpoints::used, o.repeats);
        // With no breakpoints to ignore, a second table would have nothing different to show.
        if (p.breakpoints) compare(p, Breakpoints::ignored, o.repeats);
        return 0;
    } catch (const std::exception& e) {
        // Errors go to stderr so that the Markdown on stdout can be redirected on its own; the
        // exit status tells a script that the run failed.
        std::fprintf(stderr, "solver_compare: %s\n", e.what());
        return 1;
    }
}
