// The stiff set's end states and work counters, in hexadecimal floating
// point, for telling two builds of the solver apart bit for bit: every
// problem of tests/solver/stiff_set at RelTol 1e-3 .. 1e-10 with the
// problem's AbsTol, column by column and with its declared dependence
// pattern. Run it with both builds and diff the outputs.
//
//   end_states
#include "driver/api.hpp"
#include "tests/solver/stiff_set.hpp"

#include <cmath>
#include <cstdio>
#include <exception>

int main() {
    for (const vess::stiff::Problem& p : vess::stiff::problems())
        for (int j = 0; j <= 7; ++j)
            for (const bool pattern : {false, true}) {
                const double rel = std::pow(10.0, -3.0 - j);
                vess::OdeOptions o;
                o.RelTol = rel;
                o.AbsTol = p.abstol;
                o.KeepSolution = false;
                if (pattern) o.JPattern = p.reads;
                std::printf("%s %.0e %s:", p.name.c_str(), rel, pattern ? "pattern" : "columns");
                try {
                    const vess::OdeSolution sol = vess::ode15s(p.f, {p.t0, p.tfinal}, p.y0, o);
                    const auto& s = sol.stats;
                    std::printf(" steps %zu failed %zu evaluations %zu jacobians %zu lu %zu newton %zu\n ",
                                s.accepted_steps, s.failed_steps, s.evaluations, s.jacobians,
                                s.lu_factorisations, s.newton_iterations);
                    for (std::size_t i = sol.y.size() - sol.n; i < sol.y.size(); ++i)
                        std::printf(" %a", sol.y[i]);
                    std::printf("\n");
                } catch (const std::exception& e) {
                    std::printf(" failed: %s\n", e.what());
                }
            }
}
