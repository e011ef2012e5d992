#pragma once
// Sweep tables: tab-separated text, "# key: value" provenance lines first,
// then a header row of column names, then one row per point in design
// order, then the end line "# end: rows N, content fnv1a64=H", written
// last: H hashes every line above it, so a table without it, or whose
// lines disagree with it, is not finished.
// Empty cells stand for values a point does not have (the counters and
// clock figures of a failed point). Cells never hold tabs or line breaks.
// In memory a table keeps its cells typed (runtime/cell.hpp) and its
// columns' types; the text is made only where a table is written.
#include "runtime/atomic_file.hpp"
#include "runtime/cell.hpp"
#include "sweep/hash.hpp"

#include <atomic>
#include <cstddef>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <sys/types.h>

namespace vess::sweep {

// Where a sweep sends its table. begin() once, row() once per point in
// design order, finish() once when every row is in; a sink dropped without
// finish() leaves nothing behind.
class TableSink {
public:
    virtual ~TableSink() = default;
    virtual void begin(std::span<const std::string> comments, std::span<const Column> columns) = 0;
    virtual void row(std::span<const Cell> cells) = 0;
    virtual void finish() = 0;
};

// A table in memory (also what read_table returns: from a file every
// column is text and every cell a text or empty).
struct Table {
    std::vector<std::string> comments; // without the leading "# "
    std::vector<Column> columns;
    std::vector<std::vector<Cell>> rows;
    // Index of a column; npos when there is none.
    std::size_t column(std::string_view name) const;
    // A cell as the table's text holds it.
    std::string text(std::size_t row, std::size_t column) const { return cell_text(rows.at(row).at(column)); }
    // The value of a "key: value" comment line; empty when there is none.
    std::string comment(std::string_view key) const;
    static constexpr std::size_t npos = static_cast<std::size_t>(-1);
};

class MemoryTable : public TableSink {
public:
    void begin(std::span<const std::string> comments, std::span<const Column> columns) override;
    void row(std::span<const Cell> cells) override;
    void finish() override { finished_ = true; }
    const Table& table() const { return table_; }
    Table& table() { return table_; }
    bool finished() const { return finished_; }

private:
    Table table_;
    bool finished_ = false;
};

// Writes a table to `path`. The rows go to a partial file beside it,
// ".NAME.partial", locked against a second writer (the refusal names its
// process id), written in batches a tenth of a second apart and synced
// every second; finish() appends the end line, syncs, renames the partial
// file over `path` and syncs the folder. A target written directly
// (/dev/null, "-", a pipe) gets the rows as they come.
//
// A resumable TableFile keeps the partial file with the rows written so
// far when it is dropped unfinished or the program is killed, and resume()
// picks them up; another one removes it.
class TableFile : public TableSink {
public:
    explicit TableFile(std::filesystem::path path, bool resumable = false);
    ~TableFile() override;
    TableFile(const TableFile&) = delete;
    TableFile& operator=(const TableFile&) = delete;

    // Before begin(): keeps the rows the partial file (or, when it holds
    // none, an unfinished table at `path`) already has under this very
    // header whose ids are `ids` in order, cuts off the rest and returns
    // their number; begin() then writes nothing more of the header.
    // Rows kept under another header (other options, design or base) are
    // not thrown away silently: unless `restart`, raises InputError naming
    // the lines that differ and the two ways on (the same command, or
    // --restart).
    // Nor are the rows of a finished table of this header at `path`
    // whose lines disagree with its end line (edited by hand): unless
    // `restart`, raises InputError saying so.
    std::size_t resume(std::span<const std::string> comments, std::span<const Column> columns,
                       std::span<const std::string> ids, bool restart = false);
    void begin(std::span<const std::string> comments, std::span<const Column> columns) override;
    void row(std::span<const Cell> cells) override;
    void finish() override;
    const std::filesystem::path& path() const { return path_; }
    bool direct() const { return direct_; }

private:
    void flush(bool sync);
    [[noreturn]] void fail(int err);

    std::filesystem::path path_;
    std::string final_, partial_; // links at the table's name followed
    bool resumable_, direct_ = false;
    std::optional<AtomicFile> file_; // the partial file, or the direct target
    std::optional<std::pair<dev_t, ino_t>> locked_;
    bool began_ = false, resumed_ = false, finished_ = false;
    bool refused_ = false;             // resume() refused the rows kept: they stay as they are
    std::atomic<std::size_t> kept_{0}; // rows written out to the partial file
    std::string header_, buffer_;
    std::size_t rows_ = 0;
    Fnv1a64 content_; // of the lines written so far
    double last_flush_ = 0.0, last_sync_ = 0.0;
};

// The partial file TableFile writes for a table at `path`.
std::filesystem::path partial_table_path(const std::filesystem::path& path);

// The body of a finished table's last line, "end: rows N, content
// fnv1a64=H", H the hash of every line above it in order (see add_line).
std::string end_line(std::size_t rows, const Fnv1a64& content);
// Adds a line above the end line (a comment line, the header row or a row,
// without its line break) to the hash of an end line. Blank lines are
// left out by the readers.
void add_line(Fnv1a64& hash, std::string_view line);

// What an end line is checked against: the lines above it, their rows,
// and the rows' ids (the end line of earlier tables, "end: rows N, ids
// fnv1a64=H", hashed only the ids, each as add_id adds it).
struct EndCheck {
    std::size_t rows = 0;
    Fnv1a64 content, ids;
    void line(std::string_view text) { add_line(content, text); }
    void row(std::string_view text, std::string_view id);
};
void add_id(Fnv1a64& hash, std::string_view id);
// Why the end line `end`, read at where:line, does not finish the table
// whose lines above it `check` holds; empty when it does. An end line of
// the earlier kind is taken when `earlier` and its ids agree; otherwise it
// is refused by name.
std::string end_problem(const std::string& where, std::size_t line, const std::string& end,
                        const EndCheck& check, bool earlier);

// True when `path` holds the finished table of this header whose rows'
// ids are `ids`, in order, and whose end line agrees.
bool holds_finished_table(const std::filesystem::path& path, std::span<const std::string> comments,
                          std::span<const Column> columns, std::span<const std::string> ids);

// Text of a table, as TableFile writes it (the end line included).
std::string table_text(const Table& table);
// Reads a finished table; raises InputError naming FILE:LINE when a row's
// cell count differs from the header's, and naming the file when the end
// line is missing or disagrees with the lines above it (an end line of the
// earlier kind is checked against the rows' ids).
Table read_table(const std::filesystem::path& path);
// Only the comment lines of a table file (stops at the header row); empty
// when the file cannot be read.
std::vector<std::string> read_table_comments(const std::filesystem::path& path);
// A cell as a table holds it: tabs and line breaks become blanks.
std::string clean_cell(std::string_view text);

// What merge checks of a part table of a chunked sweep. They stand in a
// provenance line written for programs, "facts: chunk=K chunks=N first=A
// rows=R points=P" (chunk K of N, the R points from point A, counted from
// 1, of a design of P points), beside the "chunk: " line written for
// people; these two are the only lines in which the parts of one sweep
// differ, and a whole table has neither.
struct ChunkFacts {
    std::size_t chunk = 0, chunks = 0;
    std::size_t first = 0, rows = 0, points = 0;
};
// The facts line's body (without the leading "# ").
std::string facts_line(const ChunkFacts& facts);
// The body of a part table's "chunk-design-hash: fnv1a64=H" line, H the
// fingerprint of its own points (see points_hash), where a whole table
// has "design-hash: fnv1a64=H" of the whole design.
std::string chunk_hash_line(std::string_view hash);
// True for the body of a comment line that only part tables hold (the
// chunk line, the facts line and the chunk's design hash).
bool is_part_line(std::string_view comment);

// Joins the part tables of one chunked sweep into `out`, rows in design
// order. The result equals the table of the same sweep run in one piece:
// its design hash is made from the parts' rows, each part's rows checked
// against its own design hash.
// Raises InputError naming the part when one is missing, doubled,
// unfinished, from another design, or from another description or
// options, when its lines are not the ones its end line covers (a row
// edited, or copied in from another part) or its rows not the ones its
// facts line announces, and when it has no facts line or an end line of
// the earlier kind (a whole table, or a part table of an earlier version).
void merge_parts(std::span<const std::filesystem::path> parts, const std::filesystem::path& out);

} // namespace vess::sweep
