/*
 * Pins the results of comparisons, closeness, powers and the search for non-finite values on
 * tensors. Element-wise comparisons broadcast and return bool tensors, whereas array_equal, != and
 * allclose give one answer and treat differing shapes as unequal. Elements that are PCFs,
 * barcodes, distance matrices or tensors are compared as whole objects. Powers on integers are
 * truncated and saturated to the element type, and powers on PCFs change the values and keep the
 * times.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <vector>

#include "mlark/pcf/distance_matrix.hpp"
#include "mlark/pcf/pcf.hpp"
#include "mlark/persistence/barcode.hpp"
#include "mlark/tensor/compare.hpp"
#include "mlark/tensor/indexing.hpp"
#include "mlark/tensor/pow.hpp"
#include "support/test_support.hpp"

using mw::Tensor;
using mw_test::iota_tensor;
using mw_test::tensor_of;
using mw_test::values;
using Shape = std::vector<size_t>;

namespace {
constexpr double inf = std::numeric_limits<double>::infinity();
constexpr double qnan = std::numeric_limits<double>::quiet_NaN();
}  // namespace

TEST(Comparisons, IeeeRulesAndBroadcasting) {
    // A NaN on either side makes ne true and the other comparisons false, even against another
    // NaN. -0.0 and 0.0 count as equal, so ge accepts them and lt does not.
    const Tensor<double> a = tensor_of<double>({qnan, 1.0, -0.0, 2.0});
    const Tensor<double> b = tensor_of<double>({qnan, qnan, 0.0, 1.0});
    EXPECT_EQ(values(mw::eq(a, b)), (std::vector<bool>{false, false, true, false}));
    EXPECT_EQ(values(mw::ne(a, b)), (std::vector<bool>{true, true, false, true}));
    EXPECT_EQ(values(mw::lt(a, b)), (std::vector<bool>{false, false, false, false}));
    EXPECT_EQ(values(mw::ge(a, b)), (std::vector<bool>{false, false, true, true}));
    // Entry (i, j) is i <= j, so the true entries form the upper triangle with its diagonal.
    const Tensor<bool> grid = mw::le(iota_tensor<int>({3, 1}), iota_tensor<int>({3}));
    EXPECT_EQ(grid.shape(), (Shape{3, 3}));
    EXPECT_EQ(values(grid), (std::vector<bool>{true, true, true, false, true, true, false, false, true}));
    // Taken as signed, the right side would be -1 and the answer true, so this pins an unsigned
    // comparison.
    EXPECT_EQ(values(mw::gt(tensor_of<uint32_t>({0}), tensor_of<uint32_t>({4294967295u}))), std::vector<bool>{false});
}

TEST(Comparisons, ObjectElementsCompareWhole) {
    using Pcf = mw::Pcf<double, double>;
    Tensor<Pcf> p({2}, Pcf());
    p.at(size_t{1}) = Pcf(std::vector<mw::Point<double, double>>{{0, 1}, {1, 1}});
    Tensor<Pcf> q({1}, Pcf(std::vector<mw::Point<double, double>>{{0, 1}}));
    EXPECT_EQ(values(mw::eq(p, q)), (std::vector<bool>{false, false}));  // same function, other breakpoints
    EXPECT_EQ(values(mw::ne(p, p)), (std::vector<bool>{false, false}));

    using Bars = mw::ph::Barcode<float>;
    const Bars ab(std::vector<mw::ph::PersistencePair<float>>{{0, 1}, {2, 3}});
    const Bars ba(std::vector<mw::ph::PersistencePair<float>>{{2, 3}, {0, 1}});
    // The same bars in another order make a different barcode, because pairs are compared by
    // position.
    EXPECT_FALSE(mw::array_equal(Tensor<Bars>({1}, ab), Tensor<Bars>({1}, ba)));
    EXPECT_TRUE(mw::array_equal(Tensor<Bars>({1}, ab), Tensor<Bars>({1}, ab)));

    mw::DistanceMatrix<double> d(2, 1.0);
    const Tensor<mw::DistanceMatrix<double>> m({2}, d);
    EXPECT_EQ(values(mw::eq(m, m.copy())), (std::vector<bool>{true, true}));

    Tensor<Tensor<float>> c({2}, Tensor<float>());
    c.at(size_t{0}) = iota_tensor<float>({4, 3});
    c.at(size_t{1}) = iota_tensor<float>({3, 4});
    Tensor<Tensor<float>> c2 = c.copy();
    // Shapes (3, 4) and (4, 3) hold the same values 0 to 11 in the same order, so only the shape
    // tells the second elements apart.
    c2.at(size_t{1}) = iota_tensor<float>({4, 3});
    EXPECT_EQ(values(mw::eq(c, c2)), (std::vector<bool>{true, false}));
    EXPECT_EQ(values(mw::ne(c, c2)), (std::vector<bool>{false, true}));
    c.at(size_t{0}).at(std::vector<size_t>{0, 0}) = std::nanf("");
    // One NaN inside the first inner tensor makes that element unequal to itself, while the second
    // is unaffected.
    EXPECT_EQ(values(mw::eq(c, c)), (std::vector<bool>{false, true}));
}

TEST(ArrayEqual, ShapesDecideFirstAndViewsCompareByPosition) {
    EXPECT_FALSE(mw::array_equal(iota_tensor<int>({2, 3}), iota_tensor<int>({3, 2})));
    // No broadcasting happens here, although (1, 3) and (3) would be compatible.
    EXPECT_FALSE(mw::array_equal(iota_tensor<int>({1, 3}), iota_tensor<int>({3})));
    EXPECT_TRUE(mw::array_equal(iota_tensor<int>({0, 3}), iota_tensor<int>({0, 3})));
    // Both tensors are empty, yet the differing shapes still decide.
    EXPECT_FALSE(mw::array_equal(iota_tensor<int>({0, 3}), iota_tensor<int>({0, 4})));
    const Tensor<double> x = tensor_of<double>({qnan});
    // Passing the same object twice must not be taken as equality without looking, since NaN
    // differs from itself.
    EXPECT_FALSE(mw::array_equal(x, x));
    EXPECT_TRUE(x != x);
    EXPECT_TRUE(mw::array_equal(tensor_of<double>({0.0}), tensor_of<double>({-0.0})));
    EXPECT_FALSE(tensor_of<double>({0.0}) != tensor_of<double>({-0.0}));
    EXPECT_TRUE(iota_tensor<double>({2, 3}) != iota_tensor<double>({3, 2}));
    const Tensor<int> base = iota_tensor<int>({3, 4});
    const Tensor<int> reversed = base.slice({mw::slice_range(std::nullopt, std::nullopt, -1), mw::slice_all()});
    // Different strides with equal values at each index compare equal; below, the same storage
    // read in another row order does not.
    EXPECT_TRUE(mw::array_equal(reversed, reversed.copy()));
    EXPECT_FALSE(mw::array_equal(reversed, base));
}

TEST(Allclose, NumpysRule) {
    struct Case {
        double a, b, atol, rtol;
        bool close;
    };
    // The rule is |a - b| <= atol + rtol * |b|, so order matters: 1 against 2 gives 1 <= 1, but 2
    // against 1 gives 1 <= 0.5. Equal values pass even when atol is -1. A finite value against an
    // infinite b fails although rtol * inf would make the bound infinite.
    const std::vector<Case> cases = {
        {1.0, 2.0, 0.0, 0.5, true},      {2.0, 1.0, 0.0, 0.5, false},         {1.0, 1.000001, 1e-8, 1e-5, true},
        {1.0, 1.001, 1e-8, 1e-5, false}, {inf, inf, 1e-8, 1e-5, true},        {-inf, inf, 1e-8, 1e-5, false},
        {1.0, inf, 1e-8, 1e-5, false},   {inf, 1.0, 1e-8, 1e-5, false},       {qnan, qnan, 1e-8, 1e-5, false},
        {1.0, qnan, 1e-8, 1e-5, false},  {3.0, 3.0, 0.0, 0.0, true},          {3.0, 3.0, -1.0, 0.0, true},
        {3.0, 3.5, 0.0, 0.0, false},     {1.0, 1.0 + 1e-9, 1e-8, 1e-5, true},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(mw::allclose(tensor_of<double>({c.a}), tensor_of<double>({c.b}), c.atol, c.rtol), c.close)
            << c.a << " " << c.b;
        // The table is repeated in single precision, where 1 + 1e-9 becomes exactly 1 and 1.0
        // against it passes as equal.
        EXPECT_EQ(
            mw::allclose(tensor_of<float>({float(c.a)}), tensor_of<float>({float(c.b)}), float(c.atol), float(c.rtol)),
            c.close)
            << c.a << " " << c.b;
    }
    // The values match and the tolerances are wide, so only the shapes (2) and (1, 2) make this
    // false.
    EXPECT_FALSE(mw::allclose(tensor_of<double>({1, 2}), tensor_of<double>({1, 2}).broadcast_to({1, 2}), 1.0, 1.0));
}

TEST(Powers, ElementRules) {
    // The powers 0.5, -0.125 and 0.333 all truncate to 0.
    EXPECT_EQ(values(mw::pow(tensor_of<int32_t>({2, -8, 3}), -1)), (std::vector<int32_t>{0, 0, 0}));
    EXPECT_EQ(values(mw::pow(tensor_of<int32_t>({2, -8, 3}), 2)), (std::vector<int32_t>{4, 64, 9}));
    EXPECT_EQ(values(mw::pow(tensor_of<int32_t>({3}), 4)), std::vector<int32_t>{81});
    // Through double: 3^39 is the double nearest to it, 11 below the exact value.
    EXPECT_EQ(mw::pow(tensor_of<int64_t>({3}), 39).at(size_t{0}), int64_t(4052555153018976267) - 11);
    // 2^63 is exact in double and fits in uint64_t; 2^64 below is one past the maximum and
    // saturates.
    EXPECT_EQ(mw::pow(tensor_of<uint64_t>({2}), 63).at(size_t{0}), uint64_t(1) << 63);
    EXPECT_EQ(mw::pow(tensor_of<uint64_t>({2}), 64).at(size_t{0}), std::numeric_limits<uint64_t>::max());
    // Out of range, infinite and NaN results saturate or give 0, and never fault.
    EXPECT_EQ(values(mw::pow(tensor_of<int32_t>({0, 65536, -65536}), -1)),
              (std::vector<int32_t>{std::numeric_limits<int32_t>::max(), 0, 0}));
    // 65536^3 is 2^48, beyond int32_t, and saturates; -2 cubed fits and keeps its sign.
    EXPECT_EQ(values(mw::pow(tensor_of<int32_t>({65536, -2}), 3)),
              (std::vector<int32_t>{std::numeric_limits<int32_t>::max(), -8}));
    // -3 to the power 41 is about -3.6e19, below the int64 minimum of about -9.2e18, so it stops
    // at that end.
    EXPECT_EQ(values(mw::pow(tensor_of<int64_t>({-3}), 41)), std::vector<int64_t>{std::numeric_limits<int64_t>::min()});
    // The exponent false counts as 0, so even a false base gives true; with the exponent true,
    // counted as 1, the base comes back unchanged.
    EXPECT_EQ(values(mw::pow(mw_test::bools({true, true, false, false}), false)),
              (std::vector<bool>{true, true, true, true}));
    EXPECT_EQ(values(mw::pow(mw_test::bools({true, true, false, false}), true)),
              (std::vector<bool>{true, true, false, false}));
    // 10^39 exceeds the float maximum of about 3.4e38.
    const auto f = values(mw::pow(tensor_of<float>({10.0f}), 39.0f));
    EXPECT_EQ(f[0], std::numeric_limits<float>::infinity());
    const auto d = values(mw::pow(tensor_of<double>({-8.0, qnan, 3.0}), 1.0 / 3.0));
    // A negative base with a fractional exponent gives NaN, not the real cube root -2.
    EXPECT_TRUE(std::isnan(d[0]));
    EXPECT_EQ(values(mw::pow(tensor_of<double>({qnan, inf, 0.0}), 0.0)), (std::vector<double>{1, 1, 1}));
    const double x = 1.0000000000000002;
    // x is 1 + 2^-52, the double next above 1, so squaring has to match one rounded multiplication
    // down to the last bit.
    EXPECT_EQ(mw::pow(tensor_of<double>({x}), 2.0).at(size_t{0}), x * x);
}

TEST(Powers, CopyAndInPlaceOnViews) {
    Tensor<int> base = iota_tensor<int>({2, 3});
    const Tensor<int> col = base.slice({mw::slice_all(), mw::slice_index(2)});
    const Tensor<int> squared = mw::pow(col, 2);
    EXPECT_EQ(values(squared), (std::vector<int>{4, 25}));
    EXPECT_TRUE(squared.is_contiguous());
    // Copying the tensor object shares its storage, so the in-place power reaches base and turns
    // elements 2 and 5 into 4 and 25.
    Tensor<int> view = col;
    mw::pow_inplace(view, 2);
    EXPECT_EQ(values(base), (std::vector<int>{0, 1, 4, 3, 4, 25}));
    Tensor<int> empty = iota_tensor<int>({0, 2});
    EXPECT_EQ(mw::pow(empty, 3).shape(), (Shape{0, 2}));
}

TEST(Powers, PcfValuesAndNonFiniteTest) {
    using Pcf = mw::Pcf<float, float>;
    Tensor<Pcf> t({1}, Pcf(std::vector<mw::Point<float, float>>{{0, 3}, {2, -1}}));
    // The exponent applies to the values 3 and -1, while the times 0 and 2 stay.
    EXPECT_EQ(mw::pow(t, 2.0f).at(size_t{0}), Pcf(std::vector<mw::Point<float, float>>{{0, 9}, {2, 1}}));
    EXPECT_FALSE(mw::has_nonfinite(t));
    // The square root of the value -1 is NaN, which the search must find inside the PCF.
    EXPECT_TRUE(mw::has_nonfinite(mw::pow(t, 0.5f)));
    Tensor<Pcf> inf_time({1}, Pcf(std::vector<mw::Point<float, float>>{{0, 1}, {INFINITY, 2}}));
    EXPECT_FALSE(mw::has_nonfinite(inf_time));  // times are not examined

    using Pcfi = mw::Pcf<int64_t, int64_t>;
    Tensor<Pcfi> ti({1}, Pcfi(std::vector<mw::Point<int64_t, int64_t>>{{0, 0}, {1, 3}}));
    // Integer PCF values follow the integer element rule: 0 to the power -1 saturates and 1 / 3
    // truncates to 0.
    EXPECT_EQ(mw::pow(ti, -1).at(size_t{0}),
              Pcfi(std::vector<mw::Point<int64_t, int64_t>>{{0, std::numeric_limits<int64_t>::max()}, {1, 0}}));
    EXPECT_FALSE(mw::has_nonfinite(ti));
    EXPECT_FALSE(mw::has_nonfinite(tensor_of<int32_t>({0})));
}

TEST(Powers, NonFiniteSearchFindsEveryPositionOnEveryPath) {
    for (const double bad : {qnan, inf, -inf}) {
        Tensor<double> t = iota_tensor<double>({3, 700});
        EXPECT_FALSE(mw::has_nonfinite(t));
        // This is the very last element. Column 699 is odd, so the view of columns 1, 3, 5 and so
        // on contains it, while the view of even columns does not and must report nothing.
        t.at(std::vector<size_t>{2, 699}) = bad;
        EXPECT_TRUE(mw::has_nonfinite(t));
        EXPECT_TRUE(mw::has_nonfinite(t.slice({mw::slice_all(), mw::slice_range(1, std::nullopt, 2)})));
        EXPECT_FALSE(mw::has_nonfinite(t.slice({mw::slice_all(), mw::slice_range(0, std::nullopt, 2)})));
        Tensor<float> f = iota_tensor<float>({1000});
        // Here the bad value sits in the interior of a flat float tensor, with finite values on
        // both sides.
        f.at(size_t{511}) = static_cast<float>(bad);
        EXPECT_TRUE(mw::has_nonfinite(f));
    }
    // The largest double, negative zero and the smallest subnormal are all finite, so extreme
    // magnitudes alone must not be reported.
    EXPECT_FALSE(mw::has_nonfinite(
        tensor_of<double>({std::numeric_limits<double>::max(), -0.0, std::numeric_limits<double>::denorm_min()})));
    EXPECT_FALSE(mw::has_nonfinite(iota_tensor<double>({0, 5})));
}
