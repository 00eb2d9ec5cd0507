// Concatenate and stack: the refusals in their order, results equal to the plain
// element walk over views of every layout, sizes that would wrap, and how
// elements with inner storage travel into the result.

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <functional>
#include <stdexcept>
#include <string>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include "mlark/pcf/distance_matrix.hpp"
#include "mlark/pcf/pcf.hpp"
#include "mlark/pcf/symmetric_matrix.hpp"
#include "mlark/persistence/barcode.hpp"
#include "shape_support.hpp"

namespace {

using namespace shape_test;

constexpr std::optional<int64_t> none = std::nullopt;

// Concatenation as the element walk does it: every element by its multi-index.
template <class T>
Tensor<T> walk_concatenate(const std::vector<Tensor<T>>& tensors, size_t axis) {
    // The first input supplies the extents off the axis. Nothing is checked here: front() on an
    // empty list would be undefined, and the inputs must already agree off the axis.
    Shape shape = tensors.front().shape();
    shape[axis] = 0;
    for (const auto& t : tensors) shape[axis] += t.shape()[axis];
    Tensor<T> result(shape, T{});
    size_t offset = 0;
    for (const auto& t : tensors) {
        mw::detail::walk(t, [&](const std::vector<size_t>& idx) {
            std::vector<size_t> at = idx;
            // The offset is the sum of the extents already placed on the axis. For inputs of 2, 1
            // and 5 rows, row 4 of the third lands in row 2 + 1 + 4 = 7.
            at[axis] += offset;
            // A plain assignment of the element type, so inner storage is shared or copied as that
            // type does it. expect_copies relies on this when it takes the walk's result as its
            // reference.
            result.at(at) = t.at(idx);
        });
        offset += t.shape()[axis];
    }
    return result;
}

// Joining has to yield fresh row-major storage whatever the inputs look like, so the offset must
// be 0 even when an input was a view starting elsewhere.
void expect_new_row_major(const Tensor<int>& r, const Shape& shape) {
    EXPECT_EQ(r.shape(), shape);
    EXPECT_EQ(r.strides(), Tensor<int>::row_major_strides(shape));
    EXPECT_EQ(r.offset(), 0);
    EXPECT_TRUE(r.is_contiguous());
    EXPECT_EQ(r.view_type(), mw::ViewType::Strided);
}

// Views of one (3, 4, 5) tensor with every kind of layout, and their names.
std::vector<std::pair<std::string, Tensor<int>>> layouts(const Tensor<int>& t) {
    // The broadcast entry fixes two indexes, which leaves one row of 5 elements, and repeats it
    // over (2, 3). The flat entry is a single axis of 60 and the empty one has shape (0, 4, 5), so
    // callers must take the rank from the view and not assume three axes.
    return {
        {"contiguous", t},
        {"reversed", t.slice({mw::slice_range(none, none, -1)})},
        {"stepped", t.slice({mw::slice_all(), mw::slice_all(), mw::slice_range(none, none, 2)})},
        {"reversed inner",
         t.slice({mw::slice_all(), mw::slice_range(none, none, -1), mw::slice_range(none, none, -2)})},
        {"whole rows", t.slice({mw::slice_range(1, 3, none)})},
        {"transposed", t.transpose({})},
        {"swapped", t.swapaxes(0, 1)},
        {"broadcast", t.slice({mw::slice_index(1), mw::slice_index(2)}).broadcast_to({2, 3, 5})},
        {"expanded", t.slice({mw::slice_index(0)}).expand_dims(0)},
        {"flat", t.flatten()},
        {"empty", t.slice({mw::slice_range(2, 2, none)})},
    };
}

// ----------------------------------------------------------------------------- concatenate

TEST(Concatenate, RefusalsInTheirOrder) {
    auto make = [](std::vector<Shape> shapes) {
        std::vector<Tensor<int>> ts;
        for (auto& s : shapes) ts.push_back(iota_tensor<int>(s));
        return ts;
    };
    // The list is checked for emptiness, then the axis against the rank, then the inputs one after
    // another: with (2, 3), (2, 4) and (1, 2, 3) the second input's extent is reported before the
    // third input's rank. On axis 1 the extents 3 and 5 may differ, so dimension 2 is named. An
    // input without elements, (0, 4), still has to match off the axis.
    const std::vector<std::tuple<std::vector<Shape>, size_t, std::string>> cases = {
        {{}, 0, "concatenate: need at least one tensor"},
        {{{}}, 0, "concatenate: axis 0 out of range for 0-D tensor"},
        {{{2, 3}, {2, 3}}, 2, "concatenate: axis 2 out of range for 2-D tensor"},
        {{{2, 3}, {2, 3, 1}}, 0, "concatenate: all tensors must have the same number of dimensions"},
        {{{2, 3}, {2, 4}}, 0, "concatenate: shape mismatch on dimension 1"},
        {{{2, 3}, {2, 4}, {1, 2, 3}}, 0, "concatenate: shape mismatch on dimension 1"},
        {{{2, 3, 4}, {2, 5, 5}}, 1, "concatenate: shape mismatch on dimension 2"},
        {{{2, 3}, {0, 4}}, 0, "concatenate: shape mismatch on dimension 1"},
    };
    for (const auto& [shapes, axis, message] : cases) {
        const auto ts = make(shapes);
        expect_invalid([&] { mw::concatenate(ts, axis); }, message);
    }
}

TEST(Concatenate, JoinsAlongTheAxisInListOrder) {
    const Tensor<int> a = iota_tensor<int>({2, 3});
    Tensor<int> b = iota_tensor<int>({2, 4});
    b = b.reshape({2, 4});  // a view, contiguous
    Tensor<int> r = mw::concatenate<int>({a, b}, 1);
    expect_new_row_major(r, {2, 7});
    EXPECT_EQ(values(r), (std::vector<int>{0, 1, 2, 0, 1, 2, 3, 3, 4, 5, 4, 5, 6, 7}));

    Tensor<int> rows =
        mw::concatenate<int>({iota_tensor<int>({2, 3}), iota_tensor<int>({1, 3}), iota_tensor<int>({5, 3})}, 0);
    expect_new_row_major(rows, {8, 3});
    // Row 2 is the single row of the second input, and row 7 is row 7 - 3 = 4 of the third, whose
    // last element is 4 * 3 + 2 = 14.
    EXPECT_EQ(rows.at({2, 1}), 1);
    EXPECT_EQ(rows.at({7, 2}), 14);

    // One input is still copied; a tensor listed twice comes twice.
    Tensor<int> one = mw::concatenate<int>({a}, 0);
    EXPECT_NE(one.storage(), a.storage());
    EXPECT_EQ(values(one), values(a));
    one.at({0, 0}) = 99;
    EXPECT_EQ(a.at({0, 0}), 0);
    EXPECT_EQ(mw::concatenate<int>({a, a}, 0).shape(), (Shape{4, 3}));

    // No elements: a zero extent off the axis, or every input empty on it.
    EXPECT_EQ(mw::concatenate<int>({iota_tensor<int>({0, 3}), iota_tensor<int>({0, 3})}, 1).shape(), (Shape{0, 6}));
    EXPECT_EQ(mw::concatenate<int>({iota_tensor<int>({2, 0}), iota_tensor<int>({2, 0})}, 1).shape(), (Shape{2, 0}));
}

TEST(Concatenate, EveryLayoutEqualsTheElementWalk) {
    const Tensor<int> base = iota_tensor<int>({3, 4, 5});
    for (const auto& [name, v] : layouts(base)) {
        for (size_t axis = 0; axis < v.ndim(); ++axis) {
            SCOPED_TRACE(name + ", axis " + std::to_string(axis));
            // A second input of its own layout (reversed first axis) with the same
            // extents off the axis and extent 2 on it.
            Shape shape = v.shape();
            shape[axis] = 2;
            // Extent 9 leaves room for the cut: the largest extent needed is 5, since the flat
            // view's 60 lies on its only axis, which has just been replaced by 2.
            const Tensor<int> other = iota_tensor<int>(Shape(v.ndim(), 9));
            std::vector<mw::SliceItem> cut;
            for (size_t k = 0; k < shape.size(); ++k) {
                const auto e = static_cast<int64_t>(shape[k]);
                // For e = 2 the reversed cut starts at 1 and runs down to 0. With e = 0 the start
                // would be -1, so an empty first axis takes the forward range from 0 to 0 instead.
                cut.push_back(k == 0 && e > 0 ? mw::slice_range(e - 1, none, -1) : mw::slice_range(0, e, none));
            }
            const std::vector<Tensor<int>> inputs = {v, other.slice(cut), v};
            Tensor<int> r = mw::concatenate(inputs, axis);
            EXPECT_EQ(values(r), values(walk_concatenate(inputs, axis)));
            Shape expected = v.shape();
            expected[axis] = 2 * v.shape()[axis] + 2;
            expect_new_row_major(r, expected);
        }
    }
}

TEST(Concatenate, SizesThatWouldWrapAreRefused) {
    const Tensor<int> one = iota_tensor<int>({1});
    // Broadcasting repeats a single stored element with step 0, so extents this large need no
    // memory and the sums can be tested.
    const Tensor<int> big = one.broadcast_to({size_t{1} << 62});
    // 4 * 2^62 = 2^64 wraps to 0, which would pass for an empty result.
    EXPECT_EQ(message_of([&] { mw::concatenate<int>({big, big, big, big}, 0); }), "concatenate: result is too large");
    EXPECT_THROW(mw::concatenate<int>({big, big, big, big}, 0), std::invalid_argument);
    // 2^63 + 2^63 + 6 wraps to 6.
    const Tensor<int> half = one.broadcast_to({size_t{1} << 63});
    EXPECT_EQ(message_of([&] {
                  mw::concatenate<int>({half, half, iota_tensor<int>({6})}, 0);
              }),
              "concatenate: result is too large");
    // The axis sum fits, the element count does not.
    const Tensor<int> wide = iota_tensor<int>({1, 1}).broadcast_to({size_t{1} << 32, size_t{1} << 31});
    // Each input holds 2^32 * 2^31 = 2^63 elements. The joined first extent is 2^33, and 2^33 *
    // 2^31 = 2^64 wraps to 0.
    EXPECT_EQ(message_of([&] { mw::concatenate<int>({wide, wide}, 0); }), "concatenate: result is too large");
    // A count that fits but whose bytes do not gets the constructor's refusal.
    EXPECT_EQ(message_of([&] {
                  // 2^62 + 2^62 = 2^63 elements still fit in 64 bits, so concatenate's own check
                  // lets them through; it is the number of bytes that is refused.
                  mw::concatenate<int>({big, big}, 0);
              }),
              "Tensor shape (9223372036854775808) has more elements than can be stored.");
    // A zero extent elsewhere makes any sum harmless.
    const Tensor<int> none_wide = iota_tensor<int>({1, 0}).broadcast_to({size_t{1} << 63, 0});
    EXPECT_EQ(mw::concatenate<int>({none_wide, iota_tensor<int>({2, 0})}, 0).numel(), 0u);
}

// ----------------------------------------------------------------------------- stack

TEST(Stack, RefusalsInTheirOrder) {
    const Tensor<int> a = iota_tensor<int>({2});
    const Tensor<int> b = iota_tensor<int>({2, 3});
    const Tensor<int> s = iota_tensor<int>({});
    // For inputs of rank n the new axis may be -(n + 1) to n, so b accepts -3 to 2 and the 0-D s
    // accepts -1 and 0. The axis is judged by the first tensor, before shapes are compared: a has
    // one axis, so axis 2 is refused although b's shape differs as well. A different rank, (2)
    // against (2, 1), gets the same message as a different extent.
    const std::vector<std::tuple<std::vector<Tensor<int>>, int64_t, std::string>> cases = {
        {{}, 7, "stack: need at least one tensor"},
        {{b, b}, 3, "stack: axis out of range"},
        {{b, b}, -4, "stack: axis out of range"},
        {{s, s}, 1, "stack: axis out of range"},
        {{s, s}, -2, "stack: axis out of range"},
        {{a, iota_tensor<int>({2, 1})}, 0, "stack: all tensors must have the same shape"},
        {{a, b}, 2, "stack: axis out of range"},
        {{a, b}, 0, "stack: all tensors must have the same shape"},
        {{a, a, iota_tensor<int>({3})}, 0, "stack: all tensors must have the same shape"},
        {{b, b}, INT64_MIN, "stack: axis out of range"},
    };
    for (const auto& [ts, axis, message] : cases) {
        expect_invalid([&] { mw::stack(ts, axis); }, message);
    }
}

TEST(Stack, PutsTensorJAtPositionJOfTheNewAxis) {
    const Tensor<int> a = iota_tensor<int>({2, 3});
    Tensor<int> b = iota_tensor<int>({2, 3});
    for (size_t i = 0; i < 6; ++i) b.at_linear(i) += 100;
    const std::vector<std::tuple<int64_t, Shape>> axes = {
        {0, {2, 2, 3}}, {-3, {2, 2, 3}}, {1, {2, 2, 3}}, {-2, {2, 2, 3}}, {2, {2, 3, 2}}, {-1, {2, 3, 2}},
    };
    for (const auto& [axis, shape] : axes) {
        Tensor<int> r = mw::stack<int>({a, b}, axis);
        expect_new_row_major(r, shape);
        const size_t at = static_cast<size_t>(axis < 0 ? axis + 3 : axis);
        mw::detail::walk(r, [&](const std::vector<size_t>& idx) {
            std::vector<size_t> in = idx;
            // Dropping the new axis from the result's index leaves the input's index. For axis 1,
            // index (1, 0, 2) reads a at (1, 2), which is 5, and (1, 1, 2) reads b there, which is
            // 105.
            in.erase(in.begin() + static_cast<std::ptrdiff_t>(at));
            EXPECT_EQ(r.at(idx), (idx[at] == 0 ? a : b).at(in));
        });
    }
    Tensor<int> single = mw::stack<int>({a}, 0);
    EXPECT_EQ(single.shape(), (Shape{1, 2, 3}));
    EXPECT_NE(single.storage(), a.storage());

    Tensor<int> scalars =
        mw::stack<int>({iota_tensor<int>({}), iota_tensor<int>({1}).squeeze(), iota_tensor<int>({})}, -1);
    EXPECT_EQ(scalars.shape(), Shape{3});
    EXPECT_EQ(mw::stack<int>({iota_tensor<int>({0, 3}), iota_tensor<int>({0, 3})}, 1).shape(), (Shape{0, 2, 3}));

    // Views of every layout stack as the walk over them reads.
    for (const auto& [name, v] : layouts(iota_tensor<int>({3, 4, 5}))) {
        // The upper end is included because the result has one axis more than the inputs; -1 and
        // v.ndim() name the same last place.
        for (int64_t axis = -1; axis <= static_cast<int64_t>(v.ndim()); ++axis) {
            SCOPED_TRACE(name + ", axis " + std::to_string(axis));
            Tensor<int> r = mw::stack<int>({v, v.copy(), v}, axis);
            const size_t at = static_cast<size_t>(axis < 0 ? axis + static_cast<int64_t>(v.ndim()) + 1 : axis);
            // Stacking is concatenation once each input has an axis of extent 1 at the new place:
            // three (3, 4, 5) inputs on axis 1 become (3, 1, 4, 5) and join to (3, 3, 4, 5).
            std::vector<Tensor<int>> expanded = {v.expand_dims(axis), v.expand_dims(axis), v.expand_dims(axis)};
            EXPECT_EQ(values(r), values(walk_concatenate(expanded, at)));
        }
    }
}

TEST(Stack, SizesThatWouldWrapAreRefused) {
    const Tensor<int> half = iota_tensor<int>({1}).broadcast_to({size_t{1} << 63});
    EXPECT_EQ(message_of([&] { mw::stack<int>({half, half}, 0); }), "stack: result is too large");
    // 3 * 2^63 wraps to 2^63, which is not 0, so testing the product for 0 would not be enough to
    // notice it.
    EXPECT_EQ(message_of([&] { mw::stack<int>({half, half, half}, -1); }), "stack: result is too large");
    // The first two extents of the result, 3 * 2^63, would wrap on their own, but the zero extent
    // makes the count 0, so the shape has to be accepted.
    const Tensor<int> empty = iota_tensor<int>({1, 0}).broadcast_to({size_t{1} << 63, 0});
    EXPECT_EQ(mw::stack<int>({empty, empty, empty}, 0).shape(), (Shape{3, size_t{1} << 63, 0}));
}

// ----------------------------------------------------------------------------- the copy plan

TEST(CopyPlan, MergesAxesBothSidesStepThroughAsOne) {
    using mw::detail::plan_copy;
    // The arguments are the extents, the source steps and the destination steps. An axis joins the
    // next one when, on both sides, its step is the next extent times the next step: 4 = 4 * 1 and
    // 12 = 3 * 4, so one run of 24 remains.
    auto plan = plan_copy({2, 3, 4}, {12, 4, 1}, {12, 4, 1});
    EXPECT_EQ(plan.shape, (Shape{24}));
    plan = plan_copy({2, 3, 4}, {12, 4, 1}, {24, 4, 1});  // the destination's rows are further apart
    // The destination steps by 24 where 3 * 4 = 12 would be dense, so the outer axis stays and the
    // inner two merge into 12.
    EXPECT_EQ(plan.shape, (Shape{2, 12}));
    plan = plan_copy({2, 1, 3}, {1, 99, 2}, {3, 3, 1});  // an axis of extent 1 takes no part
    // The step 99 is dropped with its axis. The destination could merge, as 3 = 3 * 1, but the
    // source cannot: its step is 1 and not 3 * 2 = 6.
    EXPECT_EQ(plan.shape, (Shape{2, 3}));
    EXPECT_EQ(plan.src, (Strides{1, 2}));
    plan = plan_copy({1, 1}, {5, 7}, {1, 1});
    EXPECT_EQ(plan.shape, (Shape{1}));
    plan = plan_copy({3, 4}, {0, 0}, {4, 1});  // broadcast: every step 0
    // 0 = 4 * 0 on the source side and 4 = 4 * 1 on the destination side, so the merged axis of 12
    // reads one element again and again.
    EXPECT_EQ(plan.shape, (Shape{12}));
    EXPECT_EQ(plan.src, (Strides{0}));
}

TEST(CopyPlan, OddBytesOfNumbersArriveUnchanged) {
    // A bool byte other than 0 and 1 (written through a buffer) is carried, not read.
    Tensor<bool> t({2, 3}, false);
    const unsigned char raw[6] = {0, 1, 2, 255, 7, 0};
    std::memcpy(t.data(), raw, 6);
    Tensor<bool> r = mw::concatenate<bool>({t.transpose({}), t.transpose({})}, 0);
    // The rows 0 1 2 and 255 7 0 read by columns give 0 255, 1 7 and 2 0, twice over.
    const unsigned char expected[12] = {0, 255, 1, 7, 2, 0, 0, 255, 1, 7, 2, 0};
    // Bytes are compared because reading a bool that holds 2 or 255 is undefined, and a comparison
    // as bool could not tell them from 1.
    EXPECT_EQ(std::memcmp(r.data(), expected, 12), 0);
}

// Elements of a size with no loop of its own (12 bytes) take the general byte copy.
struct Triple {
    int32_t a, b, c;
    bool operator==(const Triple&) const = default;
};

template <class T>
Tensor<T> numbered(const Shape& shape) {
    Tensor<T> t(shape, T{});
    for (size_t i = 0; i < t.numel(); ++i) {
        if constexpr (std::is_same_v<T, Triple>) {
            const auto k = static_cast<int32_t>(i);
            t.at_linear(i) = Triple{k, -k, 3 * k};
        } else {
            t.at_linear(i) = static_cast<T>(i % 251);
        }
    }
    return t;
}

template <class T>
class LargeLayouts : public ::testing::Test {};
using PlainTypes = ::testing::Types<bool, int32_t, double, Triple>;
TYPED_TEST_SUITE(LargeLayouts, PlainTypes);

// Layouts large enough for whole and partial tiles, read far apart along the last
// axis (transposed), with negative steps, and with steps on both sides.
TYPED_TEST(LargeLayouts, EqualTheElementWalk) {
    using T = TypeParam;
    const Tensor<T> t = numbered<T>({37, 45});
    const Tensor<T> cube = numbered<T>({3, 40, 33});
    // The inputs of a case need equal shapes, not just equal extents off the axis, because they
    // are stacked as well. That is why the last case stops the even columns at 44: columns 0 to 42
    // and 1 to 43 are 22 each, where column 44 would make 23 against 22. The slice with steps -1
    // and -3 turns (45, 37) into (45, 13).
    const std::vector<std::pair<std::vector<Tensor<T>>, size_t>> cases = {
        {{t.transpose({}), t.transpose({})}, 0},
        {{t.transpose({}), t.transpose({})}, 1},
        {{t.transpose({}).slice({mw::slice_range(none, none, -1), mw::slice_range(none, none, -3)})}, 1},
        {{cube.transpose({0, 2, 1}), cube.transpose({0, 2, 1})}, 2},
        {{cube.transpose({}), cube.transpose({}).slice({mw::slice_range(none, none, -1)})}, 0},
        {{t.slice({mw::slice_all(), mw::slice_range(0, 44, 2)}),
          t.slice({mw::slice_all(), mw::slice_range(1, none, 2)})},
         1},
    };
    for (size_t c = 0; c < cases.size(); ++c) {
        SCOPED_TRACE("case " + std::to_string(c));
        const auto& [inputs, axis] = cases[c];
        EXPECT_EQ(values(mw::concatenate(inputs, axis)), values(walk_concatenate(inputs, axis)));
        EXPECT_EQ(values(inputs[0].reshape({-1})), values(inputs[0]));
        // Two inputs stacked on the last axis put neighbours of one input two apart in the result,
        // so the destination has a step too.
        const Tensor<T> stacked = mw::stack(inputs, -1);
        std::vector<Tensor<T>> expanded;
        for (const auto& in : inputs) expanded.push_back(in.expand_dims(-1));
        EXPECT_EQ(values(stacked), values(walk_concatenate(expanded, inputs[0].ndim())));
    }
}

// ----------------------------------------------------------------------------- elements with inner storage

template <class E>
struct Element;

template <class T>
struct Element<mw::Pcf<T, T>> {
    // A copied Pcf has points of its own, so a copy and its source have different inner addresses.
    static constexpr bool shares = false;
    static mw::Pcf<T, T> make(int label) {
        return mw::Pcf<T, T>({{T(0), T(label)}, {T(1), T(label + 1)}, {T(2), T(0)}});
    }
    static int label(const mw::Pcf<T, T>& e) { return static_cast<int>(e.points()[0].v); }
    static const void* inner(const mw::Pcf<T, T>& e) { return e.points().data(); }
};

template <class T>
struct Element<mw::Tensor<T>> {
    // Copying a Tensor leaves both referring to the same storage, and that is the address inner()
    // gives.
    static constexpr bool shares = true;
    static mw::Tensor<T> make(int label) { return mw::Tensor<T>({2, 3}, T(label)); }
    static int label(const mw::Tensor<T>& e) { return static_cast<int>(e.at({0, 0})); }
    static const void* inner(const mw::Tensor<T>& e) { return e.storage().get(); }
};

template <class M>
struct MatrixElement {
    static constexpr bool shares = true;
    static M make(int label) { return M(3, std::remove_cvref_t<decltype(*std::declval<M>().data())>(label)); }
    static int label(const M& e) { return static_cast<int>(e.data()[0]); }
    static const void* inner(const M& e) { return e.data(); }
};
template <class T>
struct Element<mw::SymmetricMatrix<T>> : MatrixElement<mw::SymmetricMatrix<T>> {};
template <class T>
struct Element<mw::DistanceMatrix<T>> : MatrixElement<mw::DistanceMatrix<T>> {};

template <class T>
struct Element<mw::ph::Barcode<T>> {
    static constexpr bool shares = false;
    // The label is the birth of the first bar, so label() depends on bars() keeping that bar in
    // front.
    static mw::ph::Barcode<T> make(int label) { return mw::ph::Barcode<T>({{T(label), T(label + 1)}, {T(0), T(5)}}); }
    static int label(const mw::ph::Barcode<T>& e) { return static_cast<int>(e.bars()[0].birth); }
    static const void* inner(const mw::ph::Barcode<T>& e) { return e.bars().data(); }
};

template <class E>
class ObjectJoin : public ::testing::Test {
protected:
    using K = Element<E>;

    // Labels first, first + 1, ... in row-major order.
    static Tensor<E> labelled(const Shape& shape, int first) {
        Tensor<E> t(shape, E{});
        // Made one by one and not by filling with one value: copies of a single sharing element
        // would have the same inner address, and expect_copies could not tell a misplaced element
        // by it.
        for (size_t i = 0; i < t.numel(); ++i) t.at_linear(i) = K::make(first + static_cast<int>(i));
        return t;
    }

    static std::vector<int> labels(const Tensor<E>& t) {
        std::vector<int> out;
        mw::detail::walk(t, [&](const std::vector<size_t>& idx) { out.push_back(K::label(t.at(idx))); });
        return out;
    }

    // Every result element is the element type's copy of the input element the
    // walk puts there: inner storage shared or copied as the type does.
    static void expect_copies(const Tensor<E>& result, const Tensor<E>& reference) {
        EXPECT_EQ(labels(result), labels(reference));
        mw::detail::walk(result, [&](const std::vector<size_t>& idx) {
            // Where copies share, both addresses are the input element's; where they do not, each
            // side has a buffer of its own. Both tensors are alive here, so equal addresses mean
            // sharing and not memory used again.
            const bool same = K::inner(result.at(idx)) == K::inner(reference.at(idx));
            EXPECT_EQ(same, K::shares);
        });
    }
};

using ObjectTypes = ::testing::Types<mw::Pcf<float, float>, mw::Pcf<double, double>, mw::Pcf<int32_t, int32_t>,
                                     mw::Pcf<int64_t, int64_t>, mw::Tensor<float>, mw::Tensor<double>,
                                     mw::SymmetricMatrix<float>, mw::SymmetricMatrix<double>, mw::DistanceMatrix<float>,
                                     mw::DistanceMatrix<double>, mw::ph::Barcode<float>, mw::ph::Barcode<double>>;
TYPED_TEST_SUITE(ObjectJoin, ObjectTypes);

TYPED_TEST(ObjectJoin, ConcatenateStackAndReshapeCopyElementsAsTheirTypeDoes) {
    using E = TypeParam;
    const Tensor<E> a = this->labelled({2, 3}, 0);
    const Tensor<E> b = this->labelled({2, 2}, 10);
    const Tensor<E> at = a.transpose({});
    const Tensor<E> reversed = a.slice({mw::slice_all(), mw::slice_range(none, none, -1)});

    this->expect_copies(mw::concatenate<E>({a, b, reversed}, 1), walk_concatenate<E>({a, b, reversed}, 1));
    this->expect_copies(mw::concatenate<E>({at, at}, 0), walk_concatenate<E>({at, at}, 0));
    this->expect_copies(mw::stack<E>({a, reversed}, 2),
                        walk_concatenate<E>({a.expand_dims(2), reversed.expand_dims(2)}, 2));
    this->expect_copies(at.reshape({-1}), at.copy().reshape({-1}));
    // A contiguous tensor reshapes into a view: the very same elements.
    EXPECT_EQ(&a.reshape({6}).at({4}), &a.at({1, 1}));
    // Views made by the other operations address the input's own elements.
    EXPECT_EQ(&at.expand_dims(1).at({2, 0, 1}), &a.at({1, 2}));
    EXPECT_EQ(&a.expand_dims(0).squeeze().at({1, 0}), &a.at({1, 0}));
    // Cut before column 1, the second piece's column 1 is column 2 of a.
    EXPECT_EQ(&mw::split(a, std::vector<size_t>{1}, 1)[1].at({1, 1}), &a.at({1, 2}));
}

}  // namespace
