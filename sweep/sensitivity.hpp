#pragma once
// Scaled control coefficients of the clock figures (clock_figures.hpp) to
// the parameters: for each parameter p, by central differences in ln p of
// step h,
//   period_C    = d ln(period) / d ln p
//   amplitude_C = d ln(relative amplitude) / d ln p
//   phase_dh    = d phase / d ln p   (hours per unit of ln p)
// each with an error estimate: its difference from the same difference at
// step 2h (the leading error term of the step-h difference is a third of
// that difference) plus the figures' own noise over the step: twice the
// range of the base's figure over four solver settings (MaxStep x 1, 0.9,
// 0.8, and RelTol x 0.5), over 2h (for period and amplitude relative to the figure). The
// noise matters for coefficients near 0, whose differences are all noise.
//
// Every parameter takes four runs (p e^-2h, p e^-h, p e^h, p e^2h), the
// points of one sweep design run on the sweep's threads or in chunks whose
// merged point table gives the same coefficients byte for byte.
#include "driver/api.hpp"
#include "sweep/clock_figures.hpp"
#include "sweep/design.hpp"
#include "sweep/progress.hpp"
#include "sweep/sweep.hpp"
#include "sweep/table.hpp"

#include <cstddef>
#include <limits>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace vess::sweep {

enum class ClockFigure { period, phase, amplitude };

// How the coefficients are computed: from the orbits (the free-running
// limit cycle's adjoint and periodic sensitivity, the entrained orbit's
// linearisation; orbit/sensitivity.hpp), or by central differences of the
// protocol's runs (below). Automatic takes the orbits where the base has a
// free-running limit cycle, else the differences.
enum class SensitivityMethod { automatic, orbit, differences };
// "orbit", "differences"; InputError for another name.
SensitivityMethod parse_sensitivity_method(std::string_view name);
// "period", "phase", "amplitude"; InputError for another name.
ClockFigure parse_clock_figure(std::string_view name);
const char* figure_name(ClockFigure f);

struct SensitivityOptions {
    ClockProtocol protocol; // marker, entrainment, window, solver options
    std::vector<ClockFigure> figures = {ClockFigure::period, ClockFigure::phase, ClockFigure::amplitude};
    std::vector<std::string> params; // empty: every parameter whose value is not 0
    double step = 0.01;              // h, in ln p
    std::size_t threads = 0;         // 0: every core
    SensitivityMethod method = SensitivityMethod::automatic;
};

struct SensitivityRow {
    std::size_t rank = 0; // by |coefficient| of the first figure; 0 without one
    std::string parameter;
    std::size_t index = 0; // 1-based in .prm
    double value = 0;
    std::string status = "ok";
    // One per figure of the options, in their order; NaN where missing.
    std::vector<double> coefficient, error;
};

// The base's figures and their noise: the range of each over four solver
// settings (MaxStep x 1, 0.9, 0.8, and RelTol x 0.5).
struct BaseFigures {
    ClockFigures figures;
    ClockFigures noise; // period_h, phase_h, relative_amplitude hold the ranges
};

struct SensitivityResult {
    ClockFigures base;                                            // the figures of the base itself
    ClockFigures noise;                                           // and their noise
    std::vector<SensitivityRow> rows;                             // ranked
    double period_sum = std::numeric_limits<double>::quiet_NaN(); // sum of period_C over the rows
    Table table;                                                  // as the command writes it
    SensitivityMethod method = SensitivityMethod::differences;    // the one used
};

// The runs' design: one column per parameter and per schedule value of the
// protocol; ids "NAME-2", "NAME-1", "NAME+1", "NAME+2". InputError for a
// name that is not a parameter (the nearest name, or what the name is
// instead), a parameter of value 0, a step outside (0, 1).
Design sensitivity_design(const Description& base, const SensitivityOptions& options);

// The figures of one run (columns figure_status, period_h,
// relative_amplitude, phase_h) for run_sweep.
std::unique_ptr<PointAnalysis> clock_figures_analysis(const Description& base, const ClockProtocol& protocol);

// The base's own figures; InputError when it does not oscillate.
BaseFigures base_figures(const Description& base, const ClockProtocol& protocol);

// The coefficients by the options' method (differences: every point run
// in-process), ranked. With the orbit method asked for, InputError naming
// --method differences when the base has no free-running limit cycle.
SensitivityResult run_sensitivity(const Description& base, const SensitivityOptions& options,
                                  Progress* progress = nullptr);

// The coefficients from the orbits of the base (the orbit method);
// orbit::NoCycleError when the base has no free-running limit cycle.
SensitivityResult orbit_sensitivity(const Description& base, const SensitivityOptions& options);
// The orbit method's coefficients where the options' method takes it: unset
// for the differences (asked for, or automatic on a base without a limit
// cycle). With the orbit method asked for, InputError naming --method
// differences when there is no limit cycle.
std::optional<SensitivityResult> orbit_or_nothing(const Description& base, const SensitivityOptions& options);

// The columns of the sensitivity table for `figures`, with their types.
std::vector<Column> sensitivity_columns(std::span<const ClockFigure> figures);

// The coefficients from a table of the design's points (as run_sweep wrote
// it for sensitivity_design, whole or merged from chunks). InputError when
// the table is of another design.
SensitivityResult sensitivity_from_points(const Description& base, const SensitivityOptions& options,
                                          const BaseFigures& base_figures, const Table& points);

} // namespace vess::sweep
