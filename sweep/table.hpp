#pragma once
// Sweep tables: tab-separated text, "# key: value" provenance lines first,
// then a header row of column names, then one row per point in design
// order. Empty cells stand for values a point does not have (the counters
// and clock figures of a failed point). Cells never hold tabs or line
// breaks.
#include <cstddef>
#include <filesystem>
#include <fstream>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace vess::sweep {

// Where a sweep sends its table. begin() once, row() once per point in
// design order, finish() once when every row is in; a sink dropped without
// finish() leaves nothing behind.
class TableSink {
public:
    virtual ~TableSink() = default;
    virtual void begin(std::span<const std::string> comments, std::span<const std::string> columns) = 0;
    virtual void row(std::span<const std::string> cells) = 0;
    virtual void finish() = 0;
};

// A table in memory (also what read_table returns).
struct Table {
    std::vector<std::string> comments; // without the leading "# "
    std::vector<std::string> columns;
    std::vector<std::vector<std::string>> rows;
    // Index of a column; npos when there is none.
    std::size_t column(std::string_view name) const;
    // The value of a "key: value" comment line; empty when there is none.
    std::string comment(std::string_view key) const;
    static constexpr std::size_t npos = static_cast<std::size_t>(-1);
};

class MemoryTable : public TableSink {
public:
    void begin(std::span<const std::string> comments, std::span<const std::string> columns) override;
    void row(std::span<const std::string> cells) override;
    void finish() override { finished_ = true; }
    const Table& table() const { return table_; }
    Table& table() { return table_; }
    bool finished() const { return finished_; }

private:
    Table table_;
    bool finished_ = false;
};

// Streams the table to "<path>.tmp" and renames it to `path` on finish():
// a table is there complete or not at all.
class TableFile : public TableSink {
public:
    explicit TableFile(std::filesystem::path path);
    ~TableFile() override; // removes the temporary file unless finished
    void begin(std::span<const std::string> comments, std::span<const std::string> columns) override;
    void row(std::span<const std::string> cells) override;
    void finish() override;
    const std::filesystem::path& path() const { return path_; }

private:
    std::filesystem::path path_, temp_;
    std::ofstream out_;
    bool finished_ = false;
};

// Text of a table, as TableFile writes it.
std::string table_text(const Table& table);
// Reads a table; raises InputError naming FILE:LINE when a row's cell count
// differs from the header's.
Table read_table(const std::filesystem::path& path);
// Only the comment lines of a table file (stops at the header row); empty
// when the file cannot be read.
std::vector<std::string> read_table_comments(const std::filesystem::path& path);
// A cell as a table holds it: tabs and line breaks become blanks.
std::string clean_cell(std::string_view text);

// Joins the part tables of one chunked sweep into `out`, rows in design
// order, through a temporary file and a rename. The result equals the
// table of the same sweep run in one piece. Raises InputError naming the
// part when one is missing, doubled, from another design, or from another
// description or options.
void merge_parts(std::span<const std::filesystem::path> parts, const std::filesystem::path& out);

} // namespace vess::sweep
