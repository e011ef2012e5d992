#pragma once
// vessimor-bifurcation: branches of equilibria, cycles and forced orbits
// of a description, continued in one parameter (or the entrainment edges
// over light levels), as tables. The computations are here for the
// program and for the Python module alike.
#include "orbit/branch.hpp"
#include "orbit/system.hpp"
#include "sweep/table.hpp"

#include <CLI/CLI.hpp>

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace vess::sweep {

enum class Diagram { equilibria, cycles, entrainment };
const char* diagram_name(Diagram diagram);

struct DiagramRequest {
    Diagram diagram = Diagram::equilibria;
    // The continued parameter (equilibria, cycles): a .prm name or
    // light_level.
    std::string parameter;
    // The range: numbers, or "*F" for F times the base value; the branch
    // starts at the base value and is followed both ways inside it.
    std::string range = "*0.5:*2";
    double level = 0.0;                  // constant light level (equilibria, cycles)
    std::string start = "run";           // cycles: "run" (a converged run) or "hopf"
    std::size_t points = 200;            // at most, on each side of the start
    std::vector<std::string> outputs;    // reported outputs; empty: the recorded ones
    double reltol = 1e-7, abstol = 1e-9; // the flows'; at 1e-9 and below also the variational columns'
    // entrainment: the range of cycle periods T (hours, or *F of the
    // base's T), the light levels, the fraction of light, n of n:m.
    std::string periods = "16:32";
    std::vector<double> levels;           // empty: the base's light level
    std::optional<double> light_fraction; // unset: the base's
    std::size_t cycles = 1;
    // m of n:m: the start kept is a stable fixed point with m rhythm cycles
    // over the n light cycles (m sharing no factor with n); 0 takes the
    // first stable one whose m shares no factor with n.
    std::size_t rhythm_cycles = 0;
    double tolerance = 1e-3; // hours, the edges in T
    // Several levels: "curves" continues each edge as a curve in (T,
    // level) from its located point at one level; "levels" locates the
    // edges at each level afresh.
    std::string tongue = "curves";
};

struct DiagramResult {
    std::vector<orbit::Branch> branches;
    std::vector<std::string> notes; // provenance lines of the computation
};

// A line of progress: called after every point of every branch.
using DiagramProgress =
    std::function<void(std::size_t branch, const orbit::BranchPoint& point, std::size_t points)>;

// The description (with overrides applied) as the request asks.
DiagramResult compute_diagram(const Description& base, const DiagramRequest& request,
                              const DiagramProgress& progress = {});

// The table of the branches: columns branch, kind, label, the parameter,
// the second parameter (tongues), stable, period_h, max_multiplier, then
// OUTPUT_min and OUTPUT_max per reported output; provenance first.
Table diagram_table(const Description& base, const DiagramRequest& request, const DiagramResult& result);

// Adds equilibria, cycles and entrainment to `app`.
void add_bifurcation_commands(CLI::App& app);
int bifurcation_main(int argc, char** argv);

} // namespace vess::sweep
