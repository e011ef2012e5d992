/*
 * Reads design tables into a Design, checks them, writes and hashes them, and works out which rows
 * a chunk owns. Text goes line by line through DesignParser, which takes the first content line as
 * the header and checks the later rows against it. A chunk needs two passes over the file: one to
 * count the rows and so find the slice, one to check and hash all rows while storing only the
 * slice; a third follows if two ids hash alike. The parser and DesignHash must feed the same
 * fields to the hash in the same order.
 */
#include "sweep/design.hpp"

#include "runtime/atomic_file.hpp"
#include "runtime/error.hpp"
#include "sweep/hash.hpp"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstring>
#include <fstream>
#include <iterator>
#include <limits>
#include <map>
#include <system_error>

namespace vess::sweep {

namespace {

// The view returned points into the text given. '\n' is not in the set since lines are cut at it
// beforehand; '\r' is, which takes care of CRLF files.
std::string_view trim(std::string_view s) {
    const char* blanks = " \t\r\v\f";
    const auto first = s.find_first_not_of(blanks);
    if (first == std::string_view::npos) return {};
    const auto last = s.find_last_not_of(blanks);
    return s.substr(first, last - first + 1);
}

// n separators give n + 1 cells, so "a,,b" has an empty middle cell and an empty line is one empty
// cell. Quotes have no meaning: a cell cannot hold the separator. The cells are views into the
// line.
std::vector<std::string_view> split(std::string_view line, char separator) {
    std::vector<std::string_view> cells;
    std::size_t start = 0;
    while (true) {
        const auto end = line.find(separator, start);
        cells.push_back(trim(line.substr(start, end == std::string_view::npos ? end : end - start)));
        if (end == std::string_view::npos) break;
        start = end + 1;
    }
    return cells;
}

// 0 means the extension does not tell: the parser then looks at the header row, and write_design()
// takes a comma.
char separator_for(const std::filesystem::path& path) {
    const auto ext = path.extension().string();
    if (ext == ".tsv" || ext == ".tab" || ext == ".TSV") return '\t';
    if (ext == ".csv" || ext == ".CSV") return ',';
    return 0;
}

// Why a text cannot be the name of a folder of kept results; empty when it can.
std::string id_problem(std::string_view id) {
    if (id.empty()) return "an empty id";
    if (id == "." || id == "..") return "an id that cannot be a folder name";
    if (id.front() == '#') return "an id starting with '#' (a line starting with '#' would be a comment)";
    for (char ch : id) {
        // As signed chars the bytes of non-ASCII UTF-8 text would be negative and count as control
        // characters; unsigned they pass.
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

// A design line as the readers see it: without the byte order mark of the
// first line and without blanks around it.
std::string_view line_content(std::string_view raw, std::size_t line_no) {
    // The mark goes first, because trim() does not count it as a blank and would stop at it.
    if (line_no == 1 && raw.starts_with("\xEF\xBB\xBF")) raw.remove_prefix(3);
    return trim(raw);
}

std::string unknown_name(std::string_view name, const Description& description) {
    std::string what =
        "column " + quote_input(name) + " names no state, parameter or environment value of the description";
    if (auto near = description.nearest(name)) what += " (did you mean '" + *near + "'?)";
    return what;
}

} // namespace

// Accepts what parse_number() does plus infinities, signed or not, in any letter case. "nan" is
// refused by both halves, and out keeps its old value on failure.
bool parse_value(std::string_view text, double& out) {
    if (parse_number(text, out)) return true;
    text = trim(text);
    const bool minus = text.starts_with('-');
    if (minus || text.starts_with('+')) text.remove_prefix(1);
    const auto is = [&](std::string_view word) {
        return text.size() == word.size() &&
               std::equal(text.begin(), text.end(), word.begin(),
                          [](char a, char b) { return std::tolower(static_cast<unsigned char>(a)) == b; });
    };
    if (!is("inf") && !is("infinity")) return false;
    out = minus ? -std::numeric_limits<double>::infinity() : std::numeric_limits<double>::infinity();
    return true;
}

bool parse_number(std::string_view text, double& out) {
    text = trim(text);
    if (!text.empty() && text.front() == '+') {
        text.remove_prefix(1);
        // One sign at most: "+-1" is not a number.
        if (!text.empty() && text.front() == '-') return false;
    }
    if (text.empty()) return false;
    double v = 0.0;
    const auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
    // The whole text must be used up, so "1.5x" fails. "1e999" fails as out of range, and "inf"
    // and "nan", which from_chars() reads, fail the finite test.
    if (ec != std::errc() || ptr != text.data() + text.size() || !std::isfinite(v)) return false;
    out = v;
    return true;
}

// The list of lines may be shorter than that of the points and holds 0 for a point with no line;
// the place is then left empty. The free at() needs its full name since the member at() hides it.
std::vector<Override> Design::overrides(std::size_t p) const {
    std::vector<Override> o;
    o.reserve(columns.size());
    // Messages about a value name the design line it came from.
    const std::string where =
        p < lines.size() && lines[p] != 0 ? ::vess::sweep::at(source, lines[p]) : std::string();
    for (std::size_t c = 0; c < columns.size(); ++c) o.push_back({columns[c], at(p, c), where});
    return o;
}

// The three lists grow together: point p has ids[p], lines[p] and a run of columns.size() values.
// The count is checked before the first push, so a wrong one leaves the design as it was.
void Design::add_point(std::string id, std::span<const double> v, std::size_t line) {
    if (v.size() != columns.size())
        throw InternalError("Design::add_point: " + std::to_string(v.size()) + " values for " +
                            std::to_string(columns.size()) + " columns");
    ids.push_back(std::move(id));
    values.insert(values.end(), v.begin(), v.end());
    lines.push_back(line);
}

namespace {

// The first id that appears twice (the pair whose second occurrence comes
// first in the design), as (first, second) point indices; none: (n, n).
// Sorting indices keeps the check at a few bytes per point.
std::pair<std::size_t, std::size_t> first_repeated_id(const std::vector<std::string>& ids) {
    std::vector<std::size_t> order(ids.size());
    for (std::size_t i = 0; i < order.size(); ++i) order[i] = i;
    // Ties are ordered by index, so equal ids stand together in design order. For the ids b, a, a,
    // b the order is 1, 2, 0, 3; the pairs are (1, 2) and (0, 3), and (1, 2) wins because its
    // second index is lower.
    std::sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) {
        const int c = ids[a].compare(ids[b]);
        return c != 0 ? c < 0 : a < b;
    });
    std::pair<std::size_t, std::size_t> found{ids.size(), ids.size()};
    for (std::size_t i = 1; i < order.size(); ++i)
        if (ids[order[i]] == ids[order[i - 1]] && order[i] < found.second) {
            // The earliest occurrence of this id comes first in its run.
            std::size_t j = i - 1;
            while (j > 0 && ids[order[j - 1]] == ids[order[i]]) --j;
            found = {order[j], order[i]};
        }
    return found;
}

// Reads a design one line at a time, so a large design file is never held
// whole in memory.
class DesignParser {
public:
    // Keeps the points [keep_first, keep_last) and reads the rest only to
    // check and hash them.
    DesignParser(std::string_view source, const Description& description, char separator,
                 std::size_t keep_first = 0, std::size_t keep_last = static_cast<std::size_t>(-1))
        : description_(description), separator_(separator), keep_first_(keep_first), keep_last_(keep_last) {
        design_.source = std::string(source);
    }

    std::size_t count() const { return count_; }
    std::string hash() const { return hash_.hex(); }
    bool has_ids() const { return id_column_ != std::string_view::npos; }
    // FNV-1a hashes of every point's id, in design order (with an id column).
    std::vector<std::uint64_t>& id_hashes() { return id_hashes_; }

    void line(std::string_view raw) {
        // Counted before anything is skipped, so line numbers in messages match the file, blank
        // and comment lines included.
        ++line_no_;
        const auto line = line_content(raw, line_no_);
        // Tested before the comment and header checks, or a mark in front of '#' or of the first
        // name would turn up as a puzzling unknown column.
        if (line.starts_with("\xEF\xBB\xBF"))
            raise_at(at(design_.source, line_no_),
                     line.size() == 3
                         ? "a byte order mark alone on the line (expected one only at the start of the "
                           "file; were two files joined?)"
                         : "a byte order mark at the start of the line (expected one only at the "
                           "start of the file; were two files joined?)");
        if (line.empty() || (!have_header_ && line.front() == '#')) return;
        if (!have_header_)
            header(line);
        else if (line.front() == '#')
            raise_at(at(design_.source, line_no_),
                     "a line starting with '#' after the header row (comments go before the header row; "
                     "an id may not start with '#')");
        else
            point(line);
    }

    // The design read; `check_ids`: refuse an id held twice (of the points kept).
    Design finish(bool check_ids = true) {
        const auto& source = design_.source;
        if (!have_header_)
            raise_at(at(source, 0), "no header row (expected a row of .vals names, optionally with 'id')");
        // The count includes rows outside the slice, so an empty slice of a design that has points
        // is no error.
        if (count_ == 0) raise_at(at(source, 0), "no points (expected rows of values after the header row)");
        // A slice could only show repeats within itself; read_design() therefore asks for no check
        // here and compares the ids of the whole file by their hashes.
        if (!check_ids) return std::move(design_);
        const auto [first, second] = first_repeated_id(design_.ids);
        if (second < design_.points())
            raise_at(at(source, design_.lines[second]), "id " + quote_input(design_.ids[second]) +
                                                            " is already used on line " +
                                                            std::to_string(design_.lines[first]));
        // The design is moved out, so no row may be fed after this. count(), hash() and
        // id_hashes() still answer, and read_design() relies on that.
        return std::move(design_);
    }

private:
    void header(std::string_view line) {
        const auto& source = design_.source;
        have_header_ = true;
        // Decided once, from the header row, when the file name did not tell; one tab between its
        // names is enough.
        if (separator_ == 0) separator_ = line.find('\t') != std::string_view::npos ? '\t' : ',';
        const auto names = split(line, separator_);
        cells_per_row_ = names.size();
        for (std::size_t c = 0; c < names.size(); ++c) {
            const auto name = names[c];
            if (name.empty())
                raise_at(at(source, line_no_),
                         "column " + std::to_string(c + 1) +
                             " of the header row has no name (expected a .vals name or 'id')");
            if (name == "id") {
                if (id_column_ != std::string_view::npos)
                    raise_at(at(source, line_no_), "column 'id' appears twice");
                id_column_ = c;
                continue;
            }
            for (const auto& seen : design_.columns)
                if (seen == name)
                    raise_at(at(source, line_no_), "column " + quote_input(name) + " appears twice");
            if (description_.find(name).empty())
                raise_at(at(source, line_no_), unknown_name(name, description_));
            design_.columns.emplace_back(name);
        }
        field(std::to_string(design_.columns.size()));
        for (const auto& c : design_.columns) field(c);
    }

    // Length-prefixed fields, as design_hash() hashes them.
    void field(std::string_view text) {
        // The lengths keep the borders of the fields: "ab", "c" gives "2:ab1:c" while "a", "bc"
        // gives "1:a2:bc"; without them both would be "abc".
        hash_.add(std::to_string(text.size()));
        hash_.add(":");
        hash_.add(text);
    }

    void point(std::string_view line) {
        const auto& source = design_.source;
        const auto cells = split(line, separator_);
        if (cells.size() != cells_per_row_)
            raise_at(at(source, line_no_), "expected " + std::to_string(cells_per_row_) +
                                               " cells as in the header row, found " +
                                               std::to_string(cells.size()));
        row_.clear();
        std::string id;
        for (std::size_t c = 0; c < cells.size(); ++c) {
            if (c == id_column_) {
                id = std::string(cells[c]);
                continue;
            }
            double v = 0.0;
            // row_.size() is the index among the value columns at this moment: under "id,a,b" a
            // bad cell 1 is met while row_ is still empty, so the message names columns[0], which
            // is a.
            if (!parse_value(cells[c], v))
                raise_at(at(source, line_no_), "column '" + design_.columns[row_.size()] +
                                                   "': expected a number, found " + quote_input(cells[c]));
            row_.push_back(v);
        }
        if (id_column_ == std::string_view::npos) id = std::to_string(design_.points() + 1);
        if (auto problem = id_problem(id); !problem.empty())
            raise_at(at(source, line_no_), "column 'id': " + problem + ", found " + quote_input(id));
        field(id);
        // The value is hashed, not its spelling: "1" and "1.0" parse to the same double and so
        // give the same text.
        for (double v : row_) field(number_text(v));
        if (has_ids()) id_hashes_.push_back(fnv1a64(id));
        // Rows outside the slice have been checked and hashed by now and are only counted from
        // here. The id is moved into the design, so its other uses must stay before this line.
        if (count_ >= keep_first_ && count_ < keep_last_) design_.add_point(std::move(id), row_, line_no_);
        ++count_;
    }

    const Description& description_;
    char separator_;
    Design design_;
    std::size_t id_column_ = std::string_view::npos;
    std::size_t cells_per_row_ = 0;
    std::size_t line_no_ = 0;
    bool have_header_ = false;
    std::vector<double> row_;
    std::size_t keep_first_, keep_last_;
    std::size_t count_ = 0;
    Fnv1a64 hash_;
    std::vector<std::uint64_t> id_hashes_;
};

} // namespace

Design parse_design(std::string_view text, std::string_view source, const Description& description,
                    char separator) {
    DesignParser parser(source, description, separator);
    std::size_t start = 0;
    // A last line without '\n' is still parsed, and a '\n' at the very end adds no empty line,
    // which matches what feed() gets from getline().
    while (start < text.size()) {
        const auto end = text.find('\n', start);
        parser.line(text.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start));
        start = end == std::string_view::npos ? text.size() : end + 1;
    }
    return parser.finish();
}

namespace {

// The text of a design that is not a regular file (a pipe, standard
// input): read once and kept, as a chunk reads its design more than once.
// Empty for a regular file, which is read one line at a time.
struct DesignSource {
    std::filesystem::path path;
    bool held = false;
    std::string text;
};

DesignSource open_design(const std::filesystem::path& path) {
    DesignSource src{path, false, {}};
    std::error_code ec;
    if (std::filesystem::is_directory(path, ec))
        throw InputError(path.string() + ": is a folder (expected a design file)");
    std::ifstream in(path, std::ios::binary);
    if (!in)
        throw InputError(path.string() + ": cannot be read: " + std::strerror(errno) +
                         " (expected a design file)");
    if (!std::filesystem::is_regular_file(path, ec)) {
        src.held = true;
        src.text.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
        if (in.bad()) throw InputError(path.string() + ": cannot be read (expected a design file)");
    }
    return src;
}

// Anything with a line() member for a string view will do, so the row counter and the parser see
// the same lines. The view is good for that call only: getline() reuses its buffer for the next
// line.
template <class Parser>
void feed(const DesignSource& src, Parser& parser) {
    if (src.held) {
        std::string_view text = src.text;
        std::size_t start = 0;
        while (start < text.size()) {
            const auto end = text.find('\n', start);
            parser.line(
                text.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start));
            start = end == std::string_view::npos ? text.size() : end + 1;
        }
        return;
    }
    std::ifstream in(src.path, std::ios::binary);
    if (!in) throw InputError(src.path.string() + ": cannot be read (expected a design file)");
    std::string line;
    while (std::getline(in, line)) parser.line(line);
}

} // namespace

Design read_design(const std::filesystem::path& path, const Description& description) {
    DesignParser parser(path.string(), description, separator_for(path));
    feed(open_design(path), parser);
    return parser.finish();
}

Design read_design(const std::filesystem::path& path, const Description& description, std::size_t k,
                   std::size_t n) {
    if (n <= 1) return read_design(path, description);
    const DesignSource src = open_design(path);
    // First pass: the number of points, to know the chunk's slice.
    // It skips the lines the parser skips.
    struct Counter {
        std::size_t rows = 0, line_no = 0;
        bool header = false;
        void line(std::string_view raw) {
            const auto l = line_content(raw, ++line_no);
            if (l.empty() || (!header && l.front() == '#')) return;
            // The first content line is the header, hence the test before the flag is set. If the
            // lines skipped here and in the parser differed, the slice would be cut at the wrong
            // rows.
            if (header) ++rows;
            header = true;
        }
    } counter;
    feed(src, counter);
    const auto [first, last] = chunk_rows({k, n}, counter.rows);
    DesignParser parser(path.string(), description, separator_for(path), first, last);
    feed(src, parser);
    Design d = parser.finish(false);
    if (parser.has_ids()) {
        // Equal ids have equal hashes; only when two hashes agree are the
        // ids themselves compared, in a third pass over those points.
        auto hashes = parser.id_hashes();
        // The hashes are a copy, so sorting leaves the parser's list in design order; equal ones
        // end up side by side.
        std::sort(hashes.begin(), hashes.end());
        std::vector<std::uint64_t> twice;
        for (std::size_t i = 1; i < hashes.size(); ++i)
            if (hashes[i] == hashes[i - 1] && (twice.empty() || twice.back() != hashes[i]))
                twice.push_back(hashes[i]);
        if (!twice.empty()) {
            // This parser keeps all points, so the memory saved by slicing is spent here, but only
            // after two hashes agreed. Different ids that share a hash pass the check.
            DesignParser all(path.string(), description, separator_for(path));
            feed(src, all);
            all.finish(true); // raises for a real repeat
        }
    }
    d.offset = first;
    d.whole_points = parser.count();
    d.whole_hash = parser.hash();
    d.slice_k = k;
    d.slice_n = n;
    return d;
}

// Also fits a Design that was filled without the parser, hence the tests for NaN and for lists of
// the wrong length.
void check_design(const Design& design, const Description& description) {
    std::map<std::string, std::size_t, std::less<>> seen;
    for (std::size_t c = 0; c < design.columns.size(); ++c) {
        const auto& name = design.columns[c];
        // design_text() writes an id column of its own, so a value column named 'id' would be the
        // second one.
        if (name == "id" || !seen.emplace(name, c).second)
            raise_at(at(design.source, 0), "column " + quote_input(name) + " appears twice");
        if (description.find(name).empty()) raise_at(at(design.source, 0), unknown_name(name, description));
    }
    // Must precede the loop, which reads the row of each point out of the values.
    if (design.values.size() != design.points() * design.columns.size())
        throw InternalError("design: " + std::to_string(design.values.size()) + " values for " +
                            std::to_string(design.points()) + " points of " +
                            std::to_string(design.columns.size()) + " columns");
    for (std::size_t p = 0; p < design.points(); ++p) {
        const auto line = p < design.lines.size() ? design.lines[p] : 0;
        if (auto problem = id_problem(design.ids[p]); !problem.empty())
            raise_at(at(design.source, line), "point " + std::to_string(p + 1) + ": " + problem);
        for (double v : design.point(p))
            if (std::isnan(v))
                raise_at(at(design.source, line),
                         "point " + quote_input(design.ids[p]) + ": a value is not a number (NaN)");
    }
    if (const auto [first, second] = first_repeated_id(design.ids); second < design.points())
        raise_at(at(design.source, second < design.lines.size() ? design.lines[second] : 0),
                 "id " + quote_input(design.ids[second]) + " appears twice (points " +
                     std::to_string(first + 1) + " and " + std::to_string(second + 1) + ")");
}

// Laid out for DesignParser: comments stand before the header, the one place where it allows them.
// Each comment must be a single line, as only its start gets the '#'.
std::string design_text(const Design& design, char separator, std::span<const std::string> comments) {
    std::string out;
    for (const auto& c : comments) out += "# " + c + "\n";
    out += "id";
    for (const auto& name : design.columns) out += separator + name;
    out += '\n';
    for (std::size_t p = 0; p < design.points(); ++p) {
        out += design.ids[p];
        for (double v : design.point(p)) {
            out += separator;
            out += number_text(v);
        }
        out += '\n';
    }
    return out;
}

void write_design(const Design& design, const std::filesystem::path& path,
                  std::span<const std::string> comments) {
    const char separator = separator_for(path) == '\t' ? '\t' : ',';
    write_file(path, design_text(design, separator, comments));
}

// Starts with the same fields as DesignParser::header(): the number of columns, then their names.
// A change to one must be made to the other, or their hashes stop being comparable.
DesignHash::DesignHash(std::span<const std::string> columns) {
    field(std::to_string(columns.size()));
    for (const auto& c : columns) field(c);
}

void DesignHash::field(std::string_view text) {
    h_.add(std::to_string(text.size()));
    h_.add(":");
    h_.add(text);
}

std::string points_hash(const Design& design, std::size_t first, std::size_t last) {
    DesignHash h(design.columns);
    for (std::size_t p = first; p < last; ++p) {
        h.field(design.ids[p]);
        for (double v : design.point(p)) h.field(number_text(v));
    }
    return h.hex();
}

std::string design_hash(const Design& design) {
    // A slice holds only its share of the points, so hashing those would describe a different
    // design.
    if (design.sliced()) return design.whole_hash;
    return points_hash(design, 0, design.points());
}

Chunk parse_chunk(std::string_view text, std::string_view where) {
    const auto slash = text.find('/');
    // from_chars() takes no sign for an unsigned number and must reach the end, so "-1/5", "+1/5"
    // and "1/2/3" are refused, while " 2 / 5 " is taken.
    auto whole = [](std::string_view s, std::size_t& out) {
        s = trim(s);
        if (s.empty()) return false;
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
    // Chunk k ends where chunk k + 1 starts, so the chunks leave no gap and share no row. 10
    // points in 3 chunks give the edges 0, 3, 6 and 10, so sizes differ by one at most.
    const auto edge = [&](std::size_t k) { return k * points / c.n; };
    return {edge(c.k - 1), edge(c.k)};
}

} // namespace vess::sweep
