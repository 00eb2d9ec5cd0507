/*
 * Checks the tensor type: how shapes become row-major strides, how handles and views share one
 * storage, and which requests are refused with what message. Several tests fill a tensor with 0,
 * 1, 2, ... so that each value equals its storage position; reading through a view then shows
 * directly which position its offset and strides reached. Other tests write through one handle and
 * read through another to tell shared storage from a copy. Error messages are compared in full, so
 * a change of wording in the library must be made here too.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <stdexcept>
#include <string>
#include <vector>

#include "mlark/tensor/tensor.hpp"
#include "support/test_support.hpp"

using mw::Tensor;
using mw::ViewType;
using Shape = std::vector<size_t>;
using Strides = std::vector<int64_t>;

namespace {

using mw_test::iota_tensor;
using mw_test::message_of;
using mw_test::values;

}  // namespace

// Strides count elements, not bytes. numel and size are separate because they differ for a 0-d
// tensor, which stores one element (numel 1) but reports size 0.
struct ConstructCase {
    Shape shape;
    Strides strides;
    size_t numel;
    size_t size;
};

TEST(Tensor, ConstructorsLayOutRowMajorAndFill) {
    // Each stride is the product of the extents to its right, zeros included: {2, 0, 3} gives 1,
    // then 3, then 0 * 3 = 0.
    const std::vector<ConstructCase> cases = {{{}, {}, 1, 0},
                                              {{5}, {1}, 5, 5},
                                              {{3, 4}, {4, 1}, 12, 12},
                                              {{2, 0, 3}, {0, 3, 1}, 0, 0},
                                              {{1, 1, 1}, {1, 1, 1}, 1, 1},
                                              {{2, 3, 4}, {12, 4, 1}, 24, 24}};
    for (const auto& c : cases) {
        SCOPED_TRACE(mw::shape_to_string(c.shape));
        Tensor<int> t(c.shape, 7);
        EXPECT_EQ(t.shape(), c.shape);
        EXPECT_EQ(t.strides(), c.strides);
        EXPECT_EQ(t.numel(), c.numel);
        EXPECT_EQ(t.size(), c.size);
        EXPECT_EQ(t.ndim(), c.shape.size());
        EXPECT_EQ(t.offset(), 0);
        EXPECT_EQ(t.view_type(), ViewType::Strided);
        EXPECT_TRUE(t.is_contiguous());
        // Bounded by numel rather than size, so the single element of the 0-d case is checked as
        // well.
        for (size_t i = 0; i < t.numel(); ++i) EXPECT_EQ(t.storage()[i], 7);
    }
}

TEST(Tensor, DefaultIsZeroDimensionalWithOneDefaultElement) {
    Tensor<float> t;
    EXPECT_EQ(t.ndim(), 0u);
    EXPECT_EQ(t.numel(), 1u);
    EXPECT_EQ(t.size(), 0u);
    EXPECT_TRUE(t.strides().empty());
    EXPECT_EQ(t.at(std::vector<size_t>{}), 0.0f);
    EXPECT_EQ(t.at_linear(0), 0.0f);
}

TEST(Tensor, OverflowingShapeIsRefusedBeforeAllocation) {
    const size_t big = size_t(1) << 62;
    // The first two counts wrap in 64 bits: 2^62 * 8 to 0 and (2^64 - 1) * 2 to 2^64 - 2. The
    // third count fits, but 2^62 doubles of 8 bytes would need 2^65 bytes, so checking the product
    // alone is not enough.
    const std::vector<Shape> shapes = {{big, 8}, {std::numeric_limits<size_t>::max(), 2}, {big, 1}};
    for (const auto& shape : shapes) {
        const std::string msg = message_of([&] { Tensor<double> t(shape, 0.0); });
        EXPECT_EQ(msg, "Tensor shape " + mw::shape_to_string(shape) + " has more elements than can be stored.");
        EXPECT_THROW((Tensor<double>(shape, 0.0)), std::invalid_argument);
    }
    // A zero extent makes any shape empty, however large the others.
    Tensor<double> empty({big, big, 0}, 1.0);
    EXPECT_EQ(empty.size(), 0u);
}

// A Tensor is a handle: copy construction and assignment both keep pointing at the same elements,
// and copy() is what gives independent ones.
TEST(Tensor, CopiesShareStorage) {
    Tensor<int> a({2, 2}, 0);
    Tensor<int> b = a;
    b.at({1, 0}) = 5;
    EXPECT_EQ(a.at({1, 0}), 5);
    Tensor<int> c;
    c = a;
    c.at({0, 1}) = 3;
    EXPECT_EQ(a.at({0, 1}), 3);
    c = c;  // self-assignment keeps everything
    EXPECT_EQ(c.at({0, 1}), 3);
}

TEST(Tensor, FillWithPointCloudSharesItsStorage) {
    Tensor<float> cloud({2}, 1.0f);
    // The fill value is copied as a handle, so all three elements refer to the storage of cloud
    // and see the write made afterwards.
    Tensor<Tensor<float>> t({3}, cloud);
    cloud.at(size_t{0}) = 9.0f;
    for (size_t i = 0; i < 3; ++i) EXPECT_EQ(t.at(i).at(size_t{0}), 9.0f);
    // The default element of a point-cloud tensor is a 0-d float tensor holding 0.
    Tensor<Tensor<float>> d({1}, Tensor<float>());
    EXPECT_EQ(d.at(size_t{0}).ndim(), 0u);
    EXPECT_EQ(d.at(size_t{0}).at(std::vector<size_t>{}), 0.0f);
}

TEST(ElementAccess, StridedViewsAddressTheRightStoragePositions) {
    auto base = iota_tensor<int>({40});
    // The arguments after the storage are shape, strides, offset, view type and the contiguous
    // flag. Index {1, 1} lands on 5 + 1 * 8 + 1 * 2 = 15.
    Tensor<int> v(base.storage(), {3, 3}, {8, 2}, 5, ViewType::Strided, false);
    EXPECT_EQ(v.flat_offset({1, 1}), 15);
    EXPECT_EQ(v.at({1, 1}), 15);
    // With a negative stride the offset must name the highest position used: starting at 2, the
    // indices 0, 1, 2 read positions 2, 1, 0.
    Tensor<int> rev(base.storage(), {3}, {-1}, 2, ViewType::Strided, false);
    EXPECT_EQ(rev.at({0}), 2);
    EXPECT_EQ(rev.at({2}), 0);
    EXPECT_EQ(rev.at(size_t{1}), 1);
    Tensor<int> step3(base.storage(), {4}, {3}, 1, ViewType::Strided, false);
    for (size_t i = 0; i < 4; ++i) EXPECT_EQ(step3.at(i), 1 + 3 * static_cast<int>(i));
}

TEST(ElementAccess, RowMajorPositionsAndUnravel) {
    auto t = iota_tensor<int>({3, 4});
    EXPECT_EQ(t.flat_offset({1, 2}), 6);
    EXPECT_EQ(mw::unravel_index(6, {3, 4}), (std::vector<size_t>{1, 2}));
    EXPECT_EQ(t.at_linear(6), 6);
    EXPECT_TRUE(mw::unravel_index(0, {}).empty());
    // Inverse of the row-major position: 23 = 1 * 12 + 2 * 4 + 3.
    EXPECT_EQ(mw::unravel_index(23, {2, 3, 4}), (std::vector<size_t>{1, 2, 3}));
}

TEST(ElementAccess, FlatViewNeedsOneEntryIndex) {
    auto t = iota_tensor<int>({2, 3});
    auto flat = t.flatten();
    EXPECT_EQ(flat.at({4}), t.at({1, 1}));
    // {1, 1} would be valid in the 2 x 3 source, but a flat view accepts only an index of length
    // one; the empty index is refused too.
    EXPECT_EQ(message_of([&] { (void)flat.at({1, 1}); }), "Index into flat tensor should be 1d.");
    EXPECT_EQ(message_of([&] { (void)flat.at(std::vector<size_t>{}); }), "Index into flat tensor should be 1d.");
    EXPECT_THROW((void)flat.flat_offset({0, 0}), std::runtime_error);
}

TEST(ElementAccess, CopyElementIsDeepForPointClouds) {
    Tensor<float> given({2}, 1.0f);
    Tensor<Tensor<float>> t({1}, Tensor<float>());
    // Storing given directly would share its storage, as the fill test above shows. copy_element
    // gives the stored cloud its own, so the 4 written next does not reach given. A plain number
    // just comes back unchanged.
    t.at(size_t{0}) = mw::detail::copy_element(given);
    t.at(size_t{0}).at(size_t{0}) = 4.0f;
    EXPECT_EQ(given.at(size_t{0}), 1.0f);
    EXPECT_EQ(mw::detail::copy_element(3.5), 3.5);
}

struct BroadcastShapesCase {
    Shape a, b, expected;
};

TEST(Broadcast, CommonShapes) {
    // Shapes are aligned at their last axis and an extent of 1 stretches to the other one: {2, 1}
    // against {3} is treated as {2, 1} against {1, 3}, giving {2, 3}. A 1 also stretches to 0. The
    // loop tries both argument orders.
    const std::vector<BroadcastShapesCase> cases = {
        {{2, 1}, {3}, {2, 3}}, {{5, 1}, {1, 4}, {5, 4}}, {{}, {4}, {4}},          {{}, {}, {}},
        {{0}, {1}, {0}},       {{0}, {0}, {0}},          {{1, 3}, {2, 1}, {2, 3}}};
    for (const auto& c : cases) {
        EXPECT_EQ(mw::broadcast_shapes(c.a, c.b), c.expected) << mw::shape_to_string(c.a);
        EXPECT_EQ(mw::broadcast_shapes(c.b, c.a), c.expected) << mw::shape_to_string(c.a);
    }
}

TEST(Broadcast, IncompatibleShapesNameBothInArgumentOrder) {
    // Only an extent of 1 stretches, so 0 against 3 is a mismatch. In the last pair the trailing
    // axes, 4 and 3, already disagree.
    const std::vector<std::pair<Shape, Shape>> cases = {{{2, 3}, {3, 2}}, {{0}, {3}}, {{4}, {2, 3}}};
    for (const auto& [a, b] : cases) {
        EXPECT_EQ(message_of([&] { mw::broadcast_shapes(a, b); }),
                  "Shapes are not broadcast-compatible: " + mw::shape_to_string(a) + " and " + mw::shape_to_string(b));
        EXPECT_THROW(mw::broadcast_shapes(a, b), std::invalid_argument);
    }
}

TEST(Broadcast, ViewStridesAndSharedElements) {
    Tensor<int> src({3, 1}, 0);
    for (size_t k = 0; k < 3; ++k) src.at({k, 0}) = static_cast<int>(k) + 1;
    auto v = src.broadcast_to({2, 3, 4});
    // The new leading axis and the stretched last axis get stride 0, and the middle axis keeps the
    // source stride 1. Moving along x or y therefore stays on the same element.
    EXPECT_EQ(v.strides(), (Strides{0, 1, 0}));
    EXPECT_EQ(v.offset(), src.offset());
    EXPECT_EQ(v.storage(), src.storage());
    EXPECT_FALSE(v.is_contiguous());
    for (size_t x = 0; x < 2; ++x)
        for (size_t k = 0; k < 3; ++k)
            for (size_t y = 0; y < 4; ++y) EXPECT_EQ(v.at({x, k, y}), static_cast<int>(k) + 1);

    auto same = iota_tensor<int>({2, 3}).broadcast_to({2, 3});
    EXPECT_EQ(same.strides(), (Strides{3, 1}));
    // The flag is false even though the strides are those of a packed 2 x 3 tensor, so strides
    // alone do not tell whether a view counts as contiguous.
    EXPECT_FALSE(same.is_contiguous());

    Tensor<int> row({3}, 0);
    auto rows = row.broadcast_to({2, 3});
    // Both rows are the same three elements, so a write at {1, 2} changes row[2] and is read back
    // at {0, 2}.
    rows.at({1, 2}) = 9;
    EXPECT_EQ(row.at(size_t{2}), 9);
    EXPECT_EQ(rows.at({0, 2}), 9);

    Tensor<int> scalar;
    EXPECT_EQ(scalar.broadcast_to({2, 2}).strides(), (Strides{0, 0}));
    EXPECT_EQ(scalar.broadcast_to({}).ndim(), 0u);
    EXPECT_EQ(Tensor<int>({1}, 0).broadcast_to({0}).size(), 0u);

    auto flat = iota_tensor<int>({6}).flatten().broadcast_to({2, 6});
    // The result has two axes, so it cannot stay a flat view, which takes one-entry indices only.
    EXPECT_EQ(flat.view_type(), ViewType::Strided);
    EXPECT_EQ(flat.strides(), (Strides{0, 1}));
}

TEST(Broadcast, RefusedTargetsNameTheShapes) {
    Tensor<int> t({2, 3}, 0);
    EXPECT_EQ(message_of([&] { t.broadcast_to({3}); }),
              "Cannot broadcast shape (2, 3) to (3): target has fewer dimensions");
    EXPECT_EQ(message_of([&] { t.broadcast_to({2, 4}); }), "Cannot broadcast shape (2, 3) to (2, 4)");
    EXPECT_EQ(message_of([&] { Tensor<int>({0}, 0).broadcast_to({1}); }), "Cannot broadcast shape (0) to (1)");
    EXPECT_THROW(t.broadcast_to({2, 4}), std::invalid_argument);
}

TEST(Broadcast, TargetsWhoseElementCountWrapsAreRefused) {
    // (2^32, 2^32) would count 0 elements and (3, 3^-1 mod 2^64) one.
    const Tensor<int> one({1, 1}, 7);
    // A broadcast view allocates no elements, so the refusal has to come from the count itself and
    // not from a failed allocation.
    EXPECT_EQ(message_of([&] {
                  one.broadcast_to({size_t{1} << 32, size_t{1} << 32});
              }),
              "Cannot broadcast shape (1, 1) to (4294967296, 4294967296): target is too large");
    // 3 * 12297829382473034411 is 2^65 + 1, which wraps to 1. That equals the source's own count,
    // so a wrapped product would look plausible.
    EXPECT_EQ(message_of([&] {
                  one.broadcast_to({3, 12297829382473034411ull});
              }),
              "Cannot broadcast shape (1, 1) to (3, 12297829382473034411): target is too large");
    EXPECT_THROW(one.broadcast_to({3, 12297829382473034411ull}), std::invalid_argument);
    // A mismatch is reported before the size.
    EXPECT_EQ(message_of([] {
                  // Both errors apply here: the source's 2 meets a 3, and the product 3 * 2^64
                  // wraps.
                  Tensor<int>({2, 1}, 0).broadcast_to({size_t{1} << 32, size_t{1} << 32, 3, 1});
              }),
              "Cannot broadcast shape (2, 1) to (4294967296, 4294967296, 3, 1)");
    // Counts that fit, and any count with a zero extent, still broadcast.
    EXPECT_EQ(one.broadcast_to({size_t{1} << 32, size_t{1} << 31}).numel(), size_t{1} << 63);
    EXPECT_EQ(one.broadcast_to({size_t{1} << 40, 0, size_t{1} << 40}).numel(), 0u);
}

TEST(CopyFlatten, CopyOfAViewIsRowMajorAndIndependent) {
    auto base = iota_tensor<int>({3, 4});
    // Column 1..2 of rows 0..2: a non-contiguous view.
    Tensor<int> view(base.storage(), {3, 2}, {4, 1}, 1, ViewType::Strided, false);
    // The view reads from offset 1 with strides {4, 1}: 1, 2, then 5, 6, then 9, 10. The copy
    // packs these from offset 0, so its row stride becomes 2.
    auto c = view.copy();
    EXPECT_EQ(c.offset(), 0);
    EXPECT_EQ(c.strides(), (Strides{2, 1}));
    EXPECT_TRUE(c.is_contiguous());
    EXPECT_EQ(values(c), (std::vector<int>{1, 2, 5, 6, 9, 10}));
    c.at({0, 0}) = 100;
    EXPECT_EQ(base.at({0, 1}), 1);

    auto b = iota_tensor<int>({3}).broadcast_to({2, 3}).copy();
    EXPECT_EQ(values(b), (std::vector<int>{0, 1, 2, 0, 1, 2}));
    EXPECT_EQ(Tensor<int>().copy().numel(), 1u);
    EXPECT_EQ(Tensor<int>({2, 0, 3}, 1).copy().shape(), (Shape{2, 0, 3}));
}

// copy() separates only the outer elements; the clouds inside remain shared handles, unlike with
// copy_element.
TEST(CopyFlatten, CopyOfPointCloudsSharesInnerStorage) {
    Tensor<Tensor<float>> src({2}, Tensor<float>({3}, 1.0f));
    src.at(size_t{1}) = Tensor<float>({3}, 2.0f);
    auto c = src.copy();
    // Replacing an element rebinds the copy's handle only, so src keeps its 3-element cloud. The
    // later write goes through a shared handle and does reach src.
    c.at(size_t{0}) = Tensor<float>({1}, 7.0f);
    EXPECT_EQ(src.at(size_t{0}).numel(), 3u);
    c.at(size_t{1}).at(size_t{0}) = 5.0f;
    EXPECT_EQ(src.at(size_t{1}).at(size_t{0}), 5.0f);
}

TEST(CopyFlatten, FlattenSharesContiguousAndCopiesOthers) {
    auto t = iota_tensor<int>({2, 3});
    auto f = t.flatten();
    EXPECT_EQ(f.view_type(), ViewType::Flat);
    EXPECT_EQ(f.shape(), (Shape{6}));
    EXPECT_EQ(f.strides(), (Strides{1}));
    f.at(size_t{4}) = 42;
    EXPECT_EQ(t.at({1, 1}), 42);

    auto base = iota_tensor<int>({10});
    Tensor<int> tail(base.storage(), {4}, {1}, 3, ViewType::Strided, true);
    // A contiguous view that starts inside its storage is shared as it is, so the offset must be
    // carried over or the flat view would start at element 0.
    EXPECT_EQ(tail.flatten().offset(), 3);

    auto src = iota_tensor<int>({2, 3});
    // Swapping the strides of a 2 x 3 tensor transposes it: index {0, 1} reads position 3 and {1,
    // 0} reads position 1. Row-major order of the view is not storage order, so flatten must copy,
    // and the -1 written below leaves src alone.
    Tensor<int> transposed(src.storage(), {3, 2}, {1, 3}, 0, ViewType::Strided, false);
    auto tf = transposed.flatten();
    EXPECT_EQ(values(tf), (std::vector<int>{0, 3, 1, 4, 2, 5}));
    tf.at(size_t{0}) = -1;
    EXPECT_EQ(src.at({0, 0}), 0);

    EXPECT_EQ(Tensor<int>().flatten().shape(), (Shape{1}));
    EXPECT_EQ(Tensor<int>({2, 0, 3}, 0).flatten().shape(), (Shape{0}));
    auto again = f.flatten();
    EXPECT_EQ(again.storage(), f.storage());
    EXPECT_EQ(again.view_type(), ViewType::Flat);
}

// This text is part of the shape errors checked above. One axis is written without a trailing
// comma.
TEST(ShapeText, Forms) {
    const std::vector<std::pair<Shape, std::string>> cases = {
        {{}, "()"}, {{5}, "(5)"}, {{2, 3}, "(2, 3)"}, {{0}, "(0)"}, {{4, 1, 7}, "(4, 1, 7)"}};
    for (const auto& [shape, text] : cases) EXPECT_EQ(mw::shape_to_string(shape), text);
}
