#pragma once
// The record through which the modules of a run exchange data, and the run
// that owns it. Every run has its own RunContext; the model, the observer
// and the result writer reach the record of the run active on the calling
// thread through run_state(). A thread with no active run works on a
// context of its own (what single-module tests use).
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

// The output function's own values, kept from call to call of one run.
struct ObserverState {
    std::vector<double> LastDirection;  // Direction of the latest step call; empty before it
    std::vector<double> Direction;      // buffer of the current step call, reused
    std::vector<double> IntegratedVals; // running integrals of the open interval
    std::vector<double> lastStates;     // y of the previous call
    double lastTime = 0.0;              // t of the previous call
    // Found at the first row of a run from OPREQUIRED and DOINTEGRATION,
    // which stay as they are while it goes on: the selected record
    // columns; the states integrated (non-zero diagonal of DOINTEGRATION)
    // and, from group_start[g] to group_start[g + 1] in group_columns, the
    // non-zero columns of the row of integrated[g].
    bool lists_built = false;
    std::vector<std::size_t> selected;
    std::vector<std::size_t> integrated, group_start, group_columns;
};

// Everything one run writes while it goes on.
struct RunContext {
    RunState state;
    ObserverState observer;
    Vector parameters; // the parameter vector handed out by peturbation(), reused
};

// The run active on this thread.
RunContext& active_run();

inline RunState& run_state() { return active_run().state; }

namespace detail {
// Makes `context` (may be null: none) the active run of this thread;
// returns the one it replaces.
RunContext* exchange_active(RunContext* context);
} // namespace detail

// Makes `context` the active run of this thread for the scope's lifetime.
class ActiveRun {
public:
    explicit ActiveRun(RunContext& context) : previous_(detail::exchange_active(&context)) {}
    ~ActiveRun() { detail::exchange_active(previous_); }
    ActiveRun(const ActiveRun&) = delete;
    ActiveRun& operator=(const ActiveRun&) = delete;

private:
    RunContext* previous_;
};

// Returns the active run's record to its first form (every member unset).
void reset_run_state();

} // namespace vess
