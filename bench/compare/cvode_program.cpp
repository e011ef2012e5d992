// The whole program with CVODE in place of our solver, as a baseline for
// the program's own wall time: reads the description in the working folder
// (or the one named), sets the run up as vessimor does, solves it with
// CVODE stopping at the schedule's breakpoints, and writes the same result
// files the plain C way, each once with fopen, fprintf and fclose: no
// temporary, no sync, no rename.
#include "bench/compare/harness.hpp"
#include "driver/api.hpp"
#include "runtime/error.hpp"

#include <cstdio>
#include <exception>
#include <string>

namespace {

void put_file(const std::string& name, const char* format, std::span<const double> values) {
    std::FILE* f = std::fopen(name.c_str(), "w");
    if (!f) throw vess::RuntimeError("cannot write '" + name + "'");
    for (double v : values) std::fprintf(f, format, v);
    if (std::fclose(f) != 0) throw vess::RuntimeError("cannot write '" + name + "'");
}

void put_points(const std::string& name, const vess::TurningPoints& points) {
    std::FILE* f = std::fopen(name.c_str(), "w");
    if (!f) throw vess::RuntimeError("cannot write '" + name + "'");
    for (const auto& p : points) std::fprintf(f, "%f %f\n", p.time, p.value);
    if (std::fclose(f) != 0) throw vess::RuntimeError("cannot write '" + name + "'");
}

} // namespace

int main(int argc, char** argv) {
    try {
        const std::string folder = argc > 1 ? argv[1] : ".";
        const std::string at = folder == "." ? "" : folder + "/";
        const vess::RunSetup setup(vess::load_description(folder));
        vess::compare::Problem p;
        p.f = setup.model_function();
        p.y0 = setup.initial_states();
        p.tfinal = setup.tmax();
        p.max_step = setup.options().maxstep;
        p.tolerances = {setup.options().reltol, setup.options().abstol};
        p.prepare = [setup] { setup.restart(); };
        p.record = setup.observer();
        p.breakpoints = setup.breakpoints();
        vess::compare::run_cvode(p, p.tolerances, vess::compare::Breakpoints::used);
        const vess::RunResult r = setup.result();
        for (std::size_t k : r.selected()) {
            const std::string& name = r.output_names()[k - 1];
            put_file(at + name, "%f\n", r.output(k));
            put_points(at + name + "Peaks", r.peaks(k));
            put_points(at + name + "Troughs", r.troughs(k));
        }
        put_file(at + "Time", "%f\n", r.time());
        put_file(at + "LD", "%4.2f\n", r.light());
        for (std::size_t i = 1; i <= r.state_names().size(); ++i) {
            if (!r.integrated(i)) continue;
            const auto light = r.light_integrals(i), dark = r.dark_integrals(i);
            if (!light.empty()) put_file(at + "IntegratedL" + r.state_names()[i - 1], "%f\n", light);
            if (!dark.empty()) put_file(at + "IntegratedD" + r.state_names()[i - 1], "%f\n", dark);
        }
        return 0;
    } catch (const std::exception& e) {
        std::fprintf(stderr, "cvode_program: %s\n", e.what());
        return 1;
    }
}
