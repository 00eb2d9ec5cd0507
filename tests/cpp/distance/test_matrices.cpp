/*
 * Pins down two triangular matrix types: where each entry lies in flat storage, which writes and
 * sizes are refused and with what message, and how copies, equality and closeness behave. Both
 * keep the lower triangle row by row, the distance matrix without its diagonal and the symmetric
 * matrix with it, so (i, j) and (j, i) name the same stored entry. Several tests write through the
 * call operator and read back through data(), which ties the two ways of access together.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <stdexcept>
#include <string>

#include "mlark/pcf/distance_matrix.hpp"
#include "mlark/pcf/symmetric_matrix.hpp"
#include "support/test_support.hpp"

namespace {

using mw_test::message_of;

template <class T>
class MatrixTest : public ::testing::Test {};
using Reals = ::testing::Types<float, double>;
TYPED_TEST_SUITE(MatrixTest, Reals);

TYPED_TEST(MatrixTest, DistanceStorageOrder) {
    using T = TypeParam;
    // Row i starts at i(i - 1)/2, so (3, 1) lies at 3 + 1 = 4, and four rows need 6 entries.
    mw::DistanceMatrix<T> m(4, T(0));
    EXPECT_EQ(m.size(), 4u);
    EXPECT_EQ(m.storage_count(), 6u);
    const std::pair<int, int> order[] = {{1, 0}, {2, 0}, {2, 1}, {3, 0}, {3, 1}, {3, 2}};
    for (size_t k = 0; k < 6; ++k) {
        EXPECT_EQ(mw::DistanceMatrix<T>::index(order[k].first, order[k].second), k);
        EXPECT_EQ(mw::DistanceMatrix<T>::index(order[k].second, order[k].first), k);
        // Stores k + 1 and not k, so that no written value equals the initial 0 and a missed write
        // shows.
        m(order[k].first, order[k].second) = T(k + 1);
    }
    for (size_t k = 0; k < 6; ++k) EXPECT_EQ(m.data()[k], T(k + 1));
    EXPECT_EQ(m(1, 3), T(5));
    // The diagonal has no storage and reads as 0.
    EXPECT_EQ(m(2, 2), T(0));
}

TYPED_TEST(MatrixTest, SymmetricStorageOrder) {
    using T = TypeParam;
    // With the diagonal stored, row i starts at i(i + 1)/2: (2, 0) lies at 3, and three rows fill
    // 6 entries.
    mw::SymmetricMatrix<T> m(3, T(0));
    EXPECT_EQ(m.storage_count(), 6u);
    EXPECT_EQ(m.index(0, 2), 3u);
    EXPECT_EQ(m.index(2, 0), 3u);
    const std::pair<int, int> order[] = {{0, 0}, {1, 0}, {1, 1}, {2, 0}, {2, 1}, {2, 2}};
    for (size_t k = 0; k < 6; ++k) m(order[k].first, order[k].second) = T(k);
    for (size_t k = 0; k < 6; ++k) EXPECT_EQ(m.data()[k], T(k));
    EXPECT_EQ(m(1, 2), T(4));
}

TYPED_TEST(MatrixTest, DistanceWriteRules) {
    using T = TypeParam;
    const T nan = std::numeric_limits<T>::quiet_NaN();
    mw::DistanceMatrix<T> m(3, T(0));
    // A negative value on the diagonal gets the sign message, so the sign is tested before the
    // diagonal. NaN does not compare below zero, passes that test and is then refused by the
    // diagonal rule.
    EXPECT_EQ(message_of([&] { m(0, 0) = T(-1); }), "Distance matrix entries must be nonnegative");
    EXPECT_EQ(message_of([&] { m(0, 1) = T(-1); }), "Distance matrix entries must be nonnegative");
    EXPECT_EQ(message_of([&] { m(0, 0) = nan; }), "Diagonal entries of a distance matrix must be zero");
    EXPECT_EQ(message_of([&] { m(1, 1) = T(2); }), "Diagonal entries of a distance matrix must be zero");
    EXPECT_NO_THROW(m(1, 1) = T(0));
    // Negative zero compares equal to zero, so it is neither negative nor a nonzero diagonal.
    EXPECT_NO_THROW(m(1, 1) = -T(0));
    // Off the diagonal NaN and positive infinity are accepted values. NaN is unequal even to
    // itself, hence the isnan check.
    m(1, 0) = nan;
    EXPECT_TRUE(std::isnan(m(0, 1)));
    m(2, 1) = std::numeric_limits<T>::infinity();
    EXPECT_EQ(m(1, 2), std::numeric_limits<T>::infinity());
    // A refused write leaves the entry as it was.
    m(2, 0) = T(3);
    EXPECT_THROW(m(2, 0) = T(-3), std::invalid_argument);
    EXPECT_EQ(m(0, 2), T(3));
}

TYPED_TEST(MatrixTest, IndexMessages) {
    using T = TypeParam;
    mw::DistanceMatrix<T> d(3, T(0));
    // as_const selects plain reading; on a non-const matrix the call yields something whose
    // assignment applies the write rules.
    EXPECT_EQ(message_of([&] { (void)std::as_const(d)(5, 0); }),
              "DistanceMatrix index (5, 0) out of range for matrix of size 3");
    // The message gives the indices in the caller's order, although the entry would be looked up
    // as (5, 2).
    EXPECT_EQ(message_of([&] { (void)std::as_const(d)(2, 5); }),
              "DistanceMatrix index (2, 5) out of range for matrix of size 3");
    // Both indices are equal, so the range has to be checked before the constant 0 of the diagonal
    // is returned.
    EXPECT_THROW((void)std::as_const(d)(3, 3), std::out_of_range);
    // The index check comes before the value check.
    EXPECT_THROW(d(5, 5) = T(-1), std::out_of_range);
    mw::SymmetricMatrix<T> s(3, T(0));
    EXPECT_EQ(message_of([&] { (void)s(3, 0); }), "SymmetricMatrix index (3, 0) out of range for matrix of size 3");
    // Sizes 0 and 1 both store nothing, but (0, 0) is out of range in the first and a valid
    // diagonal entry in the second.
    mw::DistanceMatrix<T> empty;
    EXPECT_THROW((void)std::as_const(empty)(0, 0), std::out_of_range);
    mw::DistanceMatrix<T> one(1, T(0));
    EXPECT_EQ(one.storage_count(), 0u);
    EXPECT_EQ(std::as_const(one)(0, 0), T(0));
}

TYPED_TEST(MatrixTest, ConstructorRules) {
    using T = TypeParam;
    // NaN is accepted as a fill value although it may not be written to the diagonal: the fill
    // only concerns stored entries. A negative fill is refused just like a negative write.
    mw::DistanceMatrix<T> nanm(3, std::numeric_limits<T>::quiet_NaN());
    for (int k = 0; k < 3; ++k) EXPECT_TRUE(std::isnan(nanm.data()[k]));
    EXPECT_EQ(message_of([] { mw::DistanceMatrix<T>(3, T(-0.5)); }), "Distance matrix entries must be nonnegative");
    mw::SymmetricMatrix<T> s(2, T(-7));
    for (int k = 0; k < 3; ++k) EXPECT_EQ(s.data()[k], T(-7));
    mw::DistanceMatrix<T> d;
    EXPECT_EQ(d.size(), 0u);
    EXPECT_EQ(d.storage_count(), 0u);
}

TYPED_TEST(MatrixTest, OverflowingSizesAreRefused) {
    using T = TypeParam;
    // For n = 2^33 the count n(n - 1)/2 is close to 2^65, beyond 64 bits. For the largest n, n + 1
    // wraps to 0, so a plain n(n + 1)/2 would come out as 0 and pass for a tiny matrix.
    const size_t sizes[] = {std::numeric_limits<uint64_t>::max(), uint64_t(1) << 33, uint64_t(1) << 40};
    for (size_t n : sizes) {
        EXPECT_THROW(mw::DistanceMatrix<T>(n, T(0)), std::invalid_argument) << n;
        EXPECT_THROW(mw::SymmetricMatrix<T>(n, T(0)), std::invalid_argument) << n;
    }
    EXPECT_EQ(message_of([] { mw::DistanceMatrix<T>(std::numeric_limits<uint64_t>::max(), T(0)); }),
              "DistanceMatrix size 18446744073709551615 is too large: its storage count overflows");
}

TYPED_TEST(MatrixTest, CopiesShareAndCopyDoesNot) {
    using T = TypeParam;
    mw::DistanceMatrix<T> d(3, T(0));
    // Copy construction shares the storage, so a write through either matrix shows in both; copy()
    // gives the new matrix storage of its own.
    mw::DistanceMatrix<T> shared = d;
    shared(1, 0) = T(2);
    EXPECT_EQ(d(0, 1), T(2));
    mw::DistanceMatrix<T> deep = d.copy();
    deep(1, 0) = T(4);
    EXPECT_EQ(d(0, 1), T(2));
    EXPECT_EQ(deep(0, 1), T(4));

    mw::SymmetricMatrix<T> s(2, T(1));
    mw::SymmetricMatrix<T> s_shared;
    // Assignment shares too, even when the target started out with size 0.
    s_shared = s;
    s_shared(1, 1) = T(9);
    EXPECT_EQ(s(1, 1), T(9));
    mw::SymmetricMatrix<T> s_deep = s.copy();
    s_deep(0, 0) = T(5);
    EXPECT_EQ(s(0, 0), T(1));
    EXPECT_TRUE(s_deep != s);
}

TYPED_TEST(MatrixTest, EqualityAndAllclose) {
    using T = TypeParam;
    const T nan = std::numeric_limits<T>::quiet_NaN();
    const T inf = std::numeric_limits<T>::infinity();
    mw::DistanceMatrix<T> a(3, T(1)), b(3, T(1));
    EXPECT_TRUE(a == b);
    a(1, 0) = nan;
    b(1, 0) = nan;
    // NaN makes == fail even at matching positions, while allclose accepts such a pair with zero
    // tolerances.
    EXPECT_FALSE(a == b);
    EXPECT_TRUE(a.allclose(b, T(0), T(0)));
    // NaN is close only to NaN at the same position.
    mw::DistanceMatrix<T> all_nan(3, nan), ones(3, T(1));
    EXPECT_FALSE(all_nan.allclose(ones, T(1e-8), T(1e-5)));
    EXPECT_FALSE(ones.allclose(all_nan, T(1e-8), T(1e-5)));
    // Equal infinities are close; an infinity is not close to a number.
    mw::DistanceMatrix<T> infs(3, inf);
    // inf - inf is NaN, so looking at the difference alone would reject equal infinities.
    EXPECT_TRUE(infs.allclose(infs.copy(), T(0), T(0)));
    // A tolerance scaled by an infinite entry is itself infinite and would accept any number, so
    // both argument orders are tried.
    EXPECT_FALSE(ones.allclose(infs, T(1e-8), T(1e-5)));
    EXPECT_FALSE(infs.allclose(ones, T(1e-8), T(1e-5)));
    // Sizes 0 and 1 both store nothing.
    mw::DistanceMatrix<T> d0(0, T(0)), d1(1, T(0));
    // allclose looks at what is stored, whereas == also tells the sizes apart.
    EXPECT_TRUE(d0.allclose(d1, T(0), T(0)));
    EXPECT_FALSE(d0 == d1);
    mw::SymmetricMatrix<T> s2(2, T(1)), s3(3, T(1));
    EXPECT_FALSE(s2.allclose(s3, T(1), T(1)));
    // A float step just above 1 is about 1.2e-7, so adding 1e-6 changes the value in both types
    // and still stays within 1e-5.
    mw::SymmetricMatrix<T> near(2, T(1) + T(1e-6));
    EXPECT_TRUE(near.allclose(s2, T(1e-8), T(1e-5)));
    EXPECT_FALSE(near.allclose(s2, T(0), T(0)));
    // Equality goes by value and not by bytes: the two zeros differ in their sign bit.
    EXPECT_TRUE(mw::SymmetricMatrix<T>(2, -T(0)) == mw::SymmetricMatrix<T>(2, T(0)));
}

}  // namespace

namespace {

TYPED_TEST(MatrixTest, LargeZeroMatricesReadZeroAndCopy) {
    using T = TypeParam;
    // Large enough for the page-backed allocation.
    mw::DistanceMatrix<T> d(3000, T(0));
    mw::SymmetricMatrix<T> s(3000, T(0));
    // The odd stride samples about 1100 of the 4498500 entries without landing at the same offset
    // in every page.
    for (uint64_t k = 0; k < d.storage_count(); k += 4099) EXPECT_EQ(d.data()[k], T(0));
    EXPECT_EQ(d.data()[d.storage_count() - 1], T(0));
    EXPECT_EQ(s.data()[s.storage_count() - 1], T(0));
    // These are the last stored entries of each matrix, so a copy that ends early would be
    // noticed.
    d(2999, 2998) = T(7);
    s(2999, 2999) = T(-7);
    mw::DistanceMatrix<T> dc = d.copy();
    mw::SymmetricMatrix<T> sc = s.copy();
    EXPECT_TRUE(dc == d);
    EXPECT_TRUE(sc == s);
    EXPECT_EQ(dc(2998, 2999), T(7));
    // Drops the original's hold on its storage; the deep copy has to stay readable without it.
    d = mw::DistanceMatrix<T>();
    EXPECT_EQ(dc(2998, 2999), T(7));
}

}  // namespace
