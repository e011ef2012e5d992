// The in-process API: runs are values (several at once give the bytes of
// the same runs one at a time), overrides are extra .vals lines, failures
// come as the three error types, and results read back as they were.
#include "driver/api.hpp"
#include "tests/support/temp_dir.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iomanip>
#include <map>
#include <string>
#include <thread>
#include <type_traits>
#include <vector>

namespace vess {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;

// Shared by the tests as read-only input; those that need to edit its files copy them to a
// temporary folder first.
const fs::path kExample = fs::path(VESSIMOR_SOURCE_DIR) / "examples" / "tavrin03_b";

// Maps file name to full content. Binary mode keeps line endings as they are, and the ordered map
// lets two folders be compared with one ==.
std::map<std::string, std::string> files_of(const fs::path& folder) {
    std::map<std::string, std::string> files;
    for (const auto& e : fs::directory_iterator(folder)) {
        std::ifstream in(e.path(), std::ios::binary);
        files[e.path().filename().string()] = {std::istreambuf_iterator<char>(in),
                                               std::istreambuf_iterator<char>()};
    }
    return files;
}

// The two folders hold the same files, byte for byte (differences are
// reported by file name, not dumped).
void expect_same_files(const fs::path& a, const fs::path& b, const std::string& what) {
    // The first pass finds files that are missing from b or differ, the second only those missing
    // from a, so a name is listed once.
    const auto fa = files_of(a), fb = files_of(b);
    std::vector<std::string> differ;
    for (const auto& [name, content] : fa)
        if (!fb.count(name) || fb.at(name) != content) differ.push_back(name);
    for (const auto& [name, content] : fb)
        if (!fa.count(name)) differ.push_back(name);
    // The message is built only when the expectation fails, so front() is never called on an empty
    // list.
    EXPECT_TRUE(differ.empty()) << what << ": " << differ.size() << " files differ, first " << differ.front();
}

// Silences loading only; a run has its own sink in RunOptions.
LoadOptions quiet() {
    LoadOptions o;
    o.warn = [](const std::string&) {};
    return o;
}

// Eight different parameter sets: parameter k scaled, so each run differs.
std::vector<std::vector<Override>> eight_sets(const Description& d) {
    std::vector<std::vector<Override>> sets;
    // Set k scales parameter 7k by 0.9 + 0.025k: set 0 takes parameter 0 at 0.9, set 7 parameter
    // 49 at 1.075. Set 4 has factor 1.0 and so repeats the description's own value. At least 50
    // parameters are needed.
    for (std::size_t k = 0; k < 8; ++k) {
        const std::string& name = d.parameters[k * 7];
        sets.push_back({{name, d.parameter_values[k * 7] * (0.9 + 0.025 * static_cast<double>(k))}});
    }
    return sets;
}

TEST(Api, RunsInEightThreadsAtOnceGiveTheBytesOfEachRunAlone) {
    const Description d = load_description(kExample, quiet());
    const auto sets = eight_sets(d);
    TempDir root(false);
    std::vector<fs::path> alone;
    for (std::size_t k = 0; k < sets.size(); ++k) {
        alone.push_back(root.path() / ("alone" + std::to_string(k)));
        fs::create_directory(alone.back());
        // These runs, made one after another, are the reference for the threaded ones below.
        write_results(run(d, sets[k]), alone.back());
    }
    // If the sets gave equal files, results mixed up between threads would go unnoticed.
    for (std::size_t k = 1; k < sets.size(); ++k) ASSERT_NE(files_of(alone[k]), files_of(alone[0])) << k;

    // The second round runs in the same process, so it also shows whether the first left anything
    // behind that changes a run.
    for (int round = 0; round < 2; ++round) {
        std::vector<std::thread> threads;
        std::vector<fs::path> folders;
        // All folders are added before the first thread starts, because the threads read this
        // vector by reference and push_back may move its elements.
        for (std::size_t k = 0; k < sets.size(); ++k) {
            folders.push_back(root.path() / ("round" + std::to_string(round) + "-" + std::to_string(k)));
            fs::create_directory(folders.back());
        }
        for (std::size_t k = 0; k < sets.size(); ++k)
            threads.emplace_back([&, k] { write_results(run(d, sets[k]), folders[k]); });
        // The threads refer to folders, which lives only for this round, so they must be joined
        // before it ends.
        for (auto& t : threads) t.join();
        for (std::size_t k = 0; k < sets.size(); ++k)
            expect_same_files(folders[k], alone[k],
                              "round " + std::to_string(round) + ", set " + std::to_string(k));
    }
}

TEST(Api, AnOverrideIsAnExtraValsLine) {
    TempDir dir(false);
    for (const auto& e : fs::directory_iterator(kExample))
        fs::copy_file(e.path(), dir.path() / e.path().filename());
    // Loaded before the lines are appended below, so d still holds the original values for the run
    // with overrides.
    const Description d = load_description(dir.path(), quiet());
    // A parameter, and the light level of the cycle (an environment value).
    const std::vector<Override> overrides = {{d.parameters[49], d.parameter_values[49] * 2},
                                             {d.environment[5], 3.5}};
    TempDir with_overrides(false);
    write_results(run(d, overrides), with_overrides.path());

    // Seventeen digits bring a double back exactly; with fewer, the line and the override could
    // differ by rounding and so could the files. The stream closes with the statement, ahead of
    // the reload.
    std::ofstream(dir.path() / "tavrin03_b.vals", std::ios::app)
        << std::setprecision(17) << d.parameters[49] << "=" << d.parameter_values[49] * 2 << "\n"
        << d.environment[5] << "=3.5\n";
    TempDir with_lines(false);
    write_results(run(load_description(dir.path(), quiet())), with_lines.path());
    expect_same_files(with_overrides.path(), with_lines.path(), "overrides against .vals lines");

    // The description itself is unchanged by a run with overrides.
    const RunResult plain = run(d);
    // The earlier run doubled parameter 49 and must have done so on its own copy, not in d.
    EXPECT_EQ(plain.parameter_values(), d.parameter_values);
    EXPECT_EQ(parse_override(" x = 2.5 ").value, 2.5);
}

// Returns the what() text of an Error or a type derived from it. Any other exception passes
// through and fails the test, and a call that does not throw gives a fixed text that none of the
// expected messages match.
template <class Error>
std::string message_of(const std::function<void()>& f) {
    try {
        f();
    } catch (const Error& e) {
        return e.what();
    }
    return "no error of that type";
}

TEST(Api, FailuresComeAsInputOrSolverErrors) {
    static_assert(std::is_base_of_v<RuntimeError, InputError> &&
                  std::is_base_of_v<RuntimeError, SolverError>);
    static_assert(!std::is_base_of_v<RuntimeError, InternalError>,
                  "a bug must not be taken for a failed run");
    const Description d = load_description(kExample, quiet());
    // Replacing the last character leaves the name one edit away from parameter 3, near enough for
    // the suggestion the message must contain.
    const std::string misspelt = d.parameters[3].substr(0, d.parameters[3].size() - 1) + "#";

    EXPECT_EQ(message_of<InputError>([&] {
                  run(d, std::vector<Override>{{misspelt, 1}});
              }),
              "override '" + misspelt + "=1': '" + misspelt +
                  "' names no state, parameter or environment value (did you mean '" + d.parameters[3] +
                  "'?)");
    EXPECT_NE(message_of<InputError>([&] { run(d, {}, RunOptions{.reltol = 0}); }).find("RelTol = 0"),
              std::string::npos);
    EXPECT_NE(message_of<InputError>([&] {
                  // The refusal has to be an InputError, so it comes from judging the options and
                  // not from a solve that fails under way.
                  run(d, {}, RunOptions{.maxstep = 1e-300});
              }).find("MaxStep = 1e-300 h would take more than"),
              std::string::npos);
    EXPECT_NE(message_of<InputError>([&] {
                  // The message counts states from 1, so states[2] is state 3.
                  run(d, std::vector<Override>{{d.states[2], std::nan("")}});
              }).find("override '" + d.states[2] + "=nan': the initial value of state 3"),
              std::string::npos);
    EXPECT_NE(message_of<InputError>([&] {
                  run(d, std::vector<Override>{{d.environment[10], -1e6}});
              })
                  .find("override '" + d.environment[10] + "=-1e+06': '" + d.environment[10] +
                        "' = -1e+06 is a length below 0"),
              std::string::npos);
    // An override written in a design names its line.
    EXPECT_EQ(message_of<InputError>([&] {
                  run(d, std::vector<Override>{{d.environment[5], -3, "d.csv:4"}});
              }),
              "d.csv:4: '" + d.environment[5] +
                  "' = -3 is a light level below 0 (expected a level of 0 or more: 0 is darkness)");
    // check_run refuses as run() would, without running.
    EXPECT_NE(message_of<InputError>([&] {
                  check_run(d, std::vector<Override>{{d.environment[0], 0}});
              }).find("is the period of the light/dark cycle"),
              std::string::npos);
    // Without overrides the same description is accepted, so the refusal above is due to the
    // period of 0.
    EXPECT_NO_THROW(check_run(d));
    // The perturbation index set by an override is named as the override.
    EXPECT_NE(message_of<InputError>([&] {
                  // The example has 103 parameters, so index 500 is out of range. Three overrides
                  // are given together, and the message must single out the one that holds the
                  // index.
                  run(d, std::vector<Override>{
                             {d.environment[11], 500}, {d.environment[13], 0}, {d.environment[14], 1e9}});
              }).find("override '" + d.environment[11] + "=500': the perturbed parameter's index"),
              std::string::npos);
    EXPECT_NE(message_of<InputError>([] {
                  // No equals sign separates name and value; the second argument is the place that
                  // the message starts with.
                  parse_override("p1 2", "design.csv:3");
              }).find("design.csv:3: expected name=value"),
              std::string::npos);

    // y4' and y5' grow with y4 y5: the solution blows up in finite time.
    const std::vector<Override> blow_up = {{d.parameters[24], -10}, {d.states[3], 2}, {d.states[4], 2}};
    // These overrides pass the input checks, the negative parameter included, so the failure
    // appears only during the solve and is a SolverError.
    EXPECT_NE(message_of<SolverError>([&] { run(d, blow_up); }).find("cannot be reduced further"),
              std::string::npos);
}

// A solver failure names its likely cause (a value warned of as below 0,
// the first state gone below 0) and tolerances tighter than the run's own,
// or looser ones said to be so where the run's own are near the rounding.
TEST(Api, SolverFailuresNameTheLikelyCauseAndToleranceBeyondTheRunsOwn) {
    const Description d = load_description(kExample, quiet());
    struct Case {
        std::vector<Override> overrides;
        double reltol;
        // Every text in said must occur in the message and none of those in unsaid may.
        std::vector<std::string> said, unsaid;
    };
    // The advice depends on the run's RelTol. From 1e-6 it goes tighter, to 1e-08, and must not
    // offer 1e-04; from the default 0.01 it offers 1e-04 and 1e-06. At 1e-12 there is no useful
    // room below, so 1e-08 is offered and called looser.
    const Case cases[] = {
        {{{"transcript1_removal_rate", -5, "design.csv:2"}},
         1e-6,
         {"Likely cause: the parameter 'transcript1_removal_rate' = -5, below 0 and warned of",
          "went below 0 at t = ",
          "tighter than this run's RelTol = 1e-06 and AbsTol = 0.001, such as 1e-08 "},
         {"1e-4", "1e-04", "looser", "design.csv"}},
        // No value below 0: the state that went below 0 is the lead.
        {{{"transcript1_max_rate", 1e200}, {"transcript1_hill", 2}},
         RunOptions{}.reltol,
         {"The state 'complex' (state 8) went below 0 at t = ",
          "Tolerances tighter than this run's RelTol = 0.01 and AbsTol = 0.001, such as 1e-04 and 1e-06"},
         {"Likely cause", "looser"}},
        {{{"transcript1_removal_rate", -5}},
         1e-12,
         {"RelTol = 1e-12 is near the rounding of doubles", "such as 1e-08 (looser than this run's)"},
         {"tighter"}},
    };
    // Set in .vals, the value is named with its line; an override (a
    // sweep's point) without its place.
    Description set_in_vals = d;
    // The index found counts from 1, as the - 1 shows. Only this copy of the description changes;
    // the file on disk keeps its value.
    set_in_vals.parameter_values[d.find("transcript1_removal_rate").at(0).index - 1] = -5;
    const std::string from_vals = message_of<SolverError>([&] { run(set_in_vals); });
    // The 29 is the line of this parameter in the example's .vals file, so adding or removing
    // lines above it there breaks this expectation.
    EXPECT_NE(from_vals.find("Likely cause: the parameter 'transcript1_removal_rate' = -5 (" +
                             (kExample / "tavrin03_b.vals").string() + ":29), below 0"),
              std::string::npos)
        << from_vals;
    for (const Case& c : cases) {
        const std::string m = message_of<SolverError>([&] { run(d, c.overrides, {.reltol = c.reltol}); });
        // The prefix shows that the failure came from the solver at some time of the run; the time
        // itself is left open.
        EXPECT_TRUE(m.starts_with("ode15s: at t = ")) << m;
        for (const auto& s : c.said) EXPECT_NE(m.find(s), std::string::npos) << s << "\n" << m;
        for (const auto& s : c.unsaid) EXPECT_EQ(m.find(s), std::string::npos) << s << "\n" << m;
    }
}

// Budgets and the cancel flag are checked between solver steps: the run
// stops with the budget's name, or as cancelled, wherever it is.
TEST(Api, BudgetsAndTheCancelFlagStopARunBetweenSteps) {
    static_assert(std::is_base_of_v<RuntimeError, BudgetError>, "a point over budget is a failed point");
    static_assert(!std::is_base_of_v<RuntimeError, Cancelled>, "a cancelled sweep stops");
    const Description d = load_description(kExample, quiet());
    // Relies on the example needing more than 50 steps.
    const std::string steps = message_of<BudgetError>([&] { run(d, {}, RunOptions{.max_steps = 50}); });
    EXPECT_NE(steps.find("the step budget (max steps) of 50 steps ran out at t = "), std::string::npos)
        << steps;
    const std::string seconds = message_of<BudgetError>([&] { run(d, {}, RunOptions{.timeout = 1e-9}); });
    EXPECT_NE(seconds.find("the time budget (point timeout) of 1e-09 s ran out"), std::string::npos)
        << seconds;
    EXPECT_NE(message_of<InputError>([&] {
                  run(d, {}, RunOptions{.timeout = std::nan("")});
              }).find("timeout = nan"),
              std::string::npos);
    // Budgets the run stays within change nothing.
    const RunResult plain = run(d);
    // The budget equals the number of steps the plain run took, so a limit that is exactly reached
    // must not stop the run. The huge timeout must work as a finite number of seconds without
    // overflowing.
    const RunResult budgeted =
        run(d, {}, RunOptions{.max_steps = plain.stats().accepted_steps, .timeout = 1e300});
    // Compared for exact equality: checking the budgets must not alter a single step.
    EXPECT_EQ(std::vector<double>(budgeted.time().begin(), budgeted.time().end()),
              std::vector<double>(plain.time().begin(), plain.time().end()));

    // The flag is set before the run starts, so the check must come ahead of the first step for
    // the time to be 0.
    std::atomic<bool> cancel{true};
    EXPECT_NE(message_of<Cancelled>([&] {
                  run(d, {}, RunOptions{.cancel = &cancel});
              }).find("cancelled at t = 0 h"),
              std::string::npos);
    // A run of some minutes, cancelled from another thread once it is going.
    cancel = false;
    // With MaxStep 0.05 h below, 4e5 h takes at least 8 million steps, so the run is still going
    // when the flag is set after 50 ms.
    const std::vector<Override> long_run = {{d.environment[10], 4e5}};
    std::thread canceller([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        // The solving thread reads this flag while it is written here, which is why it is atomic.
        cancel = true;
    });
    const std::string cancelled =
        message_of<Cancelled>([&] { run(d, long_run, RunOptions{.maxstep = 0.05, .cancel = &cancel}); });
    canceller.join();
    // Where the run stops depends on the machine's speed, so the time is not compared.
    EXPECT_NE(cancelled.find("the run was cancelled at t = "), std::string::npos) << cancelled;
}

// Warnings of a run come from its overrides (the description's own were
// given when it was read) and from its states going below 0.
TEST(Api, WarningsGoToTheSinkAndIntoTheResult) {
    // Loading is silenced, so whatever arrives in got comes from the runs.
    const Description d = load_description(kExample, quiet());
    std::vector<std::string> got;
    RunOptions o;
    o.warn = [&](const std::string& line) { got.push_back(line); };
    const RunResult plain = run(d, {}, o);
    // The same sink serves the next run too, so it has to be empty here for the count of two below
    // to hold.
    EXPECT_TRUE(got.empty());
    EXPECT_TRUE(plain.warnings().empty());
    EXPECT_FALSE(plain.negative_state());

    // A negative source of a constitutively made protein drives it below 0.
    const auto k = static_cast<std::size_t>(
        std::find(d.parameters.begin(), d.parameters.end(), "constitutive1_source") - d.parameters.begin());
    // A name that is not found gives k equal to the size, which must be caught before it is used
    // as an index.
    ASSERT_LT(k, d.parameters.size());
    const RunResult r = run(d, std::vector<Override>{{d.parameters[k], -5}}, o);
    // One line is for the override's value, given first, and one for the state that went below 0.
    ASSERT_EQ(got.size(), 2u);
    EXPECT_EQ(r.warnings(), got);
    EXPECT_EQ(
        got[0],
        "override 'constitutive1_source=-5': warning: the parameter 'constitutive1_source' = -5 is below 0, "
        "which no rate, constant or exponent of the model is; the run goes on with it");
    ASSERT_TRUE(r.negative_state());
    // The state number counts from 1, unlike d.states.
    EXPECT_EQ(d.states[r.negative_state()->state - 1], "constitutive1");
    // The reported value lies further below 0 than the absolute tolerance, so it is more than
    // solver error around 0.
    EXPECT_LT(r.negative_state()->value, -o.abstol);
    EXPECT_GT(r.negative_state()->time, 0.0);
    EXPECT_NE(got[1].find("warning: the state 'constitutive1' (state 20) is -"), std::string::npos) << got[1];
}

TEST(Api, ResultsReadBackAsTheyWereWritten) {
    const Description d = load_description(kExample, quiet());
    const RunResult r = run(d);
    TempDir first(false), second(false);
    write_results(r, first.path());
    const RunResult back = read_results(d, first.path());
    // The row counts must agree before the loops below index both results with the same i.
    ASSERT_EQ(back.rows(), r.rows());
    for (std::size_t k : d.selected) {
        ASSERT_EQ(back.output(k).size(), r.output(k).size());
        // Files hold six decimals, so a value read back may be off by half a unit of the last one,
        // 5e-7.
        for (std::size_t i = 0; i < r.rows(); ++i)
            ASSERT_NEAR(back.output(k)[i], r.output(k)[i], 5e-7) << k << " " << i;
        EXPECT_EQ(back.peaks(k).size(), r.peaks(k).size());
    }
    for (std::size_t i = 1; i <= d.states.size(); ++i)
        EXPECT_EQ(back.light_integrals(i).size(), r.light_integrals(i).size());
    // Values already rounded to six decimals must print as the same text again, so the second
    // folder can be held to equal bytes although the doubles differ from the first run's.
    write_results(back, second.path());
    expect_same_files(second.path(), first.path(), "written again after reading back");

    // A folder whose files come from different runs is refused by name.
    const std::string& output = d.outputs[d.selected.front() - 1];
    // One extra row makes this output longer than the other files of the folder.
    std::ofstream(first.path() / output, std::ios::app) << "1.000000\n";
    EXPECT_NE(message_of<InputError>([&] {
                  read_results(d, first.path());
              }).find((first.path() / output).string() + ": holds"),
              std::string::npos);
    // The output still has its extra row, so the missing Time file must be reported ahead of that
    // mismatch.
    fs::remove(first.path() / "Time");
    EXPECT_NE(
        message_of<InputError>([&] { read_results(d, first.path()); }).find("Time: no such result file"),
        std::string::npos);
}

// A caller's own solve over RunSetup's functions takes the steps run()
// takes and records what run() records, solve after solve; the options
// keep the solver's states and step across the breakpoints.
TEST(Api, ASolveOverTheRunSetupIsTheRunsSolve) {
    const Description d = load_description(kExample, quiet());
    for (bool breakpoints : {true, false}) {
        RunOptions options;
        options.warn = {};
        options.breakpoints = breakpoints;
        const RunResult plain = run(d, {}, options);
        // Keeping the solution is off by default, and then nothing of it is stored.
        EXPECT_EQ(plain.solution().time.size(), 0u);
        options.keep_solution = true;
        const RunResult kept = run(d, {}, options);
        // The recorded rows leave out the starting point, which the kept solution includes: a run
        // of 100 steps has 100 rows and 101 times.
        EXPECT_EQ(kept.solution().time.size(), kept.rows() + 1) << "the start and every accepted step";
        EXPECT_EQ(kept.solution().time.back(), kept.tmax());
        EXPECT_EQ(kept.stats().accepted_steps, plain.stats().accepted_steps);

        const RunSetup setup(d, {}, options);
        EXPECT_EQ(setup.tmax(), kept.tmax());
        // With the option off the setup hands out an empty function, which converts to false.
        EXPECT_EQ(static_cast<bool>(setup.breakpoints()), breakpoints);
        // These settings must match those of run(); a different tolerance or step limit would
        // change the steps and break the exact comparisons below.
        OdeOptions o;
        o.OutputFcn = setup.observer();
        o.MaxStep = options.maxstep;
        o.RelTol = options.reltol;
        o.AbsTol = options.abstol;
        o.Breakpoints = setup.breakpoints();
        o.JPattern = setup.model().pattern;
        for (int solve = 0; solve < 2; ++solve) {
            // Both solves record into the same setup, so it is reset before each; the row count
            // checked below is that of one run, not of two.
            setup.restart();
            const OdeSolution s =
                ode15s(setup.model_function(), {0.0, setup.tmax()}, setup.initial_states(), o);
            // Exact equality of doubles is meant here: the same functions and options must lead to
            // the same arithmetic.
            EXPECT_EQ(s.time, kept.solution().time) << breakpoints << " " << solve;
            EXPECT_EQ(s.y, kept.solution().y) << breakpoints << " " << solve;
            EXPECT_EQ(s.stats.evaluations, kept.stats().evaluations);
            // The observer recorded the run's rows into the setup's record.
            const auto active = setup.activate();
            const std::size_t k = d.selected.front();
            // run_state() is read while active is in scope, so it refers to this setup's record.
            // NextRow counts from 0 and thus equals the number of rows filled.
            EXPECT_EQ(run_state().NextRow, kept.rows());
            EXPECT_EQ(run_state().DATAPEAKS[k - 1], kept.peaks(k));
        }
    }
    RunOptions across;
    across.breakpoints = false;
    // A differing step count shows that the option really reaches the solver.
    EXPECT_NE(run(d, {}, across).stats().accepted_steps, run(d).stats().accepted_steps);
}

TEST(Api, NotesNameEachFileTakenFromTheSearchPath) {
    TempDir dir(false);
    // The folder's only file sets an unknown name, so the other six files come from the search
    // path and no state or parameter has a value.
    dir.write("tavrin03_b.vals", "only_one=1\n");
    std::vector<std::string> lines;
    LoadOptions options;
    options.search_path = kExample;
    options.warn = [&](const std::string& line) { lines.push_back(line); };
    const Description d = load_description(dir.path(), options);
    // Six notes, one for each file taken from the search path, then two warnings about the .vals
    // file; the indices below rely on that order.
    ASSERT_EQ(lines.size(), 6u + 2u);
    EXPECT_EQ(lines[0],
              "note: tavrin03_b.sts is not in " + dir.path().string() + ": taken from " + kExample.string());
    EXPECT_EQ(lines[6], (dir.path() / "tavrin03_b.vals").string() +
                            ":1: warning: 'only_one' names no state, parameter or environment value");
    // rfind with position 0 returning 0 tests that the line starts with this text.
    EXPECT_EQ(lines[7].rfind((dir.path() / "tavrin03_b.vals").string() +
                                 ": warning: 23 states and 103 parameters have no value",
                             0),
              0u)
        << lines[7];

    // Without a search path the missing file is an error.
    options.search_path = fs::path();
    EXPECT_EQ(message_of<InputError>([&] { load_description(dir.path(), options); }),
              "tavrin03_b.sts: File not found. (looked in " + dir.path().string() + ")");
}

// The environment variable replaces the built-in folder; set empty, there is
// no fallback.
TEST(Api, SearchPathFromTheEnvironment) {
    // One folder is the working directory without input files. The other is a copy of the example,
    // so that a note naming it proves the variable was used and not the built-in folder.
    TempDir empty(false), other(false);
    for (const auto& e : fs::directory_iterator(kExample))
        fs::copy_file(e.path(), other.path() / e.path().filename());
    // Runs the program through the shell and returns its status and error output. An empty value
    // still sets the variable, to the empty string, which differs from leaving it unset.
    auto run_with = [&](const std::string& value) {
        const std::string command = "cd '" + empty.path().string() + "' && VESSIMOR_SEARCH_PATH='" + value +
                                    "' '" + VESSIMOR_BIN + "' 2>'" + (empty.path() / "err").string() + "'";
        const int status = std::system(command.c_str());
        std::ifstream in(empty.path() / "err");
        std::string err{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
        // Removed so that the working directory is empty again for the next call.
        fs::remove(empty.path() / "err");
        return std::pair(status, err);
    };
    const auto [off_status, off_err] = run_with("");
    EXPECT_NE(off_status, 0);
    EXPECT_EQ(off_err, "tavrin03_b.sts: File not found. (looked in the working directory)\n");
    const auto [on_status, on_err] = run_with(other.path().string());
    EXPECT_EQ(on_status, 0) << on_err;
    EXPECT_NE(on_err.find("note: tavrin03_b.ops is not in the working directory: taken from " +
                          other.path().string()),
              std::string::npos);
    // Results go to the working directory even when the input files come from elsewhere.
    EXPECT_TRUE(fs::exists(empty.path() / "Time"));
}

} // namespace
} // namespace vess
