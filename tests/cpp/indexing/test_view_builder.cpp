/*
 * Checks how a list of slice items becomes a strided view on the source's storage, and how
 * broadcast_assign copies a right-hand side into a target that may be such a view. Ranges and
 * refused broadcasts are tables of cases, each run through one parameterized test body. View tests
 * compare offset, strides and storage pointers as well as elements, since two views can show the
 * same values with different layouts. The assignment tests also cover sources that overlap their
 * target.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <numeric>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "mlark/tensor/indexing.hpp"
#include "support/test_support.hpp"

namespace {

using mw_test::iota_tensor;
using mw_test::message_of;
using mw_test::values;

using mw::SliceItem;
using mw::Tensor;
using std::nullopt;
using std::optional;

// One range and the view it must give. An unset start, stop or step stands for an omitted part of
// a Python slice, and positions lists the selected rows in order.
struct RangeCase {
    optional<int64_t> start, stop, step;
    std::vector<int> positions;
    // First row after clamping, counted in rows. It is checked for empty results too: 10 to 20 on
    // five rows clamps to 5, one past the last row.
    int64_t offset_steps;
    // Equals the step, even if one row or none is selected: step 10 gives factor 10 with row 0
    // alone.
    int64_t stride_factor;
};

class RangeOnFive : public ::testing::TestWithParam<RangeCase> {};

// Python's own slice rules on an axis of extent 5, read on the second axis of a
// (2, 5) tensor so that the stride is not 1.
TEST_P(RangeOnFive, SelectsLikePython) {
    const RangeCase& c = GetParam();
    // Each row has three elements, so moving one row moves three elements in storage. That is the
    // factor 3 in the offset and stride checks below.
    Tensor<int> t = iota_tensor({5, 3});
    Tensor<int> v = t.slice({mw::slice_range(c.start, c.stop, c.step)});
    // Stops the test on a wrong rank, because shape and strides are indexed up to 1 next.
    ASSERT_EQ(v.ndim(), 2u);
    EXPECT_EQ(v.shape()[0], c.positions.size());
    EXPECT_EQ(v.shape()[1], 3u);
    EXPECT_EQ(v.offset(), 3 * c.offset_steps);
    EXPECT_EQ(v.strides()[0], 3 * c.stride_factor);
    EXPECT_EQ(v.strides()[1], 1);
    // Holds even for the full range with step 1, whose elements do lie in one unbroken run.
    EXPECT_FALSE(v.is_contiguous());
    for (size_t i = 0; i < c.positions.size(); ++i) {
        // Column 1 of row p holds 3p + 1, so row 4 must read 13.
        EXPECT_EQ(v.at({i, 1}), c.positions[i] * 3 + 1);
    }
}

// Negative bounds have 5 added before clamping: start -7 becomes -2, then 0. In the case -1, -6,
// -2 the stop becomes -1, which lies before row 0, so row 0 is still selected and the rows are 4,
// 2, 0.
INSTANTIATE_TEST_SUITE_P(
    WorkedValues, RangeOnFive,
    ::testing::Values(RangeCase{nullopt, nullopt, nullopt, {0, 1, 2, 3, 4}, 0, 1},
                      RangeCase{1, 4, nullopt, {1, 2, 3}, 1, 1}, RangeCase{-2, nullopt, nullopt, {3, 4}, 3, 1},
                      RangeCase{-100, 100, nullopt, {0, 1, 2, 3, 4}, 0, 1},
                      RangeCase{nullopt, nullopt, -1, {4, 3, 2, 1, 0}, 4, -1},
                      RangeCase{nullopt, nullopt, -2, {4, 2, 0}, 4, -2}, RangeCase{10, -10, -1, {4, 3, 2, 1, 0}, 4, -1},
                      RangeCase{3, 1, nullopt, {}, 3, 1}, RangeCase{10, 20, nullopt, {}, 5, 1},
                      RangeCase{nullopt, nullopt, 10, {0}, 0, 10}, RangeCase{-1, -6, -2, {4, 2, 0}, 4, -2},
                      RangeCase{3, nullopt, -3, {3, 0}, 3, -3}, RangeCase{-7, 2, 1, {0, 1}, 0, 1},
                      RangeCase{2, 2, -1, {}, 2, -1}));

TEST(ViewBuilder, MostNegativeStepSelectsOnlyTheStart) {
    Tensor<int> t = iota_tensor({5});
    // This step cannot be negated within int64_t, so a length computed from -step would overflow.
    // The walk starts at 4 and its next position is far below 0, leaving one element.
    Tensor<int> v = t.slice({mw::slice_range(nullopt, nullopt, std::numeric_limits<int64_t>::min())});
    EXPECT_EQ(v.shape(), std::vector<size_t>{1});
    EXPECT_EQ(v.at({0}), 4);
}

TEST(ViewBuilder, IndexItemsDropTheirAxes) {
    Tensor<int> t = iota_tensor({3, 4, 5});
    // The strides of the source are 20, 5 and 1. Index 1 on axis 0 and -1, meaning 4, on axis 2
    // give offset 24, and the kept axis steps by 5.
    Tensor<int> v = t.slice({mw::slice_index(1), mw::slice_all(), mw::slice_index(-1)});
    EXPECT_EQ(v.shape(), std::vector<size_t>{4});
    EXPECT_EQ(values(v), (std::vector<int>{24, 29, 34, 39}));
    Tensor<int> one = t.slice({mw::slice_index(2), mw::slice_index(3), mw::slice_index(4)});
    EXPECT_EQ(one.ndim(), 0u);
    // An empty index list addresses the single element of a zero-dimensional view. The write goes
    // through to the source.
    one.at(std::vector<size_t>{}) = -1;
    EXPECT_EQ(t.at({2, 3, 4}), -1);
}

TEST(ViewBuilder, EmptyListKeepsEverythingButContiguity) {
    Tensor<int> t = iota_tensor({2, 3});
    Tensor<int> v = t.slice({});
    EXPECT_EQ(v.shape(), t.shape());
    EXPECT_EQ(v.strides(), t.strides());
    EXPECT_EQ(v.offset(), t.offset());
    EXPECT_EQ(v.storage().get(), t.storage().get());
    EXPECT_FALSE(v.is_contiguous());
    // The layout matches the source exactly, yet flatten gives this view a buffer of its own.
    Tensor<int> flat = v.flatten();
    EXPECT_NE(flat.storage().get(), t.storage().get());
}

TEST(ViewBuilder, SliceOfSliceComposes) {
    Tensor<int> t = iota_tensor({6});
    // The first reversal has offset 5 and stride -1; the second moves to 5 - 5 = 0 and turns the
    // stride back to 1.
    Tensor<int> twice = t.slice({mw::slice_range(nullopt, nullopt, -1)}).slice({mw::slice_range(nullopt, nullopt, -1)});
    EXPECT_EQ(twice.strides(), t.strides());
    EXPECT_EQ(twice.offset(), t.offset());
    // Elements 1, 3, 5 have offset 1 and stride 2. Reversing starts at 1 + 2 * 2 = 5 with stride
    // -2.
    Tensor<int> picked = t.slice({mw::slice_range(1, nullopt, 2)}).slice({mw::slice_range(nullopt, nullopt, -1)});
    EXPECT_EQ(values(picked), (std::vector<int>{5, 3, 1}));
}

TEST(ViewBuilder, FlatSourceSlicesAsOneAxis) {
    Tensor<int> t = iota_tensor({2, 3});
    Tensor<int> flat = t.flatten();
    // The walk 5, 3, 1 crosses the old row boundary between 3 and 2, as the flattened tensor has
    // one axis of six.
    Tensor<int> v = flat.slice({mw::slice_range(nullopt, nullopt, -2)});
    EXPECT_EQ(values(v), (std::vector<int>{5, 3, 1}));
}

TEST(ViewBuilder, RangeOnEmptyAxisIsEmpty) {
    Tensor<int> t({0, 2}, 0);
    // Both signs are tried because clamping differs by direction; on extent 0 neither may select
    // anything. The axis without an item keeps its extent 2.
    for (int64_t step : {1, -1, 3, -3}) {
        Tensor<int> v = t.slice({mw::slice_range(-2, 7, step)});
        EXPECT_EQ(v.shape(), (std::vector<size_t>{0, 2}));
    }
}

TEST(ViewBuilder, Failures) {
    Tensor<int> five = iota_tensor({5});
    EXPECT_EQ(message_of([&] { five.slice({mw::slice_index(-6)}); }),
              "index -6 is out of bounds for axis 0 with size 5");
    EXPECT_EQ(message_of([&] { five.slice({mw::slice_index(5)}); }), "index 5 is out of bounds for axis 0 with size 5");
    EXPECT_THROW(five.slice({mw::slice_index(5)}), std::out_of_range);
    Tensor<int> empty({0}, 0);
    EXPECT_EQ(message_of([&] { empty.slice({mw::slice_index(0)}); }),
              "index 0 is out of bounds for axis 0 with size 0");
    Tensor<int> grid = iota_tensor({3, 4});
    // The axis in the message is counted in the source, so it is 1 although the item before it
    // drops axis 0.
    EXPECT_EQ(message_of([&] {
                  grid.slice({mw::slice_index(0), mw::slice_index(9)});
              }),
              "index 9 is out of bounds for axis 1 with size 4");
    // A zero step is refused even where the axis has nothing to select.
    EXPECT_THROW(empty.slice({mw::slice_range(nullopt, nullopt, 0)}), std::invalid_argument);
    EXPECT_EQ(message_of([&] { five.slice({mw::slice_range(1, 2, 0)}); }), "slice step cannot be zero");
    // The first failing item decides.
    EXPECT_EQ(message_of([&] {
                  grid.slice({mw::slice_range(nullopt, nullopt, 0), mw::slice_index(9)});
              }),
              "slice step cannot be zero");
}

TEST(ViewBuilder, TooManyItemsAreRefusedBeforeAnyAxisIsRead) {
    Tensor<int> t = iota_tensor({2, 3});
    EXPECT_THROW(t.slice({mw::slice_all(), mw::slice_all(), mw::slice_all()}), std::out_of_range);
    // Each index would be valid for its axis, so the error comes from the item count alone.
    EXPECT_EQ(message_of([&] {
                  t.slice({mw::slice_index(0), mw::slice_index(0), mw::slice_index(0)});
              }),
              "too many indices for tensor: tensor is 2-dimensional, but 3 were indexed");
    Tensor<int> scalar({}, 7);
    EXPECT_THROW(scalar.slice({mw::slice_index(0)}), std::out_of_range);
}

TEST(BroadcastAssign, RowIntoEveryRow) {
    Tensor<int> target({2, 3}, 0);
    mw::broadcast_assign(target, iota_tensor({3}));
    EXPECT_EQ(values(target), (std::vector<int>{0, 1, 2, 0, 1, 2}));
    Tensor<int> scalar({}, 9);
    // A zero-dimensional right-hand side stretches over all six elements.
    mw::broadcast_assign(target, scalar);
    EXPECT_EQ(values(target), std::vector<int>(6, 9));
}

struct RefusedCase {
    std::vector<size_t> target, rhs;
    std::string message;
};

class BroadcastRefused : public ::testing::TestWithParam<RefusedCase> {};

TEST_P(BroadcastRefused, LeavesTargetUnchanged) {
    const RefusedCase& c = GetParam();
    Tensor<int> target(c.target, 5);
    Tensor<int> rhs(c.rhs, 1);
    // The call is made twice, once for the message and once for the exception type; the target
    // must survive both.
    EXPECT_EQ(message_of([&] { mw::broadcast_assign(target, rhs); }), c.message);
    EXPECT_THROW(mw::broadcast_assign(target, rhs), std::invalid_argument);
    for (int v : values(target)) EXPECT_EQ(v, 5);
}

// The first pair has no common shape. The others do broadcast, but to a shape other than the
// target's, and the target is never resized: even an extra leading axis of 1 is refused.
INSTANTIATE_TEST_SUITE_P(
    Messages, BroadcastRefused,
    ::testing::Values(
        RefusedCase{{2, 3}, {2}, "Shapes are not broadcast-compatible: (2, 3) and (2)"},
        RefusedCase{
            {3},
            {1, 3},
            "Cannot broadcast RHS of shape (1, 3) into target of shape (3) (broadcast result would have shape (1, 3))"},
        RefusedCase{
            {1},
            {4},
            "Cannot broadcast RHS of shape (4) into target of shape (1) (broadcast result would have shape (4))"},
        RefusedCase{
            {1},
            {0},
            "Cannot broadcast RHS of shape (0) into target of shape (1) (broadcast result would have shape (0))"},
        RefusedCase{
            {},
            {1},
            "Cannot broadcast RHS of shape (1) into target of shape () (broadcast result would have shape (1))"}));

TEST(BroadcastAssign, EmptyTargetAcceptsAndWritesNothing) {
    Tensor<int> target({0}, 0);
    // Extent 1 stretches to 0, so the result shape equals the target's and there is nothing to
    // write.
    EXPECT_NO_THROW(mw::broadcast_assign(target, Tensor<int>({1}, 3)));
}

TEST(BroadcastAssign, OverlappingSourceIsReadBeforeWriting) {
    Tensor<int> t = iota_tensor({4});
    Tensor<int> target = t.slice({mw::slice_range(1, nullopt, nullopt)});
    // Elements 1 to 3 take elements 0 to 2 of the same storage. A plain forward copy would spread
    // the first 0 over the whole tensor.
    mw::broadcast_assign(target, t.slice({mw::slice_range(nullopt, -1, nullopt)}));
    EXPECT_EQ(values(t), (std::vector<int>{0, 0, 1, 2}));

    Tensor<int> r = iota_tensor({5});
    Tensor<int> whole = r.slice({});
    // Reversing in place needs the source read beforehand; otherwise the second half would copy
    // elements already replaced, giving 4, 3, 2, 3, 4.
    mw::broadcast_assign(whole, r.slice({mw::slice_range(nullopt, nullopt, -1)}));
    EXPECT_EQ(values(r), (std::vector<int>{4, 3, 2, 1, 0}));

    Tensor<int> g = iota_tensor({2, 3});
    Tensor<int> row1 = g.slice({mw::slice_index(1)});
    mw::broadcast_assign(row1, g.slice({mw::slice_index(0)}));
    EXPECT_EQ(values(g), (std::vector<int>{0, 1, 2, 0, 1, 2}));
}

TEST(BroadcastAssign, PointCloudElementsAreDeepCopies) {
    Tensor<Tensor<float>> target({3}, Tensor<float>());
    Tensor<Tensor<float>> rhs({1}, Tensor<float>({2}, 1.5f));
    // One source element is stretched over three targets, and each must get its own buffer. The
    // loops below compare each with the source and with the earlier targets, so later writes to
    // one cloud cannot show up in another.
    mw::broadcast_assign(target, rhs);
    const float* rhs_points = rhs.at({0}).storage().get();
    for (size_t i = 0; i < 3; ++i) {
        EXPECT_EQ(target.at({i}).shape(), std::vector<size_t>{2});
        EXPECT_EQ(target.at({i}).at({1}), 1.5f);
        EXPECT_NE(target.at({i}).storage().get(), rhs_points);
        for (size_t j = 0; j < i; ++j) EXPECT_NE(target.at({i}).storage().get(), target.at({j}).storage().get());
    }
}

}  // namespace
