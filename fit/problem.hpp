#pragma once
// What a fit compares: measured time courses and clock targets, the fitted
// names with their bounds, and the weighted residuals of a description
// against them.
//
//     vess::Description d = vess::load_description("my-model");
//     vess::fit::Setup s;
//     s.data.push_back(vess::fit::read_data("tc.csv", d));
//     s.params = vess::fit::parse_params({"transcript1_max_rate", "protein4_rate=*0.5:*2"}, d);
//     vess::fit::Problem p(d, std::move(s));
//     vess::fit::Evaluation e = p.evaluate(p.base_values());
//
// A residual is (model - value) / sd, with sd 1 where the data give none
// (so such rows weigh in the data's own units). A time course's model value
// is the run's recorded output at the row's time, interpolated by the cubic
// through the four nearest recorded steps (never across a change of the
// light); a target's is a clock figure of the run (its protocol phases as
// vessimor-clock names them), or a figure of the description on the PRC
// control's protocol (segment "free_running": period_h and
// relative_amplitude in constant darkness after ten entraining cycles,
// phase_h the entrained peak phase after lights-on; sweep/clock_figures).
#include "driver/api.hpp"

#include <Eigen/Dense>

#include <cstddef>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace vess::fit {

// One measured value of a recorded output.
struct DataRow {
    std::size_t output = 0; // 1-based output index
    double time = 0, value = 0, sd = 1;
    bool has_sd = false;
    std::size_t line = 0;
};
// One data file: rows in file order.
struct DataSet {
    std::filesystem::path path; // the file read ("" when given in memory)
    std::string source;         // name for messages
    std::vector<DataRow> rows;
    std::size_t experiment = 0; // index into Setup::experiments; 0 the base description
};

// Reads a time course in the long layout (header row with output, time_h,
// value and optionally sd, in any order; '#' lines and blank lines
// skipped; comma-separated, tab-separated when the extension is .tsv or
// the header holds a tab). Raises InputError naming FILE:LINE for an
// unknown or missing column, an output the description does not record,
// a cell that is not a number, an sd that is not above 0, or no rows.
DataSet read_data(const std::filesystem::path& path, const Description& base);
DataSet parse_data(std::string_view text, std::string_view source, const Description& base,
                   char separator = 0);

// A clock figure the fit should reproduce.
struct Target {
    std::size_t output = 0; // 1-based
    std::string segment;    // "cycling", "constant", "final" or "free_running"
    std::string figure;     // a numeric figure of vessimor-clock ("period_h", ...)
    double value = 0, sd = 1;
    bool has_sd = false;
    std::string source;
    std::size_t line = 0;
    std::size_t experiment = 0; // as DataSet::experiment
};
// The segment name of the free-running period.
inline constexpr std::string_view free_running = "free_running";
// The figures a target may name (numeric figures of vessimor-clock).
std::span<const std::string> target_figures();

// Reads output,segment,figure,value,sd rows (header row first; sd may be
// left empty). The segment must be a protocol phase of the base schedule
// or free_running (figures period_h, relative_amplitude, phase_h).
std::vector<Target> read_targets(const std::filesystem::path& path, const Description& base);
std::vector<Target> parse_targets(std::string_view text, std::string_view source, const Description& base,
                                  char separator = 0);

// A fitted name with its bounds. A parameter is fitted in the logarithm of
// its value (`log`) unless asked for otherwise; then both bounds are above 0.
struct Param {
    std::string name;
    double lo = 0, hi = 0;
    bool log = true;
    double base = 0; // its value in the base description
};
// NAME[=LO:HI][:log|:lin]: LO and HI numbers or factors of the base value
// ("*0.1"); the default range is *0.1:*10 and the default space log when
// the base value is above 0, linear otherwise (a linear parameter needs
// its bounds). Raises InputError for an unknown name (with the nearest
// known one), LO >= HI, a bound <= 0 in log space, a name given twice.
std::vector<Param> parse_params(std::span<const std::string> specs, const Description& base);
// Refuses a fitted name that is an index (the perturbed parameter), and a
// bound the run refuses in any experiment's description (a value no such
// name takes, as a negative light level): InputError naming the option.
void check_fitted_values(std::span<const Param> params, std::span<const Description> experiments);
// The text of one parameter as parse_params reads it back.
std::string param_text(const Param& p);

// A protocol of its own for some data and targets: a description folder,
// or the base description with schedule (or other) values changed. The
// fitted names take the fit's values in every experiment.
struct Experiment {
    std::string name;
    std::optional<std::filesystem::path> folder; // unset: the base description
    std::vector<Override> overrides;             // applied after the folder's .vals
};
// NAME=FOLDER or NAME=KEY=VALUE[;KEY=VALUE...] (the text after the first
// '=' names a folder unless it holds an '='). Raises InputError for an
// empty or repeated name, "base", or an override without a number.
Experiment parse_experiment(std::string_view text);
// The description an experiment runs: its folder loaded (warnings to
// `warn`) or the base, with its overrides applied.
Description experiment_description(const Description& base, const Experiment& experiment,
                                   const WarningSink& warn = warn_to_stderr);

struct Setup {
    // Experiments besides the base description (whose index is 0; these
    // are 1, 2, ...): DataSet::experiment and Target::experiment index them.
    std::vector<Experiment> experiments;
    std::vector<DataSet> data;
    std::vector<Target> targets;
    std::vector<Param> params;
    std::vector<std::string> scaled; // outputs whose data are fitted up to a factor
    RunOptions run;                  // solver options of every run
};

// The fit's solver options: RelTol 1e-8, AbsTol 1e-10, MaxStep 0.1 h.
RunOptions fit_run_options();

// The model's side of every residual at one set of fitted values.
struct Evaluation {
    std::vector<double> residuals; // data rows (files in order), then targets
    std::vector<double> model;     // the model value behind each residual (scaled)
    std::vector<double> unscaled;  // the data rows' model values before their scale
    std::vector<double> scales;    // one per Setup::scaled
    double cost = 0;               // sum of squared residuals
    std::size_t work = 0;          // the runs' right-hand-side evaluations
};

// The model evaluations of variational runs, split so that a Jacobian's
// count does not depend on how its columns were grouped: the state's own
// (the same for every group: the runs take the state's steps), and the
// columns' directional products and output derivatives. The rare exact
// solves' J and df/dp (formed where a column's iteration does not
// converge, once for the columns of a run) are left out.
struct SensitivityWork {
    std::size_t state = 0;
    std::size_t columns = 0;
};

class Problem {
public:
    // Checks the setup against the description (rows' times within the run,
    // scaled outputs among the data's, something to fit); raises InputError.
    Problem(const Description& base, Setup setup);

    const Description& base() const { return base_; }
    // The description an experiment runs (0: the base).
    const Description& experiment(std::size_t e) const { return descriptions_[e]; }
    std::size_t experiments() const { return descriptions_.size(); }
    // "base" or the experiment's name.
    std::string experiment_name(std::size_t e) const;
    const Setup& setup() const { return setup_; }
    std::size_t size() const { return setup_.params.size(); }
    std::size_t residuals() const { return residuals_; }
    std::size_t data_rows() const { return data_rows_; }
    // The Setup::scaled index + 1 of an output (1-based), 0 when not scaled.
    std::size_t scale_of(std::size_t output) const { return scale_of_output_[output - 1]; }
    // Whether every row and target gives its sd.
    bool all_sd() const { return all_sd_; }
    // The base description's values of the fitted names.
    std::vector<double> base_values() const;

    // Values to the coordinates the optimiser moves in (the logarithm for a
    // log parameter) and back.
    double to_u(std::size_t j, double x) const;
    double to_x(std::size_t j, double u) const;

    std::vector<Override> overrides(std::span<const double> x) const;
    // Raises SolverError or InputError when a run fails or a figure cannot
    // be had at these values.
    Evaluation evaluate(std::span<const double> x) const;
    // The run of an experiment's protocol at these values.
    RunResult run_at(std::span<const double> x, std::size_t experiment = 0) const;

    // Whether the Jacobian can come from forward sensitivities: every
    // fitted name a parameter of the model, every residual a time-course
    // row (a clock figure is differenced).
    bool has_sensitivities() const { return sensitivities_; }
    // The Jacobian of the residuals at x with respect to the coordinates of
    // `columns` (log names: d / d ln x), from the variational equations
    // integrated with each experiment's run on the solver's own steps:
    // d output / dp at a row's time is (d o / d y) S + d o / d p, and a
    // scaled output's factor moves with its closed form. `at` is the
    // evaluation at x (its scales and unscaled model values); `unscaled`,
    // when given, gets the data rows' derivatives before their scale.
    // `work` adds the right-hand-side evaluations the runs took (as
    // SensitivityWork counts them).
    Eigen::MatrixXd sensitivity_jacobian(std::span<const double> x, const Evaluation& at,
                                         std::span<const std::size_t> columns, std::size_t& work,
                                         Eigen::MatrixXd* unscaled = nullptr) const;
    // Its two halves: the data rows' unscaled derivatives D (data rows x
    // columns) from the variational runs, which need no evaluation at x (so
    // they may run beside it, and a subset of the columns gives the same
    // numbers as the whole: the runs take the state's steps), and the
    // residuals' Jacobian from D and the evaluation at x (each column from
    // its own column of D).
    Eigen::MatrixXd sensitivity_derivatives(std::span<const double> x, std::span<const std::size_t> columns,
                                            SensitivityWork& work) const;
    Eigen::MatrixXd residual_jacobian(const Eigen::MatrixXd& D, const Evaluation& at) const;

private:
    // The runs of the experiments whose data or targets need one (unset
    // for the others).
    std::vector<std::optional<RunResult>> runs_at(std::span<const double> x) const;
    void add_data_residuals(const std::vector<std::optional<RunResult>>& runs, Evaluation& e) const;
    void add_target_residuals(std::span<const double> x, const std::vector<std::optional<RunResult>>& runs,
                              Evaluation& e) const;

    Description base_;
    Setup setup_;
    std::vector<Description> descriptions_; // per experiment, 0 the base
    std::vector<bool> needs_run_;           // per experiment
    std::size_t residuals_ = 0, data_rows_ = 0;
    bool all_sd_ = true, sensitivities_ = false;
    std::vector<std::size_t> parameter_index_; // per fitted name: its 1-based parameter index, 0 none
    std::vector<std::size_t> scale_of_output_; // per output (1-based index - 1): scaled index + 1, 0 none
};

// The description with `overrides` applied as extra .vals lines (what a run
// with them sees).
Description with_values(const Description& base, std::span<const Override> overrides);

// Cubic interpolation of a recorded series at `at` (see above). Raises
// InputError when `at` lies outside the record.
double interpolate_at(std::span<const double> time, std::span<const double> light,
                      std::span<const double> values, double at);

} // namespace vess::fit
