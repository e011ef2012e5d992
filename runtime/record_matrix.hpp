#pragma once
// The record of a run: rows x cols doubles that grow by rows. Only the
// columns marked as stored hold memory; the others read as 0 and writes to
// them are dropped (they belong to outputs that are never computed).
// Rows grow geometrically, so appending a row is amortised O(stored cols).
#include "runtime/matrix.hpp"

#include <vector>

namespace vess {

class RecordMatrix {
public:
    RecordMatrix() = default;
    // `stored[c-1]` non-zero keeps column c.
    RecordMatrix(std::size_t rows, std::size_t cols, const Vector& stored)
        : rows_(rows), cols_(cols), slot_(cols, npos) {
        for (std::size_t c = 0; c < cols && c < stored.size(); ++c) {
            if (stored[c] != 0.0) {
                slot_[c] = columns_.size();
                columns_.emplace_back(rows, 0.0);
                index_.push_back(c);
            }
        }
    }

    std::size_t rows() const { return rows_; }
    std::size_t cols() const { return cols_; }
    bool is_stored(std::size_t c) const { return c >= 1 && c <= cols_ && slot_[c - 1] != npos; }

    double operator()(std::size_t r, std::size_t c) const {
        if (r < 1 || r > rows_ || c < 1 || c > cols_) raise_index_error(r, c, rows_, cols_);
        std::size_t s = slot_[c - 1];
        return s == npos ? 0.0 : columns_[s][r - 1];
    }

    // Row r := values (values[c-1] is column c), extending to r rows first
    // when r is past the end. `values` must have cols() entries.
    void set_row(std::size_t r, std::span<const double> values) {
        if (values.size() != cols_)
            throw RuntimeError("A row of " + std::to_string(values.size()) +
                               " values does not fit a record of " + std::to_string(cols_) +
                               " columns.");
        if (r < 1) raise_index_error(r, 1, rows_, cols_);
        if (r > rows_) {
            for (auto& col : columns_) col.resize(r, 0.0);
            rows_ = r;
        }
        for (std::size_t s = 0; s < columns_.size(); ++s) columns_[s][r - 1] = values[index_[s]];
    }

    // Keeps rows 1..n (n <= rows()).
    void trim(std::size_t n) {
        if (n > rows_) raise_index_error(n, 1, rows_, cols_);
        for (auto& col : columns_) {
            col.resize(n);
            col.shrink_to_fit();
        }
        rows_ = n;
    }

    // Column c as a contiguous span of rows() values; empty when not stored.
    std::span<const double> stored_column(std::size_t c) const {
        std::size_t s = is_stored(c) ? slot_[c - 1] : npos;
        if (s == npos) return {};
        return columns_[s];
    }

private:
    static constexpr std::size_t npos = static_cast<std::size_t>(-1);
    std::size_t rows_ = 0;
    std::size_t cols_ = 0;
    std::vector<std::size_t> slot_;            // column -> storage slot or npos
    std::vector<std::size_t> index_;           // slot -> 0-based column
    std::vector<std::vector<double>> columns_; // stored columns
};

} // namespace vess
