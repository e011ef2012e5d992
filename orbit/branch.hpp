#pragma once
// Branches of solutions as continuation traces them: points with their
// stability and figures, special points labelled at their located values,
// and how the branch ended.
#include "orbit/system.hpp"

#include <atomic>
#include <complex>
#include <cstddef>
#include <functional>
#include <limits>
#include <optional>
#include <string>
#include <vector>

namespace vess::orbit {

enum class Kind { equilibrium, cycle, forced };
const char* kind_name(Kind kind); // "equilibrium", "cycle", "forced"

// HB Hopf point, LP fold (of equilibria, cycles or forced orbits), PD
// period doubling, NS torus (Neimark-Sacker), BP branch point, EP the
// branch's first and last points. On curves of folds or torus points in two
// parameters: R1 (a double multiplier +1, where a torus curve ends on a
// fold curve), R2 (a pair at -1), LPPD (a fold with a multiplier -1), LPNS
// (a fold with a pair on the unit circle).
enum class Label { none, EP, HB, LP, PD, NS, BP, R1, R2, LPPD, LPNS };
const char* label_name(Label label); // "", "EP", "HB", ...

inline constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

struct BranchPoint {
    double parameter = kNaN;
    double second = kNaN; // the second parameter of a two-parameter curve
    Kind kind = Kind::equilibrium;
    bool stable = false;
    double period = kNaN; // hours: the cycle's period, the forcing's n T; NaN for an equilibrium
    // Per reported output (Branch::outputs): its minimum and maximum over
    // the orbit (both the value for an equilibrium).
    std::vector<double> output_min, output_max;
    // The largest modulus of the nontrivial Floquet multipliers (cycles),
    // of the map's multipliers (forced orbits); for an equilibrium the
    // largest real part of its eigenvalues.
    double max_multiplier = kNaN;
    // All eigenvalues (equilibria) or multipliers (orbits), largest modulus
    // or real part first.
    std::vector<std::complex<double>> multipliers;
    Vec state; // the equilibrium, or the orbit's state at phase 0
    Label label = Label::none;
    // At HB: the pair's frequency (rad/h); at LP/PD/NS: the multiplier that crossed.
    std::complex<double> critical = {kNaN, kNaN};
};

enum class Status {
    completed,      // reached an end of the range or the point budget
    closed,         // came back to its first point (a closed curve)
    not_converging, // Newton failed at the smallest step: the points so far are kept
    cancelled,
};
const char* status_name(Status status);

struct Branch {
    Kind kind = Kind::equilibrium;
    std::string parameter;            // the continued parameter's name
    std::string second_parameter;     // empty for one-parameter branches
    std::vector<std::string> outputs; // names of the reported outputs
    std::vector<BranchPoint> points;  // in order along the branch, special points among them
    Status status = Status::completed;
    std::string message; // why it ended, in words
    // The special points (HB, LP, PD, NS, BP) among the points.
    std::vector<BranchPoint> special() const;
};

// Called after every point; returning false cancels nothing (use the flag).
using Progress = std::function<void(const BranchPoint& point, std::size_t points_so_far)>;

struct ContinuationOptions {
    std::string parameter;                                 // a name of System::parameter_names()
    double min = -std::numeric_limits<double>::infinity(); // the range the branch stays in
    double max = std::numeric_limits<double>::infinity();
    int direction = +1; // start towards larger (+1) or smaller (-1) values
    double ds = 0.02;   // first arclength step (in the unknowns' norm)
    double ds_min = 1e-7;
    double ds_max = 0.5;
    std::size_t max_points = 200;
    double newton_tolerance = 1e-9; // on the residual, relative to the unknowns
    double locate_tolerance = 1e-8; // relative, in the parameter, for special points
    bool locate = true;             // detect and locate special points
    // 1-based outputs whose min/max are reported; empty: the system's
    // selected outputs (ModelSystem) or every output.
    std::vector<std::size_t> outputs;
    double reltol = 1e-9; // the flows' tolerances (cycles and forced orbits)
    double abstol = 1e-11;
    // The variational columns in the flows' error test (off: they follow
    // the state's steps, about half the cost, enough for Newton's matrix and
    // multipliers to a few digits less than the tolerance).
    bool error_control = true;
    // The variational flows' relative tolerance (the absolute one scaled
    // alike); 0: reltol. Looser than reltol, Newton's matrix and the
    // multipliers cost less while G, and so the points, keep reltol.
    double jacobian_reltol = 0;
    Progress progress;
    const std::atomic<bool>* cancel = nullptr;
};

} // namespace vess::orbit
