#pragma once
// The one record through which the modules of a run exchange data. There is
// exactly one instance per process, reached through run_state().
#include "runtime/matrix.hpp"
#include "runtime/record_matrix.hpp"

#include <cstddef>
#include <optional>
#include <string>
#include <vector>

namespace vess {

// One peak or trough of an output: its time and value.
struct TurningPoint {
    double time = 0.0;
    double value = 0.0;
    friend bool operator==(const TurningPoint&, const TurningPoint&) = default;
};
using TurningPoints = std::vector<TurningPoint>;

struct RunState {
    RecordMatrix DATA;                      // numRows x nOutputs, grows by rows
    std::vector<TurningPoints> DATAPEAKS;   // 1 x nOutputs, peaks per output
    std::vector<TurningPoints> DATATROUGHS; // 1 x nOutputs, troughs per output
    Matrix DOINTEGRATION;                   // nStates x nStates
    Vector ENVVALUES;                       // nEnv
    std::optional<double> FORCE;            // light level of the latest evaluation
    Matrix INTEGRATEDD;                     // nStates x K, one column per dark interval
    Matrix INTEGRATEDL;                     // nStates x K, one column per light interval
    Vector LDCYCLE;                         // numRows, grows by rows
    std::optional<std::size_t> NextRow;     // rows recorded so far
    Vector OPREQUIRED;                      // nOutputs flags
    Vector OUTPUT;                          // 1 x nOutputs
    Vector PARAMVALUES;                     // nParams
    Vector TIMEPOINTS;                      // numRows, grows by rows
    std::string modelname;
};

RunState& run_state();

// Returns the run state to its process-start form (every member unset).
// A process performs one run; tests use this between cases.
void reset_run_state();

} // namespace vess
