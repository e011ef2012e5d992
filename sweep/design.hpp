#pragma once
// A sweep design: a table of points, each a set of .vals overrides (states'
// initial values, parameters, environment values) applied on one base
// description, plus an id per point.
//
// Design files are CSV or TSV: a header row of .vals names and an optional
// `id` column, then one row per point. Lines starting with '#' before the
// header row (comments) and blank lines are skipped; after the header row
// such a line is refused, and no id starts with '#', so that no point is
// ever taken for a comment. A byte order mark and blanks and carriage
// returns around cells are ignored.
// The separator is taken from the extension (.csv comma, .tsv/.tab tab),
// otherwise from the header row (a tab anywhere: tab, else comma).
#include "driver/api.hpp"
#include "runtime/error.hpp"
#include "sweep/hash.hpp"

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace vess::sweep {

struct Design {
    std::vector<std::string> columns; // .vals names, in file order (no `id`)
    std::vector<std::string> ids;     // one per point; row numbers from 1 when the file has none
    std::vector<double> values;       // row-major: point p, column c at p * columns.size() + c
    std::vector<std::size_t> lines;   // line of each point in its file (0 when generated)
    std::string source;               // file name for messages, "" when generated

    // A design read for one chunk holds only that chunk's points (so that
    // memory does not grow with the whole design): the points
    // [offset, offset + points()) of a design of `whole_points` points
    // whose hash is `whole_hash`. A whole design has whole_points 0.
    std::size_t offset = 0;
    std::size_t whole_points = 0;
    std::string whole_hash;
    std::size_t slice_k = 1, slice_n = 1; // the chunk it was read for
    bool sliced() const { return whole_points != 0; }
    std::size_t total_points() const { return sliced() ? whole_points : points(); }

    std::size_t points() const { return ids.size(); }
    std::span<const double> point(std::size_t p) const {
        return {values.data() + p * columns.size(), columns.size()};
    }
    double at(std::size_t p, std::size_t c) const { return values[p * columns.size() + c]; }
    std::vector<Override> overrides(std::size_t p) const;
    // Appends one point; `values` has one entry per column.
    void add_point(std::string id, std::span<const double> values, std::size_t line = 0);
};

// Reads a design file and checks it against the description: every column
// names a state, parameter or environment value (an unknown one is an
// InputError naming the column and the nearest known name), no column
// twice, every cell a finite number, ids unique and non-empty. Errors name
// FILE:LINE and the column.
Design read_design(const std::filesystem::path& path, const Description& description);
// Only the points of chunk k of n (every point is still read and checked,
// and hashed into whole_hash; the ids' uniqueness is checked through their
// hashes, 8 bytes a point).
Design read_design(const std::filesystem::path& path, const Description& description, std::size_t k,
                   std::size_t n);
// The same on text already read; `separator` 0 picks it from the header.
Design parse_design(std::string_view text, std::string_view source, const Description& description,
                    char separator = 0);
// Checks the names and ids of a design built in memory (as read_design does).
void check_design(const Design& design, const Description& description);

// The design as text with a header row, `separator` between cells, numbers
// in their shortest exact form; `comments` go first as "# " lines.
std::string design_text(const Design& design, char separator = ',',
                        std::span<const std::string> comments = {});
// Writes design_text to `path` through an AtomicFile (see
// runtime/atomic_file.hpp); the separator follows the extension (.tsv/.tab: tab, else comma).
void write_design(const Design& design, const std::filesystem::path& path,
                  std::span<const std::string> comments = {});

// The fingerprint of a design's content (names, ids and values; not its
// file's form), 16 hex digits; of the whole design for a sliced one.
std::string design_hash(const Design& design);

// design_hash's fingerprint built a field at a time: the columns' names
// (given to the constructor), then each point's id and its values as
// number_text writes them, so that a table's rows give it too.
class DesignHash {
public:
    explicit DesignHash(std::span<const std::string> columns);
    void field(std::string_view text); // length-prefixed: no two designs share a byte stream
    std::string hex() const { return h_.hex(); }

private:
    Fnv1a64 h_;
};
// The fingerprint of the points [first, last) of a design in memory (a
// chunk's points), as design_hash gives it of a design of just these.
std::string points_hash(const Design& design, std::size_t first, std::size_t last);

// The K-th of N equal slices of a design (1 <= K <= N).
struct Chunk {
    std::size_t k = 1;
    std::size_t n = 1;
    bool whole() const { return n == 1; }
};
// "K/N"; raises InputError naming `where` otherwise.
Chunk parse_chunk(std::string_view text, std::string_view where = "--chunk");
// The points [first, last) of chunk `c` of a design of `points` points;
// slices differ in size by at most one and cover every point once.
std::pair<std::size_t, std::size_t> chunk_rows(Chunk c, std::size_t points);

// Numbers in designs and tables are written by number_text
// (runtime/error.hpp): the shortest form that reads back exactly ("0.1",
// "24", "1e-05"). Reads a whole cell as a finite number; false when it is
// not one.
bool parse_number(std::string_view text, double& out);
// A design cell's value: a number as parse_number reads it, or inf,
// -inf (also "infinity", any case), which the run's checks take where a
// .vals line may hold them (the ends of the pulse and perturbation
// windows) and refuse elsewhere.
bool parse_value(std::string_view text, double& out);

} // namespace vess::sweep
