#pragma once
// The problems the comparison programs run: the bundled example as the
// program runs it, and two classic stiff test problems.
#include "bench/compare/harness.hpp"

#include <string>

namespace vess::compare {

// The bundled example: the description read from `folder` and the run set
// up as the program sets it up (driver/api.hpp's RunSetup): MaxStep and
// tolerances, the record prepared afresh before every run and the observer
// on it.
Problem bundled_example(const std::string& folder);

// Robertson's chemical kinetics on [0, 40]; Van der Pol with mu = 1e-6 on [0, 2].
Problem robertson();
Problem van_der_pol();

// "example" (reading `folder`), "robertson" or "vdp"; anything else raises a
// RuntimeError naming the choices.
Problem problem_by_name(const std::string& name, const std::string& folder);

// The bundled example's folder in the source tree.
std::string default_example_folder();

} // namespace vess::compare
