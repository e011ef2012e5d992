// _vessimor.bifurcation: the branches vessimor-bifurcation computes, as its
// table (vessimor/bifurcation.py builds the DataFrame).
#include "bindings.hpp"

#include "sweep/bifurcation.hpp"

#include <pybind11/stl.h>

#include <optional>
#include <string>
#include <vector>

namespace vess::python {

using namespace pybind11::literals;

void bind_orbit(py::module_& m) {
    // Copies its arguments into one request, computes the branches without the interpreter lock,
    // and returns the table together with a list that tells how each branch ended.
    m.def(
        "bifurcation",
        [](const Description& base, const std::string& diagram, const std::string& parameter,
           const std::string& range, double level, const std::string& start, std::size_t points,
           const std::vector<std::string>& outputs, double reltol, double abstol, const std::string& periods,
           const std::vector<double>& levels, std::optional<double> photoperiod, std::size_t cycles,
           double tolerance, const std::string& tongue) {
            sweep::DiagramRequest r;
            // The match is exact, so "Cycles" is refused. An unknown word raises InputError before
            // any computing is done.
            if (diagram == "equilibria")
                r.diagram = sweep::Diagram::equilibria;
            else if (diagram == "cycles")
                r.diagram = sweep::Diagram::cycles;
            else if (diagram == "entrainment")
                r.diagram = sweep::Diagram::entrainment;
            else
                throw InputError("kind: expected equilibria, cycles or entrainment, found " +
                                 quote_input(diagram));
            r.parameter = parameter;
            r.range = range;
            r.level = level;
            r.start = start;
            r.points = points;
            r.outputs = outputs;
            r.reltol = reltol;
            r.abstol = abstol;
            r.periods = periods;
            r.levels = levels;
            // The optional is passed on as it is, so a None from Python stays distinct from a
            // fraction of 0.
            r.light_fraction = photoperiod;
            r.cycles = cycles;
            r.tolerance = tolerance;
            r.tongue = tongue;
            // Declared outside the block so that it survives it; the lists and tables below are
            // made from it with the lock held.
            sweep::DiagramResult result;
            {
                py::gil_scoped_release release;
                result = sweep::compute_diagram(base, r);
            }
            // One dict for each branch, in the order of result.branches. `points` is the number of
            // points on the branch, not the points themselves.
            py::list statuses;
            for (const auto& b : result.branches)
                statuses.append(py::dict("kind"_a = orbit::kind_name(b.kind), "parameter"_a = b.parameter,
                                         "second_parameter"_a = b.second_parameter,
                                         "status"_a = orbit::status_name(b.status), "message"_a = b.message,
                                         "points"_a = b.points.size()));
            // The table is built from the request as well as the result, so `r` must still hold
            // what the computation was given.
            return py::make_tuple(table_object(sweep::diagram_table(base, r, result)), statuses);
        },
        "base"_a, "diagram"_a, "parameter"_a, "range"_a, "level"_a, "start"_a, "points"_a, "outputs"_a,
        "reltol"_a, "abstol"_a, "periods"_a, "levels"_a, "photoperiod"_a, "cycles"_a, "tolerance"_a,
        "tongue"_a = "curves");
}

} // namespace vess::python
