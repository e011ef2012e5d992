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
// The text of one parameter as parse_params reads it back.
std::string param_text(const Param& p);

struct Setup {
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
    std::vector<double> scales;    // one per Setup::scaled
    double cost = 0;               // sum of squared residuals
};

class Problem {
public:
    // Checks the setup against the description (rows' times within the run,
    // scaled outputs among the data's, something to fit); raises InputError.
    Problem(const Description& base, Setup setup);

    const Description& base() const { return base_; }
    const Setup& setup() const { return setup_; }
    std::size_t size() const { return setup_.params.size(); }
    std::size_t residuals() const { return residuals_; }
    std::size_t data_rows() const { return data_rows_; }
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
    // The run of the base protocol at these values (empty record when the
    // fit has only free-running targets).
    RunResult run_at(std::span<const double> x) const;

private:
    Description base_;
    Setup setup_;
    std::size_t residuals_ = 0, data_rows_ = 0;
    bool all_sd_ = true, needs_run_ = false;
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
