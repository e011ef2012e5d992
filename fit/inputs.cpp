// Reading the fit's inputs: data files, target files and the parameter
// names and bounds given on the command line.
#include "fit/problem.hpp"

#include "driver/api.hpp"
#include "runtime/error.hpp"
#include "runtime/names.hpp"
#include "sweep/design.hpp"
#include "sweep/generate.hpp"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <system_error>

namespace vess::fit {

namespace {

// Strips spaces, tabs and carriage returns from both ends, then one enclosing pair of double
// quotes. Removing '\r' lets files with Windows line endings work, since split_rows cuts lines at
// '\n' only. The result is a view into the caller's text, so it must not outlive it.
std::string_view trim(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t' || s.front() == '\r')) s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r')) s.remove_suffix(1);
    // What was inside the quotes is not trimmed again, so quoting keeps deliberate outer spaces.
    // The size test stops a cell that is a single quote character from matching as both its own
    // start and end.
    if (s.size() >= 2 && s.front() == '"' && s.back() == '"') s = s.substr(1, s.size() - 2);
    return s;
}

std::string read_text(const std::filesystem::path& path) {
    std::error_code ec;
    // Opening a folder as a stream can succeed on some platforms and fail only on reading, so it
    // is caught here by name. The error_code overload does not throw: a missing path counts as no
    // folder and is reported by the open below.
    if (std::filesystem::is_directory(path, ec))
        throw InputError(path.string() + ": is a folder (expected a CSV file)");
    std::ifstream in(path, std::ios::binary);
    if (!in) throw InputError(path.string() + ": cannot be read: " + std::strerror(errno));
    std::ostringstream ss;
    // An empty file leaves the text empty, which split_rows then reports as having no header row.
    ss << in.rdbuf();
    std::string text = ss.str();
    // A byte-order mark, as spreadsheet programs write at the start of a
    // UTF-8 file, is no part of the first column's name.
    if (text.starts_with("\xEF\xBB\xBF")) text.erase(0, 3);
    return text;
}

// Returns 0 for other extensions, which tells split_rows to pick the separator from the header
// row. The comparison is case-sensitive, so ".TSV" also goes that way.
char separator_of(const std::filesystem::path& path) {
    const auto ext = path.extension().string();
    return ext == ".tsv" || ext == ".tab" ? '\t' : 0;
}

// A header row and the rows after it, split into cells, with line numbers.
struct Rows {
    std::vector<std::string> header;
    // Counted from 1 over the lines of the file, comments and blank lines included.
    std::size_t header_line = 0;
    // Each row has exactly as many cells as the header, so a position from columns_of is a valid
    // index into it.
    std::vector<std::vector<std::string>> cells;
    // Parallel to cells: lines[i] is the line cells[i] came from, used for error messages.
    std::vector<std::size_t> lines;
};

// Cells are cut at each separator before trim removes quotes, so a separator inside quotes still
// splits. The first line that is neither blank nor a comment becomes the header.
Rows split_rows(std::string_view text, std::string_view source, char separator) {
    Rows r;
    std::size_t line = 0, pos = 0;
    while (pos <= text.size()) {
        // Without a further newline, find gives npos and the minimum turns it into the text's end,
        // so an unterminated last line is still read. For "a\nb" the ends are 1 and 3.
        const std::size_t end = std::min(text.find('\n', pos), text.size());
        std::string_view raw = text.substr(pos, end - pos);
        pos = end + 1;
        // Counted before blank and comment lines are skipped, so reported numbers match what an
        // editor shows.
        ++line;
        // The trimmed view serves only to recognise blank and comment lines. Splitting uses raw,
        // because trimming a tab-separated line would drop empty cells at its ends, such as a
        // blank sd in the last column.
        const std::string_view t = trim(raw);
        if (t.empty() || t.front() == '#') {
            if (end == text.size()) break;
            continue;
        }
        // Decided once, on the header row, and kept for all later rows. A tab anywhere in the
        // header wins over commas.
        if (separator == 0) separator = raw.find('\t') != std::string_view::npos ? '\t' : ',';
        std::vector<std::string> cells;
        std::size_t a = 0;
        // Yields at least one cell, and a trailing separator adds an empty one: "a,b," gives three
        // cells.
        while (true) {
            const std::size_t b = raw.find(separator, a);
            cells.emplace_back(
                trim(raw.substr(a, b == std::string_view::npos ? std::string_view::npos : b - a)));
            if (b == std::string_view::npos) break;
            a = b + 1;
        }
        // An empty header can only mean that none has been read yet, since every split line gives
        // at least one cell.
        if (r.header.empty()) {
            r.header = std::move(cells);
            r.header_line = line;
        } else {
            if (cells.size() != r.header.size())
                raise_at(std::string(source) + ":" + std::to_string(line),
                         "expected " + std::to_string(r.header.size()) +
                             " cells as in the header row, found " + std::to_string(cells.size()));
            r.cells.push_back(std::move(cells));
            r.lines.push_back(line);
        }
        if (end == text.size()) break;
    }
    if (r.header.empty()) throw InputError(std::string(source) + ": no header row");
    return r;
}

// Column positions by name; unknown and missing columns are errors.
std::map<std::string, std::size_t> columns_of(const Rows& r, std::string_view source,
                                              std::span<const std::string_view> required,
                                              std::span<const std::string_view> optional) {
    // Maps each column name to its position, so columns may come in any order. Names must match
    // exactly, including case.
    std::map<std::string, std::size_t> at;
    // For the data file this reads "output, time_h, value, optionally sd".
    std::string expected;
    for (auto n : required) expected += (expected.empty() ? "" : ", ") + std::string(n);
    for (auto n : optional) expected += ", optionally " + std::string(n);
    for (std::size_t c = 0; c < r.header.size(); ++c) {
        const std::string& name = r.header[c];
        const bool known = std::find(required.begin(), required.end(), name) != required.end() ||
                           std::find(optional.begin(), optional.end(), name) != optional.end();
        const std::string where = std::string(source) + ":" + std::to_string(r.header_line);
        if (!known) raise_at(where, "unknown column " + quote_input(name) + " (expected " + expected + ")");
        if (at.count(name)) raise_at(where, "column " + quote_input(name) + " given twice");
        at[name] = c;
    }
    for (auto n : required)
        if (!at.count(std::string(n)))
            raise_at(std::string(source) + ":" + std::to_string(r.header_line),
                     "no column '" + std::string(n) + "' (expected " + expected + ")");
    return at;
}

double number_cell(const std::string& cell, std::string_view column, const std::string& where) {
    double v = 0;
    if (!sweep::parse_number(cell, v))
        raise_at(where, "column " + std::string(column) + ": expected a number, found " + quote_input(cell));
    return v;
}

// The sd of a row: empty means none; otherwise a number above 0.
std::optional<double> sd_cell(const std::string& cell, const std::string& where) {
    if (cell.empty()) return std::nullopt;
    double v = 0;
    if (!sweep::parse_number(cell, v))
        raise_at(where, "column sd: expected a number above 0, found " + quote_input(cell));
    // Written as a negated comparison so that NaN is refused along with zero and negative numbers.
    if (!(v > 0))
        raise_at(where, "column sd: expected a number above 0, found " + number_text(v) +
                            " (a residual is divided by it)");
    return v;
}

// The 1-based index of a recorded output named `name`.
std::size_t recorded_output(const Description& d, const std::string& name, const std::string& where) {
    // The selected numbers count from 1, hence the k - 1 when indexing outputs.
    for (std::size_t k : d.selected)
        if (d.outputs[k - 1] == name) return k;
    std::string message = "output " + quote_input(name);
    // Searches all outputs, recorded or not, so that the message can tell a misspelt name from one
    // that exists but is not recorded.
    const auto it = std::find(d.outputs.begin(), d.outputs.end(), name);
    std::string recorded;
    // Suggestions come from the recorded outputs only, so a suggested name is one this function
    // would accept.
    std::vector<std::string> names;
    for (std::size_t k : d.selected) {
        recorded += (recorded.empty() ? "" : ", ") + d.outputs[k - 1];
        names.push_back(d.outputs[k - 1]);
    }
    if (it != d.outputs.end())
        message += " is not recorded (add its number to .ops)";
    else {
        message += " is not an output of the description";
        if (const auto near = nearest_name(name, names)) message += " (did you mean '" + names[*near] + "'?)";
    }
    // Ends the function without a return value, so raise_at has to throw.
    raise_at(where, message + "; recorded outputs: " + (recorded.empty() ? std::string("none") : recorded));
}

} // namespace

// Rows keep their file order, and each carries its line number for later messages. The first bad
// cell ends the parse with an error naming the source and line.
DataSet parse_data(std::string_view text, std::string_view source, const Description& base, char separator) {
    const Rows r = split_rows(text, source, separator);
    static constexpr std::string_view required[] = {"output", "time_h", "value"};
    static constexpr std::string_view optional[] = {"sd"};
    const auto at = columns_of(r, source, required, optional);
    // A row ends up without an sd in two ways: the column is absent, or its cell is blank. has_sd
    // tells them apart from rows that have one.
    const bool with_sd = at.count("sd") != 0;
    DataSet set;
    set.source = std::string(source);
    for (std::size_t i = 0; i < r.cells.size(); ++i) {
        const auto& c = r.cells[i];
        const std::string where = std::string(source) + ":" + std::to_string(r.lines[i]);
        DataRow row;
        row.line = r.lines[i];
        row.output = recorded_output(base, c[at.at("output")], where);
        row.time = number_cell(c[at.at("time_h")], "time_h", where);
        row.value = number_cell(c[at.at("value")], "value", where);
        if (with_sd)
            if (auto sd = sd_cell(c[at.at("sd")], where)) row.sd = *sd, row.has_sd = true;
        set.rows.push_back(row);
    }
    if (set.rows.empty()) throw InputError(std::string(source) + ": no data rows after the header row");
    return set;
}

// Only this route fills in path; a set parsed straight from text has just its source name.
DataSet read_data(const std::filesystem::path& path, const Description& base) {
    DataSet s = parse_data(read_text(path), path.string(), base, separator_of(path));
    s.path = path;
    return s;
}

// The figures allowed for a schedule segment; free_running has its own shorter list in
// parse_targets. The array is static so that the returned span stays valid.
std::span<const std::string> target_figures() {
    static const std::string figures[] = {
        "period_h", "period_sd_h",   "crossing_period_h", "ls_period_h", "peak_phase_h", "peak_phase_sd_h",
        "peak_ct",  "phase_drift_h", "mean_peak",         "mean_trough", "amplitude",    "relative_amplitude",
        "damping"};
    return figures;
}

std::vector<Target> parse_targets(std::string_view text, std::string_view source, const Description& base,
                                  char separator) {
    const Rows r = split_rows(text, source, separator);
    static constexpr std::string_view required[] = {"output", "segment", "figure", "value"};
    static constexpr std::string_view optional[] = {"sd"};
    const auto at = columns_of(r, source, required, optional);
    // Segment names come from the base description's own schedule over the whole run, so a target
    // can only name a phase that occurs there.
    const Schedule schedule(base.environment_values);
    std::vector<std::string> segments;
    for (const auto& s : schedule.segments(0.0, schedule.tmax())) segments.push_back(s.name);
    std::vector<Target> out;
    for (std::size_t i = 0; i < r.cells.size(); ++i) {
        const auto& c = r.cells[i];
        const std::string where = std::string(source) + ":" + std::to_string(r.lines[i]);
        Target t;
        t.source = std::string(source);
        t.line = r.lines[i];
        t.output = recorded_output(base, c[at.at("output")], where);
        t.segment = c[at.at("segment")];
        t.figure = c[at.at("figure")];
        // Tested before the schedule lookup, because free_running is a reserved name that need not
        // be a phase. Of its figures, phase_h is accepted here only.
        if (t.segment == free_running) {
            if (t.figure != "period_h" && t.figure != "relative_amplitude" && t.figure != "phase_h")
                raise_at(
                    where,
                    "segment free_running has the figures period_h, relative_amplitude and phase_h, not " +
                        quote_input(t.figure));
        } else {
            if (std::find(segments.begin(), segments.end(), t.segment) == segments.end()) {
                std::string known;
                // Each name is followed by a comma, so phases A and B read "A, B, or free_running"
                // in the message.
                for (const auto& s : segments) known += s + ", ";
                raise_at(where, "segment " + quote_input(t.segment) +
                                    " is not a phase of the base schedule (" + known + "or free_running)");
            }
            const auto figures = target_figures();
            if (std::find(figures.begin(), figures.end(), t.figure) == figures.end()) {
                std::string message = "figure " + quote_input(t.figure) + " is not a clock figure";
                if (const auto near = nearest_name(t.figure, figures))
                    message += " (did you mean '" + figures[*near] + "'?)";
                raise_at(where, message);
            }
        }
        t.value = number_cell(c[at.at("value")], "value", where);
        if (at.count("sd"))
            if (auto sd = sd_cell(c[at.at("sd")], where)) t.sd = *sd, t.has_sd = true;
        out.push_back(std::move(t));
    }
    if (out.empty()) throw InputError(std::string(source) + ": no target rows after the header row");
    return out;
}

std::vector<Target> read_targets(const std::filesystem::path& path, const Description& base) {
    return parse_targets(read_text(path), path.string(), base, separator_of(path));
}

// Turns each NAME[=LO:HI][:log|:lin] into absolute bounds and a scale. With a base value of 4,
// "k=*0.5:*2:log" becomes lo 2, hi 8, log. Specs are handled in order, and the first bad one
// throws.
std::vector<Param> parse_params(std::span<const std::string> specs, const Description& base) {
    std::vector<Param> out;
    std::set<std::string> seen;
    for (const std::string& spec : specs) {
        const std::string where = "--params " + quote_input(spec);
        std::string_view text = trim(spec);
        std::string_view space;
        // The scale suffix is taken off first, because the colon also separates the two bounds and
        // parse_axis should see only NAME=LO:HI.
        for (std::string_view s : {std::string_view(":log"), std::string_view(":lin")})
            if (text.size() > s.size() && text.ends_with(s)) {
                // Points into the string literal rather than the spec, so it stays valid when text
                // is shortened.
                space = s.substr(1);
                text.remove_suffix(s.size());
            }
        // Without '=', eq is npos and the substr below takes the whole text as the name.
        const std::size_t eq = text.find('=');
        Param p;
        p.name = std::string(trim(text.substr(0, eq)));
        if (p.name.empty()) throw InputError(where + ": no name (expected NAME[=LO:HI][:log|:lin])");
        if (base.find(p.name).empty()) {
            std::string message =
                where + ": " + quote_input(p.name) + " names no state, parameter or environment value";
            if (auto near = base.nearest(p.name)) message += " (did you mean " + quote_input(*near) + "?)";
            throw InputError(message);
        }
        if (!seen.insert(p.name).second)
            throw InputError(where + ": " + quote_input(p.name) + " is fitted twice");
        // A name with no single base value counts as 0 here, so it needs explicit bounds.
        p.base = base.value(p.name).value_or(0.0);
        // The default range is a tenth to ten times the base value.
        sweep::Bound lo{0.1, true}, hi{10.0, true};
        const bool given = eq != std::string_view::npos;
        if (given) {
            sweep::AxisSpec axis;
            try {
                axis = sweep::parse_axis(std::string(text));
            } catch (const RuntimeError&) {
                throw InputError(where + ": expected NAME=LO:HI with numbers or factors like *0.1");
            }
            // The axis syntax of sweeps allows more than a range, so value lists, counts and its
            // own log flag are refused here.
            if (!axis.list.empty() || axis.count != 0 || axis.log)
                throw InputError(where + ": expected NAME=LO:HI[:log|:lin] (two bounds, no count)");
            lo = axis.lo, hi = axis.hi;
        }
        // Factor bounds scale the base value, so a negative base reverses them: base -2 with
        // *0.5:*2 gives -1 and -4, which the order check below refuses.
        const auto resolve = [&](const sweep::Bound& b) { return b.factor ? b.value * p.base : b.value; };
        p.lo = resolve(lo), p.hi = resolve(hi);
        // Without a suffix, the scale is log when the base is positive or the given lower bound
        // is. Base 0 with 1:5 is log, and base 0 with -1:1 is linear. Base 3 with -1:5 is log too,
        // so it is refused below with the advice to add :lin.
        p.log = space.empty() ? (p.base > 0 || (given && p.lo > 0)) : space == "log";
        // With an explicit :log this message is passed over, but the order check still refuses the
        // range: a base of 0 gives 0 and 0.
        if (!given && !(p.base > 0) && space != "log")
            throw InputError(where + ": its base value is " + number_text(p.base) +
                             ", so the default range *0.1:*10 is empty; give NAME=LO:HI");
        // A factor times a large base value can overflow to infinity even when both were finite.
        if (!std::isfinite(p.lo) || !std::isfinite(p.hi))
            throw InputError(where + ": the bounds are not finite numbers");
        if (!(p.lo < p.hi))
            throw InputError(where + ": the lower bound " + number_text(p.lo) +
                             " is not below the upper bound " + number_text(p.hi));
        if (p.log && !(p.lo > 0))
            throw InputError(where + ": fitted in log space, so both bounds must be above 0 (found " +
                             number_text(p.lo) + "); add :lin to fit it on a linear scale");
        out.push_back(std::move(p));
    }
    if (out.empty()) throw InputError("--params: no name to fit");
    return out;
}

// Tries both ends of each range on every experiment before fitting. Each bound is tested alone,
// with the other parameters at their base values, so values inside the range and combinations are
// not covered.
void check_fitted_values(std::span<const Param> params, std::span<const Description> experiments) {
    for (const Param& p : params) {
        const std::string where = "--params " + quote_input(param_text(p));
        for (const auto& d : experiments) {
            const auto targets = d.find(p.name);
            // One name can stand for several targets, so each is checked for the perturbation
            // index.
            for (const auto& t : targets)
                if (t.kind == Description::Kind::environment &&
                    t.index == static_cast<std::size_t>(Env::perturbed_parameter))
                    throw InputError(
                        where + ": " + quote_input(p.name) +
                        " is an index (which parameter the perturbation scales), not a value that "
                        "varies continuously: it cannot be fitted");
            for (const auto& [bound, value] : {std::pair{"lower", p.lo}, std::pair{"upper", p.hi}}) {
                try {
                    const Override o{p.name, value};
                    // Refuses by throwing InputError; the handler adds which parameter and bound
                    // caused it. Other exceptions pass through unchanged.
                    check_run(d, std::span<const Override>(&o, 1));
                } catch (const InputError& err) {
                    throw InputError(where + ": the " + std::string(bound) + " bound " + number_text(value) +
                                     " is a value the run refuses (" + err.what() + ")");
                }
            }
        }
    }
}

// Writes the resolved bounds, not the factors typed, and always states the scale, in the form
// parse_params reads: "k=*0.5:*2" with base 4 comes out as "k=2:8:log".
std::string param_text(const Param& p) {
    return p.name + "=" + number_text(p.lo) + ":" + number_text(p.hi) + (p.log ? ":log" : ":lin");
}

} // namespace vess::fit
