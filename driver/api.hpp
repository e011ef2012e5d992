#pragma once
// The in-process API: read a description once, run it as often as wanted
// (with overrides and solver options, from any thread), write the results
// or not.
//
//     vess::Description d = vess::load_description("my-model");
//     vess::RunResult r = vess::run(d, {{"light_level", 2.0}}, {.reltol = 1e-4});
//     for (std::size_t k : r.selected())
//         std::printf("%s: %zu peaks\n", r.output_names()[k - 1].c_str(), r.peaks(k).size());
//     vess::write_results(r, "my-model");
//
// Each run owns its run record; several runs may go on at once in several
// threads and give the bytes the same runs give one per process.
//
// The light schedule of a description or a result is
// vess::Schedule(environment_values) (model/schedule.hpp).
#include "driver/differences.hpp"
#include "driver/model.hpp"
#include "driver/variational.hpp"
#include "model/schedule.hpp"
#include "runtime/error.hpp"
#include "runtime/matrix.hpp"
#include "runtime/record_matrix.hpp"
#include "solver/ode15s.hpp"
#include "state/run_state.hpp"

#include <atomic>
#include <cstddef>
#include <filesystem>
#include <functional>
#include <initializer_list>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace vess {

// The program's solver options: RunOptions' defaults.
inline constexpr double maxStep = 1; // hours
inline constexpr double relt = 0.01;
inline constexpr double abst = 0.001;

// Receives each warning and note (one line, no line break). The default
// prints it on standard error.
using WarningSink = std::function<void(const std::string&)>;
void warn_to_stderr(const std::string& line);

struct LoadOptions {
    WarningSink warn = warn_to_stderr;
    // The folder a description file missing from the description's folder is
    // taken from; unset: $VESSIMOR_SEARCH_PATH when set (empty turns the
    // fallback off), else the built-in folder.
    std::optional<std::filesystem::path> search_path;
};

// Where one description file was read.
struct DescriptionFile {
    std::string name;           // "tavrin03_b.sts"
    std::filesystem::path path; // the file read
    bool from_search_path = false;
};

// A description as read and checked: the names, the .vals lines and the
// values bound from them.
struct Description {
    std::filesystem::path folder;         // the folder it was read from
    std::vector<DescriptionFile> files;   // the seven files, in reading order
    std::vector<std::string> states;      // .sts, line k names state k
    std::vector<std::string> parameters;  // .prm
    std::vector<std::string> environment; // .ldt
    std::vector<std::string> outputs;     // .out
    std::vector<std::string> vals_names;  // .vals, one per line read
    std::vector<double> vals_values;
    std::vector<std::size_t> vals_lines; // line of each .vals entry
    std::vector<std::size_t> selected;   // .ops output indices, 1-based, ascending, no repeats
    Matrix integration;                  // nStates x nStates, from .int
    // Values bound from .vals (last line of a name wins).
    std::vector<double> initial_states;     // unbound: 0
    std::vector<double> parameter_values;   // unbound: 0
    std::vector<double> environment_values; // unbound: 1

    // What a name in .vals or an override refers to.
    enum class Kind { state, parameter, environment };
    struct Target {
        Kind kind;
        std::size_t index; // 1-based within its list
    };
    // Every target of a name (a name may occur in several lists); empty
    // when the name names nothing.
    std::vector<Target> find(std::string_view name) const;
    // The closest known name by edit distance, when close enough to be a
    // likely misspelling.
    std::optional<std::string> nearest(std::string_view name) const;
    // The value a name has (first target), after binding.
    std::optional<double> value(std::string_view name) const;
};

// Reads the seven description files from `folder` (missing ones from the
// search path) with every check of the program; raises InputError.
Description load_description(const std::filesystem::path& folder, const LoadOptions& options = {});

// One extra .vals line applied after the file's own.
struct Override {
    std::string name;
    double value = 0.0;
    std::string where = {}; // where it was written ("design.csv:4"), for messages; "": the override itself
};
// "name=value" as a .vals line reads; raises InputError naming `where`.
Override parse_override(std::string_view text, std::string_view where = "override");

struct RunOptions {
    double reltol = relt;
    double abstol = abst;
    double maxstep = maxStep; // hours
    // Whether the solver steps onto each time the light schedule or the
    // parameter change jumps (and restarts there) or across it as across
    // any other time. The program steps onto them.
    bool breakpoints = true;
    // Keeps the solver's states at every accepted step in the result
    // (RunResult::solution); the program keeps none, the record holds the
    // selected outputs.
    bool keep_solution = false;
    // Budgets: a run that would take more accepted steps, or more seconds
    // of wall-clock time, stops with a BudgetError naming the budget. 0: no
    // budget.
    std::size_t max_steps = 0;
    double timeout = 0.0;
    // Set from any thread, it stops the run before its next solver step
    // with Cancelled; null: the run cannot be cancelled.
    const std::atomic<bool>* cancel = nullptr;
    // Receives the run's warnings (values set by overrides that no rate or
    // concentration of the model takes, states going below 0); they are
    // also kept in the result. Null: kept only.
    WarningSink warn = warn_to_stderr;
};

// A state found below 0 by more than the absolute tolerance: the first
// recorded step where one is.
struct NegativeState {
    double time = 0.0;     // hours
    std::size_t state = 0; // 1-based
    double value = 0.0;
};

class RunResult;
namespace detail {
struct ResultParts;
// Fills a result (driver/detail/result.hpp): the one place that does.
RunResult make_result(const Description& description, ResultParts&& parts);
} // namespace detail

// What one run produced. Owns the record; the spans stay valid as long as
// the result lives.
class RunResult {
public:
    std::size_t rows() const;
    std::span<const double> time() const;  // hours, one per recorded step
    std::span<const double> light() const; // light level at each step
    // 1-based indices of the recorded outputs, ascending.
    const std::vector<std::size_t>& selected() const { return selected_; }
    // The recorded values of output k (1-based, one of selected()).
    std::span<const double> output(std::size_t k) const;
    const TurningPoints& peaks(std::size_t k) const;
    const TurningPoints& troughs(std::size_t k) const;
    // Integrals of state i (1-based) over each closed light / dark interval;
    // empty when the state is not integrated or no interval closed.
    std::vector<double> light_integrals(std::size_t i) const;
    std::vector<double> dark_integrals(std::size_t i) const;
    bool integrated(std::size_t i) const; // diagonal of .int set
    const OdeStats& stats() const { return stats_; }
    // The solver's time and states at the start and at every accepted
    // step, when RunOptions::keep_solution was set; else empty (no rows).
    const OdeSolution& solution() const { return solution_; }
    // The run's warnings, one line each, as its RunOptions::warn got them.
    const std::vector<std::string>& warnings() const { return warnings_; }
    // The first step with a state below 0 beyond the tolerance; unset when
    // none (or not known: results read back from files).
    const std::optional<NegativeState>& negative_state() const { return negative_; }

    const std::vector<std::string>& output_names() const { return output_names_; }
    const std::vector<std::string>& state_names() const { return state_names_; }
    const std::vector<std::string>& environment_names() const { return environment_names_; }
    // The values the run used, overrides applied.
    const std::vector<double>& environment_values() const { return environment_values_; }
    const std::vector<double>& parameter_values() const { return parameter_values_; }
    const std::vector<double>& initial_states() const { return initial_states_; }
    double tmax() const { return tmax_; }

    // The run record itself, as the result writer reads it.
    const RunState& record() const { return record_; }

private:
    friend RunResult detail::make_result(const Description&, detail::ResultParts&&);
    RunState record_;
    std::vector<std::size_t> selected_;
    std::vector<std::string> output_names_, state_names_, environment_names_;
    std::vector<double> environment_values_, parameter_values_, initial_states_;
    OdeStats stats_;
    OdeSolution solution_;
    double tmax_ = 0.0;
    std::vector<std::string> warnings_;
    std::optional<NegativeState> negative_;
};

// Runs the description with `overrides` applied as extra .vals lines (an
// override naming nothing raises InputError); writes no file. A solver
// failure raises SolverError, a bad input or option InputError.
RunResult run(const Description& description, std::span<const Override> overrides = {},
              const RunOptions& options = {});
// The same with the overrides as a braced list: run(d, {{"light_level", 2.0}}).
inline RunResult run(const Description& description, std::initializer_list<Override> overrides,
                     const RunOptions& options = {}) {
    return run(description, std::span<const Override>(overrides.begin(), overrides.size()), options);
}

// The checks run() makes before it starts, without running: raises the
// InputError that run() would (a value or option that cannot work, a run
// too long for 10^8 steps or for the memory), warns of nothing.
void check_run(const Description& description, std::span<const Override> overrides = {},
               const RunOptions& options = {});

// A run set up as run() sets it up, for a caller that drives a solver of
// its own over the model (the solver comparison, the model's benchmarks):
// the values bound and checked as run() checks them, a run record of its
// own prepared for the run, and the functions run() hands the solver, each
// working on that record from whatever thread calls it. Copies share the
// record; one solve at a time.
//
//     vess::RunSetup s(vess::load_description("my-model"));
//     vess::OdeOptions o;
//     o.OutputFcn = s.observer();
//     o.Breakpoints = s.breakpoints();
//     o.JPattern = s.model().pattern;
//     vess::ode15s(s.model_function(), {0.0, s.tmax()}, s.initial_states(), o);
class RunSetup {
public:
    explicit RunSetup(const Description& description, std::span<const Override> overrides = {},
                      const RunOptions& options = {});

    // The model's entry in the function table: the derivative (working on
    // the record active on the calling thread, see activate()) and the
    // states each derivative reads.
    const FunctionEntry& model() const;
    // The model's derivative on this run's record.
    ModelFunction model_function() const;
    // The observer on this run's record: a row per accepted step, the
    // turning points and the interval integrals.
    OutputFunction observer() const;
    // The times the schedule of this run jumps; empty when the options say
    // to step across them.
    BreakpointFunction breakpoints() const;

    const std::vector<double>& initial_states() const;
    double tmax() const;
    const RunOptions& options() const;

    // Makes the record as it is before the run starts (nothing recorded,
    // the observer's own values forgotten), for the next solve.
    void restart() const;
    // Makes this run's record the one of the calling thread while the
    // returned scope lives, for calling model().model directly.
    ActiveRun activate() const;
    // What the solve since the last restart() recorded, as a result (a copy
    // of the record, trimmed to its rows), for writing it as run() would.
    RunResult result() const;

private:
    struct Shared;
    std::shared_ptr<Shared> shared_;
};

// Writes the result files into `folder`, each through a temporary file and
// a rename.
void write_results(const RunResult& result, const std::filesystem::path& folder);

// Reads the result files a run of `description` wrote into `folder` back
// into a result (values at the files' six decimals; the solver's counters
// are not kept in files and read as 0). Raises InputError naming the file
// when "Time" is missing or a file does not fit it.
RunResult read_results(const Description& description, const std::filesystem::path& folder);

// A program built against the installed package is given the installed
// bundled example as VESSIMOR_EXAMPLE_DIR (CMake's vessimor::vessimor and
// pkg-config's vessimor define it): the folder description files missing
// from a description's folder are then taken from, as for the installed
// programs, in place of the folder the libraries were built with.
void set_built_in_search_path(const char* folder);
#ifdef VESSIMOR_EXAMPLE_DIR
namespace detail {
inline const bool installed_example_searched = (set_built_in_search_path(VESSIMOR_EXAMPLE_DIR), true);
} // namespace detail
#endif

} // namespace vess
