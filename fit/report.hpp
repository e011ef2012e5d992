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

struct Uncertainty {
    std::vector<double> se;     // per name in its own units; NaN when not determined
    std::vector<double> se_log; // of the logarithm (log names), NaN otherwise
    std::vector<bool> identifiable;
    std::vector<std::vector<double>> correlation;   // NaN where a name is not determined
    std::vector<std::vector<std::string>> partners; // names sharing an undetermined direction
    double condition = 0;                           // s_max / s_min (inf when s_min is 0)
    double sigma = 1;
};
Uncertainty uncertainty(const Problem& problem, std::span<const double> x, const Eigen::MatrixXd& jacobian,
                        double cost);

// The profile of one name: a fit of the others at each grid value.
struct Profile {
    std::string name;
    std::vector<double> values, cost, delta; // delta: (cost - best) / sigma^2
    std::vector<std::string> status;
    std::optional<double> lower, upper; // where delta crosses 3.84 (95 %); unset: not within the bounds
    bool lower_cost = false;            // a grid point found a lower cost than the best fit
};
Profile profile(const Problem& problem, std::span<const double> best, double best_cost, double sigma,
                const Control& control, const ReportOptions& options);

// The whole report; `rows` are the starts best first (rows.front() the best).
nlohmann::ordered_json make_report(const Problem& problem, const std::vector<StartRow>& rows,
                                   const Control& control, const ReportOptions& options);

// Writes text to `path` through the runtime's atomic file writer.
void write_text_file(const std::filesystem::path& path, const std::string& text);

// Writes the description with the fitted values into `folder`: the base's
// files copied as they are, its .vals rewritten with the fitted names'
// values (lines in the same order; a name without a line gets one at the
// end). `vessimor` runs the folder as it is.
void write_description_folder(const Description& base, std::span<const Override> values,
                              const std::filesystem::path& folder);

} // namespace vess::fit
