// Breakpoints of the schedule: its switch times (Schedule::next_switch) for
// ENVVALUES and PARAMVALUES as they stand.
#include "model/breakpoints.hpp"

#include "model/schedule.hpp"
#include "state/run_state.hpp"

namespace vess {

double next_breakpoint(double t) {
    const RunState& rs = run_state();
    return Schedule(rs.ENVVALUES.span()).next_switch(t, rs.PARAMVALUES.span());
}

std::vector<double> schedule_breakpoints(double t0, double t1) {
    std::vector<double> list;
    for (double x = next_breakpoint(t0); x < t1; x = next_breakpoint(x)) list.push_back(x);
    return list;
}

} // namespace vess
