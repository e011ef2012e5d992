#pragma once
// The model with a description's values as SBML Level 3 Version 2, for
// other modelling tools: the states as species of one compartment with
// their initial values, the parameters and the schedule's values as
// parameters (named by their .prm descriptions, also kept as notes), each
// rate term as a parameter set by an assignment rule, the equations as
// rate rules over those terms, the light level `ld` as a piecewise
// function of time (pulse, final darkness, constant phase, then the
// light/dark cycle, its position in the cycle taken with floor), a
// perturbed parameter through a piecewise window, and the recorded outputs
// as assignment rules. Time is in hours.
//
// Built only with libSBML (VESSIMOR_SBML).
#include "driver/api.hpp"

#include <filesystem>
#include <string>

namespace vess {

// The SBML document as text.
std::string sbml_document(const Description& description);

// Writes it to `file` through a temporary and a rename ("-": standard output).
void write_sbml(const Description& description, const std::filesystem::path& file);

// The expression forms the document is built from, for its tests: each
// names states y1..y23, parameters P1..P103 and the light level FORCE.
struct SbmlTerm {
    const char* name;
    const char* formula;
};
std::span<const SbmlTerm> sbml_rate_terms();
// Equation k (0-based) as a sum of the terms, by name, P96..P99 allowed.
std::span<const char* const> sbml_equations();
// Output quantity k (0-based), in terms, states and parameters.
std::span<const char* const> sbml_outputs();

} // namespace vess
