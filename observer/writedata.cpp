// The solver's output function. A step call records one row (OUTPUT, the
// step time, FORCE), finds the turning points of the selected outputs from
// the change of direction between the last two steps, and hands the step to
// IntegrateData. The initial call restarts the row count; the final call
// only lets IntegrateData close the interval still open.
#include "observer/writedata.hpp"

#include "model/schedule.hpp"
#include "runtime/error.hpp"
#include "state/run_state.hpp"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <string>
#include <utility>
#include <vector>

namespace vess {
namespace {

// Whole-text, case-sensitive comparison: true when the two texts are equal.
bool strcmp(std::string_view a, std::string_view b) { return a == b; }

// The observer's own values belong to the run being observed.
using Observer = ObserverState;
Observer& observer() { return active_run().observer; }

// Sizes and call order are fixed by the driver; a mismatch is a bug.
[[noreturn]] void size_error(const std::string& what) { throw InternalError("writedata: " + what); }

void check_sizes(const RunState& rs, std::size_t m) {
    if (rs.OUTPUT.size() != m)
        size_error("OUTPUT has " + std::to_string(rs.OUTPUT.size()) + " entries but the record has " +
                   std::to_string(m) + " columns.");
    if (rs.OPREQUIRED.size() < m || rs.DATAPEAKS.size() < m || rs.DATATROUGHS.size() < m)
        size_error("OPREQUIRED, DATAPEAKS and DATATROUGHS need " + std::to_string(m) +
                   " entries, one per record column.");
}

// The lists of the observer state that the step calls walk instead of
// testing every entry of OPREQUIRED and DOINTEGRATION at every step.
void build_lists(const RunState& rs, Observer& o) {
    o.selected.clear();
    const std::size_t m = std::min(rs.OPREQUIRED.size(), rs.DATA.cols());
    for (std::size_t i = 0; i < m; ++i)
        if (rs.OPREQUIRED[i] != 0.0) o.selected.push_back(i);
    o.integrated.clear();
    o.group_start.assign(1, 0);
    o.group_columns.clear();
    const Matrix& D = rs.DOINTEGRATION;
    const std::size_t n = D.rows();
    if (D.cols() == n) {
        const double* d = D.data();
        for (std::size_t i = 0; i < n; ++i) {
            if (d[i * n + i] == 0.0) continue;
            o.integrated.push_back(i);
            for (std::size_t k = 0; k < n; ++k)
                if (d[k * n + i] != 0.0) o.group_columns.push_back(k);
            o.group_start.push_back(o.group_columns.size());
        }
    }
    o.lists_built = true;
}

// Smallest of v(k) over the columns k of group g. NaN values are passed
// over; the result is NaN only when all of them are.
double lowest_of_group(const Observer& o, std::size_t g, std::span<const double> v) {
    double lowest = std::nan("");
    for (std::size_t e = o.group_start[g]; e < o.group_start[g + 1]; ++e) {
        const double x = v[o.group_columns[e]];
        if (std::isnan(lowest) || x < lowest) lowest = x;
    }
    return lowest;
}

void step_call(double t, std::span<const double> y, std::string_view flag) {
    RunState& rs = run_state();
    Observer& o = observer();
    if (!rs.NextRow) size_error("a step call arrived before the initial call.");
    if (!rs.FORCE)
        size_error("the light level FORCE is unset at the step call at t = " + std::to_string(t) + ".");
    const std::size_t m = rs.DATA.cols();
    check_sizes(rs, m);

    // The row this step fills; every output starts as neither rising nor falling.
    const std::size_t r = ++*rs.NextRow;
    if (r > 1 && !o.lists_built) build_lists(rs, o);
    std::vector<double>& Direction = o.Direction;
    Direction.assign(m, 0.0);

    // Direction of each selected output against the previous row.
    const double* output = rs.OUTPUT.data();
    if (r > 1) {
        for (const std::size_t i : o.selected) {
            const double previous = rs.DATA(r - 1, i + 1);
            if (output[i] > previous)
                Direction[i] = 1;
            else if (output[i] < previous)
                Direction[i] = -1;
        }
    }

    // A change of direction makes row r - 1 a turning point.
    if (r > 2) {
        if (o.LastDirection.size() < m)
            size_error("the previous step call recorded " + std::to_string(o.LastDirection.size()) +
                       " directions, the record has " + std::to_string(m) + " columns.");
        const double time = rs.TIMEPOINTS(r - 1);
        for (const std::size_t j : o.selected) {
            if (Direction[j] > o.LastDirection[j])
                rs.DATATROUGHS[j].push_back({time, rs.DATA(r - 1, j + 1)});
            else if (Direction[j] < o.LastDirection[j])
                rs.DATAPEAKS[j].push_back({time, rs.DATA(r - 1, j + 1)});
        }
    }

    // LastDirection = Direction; the old buffer is reused next call.
    std::swap(o.LastDirection, o.Direction);

    // The row itself: the outputs, the step time and the light level.
    rs.DATA.set_row(r, rs.OUTPUT.span());
    rs.TIMEPOINTS.set_grow(r, t);
    rs.LDCYCLE.set_grow(r, *rs.FORCE);

    // The light and dark integrals take the step.
    IntegrateData(t, y, flag);
}

} // namespace

int writedata(double t, std::span<const double> y, std::string_view flag) {
    if (strcmp(flag, "")) {
        step_call(t, y, flag);
    } else if (strcmp(flag, "done")) {
        IntegrateData(t, y, flag);
    } else {
        run_state().NextRow = 0;
    }
    return 0;
}

void IntegrateData(double t, std::span<const double> y, std::string_view flag) {
    RunState& rs = run_state();
    Observer& o = observer();
    const std::optional<std::size_t> NextRow = rs.NextRow;

    if (NextRow == std::size_t{1}) {
        // First row of the run: the first interval starts here.
        o.IntegratedVals.assign(y.size(), 0.0);
        build_lists(rs, o);
    } else if (strcmp(flag, "")) {
        if (!NextRow || *NextRow < 2)
            throw InternalError("IntegrateData: a step call needs a recorded row (NextRow is " +
                                (NextRow ? std::to_string(*NextRow) : std::string("unset")) + ").");
        const Matrix& D = rs.DOINTEGRATION;
        const std::size_t n = y.size();
        if (!D.empty() &&
            (D.rows() != n || D.cols() != n || o.lastStates.size() != n || o.IntegratedVals.size() != n))
            throw InternalError("IntegrateData: the integration matrix is " + std::to_string(D.rows()) +
                                " x " + std::to_string(D.cols()) + " but the state vector has " +
                                std::to_string(n) + " entries (the previous call had " +
                                std::to_string(o.lastStates.size()) + ").");

        // Trapezoid of the step for every selected state.
        if (!o.lists_built) build_lists(rs, o);
        for (std::size_t g = 0; g < o.integrated.size(); ++g) {
            const std::size_t i = o.integrated[g];
            const double currentLowest = lowest_of_group(o, g, y);
            const double lastLowest = lowest_of_group(o, g, o.lastStates);
            const double area = (currentLowest + lastLowest) / 2 * (t - o.lastTime);
            o.IntegratedVals[i] = o.IntegratedVals[i] + area;
        }

        // A change of light state closes the interval that has just ended.
        const Closes closes = closed_by_step(rs.LDCYCLE(*NextRow - 1), rs.LDCYCLE(*NextRow));
        if (closes != Closes::nothing) {
            (closes == Closes::light ? rs.INTEGRATEDL : rs.INTEGRATEDD).append_column(o.IntegratedVals);
            o.IntegratedVals.assign(y.size(), 0.0);
        }
    } else if (strcmp(flag, "done")) {
        // The interval still open is closed when the last two rows agree.
        // With no recorded row there is no interval to close.
        if (NextRow && *NextRow >= 2) {
            const Closes closes = closed_at_end(rs.LDCYCLE(*NextRow - 1), rs.LDCYCLE(*NextRow));
            if (closes != Closes::nothing)
                (closes == Closes::light ? rs.INTEGRATEDL : rs.INTEGRATEDD).append_column(o.IntegratedVals);
        }
    }

    o.lastStates.assign(y.begin(), y.end());
    o.lastTime = t;
}

void reset_observer() { observer() = Observer{}; }

} // namespace vess
