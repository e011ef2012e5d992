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
constexpr double chi2_95 = 3.841458820694124; // one degree of freedom

nlohmann::ordered_json number(double v) {
    if (!std::isfinite(v)) return nullptr;
    return v;
}

} // namespace

Uncertainty uncertainty(const Problem& problem, std::span<const double> x, const Eigen::MatrixXd& jacobian,
                        double cost) {
    const auto& params = problem.setup().params;
    const std::size_t p = params.size(), m = problem.residuals();
    Uncertainty u;
    u.sigma = problem.all_sd() || m <= p ? 1.0 : std::sqrt(cost / static_cast<double>(m - p));
    // Columns in dimensionless coordinates.
    Eigen::MatrixXd J = jacobian;
    for (std::size_t j = 0; j < p; ++j)
        if (!params[j].log) J.col(j) *= params[j].hi - params[j].lo;
    Eigen::JacobiSVD<Eigen::MatrixXd> svd(J, Eigen::ComputeThinV);
    const Eigen::VectorXd s = svd.singularValues();
    const Eigen::MatrixXd V = svd.matrixV();
    const double smax = s.size() ? s(0) : 0.0;
    const double smin = s.size() ? s(s.size() - 1) : 0.0;
    u.condition = smin > 0 ? smax / smin : std::numeric_limits<double>::infinity();
    std::vector<bool> undetermined(p, false);
    for (std::size_t i = 0; i < p; ++i) undetermined[i] = !(s(i) > 1e-8 * smax) || u.sigma / s(i) > 1.0;
    u.identifiable.assign(p, true);
    u.partners.assign(p, {});
    for (std::size_t i = 0; i < p; ++i) {
        if (!undetermined[i]) continue;
        std::vector<std::size_t> members;
        for (std::size_t j = 0; j < p; ++j)
            if (V(j, i) * V(j, i) > 0.1) members.push_back(j);
        for (std::size_t j : members) {
            u.identifiable[j] = false;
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
    u.se.assign(p, nan);
    u.se_log.assign(p, nan);
    u.correlation.assign(p, std::vector<double>(p, nan));
    for (std::size_t j = 0; j < p; ++j) {
        if (!u.identifiable[j]) continue;
        const double w = std::sqrt(C(j, j));
        if (params[j].log) {
            u.se_log[j] = w;
            u.se[j] = x[j] * w;
        } else
            u.se[j] = w * (params[j].hi - params[j].lo);
    }
    for (std::size_t j = 0; j < p; ++j)
        for (std::size_t k = 0; k < p; ++k)
            if (u.identifiable[j] && u.identifiable[k])
                u.correlation[j][k] = j == k ? 1.0 : C(j, k) / std::sqrt(C(j, j) * C(k, k));
    return u;
}

Profile profile(const Problem& problem, std::span<const double> best, double best_cost, double sigma,
                const Control& control, const ReportOptions& options) {
    const auto& params = problem.setup().params;
    Profile pr;
    pr.name = *options.profile;
    const auto it =
        std::find_if(params.begin(), params.end(), [&](const Param& p) { return p.name == pr.name; });
    if (it == params.end()) throw InputError("--profile: " + quote_input(pr.name) + " is not a fitted name");
    const std::size_t j = static_cast<std::size_t>(it - params.begin());
    const std::size_t n = std::max<std::size_t>(options.profile_points, 2);
    const double ulo = problem.to_u(j, it->lo), uhi = problem.to_u(j, it->hi);
    for (std::size_t i = 0; i < n; ++i)
        pr.values.push_back(
            problem.to_x(j, ulo + (uhi - ulo) * static_cast<double>(i) / static_cast<double>(n - 1)));
    pr.values.push_back(best[j]);
    std::sort(pr.values.begin(), pr.values.end());
    pr.values.erase(std::unique(pr.values.begin(), pr.values.end()), pr.values.end());
    std::vector<bool> free(params.size(), true);
    free[j] = false;
    const std::size_t points = pr.values.size();
    pr.cost.assign(points, nan);
    pr.delta.assign(points, nan);
    pr.status.assign(points, "");
    Control inner = control;
    const std::size_t threads = std::max<std::size_t>(1, control.threads);
    inner.threads = std::max<std::size_t>(1, threads / std::min(threads, points));
    parallel_for(points, std::min(threads, points), [&](std::size_t i) {
        std::vector<double> start(best.begin(), best.end());
        start[j] = pr.values[i];
        const Outcome o = fit_from(problem, start, inner, free);
        pr.status[i] = o.status;
        if (o.ok) {
            pr.cost[i] = o.cost;
            pr.delta[i] = (o.cost - best_cost) / (sigma * sigma);
        }
    });
    // The 95 % interval: where the profile crosses chi2_95 on either side
    // of its lowest point, linearly between grid points.
    std::size_t low = 0;
    for (std::size_t i = 0; i < points; ++i)
        if (std::isfinite(pr.delta[i]) && (!std::isfinite(pr.delta[low]) || pr.delta[i] < pr.delta[low]))
            low = i;
    for (double d : pr.delta)
        if (std::isfinite(d) && d < -1e-6 * std::max(1.0, best_cost / (sigma * sigma))) pr.lower_cost = true;
    auto crossing = [&](std::size_t a, std::size_t b) {
        const double ua = problem.to_u(j, pr.values[a]), ub = problem.to_u(j, pr.values[b]);
        const double f = (chi2_95 - pr.delta[a]) / (pr.delta[b] - pr.delta[a]);
        return problem.to_x(j, ua + f * (ub - ua));
    };
    for (std::size_t i = low; i-- > 0;) {
        if (!std::isfinite(pr.delta[i])) break;
        if (pr.delta[i] > chi2_95) {
            pr.lower = crossing(i + 1, i);
            break;
        }
    }
    for (std::size_t i = low + 1; i < points; ++i) {
        if (!std::isfinite(pr.delta[i])) break;
        if (pr.delta[i] > chi2_95) {
            pr.upper = crossing(i - 1, i);
            break;
        }
    }
    return pr;
}

nlohmann::ordered_json make_report(const Problem& problem, const std::vector<StartRow>& rows,
                                   const Control& control, const ReportOptions& options) {
    using json = nlohmann::ordered_json;
    if (rows.empty() || !rows.front().outcome.ok)
        throw SolverError(
            "no start reached a minimum" +
            (rows.empty() ? std::string() : " (start " + rows.front().id + ": " + rows.front().status + ")"));
    const StartRow& best = rows.front();
    const auto& params = problem.setup().params;
    const std::vector<double>& x = best.outcome.values;
    const Linearisation lin = linearise(problem, x, control);
    const Evaluation& e = lin.at;
    const Uncertainty u = uncertainty(problem, x, lin.jacobian, e.cost);
    const std::size_t m = problem.residuals(), p = params.size();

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
    r["condition_number"] = number(u.condition);
    std::size_t converged = 0, near = 0;
    for (const auto& s : rows) {
        converged += s.outcome.ok;
        near +=
            s.outcome.ok && s.outcome.cost <= best.outcome.cost + std::max(1e-3 * best.outcome.cost, 1e-9);
    }
    r["starts"] = json{{"total", rows.size()}, {"reached_a_minimum", converged}, {"at_the_best_cost", near}};

    json list = json::array();
    json flagged = json::array();
    for (std::size_t j = 0; j < p; ++j) {
        const Param& q = params[j];
        json item;
        item["name"] = q.name;
        item["value"] = x[j];
        item["se"] = number(u.se[j]);
        if (q.log) item["se_log"] = number(u.se_log[j]);
        item["lower"] = q.lo;
        item["upper"] = q.hi;
        item["space"] = q.log ? "log" : "linear";
        item["base"] = q.base;
        const double uj = problem.to_u(j, x[j]), span = problem.to_u(j, q.hi) - problem.to_u(j, q.lo);
        std::string at_bound;
        if (uj - problem.to_u(j, q.lo) <= 1e-6 * span) at_bound = "lower";
        if (problem.to_u(j, q.hi) - uj <= 1e-6 * span) at_bound = "upper";
        item["at_bound"] = at_bound.empty() ? json(nullptr) : json(at_bound);
        item["identifiable"] = u.identifiable[j];
        if (!u.identifiable[j]) {
            flagged.push_back(q.name);
            item["note"] = u.partners[j].empty() ? "the data barely depend on it: not determined"
                                                 : "determined only in a combination with " + [&] {
                                                       std::string s;
                                                       for (const auto& n : u.partners[j])
                                                           s += (s.empty() ? "" : ", ") + n;
                                                       return s;
                                                   }();
        } else if (!at_bound.empty())
            item["note"] = "at its " + at_bound + " bound: the standard error assumes it free";
        list.push_back(item);
    }
    r["parameters"] = list;
    r["non_identifiable"] = flagged;
    json corr = json::array();
    for (std::size_t j = 0; j < p; ++j) {
        json row = json::array();
        for (std::size_t k = 0; k < p; ++k) row.push_back(number(u.correlation[j][k]));
        corr.push_back(row);
    }
    r["correlations"] = corr;
    if (!problem.setup().scaled.empty()) {
        json scales;
        for (std::size_t s = 0; s < problem.setup().scaled.size(); ++s)
            scales[problem.setup().scaled[s]] = e.scales[s];
        r["scales"] = scales;
    }

    const Description& d = problem.base();
    json data = json::array();
    std::size_t k = 0;
    for (const auto& set : problem.setup().data) {
        json f;
        f["file"] = set.source;
        double cost = 0;
        json points = json::array();
        for (const auto& row : set.rows) {
            cost += e.residuals[k] * e.residuals[k];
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

    // The best fit's time courses of the data's outputs, for plotting.
    if (problem.data_rows()) {
        const RunResult run = problem.run_at(x);
        std::vector<std::size_t> outputs;
        for (const auto& set : problem.setup().data)
            for (const auto& row : set.rows)
                if (std::find(outputs.begin(), outputs.end(), row.output) == outputs.end())
                    outputs.push_back(row.output);
        const double t0 = run.time().front(), t1 = run.time().back();
        const double every = std::min(0.25, (t1 - t0) / 2000.0);
        std::vector<double> grid;
        for (double t = t0; t <= t1 + 1e-9; t = t0 + every * static_cast<double>(grid.size()))
            grid.push_back(std::min(t, t1));
        json curves;
        curves["time_h"] = grid;
        curves["light"] = analysis::interpolate(run.time(), run.light(), grid);
        json values;
        for (std::size_t o : outputs) {
            auto v = analysis::interpolate(run.time(), run.output(o), grid);
            const auto sc =
                std::find(problem.setup().scaled.begin(), problem.setup().scaled.end(), d.outputs[o - 1]);
            if (sc != problem.setup().scaled.end()) {
                const double c = e.scales[static_cast<std::size_t>(sc - problem.setup().scaled.begin())];
                for (double& y : v) y *= c;
            }
            values[d.outputs[o - 1]] = v;
        }
        curves["outputs"] = values;
        r["curves"] = curves;
        r["environment"] = run.environment_values();
    }

    if (options.profile) {
        const Profile pr = profile(problem, x, e.cost, u.sigma, control, options);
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
        pj["interval_95"] = json::array(
            {pr.lower ? json(*pr.lower) : json(nullptr), pr.upper ? json(*pr.upper) : json(nullptr)});
        pj["note"] =
            pr.lower_cost
                ? "a profile point found a lower cost than the best start: fit again with more starts"
                : std::string(
                      "a null end of interval_95: the profile stays below the threshold up to that bound");
        r["profile"] = pj;
    }
    r["evaluations"] = lin.evaluations;
    return r;
}

void write_text_file(const std::filesystem::path& path, const std::string& text) { write_file(path, text); }

void write_description_folder(const Description& base, std::span<const Override> values,
                              const std::filesystem::path& folder) {
    namespace fs = std::filesystem;
    std::error_code ec;
    fs::create_directories(folder, ec);
    if (ec) throw InputError(folder.string() + ": cannot be created (" + ec.message() + ")");
    for (const auto& f : base.files) {
        if (f.name.ends_with(".vals")) {
            std::string text;
            std::vector<bool> written(values.size(), false);
            for (std::size_t i = 0; i < base.vals_names.size(); ++i) {
                double v = base.vals_values[i];
                for (std::size_t k = 0; k < values.size(); ++k)
                    if (values[k].name == base.vals_names[i]) v = values[k].value, written[k] = true;
                text += base.vals_names[i] + "=" + number_text(v) + "\n";
            }
            for (std::size_t k = 0; k < values.size(); ++k)
                if (!written[k]) text += values[k].name + "=" + number_text(values[k].value) + "\n";
            write_text_file(folder / f.name, text);
        } else {
            std::ifstream in(f.path, std::ios::binary);
            if (!in) throw InputError(f.path.string() + ": cannot be read");
            std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
            write_text_file(folder / f.name, text);
        }
    }
}

} // namespace vess::fit
