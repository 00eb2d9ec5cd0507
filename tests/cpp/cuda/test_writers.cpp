/*
 * Feeds hand-written host blocks to the result writers and checks where each value lands, with no
 * device involved. A block is a row-major array together with its position in the full matrix, and
 * the writer turns the two into matrix entries. The distance writer stores what lies below the
 * diagonal, the symmetric one the diagonal as well, and the dense one everything. Positions left
 * out must hold zero, so a kernel that computed too much is noticed instead of being silently
 * dropped.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <vector>

#include "cuda_test_support.hpp"
#include "mlark/cuda/block_result_writer.hpp"

namespace {

using mw_test::message_of;

// Takes the first row and row count, then the first column and column count; block(5, 2, 0, 3)
// covers rows 5 and 6 and columns 0 to 2.
mw::MatrixBlock block(uint64_t r0, uint64_t rn, uint64_t c0, uint64_t cn) { return {r0, rn, c0, cn, 0}; }

template <class T>
class WriterTest : public ::testing::Test {};
using Reals = ::testing::Types<float, double>;
TYPED_TEST_SUITE(WriterTest, Reals);

TYPED_TEST(WriterTest, DiagonalBlockStoresItsTriangle) {
    using T = TypeParam;
    mw::DistanceMatrix<T> d(2, 0);
    mw::BlockResultWriter<mw::DistanceMatrix<T>, 1> dw(d);
    // Index 2 of the 2 x 2 block is row 1, column 0, the only entry below the diagonal.
    const std::vector<T> dist = {0, 0, 7, 0};
    dw.write(dist.data(), block(0, 2, 0, 2));
    EXPECT_EQ(T(d(1, 0)), T(7));

    mw::SymmetricMatrix<T> s(2, 0);
    mw::BlockResultWriter<mw::SymmetricMatrix<T>, 2> sw(s);
    const std::vector<T> sym = {1, 0, -2, 3};  // negative kernel values are stored
    sw.write(sym.data(), block(0, 2, 0, 2));
    EXPECT_EQ(s(0, 0), T(1));
    EXPECT_EQ(s(1, 0), T(-2));
    EXPECT_EQ(s(1, 1), T(3));
}

TYPED_TEST(WriterTest, SkippedPositionsMustHoldZero) {
    using T = TypeParam;
    const T nan = std::numeric_limits<T>::quiet_NaN();
    mw::DistanceMatrix<T> d(8, 0);
    mw::BlockResultWriter<mw::DistanceMatrix<T>, 1> dw(d);
    // A non-zero value in block row 0, column 1 of the block at (4, 4).
    const std::vector<T> bad = {0, 5, 0, 0};
    // Index 1 is row 0, column 1 of the block; the message adds the block's start and gives (4, 5)
    // in the full matrix.
    EXPECT_EQ(message_of([&] { dw.write(bad.data(), block(4, 2, 4, 2)); }),
              "Non-zero value at skipped position (4, 5) in distance matrix scatter");
    // NaN is not equal to zero, so it is refused at a skipped position just like a number.
    const std::vector<T> nan_above = {0, nan, 0, 0};
    EXPECT_EQ(message_of([&] { dw.write(nan_above.data(), block(4, 2, 4, 2)); }),
              "Non-zero value at skipped position (4, 5) in distance matrix scatter");
    const std::vector<T> minus_zero = {T(-0.0), T(-0.0), nan, T(-0.0)};  // -0.0 passes; NaN below is stored
    dw.write(minus_zero.data(), block(4, 2, 4, 2));
    EXPECT_TRUE(std::isnan(T(d(5, 4))));
    // The sign is checked only where values are stored. NaN got through there above, but -1 is
    // refused.
    const std::vector<T> negative = {0, 0, -1, 0};
    EXPECT_EQ(message_of([&] { dw.write(negative.data(), block(4, 2, 4, 2)); }),
              "Distance matrix entries must be nonnegative");

    mw::SymmetricMatrix<T> s(8, 0);
    mw::BlockResultWriter<mw::SymmetricMatrix<T>, 2> sw(s);
    // Entries are handled row by row: 1 is stored at (6, 6), then 2 at (6, 7) stops the write.
    const std::vector<T> sym_bad = {1, 2, 3, 4};
    EXPECT_EQ(message_of([&] { sw.write(sym_bad.data(), block(6, 2, 6, 2)); }),
              "Non-zero value at skipped position (6, 7) in symmetric matrix scatter");
    EXPECT_EQ(s(6, 6), T(1));  // what came before the failure stays written
    const std::vector<T> sym_nan = {nan, 0, 0, 0};
    sw.write(sym_nan.data(), block(2, 2, 0, 2));
    EXPECT_TRUE(std::isnan(s(2, 0)));
}

TYPED_TEST(WriterTest, BlocksBelowTheDiagonalAndEmptyBlocks) {
    using T = TypeParam;
    mw::DistanceMatrix<T> d(6, 0);
    mw::BlockResultWriter<mw::DistanceMatrix<T>, 1> dw(d);
    // Three columns to a row, so index 4, the value 5, belongs to row 1, column 1 of the block:
    // entry (4, 1).
    const std::vector<T> vals = {1, 2, 3, 4, 5, 6};
    dw.write(vals.data(), block(3, 2, 0, 3));  // rows 3-4 x columns 0-2, all below
    EXPECT_EQ(T(d(3, 0)), T(1));
    EXPECT_EQ(T(d(3, 2)), T(3));
    EXPECT_EQ(T(d(4, 1)), T(5));
    // An empty block, with no rows or no columns, must return without reading the pointer.
    dw.write(nullptr, block(5, 0, 0, 4));
    dw.write(nullptr, block(5, 1, 0, 0));
    // Row 5 is valid and row 6 is not, so the error names the first entry past the end.
    EXPECT_EQ(message_of([&] { dw.write(vals.data(), block(5, 2, 0, 3)); }),
              "DistanceMatrix index (6, 0) out of range for matrix of size 6");
}

TYPED_TEST(WriterTest, DenseViewWritesRowsOfTheStride) {
    using T = TypeParam;
    mw::Tensor<T> out({4, 10}, T(0));
    // The view is told how far apart rows lie, 10 here, which is separate from the block's 2
    // columns.
    mw::BlockResultWriter<mw::DenseMatrixView<T>, 0> w(mw::DenseMatrixView<T>(out, 10));
    const std::vector<T> vals = {1, 2, 3, 4};
    w.write(vals.data(), block(2, 2, 3, 2));
    // Row 2, column 3 is 2 * 10 + 3 = 23, and the next row starts ten further on, at 33.
    EXPECT_EQ(out.data()[23], T(1));
    EXPECT_EQ(out.data()[24], T(2));
    EXPECT_EQ(out.data()[33], T(3));
    EXPECT_EQ(out.data()[34], T(4));
    // The cell just left of the block stays untouched.
    EXPECT_EQ(out.data()[22], T(0));
}

}  // namespace
