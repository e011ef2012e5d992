// _vessimor: the in-process API as a Python extension. A thin layer: the
// description and the run result are the C++ objects themselves; the record's
// columns are handed out as read-only NumPy views whose base is the result,
// so nothing is copied and the result lives as long as any view of it; tables
// arrive as typed columns. The pandas tables are built on top in
// vessimor/_model.py and vessimor/tables.py. Each area binds itself
// (bind_*.cpp).
#include "bindings.hpp"

#include <pybind11/stl.h>

#include <map>
#include <string>

PYBIND11_MODULE(_vessimor, m) {
    m.doc() = "vessimor's in-process API (use the `vessimor` package rather than this module)";
    vess::python::bind_errors(m);
    vess::python::bind_run(m);
    vess::python::bind_analysis(m);
    vess::python::bind_schedule(m);
    vess::python::bind_sweep(m);
    vess::python::bind_experiments(m);
    vess::python::bind_fit(m);
    vess::python::bind_sensitivity(m);
    vess::python::bind_orbit(m);
    vess::python::bind_model(m);
    vess::python::refuse_pickle_without_state(m);
    // How this extension was built, for vessimor.show_versions().
    m.attr("build") = std::map<std::string, std::string>{
        {"compiler", VESS_CXX_COMPILER},
        {"build_type", VESS_BUILD_TYPE},
        {"flags", VESS_CXX_FLAGS},
    };
}
