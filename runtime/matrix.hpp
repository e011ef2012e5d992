#pragma once
// Matrices and vectors of doubles indexed from 1, (row, column), stored
// column by column. The checked accessors raise a RuntimeError naming the
// index and the size; the hot paths use data() or operator[] (0-based).
#include "runtime/error.hpp"

#include <cstddef>
#include <initializer_list>
#include <span>
#include <string>
#include <vector>

namespace vess {

[[noreturn]] void raise_index_error(std::size_t index, std::size_t size);
[[noreturn]] void raise_index_error(std::size_t row, std::size_t col, std::size_t rows, std::size_t cols);

// A column of doubles, 1-based. An empty Vector is the empty matrix.
class Vector {
public:
    Vector() = default;
    explicit Vector(std::size_t n, double fill = 0.0) : v_(n, fill) {}
    Vector(std::initializer_list<double> values) : v_(values) {}
    explicit Vector(std::vector<double> values) : v_(std::move(values)) {}

    std::size_t size() const { return v_.size(); }
    bool empty() const { return v_.empty(); }

    double& operator()(std::size_t k) {
        if (k < 1 || k > v_.size()) raise_index_error(k, v_.size());
        return v_[k - 1];
    }
    double operator()(std::size_t k) const {
        if (k < 1 || k > v_.size()) raise_index_error(k, v_.size());
        return v_[k - 1];
    }
    // 0-based, unchecked.
    double& operator[](std::size_t i) { return v_[i]; }
    double operator[](std::size_t i) const { return v_[i]; }

    // Sets entry k, growing the vector with zeros when k is past its end
    // (amortised: the storage grows geometrically).
    void set_grow(std::size_t k, double value) {
        if (k < 1) raise_index_error(k, v_.size());
        if (k > v_.size()) v_.resize(k, 0.0);
        v_[k - 1] = value;
    }
    void resize(std::size_t n) { v_.resize(n, 0.0); }
    void assign(std::size_t n, double fill) { v_.assign(n, fill); }

    double* data() { return v_.data(); }
    const double* data() const { return v_.data(); }
    std::span<double> span() { return v_; }
    std::span<const double> span() const { return v_; }
    const std::vector<double>& values() const { return v_; }
    auto begin() const { return v_.begin(); }
    auto end() const { return v_.end(); }

    friend bool operator==(const Vector&, const Vector&) = default;

private:
    std::vector<double> v_;
};

// A rows x cols matrix of doubles, 1-based, column-major.
class Matrix {
public:
    Matrix() = default;
    Matrix(std::size_t rows, std::size_t cols, double fill = 0.0)
        : rows_(rows), cols_(cols), v_(rows * cols, fill) {}

    std::size_t rows() const { return rows_; }
    std::size_t cols() const { return cols_; }
    bool empty() const { return rows_ == 0 || cols_ == 0; }

    double& operator()(std::size_t r, std::size_t c) {
        if (r < 1 || r > rows_ || c < 1 || c > cols_) raise_index_error(r, c, rows_, cols_);
        return v_[(c - 1) * rows_ + (r - 1)];
    }
    double operator()(std::size_t r, std::size_t c) const {
        if (r < 1 || r > rows_ || c < 1 || c > cols_) raise_index_error(r, c, rows_, cols_);
        return v_[(c - 1) * rows_ + (r - 1)];
    }

    // Appends a column. On an empty matrix the first column fixes the row count.
    void append_column(std::span<const double> column) {
        if (empty()) {
            rows_ = column.size();
            cols_ = 0;
            v_.clear();
        } else if (column.size() != rows_) {
            throw RuntimeError("Cannot append a column of " + std::to_string(column.size()) +
                               " entries to a matrix of " + std::to_string(rows_) + " rows.");
        }
        v_.insert(v_.end(), column.begin(), column.end());
        ++cols_;
    }

    // Column c (1-based) as a contiguous span.
    std::span<const double> column(std::size_t c) const {
        if (c < 1 || c > cols_) raise_index_error(1, c, rows_, cols_);
        return {v_.data() + (c - 1) * rows_, rows_};
    }

    Matrix transposed() const {
        Matrix t(cols_, rows_);
        for (std::size_t c = 0; c < cols_; ++c)
            for (std::size_t r = 0; r < rows_; ++r) t.v_[r * cols_ + c] = v_[c * rows_ + r];
        return t;
    }

    double* data() { return v_.data(); }
    const double* data() const { return v_.data(); }

    friend bool operator==(const Matrix&, const Matrix&) = default;

private:
    std::size_t rows_ = 0;
    std::size_t cols_ = 0;
    std::vector<double> v_;
};

} // namespace vess
