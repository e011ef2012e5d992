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

} // namespace
} // namespace vess
