// The light schedule (vess::Schedule) and the light and dark intervals of a
// record, for vessimor/schedule.py.
#include "bindings.hpp"

#include <pybind11/stl.h>

#include <limits>
#include <tuple>

namespace vess::python {

using namespace pybind11::literals;

namespace {

// The schedule's values by the names of vessimor.Protocol's fields, in the
// order of the environment list.
struct Role {
    const char* name;
    Env role;
};
constexpr Role kRoles[] = {
    {"period", Env::cycle_period},
    {"light_length", Env::light_length},
    {"phase", Env::cycle_phase},
    {"cycling_end", Env::cycling_end},
    {"constant_length", Env::constant_length},
    {"light_level", Env::light_level},
    {"constant_factor", Env::constant_factor},
    {"pulse_start", Env::pulse_start},
    {"pulse_end", Env::pulse_end},
    {"pulse_level", Env::pulse_level},
    {"final_dark_length", Env::final_dark_length},
    {"perturbed_parameter", Env::perturbed_parameter},
    {"perturbation_factor", Env::perturbation_factor},
    {"perturbation_start", Env::perturbation_start},
    {"perturbation_end", Env::perturbation_end},
};
static_assert(std::size(kRoles) == kScheduleValues);

using Doubles = py::array_t<double, py::array::c_style | py::array::forcecast>;

std::span<const double> doubles(const Doubles& a) {
    if (a.ndim() != 1) throw py::value_error("expected a one-dimensional array");
    return {a.data(), static_cast<std::size_t>(a.size())};
}

} // namespace

void bind_schedule(py::module_& m) {
    m.attr("SCHEDULE_VALUES") = kScheduleValues;

    py::class_<Schedule> cls(m, "Schedule");
    // Without values: the schedule's own defaults (vessimor.Protocol's).
    cls.def(py::init<>());
    cls.def(py::init([](const std::vector<double>& values) { return Schedule(values); }), "values"_a);
    py::list roles;
    for (const Role& r : kRoles) {
        roles.append(r.name);
        cls.def_property_readonly(r.name, [role = r.role](const Schedule& s) { return s.value(role); });
    }
    cls.attr("roles") = py::tuple(roles);
    cls.def_property_readonly("tmax", &Schedule::tmax);
    cls.def_property_readonly("has_pulse", &Schedule::has_pulse);
    cls.def_property_readonly("has_perturbation", &Schedule::has_perturbation);
    cls.def("light_at", &Schedule::light_at, "t"_a);
    // (name, start_h, end_h, light code) of each protocol phase of positive
    // length within [t0, t1].
    cls.def(
        "segments",
        [](const Schedule& s, double t0, double t1) {
            std::vector<std::tuple<std::string, double, double, std::string>> out;
            for (const Segment& seg : s.segments(t0, t1))
                out.emplace_back(seg.name, seg.start, seg.end, light_code(seg.light));
            return out;
        },
        "t0"_a = 0.0, "t1"_a = std::numeric_limits<double>::infinity());

    // (light, start_h, end_h) of every closed interval, as the observer
    // closes them when it integrates states.
    m.def(
        "light_intervals",
        [](const Doubles& time, const Doubles& light) {
            std::vector<std::tuple<bool, double, double>> out;
            for (const Interval& i : light_intervals(doubles(time), doubles(light)))
                out.emplace_back(i.light, i.start, i.end);
            return out;
        },
        "time"_a, "light"_a);
}

} // namespace vess::python
