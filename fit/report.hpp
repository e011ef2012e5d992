#pragma once
// The report of the best fit: values, standard errors and correlations
// from the Jacobian at the optimum, the condition number, the names the
// data do not determine, the residuals per data file, the model's curves
// for plotting, and optionally the profile of one name.
//
// Uncertainty is judged in dimensionless coordinates: the logarithm of a
// log parameter, a linear parameter in units of its bound range. From the
// singular value decomposition J = U S V' of the weighted Jacobian there, a
// direction v_i is not determined when its standard error sigma / s_i
// exceeds 1 (a factor e, or the whole range) or s_i is below 1e-8 s_max;
// a name taking part in such a direction (v_ij^2 > 0.1) is flagged, and
// its standard error and correlations are reported as null. sigma is 1
// when every row and target gives its sd, else sqrt(cost / (m - p)).
// A determined name is still practically non-identifiable when its
// relative standard error exceeds `max_relative_error` (se_log for a log
// name, se over the bound range for a linear one); one whose correlation with
// another name exceeds `max_correlation` in size is flagged as determined
// in a combination (still identifiable when its error is small).
#include "fit/optimise.hpp"
#include "fit/problem.hpp"
#include "fit/starts.hpp"

#include <nlohmann/json.hpp>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace vess::fit {

struct ReportOptions {
    std::optional<std::string> profile; // name whose profile is computed
    std::size_t profile_points = 13;    // grid points over its bounds (the optimum added)
};

inline constexpr double max_relative_error = 0.5;
inline constexpr double max_correlation = 0.99;

struct Uncertainty {
    std::vector<double> se;          // per name in its own units; NaN when not determined
    std::vector<double> se_log;      // of the logarithm (log names), NaN otherwise
    std::vector<bool> identifiable;  // determined and not practically non-identifiable
    std::vector<bool> determined;    // no undetermined direction takes part of it
    std::vector<std::string> reason; // why a determined name is practically non-identifiable ("" none)
    // The names a determined name correlates with above max_correlation
    // ("NAME (correlation R), ..."; "" none): flagged as fixed mainly in a
    // combination with them.
    std::vector<std::string> combination;
    std::vector<std::vector<double>> correlation;   // NaN where a name is not determined
    std::vector<std::vector<std::string>> partners; // names sharing an undetermined direction
    // s_max / s_min, s_min taken at least machine epsilon times s_max (so
    // finite: 4.5e15 at most).
    double condition = 0;
    double sigma = 1;
};
Uncertainty uncertainty(const Problem& problem, std::span<const double> x, const Eigen::MatrixXd& jacobian,
                        double cost);

// The standard errors of the --scale factors (one per Setup::scaled; NaN
// when not determined): the scales and the names fitted together, from
// the Jacobian with the scales held and the scales' own columns.
std::vector<double> scale_errors(const Problem& problem, const Linearisation& lin, double sigma);

// The profile of one name: a fit of the others at each grid value, then at
// values refined near each crossing of the threshold (secant steps on
// delta - 3.84 in the name's coordinate, bracketed by the grid) until an end
// moves by under 1 % of the interval.
struct Profile {
    std::string name;
    std::vector<double> values, cost, delta; // delta: (cost - best) / sigma^2
    std::vector<std::string> status;
    std::optional<double> lower, upper; // where delta crosses 3.84 (95 %); unset: not within the bounds
    bool lower_cost = false;            // a grid point found a lower cost than the best fit
    bool stable = true;                 // each end found moved by under 1 % of the interval when refined
    std::size_t evaluations = 0;        // of the profile's fits
};
Profile profile(const Problem& problem, std::span<const double> best, double best_cost, double sigma,
                const Control& control, const ReportOptions& options);

// The whole report; `rows` are the starts best first (rows.front() the best).
nlohmann::ordered_json make_report(const Problem& problem, const std::vector<StartRow>& rows,
                                   const Control& control, const ReportOptions& options);

// The report's summary for people: a table of name, value, s.e. and flag,
// then the cost and how many starts reached it.
std::string summary_text(const nlohmann::ordered_json& report);

// Writes text to `path` through the runtime's atomic file writer.
void write_text_file(const std::filesystem::path& path, const std::string& text);

// Writes the description with the fitted values into `folder`: the base's
// files copied as they are, its .vals rewritten with the fitted names'
// values (lines in the same order; a name without a line gets one at the
// end). `vessimor` runs the folder as it is.
void write_description_folder(const Description& base, std::span<const Override> values,
                              const std::filesystem::path& folder);

} // namespace vess::fit
