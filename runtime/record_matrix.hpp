#pragma once
// The record of a run: rows x cols doubles that grow by rows. Only the
// columns marked as stored hold memory; the others read as 0 and writes to
// them are dropped (they belong to outputs that are never computed).
//
// Each stored column is one contiguous block. A long column (past 128 KiB,
// where the C library's allocator would map it anyway) is, on Linux, a private anonymous mapping: its pages are zero
// until written and take no memory before, and growing it (capacity
// doubled) is an mremap that moves the pages instead of copying them, so a
// long run's peak memory stays at the rows actually recorded instead of old
// block + new block + untouched capacity. Shorter columns, and every column
// elsewhere, are realloc'ed heap blocks.
#include "runtime/matrix.hpp"

#include <algorithm>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <new>
#include <span>
#include <utility>
#include <vector>

#if defined(__linux__)
#include <sys/mman.h>
#include <unistd.h>
#endif

namespace vess {

// A growable, contiguous column of doubles; entries added by resize() are 0.
// A mapped column's entries past size() are zero pages already, so growing
// it writes nothing; a heap column zeroes only the entries it adds, so its
// untouched capacity takes no memory either.
//
// A small column lives on the heap: mapping calls take the process's one
// memory-map lock, and runs on many threads, each with short columns, would
// queue on it. Past kMapBytes the column moves into its own mapping once;
// from there it grows by mremap.
class RecordColumn {
public:
    static constexpr std::size_t kMapBytes = std::size_t{128} << 10;

    RecordColumn() = default;
    explicit RecordColumn(std::size_t n) { resize(n); }
    RecordColumn(const RecordColumn& o) : RecordColumn() {
        reserve(o.size_);
        if (o.size_) std::memcpy(data_, o.data_, o.size_ * sizeof(double));
        size_ = o.size_;
    }
    RecordColumn(RecordColumn&& o) noexcept
        : data_(std::exchange(o.data_, nullptr)), size_(std::exchange(o.size_, 0)),
          capacity_(std::exchange(o.capacity_, 0)), mapped_(std::exchange(o.mapped_, false)) {}
    RecordColumn& operator=(RecordColumn o) noexcept {
        swap(o);
        return *this;
    }
    ~RecordColumn() { release(); }

    void swap(RecordColumn& o) noexcept {
        std::swap(data_, o.data_);
        std::swap(size_, o.size_);
        std::swap(capacity_, o.capacity_);
        std::swap(mapped_, o.mapped_);
    }

    std::size_t size() const { return size_; }
    std::size_t capacity() const { return capacity_; }
    double* data() { return data_; }
    const double* data() const { return data_; }
    double& operator[](std::size_t i) { return data_[i]; }
    double operator[](std::size_t i) const { return data_[i]; }
    operator std::span<const double>() const { return {data_, size_}; }

    // New entries are 0. Growing past the capacity doubles it (at least).
    void resize(std::size_t n) {
        if (n > capacity_) reserve(std::max(n, 2 * capacity_));
        if (n < size_ && mapped_) std::memset(data_ + n, 0, (size_ - n) * sizeof(double));
        if (n > size_ && !mapped_) std::memset(data_ + size_, 0, (n - size_) * sizeof(double));
        size_ = n;
    }

    // Gives back the memory past size() (of a mapping, the page holding the
    // last entry is kept whole).
    void shrink_to_fit() {
        if (capacity_ == size_) return;
#if defined(__linux__)
        if (mapped_) {
            if (bytes_for(capacity_) == bytes_for(size_)) return;
            if (size_ > 0) {
                void* p = mremap(data_, bytes_for(capacity_), bytes_for(size_), 0);
                if (p != MAP_FAILED) {
                    capacity_ = bytes_for(size_) / sizeof(double);
                    return;
                }
            }
        }
        if (!mapped_ && size_ > 0) {
            // A heap block shrinks where it is.
            if (void* p = std::realloc(data_, size_ * sizeof(double))) {
                data_ = static_cast<double*>(p);
                capacity_ = size_;
                return;
            }
        }
#endif
        RecordColumn t;
        if (size_) {
            t.reserve(size_);
            std::memcpy(t.data_, data_, size_ * sizeof(double));
            t.size_ = size_;
        }
        swap(t);
    }

private:
    static std::size_t page() {
#if defined(__linux__)
        static const std::size_t p = static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
        return p;
#else
        return 4096;
#endif
    }
    static std::size_t bytes_for(std::size_t n) {
        const std::size_t b = n * sizeof(double);
        return (b + page() - 1) / page() * page();
    }

    void release() noexcept {
        if (!data_) return;
#if defined(__linux__)
        if (mapped_) {
            munmap(data_, bytes_for(capacity_));
            return;
        }
#endif
        std::free(data_);
    }

    void reserve(std::size_t n) {
        if (n <= capacity_) return;
#if defined(__linux__)
        if (mapped_ || n * sizeof(double) > kMapBytes) {
            const std::size_t bytes = bytes_for(n);
            void* p;
            if (mapped_) {
                p = mremap(data_, bytes_for(capacity_), bytes, MREMAP_MAYMOVE);
                if (p == MAP_FAILED) throw std::bad_alloc();
            } else {
                // Off the heap into a mapping of its own (zero pages).
                p = mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
                if (p == MAP_FAILED) throw std::bad_alloc();
                if (size_) std::memcpy(p, data_, size_ * sizeof(double));
                std::free(data_);
                mapped_ = true;
            }
            data_ = static_cast<double*>(p);
            capacity_ = bytes / sizeof(double);
            return;
        }
#endif
        void* p = std::realloc(data_, n * sizeof(double));
        if (!p) throw std::bad_alloc();
        data_ = static_cast<double*>(p);
        capacity_ = n;
    }

    double* data_ = nullptr;
    std::size_t size_ = 0;
    std::size_t capacity_ = 0;
    bool mapped_ = false;
};

class RecordMatrix {
public:
    RecordMatrix() = default;
    // `stored[c-1]` non-zero keeps column c.
    RecordMatrix(std::size_t rows, std::size_t cols, const Vector& stored)
        : rows_(rows), cols_(cols), slot_(cols, npos) {
        for (std::size_t c = 0; c < cols && c < stored.size(); ++c) {
            if (stored[c] != 0.0) {
                slot_[c] = columns_.size();
                columns_.emplace_back(rows);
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
                               " values does not fit a record of " + std::to_string(cols_) + " columns.");
        if (r < 1) raise_index_error(r, 1, rows_, cols_);
        if (r > rows_) {
            for (auto& col : columns_) col.resize(r);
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
    std::vector<std::size_t> slot_;  // column -> storage slot or npos
    std::vector<std::size_t> index_; // slot -> 0-based column
    std::vector<RecordColumn> columns_;
};

} // namespace vess
