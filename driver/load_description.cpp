// Reads the seven description files of a folder, checks them and binds the
// .vals values to the names. A mistake that would lose data or make the
// run meaningless stops here with the file and line; a likely mistake that
// the format allows is a warning.
#include "driver/api.hpp"
#include "driver/detail/description_checks.hpp"
#include "driver/detail/search_path.hpp"
#include "driver/detail/textread.hpp"
#include "driver/detail/vessimor.hpp"
#include "model/tavrin03_b.hpp"
#include "runtime/dataread.hpp"
#include "runtime/error.hpp"
#include "runtime/file_lookup.hpp"
#include "runtime/names.hpp"

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <set>
#include <string>
#include <system_error>
#include <unordered_map>

namespace vess {

// The newline is joined on first so that one fwrite call carries the whole line and text from
// another thread on stderr cannot fall in between.
void warn_to_stderr(const std::string& line) {
    std::string text = line + "\n";
    std::fwrite(text.data(), 1, text.size(), stderr);
}

namespace {

// The leading number is read and dropped, the name runs to the next comma, and the rest of the
// line is ignored: 7,abc,some text gives abc. A name's index is therefore its position in the
// file, not the number written beside it.
constexpr const char* kNameFormat = "%*d,%[^,]%*[^\\n]";
// Here the name takes the rest of the line, commas included.
constexpr const char* kEnvFormat = "%*d,%[^\\n]";
// The name is what stands before the first '=', which %*c then consumes so that %f starts at the
// value.
constexpr const char* kValsFormat = "%[^=]%*c%f";
constexpr const char* kOpsFormat = "%d";
constexpr const char* kNameLine = "number,name[,description]";
// load_description picks these by index through next_file, so the order is fixed: 0 is the list of
// states and 6 the output selection.
constexpr const char* kExtensions[] = {".sts", ".prm", ".ldt", ".out", ".vals", ".int", ".ops"};

// Longest names whose result files stay within 255 bytes.
constexpr std::size_t kLongestOutputName = 255 - 7; // name + "Troughs"
constexpr std::size_t kLongestStateName = 255 - 11; // "IntegratedL" + name

std::string count_text(std::size_t n, const char* what) {
    return std::to_string(n) + " " + what + (n == 1 ? "" : "s");
}

std::string folder_text(const std::filesystem::path& folder) {
    return is_working_directory(folder) ? std::string("the working directory") : folder.string();
}

// Files of `folder` that look like a misnamed description file: another
// model name with one of our extensions, or our name with more after it.
std::vector<std::string> look_alikes(const std::filesystem::path& folder, const std::string& ext) {
    std::vector<std::string> found;
    std::error_code ec;
    // The error code keeps a folder that cannot be opened from throwing here; look-alikes are only
    // a hint for a message, so an empty list will do.
    std::filesystem::directory_iterator it(is_working_directory(folder) ? "." : folder, ec);
    if (ec) return found;
    const std::string ours = std::string(kModelName) + ext;
    for (const auto& entry : it) {
        const std::string name = entry.path().filename().string();
        if (name == ours) continue;
        const bool other_model = entry.path().extension().string() == ext;
        const bool longer = name.rfind(ours, 0) == 0;
        if (other_model || longer) found.push_back(name);
        // The folder is listed in no set order, so the sort below arranges the three met first,
        // which need not be the first three by name.
        if (found.size() == 3) break;
    }
    std::sort(found.begin(), found.end());
    return found;
}

// Finds one description file, noting one taken from the search path.
DescriptionFile find_file(const std::filesystem::path& folder, const std::string& fallback, const char* ext,
                          const WarningSink& warn) {
    const std::string name = std::string(kModelName) + ext;
    const std::string own = is_working_directory(folder) ? std::string() : folder.string();
    std::string path = resolve_file(name, own, fallback);
    const std::string in_folder = is_working_directory(folder) ? name : (folder / name).string();
    DescriptionFile file{name, path, path != in_folder};
    if (file.from_search_path && warn) {
        std::string note = "note: " + name + " is not in " + folder_text(folder) + ": taken from " + fallback;
        // Something by that name that is no file: a folder, a link to nothing.
        std::error_code ec;
        const auto there = std::filesystem::symlink_status(in_folder, ec);
        const auto target = std::filesystem::status(in_folder, ec);
        const auto alikes = look_alikes(folder, ext);
        if (std::filesystem::is_directory(target))
            note += " (" + name + " there is a folder, not a file)";
        else if (std::filesystem::is_symlink(there) && !std::filesystem::exists(target))
            note += " (" + name + " there is a link to nothing)";
        else if (std::filesystem::exists(there))
            note += " (" + name + " there is not a regular file)";
        else if (!alikes.empty()) {
            note += " (found ";
            for (std::size_t k = 0; k < alikes.size(); ++k) note += (k ? ", " : "") + alikes[k];
            note += std::string("; description files are named ") + kModelName + ".*)";
        }
        warn(note);
    }
    return file;
}

// A name that becomes part of a result-file name must stay inside the
// folder and be a plain file name, short enough for the file system.
void check_file_name(const std::string& name, std::size_t line, const std::string& label, std::size_t longest,
                     const std::vector<std::string>& reserved) {
    bool bad = name.empty() || name == "." || name == "..";
    for (char ch : name) {
        auto c = static_cast<unsigned char>(ch);
        if (ch == '/' || ch == '\\' || c < 0x20 || c == 0x7f) bad = true;
    }
    const std::string where = label + ":" + std::to_string(line);
    if (bad)
        raise_at(where, "the name " + quote_input(name) +
                            " cannot be used as a result-file name (expected a name without '/', '\\' or "
                            "control characters, other than '.' and '..')");
    if (name.size() > longest)
        raise_at(where, "the name " + quote_input(name) + " of " + std::to_string(name.size()) +
                            " characters is too long for a result-file name (expected at most " +
                            std::to_string(longest) + ")");
    for (const auto& input : reserved)
        if (name == input)
            raise_at(where, "the name " + quote_input(name) +
                                " is the name of a description file, which its result file would "
                                "overwrite (expected a name other than the description files')");
}

// text and lines run in parallel: text[k] was read on line lines[k] of the file in label.
struct Names {
    std::vector<std::string> text;
    std::vector<std::size_t> lines;
    std::string label;
};

Names read_names(const DescriptionFile& file, const char* format, const char* line_form, std::size_t at_least,
                 bool exact, const char* what, std::size_t longest_file_name,
                 const std::vector<std::string>& reserved = {}) {
    auto col = textread(file.path.string(), format, 1, line_form)[0];
    const std::string label = file.path.string();
    const std::size_t n = col.text.size();
    if (exact ? n != at_least : n < at_least)
        throw InputError(label + ": found " + count_text(n, what) + ", the model needs " +
                         (exact ? "exactly " : "at least ") + std::to_string(at_least) + ".");
    if (longest_file_name > 0)
        for (std::size_t k = 0; k < n; ++k)
            check_file_name(col.text[k], col.lines[k], label, longest_file_name, reserved);
    return {std::move(col.text), std::move(col.lines), label};
}

std::vector<double> bind_values(const std::vector<std::string>& names,
                                const std::unordered_map<std::string, double>& last, double fallback) {
    std::vector<double> target(names.size(), fallback);
    for (std::size_t i = 0; i < names.size(); ++i) {
        auto it = last.find(names[i]);
        if (it != last.end()) target[i] = it->second;
    }
    return target;
}

// Warns of the .vals lines whose name names nothing, and of the states and
// parameters no line gives a value.
void warn_of_values(const Description& d, const std::string& vals_label, const WarningSink& warn) {
    if (!warn) return;
    constexpr std::size_t kShown = 10;
    std::unordered_map<std::string, bool> known;
    for (const auto* list : {&d.states, &d.parameters, &d.environment})
        for (const auto& name : *list) known[name] = true;
    std::size_t unknown = 0;
    for (std::size_t j = 0; j < d.vals_names.size(); ++j) {
        const std::string& name = d.vals_names[j];
        if (known.count(name)) continue;
        if (++unknown > kShown) continue;
        std::string line = vals_label + ":" + std::to_string(d.vals_lines[j]) +
                           ": warning: " + quote_input(name) +
                           " names no state, parameter or environment value";
        if (auto near = d.nearest(name)) line += " (did you mean " + quote_input(*near) + "?)";
        warn(line);
    }
    if (unknown > kShown)
        warn(vals_label + ": warning: " + std::to_string(unknown - kShown) +
             " more lines name no state, parameter or environment value");

    std::set<std::string> given;
    for (const auto& name : d.vals_names) given.insert(name);
    std::vector<std::string> missing;
    std::size_t missing_states = 0, missing_parameters = 0;
    for (const auto& name : d.states)
        if (!given.count(name)) ++missing_states, missing.push_back(name);
    for (const auto& name : d.parameters)
        if (!given.count(name)) ++missing_parameters, missing.push_back(name);
    if (missing.empty()) return;
    std::string line = vals_label + ": warning: ";
    if (missing_states) line += count_text(missing_states, "state");
    if (missing_states && missing_parameters) line += " and ";
    if (missing_parameters) line += count_text(missing_parameters, "parameter");
    line += std::string(missing.size() == 1 ? " has no value and starts at 0: "
                                            : " have no value and start at 0: ");
    for (std::size_t k = 0; k < missing.size() && k < 5; ++k)
        line += (k ? ", " : "") + quote_input(missing[k]);
    if (missing.size() > 5) line += ", ...";
    warn(line);
}

// Warns of a name that two states, parameters or environment values share:
// a .vals line of it sets them all, which is seldom what was meant.
void warn_of_shared_names(std::initializer_list<std::pair<const Names*, const char*>> lists,
                          const WarningSink& warn) {
    if (!warn) return;
    constexpr std::size_t kShown = 10;
    struct First {
        const Names* list;
        const char* kind;
        std::size_t k;
    };
    std::unordered_map<std::string, First> first;
    std::size_t shared = 0;
    for (const auto& [list, kind] : lists)
        for (std::size_t k = 0; k < list->text.size(); ++k) {
            const auto [it, fresh] = first.emplace(list->text[k], First{list, kind, k});
            if (fresh || ++shared > kShown) continue;
            const First& f = it->second;
            warn(list->label + ":" + std::to_string(list->lines[k]) +
                 ": warning: " + quote_input(list->text[k]) + " is also the name of " + std::string(f.kind) +
                 " " + std::to_string(f.k + 1) + " (" + f.list->label + ":" +
                 std::to_string(f.list->lines[f.k]) + "): a .vals line of it sets both");
        }
    if (shared > kShown)
        warn("warning: " + std::to_string(shared - kShown) +
             " more names of states, parameters or environment values are given twice");
}

// A folder named by the caller is the description: it must exist and hold
// at least one description file, else a mistyped name would silently run
// the bundled model. A folder of a run's results without a description (the
// program run in an empty folder wrote it) is read as that run was made,
// every file from the search path. The working directory keeps the
// search-path fallback.
void check_named_folder(const std::filesystem::path& folder) {
    const std::string advice = "; to run the bundled example, name no folder";
    std::error_code ec;
    const auto status = std::filesystem::status(folder, ec);
    if (!std::filesystem::exists(status))
        throw InputError(folder.string() + ": no such folder" + did_you_mean_folder(folder.string()) +
                         " (expected a folder of description files " + kModelName + ".*" + advice + ")");
    if (!std::filesystem::is_directory(status))
        throw InputError(folder.string() + ": not a folder (expected a folder of description files " +
                         kModelName + ".*" + advice + ")");
    std::vector<std::string> alikes;
    for (const char* ext : kExtensions) {
        if (file_exists((folder / (std::string(kModelName) + ext)).string())) return;
        for (auto& a : look_alikes(folder, ext))
            if (alikes.size() < 3 && std::find(alikes.begin(), alikes.end(), a) == alikes.end())
                alikes.push_back(a);
    }
    if (alikes.empty() && file_exists((folder / "Time").string())) return;
    std::string found;
    if (!alikes.empty()) {
        std::sort(alikes.begin(), alikes.end());
        found = "; found ";
        for (std::size_t k = 0; k < alikes.size(); ++k) found += (k ? ", " : "") + alikes[k];
    }
    throw InputError(folder.string() + ": holds none of the description files " + kModelName +
                     ".sts, .prm, .ldt, .out, .vals, .int, .ops (expected a description folder" + found +
                     advice + ")");
}

// The folder missing files are taken from: the caller's, which must exist,
// else the program's search path.
std::string fallback_folder(const LoadOptions& options) {
    if (!options.search_path) return search_path();
    std::error_code ec;
    if (!options.search_path->empty() && !std::filesystem::is_directory(*options.search_path, ec))
        throw InputError("search path " + options.search_path->string() +
                         ": no such folder (expected the folder missing description files are taken from)");
    return options.search_path->string();
}

// The integration matrix: the k-th group of nStates numbers is row k. Only
// the first nStates x nStates numbers are read; more (a row too many, the
// matrix of a model with more states) is warned of.
Matrix read_integration(const DescriptionFile& file, std::size_t n, const WarningSink& warn) {
    const std::string path = file.path.string();
    const std::string content = read_file(path, path);
    const std::string size = std::to_string(n) + " x " + std::to_string(n) + " = " + std::to_string(n * n);
    auto numbers = read_whole_numbers(content, n * n, path,
                                      size + " whole numbers, one row of the integration matrix per line");
    if (warn)
        if (auto after = text_after_numbers(content, n * n))
            warn(path + ":" + std::to_string(after->line) + ": warning: " + quote_input(after->word) +
                 " and what follows it are not read: the integration matrix is the first " + size +
                 " whole numbers of the file");
    Matrix m(n, n);
    for (std::size_t r = 1; r <= n; ++r)
        for (std::size_t c = 1; c <= n; ++c) m(r, c) = numbers[(r - 1) * n + (c - 1)];
    return m;
}

// The .ops indices: each names an output the model computes; ascending,
// without repeats.
std::vector<std::size_t> read_selected(const DescriptionFile& file, std::size_t nOutputs,
                                       const std::string& outputs_label) {
    const std::string label = file.path.string();
    auto ops = textread(label, kOpsFormat, 1, "one output index per line")[0];
    std::vector<std::size_t> selected;
    for (std::size_t j = 0; j < ops.numbers.size(); ++j) {
        const double k = ops.numbers[j];
        const std::string where = label + ":" + std::to_string(ops.lines[j]);
        if (!(k >= 1 && k <= static_cast<double>(nOutputs)))
            raise_at(where, "output index " + number_text(k) + " is out of range (expected 1 to " +
                                std::to_string(nOutputs) + ", the number of output names)");
        if (k > static_cast<double>(kModelOutputs))
            raise_at(where, "output index " + number_text(k) + " is out of range (expected 1 to " +
                                std::to_string(kModelOutputs) + ": the model computes " +
                                std::to_string(kModelOutputs) + " outputs, the other " +
                                std::to_string(nOutputs - kModelOutputs) + " names of " + outputs_label +
                                " have no values)");
        selected.push_back(static_cast<std::size_t>(k));
    }
    std::sort(selected.begin(), selected.end());
    selected.erase(std::unique(selected.begin(), selected.end()), selected.end());
    return selected;
}

// Binds the .vals values to the names (the last line of a name wins) and
// checks them.
void bind_and_check(Description& d, const Names& states, const Names& outputs, const std::string& vals_label,
                    const WarningSink& warn) {
    check_vals_numbers(d, vals_label);
    std::unordered_map<std::string, double> last;
    last.reserve(d.vals_names.size());
    for (std::size_t j = 0; j < d.vals_names.size(); ++j) last[d.vals_names[j]] = d.vals_values[j];
    d.initial_states = bind_values(d.states, last, 0.0);
    d.parameter_values = bind_values(d.parameters, last, 0.0);
    d.environment_values = bind_values(d.environment, last, 1.0);

    check_result_files(d, outputs.lines, states.lines, outputs.label, states.label);
    warn_of_values(d, vals_label, warn);
    check_values(
        d, d.initial_states, d.parameter_values, d.environment_values,
        [&](Description::Kind kind, std::size_t k) {
            const auto& names = kind == Description::Kind::state       ? d.states
                                : kind == Description::Kind::parameter ? d.parameters
                                                                       : d.environment;
            return vals_line(d, vals_label, names[k - 1]);
        },
        warn);
    check_schedule(d, d.environment_values, [&](std::size_t k) { return vals_source(d, vals_label, k); });
}

} // namespace

Description load_description(const std::filesystem::path& folder, const LoadOptions& options) {
    if (!is_working_directory(folder)) check_named_folder(folder);
    const std::string fallback = fallback_folder(options);
    const WarningSink& warn = options.warn;
    Description d;
    d.folder = folder;
    auto next_file = [&](std::size_t k) -> const DescriptionFile& {
        d.files.push_back(find_file(folder, fallback, kExtensions[k], warn));
        return d.files.back();
    };

    Names states =
        read_names(next_file(0), kNameFormat, kNameLine, 23, true, "state name", kLongestStateName);
    Names parameters = read_names(next_file(1), kNameFormat, kNameLine, 103, false, "parameter name", 0);
    Names environment = read_names(next_file(2), kEnvFormat, "number,name", 15, false, "environment name", 0);
    // An output's value file is named after it: it must not be one of the inputs.
    std::vector<std::string> inputs;
    for (const char* ext : kExtensions) inputs.push_back(std::string(kModelName) + ext);
    Names outputs = read_names(next_file(3), kNameFormat, kNameLine, 67, false, "output name",
                               kLongestOutputName, inputs);
    warn_of_shared_names(
        {{&states, "state"}, {&parameters, "parameter"}, {&environment, "environment value"}}, warn);
    d.states = std::move(states.text);
    d.parameters = std::move(parameters.text);
    d.environment = std::move(environment.text);
    d.outputs = outputs.text;

    const std::string vals_label = next_file(4).path.string();
    {
        auto vals = textread(vals_label, kValsFormat, 2, "name=value");
        d.vals_names = std::move(vals[0].text);
        d.vals_values = std::move(vals[1].numbers);
        d.vals_lines = std::move(vals[0].lines);
    }
    d.integration = read_integration(next_file(5), d.states.size(), warn);
    d.selected = read_selected(next_file(6), d.outputs.size(), outputs.label);
    bind_and_check(d, states, outputs, vals_label, warn);
    return d;
}

} // namespace vess
