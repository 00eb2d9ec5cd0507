/*
 * Exercises the functions that select, fill or assign the parts of a tensor picked by boolean
 * masks or integer positions. Sources mostly come from iota_tensor, whose elements equal their
 * row-major position, so an expected value also tells where it was read. Refusals are compared by
 * exact message, and several tests then reread the target to prove that a refused call wrote
 * nothing. The later tests let source or mask share storage with the target, where the order of
 * reads and writes decides the result.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <stdexcept>
#include <string>
#include <vector>

#include "mlark/tensor/indexing.hpp"
#include "mlark/tensor/selection.hpp"
#include "support/test_support.hpp"

namespace {

using mw_test::bools;
using mw_test::iota_tensor;
using mw_test::message_of;
using mw_test::positions;
using mw_test::values;

using mw::Tensor;

TEST(Selection, AxisSelectKeepsTrueSlabsInOrder) {
    Tensor<int> t = iota_tensor({3, 4});
    // The mask keeps columns 0 and 3, so row 1, which holds 4 to 7, contributes 4 and 7.
    Tensor<int> r = mw::axis_select(t, 1, bools({true, false, false, true}));
    EXPECT_EQ(r.shape(), (std::vector<size_t>{3, 2}));
    EXPECT_TRUE(r.is_contiguous());
    EXPECT_EQ(values(r), (std::vector<int>{0, 3, 4, 7, 8, 11}));
    // With no true entry the axis stays, with extent 0, instead of being dropped.
    EXPECT_EQ(mw::axis_select(t, 0, bools({false, false, false})).shape(), (std::vector<size_t>{0, 4}));
}

TEST(Selection, AxisChecksComeBeforeWrites) {
    Tensor<int> t = iota_tensor({2, 3});
    EXPECT_EQ(message_of([&] { mw::axis_fill(t, 2, bools({true}), 0); }),
              "axis 2 out of range for tensor with 2 dimensions");
    EXPECT_EQ(message_of([&] {
                  mw::axis_fill(t, 1, bools({true, true}), 0);
              }),
              "mask must be 1D with length matching dimension 1");
    // One selected row of three columns needs shape (1, 3). Shape (3, 1) has as many elements and
    // is still refused.
    EXPECT_EQ(message_of([&] {
                  mw::axis_assign(t, 0, bools({true, false}), iota_tensor({3, 1}));
              }),
              "axis_assign: values shape does not match expected shape");
    EXPECT_EQ(values(t), (std::vector<int>{0, 1, 2, 3, 4, 5}));
}

TEST(Selection, IndexOrderRepeatsAndBounds) {
    Tensor<int> t = iota_tensor({3, 2});
    EXPECT_EQ(values(mw::index_select(t, 0, positions({2, 0, 2}))), (std::vector<int>{4, 5, 0, 1, 4, 5}));
    // Both 7 and -1 are out of bounds here; the message names the one that comes first in the
    // list.
    EXPECT_EQ(message_of([&] {
                  mw::index_select(t, 0, positions({1, 7, -1}));
              }),
              "index 7 is out of bounds for axis with size 3");
    // Negative positions do not count from the end here, unlike in outer_select.
    EXPECT_THROW(mw::index_select(t, 0, positions({-1})), std::out_of_range);
    EXPECT_EQ(message_of([&] { mw::index_fill(t, 0, Tensor<int64_t>({}, 0), 1); }), "indices must be 1D");
    mw::index_assign(t, 0, positions({1, 1}), iota_tensor({2, 2}));
    EXPECT_EQ(values(t), (std::vector<int>{0, 1, 2, 3, 4, 5}));  // row 1 takes the second slab: 2, 3
    // A repeated position just writes the same column again, so column 1 becomes -1 in each row.
    mw::index_fill(t, 1, positions({1, 1, 1}), -1);
    EXPECT_EQ(values(t), (std::vector<int>{0, -1, 2, -1, 4, -1}));
}

TEST(Selection, MaskedAssignRefusesBeforeWriting) {
    Tensor<int> t = iota_tensor({2, 3});
    Tensor<bool> mask({2, 3}, true);
    // The mask has six true entries: five values are too few and seven too many, each with its own
    // message.
    EXPECT_EQ(message_of([&] { mw::masked_assign(t, mask, iota_tensor({5})); }),
              "masked_assign: more true values in mask than elements in values");
    EXPECT_EQ(message_of([&] { mw::masked_assign(t, mask, iota_tensor({7})); }),
              "masked_assign: values length (7) does not match number of true values in mask (6)");
    EXPECT_EQ(values(t), (std::vector<int>{0, 1, 2, 3, 4, 5}));
    Tensor<int> big = iota_tensor({6});
    // The values are a reversed view, taken in the view's order (5 down to 0), not in storage
    // order.
    mw::masked_assign(t, mask, big.slice({mw::slice_range(std::nullopt, std::nullopt, -1)}));
    EXPECT_EQ(values(t), (std::vector<int>{5, 4, 3, 2, 1, 0}));
}

TEST(Selection, MaskBytesOtherThanOneSelectOnce) {
    // What NumPy may leave in a bool buffer: any nonzero byte is one true entry.
    Tensor<bool> mask({4}, false);
    const unsigned char raw[4] = {2, 0, 255, 1};
    // Copying raw bytes is how 2 and 255 get into bool elements. Adding up the bytes would count
    // 258 true entries instead of 3.
    std::memcpy(mask.data(), raw, sizeof raw);
    Tensor<int> t = iota_tensor({4});
    mw::masked_assign(t, mask, iota_tensor({3}));
    // Elements 0, 2 and 3 take the values 0, 1 and 2; element 1 keeps its old 1.
    EXPECT_EQ(values(t), (std::vector<int>{0, 1, 1, 2}));
    EXPECT_EQ(values(mw::masked_select(t, mask)), (std::vector<int>{0, 1, 2}));
    EXPECT_EQ(mw::detail::true_indices(mask), (std::vector<size_t>{0, 2, 3}));
}

TEST(Selection, MaskedSelectOfZeroDimTensor) {
    Tensor<int> t({}, 4);
    // The result has one axis even for a zero-dimensional source, with extent 1 or 0 depending on
    // the single mask entry.
    EXPECT_EQ(mw::masked_select(t, Tensor<bool>({}, true)).shape(), std::vector<size_t>{1});
    EXPECT_EQ(mw::masked_select(t, Tensor<bool>({}, false)).shape(), std::vector<size_t>{0});
}

TEST(Selection, MultiAxisLastPairDecidesSelectAndFillIntersects) {
    Tensor<int> t = iota_tensor({4});
    std::vector<mw::AxisMask> pairs{{0, bools({true, true, true, true})}, {0, bools({false, true, false, false})}};
    EXPECT_EQ(values(mw::multi_axis_select(t, pairs)), std::vector<int>{1});
    std::vector<mw::AxisMask> fill_pairs{{0, bools({true, true, false, false})},
                                         {0, bools({false, true, true, false})}};
    // The two masks agree only on position 1, so only that element changes. If the last mask alone
    // counted, position 2 would be overwritten too.
    mw::multi_axis_fill(t, fill_pairs, -1);
    EXPECT_EQ(values(t), (std::vector<int>{0, -1, 2, 3}));
    EXPECT_EQ(message_of([&] { mw::multi_axis_assign(t, pairs, iota_tensor({2})); }),
              "multi_axis_assign: values shape (2) does not match expected shape (1)");
}

TEST(Selection, OuterResolvesNegativePositionsAndMasks) {
    Tensor<int> t = iota_tensor({3, 4});
    // Position -1 resolves to row 2, and the mask picks columns 0 and 2. Rows 2 and 0, in that
    // order, crossed with these columns give 8, 10, 0, 2.
    std::vector<mw::AxisSelector> pairs{{0, positions({-1, 0})}, {1, bools({true, false, true, false})}};
    Tensor<int> r = mw::outer_select(t, pairs);
    EXPECT_EQ(r.shape(), (std::vector<size_t>{2, 2}));
    EXPECT_EQ(values(r), (std::vector<int>{8, 10, 0, 2}));
    mw::outer_fill(t, pairs, -1);
    EXPECT_EQ(values(t), (std::vector<int>{-1, 1, -1, 3, 4, 5, 6, 7, -1, 9, -1, 11}));
    // -5 + 4 is still below zero, and the message shows the position as it was passed in.
    std::vector<mw::AxisSelector> bad{{1, positions({-5})}};
    EXPECT_EQ(message_of([&] { mw::outer_select(t, bad); }), "index -5 is out of bounds for axis with size 4");
    std::vector<mw::AxisSelector> short_mask{{1, bools({true})}};
    EXPECT_EQ(message_of([&] { mw::outer_select(t, short_mask); }),
              "outer indexing: bool mask length must match axis size");
}

TEST(Selection, AssignFromOwnStorageReadsOldValues) {
    Tensor<int> t = iota_tensor({5});
    Tensor<int> reversed = t.slice({mw::slice_range(std::nullopt, std::nullopt, -1)});
    // The source is a view of the target. Copying element by element without reading it first
    // would give 4, 3, 2, 3, 4, as the last two reads would hit overwritten elements.
    mw::index_assign(t, 0, positions({0, 1, 2, 3, 4}), reversed);
    EXPECT_EQ(values(t), (std::vector<int>{4, 3, 2, 1, 0}));
}

TEST(Selection, MaskSharingStorageWithBoolTargetIsReadFirst) {
    Tensor<bool> t = bools({true, true, false, true});
    Tensor<bool> mask = t.slice({mw::slice_range(std::nullopt, std::nullopt, -1)});
    // The mask reads true, false, true, true. Evaluated during the fill, its last entry would
    // already have been cleared through element 0, and element 3 would stay true.
    mw::masked_fill(t, mask, false);
    std::vector<bool> got;
    for (size_t i = 0; i < 4; ++i) got.push_back(t.at(i));
    EXPECT_EQ(got, (std::vector<bool>{false, true, false, false}));
}

TEST(Selection, PointCloudElementsShareStorageWithTheFillValue) {
    Tensor<Tensor<float>> t({3}, Tensor<float>());
    Tensor<float> cloud({2}, 1.0f);
    // Filling copies the element tensor as a handle, so both filled elements point at the buffer
    // of cloud. broadcast_assign makes deep copies instead.
    mw::axis_fill(t, 0, bools({true, false, true}), cloud);
    EXPECT_EQ(t.at(size_t{0}).storage().get(), cloud.storage().get());
    EXPECT_EQ(t.at(size_t{2}).storage().get(), cloud.storage().get());
    EXPECT_NE(t.at(size_t{1}).storage().get(), cloud.storage().get());
    Tensor<Tensor<float>> picked = mw::masked_select(t, bools({false, false, true}));
    EXPECT_EQ(picked.at(size_t{0}).storage().get(), cloud.storage().get());
}

}  // namespace
