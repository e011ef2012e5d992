/*
 * Loads a description, runs the model and writes the result files, and also offers single steps
 * that work on the shared run state. Among these, read_description must come first: run_length
 * needs its ENVVALUES, and prepare_records sizes the records by its OPREQUIRED. Once rows are
 * recorded, trim_records cuts the records to NextRow.
 */
#include "driver/detail/vessimor.hpp"

#include "model/schedule.hpp"
#include "runtime/error.hpp"

#include <cmath>
#include <string>

namespace vess {

ModelDescription read_description(Vector& StateValues) {
    RunState& rs = run_state();
    Description d = load_description(".");
    rs.DOINTEGRATION = d.integration;
    rs.OPREQUIRED = output_flags(d);
    rs.PARAMVALUES = Vector(d.parameter_values);
    rs.ENVVALUES = Vector(d.environment_values);
    StateValues = Vector(d.initial_states);
    // Whatever reads d as a whole, such as output_flags, has to come before these moves, which
    // empty its members.
    ModelDescription m;
    m.States = std::move(d.states);
    m.Parameters = std::move(d.parameters);
    m.Environment = std::move(d.environment);
    m.OutputNames = std::move(d.outputs);
    m.Names = std::move(d.vals_names);
    m.Values = std::move(d.vals_values);
    m.ops.assign(d.selected.begin(), d.selected.end());
    return m;
}

double run_length(const ModelDescription& d) {
    const Vector& env = run_state().ENVVALUES;
    const double tmax = Schedule(env.span()).tmax();
    // Negated so that a NaN length is refused too. Environment[3] and env(4) are the same entry,
    // counted from 0 and from 1.
    if (!(std::isfinite(tmax) && tmax > 0))
        throw InputError("The run length tmax = " + d.Environment[3] + " + " + d.Environment[4] + " + " +
                         d.Environment[10] + " = " + number_text(env(4)) + " + " + number_text(env(5)) +
                         " + " + number_text(env(11)) + " = " + number_text(tmax) +
                         " hours must be positive and finite (set in " + run_state().modelname + ".vals).");
    return tmax;
}

// Drops the fraction: 100 hours give 208.33 and so 208 rows, and less than 0.48 hours gives none.
double initial_rows(double tmax) { return std::trunc((tmax * PointsPerDay) / HoursPerDay); }

std::size_t prepare_records(double tmax) {
    RunState& rs = run_state();
    const std::size_t nOutputs = rs.OPREQUIRED.size();
    rs.OUTPUT = Vector(nOutputs, 0.0);
    double rows = initial_rows(tmax);
    std::size_t numRows = rows > 0 ? static_cast<std::size_t>(rows) : 0;
    rs.DATA = RecordMatrix(numRows, nOutputs, rs.OPREQUIRED);
    rs.TIMEPOINTS = Vector(numRows, 0.0);
    rs.LDCYCLE = Vector(numRows, 0.0);
    rs.DATATROUGHS.assign(nOutputs, {});
    rs.DATAPEAKS.assign(nOutputs, {});
    rs.INTEGRATEDD = Matrix();
    rs.INTEGRATEDL = Matrix();
    return numRows;
}

void trim_records(RunState& rs) {
    const std::size_t rows = rs.NextRow.value_or(0);
    rs.DATA.trim(rows);
    // These checks ensure that resize only shortens. An unset NextRow counts as 0 and empties the
    // records.
    if (rows > rs.TIMEPOINTS.size()) raise_index_error(rows, rs.TIMEPOINTS.size());
    if (rows > rs.LDCYCLE.size()) raise_index_error(rows, rs.LDCYCLE.size());
    rs.LDCYCLE.resize(rows);
    rs.TIMEPOINTS.resize(rows);
}

void vessimor() {
    const Description d = load_description(".");
    const RunResult result = run(d);
    write_results(result, ".");
}

} // namespace vess
