#include "sweep/table.hpp"

#include "runtime/error.hpp"
#include "sweep/design.hpp"

#include <charconv>
#include <map>
#include <set>
#include <system_error>

namespace vess::sweep {

namespace {

void append_row(std::string& out, std::span<const std::string> cells) {
    for (std::size_t i = 0; i < cells.size(); ++i) {
        if (i)
            out += '\t';
        out += cells[i];
    }
    out += '\n';
}

std::string header_text(std::span<const std::string> comments, std::span<const std::string> columns) {
    std::string out;
    for (const auto& c : comments)
        out += "# " + c + "\n";
    append_row(out, columns);
    return out;
}

std::vector<std::string> split_row(std::string_view line) {
    std::vector<std::string> cells;
    std::size_t start = 0;
    while (true) {
        const auto end = line.find('\t', start);
        cells.emplace_back(line.substr(start, end == std::string_view::npos ? end : end - start));
        if (end == std::string_view::npos)
            return cells;
        start = end + 1;
    }
}

// Reads lines of a file one at a time, without the line break (and a
// carriage return before it).
class LineReader {
public:
    explicit LineReader(const std::filesystem::path& path) : in_(path, std::ios::binary) {}
    explicit operator bool() const { return static_cast<bool>(in_); }
    bool next(std::string& line) {
        if (!std::getline(in_, line))
            return false;
        ++number_;
        if (!line.empty() && line.back() == '\r')
            line.pop_back();
        return true;
    }
    std::size_t number() const { return number_; }

private:
    std::ifstream in_;
    std::size_t number_ = 0;
};

std::string comment_body(std::string_view line) {
    line.remove_prefix(1);
    if (!line.empty() && line.front() == ' ')
        line.remove_prefix(1);
    return std::string(line);
}

void commit_file(const std::filesystem::path& temp, const std::filesystem::path& path) {
    std::error_code ec;
    std::filesystem::rename(temp, path, ec);
    if (ec) {
        std::filesystem::remove(temp, ec);
        throw InputError(path.string() + ": cannot be written (" + ec.message() + ")");
    }
}

} // namespace

std::size_t Table::column(std::string_view name) const {
    for (std::size_t i = 0; i < columns.size(); ++i)
        if (columns[i] == name)
            return i;
    return npos;
}

std::string Table::comment(std::string_view key) const {
    for (const auto& c : comments)
        if (c.size() > key.size() + 1 && c.compare(0, key.size(), key) == 0 && c[key.size()] == ':')
            return c.substr(c.find_first_not_of(' ', key.size() + 1));
    return {};
}

void MemoryTable::begin(std::span<const std::string> comments, std::span<const std::string> columns) {
    table_.comments.assign(comments.begin(), comments.end());
    table_.columns.assign(columns.begin(), columns.end());
    table_.rows.clear();
}

void MemoryTable::row(std::span<const std::string> cells) { table_.rows.emplace_back(cells.begin(), cells.end()); }

TableFile::TableFile(std::filesystem::path path) : path_(std::move(path)) {
    temp_ = path_;
    temp_ += ".tmp";
}

TableFile::~TableFile() {
    if (!finished_ && out_.is_open()) {
        out_.close();
        std::error_code ec;
        std::filesystem::remove(temp_, ec);
    }
}

void TableFile::begin(std::span<const std::string> comments, std::span<const std::string> columns) {
    if (!path_.parent_path().empty()) {
        std::error_code ec;
        std::filesystem::create_directories(path_.parent_path(), ec);
    }
    out_.open(temp_, std::ios::binary | std::ios::trunc);
    if (!out_)
        throw InputError(path_.string() + ": cannot be written (its temporary file " + temp_.string() +
                         " cannot be created)");
    out_ << header_text(comments, columns);
}

void TableFile::row(std::span<const std::string> cells) {
    std::string line;
    append_row(line, cells);
    out_ << line;
    if (!out_)
        throw InputError(path_.string() + ": cannot be written (writing " + temp_.string() + " failed)");
}

void TableFile::finish() {
    out_.flush();
    const bool ok = static_cast<bool>(out_);
    out_.close();
    if (!ok || out_.fail()) {
        std::error_code ec;
        std::filesystem::remove(temp_, ec);
        throw InputError(path_.string() + ": cannot be written (writing " + temp_.string() + " failed)");
    }
    commit_file(temp_, path_);
    finished_ = true;
}

std::string clean_cell(std::string_view text) {
    std::string s(text);
    for (auto& ch : s)
        if (ch == '\t' || ch == '\n' || ch == '\r')
            ch = ' ';
    return s;
}

std::string table_text(const Table& table) {
    std::string out = header_text(table.comments, table.columns);
    for (const auto& r : table.rows)
        append_row(out, r);
    return out;
}

Table read_table(const std::filesystem::path& path) {
    LineReader in(path);
    if (!in)
        throw InputError(path.string() + ": cannot be read (expected a sweep table)");
    Table t;
    bool header = false;
    std::string line;
    while (in.next(line)) {
        if (!header && line.starts_with('#')) {
            t.comments.push_back(comment_body(line));
            continue;
        }
        if (line.empty())
            continue;
        auto cells = split_row(line);
        if (!header) {
            t.columns = std::move(cells);
            header = true;
            continue;
        }
        if (cells.size() != t.columns.size())
            raise_at(path.string() + ":" + std::to_string(in.number()),
                     "expected " + std::to_string(t.columns.size()) + " tab-separated cells as in the header row, found " +
                         std::to_string(cells.size()));
        t.rows.push_back(std::move(cells));
    }
    if (!header)
        raise_at(path.string(), "no header row (expected a sweep table)");
    return t;
}

std::vector<std::string> read_table_comments(const std::filesystem::path& path) {
    LineReader in(path);
    std::vector<std::string> comments;
    std::string line;
    while (in.next(line) && line.starts_with('#'))
        comments.push_back(comment_body(line));
    return comments;
}

namespace {

struct PartInfo {
    std::filesystem::path path;
    std::size_t k = 0, n = 0, rows = 0;
    std::vector<std::string> comments; // without the chunk line
    std::string header;
};

// "chunk: K/N (points A-B of P)"
bool parse_chunk_line(std::string_view line, PartInfo& part) {
    if (!line.starts_with("chunk: "))
        return false;
    line.remove_prefix(7);
    const auto space = line.find(' ');
    try {
        const Chunk c = parse_chunk(line.substr(0, space));
        part.k = c.k;
        part.n = c.n;
    } catch (const InputError&) {
        return false;
    }
    const auto points = line.find("(points ");
    const auto dash = line.find('-', points);
    const auto of = line.find(" of ", points);
    if (points == std::string_view::npos || dash == std::string_view::npos || of == std::string_view::npos)
        return false;
    std::size_t a = 0, b = 0;
    const auto first = line.substr(points + 8, dash - points - 8);
    const auto last = line.substr(dash + 1, of - dash - 1);
    if (std::from_chars(first.data(), first.data() + first.size(), a).ec != std::errc() ||
        std::from_chars(last.data(), last.data() + last.size(), b).ec != std::errc() || b + 1 < a)
        return false;
    part.rows = b + 1 - a;
    return true;
}

PartInfo read_part(const std::filesystem::path& path) {
    LineReader in(path);
    if (!in)
        throw InputError(path.string() + ": cannot be read (expected a part table of a chunked sweep)");
    PartInfo part;
    part.path = path;
    bool chunk = false;
    std::string line;
    while (in.next(line)) {
        if (!line.starts_with('#')) {
            part.header = line;
            break;
        }
        auto body = comment_body(line);
        if (parse_chunk_line(body, part))
            chunk = true;
        else
            part.comments.push_back(std::move(body));
    }
    if (!chunk)
        throw InputError(path.string() + ": not a part table (no 'chunk: K/N (points A-B of P)' line; "
                                         "expected the table of a run with --chunk K/N)");
    if (part.header.empty())
        raise_at(path.string(), "no header row (expected a sweep table)");
    return part;
}

} // namespace

void merge_parts(std::span<const std::filesystem::path> parts, const std::filesystem::path& out) {
    if (parts.empty())
        throw InputError("merge: no part tables given");
    std::vector<PartInfo> info;
    for (const auto& p : parts)
        info.push_back(read_part(p));
    const PartInfo& first = info.front();
    std::map<std::size_t, std::size_t> by_chunk;
    for (std::size_t i = 0; i < info.size(); ++i) {
        const auto& part = info[i];
        if (part.n != first.n)
            throw InputError(part.path.string() + ": chunk " + std::to_string(part.k) + "/" + std::to_string(part.n) +
                             " of a sweep in " + std::to_string(part.n) + " chunks, but " + first.path.string() +
                             " is one of " + std::to_string(first.n));
        if (part.comments != first.comments) {
            std::size_t line = 0;
            while (line < part.comments.size() && line < first.comments.size() &&
                   part.comments[line] == first.comments[line])
                ++line;
            const auto mine = line < part.comments.size() ? quote_input(part.comments[line], 120) : "nothing";
            const auto theirs = line < first.comments.size() ? quote_input(first.comments[line], 120) : "nothing";
            throw InputError(part.path.string() + ": part of another sweep than " + first.path.string() +
                             " (header has " + mine + " where the other has " + theirs + ")");
        }
        if (part.header != first.header)
            throw InputError(part.path.string() + ": its columns differ from those of " + first.path.string());
        if (auto [it, fresh] = by_chunk.emplace(part.k, i); !fresh)
            throw InputError(part.path.string() + ": chunk " + std::to_string(part.k) + "/" + std::to_string(part.n) +
                             " is already given as " + info[it->second].path.string());
    }
    std::string missing;
    std::size_t missing_count = 0;
    for (std::size_t k = 1; k <= first.n; ++k)
        if (!by_chunk.count(k)) {
            if (missing_count < 20)
                missing += (missing.empty() ? "" : ", ") + std::to_string(k);
            ++missing_count;
        }
    if (missing_count)
        throw InputError("merge: " + std::to_string(missing_count) + " of " + std::to_string(first.n) +
                         " chunks missing: " + missing + (missing_count > 20 ? ", ..." : ""));

    TableFile sink(out);
    std::vector<std::string> columns = split_row(first.header);
    sink.begin(first.comments, columns);
    std::string line;
    for (const auto& [k, i] : by_chunk) {
        const auto& part = info[i];
        LineReader in(part.path);
        bool in_rows = false;
        std::size_t rows = 0;
        while (in.next(line)) {
            if (!in_rows) {
                in_rows = !line.starts_with('#'); // the header row
                continue;
            }
            if (line.empty())
                continue;
            auto cells = split_row(line);
            if (cells.size() != columns.size())
                raise_at(part.path.string() + ":" + std::to_string(in.number()),
                         "expected " + std::to_string(columns.size()) + " tab-separated cells as in the header row, found " +
                             std::to_string(cells.size()));
            sink.row(cells);
            ++rows;
        }
        if (rows != part.rows)
            raise_at(part.path.string(), std::to_string(rows) + " rows, but its chunk line announces " +
                                             std::to_string(part.rows));
    }
    sink.finish();
}

} // namespace vess::sweep
