#pragma once
// The driver: reads the description, prepares the run state, integrates the
// model and writes the result files.
#include "driver/model_description.hpp"
#include "driver/run_state.hpp"
#include "solver/ode15s.hpp"

#include <string>
#include <vector>

namespace vess {

// Built-in tuning.
inline constexpr double maxStep = 1;         // hours
inline constexpr double relt = 0.01;
inline constexpr double abst = 0.001;
inline constexpr double PointsPerDay = 50;
inline constexpr double HoursPerDay = 24;
inline constexpr const char* kModelName = "tavrin03_b";

// The whole run. Returns the solver's output times and states.
OdeSolution vessimor();

// Steps of the run, exposed for tests.
// Reads the seven description files and fills DOINTEGRATION, OPREQUIRED,
// PARAMVALUES and ENVVALUES; returns the description and the initial states.
ModelDescription read_description(Vector& StateValues);
// Fills the rest of the run state for a run of `tmax` hours; returns numRows.
std::size_t prepare_records(double tmax);
// tmax from ENVVALUES (4, 5 and 11); refuses a run length that is not
// positive and finite.
double run_length(const ModelDescription& description);
// numRows = fix(tmax * PointsPerDay / 24).
double initial_rows(double tmax);

// Writes the result files into the working directory.
void WriteToFile(const std::vector<std::string>& FileNames, const std::vector<std::string>& States);

// Adds the program's functions to the function table (once, at start-up).
void register_functions();

} // namespace vess
