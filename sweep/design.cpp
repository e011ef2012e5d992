#include "sweep/design.hpp"

#include "runtime/error.hpp"
#include "sweep/hash.hpp"

#include <charconv>
#include <cmath>
#include <fstream>
#include <map>
#include <sstream>
#include <system_error>

namespace vess::sweep {

namespace {

std::string_view trim(std::string_view s) {
    const char* blanks = " \t\r\v\f";
    const auto first = s.find_first_not_of(blanks);
    if (first == std::string_view::npos)
        return {};
    const auto last = s.find_last_not_of(blanks);
    return s.substr(first, last - first + 1);
}

std::vector<std::string_view> split(std::string_view line, char separator) {
    std::vector<std::string_view> cells;
    std::size_t start = 0;
    while (true) {
        const auto end = line.find(separator, start);
        cells.push_back(trim(line.substr(start, end == std::string_view::npos ? end : end - start)));
        if (end == std::string_view::npos)
            break;
        start = end + 1;
    }
    return cells;
}

char separator_for(const std::filesystem::path& path) {
    const auto ext = path.extension().string();
    if (ext == ".tsv" || ext == ".tab" || ext == ".TSV")
        return '\t';
    if (ext == ".csv" || ext == ".CSV")
        return ',';
    return 0;
}

// Why a text cannot be the name of a folder of kept results; empty when it can.
std::string id_problem(std::string_view id) {
    if (id.empty())
        return "an empty id";
    if (id == "." || id == "..")
        return "an id that cannot be a folder name";
    for (char ch : id) {
        const auto c = static_cast<unsigned char>(ch);
        if (ch == '/' || ch == '\\' || c < 0x20 || c == 0x7f)
            return "an id that cannot be a folder name (no '/', '\\' or control characters)";
    }
    return {};
}

std::string at(std::string_view source, std::size_t line) {
    std::string s(source.empty() ? std::string_view("design") : source);
    if (line) {
        s += ':';
        s += std::to_string(line);
    }
    return s;
}

std::string unknown_name(std::string_view name, const Description& description) {
    std::string what = "column " + quote_input(name) +
                       " names no state, parameter or environment value of the description";
    if (auto near = description.nearest(name))
        what += " (did you mean '" + *near + "'?)";
    return what;
}

} // namespace

std::string format_number(double v) {
    char buf[64];
    const auto end = std::to_chars(buf, buf + sizeof buf, v).ptr;
    return std::string(buf, end);
}

bool parse_number(std::string_view text, double& out) {
    text = trim(text);
    if (!text.empty() && text.front() == '+')
        text.remove_prefix(1);
    if (text.empty())
        return false;
    double v = 0.0;
    const auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
    if (ec != std::errc() || ptr != text.data() + text.size() || !std::isfinite(v))
        return false;
    out = v;
    return true;
}

std::vector<Override> Design::overrides(std::size_t p) const {
    std::vector<Override> o;
    o.reserve(columns.size());
    for (std::size_t c = 0; c < columns.size(); ++c)
        o.push_back({columns[c], at(p, c)});
    return o;
}

void Design::add_point(std::string id, std::span<const double> v, std::size_t line) {
    if (v.size() != columns.size())
        throw InternalError("Design::add_point: " + std::to_string(v.size()) + " values for " +
                            std::to_string(columns.size()) + " columns");
    ids.push_back(std::move(id));
    values.insert(values.end(), v.begin(), v.end());
    lines.push_back(line);
}

Design parse_design(std::string_view text, std::string_view source, const Description& description,
                    char separator) {
    if (text.starts_with("\xEF\xBB\xBF"))
        text.remove_prefix(3);
    Design design;
    design.source = std::string(source);
    std::size_t id_column = std::string_view::npos;
    std::size_t cells_per_row = 0;
    bool have_header = false;
    std::map<std::string, std::size_t, std::less<>> id_lines;
    std::vector<double> row;

    std::size_t line_no = 0, start = 0;
    while (start <= text.size()) {
        const auto end = text.find('\n', start);
        const auto raw = text.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
        start = end == std::string_view::npos ? text.size() + 1 : end + 1;
        ++line_no;
        const auto line = trim(raw);
        if (line.empty() || line.front() == '#')
            continue;
        if (!have_header) {
            have_header = true;
            if (separator == 0)
                separator = line.find('\t') != std::string_view::npos ? '\t' : ',';
            const auto names = split(line, separator);
            cells_per_row = names.size();
            for (std::size_t c = 0; c < names.size(); ++c) {
                const auto name = names[c];
                if (name.empty())
                    raise_at(at(source, line_no), "column " + std::to_string(c + 1) +
                                                      " of the header row has no name (expected a .vals name or 'id')");
                if (name == "id") {
                    if (id_column != std::string_view::npos)
                        raise_at(at(source, line_no), "column 'id' appears twice");
                    id_column = c;
                    continue;
                }
                for (const auto& seen : design.columns)
                    if (seen == name)
                        raise_at(at(source, line_no), "column " + quote_input(name) + " appears twice");
                if (description.find(name).empty())
                    raise_at(at(source, line_no), unknown_name(name, description));
                design.columns.emplace_back(name);
            }
            continue;
        }
        const auto cells = split(line, separator);
        if (cells.size() != cells_per_row)
            raise_at(at(source, line_no), "expected " + std::to_string(cells_per_row) +
                                              " cells as in the header row, found " +
                                              std::to_string(cells.size()));
        row.clear();
        std::string id;
        for (std::size_t c = 0; c < cells.size(); ++c) {
            if (c == id_column) {
                id = std::string(cells[c]);
                continue;
            }
            double v = 0.0;
            if (!parse_number(cells[c], v))
                raise_at(at(source, line_no), "column '" + design.columns[row.size()] +
                                                  "': expected a finite number, found " +
                                                  quote_input(cells[c]));
            row.push_back(v);
        }
        if (id_column == std::string_view::npos)
            id = std::to_string(design.points() + 1);
        if (auto problem = id_problem(id); !problem.empty())
            raise_at(at(source, line_no), "column 'id': " + problem + ", found " + quote_input(id));
        if (auto [it, fresh] = id_lines.emplace(id, line_no); !fresh)
            raise_at(at(source, line_no), "id " + quote_input(id) + " is already used on line " +
                                              std::to_string(it->second));
        design.add_point(std::move(id), row, line_no);
    }
    if (!have_header)
        raise_at(at(source, 0), "no header row (expected a row of .vals names, optionally with 'id')");
    if (design.points() == 0)
        raise_at(at(source, 0), "no points (expected rows of values after the header row)");
    return design;
}

Design read_design(const std::filesystem::path& path, const Description& description) {
    std::ifstream in(path, std::ios::binary);
    if (!in)
        throw InputError(path.string() + ": cannot be read (expected a design file)");
    std::ostringstream text;
    text << in.rdbuf();
    return parse_design(text.str(), path.string(), description, separator_for(path));
}

void check_design(const Design& design, const Description& description) {
    std::map<std::string, std::size_t, std::less<>> seen;
    for (std::size_t c = 0; c < design.columns.size(); ++c) {
        const auto& name = design.columns[c];
        if (name == "id" || !seen.emplace(name, c).second)
            raise_at(at(design.source, 0), "column " + quote_input(name) + " appears twice");
        if (description.find(name).empty())
            raise_at(at(design.source, 0), unknown_name(name, description));
    }
    if (design.values.size() != design.points() * design.columns.size())
        throw InternalError("design: " + std::to_string(design.values.size()) + " values for " +
                            std::to_string(design.points()) + " points of " +
                            std::to_string(design.columns.size()) + " columns");
    std::map<std::string, std::size_t, std::less<>> ids;
    for (std::size_t p = 0; p < design.points(); ++p) {
        const auto line = p < design.lines.size() ? design.lines[p] : 0;
        if (auto problem = id_problem(design.ids[p]); !problem.empty())
            raise_at(at(design.source, line), "point " + std::to_string(p + 1) + ": " + problem);
        if (!ids.emplace(design.ids[p], p).second)
            raise_at(at(design.source, line), "id " + quote_input(design.ids[p]) + " appears twice");
        for (double v : design.point(p))
            if (!std::isfinite(v))
                raise_at(at(design.source, line), "point " + quote_input(design.ids[p]) +
                                                      ": a value is not a finite number");
    }
}

std::string design_text(const Design& design, char separator, std::span<const std::string> comments) {
    std::string out;
    for (const auto& c : comments)
        out += "# " + c + "\n";
    out += "id";
    for (const auto& name : design.columns)
        out += separator + name;
    out += '\n';
    for (std::size_t p = 0; p < design.points(); ++p) {
        out += design.ids[p];
        for (double v : design.point(p)) {
            out += separator;
            out += format_number(v);
        }
        out += '\n';
    }
    return out;
}

void write_design(const Design& design, const std::filesystem::path& path,
                  std::span<const std::string> comments) {
    const char separator = separator_for(path) == '\t' ? '\t' : ',';
    const auto text = design_text(design, separator, comments);
    auto temp = path;
    temp += ".tmp";
    {
        std::ofstream out(temp, std::ios::binary | std::ios::trunc);
        out << text;
        out.flush();
        if (!out) {
            std::error_code ec;
            std::filesystem::remove(temp, ec);
            throw InputError(path.string() + ": cannot be written");
        }
    }
    std::error_code ec;
    std::filesystem::rename(temp, path, ec);
    if (ec) {
        std::filesystem::remove(temp, ec);
        throw InputError(path.string() + ": cannot be written (" + ec.message() + ")");
    }
}

std::string design_hash(const Design& design) {
    // Length-prefixed fields, so that no two designs share a byte stream.
    Fnv1a64 h;
    auto field = [&](std::string_view s) {
        h.add(std::to_string(s.size()));
        h.add(":");
        h.add(s);
    };
    field(std::to_string(design.columns.size()));
    for (const auto& c : design.columns)
        field(c);
    for (std::size_t p = 0; p < design.points(); ++p) {
        field(design.ids[p]);
        for (double v : design.point(p))
            field(format_number(v));
    }
    return h.hex();
}

Chunk parse_chunk(std::string_view text, std::string_view where) {
    const auto slash = text.find('/');
    auto whole = [](std::string_view s, std::size_t& out) {
        s = trim(s);
        if (s.empty())
            return false;
        const auto [ptr, ec] = std::from_chars(s.data(), s.data() + s.size(), out);
        return ec == std::errc() && ptr == s.data() + s.size();
    };
    Chunk c;
    if (slash == std::string_view::npos || !whole(text.substr(0, slash), c.k) ||
        !whole(text.substr(slash + 1), c.n) || c.n == 0 || c.k == 0 || c.k > c.n)
        raise_at(std::string(where), "expected K/N with 1 <= K <= N, found " + quote_input(text));
    return c;
}

std::pair<std::size_t, std::size_t> chunk_rows(Chunk c, std::size_t points) {
    if (c.n == 0 || c.k == 0 || c.k > c.n)
        throw InternalError("chunk_rows: chunk " + std::to_string(c.k) + "/" + std::to_string(c.n));
    const auto edge = [&](std::size_t k) { return k * points / c.n; };
    return {edge(c.k - 1), edge(c.k)};
}

} // namespace vess::sweep
