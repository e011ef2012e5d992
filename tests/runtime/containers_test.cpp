#include "runtime/error.hpp"
#include "runtime/matrix.hpp"
#include "runtime/record_matrix.hpp"

#include <gtest/gtest.h>

namespace vess {
namespace {

TEST(Matrix, OneBasedColumnMajorAndChecked) {
    Matrix m(2, 3);
    m(1, 2) = 5;
    m(2, 3) = 7;
    EXPECT_EQ(m.data()[2], 5); // column 2 starts at offset 2
    EXPECT_EQ(m.transposed()(3, 2), 7);
    EXPECT_THROW(m(3, 1), RuntimeError);
    EXPECT_THROW(m(0, 1), RuntimeError);
    Vector v(3);
    EXPECT_THROW(v(4), RuntimeError);
}

TEST(Matrix, FirstAppendedColumnFixesRows) {
    Matrix m;
    EXPECT_TRUE(m.empty());
    const double a[] = {1, 2};
    m.append_column(a);
    EXPECT_EQ(m.rows(), 2u);
    EXPECT_EQ(m.cols(), 1u);
    m.append_column(a);
    EXPECT_EQ(m(2, 2), 2);
    const double b[] = {1, 2, 3};
    EXPECT_THROW(m.append_column(b), RuntimeError);
}

TEST(RecordMatrix, StoresSelectedColumnsAndGrowsKeepingRows) {
    Vector selected{0, 1, 0, 1};
    RecordMatrix r(2, 4, selected);
    for (std::size_t row = 1; row <= 1000; ++row) {
        const double values[] = {9, double(row), 9, -double(row)};
        r.set_row(row, values);
    }
    EXPECT_EQ(r.rows(), 1000u);
    EXPECT_EQ(r(1, 2), 1);
    EXPECT_EQ(r(1000, 4), -1000);
    EXPECT_EQ(r(500, 1), 0); // unselected reads 0
    r.trim(3);
    EXPECT_EQ(r.rows(), 3u);
    EXPECT_EQ(r.stored_column(2).size(), 3u);
    EXPECT_TRUE(r.stored_column(1).empty());
    EXPECT_THROW(r(4, 2), RuntimeError);
}

// A record column grows by doubling its capacity, keeps what it holds,
// reads 0 in every new entry (also after a shrink and a regrowth over
// entries once written), and copies and moves as a value.
TEST(RecordColumn, GrowsKeepingValuesAndZeroesNewEntries) {
    RecordColumn c;
    EXPECT_EQ(c.size(), 0u);
    for (std::size_t n = 1; n <= 300000; ++n) {
        c.resize(n);
        ASSERT_EQ(c[n - 1], 0.0) << n;
        c[n - 1] = static_cast<double>(n);
    }
    EXPECT_GE(c.capacity(), 300000u);
    EXPECT_LE(c.capacity(), 2 * 300000u + 4096);
    for (std::size_t i = 0; i < 300000; i += 997) ASSERT_EQ(c[i], static_cast<double>(i + 1));

    c.resize(1000);
    c.shrink_to_fit();
    EXPECT_LT(c.capacity(), 1000u + 4096);
    EXPECT_EQ(c[999], 1000.0);
    c.resize(5000);
    for (std::size_t i = 1000; i < 5000; ++i) ASSERT_EQ(c[i], 0.0) << i;

    RecordColumn copy = c;
    copy[0] = -1;
    EXPECT_EQ(c[0], 1.0);
    EXPECT_EQ(copy[999], 1000.0);
    RecordColumn moved = std::move(copy);
    EXPECT_EQ(moved[0], -1.0);
    EXPECT_EQ(moved.size(), 5000u);
    c = moved;
    EXPECT_EQ(c[0], -1.0);
    const std::span<const double> view = c;
    EXPECT_EQ(view.size(), 5000u);
    EXPECT_EQ(view.data(), c.data());
}

// Short columns live on the heap and move into a mapping past kMapBytes;
// on both sides, and across the move, entries given back and added again
// read 0 and the rest keep their values.
TEST(RecordColumn, ShrinkAndRegrowZeroesOnTheHeapAndAcrossTheMove) {
    const std::size_t small = RecordColumn::kMapBytes / sizeof(double) / 4;
    const std::size_t large = 4 * RecordColumn::kMapBytes / sizeof(double);
    RecordColumn c(small);
    for (std::size_t i = 0; i < small; ++i) c[i] = 1.0 + static_cast<double>(i);
    c.resize(10);
    c.resize(small);
    for (std::size_t i = 10; i < small; ++i) ASSERT_EQ(c[i], 0.0) << i;
    for (std::size_t i = 0; i < small; ++i) c[i] = 7.0;
    c.resize(large);
    for (std::size_t i = 0; i < small; ++i) ASSERT_EQ(c[i], 7.0) << i;
    for (std::size_t i = small; i < large; ++i) ASSERT_EQ(c[i], 0.0) << i;
    c[large - 1] = 3.0;
    c.resize(large - 1);
    c.resize(large);
    EXPECT_EQ(c[large - 1], 0.0);
}

TEST(RecordMatrix, CopiesAreIndependent) {
    Vector selected{1, 0, 1};
    RecordMatrix a(0, 3, selected);
    for (std::size_t row = 1; row <= 10; ++row) {
        const double values[] = {double(row), 5, -double(row)};
        a.set_row(row, values);
    }
    RecordMatrix b = a;
    const double values[] = {100, 100, 100};
    b.set_row(1, values);
    EXPECT_EQ(a(1, 1), 1);
    EXPECT_EQ(b(1, 1), 100);
    EXPECT_EQ(b(10, 3), -10);
    EXPECT_EQ(a.stored_column(3).size(), 10u);
}

} // namespace
} // namespace vess
