// The model as functions (vess::Model) and the SBML export, for
// vessimor.Description's rhs, jacobian, outputs, light and to_sbml.
#include "bindings.hpp"

#ifdef VESSIMOR_SBML
#include "analysis/sbml.hpp"
#endif

#include <pybind11/eigen.h>
#include <pybind11/stl.h>
#include <pybind11/stl/filesystem.h>

#include <filesystem>

namespace vess::python {

using namespace pybind11::literals;

namespace {

using Doubles = py::array_t<double, py::array::c_style | py::array::forcecast>;

// f applied to y (n values) or to each column of y (n x k), into an array
// of `rows` values per column.
template <class F>
py::array columns(const Doubles& y, std::size_t n, std::size_t rows, F f) {
    // The number of dimensions is tested before shape(0) is read, because pybind11 raises an index
    // error of its own for a scalar array. A scalar therefore gets the message in the else branch.
    if (y.ndim() == 1 || y.ndim() == 2) {
        if (static_cast<std::size_t>(y.shape(0)) != n)
            throw InputError("expected " + std::to_string(n) + " states (one per row), found " +
                             std::to_string(y.shape(0)));
    } else {
        throw InputError("expected the states as a vector of " + std::to_string(n) + " or an array of " +
                         std::to_string(n) + " rows, found an array of " + std::to_string(y.ndim()) +
                         " dimensions");
    }
    // A vector can be passed to `f` without a copy: the Doubles type makes pybind11 convert lists,
    // other number types and strided arrays to contiguous doubles first.
    if (y.ndim() == 1) {
        py::array_t<double> out(rows);
        f(std::span<const double>(y.data(), n), std::span<double>(out.mutable_data(), rows));
        return out;
    }
    // Zero columns are allowed: the result is then an array of `rows` by 0 and `f` is not called.
    const std::size_t k = y.shape(1);
    py::array_t<double> out({rows, k});
    auto in = y.unchecked<2>();
    auto w = out.mutable_unchecked<2>();
    // The array is stored row by row, so a column is not contiguous: with n = 3 and k = 2, column
    // 0 sits at offsets 0, 2 and 4. Each column is gathered into a buffer, and its result is
    // scattered the same way. The two buffers are reused, so `f` must write every element of its
    // output.
    std::vector<double> column(n), result(rows);
    for (std::size_t c = 0; c < k; ++c) {
        for (std::size_t i = 0; i < n; ++i) column[i] = in(i, c);
        f(std::span<const double>(column), std::span<double>(result));
        for (std::size_t i = 0; i < rows; ++i) w(i, c) = result[i];
    }
    return out;
}

// Accepts one state vector only, with no column form. The span points into `y`, so the array must
// outlive it; in the jacobian binding it does, being an argument of the call.
std::span<const double> states_of(const Doubles& y, std::size_t n) {
    if (y.ndim() != 1 || static_cast<std::size_t>(y.shape(0)) != n)
        throw InputError("expected a vector of " + std::to_string(n) + " states");
    return {y.data(), n};
}

} // namespace

void bind_model(py::module_& m) {
    py::class_<Model>(m, "Model")
        .def(py::init([](const Description& d, const std::vector<std::pair<std::string, double>>& overrides) {
                 const auto o = to_overrides(overrides);
                 return Model(d, o, {});
             }),
             "description"_a, "overrides"_a = std::vector<std::pair<std::string, double>>{})
        .def_property_readonly("states", &Model::states)
        .def_property_readonly("initial_states", [](const Model& x) { return x.initial_states(); })
        .def_property_readonly("parameter_values", [](const Model& x) { return x.parameter_values(); })
        .def_property_readonly("output_names", [](const Model& x) { return x.output_names(); })
        .def("rhs",
             [](const Model& x, double t, const Doubles& y) {
                 // The derivative has one value for each state, so the state count is both the
                 // expected input length and the number of result rows. The time `t` is the same
                 // for all columns.
                 return columns(
                     y, x.states(), x.states(),
                     [&](std::span<const double> in, std::span<double> out) { x.rhs(t, in, out); });
             })
        .def("outputs",
             [](const Model& x, double t, const Doubles& y) {
                 // Here the two sizes differ: the input is checked against the states, while the
                 // result has one row for each output.
                 return columns(
                     y, x.states(), x.outputs(),
                     [&](std::span<const double> in, std::span<double> out) { x.outputs(t, in, out); });
             })
        .def("jacobian", [](const Model& x, double t,
                            const Doubles& y) { return x.jacobian(t, states_of(y, x.states())); })
        .def("light", &Model::light, "t"_a)
        .def("next_breakpoint", &Model::next_breakpoint, "t"_a);

    // Lets the Python side ask whether this build can export SBML. write_sbml is defined under the
    // same macro, so when this is false the module has no such function.
    m.attr("HAVE_SBML") = py::bool_(
#ifdef VESSIMOR_SBML
        true
#else
        false
#endif
    );
#ifdef VESSIMOR_SBML
    m.def(
        "write_sbml",
        [](const Description& d, const std::filesystem::path& file) {
            // The path and the description are C++ values by now, so other Python threads can run
            // while the file is written.
            py::gil_scoped_release release;
            write_sbml(d, file);
        },
        "description"_a, "file"_a);
#endif
}

} // namespace vess::python
