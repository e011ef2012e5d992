// The run itself: errors, descriptions, results and the run functions.
#include "bindings.hpp"

#include "runtime/error.hpp"

#include <pybind11/stl.h>
#include <pybind11/stl/filesystem.h>

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <optional>

namespace vess::python {

using namespace pybind11::literals;

namespace {

// A read-only 1-D view of `values`, kept alive by `owner`.
py::array view(std::span<const double> values, py::handle owner) {
    py::array a;
    // An empty span may have a null data pointer, from which no view can be made, so an empty
    // array with its own storage is returned and `owner` is not needed.
    if (values.empty())
        a = py::array_t<double>(0);
    else
        a = py::array(py::dtype::of<double>(), {values.size()}, {sizeof(double)}, values.data(), owner);
    // pybind11 marks an array over someone else's memory as writeable. Without this line Python
    // code could change the values inside a const result.
    a.attr("flags").attr("writeable") = false;
    return a;
}

// Peaks or troughs as a read-only n x 2 view (time, value), kept alive by
// `owner`: a turning point is two doubles side by side.
py::array turning_view(const TurningPoints& points, py::handle owner) {
    // The strides below hold only if a turning point has no padding. Rows are then 16 bytes apart
    // and columns 8, so the time of point k is at byte 16k and its value at 16k + 8.
    static_assert(sizeof(TurningPoint) == 2 * sizeof(double));
    py::array a;
    // front() must not be called on an empty vector. The shape stays 0 by 2, so that Python code
    // taking a column, such as a[:, 0], works without peaks too.
    if (points.empty())
        a = py::array_t<double>(std::vector<py::ssize_t>{0, 2});
    else
        a = py::array(py::dtype::of<double>(), {points.size(), std::size_t{2}},
                      {sizeof(TurningPoint), sizeof(double)}, &points.front().time, owner);
    a.attr("flags").attr("writeable") = false;
    return a;
}

// The array owns its values, so unlike the views above it needs no owner and the vector passed in
// may be a temporary.
py::array copy_of(const std::vector<double>& values) {
    py::array_t<double> a(values.size());
    std::copy(values.begin(), values.end(), a.mutable_data());
    return a;
}

py::dict stats_dict(const OdeStats& s) {
    return py::dict("accepted_steps"_a = s.accepted_steps, "failed_steps"_a = s.failed_steps,
                    "evaluations"_a = s.evaluations, "jacobians"_a = s.jacobians,
                    "lu_factorisations"_a = s.lu_factorisations, "newton_iterations"_a = s.newton_iterations);
}

// Pickled state of a description: every member, so that a copy in another
// process is the same description without reading any file again.
py::tuple description_state(const Description& d) {
    py::list files;
    for (const auto& f : d.files) files.append(py::make_tuple(f.name, f.path.string(), f.from_search_path));
    // The matrix is flattened in its own storage order. description_from_state copies the values
    // back in the same order into a matrix of the same shape, so neither side has to know which
    // order that is.
    std::vector<double> integration(d.integration.data(),
                                    d.integration.data() + d.integration.rows() * d.integration.cols());
    // The leading 1 is the number of the layout and the 14 entries after it are read back by
    // position. A new member has to be added here and in description_from_state, with the expected
    // size and the layout number changed to match.
    return py::make_tuple(1, d.folder.string(), files, d.states, d.parameters, d.environment, d.outputs,
                          d.vals_names, d.vals_values, d.vals_lines, d.selected,
                          py::make_tuple(d.integration.rows(), d.integration.cols(), integration),
                          d.initial_states, d.parameter_values, d.environment_values);
}

Description description_from_state(const py::tuple& t) {
    // The size is tested first, so that t[0] is not read from an empty tuple. The expected 15 is
    // the layout number plus the 14 entries that description_state writes.
    if (t.size() != 15 || t[0].cast<int>() != 1)
        throw std::runtime_error("not a pickled vessimor description of this version");
    Description d;
    d.folder = t[1].cast<std::string>();
    for (auto item : t[2].cast<py::list>()) {
        auto f = item.cast<py::tuple>();
        d.files.push_back({f[0].cast<std::string>(), f[1].cast<std::string>(), f[2].cast<bool>()});
    }
    d.states = t[3].cast<std::vector<std::string>>();
    d.parameters = t[4].cast<std::vector<std::string>>();
    d.environment = t[5].cast<std::vector<std::string>>();
    d.outputs = t[6].cast<std::vector<std::string>>();
    d.vals_names = t[7].cast<std::vector<std::string>>();
    d.vals_values = t[8].cast<std::vector<double>>();
    d.vals_lines = t[9].cast<std::vector<std::size_t>>();
    d.selected = t[10].cast<std::vector<std::size_t>>();
    auto m = t[11].cast<py::tuple>();
    const auto rows = m[0].cast<std::size_t>(), cols = m[1].cast<std::size_t>();
    const auto values = m[2].cast<std::vector<double>>();
    // The copy below writes as many values as the list holds, so a list that is too long would run
    // past the matrix. A matrix of 2 by 3 must come with exactly 6 values.
    if (values.size() != rows * cols)
        throw std::runtime_error("pickled integration matrix has the wrong size");
    d.integration = Matrix(rows, cols);
    std::copy(values.begin(), values.end(), d.integration.data());
    d.initial_states = t[12].cast<std::vector<double>>();
    d.parameter_values = t[13].cast<std::vector<double>>();
    d.environment_values = t[14].cast<std::vector<double>>();
    return d;
}

void bind_description(py::module_& m) {
    // No constructor is bound, so Python cannot make an empty description: it gets one from a
    // function such as load, or by unpickling.
    py::class_<Description>(m, "Description")
        .def_property_readonly("folder", [](const Description& d) { return d.folder.string(); })
        .def_property_readonly("files",
                               [](const Description& d) {
                                   py::list out;
                                   for (const auto& f : d.files)
                                       out.append(
                                           py::make_tuple(f.name, f.path.string(), f.from_search_path));
                                   return out;
                               })
        .def_readonly("states", &Description::states)
        .def_readonly("parameters", &Description::parameters)
        .def_readonly("environment", &Description::environment)
        .def_readonly("outputs", &Description::outputs)
        .def_readonly("selected", &Description::selected)
        .def_readonly("initial_states", &Description::initial_states)
        .def_readonly("parameter_values", &Description::parameter_values)
        .def_readonly("environment_values", &Description::environment_values)
        .def_property_readonly("vals",
                               [](const Description& d) {
                                   py::list out;
                                   for (std::size_t i = 0; i < d.vals_names.size(); ++i)
                                       out.append(
                                           py::make_tuple(d.vals_names[i], d.vals_values[i],
                                                          i < d.vals_lines.size() ? d.vals_lines[i] : 0));
                                   return out;
                               })
        .def_property_readonly("integration",
                               [](const Description& d) {
                                   const auto& a = d.integration;
                                   py::array_t<double> out({a.rows(), a.cols()});
                                   auto w = out.mutable_unchecked<2>();
                                   // Matrix counts its rows and columns from 1 while the array
                                   // counts from 0, so w(0, 0) takes a(1, 1). The copy goes
                                   // element by element and thus does not depend on how the matrix
                                   // is stored.
                                   for (std::size_t r = 0; r < a.rows(); ++r)
                                       for (std::size_t c = 0; c < a.cols(); ++c) w(r, c) = a(r + 1, c + 1);
                                   return out;
                               })
        .def("find",
             [](const Description& d, const std::string& name) {
                 // Gives all matches as pairs of kind and index, an empty list when there are
                 // none. The last branch of the choice covers whatever is neither state nor
                 // parameter, so a new kind would be called "environment" until it is added here.
                 py::list out;
                 for (const auto& t : d.find(name)) {
                     const char* kind = t.kind == Description::Kind::state       ? "state"
                                        : t.kind == Description::Kind::parameter ? "parameter"
                                                                                 : "environment";
                     out.append(py::make_tuple(kind, t.index));
                 }
                 return out;
             })
        .def("nearest", &Description::nearest)
        .def(py::pickle([](const Description& d) { return description_state(d); },
                        [](const py::tuple& t) { return description_from_state(t); }))
        // Every pickle protocol, 0 and 1 included, rebuilds through the state
        // tuple (the default reduction of those protocols cannot make a
        // pybind11 instance and aborted the interpreter).
        .def("__reduce_ex__", [](py::object self, int) {
            // Unpickling calls __newobj__ with the class, which makes a bare instance, and then
            // hands the state to the __setstate__ that py::pickle defined above. Taking the type
            // from `self` keeps a Python subclass a subclass. The protocol number is not used.
            return py::make_tuple(py::module_::import("copyreg").attr("__newobj__"),
                                  py::make_tuple(py::type::of(self)),
                                  description_state(self.cast<const Description&>()));
        });

    // The warnings of a load are collected and returned with the description:
    // the Python layer issues them with warnings.warn, where a filter that
    // turns warnings into errors cannot throw through the reader.
    m.def(
        "load",
        [](const std::filesystem::path& folder, std::optional<std::filesystem::path> search_path) {
            std::vector<std::string> warnings;
            LoadOptions options;
            // The callback appends to a C++ vector and touches no Python object, which is what
            // allows it to be called while the lock is released below.
            options.warn = [&warnings](const std::string& line) { warnings.push_back(line); };
            options.search_path = std::move(search_path);
            Description d;
            {
                // Held just for the reading: the description and the warnings live outside this
                // block and are converted after the lock has been taken back.
                py::gil_scoped_release release;
                d = load_description(folder, options);
            }
            return py::make_tuple(std::move(d), warnings);
        },
        "folder"_a, "search_path"_a = py::none());
}

void bind_result(py::module_& m) {
    // The properties that return views take `self` as a Python object and not as a RunResult,
    // because the array needs that object as its owner. The result then stays alive as long as any
    // of its arrays does, even if the caller drops it.
    py::class_<RunResult>(m, "RunResult")
        .def_property_readonly("rows", &RunResult::rows)
        .def_property_readonly(
            "time", [](py::object self) { return view(self.cast<const RunResult&>().time(), self); })
        .def_property_readonly(
            "light", [](py::object self) { return view(self.cast<const RunResult&>().light(), self); })
        .def("output", [](py::object self,
                          std::size_t k) { return view(self.cast<const RunResult&>().output(k), self); })
        .def("peaks",
             [](py::object self, std::size_t k) {
                 return turning_view(self.cast<const RunResult&>().peaks(k), self);
             })
        .def("troughs",
             [](py::object self, std::size_t k) {
                 return turning_view(self.cast<const RunResult&>().troughs(k), self);
             })
        .def("light_integrals",
             [](const RunResult& r, std::size_t i) { return copy_of(r.light_integrals(i)); })
        .def("dark_integrals", [](const RunResult& r, std::size_t i) { return copy_of(r.dark_integrals(i)); })
        .def("integrated", &RunResult::integrated)
        .def_property_readonly("selected", &RunResult::selected)
        .def_property_readonly("stats", [](const RunResult& r) { return stats_dict(r.stats()); })
        .def_property_readonly("output_names", &RunResult::output_names)
        .def_property_readonly("state_names", &RunResult::state_names)
        .def_property_readonly("environment_names", &RunResult::environment_names)
        .def_property_readonly("environment_values", &RunResult::environment_values)
        .def_property_readonly("parameter_values", &RunResult::parameter_values)
        .def_property_readonly("initial_states", &RunResult::initial_states)
        .def_property_readonly("tmax", &RunResult::tmax)
        .def_property_readonly("warnings", &RunResult::warnings)
        .def_property_readonly("negative_state", [](const RunResult& r) -> py::object {
            // Returns None when the run recorded no negative state, so the optional is tested
            // before it is dereferenced.
            if (!r.negative_state()) return py::none();
            const auto& n = *r.negative_state();
            return py::make_tuple(n.time, n.state, n.value);
        });
}

} // namespace

// Keeps the order of the pairs and does not merge repeated names; what a repeat means is left to
// the code that applies the overrides.
std::vector<Override> to_overrides(const std::vector<std::pair<std::string, double>>& pairs) {
    std::vector<Override> out;
    out.reserve(pairs.size());
    for (const auto& [name, value] : pairs) out.push_back({name, value});
    return out;
}

// Sets five options and leaves the others, among them `warn` and `cancel`, at their defaults. A
// caller that wants to be interruptible has to add the flag itself, as the run binding does.
RunOptions run_options(double reltol, double abstol, double maxstep, std::size_t max_steps, double timeout) {
    RunOptions o;
    o.reltol = reltol;
    o.abstol = abstol;
    o.maxstep = maxstep;
    o.max_steps = max_steps;
    o.timeout = timeout;
    return o;
}

// The exception objects are static because the translator below has no captures and is called for
// as long as the module is in use. run_error has to be made first, since three of the others take
// it as a base.
void bind_errors(py::module_& m) {
    // Three kinds of failure, as in C++: bad input and solver failures are
    // both RunError (a sweep records them and goes on); an internal fault is
    // apart, so that code catching RunError does not swallow a bug.
    static py::exception<RuntimeError> run_error(m, "RunError", PyExc_RuntimeError);
    // A bad input is also a ValueError, as Python's own functions raise for
    // a bad argument; `except RunError` and `except RuntimeError` still
    // catch it.
    static py::exception<InputError> input_error(m, "InputError",
                                                 py::make_tuple(run_error, py::handle(PyExc_ValueError)));
    static py::exception<SolverError> solver_error(m, "SolverError", run_error.ptr());
    static py::exception<BudgetError> budget_error(m, "BudgetError", run_error.ptr());
    static py::exception<InternalError> internal_error(m, "InternalError", PyExc_Exception);
    // Tried last registered first: the most derived types come last.
    py::register_exception_translator([](std::exception_ptr p) {
        // A type not caught here leaves the function again, and pybind11 then offers it to the
        // translators registered earlier. The clauses are tried from the top, so the general
        // RuntimeError stands last; ahead of a class derived from it, it would turn that class
        // into a plain RunError.
        try {
            if (p) std::rethrow_exception(p);
        } catch (const InternalError& e) {
            internal_error(e.what());
        } catch (const InputError& e) {
            input_error(e.what());
        } catch (const SolverError& e) {
            solver_error(e.what());
        } catch (const BudgetError& e) {
            budget_error(e.what());
        } catch (const RuntimeError& e) {
            run_error(e.what());
        }
    });
}

// Gives each bound class without a pickle method of its own one that raises a TypeError naming the
// class. It sees only what is in the module at the time, so it has to be called after all classes
// are bound, and Description must be among them.
void refuse_pickle_without_state(py::module_& m) {
    // Classes bound with pybind11 share one metaclass, so that of Description serves to recognise
    // the rest. The exception types are also Python types but have a different metaclass, and are
    // passed over.
    const py::object pybind_meta = py::type::of(py::type::of<Description>());
    for (const auto& [name, value] : m.attr("__dict__").cast<py::dict>()) {
        if (!py::isinstance<py::type>(value) || !py::type::of(value).is(pybind_meta)) continue;
        // Looks in the class's own dict and not with hasattr, which would be true for every class
        // because `object` defines __reduce_ex__. This is what leaves the method of Description in
        // place.
        if (value.attr("__dict__").contains("__reduce_ex__")) continue;
        const std::string qualified = "vessimor._vessimor." + name.cast<std::string>();
        // The name is captured by value because the function outlives this loop. is_method makes
        // Python pass the instance as the first argument; without it the call would arrive one
        // argument short.
        value.attr("__reduce_ex__") = py::cpp_function(
            [qualified](py::object, int) -> py::object {
                throw py::type_error("cannot pickle '" + qualified + "' object");
            },
            py::is_method(value));
    }
}

void bind_run(py::module_& m) {
    // The program's solver options, the defaults of every run.
    m.attr("RELTOL") = relt;
    // The same constants are the default arguments of `run` below, so the published values and the
    // defaults cannot drift apart.
    m.attr("ABSTOL") = abst;
    m.attr("MAXSTEP") = maxStep;
    // The classes are bound before the functions that use them, so that pybind11 can write their
    // Python names into the signatures it generates for the docstrings.
    bind_description(m);
    bind_result(m);

    m.def(
        "run",
        [](const Description& d, const std::vector<std::pair<std::string, double>>& overrides, double reltol,
           double abstol, double maxstep, std::size_t max_steps, double timeout) {
            // The overrides and options are made once, outside the lambda, which holds them by
            // reference while interruptible runs it.
            const auto o = to_overrides(overrides);
            auto options = run_options(reltol, abstol, maxstep, max_steps, timeout);
            // The warnings are kept in the result; the Python layer issues them.
            options.warn = {};
            return interruptible([&](std::atomic<bool>* cancel) {
                // The flag exists only for the length of this call, so it is put into a copy of
                // the options.
                auto with_cancel = options;
                with_cancel.cancel = cancel;
                return vess::run(d, o, with_cancel);
            });
        },
        "description"_a, "overrides"_a = std::vector<std::pair<std::string, double>>{}, "reltol"_a = relt,
        "abstol"_a = abst, "maxstep"_a = maxStep, "max_steps"_a = 0, "timeout"_a = 0.0);

    m.def(
        "write_results",
        [](const RunResult& r, const std::filesystem::path& folder) {
            // The Python caller still holds a reference to the result through the argument, so it
            // cannot vanish while the lock is released.
            py::gil_scoped_release release;
            write_results(r, folder);
        },
        "result"_a, "folder"_a);

    m.def(
        "read_results",
        [](const Description& d, const std::filesystem::path& folder) {
            // The guard ends when the lambda returns, and pybind11 wraps the result in a Python
            // object after that, with the lock held again.
            py::gil_scoped_release release;
            return read_results(d, folder);
        },
        "description"_a, "folder"_a);

    // The same run timed in C++ alone, `repeats` times: the baseline the
    // Python benchmark compares simulate() against. Seconds per run.
    m.def(
        "time_native_run",
        [](const Description& d, const std::vector<std::pair<std::string, double>>& overrides, double reltol,
           double abstol, double maxstep, int repeats) {
            const auto o = to_overrides(overrides);
            // The step limit and the timeout are left at the defaults of run_options, since this
            // function offers no arguments for them.
            const auto options = run_options(reltol, abstol, maxstep);
            std::vector<double> seconds;
            // Released once before the loop, so that neither giving up the lock nor waiting to get
            // it back falls inside a measured time.
            py::gil_scoped_release release;
            // With `repeats` at 0 or below the loop does not run and an empty list is returned.
            for (int i = 0; i < repeats; ++i) {
                const auto start = std::chrono::steady_clock::now();
                // The result is kept in a variable that lives past `stop`, so the time includes
                // making the result but not destroying it.
                RunResult r = vess::run(d, o, options);
                const auto stop = std::chrono::steady_clock::now();
                seconds.push_back(std::chrono::duration<double>(stop - start).count());
            }
            return seconds;
        },
        "description"_a, "overrides"_a, "reltol"_a, "abstol"_a, "maxstep"_a, "repeats"_a);
}

} // namespace vess::python
