#pragma once
// The driver's own steps: reads the description, prepares the run state,
// integrates the model and writes the result files. The program is the
// three calls of the in-process API (driver/api.hpp) on the working
// directory; callers outside the driver go through that API.
#include "driver/api.hpp"
#include "driver/detail/model_description.hpp"
#include "solver/ode15s.hpp"
#include "state/run_state.hpp"

#include <filesystem>
#include <span>
#include <string>
#include <vector>

namespace vess {

// Built-in tuning (the solver options maxStep, relt and abst are in
// driver/api.hpp).
inline constexpr double PointsPerDay = 50;
inline constexpr double HoursPerDay = 24;
inline constexpr const char* kModelName = "tavrin03_b";

// The whole run in the working directory.
void vessimor();

// Steps of the run on the active run record, exposed for tests.
// Reads the seven description files of the working directory and fills
// DOINTEGRATION, OPREQUIRED, PARAMVALUES and ENVVALUES; returns the
// description and the initial states.
ModelDescription read_description(Vector& StateValues);
// Fills the rest of the run state for a run of `tmax` hours; returns numRows.
std::size_t prepare_records(double tmax);
// tmax from ENVVALUES (4, 5 and 11); refuses a run length that is not
// positive and finite.
double run_length(const ModelDescription& description);
// numRows = fix(tmax * PointsPerDay / 24).
double initial_rows(double tmax);
// Cuts DATA, TIMEPOINTS and LDCYCLE to the NextRow rows recorded.
void trim_records(RunState& rs);

// Writes the result files of the active run record into the working
// directory (after trimming it).
void WriteToFile(const std::vector<std::string>& FileNames, const std::vector<std::string>& States);
// Writes the result files of `rs` (trimmed) into `folder`.
void write_result_files(const RunState& rs, const std::vector<std::string>& FileNames,
                        const std::vector<std::string>& States, const std::filesystem::path& folder);

// Adds the program's functions to the function table (once, at start-up).
void register_functions();
// The same, once per process, from any thread.
void register_functions_once();

// Fills the run record of a run of `d` with the values bound for it (the
// overrides applied): the integration and output flags, the parameter and
// environment values, and the records prepared for a run of `tmax` hours.
void prepare_run(RunState& rs, const Description& d, std::span<const double> parameters,
                 std::span<const double> environment, double tmax);
// OPREQUIRED of a run of `d`: 1 for each selected output, 0 for the others.
Vector output_flags(const Description& d);

} // namespace vess
