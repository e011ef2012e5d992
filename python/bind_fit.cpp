// _vessimor.fit: the fit layer for the Python package (vessimor/fit.py
// builds the tables and the result around it).
#include "bindings.hpp"

#include "fit/problem.hpp"
#include "fit/report.hpp"
#include "fit/starts.hpp"
#include "runtime/error.hpp"

#include <pybind11/stl.h>
#include <pybind11/stl/filesystem.h>

#include <algorithm>
#include <chrono>
#include <optional>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

namespace vess::python {

using namespace pybind11::literals;

namespace {

// An input given as (source, text, path, experiment): read from `path`
// when it is not empty, else parsed from `text` under the name `source`;
// `experiment` names its experiment ("" or "base": the base description).
using Input = std::tuple<std::string, std::string, std::string, std::string>;
// An experiment as (name, folder, values): a folder ("" none) and values
// changed after its own.
using ExperimentInput = std::tuple<std::string, std::string, std::vector<std::pair<std::string, double>>>;

// Turns an experiment's name into its index in `described`, where 0 is the base and k + 1 belongs
// to s.experiments[k]. With experiments "a" and "b", "b" gives 2 and an empty name gives 0. An
// unknown name is an InputError that cites `source`, so the user sees which input asked for it.
std::size_t experiment_index(const vess::fit::Setup& s, const std::string& name, const std::string& source) {
    if (name.empty() || name == "base") return 0;
    for (std::size_t k = 0; k < s.experiments.size(); ++k)
        if (s.experiments[k].name == name) return k + 1;
    throw vess::InputError(source + ": no experiment " + vess::quote_input(name) +
                           " (name it in experiments=)");
}

} // namespace

void bind_fit(py::module_& m) {
    m.def(
        "fit",
        [](const vess::Description& base, const std::vector<ExperimentInput>& experiments,
           const std::vector<Input>& data, const std::vector<Input>& targets,
           const std::vector<std::string>& params, const std::vector<std::string>& scaled, std::size_t starts,
           std::uint64_t seed, double reltol, double abstol, double maxstep, std::size_t threads,
           std::size_t max_iterations, double function_tolerance, double parameter_tolerance,
           double difference_step, std::optional<std::string> profile, std::size_t profile_points,
           py::object progress) {
            // What the call returns is declared outside the block below, so that it outlives the
            // block and is turned into Python objects once the interpreter lock is held again.
            vess::sweep::Table results, starts_table;
            std::string report;
            vess::Description best;
            // Takes over a Python object, so it is built before the lock is released and destroyed
            // after the block has taken it back.
            PyProgress reporter(std::move(progress));
            {
                // The lock stays released for the whole fit, so nothing in this block may touch a
                // Python object directly; the arguments are already C++ values. If something
                // throws, the guard takes the lock back while the stack unwinds, before pybind11
                // translates the exception.
                py::gil_scoped_release release;
                vess::fit::Setup s;
                // Kept in step with s.experiments: the base first, then one description for each
                // experiment in the order given. experiment_index relies on this offset of one.
                std::vector<vess::Description> described{base};
                for (const auto& [name, folder, values] : experiments) {
                    vess::fit::Experiment x;
                    x.name = name;
                    if (!folder.empty()) x.folder = folder;
                    for (const auto& [key, value] : values) x.overrides.push_back({key, value});
                    // Compares with the experiments accepted so far. A second one of the same name
                    // could never be reached, since experiment_index stops at the first match.
                    for (const auto& y : s.experiments)
                        if (y.name == name)
                            throw vess::InputError("experiments: " + vess::quote_input(name) +
                                                   " given twice");
                    // These two names are what experiment_index maps to 0, so an experiment that
                    // bore one would be shadowed by the base.
                    if (name.empty() || name == "base")
                        throw vess::InputError("experiments: " + vess::quote_input(name) +
                                               " names the base description itself");
                    // The description is made before `x` is moved into the setup, because the move
                    // may leave its name and overrides empty.
                    described.push_back(vess::fit::experiment_description(base, x));
                    s.experiments.push_back(std::move(x));
                }
                for (const auto& [source, text, path, experiment] : data) {
                    const std::size_t k = experiment_index(s, experiment, source);
                    // A path wins over the text when both are given. Either way the data are read
                    // against the description of their own experiment, not the base.
                    s.data.push_back(path.empty() ? vess::fit::parse_data(text, source, described[k])
                                                  : vess::fit::read_data(path, described[k]));
                    // The reader is given a description but not its index, so the link to the
                    // experiment is made here, on the entry just added.
                    s.data.back().experiment = k;
                }
                for (const auto& [source, text, path, experiment] : targets) {
                    const std::size_t k = experiment_index(s, experiment, source);
                    auto t = path.empty() ? vess::fit::parse_targets(text, source, described[k])
                                          : vess::fit::read_targets(path, described[k]);
                    // One input can hold several targets, and each must carry the index of its
                    // experiment before it joins the common list.
                    for (auto& x : t) x.experiment = k;
                    s.targets.insert(s.targets.end(), t.begin(), t.end());
                }
                // The parameters are parsed against the base alone, then checked against every
                // description, so this has to come after the loop that fills `described`.
                s.params = vess::fit::parse_params(params, base);
                vess::fit::check_fitted_values(s.params, described);
                s.scaled = scaled;
                s.run = {reltol, abstol, maxstep};
                // The setup is moved into the problem, so `s` must not be read after this line;
                // problem.setup() is the way to it from here on.
                const vess::fit::Problem problem(base, std::move(s));
                // Checked before the fit starts, so that a mistyped name fails at once and not
                // after all the starts have run.
                if (profile) {
                    const auto& ps = problem.setup().params;
                    if (std::none_of(ps.begin(), ps.end(),
                                     [&](const vess::fit::Param& p) { return p.name == *profile; }))
                        throw vess::InputError("profile: " + vess::quote_input(*profile) +
                                               " is not one of the fitted names");
                }
                vess::fit::Control control;
                control.max_iterations = max_iterations;
                control.function_tolerance = function_tolerance;
                control.parameter_tolerance = parameter_tolerance;
                control.difference_step = difference_step;
                // Zero threads means one for each hardware thread. hardware_concurrency may itself
                // return 0 when the number is unknown, hence the lower bound of 1.
                control.threads = threads ? threads : std::max(1u, std::thread::hardware_concurrency());
                vess::fit::StartsOptions so;
                so.starts = starts;
                so.seed = seed;
                so.threads = threads;
                vess::sweep::MemoryTable sink;
                // The starts are written as rows to an in-memory table. That table is then read
                // back and sorted, so the results, the report and the best description all derive
                // from the same rows.
                vess::fit::run_starts(problem, control, so, sink, &reporter);
                starts_table = sink.table();
                const auto rows = vess::fit::best_first(vess::fit::read_start_rows(starts_table, problem));
                results = vess::fit::results_table(rows, problem, starts_table.comments);
                vess::fit::ReportOptions ro;
                ro.profile = profile;
                ro.profile_points = profile_points;
                report = vess::fit::make_report(problem, rows, control, ro).dump();
                // Relies on best_first having put the best row in front. Its values become
                // overrides on the base, which gives a description that can be run as it is.
                best = vess::fit::with_values(base, problem.overrides(rows.front().outcome.values));
            }
            // table_object makes Python objects, so these calls have to stay outside the block
            // that released the lock.
            return py::make_tuple(table_object(results), report, std::move(best), table_object(starts_table));
        },
        "base"_a, "experiments"_a, "data"_a, "targets"_a, "params"_a, "scaled"_a, "starts"_a, "seed"_a,
        "reltol"_a, "abstol"_a, "maxstep"_a, "threads"_a, "max_iterations"_a, "function_tolerance"_a,
        "parameter_tolerance"_a, "difference_step"_a, "profile"_a, "profile_points"_a,
        "progress"_a = py::none());

    // The pairs become overrides in the order given, with no check for repeated names at this
    // point.
    m.def(
        "write_description_folder",
        [](const vess::Description& base, const std::vector<std::pair<std::string, double>>& values,
           const std::filesystem::path& folder) {
            std::vector<vess::Override> o;
            for (const auto& [name, value] : values) o.push_back({name, value});
            py::gil_scoped_release release;
            vess::fit::write_description_folder(base, o, folder);
        },
        "base"_a, "values"_a, "folder"_a);

    // Reads the defaults from the C++ side, the solver options from fit_run_options and the rest
    // from a default-made Control, so that Python need not keep a second copy that could drift.
    m.def("fit_run_options", [] {
        const auto o = vess::fit::fit_run_options();
        const vess::fit::Control c;
        return py::dict("reltol"_a = o.reltol, "abstol"_a = o.abstol, "maxstep"_a = o.maxstep,
                        "max_iterations"_a = c.max_iterations, "function_tolerance"_a = c.function_tolerance,
                        "parameter_tolerance"_a = c.parameter_tolerance);
    });
}

} // namespace vess::python
