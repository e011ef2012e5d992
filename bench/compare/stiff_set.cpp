// Work-precision on the stiff set: every problem of tests/solver/stiff_set
// at RelTol 1e-3 .. 1e-10 with the problem's AbsTol, for this tree's
// solver (column by column like the others, and with the problem's declared
// dependence pattern), the solvers of commits dbf3b14 and b89bc61 and CVODE
// (BDF, dense direct solver, its own difference-quotient Jacobian). Prints per
// problem the correct digits at the end of the span, the model
// evaluations, the failed steps and the wall time, then our evaluations and
// time against CVODE's at the same correct digits, read along CVODE's
// curve (linear in digits against log evaluations).
//
//   stiff_set [--repeats N] [--csv FILE] [--problem NAME]
#include "tests/solver/stiff_set.hpp"
#include "bench/compare/baseline/baseline.hpp"
#include "bench/compare/harness.hpp"
#include "driver/api.hpp"
#include "runtime/error.hpp"

#include <algorithm>
#include <array>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace {

using vess::stiff::Problem;
using Clock = std::chrono::steady_clock;

// The values index kNames, Curves and the arrays in Totals, and kSolvers, kept last, is their
// count. A new solver goes before it, with its name at the same position in kNames.
enum Which { kNew, kB89bc61, kDbf3b14, kCvode, kNewPattern, kSolvers };
const char* const kNames[kSolvers] = {"new", "b89bc61", "dbf3b14", "CVODE", "new+pattern"};

// The outcome of one solver at one RelTol. A failed run has digits 0, which marks no result rather
// than a measured accuracy, so readers must test `failed` first; evaluations and seconds still
// tell what was spent until the failure.
struct Point {
    double rel = 0.0;
    bool failed = false;
    double digits = 0.0;
    double evaluations = 0.0;
    std::size_t steps = 0, failed_steps = 0, jacobians = 0;
    double seconds = 0.0;
};

// Holds pointers only, so the model and the counter must outlive every call. Going through a
// pointer also lets the const call operator raise the count, and copies of the object share one
// counter.
struct Counted {
    const vess::ModelFunction* f;
    std::size_t* calls;
    void operator()(double t, std::span<const double> y, std::span<double> d) const {
        ++*calls;
        (*f)(t, y, d);
    }
};

// Runs one solver once, takes the state at the end of the span and turns it into correct digits.
// Evaluations are counted by wrapping the model rather than read from solver statistics, so the
// count means the same for all solvers.
Point run_once(Which s, const Problem& p, double rel) {
    Point pt;
    pt.rel = rel;
    std::size_t calls = 0;
    const vess::ModelFunction f = Counted{&p.f, &calls};
    const auto start = Clock::now();
    try {
        std::vector<double> y;
        if (s == kCvode) {
            vess::compare::Problem cp;
            cp.name = p.name;
            cp.f = f;
            cp.y0 = p.y0;
            cp.t0 = p.t0;
            cp.tfinal = p.tfinal;
            const vess::compare::Run r = vess::compare::run_cvode(cp, {rel, p.abstol});
            // The states are stored one time after another, so the last y0.size() values are the
            // state at the final time: with 3 states and 50 times, entries 147 to 149 of 150.
            y.assign(r.trajectory.y.end() - static_cast<long>(p.y0.size()), r.trajectory.y.end());
            // The harness evaluates the model once at every accepted point
            // for the observer, which CVODE itself does not need.
            calls -= r.work.steps;
            pt.steps = r.work.steps;
            pt.failed_steps = r.work.failed;
            pt.jacobians = r.work.jacobians;
        } else {
            vess::OdeOptions o;
            o.RelTol = rel;
            o.AbsTol = p.abstol;
            o.KeepSolution = false;
            vess::OdeSolution sol;
            if (s == kNew || s == kNewPattern) {
                // The pattern is the only difference between "new" and "new+pattern", so a gap
                // between their evaluation counts comes from it alone.
                if (s == kNewPattern) o.JPattern = p.reads;
                sol = vess::ode15s(f, {p.t0, p.tfinal}, p.y0, o);
            } else {
                o.KeepSolution = true;
                // The conditional yields a single function pointer, so both integrate functions
                // must keep the same signature.
                auto integrate = s == kB89bc61 ? vess::ndf_b89bc61::integrate : vess::ndf_dbf3b14::integrate;
                sol = integrate(f, {p.t0, p.tfinal}, p.y0, o, rel, p.abstol);
            }
            y.assign(sol.y.end() - static_cast<long>(sol.n), sol.y.end());
            pt.steps = sol.stats.accepted_steps;
            pt.failed_steps = sol.stats.failed_steps;
            pt.jacobians = sol.stats.jacobians;
        }
        pt.digits = vess::stiff::correct_digits(p, y);
    } catch (const std::exception&) {
        // A solver that gives up is a result of the comparison, so the exception ends here and the
        // sweep goes on with the next run.
        pt.failed = true;
        pt.digits = 0.0;
    }
    pt.seconds = std::chrono::duration<double>(Clock::now() - start).count();
    pt.evaluations = static_cast<double>(calls);
    return pt;
}

// `value` of CVODE's curve at `digits`: linear interpolation of log(value)
// against digits between neighbouring tolerances, the least over the
// segments that reach it; NaN when no segment does.
double cvode_at(const std::vector<Point>& cv, double digits, double Point::*value) {
    // NaN stands for "nothing found yet" and is also what the caller gets when no segment reaches
    // `digits`.
    double best = std::nan("");
    for (std::size_t i = 0; i + 1 < cv.size(); ++i) {
        const Point& a = cv[i];
        const Point& b = cv[i + 1];
        // A failed point's 0 digits would draw a false segment, so both segments touching it are
        // dropped.
        if (a.failed || b.failed) continue;
        const double lo = std::min(a.digits, b.digits), hi = std::max(a.digits, b.digits);
        // No extrapolation: a segment counts only if `digits` lies between its ends. Digits need
        // not rise steadily as RelTol falls, so several segments may qualify.
        if (digits < lo || digits > hi) continue;
        // Equal digits at both ends would divide by zero; f = 0 then takes a's value.
        const double f = a.digits == b.digits ? 0.0 : (digits - a.digits) / (b.digits - a.digits);
        // With 100 evaluations at 4 digits and 400 at 6, asking for 5 digits gives f = 0.5 and a
        // value of 200, the geometric mean. Both values must be positive for the logarithms.
        const double v = std::exp(std::log(a.*value) + f * (std::log(b.*value) - std::log(a.*value)));
        // Written as a negated comparison because any comparison with NaN is false, so the first
        // value found replaces the initial NaN.
        if (!(v >= best)) best = v;
    }
    return best;
}

bool in_table(double rel) {
    // Compared in decades with a small margin, because a tolerance computed by pow may differ from
    // the table's literal in its last bits.
    for (double r : vess::stiff::kRelTols)
        if (std::fabs(std::log10(rel / r)) < 1e-9) return true;
    return false;
}

struct Args {
    int repeats = 5;
    std::string csv_path = "stiff_set.csv";
    std::string only;
};

Args parse_args(int argc, char** argv) {
    Args a;
    for (int i = 1; i < argc; ++i) {
        const std::string_view arg = argv[i];
        // Every option takes a value, so one check up front keeps each argv[++i] below in range.
        if (i + 1 >= argc) throw vess::RuntimeError(std::string(arg) + " needs a value");
        // atoi returns 0 for text that is not a number, and the max turns that and negative counts
        // into 1.
        if (arg == "--repeats")
            a.repeats = std::max(1, std::atoi(argv[++i]));
        else if (arg == "--csv")
            a.csv_path = argv[++i];
        else if (arg == "--problem")
            a.only = argv[++i];
        else
            throw vess::RuntimeError("unknown argument " + std::string(arg) +
                                     "; usage: stiff_set [--repeats N] [--csv FILE] [--problem NAME]");
    }
    return a;
}

using Curves = std::array<std::vector<Point>, kSolvers>;

// Every solver on p at RelTol 1e-3 .. 1e-10, the median time of `repeats`
// runs; each point also written to the CSV.
Curves measure(const Problem& p, int repeats, std::FILE* csv) {
    Curves curve;
    for (int j = 0; j <= 7; ++j) {
        const double rel = std::pow(10.0, -3.0 - j);
        for (int s = 0; s < kSolvers; ++s) {
            // This run provides the counters and digits and also the first time sample; the loop
            // below adds only repeats - 1 more.
            Point pt = run_once(static_cast<Which>(s), p, rel);
            std::vector<double> times = {pt.seconds};
            for (int r = 1; r < repeats; ++r)
                times.push_back(run_once(static_cast<Which>(s), p, rel).seconds);
            std::sort(times.begin(), times.end());
            // For an even number of runs this is the upper of the two middle times: the third of
            // four.
            pt.seconds = times[times.size() / 2];
            curve[static_cast<std::size_t>(s)].push_back(pt);
            // Failed runs are written too, flagged 1 with digits 0, so a reader of the CSV must
            // filter on that column.
            std::fprintf(csv, "%s,%.0e,%s,%d,%.3f,%.0f,%zu,%zu,%zu,%.6e\n", p.name.c_str(), rel, kNames[s],
                         pt.failed ? 1 : 0, pt.digits, pt.evaluations, pt.steps, pt.failed_steps,
                         pt.jacobians, pt.seconds);
        }
    }
    return curve;
}

// What the whole set's summary collects from each problem.
struct Totals {
    // Ratios from all problems are pooled here, so a problem with more usable points weighs more
    // in the final medians.
    std::vector<double> eval_ratios, time_ratios;
    std::vector<std::string> summary;
    int failures[kSolvers] = {};
};

// The problem's table over the RelTols of the test's table; its ratios,
// failures and mean digits go to the totals.
void print_problem(const Problem& p, const Curves& curve, Totals& totals) {
    std::printf("\n### %s (n = %zu, t in [%g, %g], AbsTol %g)\n\n", p.name.c_str(), p.y0.size(), p.t0,
                p.tfinal, p.abstol);
    std::printf("| RelTol | digits dbf3b14 / b89bc61 / new / CVODE | evaluations dbf3b14 / b89bc61 / new / "
                "CVODE | evaluations new with pattern | failed steps / steps, new | new / CVODE evaluations "
                "at equal digits | new / CVODE time at equal digits |\n|---:|---|---|---:|---|---:|---:|\n");
    auto at = [&](int s) -> const std::vector<Point>& { return curve[static_cast<std::size_t>(s)]; };
    double mean_digits[kSolvers] = {};
    for (std::size_t i = 0; i < at(kNew).size(); ++i) {
        // Tolerances outside the test's table get no row, but their points stay in the CVODE curve
        // that cvode_at reads, which widens the range of digits it can answer for.
        if (!in_table(at(kNew)[i].rel)) continue;
        const Point& a = at(kNew)[i];
        for (int s = 0; s < kSolvers; ++s) {
            // Dividing each term by the table's size gives the mean without a second pass,
            // provided every RelTol of the table occurs in the sweep. A failed run adds 0 and so
            // lowers its solver's mean.
            mean_digits[s] += at(s)[i].digits / static_cast<double>(vess::stiff::kRelTols.size());
            if (at(s)[i].failed) ++totals.failures[s];
        }
        auto digits = [&](int s) {
            char b[32];
            // "fail" has no conversion, so printf ignores the extra argument.
            std::snprintf(b, sizeof b, at(s)[i].failed ? "fail" : "%.2f", at(s)[i].digits);
            return std::string(b);
        };
        const double ce = cvode_at(at(kCvode), a.digits, &Point::evaluations);
        const double ct = cvode_at(at(kCvode), a.digits, &Point::seconds);
        // Points of ours that failed or lie outside CVODE's range of digits are left out of the
        // ratios, so the totals may cover fewer points than the tables have rows.
        if (!a.failed && std::isfinite(ce)) totals.eval_ratios.push_back(a.evaluations / ce);
        if (!a.failed && std::isfinite(ct)) totals.time_ratios.push_back(a.seconds / ct);
        // The ratios are cut to four characters, not rounded: 0.879 shows as 0.87 and 12.345 as
        // 12.3.
        std::printf("| %.0e | %s / %s / %s / %s | %.0f / %.0f / %.0f / %.0f | %.0f | %zu / %zu | %s | %s |\n",
                    a.rel, digits(kDbf3b14).c_str(), digits(kB89bc61).c_str(), digits(kNew).c_str(),
                    digits(kCvode).c_str(), at(kDbf3b14)[i].evaluations, at(kB89bc61)[i].evaluations,
                    a.evaluations, at(kCvode)[i].evaluations, at(kNewPattern)[i].evaluations, a.failed_steps,
                    a.steps,
                    std::isfinite(ce) ? (std::to_string(a.evaluations / ce).substr(0, 4)).c_str() : "-",
                    std::isfinite(ct) ? (std::to_string(a.seconds / ct).substr(0, 4)).c_str() : "-");
    }
    char line[256];
    std::snprintf(line, sizeof line, "| %s | %.2f | %.2f | %.2f | %.2f |", p.name.c_str(),
                  mean_digits[kDbf3b14], mean_digits[kB89bc61], mean_digits[kNew], mean_digits[kCvode]);
    // Kept for later because the summary table is printed only after every problem's own table.
    totals.summary.push_back(line);
}

void print_totals(const Totals& totals, int repeats) {
    std::printf("\n### Mean correct digits over RelTol 1e-4 .. 1e-8\n\n| problem | dbf3b14 | b89bc61 | new | "
                "CVODE |\n|---|---:|---:|---:|---:|\n");
    for (const std::string& s : totals.summary) std::printf("%s\n", s.c_str());
    std::printf("\nFailed runs at RelTol 1e-4 .. 1e-8: dbf3b14 %d, b89bc61 %d, new %d, CVODE %d.\n",
                totals.failures[kDbf3b14], totals.failures[kB89bc61], totals.failures[kNew],
                totals.failures[kCvode]);
    // Takes the vector by value, so sorting leaves the totals untouched. Larger ratios mean more
    // cost for ours, so the last sorted value is the worst; an empty list prints no line.
    auto stats = [](std::vector<double> v, const char* what) {
        if (v.empty()) return;
        std::sort(v.begin(), v.end());
        std::printf("New / CVODE %s at equal digits over %zu points: median %.2f, worst %.2f.\n", what,
                    v.size(), v[v.size() / 2], v.back());
    };
    stats(totals.eval_ratios, "evaluations");
    stats(totals.time_ratios, "wall time");
    std::printf("(Digits: -log10 of the largest error at the end of the span relative to max(|ref|, floor); "
                "wall time median of %d runs; CVODE's evaluations exclude the harness's one per step for "
                "the observer.)\n",
                repeats);
}

} // namespace

int main(int argc, char** argv) {
    try {
        const Args args = parse_args(argc, argv);
        // Opened before any solver runs, so an unwritable path fails at once rather than after a
        // long sweep. An existing file is overwritten.
        std::FILE* csv = std::fopen(args.csv_path.c_str(), "w");
        if (!csv) throw vess::RuntimeError(args.csv_path + ": cannot be written");
        std::fprintf(
            csv, "problem,reltol,solver,failed,digits,evaluations,steps,failed_steps,jacobians,seconds\n");
        Totals totals;
        for (const Problem& p : vess::stiff::problems()) {
            if (!args.only.empty() && p.name != args.only) continue;
            // measure finishes all runs of the problem before print_problem starts, as the rows
            // need CVODE's complete curve.
            print_problem(p, measure(p, args.repeats, csv), totals);
        }
        // Output is buffered, so a full disk may show up only when fclose flushes it; hence its
        // result is checked.
        if (std::fclose(csv) != 0) throw vess::RuntimeError(args.csv_path + ": writing failed");
        print_totals(totals, args.repeats);
        return 0;
    } catch (const std::exception& e) {
        std::fprintf(stderr, "stiff_set: %s\n", e.what());
        return 1;
    }
}
