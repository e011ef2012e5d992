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

} // namespace vess::orbit
