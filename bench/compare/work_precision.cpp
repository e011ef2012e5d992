// Work-precision sweep: both solvers over RelTol 1e-2 .. 1e-8 (AbsTol
// scaled with it) on one problem. Writes a CSV (tolerance, solver, error,
// evaluations, time, ...) and prints a Markdown table and where our curve
// lies against CVODE's at equal work.
#include "bench/compare/harness.hpp"
#include "bench/compare/options.hpp"
#include "bench/compare/problems.hpp"

#include <cmath>
#include <cstdio>
#include <exception>
#include <string>
#include <vector>

using namespace vess::compare;

namespace {

constexpr const char* kUsage =
    "work_precision [--problem example|robertson|vdp] [--example DIR] [--repeats N] [--csv FILE] "
    "[--across-breakpoints]";
// A hundred times tighter than the finest tolerance of the sweep. kCheckRelTol is tighter again by
// the same factor and serves to measure the error of the reference itself.
constexpr double kReferenceRelTol = 1e-10;
constexpr double kCheckRelTol = 1e-12;

struct Point {
    double rel = 0.0;
    Work work;
    GlobalError error;
    double seconds = 0.0; // median
};

// These three are handed to print_position, which takes one as the measure to compare and another
// as the bound that decides which CVODE points qualify.
double evaluations(const Point& p) { return static_cast<double>(p.work.evaluations); }
double seconds(const Point& p) { return p.seconds; }
double error(const Point& p) { return p.error.max; }

// Where our curve lies against CVODE's, measured against CVODE's best
// (lower envelope), so that an irregular baseline curve is read in its
// favour: for each of our points, `measure(ours)` / the smallest
// `measure(cvode)` over CVODE's points with `bound(cvode)` <= `bound(ours)`.
template <class Measure, class Bound>
void print_position(const char* what, const std::vector<Point>& ours, const std::vector<Point>& cvode,
                    Measure measure, Bound bound) {
    std::printf("- %s:", what);
    int shown = 0;
    for (const Point& p : ours) {
        double best = std::nan("");
        // With error as the bound, take our point at error 1e-4 with 400 evaluations. CVODE points
        // at 5e-5 with 800 and 1e-5 with 1500 qualify, one at 3e-4 with 300 does not, and the
        // ratio is 400 / 800 = 0.5. The negated comparison lets the first qualifying value replace
        // NaN.
        for (const Point& q : cvode)
            if (bound(q) <= bound(p) && !(measure(q) >= best)) best = measure(q);
        if (std::isnan(best)) continue;
        std::printf("%s %.2g (RelTol %.0e)", shown++ ? "," : "", measure(p) / best, p.rel);
    }
    std::printf("%s\n", shown ? "" : " no CVODE point qualifies");
}

// CVODE's evaluations at error e read along its curve: the fewest over its
// points with an error no larger than e and over the points where a
// segment between neighbouring RelTols, interpolated linearly in log-log,
// crosses e. NaN when its whole curve lies above e.
double cvode_evaluations_at(const std::vector<Point>& cvode, double e) {
    double best = std::nan("");
    for (std::size_t i = 0; i < cvode.size(); ++i) {
        if (error(cvode[i]) <= e && !(evaluations(cvode[i]) >= best)) best = evaluations(cvode[i]);
        if (i + 1 == cvode.size()) continue;
        const double e0 = std::log(error(cvode[i])), e1 = std::log(error(cvode[i + 1])), le = std::log(e);
        if (e0 == e1 || (le - e0) * (le - e1) > 0) continue;
        const double f = (le - e0) / (e1 - e0);
        const double n = std::exp(std::log(evaluations(cvode[i])) + f * (std::log(evaluations(cvode[i + 1])) -
                                                                         std::log(evaluations(cvode[i]))));
        if (!(n >= best)) best = n;
    }
    return best;
}

void print_interpolated(const std::vector<Point>& ours, const std::vector<Point>& cvode) {
    std::printf("- our evaluations / CVODE's at the same error, interpolated along its curve:");
    int shown = 0;
    for (const Point& p : ours) {
        const double at = cvode_evaluations_at(cvode, error(p));
        // CVODE's whole curve lies above our error here, so this point has nothing to be compared
        // with and is left out.
        if (std::isnan(at)) continue;
        std::printf("%s %.2f (RelTol %.0e)", shown++ ? "," : "", evaluations(p) / at, p.rel);
    }
    std::printf("%s\n", shown ? "" : " no point of ours within CVODE's range of errors");
}

// Both solvers at RelTol 1e-2 .. 1e-8 (half decades): the work of one run,
// the median time of `repeats` alternated runs and the error against the
// tight reference; ref_error is that reference's own error, against a
// tighter one, at the tightest RelTol.
struct Curves {
    std::vector<Point> points[2];
    double ref_error = 0.0;
};

Curves measure(const Problem& p, int repeats, Breakpoints b) {
    const double floor = p.tolerances.abs / p.tolerances.rel;
    const Tolerances ref_tol = scaled(p.tolerances, kReferenceRelTol);
    Curves c;
    for (int j = 0; j <= 12; ++j) {
        const double rel = std::pow(10.0, -2.0 - 0.5 * j);
        const Tolerances tol = scaled(p.tolerances, rel);
        Run first[2] = {run_ours(p, tol, b), run_cvode(p, tol, b)};
        std::vector<double> times[2];
        for (int r = 0; r < repeats; ++r)
            for (int k = 0; k < 2; ++k) {
                const Solver s = (k + r) % 2 ? Solver::cvode : Solver::ours;
                times[static_cast<int>(s)].push_back(run(s, p, tol, b).seconds);
            }
        for (int s = 0; s < 2; ++s) {
            Point pt;
            pt.rel = rel;
            pt.work = first[s].work;
            pt.seconds = median(times[s]);
            const Trajectory ref = reference_at(p, first[s].trajectory.t, ref_tol);
            pt.error = global_error(first[s].trajectory, ref, floor);
            if (j == 12 && s == 0) {
                const Trajectory check =
                    reference_at(p, first[s].trajectory.t, scaled(p.tolerances, kCheckRelTol));
                c.ref_error = global_error(ref, check, floor).max;
            }
            c.points[s].push_back(pt);
        }
    }
    return c;
}

void write_csv(const std::string& path, const Curves& c) {
    std::FILE* csv = std::fopen(path.c_str(), "w");
    if (!csv) throw vess::RuntimeError(path + ": cannot be written");
    std::fprintf(csv, "tolerance,solver,error,evaluations,time,steps,jacobians,error_rms,failed,"
                      "lu_factorisations,newton_iterations\n");
    for (int s = 0; s < 2; ++s)
        for (const Point& pt : c.points[s])
            std::fprintf(csv, "%.3g,%s,%.6e,%zu,%.6e,%zu,%zu,%.6e,%zu,%zu,%zu\n", pt.rel,
                         solver_name(static_cast<Solver>(s)), pt.error.max, pt.work.evaluations, pt.seconds,
                         pt.work.steps, pt.work.jacobians, pt.error.rms, pt.work.failed,
                         pt.work.factorisations, pt.work.newton_iterations);
    if (std::fclose(csv) != 0) throw vess::RuntimeError(path + ": writing failed");
}

void print_report(const Problem& p, int repeats, Breakpoints b, const Curves& c) {
    const double floor = p.tolerances.abs / p.tolerances.rel;
    const std::vector<Point>& ours = c.points[0];
    const std::vector<Point>& cvode = c.points[1];
    std::printf("%s, AbsTol = %g RelTol, MaxStep %g%s; wall time median of %d runs\n\n", p.name.c_str(),
                p.tolerances.abs / p.tolerances.rel, p.max_step,
                !p.breakpoints           ? ""
                : b == Breakpoints::used ? ", both solvers stopping and restarting at every breakpoint"
                                         : ", both solvers stepping across the breakpoints",
                repeats);
    std::printf("| RelTol | error ours | error CVODE | evaluations ours | evaluations CVODE | "
                "ms ours | ms CVODE | time ours / CVODE |\n|---:|---:|---:|---:|---:|---:|---:|---:|\n");
    for (std::size_t i = 0; i < ours.size(); ++i) {
        const Point& x = ours[i];
        const Point& y = cvode[i];
        std::printf("| %.0e | %.2e | %.2e | %zu | %zu | %.3f | %.3f | %.2f |\n", x.rel, x.error.max,
                    y.error.max, x.work.evaluations, y.work.evaluations, 1e3 * x.seconds, 1e3 * y.seconds,
                    x.seconds / y.seconds);
    }
    std::printf("\nError: max over recorded times and states of |y - yref| / max(|yref|, %g); "
                "reference CVODE at RelTol %g stopped at each recorded time%s (its own "
                "error, against RelTol %g: %.1e).\n",
                floor, kReferenceRelTol, p.breakpoints ? " and restarted at every breakpoint" : "",
                kCheckRelTol, c.ref_error);
    std::printf("Where our curve lies (below 1: ours better than CVODE's best comparable run):\n");
    print_position("our error / CVODE's least error with no more model evaluations", ours, cvode, error,
                   evaluations);
    print_position("our evaluations / CVODE's fewest evaluations reaching no larger error", ours, cvode,
                   evaluations, error);
    print_interpolated(ours, cvode);
    print_position("our wall time / CVODE's least wall time reaching no larger error", ours, cvode, seconds,
                   error);
}

} // namespace

int main(int argc, char** argv) {
    try {
        CommonOptions o = parse_options(argc, argv, kUsage);
        if (o.folder.empty()) o.folder = default_example_folder();
        if (o.csv.empty()) o.csv = "work_precision.csv";
        const Problem p = problem_by_name(o.problem, o.folder);
        const Breakpoints b = o.across_breakpoints ? Breakpoints::ignored : Breakpoints::used;
        const Curves c = measure(p, o.repeats, b);
        write_csv(o.csv, c);
        print_report(p, o.repeats, b, c);
        return 0;
    } catch (const std::exception& e) {
        std::fprintf(stderr, "work_precision: %s\n", e.what());
        return 1;
    }
}
