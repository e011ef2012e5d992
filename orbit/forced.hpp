#pragma once
// Orbits forced by the light/dark cycle: fixed points of the map over n
// cycles, their multipliers and the phase of entrainment; continuation in
// the cycle's period or level; the edges of the n:m range and the tongue.
#include "orbit/branch.hpp"

namespace vess::orbit {

struct ForcedOptions {
    std::size_t cycles = 1; // n: the map over n light cycles
    double reltol = 1e-10;
    double abstol = 1e-12;
    bool error_control = true;  // the variational columns in the flows' error test
    double jacobian_reltol = 0; // the variational flows' (0: reltol), as ContinuationOptions'
    double tolerance = 1e-9;
    std::size_t max_iterations = 30;
    std::vector<std::size_t> outputs; // 1-based outputs for min/max and the phase
    std::size_t phase_output = 0;     // 1-based output whose peak time gives the phase; 0: the first reported
    bool keep_trajectory = true;
    const std::atomic<bool>* cancel = nullptr;
};

struct ForcedOrbit {
    double period = kNaN;          // the light cycle's T
    std::size_t cycles = 1;        // n
    std::size_t rhythm_cycles = 0; // m: the phase output's peaks over the n cycles
    Vec state;                     // the fixed point, at lights-on
    Mat monodromy;                 // ∂P^n/∂x
    Mat parameter_sensitivity;     // ∂P^n/∂p for the asked parameters (see forced_sensitivity)
    std::vector<std::complex<double>> multipliers; // largest modulus first
    double max_multiplier = kNaN;
    bool stable = false;
    double phase = kNaN; // hours after lights-on of the phase output's (highest) peak in the first cycle
    std::vector<std::size_t> outputs;
    std::vector<double> output_min, output_max;
    std::vector<double> time;
    std::vector<Vec> states;
    std::size_t iterations = 0;
};

// Newton on P^n(x) = x in the system's light (which must cycle) from `guess`.
ForcedOrbit find_forced_orbit(System& system, const Vec& guess, const ForcedOptions& options = {});

// ∂P^n/∂p at a fixed point for the given parameters (0-based), through the
// flow's parameter sensitivities.
Mat forced_sensitivity(System& system, const ForcedOrbit& orbit, const std::vector<std::size_t>& parameters,
                       const ForcedOptions& options = {});

// Continues a fixed point in the cycle's period (the light fraction kept)
// or its level; LP (fixed points meeting), PD, NS and BP (a multiplier
// through +1 where branches of fixed points cross) labelled and located.
Branch continue_forced(System& system, const ForcedOrbit& start, const ContinuationOptions& options,
                       const ForcedOptions& forced = {});

struct EntrainmentEdges {
    std::optional<double> lower, upper;                       // the period T at each edge, hours
    Label lower_kind = Label::none, upper_kind = Label::none; // LP or NS
    Branch branch;                                            // the continuation that found them
};

// The edges of the n:m range in T at the current level: the fixed point
// continued both ways from the orbit at the current T until it folds or
// its largest multiplier modulus reaches 1; located to `tolerance` hours.
EntrainmentEdges entrainment_edges(System& system, const ForcedOrbit& start, double t_min, double t_max,
                                   double tolerance = 1e-3, const ForcedOptions& forced = {},
                                   const ContinuationOptions& options = {});

// The n:m tongue: the edges followed over light levels (each level's
// edges from the last's), as two branches (lower and upper edge) with the
// level as the second parameter.
struct Tongue {
    Branch lower, upper;
};
Tongue entrainment_tongue(System& system, const ForcedOrbit& start, const std::vector<double>& levels,
                          double t_min, double t_max, double tolerance = 1e-3,
                          const ForcedOptions& forced = {}, const ContinuationOptions& options = {});

// A curve of edges in two parameters, (T, level): the fold (LP) or the
// torus point (NS) of the fixed point of the map over n cycles, continued
// by pseudo-arclength from a located edge (`edge`: its T, its state, its
// label; at the system's level) in the level, stepping in its logarithm,
// inside [level_min, level_max], towards larger levels first when
// `direction` > 0; the light fraction is held.
// The fold: Newton on [P^n(x) - x; g] in (x, T, log level), g the last
// entry of the solution of the bordered system [M - I, b; c', 0] [v; g] =
// [0; 1] (zero exactly where M - I is singular), its gradient -w'(dM)v
// from the left and right vectors and differences of M. The torus point:
// the fixed point solved at each (T, level), the critical pair's |mu|^2 - 1
// the curve's one equation in (T, log level).
// The points carry T as `parameter` and the level as `second`; each is
// labelled with the curve's kind. A torus curve stops (its message says
// where) as its pair nears the real axis (+1: it ends on a fold curve; -1:
// on a flip curve) or another multiplier leaves the unit circle; on a fold
// curve the points where another multiplier reaches the unit circle are
// located and labelled (R1 at +1, where a torus curve ends on it; LPPD at
// -1; LPNS a pair).
Branch continue_edge(System& system, const BranchPoint& edge, double level_min, double level_max,
                     int direction, const ForcedOptions& forced = {},
                     const ContinuationOptions& options = {});

// The edge curve's point at one level, Newton with the level held from the
// curve's nearest points; nullopt outside the curve's levels.
std::optional<BranchPoint> edge_at_level(System& system, const Branch& curve, double level,
                                         const ForcedOptions& forced = {},
                                         const ContinuationOptions& options = {});

// The n:m tongue by continuing its edges as curves in (T, level): the
// edges located at the start's level (its T inside (t_min, t_max)), each
// continued both ways over [min(levels), max(levels)]; where a torus curve
// ends on a fold curve, the edges beyond are located afresh at the last of
// `levels` (from a run of 40 cycles there) and that curve is followed back
// to where the first ended. Each edge's points at `levels` are solved
// exactly and put among the curve's; the branches' messages say where a
// curve ended on another.
// `sides` picks the edges to follow (each on a System of its own, the two
// can run side by side).
struct TongueSides {
    bool lower = true, upper = true;
};
Tongue edge_curves(System& system, const ForcedOrbit& start, const std::vector<double>& levels, double t_min,
                   double t_max, double tolerance = 1e-3, const ForcedOptions& forced = {},
                   const ContinuationOptions& options = {}, TongueSides sides = {});

} // namespace vess::orbit
