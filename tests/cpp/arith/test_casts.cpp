/*
 * Pins how casts between element types convert values, using inputs at the edges of the ranges,
 * where rounding, wrapping and saturation differ. Integer narrowing wraps, conversion from
 * floating point to integers truncates and saturates, and PCF times that do not fit are refused
 * instead of wrapped. Beyond plain numbers, the tests check that views come out dense, that nested
 * tensors get separate storage, and that a refused cast leaves its source unchanged.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <vector>

#include "mlark/pcf/pcf.hpp"
#include "mlark/tensor/casts.hpp"
#include "mlark/tensor/compare.hpp"
#include "mlark/tensor/indexing.hpp"
#include "support/test_support.hpp"

using mw::Tensor;
using mw_test::iota_tensor;
using mw_test::tensor_of;
using mw_test::values;
using Shape = std::vector<size_t>;

// Casts between integers keep the low bits that fit the target, and a signed source is
// sign-extended when widened: 2^32 becomes 0, 2^32 + 1 becomes 1, 2^31 becomes the int32 minimum,
// and -1 fills all 64 bits.
TEST(Casts, IntegerRules) {
    EXPECT_EQ(values(mw::cast<uint64_t>(tensor_of<int32_t>({-1}))), std::vector<uint64_t>{UINT64_MAX});
    EXPECT_EQ(values(mw::cast<uint32_t>(tensor_of<int32_t>({-1}))), std::vector<uint32_t>{4294967295u});
    EXPECT_EQ(values(mw::cast<int64_t>(tensor_of<int32_t>({-1}))), std::vector<int64_t>{-1});
    EXPECT_EQ(values(mw::cast<int32_t>(tensor_of<uint64_t>({uint64_t(1) << 32}))), std::vector<int32_t>{0});
    EXPECT_EQ(values(mw::cast<int32_t>(tensor_of<int64_t>({int64_t(1) << 31, (int64_t(1) << 32) + 1}))),
              (std::vector<int32_t>{INT32_MIN, 1}));
    EXPECT_EQ(values(mw::cast<uint32_t>(tensor_of<int64_t>({-1}))), std::vector<uint32_t>{4294967295u});
    EXPECT_EQ(values(mw::cast<int32_t>(tensor_of<uint32_t>({4294967295u}))), std::vector<int32_t>{-1});
    EXPECT_EQ(values(mw::cast<int64_t>(tensor_of<uint64_t>({uint64_t(1) << 63}))), std::vector<int64_t>{INT64_MIN});
    EXPECT_EQ(values(mw::cast<int64_t>(tensor_of<uint32_t>({4294967295u}))), std::vector<int64_t>{4294967295});
}

TEST(Casts, ToFloatingPointRoundsOnce) {
    // 2^24 + 1 here and 2^53 + 1 below fall halfway between two neighbours in the target type, and
    // the tie goes to the even one, the power of two.
    EXPECT_EQ(mw::cast<float>(tensor_of<int64_t>({(int64_t(1) << 24) + 1})).at(size_t{0}), 16777216.0f);
    EXPECT_EQ(mw::cast<double>(tensor_of<int64_t>({(int64_t(1) << 53) + 1})).at(size_t{0}), 9007199254740992.0);
    // 2^60 + 2^36 + 1 lies just above the midpoint of two floats: rounded once it goes
    // up, while through double it would first become the midpoint and then go to even.
    const int64_t x = (int64_t(1) << 60) + (int64_t(1) << 36) + 1;
    // Floats just above 2^60 are 2^37 apart, so rounding up adds 2^37. Doubles there are 256
    // apart, too coarse to hold the final + 1 that breaks the tie.
    EXPECT_EQ(mw::cast<float>(tensor_of<int64_t>({x})).at(size_t{0}), std::ldexp(1.0f, 60) + std::ldexp(1.0f, 37));
    EXPECT_EQ(mw::cast<float>(tensor_of<double>({1e300})).at(size_t{0}), std::numeric_limits<float>::infinity());
    EXPECT_EQ(mw::cast<float>(tensor_of<double>({-1e300})).at(size_t{0}), -std::numeric_limits<float>::infinity());
    EXPECT_TRUE(std::isnan(mw::cast<float>(tensor_of<double>({NAN})).at(size_t{0})));
    // Widening is exact, so the float's own value is expected and not the double 0.1.
    EXPECT_EQ(mw::cast<double>(tensor_of<float>({0.1f})).at(size_t{0}), static_cast<double>(0.1f));
}

// Truncation toward zero inside the range; outside it the nearest end of the
// range, and 0 for NaN. The bounds are tested exactly: 2^63 is not below the
// int64 range's end, although (double)INT64_MAX compares equal to it.
TEST(Casts, FloatingToIntegerTruncatesAndSaturates) {
    EXPECT_EQ(values(mw::cast<int32_t>(tensor_of<double>({-1.7, 1.7, -0.5, 7.999}))),
              (std::vector<int32_t>{-1, 1, 0, 7}));
    // 2147483647.9 and -2147483648.9 truncate to the limits themselves and are still in range;
    // 2147483648.0 and -2147483649.0 are the first whole values outside it and saturate.
    EXPECT_EQ(values(mw::cast<int32_t>(tensor_of<double>(
                  {2147483647.9, 2147483648.0, -2147483648.9, -2147483649.0, NAN, INFINITY, -INFINITY}))),
              (std::vector<int32_t>{INT32_MAX, INT32_MAX, INT32_MIN, INT32_MIN, 0, INT32_MAX, INT32_MIN}));
    const double two63 = std::ldexp(1.0, 63);
    // Doubles just below 2^63 are 1024 apart, so the neighbour is 2^63 - 1024. The expected value
    // is summed from two halves because 2^63 itself does not fit in int64_t.
    EXPECT_EQ(
        values(mw::cast<int64_t>(
            tensor_of<double>({two63, std::nextafter(two63, 0.0), -two63, std::nextafter(-two63, -INFINITY)}))),
        (std::vector<int64_t>{INT64_MAX, (int64_t(1) << 62) + ((int64_t(1) << 62) - 1024), INT64_MIN, INT64_MIN}));
    EXPECT_EQ(values(mw::cast<int64_t>(tensor_of<float>({std::ldexp(1.0f, 63), -std::ldexp(1.0f, 63), 1e30f, -2.5f}))),
              (std::vector<int64_t>{INT64_MAX, INT64_MIN, INT64_MAX, -2}));
    // 2147483520 is 2^31 - 128, the largest float below 2^31, so it converts exactly while the
    // next float saturates.
    EXPECT_EQ(values(mw::cast<int32_t>(tensor_of<float>({2147483520.0f, 2147483648.0f}))),
              (std::vector<int32_t>{2147483520, INT32_MAX}));
    EXPECT_EQ(mw::elem::from_double<uint64_t>(std::ldexp(1.0, 64)), UINT64_MAX);
    // The double just below 2^64 is 2^64 - 2048, which equals UINT64_MAX - 2047.
    EXPECT_EQ(mw::elem::from_double<uint64_t>(std::nextafter(std::ldexp(1.0, 64), 0.0)), UINT64_MAX - 2047);
    EXPECT_EQ(mw::elem::from_double<uint64_t>(-0.9), 0u);
    EXPECT_EQ(mw::elem::from_double<uint32_t>(4294967295.5), 4294967295u);
}

TEST(Casts, ViewsBecomeContiguousAndSourcesStay) {
    const Tensor<int32_t> base = iota_tensor<int32_t>({3, 4});
    // Rows run 2, 1, 0 and columns are 1 and 3, so the first row read is 8 + 1 and 8 + 3, that is
    // 9 and 11.
    const Tensor<int32_t> view =
        base.slice({mw::slice_range(std::nullopt, std::nullopt, -1), mw::slice_range(1, std::nullopt, 2)});
    const Tensor<double> d = mw::cast<double>(view);
    EXPECT_EQ(d.shape(), (Shape{3, 2}));
    EXPECT_TRUE(d.is_contiguous());
    EXPECT_EQ(d.offset(), 0);
    EXPECT_EQ(values(d), (std::vector<double>{9, 11, 5, 7, 1, 3}));
    EXPECT_EQ(mw::cast<int64_t>(iota_tensor<int32_t>({0, 2})).shape(), (Shape{0, 2}));
    // Indexing removes the only axis and leaves shape (), whose one element is read with an empty
    // index.
    const Tensor<int64_t> scalar = mw::cast<int64_t>(tensor_of<int32_t>({4, 5}).slice({mw::slice_index(1)}));
    EXPECT_EQ(scalar.shape(), Shape{});
    EXPECT_EQ(scalar.at(std::vector<size_t>{}), 5);
}

TEST(Casts, PcfsKeepEveryBreakpoint) {
    using P64 = mw::Pcf<double, double>;
    using P32 = mw::Pcf<float, float>;
    // The last two times differ by 1e-12, far below the float spacing near 1, so both become 1.
    // The cast must keep both points rather than merge them, so equal neighbouring times have to
    // be allowed.
    const Tensor<P64> t({1}, P64(std::vector<mw::Point<double, double>>{{0, 0.1}, {1, 2.5}, {1 + 1e-12, 3}}));
    const Tensor<P32> f = mw::cast<P32>(t);
    EXPECT_EQ(f.at(size_t{0}), P32(std::vector<mw::Point<float, float>>{{0, 0.1f}, {1, 2.5f}, {1, 3}}));
    using I64 = mw::Pcf<int64_t, int64_t>;
    using I32 = mw::Pcf<int32_t, int32_t>;
    // Values keep their low 32 bits; times that fit are exact.
    const Tensor<I64> i({1},
                        I64(std::vector<mw::Point<int64_t, int64_t>>{{0, -1}, {INT32_MAX, (int64_t(1) << 32) + 5}}));
    EXPECT_EQ(mw::cast<I32>(i).at(size_t{0}), I32(std::vector<mw::Point<int32_t, int32_t>>{{0, -1}, {INT32_MAX, 5}}));
    // Widening back cannot restore 2^32 + 5, because the high bits were dropped on the way down.
    EXPECT_EQ(mw::cast<I64>(mw::cast<I32>(i)).at(size_t{0}),
              I64(std::vector<mw::Point<int64_t, int64_t>>{{0, -1}, {INT32_MAX, 5}}));
}

// Wrapped to 32 bits, these times would decrease (2^32 - 1 becomes -1, 2^32 becomes 0):
// the cast refuses the first PCF in row-major order that holds such a time.
TEST(Casts, PcfTimesOutsideTheNarrowerTypeAreRefused) {
    using I64 = mw::Pcf<int64_t, int64_t>;
    using I32 = mw::Pcf<int32_t, int32_t>;
    const int64_t two32 = int64_t(1) << 32;
    // The first time that does not fit is 2^32 - 1, and it is the one the messages name although
    // two larger ones follow.
    const I64 wide(std::vector<mw::Point<int64_t, int64_t>>{{0, 1}, {two32 - 1, 2}, {two32, 3}, {two32 + 5, 0}});
    // INT32_MAX is widened before the addition, which would overflow in 32 bits. The result, 2^31,
    // is the smallest positive time that must be refused.
    const I64 edge(std::vector<mw::Point<int64_t, int64_t>>{{0, 1}, {int64_t(INT32_MAX) + 1, 2}});
    Tensor<I64> t({2, 3}, I64());
    // Position (1, 0) comes before (1, 2) in row-major order, so this PCF is the one reported
    // although both fail.
    t.at({1, 0}) = wide;
    t.at({1, 2}) = edge;
    EXPECT_EQ(mw_test::message_of([&] { mw::cast<I32>(t); }),
              "Cannot cast the PCF at index (1, 0): its time 4294967295 does not fit in a 32-bit integer");
    // The type is checked separately from the text compared above.
    EXPECT_THROW(mw::cast<I32>(t), std::invalid_argument);
    Tensor<I64> one({1}, edge);
    // With one axis the index is printed as a bare number, and with no axes, as below, it is an
    // empty pair of parentheses.
    EXPECT_EQ(mw_test::message_of([&] { mw::cast<I32>(one); }),
              "Cannot cast the PCF at index 0: its time 2147483648 does not fit in a 32-bit integer");
    EXPECT_EQ(mw_test::message_of([&] { mw::cast<I32>(Tensor<I64>({}, wide)); }),
              "Cannot cast the PCF at index (): its time 4294967295 does not fit in a 32-bit integer");
    EXPECT_EQ(t.at({1, 0}), wide);  // the source is untouched
}

TEST(Casts, PointCloudsGetTheirOwnStorage) {
    Tensor<Tensor<double>> p({2}, Tensor<double>());
    // The inner shapes differ, so each inner tensor must be converted with its own shape.
    p.at(size_t{0}) = iota_tensor<double>({3, 2});
    p.at(size_t{1}) = iota_tensor<double>({5, 2});
    const Tensor<Tensor<float>> q = mw::cast<Tensor<float>>(p);
    EXPECT_EQ(q.at(size_t{0}).shape(), (Shape{3, 2}));
    EXPECT_EQ(q.at(size_t{1}).shape(), (Shape{5, 2}));
    const Tensor<Tensor<double>> back = mw::cast<Tensor<double>>(q);
    // The values 0 to 9 are exact in float, so the round trip loses nothing.
    EXPECT_TRUE(mw::array_equal(back, p));
    // Writing into the source after both casts shows that neither result shares its inner storage:
    // both still read 0 at this position.
    p.at(size_t{0}).at(std::vector<size_t>{0, 0}) = 42.0;
    EXPECT_EQ(back.at(size_t{0}).at(std::vector<size_t>{0, 0}), 0.0);
    EXPECT_EQ(q.at(size_t{0}).at(std::vector<size_t>{0, 0}), 0.0f);
}
