/*
 * Turns the outcome of a fit into a JSON report, a short text table and a folder holding a model
 * description with chosen values. make_report takes the first start as the best, linearises the
 * problem there, and passes that one linearisation on to the error estimates, the residual lists
 * and the curves. Standard errors and identifiability come from a singular value decomposition of
 * the Jacobian; on request a profile refits the other names along a grid of one name and brackets
 * its 95 % interval. Quantities that could not be determined travel as NaN and become null in the
 * JSON. summary_text reads its table back from the finished report, so the keys written here are
 * also its input.
 */
#include "fit/report.hpp"

#include "analysis/export.hpp"
#include "analysis/record.hpp"
#include "runtime/atomic_file.hpp"
#include "runtime/error.hpp"
#include "sweep/design.hpp"
#include "sweep/sweep.hpp"

#include <algorithm>
#include <cmath>
#include <fstream>
#include <limits>

namespace vess::fit {

namespace {

constexpr double nan = std::numeric_limits<double>::quiet_NaN();
// Its square root is 1.96, so where the cost is quadratic the ends of the profile interval lie
// 1.96 standard errors from the best value.
constexpr double chi2_95 = 3.841458820694124; // one degree of freedom

// JSON has no NaN or infinity. An explicit null also lets summary_text recognise the missing value
// with is_null and print a dash for it.
nlohmann::ordered_json number(double v) {
    if (!std::isfinite(v)) return nullptr;
    return v;
}

} // namespace

// The directions of the singular value decomposition are sorted into well and badly determined
// ones first; names that take a large part in a bad direction lose their error and correlations.
// The remaining names get their error from the covariance. x is needed just to turn the error of a
// log name back into the name's own units.
Uncertainty uncertainty(const Problem& problem, std::span<const double> x, const Eigen::MatrixXd& jacobian,
                        double cost) {
    const auto& params = problem.setup().params;
    const std::size_t p = params.size(), m = problem.residuals();
    Uncertainty u;
    // When each row brings its own sd the residuals are already in units of their error, so sigma
    // is 1. Otherwise the scatter is estimated from the cost: cost 48 with 15 residuals and 3
    // names gives sqrt(48 / 12) = 2. The test m <= p must come first, because m - p is unsigned
    // and would wrap or be zero.
    u.sigma = problem.all_sd() || m <= p ? 1.0 : std::sqrt(cost / static_cast<double>(m - p));
    // Columns in dimensionless coordinates.
    Eigen::MatrixXd J = jacobian;
    // A linear name is measured in units of its bound range, a log name in its logarithm. A step
    // of 1 then means the whole range or a factor e, which makes columns of different units
    // comparable and gives the fixed limits below a meaning.
    for (std::size_t j = 0; j < p; ++j)
        if (!params[j].log) J.col(j) *= params[j].hi - params[j].lo;
    Eigen::JacobiSVD<Eigen::MatrixXd> svd(J, Eigen::ComputeThinV);
    const Eigen::VectorXd s = svd.singularValues();
    const Eigen::MatrixXd V = svd.matrixV();
    const double smax = s.size() ? s(0) : 0.0;
    const double smin = s.size() ? s(s.size() - 1) : 0.0;
    const double eps = std::numeric_limits<double>::epsilon();
    // Eigen sorts singular values in decreasing order, so the first is the largest. The floor eps
    // * smax keeps the ratio finite and caps it at 1 / eps, the value also given when the Jacobian
    // is all zero.
    u.condition = smax > 0 ? smax / std::max(smin, eps * smax) : 1.0 / eps;
    std::vector<bool> undetermined(p, false);
    // A direction is undetermined when its singular value is negligible beside the largest, or
    // when one standard error along it exceeds a full unit: sigma 1 and s = 0.5 allow a move of 2
    // bound ranges. The negated comparison also catches NaN and zero, and being first it keeps a
    // zero out of the division.
    for (std::size_t i = 0; i < p; ++i) undetermined[i] = !(s(i) > 1e-8 * smax) || u.sigma / s(i) > 1.0;
    u.determined.assign(p, true);
    u.partners.assign(p, {});
    for (std::size_t i = 0; i < p; ++i) {
        if (!undetermined[i]) continue;
        // The squares of a column of V add up to 1, so each is that name's share of the direction.
        // For entries 0.7, 0.7 and 0.14 the shares are 0.49, 0.49 and 0.02: the first two names
        // are flagged and become each other's partners, the third is left alone. A name alone in
        // its direction gets no partner, which parameter_item words differently.
        std::vector<std::size_t> members;
        for (std::size_t j = 0; j < p; ++j)
            if (V(j, i) * V(j, i) > 0.1) members.push_back(j);
        for (std::size_t j : members) {
            u.determined[j] = false;
            for (std::size_t k : members)
                if (k != j && std::find(u.partners[j].begin(), u.partners[j].end(), params[k].name) ==
                                  u.partners[j].end())
                    u.partners[j].push_back(params[k].name);
        }
    }
    // Covariance in dimensionless coordinates: V diag(sigma^2 / s^2) V'.
    Eigen::MatrixXd C = Eigen::MatrixXd::Zero(p, p);
    // A direction of singular value 0 belongs to flagged names only.
    for (std::size_t i = 0; i < p; ++i) {
        if (!(s(i) > 0)) continue;
        C += (u.sigma * u.sigma / (s(i) * s(i))) * V.col(i) * V.col(i).transpose();
    }
    // Entries of undetermined names keep this NaN through the loops below. It ends up as null in
    // the report and makes their correlation tests come out false.
    u.se.assign(p, nan);
    u.se_log.assign(p, nan);
    u.correlation.assign(p, std::vector<double>(p, nan));
    u.reason.assign(p, "");
    for (std::size_t j = 0; j < p; ++j) {
        if (!u.determined[j]) continue;
        // w is the standard error in the dimensionless coordinate. For a log name it is the error
        // of ln x, and to first order the error of x is x * w: x = 2 with w = 0.1 gives 0.2. For a
        // linear name with bounds 0 and 50, w = 0.02 gives 1.
        const double w = std::sqrt(C(j, j));
        if (params[j].log) {
            u.se_log[j] = w;
            u.se[j] = x[j] * w;
        } else
            u.se[j] = w * (params[j].hi - params[j].lo);
        // A name can be determined and still be too uncertain to count as identifiable; a filled
        // reason is what marks that case. The rounding to three decimals affects the message, not
        // the comparison.
        if (w > max_relative_error)
            u.reason[j] = (params[j].log ? "se_log " : "se over the bound range ") +
                          number_text(std::round(w * 1000) / 1000) + " above " +
                          number_text(max_relative_error);
    }
    for (std::size_t j = 0; j < p; ++j)
        for (std::size_t k = 0; k < p; ++k)
            if (u.determined[j] && u.determined[k])
                u.correlation[j][k] = j == k ? 1.0 : C(j, k) / std::sqrt(C(j, j) * C(k, k));
    // Comparisons with NaN are false, so pairs with an undetermined name add nothing here. A
    // strong correlation does not clear the identifiable flag; it is reported next to it.
    u.combination.assign(p, "");
    for (std::size_t j = 0; j < p; ++j)
        for (std::size_t k = 0; k < p; ++k)
            if (k != j && std::abs(u.correlation[j][k]) > max_correlation)
                u.combination[j] += (u.combination[j].empty() ? "" : ", ") + params[k].name +
                                    " (correlation " +
                                    number_text(std::round(u.correlation[j][k] * 1000) / 1000) + ")";
    u.identifiable.assign(p, false);
    for (std::size_t j = 0; j < p; ++j) u.identifiable[j] = u.determined[j] && u.reason[j].empty();
    return u;
}

// Estimates the errors of the output scales by treating log c of each scale as one more parameter
// beside the fitted names, so that a scale's error includes its trade-off with them. The result
// follows the order of setup.scaled, with NaN for a scale the data do not determine. A Jacobian
// whose columns do not match the names leaves the whole result NaN.
std::vector<double> scale_errors(const Problem& problem, const Linearisation& lin, double sigma) {
    const Setup& setup = problem.setup();
    const std::size_t p = setup.params.size(), q = setup.scaled.size(), m = problem.residuals();
    std::vector<double> out(q, nan);
    if (q == 0 || static_cast<std::size_t>(lin.jacobian.cols()) != p) return out;
    // Columns: the names (dimensionless, as above), then log c per scale.
    Eigen::MatrixXd J = Eigen::MatrixXd::Zero(static_cast<Eigen::Index>(m), static_cast<Eigen::Index>(p + q));
    J.leftCols(static_cast<Eigen::Index>(p)) = lin.jacobian;
    // i numbers the data rows across the files in the order of the Jacobian's rows. It has to
    // advance for unscaled rows too. Rows after the data, those of the targets, keep zeros in the
    // scale columns.
    std::size_t i = 0;
    for (const auto& set : setup.data)
        for (const auto& row : set.rows) {
            // scale_of counts from 1 and gives 0 for an output without a scale, hence s - 1 as the
            // index.
            if (const std::size_t s = problem.scale_of(row.output)) {
                const double c = lin.at.scales[s - 1];
                const auto r = static_cast<Eigen::Index>(i);
                // With the scale as a parameter of its own, the derivative by a name is taken at
                // fixed c: c times the derivative of the unscaled output, over sd. This replaces
                // the row copied from lin.jacobian.
                J.block(r, 0, 1, static_cast<Eigen::Index>(p)) = c * lin.unscaled.row(r) / row.sd;
                // The derivative of c * y / sd by log c is c * y / sd itself, so the scaled model
                // value enters without a further factor c.
                J(r, static_cast<Eigen::Index>(p + s - 1)) = lin.at.model[i] / row.sd;
            }
            ++i;
        }
    // This has to follow the loop above, so that the replaced rows get the same change of units as
    // the copied ones.
    for (std::size_t j = 0; j < p; ++j)
        if (!setup.params[j].log)
            J.col(static_cast<Eigen::Index>(j)) *= setup.params[j].hi - setup.params[j].lo;
    Eigen::JacobiSVD<Eigen::MatrixXd> svd(J, Eigen::ComputeThinV);
    const Eigen::VectorXd sv = svd.singularValues();
    const Eigen::MatrixXd V = svd.matrixV();
    const double smax = sv.size() ? sv(0) : 0.0;
    for (std::size_t s = 0; s < q; ++s) {
        const auto col = static_cast<Eigen::Index>(p + s);
        double var = 0;
        bool determined = true;
        for (Eigen::Index k = 0; k < sv.size(); ++k) {
            // The same limits as in uncertainty. Here a weak direction matters for a scale only if
            // the scale holds more than a tenth of it; the variance sums over the directions with
            // a nonzero singular value.
            const bool weak = !(sv(k) > 1e-8 * smax) || sigma / sv(k) > 1.0;
            if (weak && V(col, k) * V(col, k) > 0.1) determined = false;
            if (sv(k) > 0) var += V(col, k) * V(col, k) * sigma * sigma / (sv(k) * sv(k));
        }
        // The square root is the error of log c, so multiplying by c gives the error of the scale
        // itself: c = 3 with 0.02 gives 0.06.
        if (determined) out[s] = lin.at.scales[s] * std::sqrt(var);
    }
    return out;
}

namespace {

// The fits of the profile at `values` (the profiled name fixed there), each
// from `starts[i]`, into pr at `at`.
void profile_fits(const Problem& problem, std::size_t j, const std::vector<std::vector<double>>& starts,
                  double best_cost, double sigma, const Control& control, Profile& pr,
                  std::vector<std::vector<double>>& fitted) {
    // Results are appended, so the grid and the later refinement rounds share one profile, and
    // pr's vectors and fitted stay parallel by index. starts must not be empty, since its size
    // enters a division below.
    std::vector<bool> free(problem.size(), true);
    free[j] = false;
    const std::size_t n = starts.size(), base = pr.values.size();
    // The new entries start as NaN and a failed fit leaves them so; bracket stops its walk at such
    // a point. All vectors get their full size before the parallel loop, so nothing is reallocated
    // while the tasks write.
    pr.cost.resize(base + n, nan);
    pr.delta.resize(base + n, nan);
    pr.status.resize(base + n, "");
    fitted.resize(base + n);
    for (const auto& s : starts) pr.values.push_back(s[j]);
    Control inner = control;
    inner.stop_stuck = false;
    const std::size_t threads = std::max<std::size_t>(1, control.threads);
    // The threads are divided between the fits and the work inside each fit: 8 threads give 2 fits
    // 4 threads each, while 21 fits run 8 at a time with 1 thread each. Rounding down keeps the
    // product within the given number.
    inner.threads = std::max<std::size_t>(1, threads / std::min(threads, n));
    std::vector<std::size_t> evaluations(n, 0);
    // Each task writes only at its own index, and the evaluations are added up after the loop, so
    // the tasks need no lock.
    parallel_for(n, std::min(threads, n), [&](std::size_t i) {
        const Outcome o = fit_from(problem, starts[i], inner, free);
        pr.status[base + i] = o.status;
        evaluations[i] = o.evaluations;
        fitted[base + i] = o.values;
        if (o.ok) {
            pr.cost[base + i] = o.cost;
            // Dividing by sigma squared puts the rise in cost on the chi-square scale: cost 58
            // against a best of 50 with sigma 2 gives 2, below the 3.84 threshold.
            pr.delta[base + i] = (o.cost - best_cost) / (sigma * sigma);
        }
    });
    for (std::size_t e : evaluations) pr.evaluations += e;
}

// Where the profile crosses the threshold between points a (below) and b
// (above): linear in the signed square root of delta, which is linear in
// the coordinate where the cost is quadratic.
double crossing_u(const Problem& problem, std::size_t j, const Profile& pr, std::size_t a, std::size_t b) {
    const double ua = problem.to_u(j, pr.values[a]), ub = problem.to_u(j, pr.values[b]);
    // A point can lie slightly below the best cost, and the negative delta is raised to 0 before
    // the root. With deltas 1 and 9 the roots are 1 and 3, so the crossing lies at (1.96 - 1) / 2
    // = 0.48 of the way from a to b.
    const double ra = std::sqrt(std::max(pr.delta[a], 0.0)), rb = std::sqrt(pr.delta[b]);
    const double f = rb > ra ? (std::sqrt(chi2_95) - ra) / (rb - ra) : 0.5;
    return ua + std::clamp(f, 0.0, 1.0) * (ub - ua);
}

// The bracket of a crossing on one side of the lowest point: the last point
// below the threshold and the first above it, walking away from `low`
// through finite deltas; unset when there is none.
std::optional<std::pair<std::size_t, std::size_t>> bracket(const Problem& problem, std::size_t j,
                                                           const Profile& pr, std::size_t low, int side) {
    // Refined points stand at the end of pr, so the walk goes over indices sorted by value. The
    // returned pair holds positions in pr itself, valid until pr is sorted.
    std::vector<std::size_t> order(pr.values.size());
    for (std::size_t i = 0; i < order.size(); ++i) order[i] = i;
    std::sort(order.begin(), order.end(),
              [&](std::size_t a, std::size_t b) { return pr.values[a] < pr.values[b]; });
    const auto at = static_cast<std::size_t>(std::find(order.begin(), order.end(), low) - order.begin());
    std::size_t inner = low;
    for (std::size_t k = at;;) {
        // Running out of points on this side means the profile stays under the threshold as far as
        // it was computed, and there is no crossing to report.
        if (side < 0 ? k == 0 : k + 1 == order.size()) return std::nullopt;
        k = side < 0 ? k - 1 : k + 1;
        const std::size_t i = order[k];
        // A failed fit ends the walk as well; no crossing is interpolated across it. With deltas
        // 0, 1, 5 outward from low, the pair names the points with 1 and 5.
        if (!std::isfinite(pr.delta[i])) return std::nullopt;
        if (pr.delta[i] > chi2_95) return std::pair{inner, i};
        inner = i;
    }
    (void)problem, (void)j;
}

// The profile's points in order of value.
void sort_by_value(Profile& pr) {
    // The points in order of value.
    std::vector<std::size_t> order(pr.values.size());
    for (std::size_t i = 0; i < order.size(); ++i) order[i] = i;
    std::sort(order.begin(), order.end(),
              [&](std::size_t a, std::size_t b) { return pr.values[a] < pr.values[b]; });
    // The copy carries over the name, the counters and the flags; the four parallel vectors are
    // then permuted together.
    Profile sorted = pr;
    for (std::size_t k = 0; k < order.size(); ++k) {
        sorted.values[k] = pr.values[order[k]];
        sorted.cost[k] = pr.cost[order[k]];
        sorted.delta[k] = pr.delta[order[k]];
        sorted.status[k] = pr.status[order[k]];
    }
    pr = std::move(sorted);
}

} // namespace

// Fits a grid over the bounds first, then adds points near the two crossings until their estimates
// settle, and finally reads the interval from all points together. options.profile must be set,
// since it is dereferenced at once; a name that is not fitted raises an InputError.
Profile profile(const Problem& problem, std::span<const double> best, double best_cost, double sigma,
                const Control& control, const ReportOptions& options) {
    const auto& params = problem.setup().params;
    Profile pr;
    pr.name = *options.profile;
    const auto it =
        std::find_if(params.begin(), params.end(), [&](const Param& p) { return p.name == pr.name; });
    if (it == params.end()) throw InputError("--profile: " + quote_input(pr.name) + " is not a fitted name");
    const std::size_t j = static_cast<std::size_t>(it - params.begin());
    // At least two points, so that both bounds are on the grid and n - 1 below is not zero.
    const std::size_t n = std::max<std::size_t>(options.profile_points, 2);
    const double ulo = problem.to_u(j, it->lo), uhi = problem.to_u(j, it->hi);
    std::vector<double> grid;
    // The steps are even in the coordinate of to_u, not in the value itself. Five points lie at 0,
    // 1/4, 1/2, 3/4 and 1 of the way between the bounds.
    for (std::size_t i = 0; i < n; ++i)
        grid.push_back(
            problem.to_x(j, ulo + (uhi - ulo) * static_cast<double>(i) / static_cast<double>(n - 1)));
    // Adding the best value gives the profile a point at the fitted minimum even when the grid
    // misses it. After sorting, unique drops it again if it equals a grid value exactly.
    grid.push_back(best[j]);
    std::sort(grid.begin(), grid.end());
    grid.erase(std::unique(grid.begin(), grid.end()), grid.end());
    std::vector<std::vector<double>> starts, fitted;
    for (double v : grid) {
        starts.emplace_back(best.begin(), best.end());
        starts.back()[j] = v;
    }
    profile_fits(problem, j, starts, best_cost, sigma, control, pr, fitted);
    // The lowest finite delta is the point from which both sides are searched. The first half of
    // the test lets a finite point replace a failed one at index 0.
    std::size_t low = 0;
    for (std::size_t i = 0; i < pr.values.size(); ++i)
        if (std::isfinite(pr.delta[i]) && (!std::isfinite(pr.delta[low]) || pr.delta[i] < pr.delta[low]))
            low = i;
    // Refine both crossings side by side: each round fits one point per
    // open side, at the crossing estimated from its bracket, from the
    // fitted values of the bracket's inner point.
    std::optional<double> end[2];
    bool open[2] = {true, true};
    for (int round = 0; round < 12 && (open[0] || open[1]); ++round) {
        starts.clear();
        std::vector<int> sides;
        for (int s = 0; s < 2; ++s) {
            if (!open[s]) continue;
            const auto br = bracket(problem, j, pr, low, s == 0 ? -1 : 1);
            if (!br) {
                // Without a bracket there is nothing to refine. The side counts as settled with
                // its end unset, also when an earlier round had an estimate.
                open[s] = false;
                end[s].reset();
                continue;
            }
            const double u = crossing_u(problem, j, pr, br->first, br->second);
            // The interval's width is the yardstick once both ends have an estimate; before that
            // it is the distance from the lowest point to this crossing. An end is settled when it
            // moves by less than a hundredth of it, so by under 0.02 for a width of 2.
            const double width = end[0] && end[1] ? std::abs(*end[1] - *end[0])
                                                  : std::abs(u - problem.to_u(j, pr.values[low]));
            if (end[s] && std::abs(u - *end[s]) < 0.01 * width) {
                open[s] = false;
                continue;
            }
            end[s] = u;
            // Starting from the neighbour's fitted values puts the other names near their new
            // optimum. The profiled name is then overwritten with the estimated crossing, where
            // profile_fits holds it fixed.
            std::vector<double> start =
                fitted[br->first].empty() ? std::vector<double>(best.begin(), best.end()) : fitted[br->first];
            start[j] = problem.to_x(j, u);
            starts.push_back(std::move(start));
            sides.push_back(s);
        }
        if (starts.empty()) break;
        profile_fits(problem, j, starts, best_cost, sigma, control, pr, fitted);
    }
    // False when the rounds ran out with a side still moving. A side without a crossing counts as
    // closed.
    pr.stable = !open[0] && !open[1];
    // The tolerance absorbs rounding and scales with the cost: best cost 50 with sigma 1 allows
    // delta down to -5e-5 before a point counts as better than the best start.
    for (double d : pr.delta)
        if (std::isfinite(d) && d < -1e-6 * std::max(1.0, best_cost / (sigma * sigma))) pr.lower_cost = true;
    // fitted is not reordered along with pr, so sorting has to wait until the refinement is done.
    // It also makes low stale, and it is searched again below.
    sort_by_value(pr);
    low = 0;
    for (std::size_t i = 0; i < pr.values.size(); ++i)
        if (std::isfinite(pr.delta[i]) && (!std::isfinite(pr.delta[low]) || pr.delta[i] < pr.delta[low]))
            low = i;
    // The ends are computed afresh from all points, including those of the last round, rather than
    // taken from end. An end without a crossing stays unset and is written as null.
    if (const auto br = bracket(problem, j, pr, low, -1))
        pr.lower = problem.to_x(j, crossing_u(problem, j, pr, br->first, br->second));
    if (const auto br = bracket(problem, j, pr, low, 1))
        pr.upper = problem.to_x(j, crossing_u(problem, j, pr, br->first, br->second));
    return pr;
}

namespace {

using json = nlohmann::ordered_json;

std::string joined(const std::vector<std::string>& names) {
    std::string s;
    for (const auto& n : names) s += (s.empty() ? "" : ", ") + n;
    return s;
}

// Builds one entry of the parameter list. The note gives the most serious finding only, so a name
// at its bound that is also correlated gets the correlation note, while at_bound still records the
// bound.
json parameter_item(const Problem& problem, std::span<const double> x, const Uncertainty& u, std::size_t j) {
    const Param& q = problem.setup().params[j];
    json item;
    item["name"] = q.name;
    item["value"] = x[j];
    item["se"] = number(u.se[j]);
    if (q.log) item["se_log"] = number(u.se_log[j]);
    item["lower"] = q.lo;
    item["upper"] = q.hi;
    item["space"] = q.log ? "log" : "linear";
    item["base"] = q.base;
    // Closeness to a bound is judged in the coordinate of to_u, within a millionth of the span,
    // because an optimiser may stop just short of the bound.
    const double uj = problem.to_u(j, x[j]), span = problem.to_u(j, q.hi) - problem.to_u(j, q.lo);
    std::string at_bound;
    if (uj - problem.to_u(j, q.lo) <= 1e-6 * span) at_bound = "lower";
    if (problem.to_u(j, q.hi) - uj <= 1e-6 * span) at_bound = "upper";
    item["at_bound"] = at_bound.empty() ? json(nullptr) : json(at_bound);
    item["identifiable"] = u.identifiable[j];
    // identifiable is true for exactly the last of these three cases, since it requires both
    // determined and an empty reason.
    item["identifiability"] = !u.determined[j]       ? "not determined"
                              : !u.reason[j].empty() ? "practically non-identifiable"
                                                     : "determined";
    if (!u.determined[j])
        item["note"] = u.partners[j].empty()
                           ? "the data barely depend on it: not determined"
                           : "determined only in a combination with " + joined(u.partners[j]);
    else if (!u.reason[j].empty())
        item["note"] = u.reason[j] +
                       (u.combination[j].empty() ? "" : "; correlated with " + u.combination[j]) +
                       ": the data fix it only within a wide range";
    else if (!u.combination[j].empty())
        item["note"] = "correlated with " + u.combination[j] +
                       ": the data fix mainly a combination; its own error holds only with the other free";
    else if (!at_bound.empty())
        item["note"] = "at its " + at_bound + " bound: the standard error assumes it free";
    return item;
}

json correlations(const Problem& problem, const Uncertainty& u) {
    const std::size_t p = problem.size();
    json names = json::array();
    for (const auto& q : problem.setup().params) names.push_back(q.name);
    json matrix = json::array();
    for (std::size_t j = 0; j < p; ++j) {
        json row = json::array();
        for (std::size_t k = 0; k < p; ++k) row.push_back(number(u.correlation[j][k]));
        matrix.push_back(row);
    }
    return json{{"names", names}, {"matrix", matrix}};
}

// The residuals per data file, then the targets'.
void add_residuals(const Problem& problem, const Evaluation& e, json& r) {
    const Description& d = problem.base();
    json data = json::array();
    // One index runs through the data rows and on into the targets, matching the order of
    // e.residuals and e.model. Both loops must keep that order and advance it once per row.
    std::size_t k = 0;
    for (const auto& set : problem.setup().data) {
        json f;
        f["file"] = set.source;
        f["experiment"] = problem.experiment_name(set.experiment);
        double cost = 0;
        json points = json::array();
        for (const auto& row : set.rows) {
            cost += e.residuals[k] * e.residuals[k];
            // Output numbers count from 1 in rows and targets, hence the - 1 here and below. A row
            // without its own sd gets null, although its residual was still computed.
            points.push_back(json{{"output", d.outputs[row.output - 1]},
                                  {"time_h", row.time},
                                  {"value", row.value},
                                  {"sd", row.has_sd ? json(row.sd) : json(nullptr)},
                                  {"model", e.model[k]},
                                  {"residual", e.residuals[k]}});
            ++k;
        }
        f["rows"] = set.rows.size();
        f["cost"] = cost;
        f["rms_residual"] = std::sqrt(cost / static_cast<double>(set.rows.size()));
        f["points"] = points;
        data.push_back(f);
    }
    r["data"] = data;
    json targets = json::array();
    for (const auto& t : problem.setup().targets) {
        targets.push_back(json{{"output", d.outputs[t.output - 1]},
                               {"experiment", problem.experiment_name(t.experiment)},
                               {"segment", t.segment},
                               {"figure", t.figure},
                               {"value", t.value},
                               {"sd", t.has_sd ? json(t.sd) : json(nullptr)},
                               {"model", e.model[k]},
                               {"residual", e.residuals[k]},
                               {"source", t.source + ":" + std::to_string(t.line)}});
        ++k;
    }
    r["targets"] = targets;
}

// The best fit's time courses of an experiment's data outputs, for plotting.
json curves_of(const Problem& problem, std::span<const double> x, const Evaluation& e,
               std::size_t experiment) {
    const Description& d = problem.base();
    // The model is run again at the best values, because the evaluation holds values at the data
    // rows and not whole time courses.
    const RunResult run = problem.run_at(x, experiment);
    std::vector<std::size_t> outputs;
    for (const auto& set : problem.setup().data)
        for (const auto& row : set.rows)
            if (set.experiment == experiment &&
                std::find(outputs.begin(), outputs.end(), row.output) == outputs.end())
                outputs.push_back(row.output);
    const double t0 = run.time().front(), t1 = run.time().back();
    // Runs up to 500 h get about 2000 steps and longer ones a step of 0.25 h: 24 h gives 0.012 h,
    // 1000 h gives 4001 points.
    const double every = std::min(0.25, (t1 - t0) / 2000.0);
    std::vector<double> grid;
    // Each time is computed from its index rather than by adding steps, so rounding errors do not
    // pile up. The slack of 1e-9 admits the final point, and min keeps it from passing t1, where
    // the run ends.
    for (double t = t0; t <= t1 + 1e-9; t = t0 + every * static_cast<double>(grid.size()))
        grid.push_back(std::min(t, t1));
    json curves;
    curves["time_h"] = grid;
    curves["light"] = analysis::interpolate(run.time(), run.light(), grid);
    json values;
    for (std::size_t o : outputs) {
        auto v = analysis::interpolate(run.time(), run.output(o), grid);
        // The run gives the output in the model's own units. The fitted scale has to be applied
        // for the curve to lie on the data points.
        if (const std::size_t s = problem.scale_of(o))
            for (double& y : v) y *= e.scales[s - 1];
        values[d.outputs[o - 1]] = v;
    }
    curves["outputs"] = values;
    curves["environment"] = run.environment_values();
    return curves;
}

void add_curves(const Problem& problem, std::span<const double> x, const Evaluation& e, json& r) {
    // With at least one data row some experiment is marked below, so per is not empty and reading
    // its first element is valid.
    if (!problem.data_rows()) return;
    std::vector<bool> has(problem.experiments(), false);
    // Several files may belong to one experiment, so an empty file must not clear the mark set by
    // another.
    for (const auto& set : problem.setup().data)
        has[set.experiment] = has[set.experiment] || !set.rows.empty();
    json per = json::object();
    for (std::size_t k = 0; k < has.size(); ++k)
        if (has[k]) per[problem.experiment_name(k)] = curves_of(problem, x, e, k);
    // The first experiment with data at the top level (as a fit of one
    // protocol has it), every one under "experiments".
    const auto first = per.begin();
    // ordered_json keeps the order of insertion, so begin is the experiment with the lowest
    // number. Its environment moves from the curves to the top level of the report, while the
    // entries in per keep their own.
    json top = first.value();
    const json environment = top["environment"];
    top.erase("environment");
    r["curves"] = top;
    r["environment"] = environment;
    if (per.size() > 1 || first.key() != "base") r["experiment_curves"] = per;
}

// Failed points stay in the lists with null cost and delta, so values, cost, delta and status keep
// equal length.
json profile_json(const Profile& pr) {
    json pj;
    pj["name"] = pr.name;
    pj["values"] = pr.values;
    json c = json::array(), dl = json::array();
    for (std::size_t i = 0; i < pr.values.size(); ++i)
        c.push_back(number(pr.cost[i])), dl.push_back(number(pr.delta[i]));
    pj["cost"] = c;
    pj["delta"] = dl;
    pj["status"] = pr.status;
    pj["threshold"] = chi2_95;
    pj["interval_95"] =
        json::array({pr.lower ? json(*pr.lower) : json(nullptr), pr.upper ? json(*pr.upper) : json(nullptr)});
    pj["verdict"] = pr.lower && pr.upper ? "identifiable: the 95 % interval is closed within the bounds"
                                         : "practically non-identifiable: the 95 % interval reaches a bound";
    pj["stable"] = pr.stable;
    pj["evaluations"] = pr.evaluations;
    // A lower cost comes first, because delta and the interval are then measured from a point that
    // is not the minimum, which matters more than an unsettled end.
    std::string note;
    if (pr.lower_cost)
        note = "a profile point found a lower cost than the best start: fit again with more starts";
    else if (!pr.stable)
        note = "an end of interval_95 still moved by 1 % or more at the last refinement: give more "
               "--profile-points";
    else
        note = "each end refined until it moved by under 1 % of the interval; a null end: the profile stays "
               "below the threshold up to that bound";
    pj["note"] = note;
    return pj;
}

// Expects the best start in front of rows and at least one row; make_report checks the latter
// before calling.
json summary_head(const Problem& problem, const std::vector<StartRow>& rows, const Evaluation& e,
                  const Uncertainty& u) {
    const StartRow& best = rows.front();
    const std::size_t m = problem.residuals(), p = problem.size();
    json r;
    r["program"] =
        std::string("vessimor-fit ") + sweep::program_version() + " commit " + sweep::program_commit();
    r["base"] = problem.base().folder.string();
    r["best_start"] = best.id;
    r["status"] = best.status;
    r["cost"] = e.cost;
    r["residuals"] = m;
    r["degrees_of_freedom"] = m > p ? m - p : 0;
    r["sigma"] = u.sigma;
    r["errors"] = problem.all_sd() ? "from the sd of the data and targets"
                                   : "scaled by sqrt(cost / degrees of freedom): some rows give no sd";
    r["condition_number"] = u.condition;
    std::size_t converged = 0, near = 0;
    for (const auto& s : rows) {
        converged += s.outcome.ok;
        // A start counts as having reached the best cost within 0.1 %: for 50, up to 50.05. The
        // floor of 1e-9 keeps the test usable when the best cost is nearly zero.
        near +=
            s.outcome.ok && s.outcome.cost <= best.outcome.cost + std::max(1e-3 * best.outcome.cost, 1e-9);
    }
    r["starts"] = json{{"total", rows.size()}, {"reached_a_minimum", converged}, {"at_the_best_cost", near}};
    if (problem.experiments() > 1) {
        json x = json::array();
        for (std::size_t k = 0; k < problem.experiments(); ++k) x.push_back(problem.experiment_name(k));
        r["experiments"] = x;
    }
    return r;
}

} // namespace

// rows must be ordered with the best start first, since only the front one is examined. If it has
// no successful outcome there is nothing to report on, and a SolverError carries its id and
// status.
nlohmann::ordered_json make_report(const Problem& problem, const std::vector<StartRow>& rows,
                                   const Control& control, const ReportOptions& options) {
    if (rows.empty() || !rows.front().outcome.ok)
        throw SolverError(
            "no start reached a minimum" +
            (rows.empty() ? std::string() : " (start " + rows.front().id + ": " + rows.front().status + ")"));
    const std::vector<double>& x = rows.front().outcome.values;
    // Cost, residuals, scales and Jacobian are all taken from this one linearisation, so the
    // figures of the report agree with one another.
    const Linearisation lin = linearise(problem, x, control);
    const Evaluation& e = lin.at;
    const Uncertainty u = uncertainty(problem, x, lin.jacobian, e.cost);
    json r = summary_head(problem, rows, e, u);
    json list = json::array(), flagged = json::array(), combined = json::array();
    for (std::size_t j = 0; j < problem.size(); ++j) {
        list.push_back(parameter_item(problem, x, u, j));
        // The two lists do not overlap: a name that is not identifiable appears in the first even
        // if it is strongly correlated too.
        if (!u.identifiable[j]) flagged.push_back(problem.setup().params[j].name);
        if (u.identifiable[j] && !u.combination[j].empty())
            combined.push_back(problem.setup().params[j].name);
    }
    r["parameters"] = list;
    r["non_identifiable"] = flagged;
    r["in_combination"] = combined;
    r["identifiability_bounds"] =
        json{{"relative_error", max_relative_error}, {"correlation", max_correlation}};
    r["correlations"] = correlations(problem, u);
    if (!problem.setup().scaled.empty()) {
        const auto se = scale_errors(problem, lin, u.sigma);
        json scales, errors;
        for (std::size_t s = 0; s < problem.setup().scaled.size(); ++s) {
            scales[problem.setup().scaled[s]] = e.scales[s];
            errors[problem.setup().scaled[s]] = number(se[s]);
        }
        r["scales"] = scales;
        r["scale_se"] = errors;
    }
    add_residuals(problem, e, r);
    add_curves(problem, x, e, r);
    // Starts with the evaluations spent on the Jacobian; those of the profile's fits are added if
    // one was asked for.
    std::size_t evaluations = lin.evaluations;
    if (options.profile) {
        const Profile pr = profile(problem, x, e.cost, u.sigma, control, options);
        r["profile"] = profile_json(pr);
        evaluations += pr.evaluations;
    }
    r["evaluations"] = evaluations;
    r["evaluations_note"] = "model evaluations made for this report (the Jacobian at the best values" +
                            std::string(options.profile ? " and the profile's fits" : "") +
                            "), each one run of every experiment's protocol; the starts' own are the "
                            "evaluations column of the starts table";
    return r;
}

// Needs a report with the keys of make_report: r is const, so operator[] cannot insert a missing
// key and must not be given one.
std::string summary_text(const nlohmann::ordered_json& r) {
    std::size_t width = 4;
    for (const auto& p : r["parameters"]) width = std::max(width, p["name"].get<std::string>().size());
    auto pad = [](std::string s, std::size_t w) {
        return s.size() < w ? s + std::string(w - s.size(), ' ') : s;
    };
    auto lpad = [](std::string s, std::size_t w) {
        return s.size() < w ? std::string(w - s.size(), ' ') + s : s;
    };
    // Null stands for an error that could not be determined. Five significant digits, as in
    // 0.012346 for 0.0123456, fit the buffer with room to spare.
    auto g = [](const json& v) {
        if (v.is_null()) return std::string("-");
        char b[32];
        std::snprintf(b, sizeof b, "%.5g", v.get<double>());
        return std::string(b);
    };
    std::string out = pad("name", width) + "  " + lpad("value", 12) + "  " + lpad("s.e.", 10) + "  flag\n";
    for (const auto& p : r["parameters"]) {
        const std::string flag =
            p["identifiable"].get<bool>() ? "ok" : p["identifiability"].get<std::string>();
        out += pad(p["name"].get<std::string>(), width) + "  " + lpad(g(p["value"]), 12) + "  " +
               lpad(g(p["se"]), 10) + "  " + flag + "\n";
    }
    out += "cost " + g(r["cost"]) + " on " + std::to_string(r["residuals"].get<std::size_t>()) +
           " residuals, best start " + r["best_start"].get<std::string>() + "; " +
           std::to_string(r["starts"]["at_the_best_cost"].get<std::size_t>()) + " of " +
           std::to_string(r["starts"]["total"].get<std::size_t>()) + " starts reached it\n";
    return out;
}

void write_text_file(const std::filesystem::path& path, const std::string& text) { write_file(path, text); }

// Writes a description folder in which the given values replace those of the base. A .vals file is
// rebuilt from the base's names and values, so nothing else of its text carries over; other files
// are copied by content.
void write_description_folder(const Description& base, std::span<const Override> values,
                              const std::filesystem::path& folder) {
    namespace fs = std::filesystem;
    // An existing folder is not an error here, and files of the same names in it are written anew.
    std::error_code ec;
    fs::create_directories(folder, ec);
    if (ec) throw InputError(folder.string() + ": cannot be created (" + ec.message() + ")");
    for (const auto& f : base.files) {
        if (f.name.ends_with(".vals")) {
            std::string text;
            std::vector<bool> written(values.size(), false);
            for (std::size_t i = 0; i < base.vals_names.size(); ++i) {
                double v = base.vals_values[i];
                // The loop does not stop at a match, so with a repeated name the last value wins
                // and every match is marked as written.
                for (std::size_t k = 0; k < values.size(); ++k)
                    if (values[k].name == base.vals_names[i]) v = values[k].value, written[k] = true;
                text += base.vals_names[i] + "=" + number_text(v) + "\n";
            }
            // Overrides the base does not list go at the end, so that no given value is lost.
            for (std::size_t k = 0; k < values.size(); ++k)
                if (!written[k]) text += values[k].name + "=" + number_text(values[k].value) + "\n";
            write_text_file(folder / f.name, text);
        } else {
            // Binary mode keeps the platform from translating line ends while reading.
            std::ifstream in(f.path, std::ios::binary);
            if (!in) throw InputError(f.path.string() + ": cannot be read");
            // The extra parentheses around the first argument are needed: without them the line
            // would declare a function instead of a string.
            std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
            write_text_file(folder / f.name, text);
        }
    }
}

} // namespace vess::fit
