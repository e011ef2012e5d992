#pragma once
// The clock experiments as subcommands of vessimor-sweep: `prc` (phase
// response to a light pulse) and `entrainment` (the range of cycle periods
// and light levels the clock follows), and what both share: the marker
// times of an output, the free-running period, the schedule's environment
// values by role, and the solver defaults of the experiments.
#include "driver/api.hpp"

#include <CLI/CLI.hpp>

#include "sweep/table.hpp"

#include <cstddef>
#include <filesystem>
#include <limits>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace vess::sweep {

// Adds the experiment subcommands to the program's command line.
void add_experiment_commands(CLI::App& app);

// Solver options of the experiments: RelTol 1e-6, AbsTol 1e-8, MaxStep
// 0.1 h. Phase shifts and phase angles are differences of peak times of
// a few tenths of an hour, and the program's defaults (RelTol 1e-2, AbsTol
// 1e-3, MaxStep 1 h) move them by up to 0.15 h: on the bundled example's
// PRC the largest error of a shift against RelTol 1e-8 is 0.15 h at the
// defaults, 0.003 h at RelTol 1e-4, 0.0003 h here, for 2.1 times the
// defaults' evaluations of the model (workflows/README.md has the table).
RunOptions experiment_run_options();

// The description's name of the environment value of a schedule role (its
// .ldt line; the roles are the schedule's, vess::Env).
const std::string& env_name(const Description& description, Env role);
// Its value in the description (after .vals binding).
double env_value(const Description& description, Env role);
double env_value(const RunResult& result, Env role);

// The 1-based index of the marker output: `name`, or the first selected
// output when `name` is empty. The output must be one the description
// records (.ops); otherwise InputError naming the nearest output.
std::size_t marker_output(const Description& description, std::string_view name);

// Peak times of output `k` in [t0, t1]: the analysis library's cycle
// markers (prominence at least `prominence` times the output's range in
// the window), each refined between steps by the parabola through the step
// maximum and its two neighbours.
std::vector<double> marker_peaks(const RunResult& result, std::size_t k, double t0, double t1,
                                 double prominence = 0.1);
std::vector<double> marker_peaks(std::span<const double> time, std::span<const double> values, double t0,
                                 double t1, double prominence = 0.1);

// Mean spacing of successive peaks; NaN with fewer than two.
double mean_period(std::span<const double> peaks);

// Whether the rhythm of `values` (sampled at `time`, its peaks at `peaks`)
// keeps its size. A rhythm with fewer than four peaks has none (damps).
// Otherwise the swings (largest less smallest value from one peak to the
// next) of the first, middle and last cycles: a swing that shrinks by no
// more than 0.1 % over the peaks keeps; one that shrinks damps when the
// geometric sequence through the three swings (Aitken's extrapolation)
// tends to less than a quarter of the last swing, keeps when it tends to
// more than 0.9 of it (a cycle approached from outside), and is unsettled
// in between, or when it shrinks by less than 5 % (a longer run tells).
enum class Rhythm { keeps, damps, unsettled };
struct RhythmVerdict {
    Rhythm rhythm = Rhythm::keeps;
    std::string why; // of damps: the peaks or the swings
};
RhythmVerdict rhythm_damping(std::span<const double> time, std::span<const double> values,
                             std::span<const double> peaks);

// The base's rhythm in constant darkness from its initial state, measured
// on output `k` over the last `cycles - skip` of `cycles` (of the base's
// light/dark period), the run doubled up to three times while the
// rhythm is unsettled: the mean peak spacing, or NaN with the reason when
// the rhythm damps (a clock below its Hopf point) or there is none.
struct FreeRunning {
    double period_h = std::numeric_limits<double>::quiet_NaN();
    std::string damped; // empty when the clock free-runs
};
FreeRunning free_running(const Description& base, std::size_t k, const RunOptions& options,
                         double cycles = 16, double skip = 4);

// The free-running period as free_running measures it; InputError when the
// output does not oscillate there or its rhythm damps.
double free_running_period(const Description& base, std::size_t k, const RunOptions& options,
                           double cycles = 16, double skip = 4);

// Values along one axis of an experiment: "LO:HI:N" (N evenly spaced values
// from LO to HI) or "V1,V2,...", each a number or a factor ("*0.8") of
// `reference`. Raises InputError naming `option`.
std::vector<double> experiment_axis(std::string_view spec, double reference, std::string_view option);

// x wrapped into (-period/2, period/2].
double wrap_half(double x, double period);
// x - floor(x / period) * period, in [0, period).
double wrap_cycle(double x, double period);

// Writes an experiment's table to `out` (temporary file and rename) and,
// when `design_out` is not empty, the design of its runs (the columns
// between id and status) to `design_out`.
void write_experiment_table(const Table& table, const std::filesystem::path& out,
                            const std::filesystem::path& design_out);

} // namespace vess::sweep
