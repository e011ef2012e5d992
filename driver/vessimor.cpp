#include "driver/vessimor.hpp"

#include "driver/textread.hpp"
#include "model/breakpoints.hpp"
#include "runtime/error.hpp"
#include "runtime/file_lookup.hpp"

#include <cmath>
#include <string>
#include <unordered_map>

namespace vess {
namespace {

constexpr const char* kNameFormat = "%*d,%[^,]%*[^\\n]";
constexpr const char* kEnvFormat = "%*d,%[^\\n]";
constexpr const char* kValsFormat = "%[^=]%*c%f";
constexpr const char* kOpsFormat = "%d";
constexpr const char* kNameLine = "number,name[,description]";

std::string count_text(std::size_t n, const char* what) {
    return std::to_string(n) + " " + what + (n == 1 ? "" : "s");
}

// A name that becomes part of a result-file name must stay inside the
// working directory and be a plain file name. `longest` is the most bytes
// the name may have so that every result file made from it (with its
// "Troughs" or "IntegratedL" part) fits the file system's 255 bytes.
void check_file_name(const std::string& name, const ParsedColumn& column, std::size_t k,
                     const std::string& label, std::size_t longest,
                     const std::vector<std::string>& reserved) {
    bool bad = name.empty() || name == "." || name == "..";
    for (char ch : name) {
        auto c = static_cast<unsigned char>(ch);
        if (ch == '/' || ch == '\\' || c < 0x20 || c == 0x7f) bad = true;
    }
    if (bad)
        raise_at(label + ":" + std::to_string(column.lines[k]),
                 "the name " + quote_input(name) +
                     " cannot be used as a result-file name (expected a name without '/', '\\' or "
                     "control characters, other than '.' and '..')");
    if (name.size() > longest)
        raise_at(label + ":" + std::to_string(column.lines[k]),
                 "the name " + quote_input(name) + " of " + std::to_string(name.size()) +
                     " characters is too long for a result-file name (expected at most " +
                     std::to_string(longest) + ")");
    for (const auto& input : reserved)
        if (name == input)
            raise_at(label + ":" + std::to_string(column.lines[k]),
                     "the name " + quote_input(name) +
                         " is the name of a description file, which its result file would "
                         "overwrite (expected a name other than the description files')");
}

// Longest names whose result files stay within 255 bytes.
constexpr std::size_t kLongestOutputName = 255 - 7; // name + "Troughs"
constexpr std::size_t kLongestStateName = 255 - 11; // "IntegratedL" + name

std::vector<std::string> read_names(const std::string& file, const char* format,
                                    const char* line_form, std::size_t at_least, bool exact,
                                    const char* what, std::size_t longest_file_name,
                                    const std::vector<std::string>& reserved = {}) {
    auto col = textread(file, format, 1, line_form)[0];
    std::string label = lookup_file(file).value_or(file);
    std::size_t n = col.text.size();
    if (exact ? n != at_least : n < at_least)
        throw RuntimeError(label + ": found " + count_text(n, what) + ", the model needs " +
                           (exact ? "exactly " : "at least ") + std::to_string(at_least) + ".");
    if (longest_file_name > 0)
        for (std::size_t k = 0; k < n; ++k) check_file_name(col.text[k], col, k, label, longest_file_name, reserved);
    return std::move(col.text);
}

// target(i) := value of the last .vals line whose name equals names(i)
// exactly; names without a value keep the default.
Vector bind_values(const std::vector<std::string>& names, const std::unordered_map<std::string, double>& last,
            double fallback) {
    Vector target(names.size(), fallback);
    for (std::size_t i = 0; i < names.size(); ++i) {
        auto it = last.find(names[i]);
        if (it != last.end()) target[i] = it->second;
    }
    return target;
}

} // namespace

ModelDescription read_description(Vector& StateValues) {
    RunState& rs = run_state();
    const std::string& m = rs.modelname;
    ModelDescription d;
    d.States = read_names(m + ".sts", kNameFormat, kNameLine, 23, true, "state name", kLongestStateName);
    d.Parameters = read_names(m + ".prm", kNameFormat, kNameLine, 103, false, "parameter name", 0);
    d.Environment = read_names(m + ".ldt", kEnvFormat, "number,name", 15, false, "environment name", 0);
    // An output's value file is named after it: it must not be one of the inputs.
    std::vector<std::string> inputs;
    for (const char* ext : {".sts", ".prm", ".ldt", ".out", ".vals", ".int", ".ops"}) inputs.push_back(m + ext);
    d.OutputNames =
        read_names(m + ".out", kNameFormat, kNameLine, 67, false, "output name", kLongestOutputName, inputs);

    auto vals = textread(m + ".vals", kValsFormat, 2, "name=value");
    d.Names = std::move(vals[0].text);
    d.Values = std::move(vals[1].numbers);

    // The integration matrix: the k-th group of nStates numbers is row k.
    const std::size_t n = d.States.size();
    {
        std::string path = resolve_file(m + ".int");
        auto numbers = read_whole_numbers(read_file(path, path), n * n, path,
                                          std::to_string(n) + " x " + std::to_string(n) + " = " +
                                              std::to_string(n * n) +
                                              " whole numbers, one row of the integration matrix per line");
        rs.DOINTEGRATION = Matrix(n, n);
        for (std::size_t r = 1; r <= n; ++r)
            for (std::size_t c = 1; c <= n; ++c) rs.DOINTEGRATION(r, c) = numbers[(r - 1) * n + (c - 1)];
    }

    auto ops = textread(m + ".ops", kOpsFormat, 1, "one output index per line")[0];
    d.ops = ops.numbers;
    const std::size_t nOutputs = d.OutputNames.size();
    rs.OPREQUIRED = Vector(nOutputs, 0.0);
    for (std::size_t j = 0; j < d.ops.size(); ++j) {
        double k = d.ops[j];
        if (!(k >= 1 && k <= static_cast<double>(nOutputs)))
            raise_at(lookup_file(m + ".ops").value_or(m + ".ops") + ":" + std::to_string(ops.lines[j]),
                     "output index " + number_text(k) + " is out of range (expected 1 to " +
                         std::to_string(nOutputs) + ", the number of output names)");
        rs.OPREQUIRED(static_cast<std::size_t>(k)) = 1;
    }

    // The last .vals line of a name wins.
    std::unordered_map<std::string, double> last;
    last.reserve(d.Names.size());
    for (std::size_t j = 0; j < d.Names.size(); ++j) last[d.Names[j]] = d.Values[j];
    StateValues = bind_values(d.States, last, 0.0);
    rs.PARAMVALUES = bind_values(d.Parameters, last, 0.0);
    rs.ENVVALUES = bind_values(d.Environment, last, 1.0);
    return d;
}

double run_length(const ModelDescription& d) {
    const Vector& env = run_state().ENVVALUES;
    double tmax = (env(4) + env(5)) + env(11);
    if (!(std::isfinite(tmax) && tmax > 0))
        throw RuntimeError("The run length tmax = " + d.Environment[3] + " + " + d.Environment[4] +
                           " + " + d.Environment[10] + " = " + number_text(env(4)) + " + " +
                           number_text(env(5)) + " + " + number_text(env(11)) + " = " +
                           number_text(tmax) + " hours must be positive and finite (set in " +
                           run_state().modelname + ".vals).");
    return tmax;
}

double initial_rows(double tmax) { return std::trunc((tmax * PointsPerDay) / HoursPerDay); }

std::size_t prepare_records(double tmax) {
    RunState& rs = run_state();
    const std::size_t nOutputs = rs.OPREQUIRED.size();
    rs.OUTPUT = Vector(nOutputs, 0.0);
    double rows = initial_rows(tmax);
    std::size_t numRows = rows > 0 ? static_cast<std::size_t>(rows) : 0;
    rs.DATA = RecordMatrix(numRows, nOutputs, rs.OPREQUIRED);
    rs.TIMEPOINTS = Vector(numRows, 0.0);
    rs.LDCYCLE = Vector(numRows, 0.0);
    rs.DATATROUGHS.assign(nOutputs, {});
    rs.DATAPEAKS.assign(nOutputs, {});
    rs.INTEGRATEDD = Matrix();
    rs.INTEGRATEDL = Matrix();
    return numRows;
}

OdeSolution vessimor() {
    RunState& rs = run_state();
    rs.modelname = kModelName;
    Vector StateValues;
    ModelDescription d = read_description(StateValues);
    double tmax = run_length(d);
    prepare_records(tmax);

    // The solver calls the model by name and reports every accepted step to
    // the output function.
    OdeOptions options = odeset({{"OutputFcn", function_table().find("writedata").output},
                                 {"Refine", 1.0},
                                 {"MaxStep", maxStep},
                                 {"RelTol", relt},
                                 {"AbsTol", abst},
                                 {"Breakpoints", BreakpointFunction(next_breakpoint)}});
    OdeSolution solution = ode15s(rs.modelname, {0.0, tmax}, StateValues.span(), options);

    WriteToFile(d.OutputNames, d.States);
    return solution;
}

} // namespace vess
