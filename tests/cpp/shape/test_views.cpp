// Reshape, transpose, swapaxes, squeeze and expand_dims: the fields of every
// result, which results share storage, and the refusals with their messages;
// the tensor's members of the same names (and slice) against the free functions.

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <stdexcept>
#include <string>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include "mlark/pcf/pcf.hpp"
#include "shape_support.hpp"

namespace {

using namespace shape_test;
using Request = std::vector<int64_t>;

constexpr int64_t kHuge = 6148914691236517206;  // 3 * kHuge wraps to 2 in 64 bits

// ----------------------------------------------------------------------------- reshape

struct ReshapeCase {
    Shape input;
    Request request;
    Shape shape;
    Strides strides;
};

TEST(Reshape, ContiguousInputGivesAViewWithRowMajorSteps) {
    // A step is the product of the extents that follow, zeros included: (2, 0, 4) has steps 0 * 4
    // = 0, 4 and 1. The -1 becomes the element count divided by the other extents: 6 / 3 = 2, and
    // 0 / 3 = 0 for the empty input. A 0-D tensor has one element, the empty product, so it can
    // become (1, 1), and (1, 1) can become ().
    const std::vector<ReshapeCase> cases = {
        {{2, 3}, {3, -1}, {3, 2}, {2, 1}},
        {{2, 3}, {-1}, {6}, {1}},
        {{2, 3}, {6, 1, 1}, {6, 1, 1}, {1, 1, 1}},
        {{0, 3}, {-1}, {0}, {1}},
        {{0, 3}, {3, -1}, {3, 0}, {0, 1}},
        {{0, 3}, {5, 0}, {5, 0}, {0, 1}},
        {{0, 3}, {2, 0, 4}, {2, 0, 4}, {0, 4, 1}},
        {{}, {}, {}, {}},
        {{}, {1, 1}, {1, 1}, {1, 1}},
        {{}, {-1}, {1}, {1}},
        {{1, 1}, {}, {}, {}},
        // A zero extent makes the count 0 however large the others are.
        {{0}, {4294967296, 4294967296, 0}, {4294967296, 4294967296, 0}, {0, 0, 1}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(mw::shape_to_string(c.input) + " -> " + mw::shape_to_string(c.shape));
        Tensor<int> t = iota_tensor<int>(c.input);
        Tensor<int> r = t.reshape(c.request);
        EXPECT_EQ(r.shape(), c.shape);
        EXPECT_EQ(r.strides(), c.strides);
        EXPECT_EQ(r.storage(), t.storage());
        EXPECT_EQ(r.offset(), t.offset());
        EXPECT_EQ(r.view_type(), mw::ViewType::Strided);
        EXPECT_TRUE(r.is_contiguous());
        EXPECT_EQ(values(r), values(t));
    }
}

TEST(Reshape, RefusalsInTheirOrder) {
    // The request is read from left to right, so {-3, -1, -1} names -3 while {-1, -1, -3} stops at
    // the second -1. A -1 next to a 0 is refused even for an empty tensor, as no single extent
    // follows from it. With kHuge the product wraps to 2, just the input's count, so comparing the
    // wrapped product would let it through. In the last row the 0 makes the product 0, so it is
    // not too large but cannot be divided by.
    const std::vector<std::tuple<Shape, Request, std::string>> cases = {
        {{2, 3}, {4, -1}, "Cannot infer dimension: total size 6 is not divisible by 4"},
        {{2, 3}, {0, -1}, "Cannot infer dimension: total size 6 is not divisible by 0"},
        {{2, 3}, {4, 2}, "Cannot reshape tensor of size 6 into shape (4, 2)"},
        {{2, 3}, {7}, "Cannot reshape tensor of size 6 into shape (7)"},
        {{2, 3}, {}, "Cannot reshape tensor of size 6 into shape ()"},
        {{2, 3}, {-1, -1}, "Only one dimension can be inferred (-1)"},
        {{2, 3}, {2, -3}, "Invalid dimension size: -3"},
        {{2, 3}, {-3, -1, -1}, "Invalid dimension size: -3"},
        {{2, 3}, {-1, -1, -3}, "Only one dimension can be inferred (-1)"},
        {{2, 3}, {-1, -5}, "Invalid dimension size: -5"},
        {{2, 3}, {INT64_MIN}, "Invalid dimension size: -9223372036854775808"},
        {{0, 3}, {0, -1}, "Cannot infer dimension: total size 0 is not divisible by 0"},
        {{}, {0}, "Cannot reshape tensor of size 1 into shape (0)"},
        {{}, {2, -1}, "Cannot infer dimension: total size 1 is not divisible by 2"},
        // Extents whose product wraps: 2^64 looks like 0, 3 * kHuge like 2.
        {{0}, {4294967296, 4294967296}, "Cannot reshape tensor of size 0 into shape (4294967296, 4294967296)"},
        {{2}, {3, kHuge}, "Cannot reshape tensor of size 2 into shape (3, 6148914691236517206)"},
        {{2}, {3, kHuge, -1}, "Cannot reshape tensor of size 2: requested shape is too large"},
        {{0}, {4294967296, -1, 4294967296}, "Cannot reshape tensor of size 0: requested shape is too large"},
        // The Part's own checks come before the size check.
        {{2}, {3, kHuge, -1, -1}, "Only one dimension can be inferred (-1)"},
        {{2}, {4294967296, 4294967296, 0, -1}, "Cannot infer dimension: total size 2 is not divisible by 0"},
    };
    for (const auto& [input, request, message] : cases) {
        const Tensor<int> t = iota_tensor<int>(input);
        expect_invalid([&] { t.reshape(request); }, message);
    }
}

TEST(Reshape, NonContiguousInputIsCopiedInRowMajorOrder) {
    Tensor<int> t = iota_tensor<int>({2, 3});
    Tensor<int> r = t.transpose({}).reshape({6});
    EXPECT_EQ(values(r), (std::vector<int>{0, 3, 1, 4, 2, 5}));
    EXPECT_NE(r.storage(), t.storage());
    EXPECT_EQ(r.offset(), 0);
    EXPECT_TRUE(r.is_contiguous());
    r.at({0}) = 100;
    EXPECT_EQ(t.at({0, 0}), 0);

    // Whole rows lie densely, but the flag decides: the view is copied.
    Tensor<int> rows = t.slice({mw::slice_range(1, 2, std::nullopt)});
    Tensor<int> r2 = rows.reshape({3});
    EXPECT_NE(r2.storage(), t.storage());
    EXPECT_EQ(values(r2), (std::vector<int>{3, 4, 5}));

    // A transposed identity is not contiguous either.
    EXPECT_NE(t.transpose({0, 1}).reshape({6}).storage(), t.storage());
}

TEST(Reshape, FlatViewIsSharedAndBecomesStrided) {
    Tensor<int> t = iota_tensor<int>({2, 3});
    Tensor<int> flat = t.flatten();
    // A flat view counts as contiguous, so no copy is made; the result has to be Strided again,
    // with steps of its own.
    Tensor<int> r = flat.reshape({3, 2});
    EXPECT_EQ(r.storage(), t.storage());
    EXPECT_EQ(r.view_type(), mw::ViewType::Strided);
    EXPECT_EQ(r.strides(), (Strides{2, 1}));
    r.at({0, 0}) = -1;
    EXPECT_EQ(t.at({0, 0}), -1);
}

TEST(Reshape, CopiesOfNegativeAndBroadcastStepsMatchTheElementWalk) {
    Tensor<int> t = iota_tensor<int>({3, 4, 5});
    // The first view has shape (3, 2, 5), with the first axis backwards and the second at 1 and 3.
    // The fourth repeats one (4, 5) slice with step 0, so its 40 elements come from 20 stored
    // ones. The last fixes all three indexes and is 0-D: its one element, 2 * 20 + 3 * 5 + 4 = 59,
    // becomes shape (1).
    const std::vector<Tensor<int>> views = {
        t.slice({mw::slice_range(std::nullopt, std::nullopt, -1), mw::slice_range(1, std::nullopt, 2)}),
        t.slice({mw::slice_all(), mw::slice_all(), mw::slice_range(std::nullopt, std::nullopt, -2)}),
        t.transpose({2, 0, 1}),
        t.slice({mw::slice_index(1)}).broadcast_to({2, 4, 5}),
        t.slice({mw::slice_index(2), mw::slice_index(3), mw::slice_index(4)}),
    };
    for (const auto& v : views) {
        Tensor<int> r = v.reshape({-1});
        EXPECT_EQ(values(r), values(v));
        EXPECT_EQ(r.shape(), Shape{v.numel()});
    }
}

// ----------------------------------------------------------------------------- transpose and swapaxes

TEST(Transpose, PermutesShapeAndStepsAndKeepsTheOffset) {
    Tensor<int> t = iota_tensor<int>({2, 3, 4});
    struct Case {
        Tensor<int> view;
        Shape shape;
        Strides strides;
    };
    // The steps (12, 4, 1) move with their axes. An empty list reverses the axes, which for three
    // axes is the same as swapping the first and the last.
    const std::vector<Case> cases = {
        {t.transpose({}), {4, 3, 2}, {1, 4, 12}},        {t.swapaxes(0, 2), {4, 3, 2}, {1, 4, 12}},
        {t.transpose({1, 0, 2}), {3, 2, 4}, {4, 12, 1}}, {t.transpose({0, 1, 2}), {2, 3, 4}, {12, 4, 1}},
        {t.swapaxes(1, 1), {2, 3, 4}, {12, 4, 1}},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(c.view.shape(), c.shape);
        EXPECT_EQ(c.view.strides(), c.strides);
        EXPECT_EQ(c.view.storage(), t.storage());
        EXPECT_EQ(c.view.offset(), 0);
        // This holds for the identity permutation and swapaxes(1, 1) too, although their steps are
        // still row-major, so a later reshape of such a view copies.
        EXPECT_FALSE(c.view.is_contiguous());
        EXPECT_EQ(c.view.view_type(), mw::ViewType::Strided);
    }
    Tensor<int> v = t.transpose({2, 0, 1});
    // Axis k of the result is axis axes[k] of the input, so (3, 1, 2) puts 3 on axis 2, 1 on axis
    // 0 and 2 on axis 1, which is t at (1, 2, 3).
    v.at({3, 1, 2}) = -7;
    EXPECT_EQ(t.at({1, 2, 3}), -7);

    Tensor<int> sliced = t.slice({mw::slice_index(1)});
    // Index 1 on the first axis skips 1 * 12 elements, and transposing keeps that start.
    EXPECT_EQ(sliced.transpose({}).offset(), 12);
    Tensor<int> zero = iota_tensor<int>({0, 5});
    EXPECT_EQ(zero.transpose({}).shape(), (Shape{5, 0}));
    EXPECT_EQ(zero.transpose({}).strides(), (Strides{1, 5}));

    Tensor<int> flat = t.flatten();
    Tensor<int> ft = flat.transpose({});
    EXPECT_EQ(ft.view_type(), mw::ViewType::Strided);
    EXPECT_EQ(ft.strides(), (Strides{1}));
    EXPECT_EQ(values(ft), values(flat));

    Tensor<int> scalar = iota_tensor<int>({});
    Tensor<int> st = scalar.transpose({});
    EXPECT_EQ(st.ndim(), 0u);
    EXPECT_FALSE(st.is_contiguous());
    EXPECT_EQ(st.storage(), scalar.storage());
}

TEST(Transpose, Refusals) {
    const Tensor<int> t3 = iota_tensor<int>({2, 3, 4});
    const Tensor<int> t2 = iota_tensor<int>({2, 3});
    const Tensor<int> t0 = iota_tensor<int>({});
    // The length is checked first, so {5, 0} is refused for its 2 entries and not for the 5. The
    // entries then go from left to right: {0, 0, 5} stops at the repeated 0, {5, 0, 0} at the 5.
    // swapaxes checks both arguments and has no valid axis on a 0-D tensor, not even 0 with 0.
    const std::vector<std::pair<std::function<void()>, std::string>> cases = {
        {[&] {
             t3.transpose({5, 0});
         },
         "transpose: axes must have length 3, got 2"},
        {[&] {
             t3.transpose({0, 0, 5});
         },
         "transpose: repeated axis 0"},
        {[&] {
             t3.transpose({5, 0, 0});
         },
         "transpose: axis 5 out of range"},
        {[&] {
             t2.transpose({SIZE_MAX, 0});
         },
         "transpose: axis 18446744073709551615 out of range"},
        {[&] { t0.transpose({0}); }, "transpose: axes must have length 0, got 1"},
        {[&] { t0.swapaxes(0, 0); }, "swapaxes: axis out of range for tensor with 0 dimensions"},
        {[&] { t3.swapaxes(0, 3); }, "swapaxes: axis out of range for tensor with 3 dimensions"},
        {[&] { t3.swapaxes(3, 0); }, "swapaxes: axis out of range for tensor with 3 dimensions"},
    };
    for (const auto& [call, message] : cases) expect_invalid(call, message);
}

// ----------------------------------------------------------------------------- squeeze and expand_dims

TEST(Squeeze, DropsAxesOfExtentOne) {
    // Shape (1, 3, 1, 2) with steps (6, 2, 2, 1).
    Tensor<int> t = iota_tensor<int>({1, 3, 1, 2});
    Tensor<int> s = t.squeeze();
    EXPECT_EQ(s.shape(), (Shape{3, 2}));
    // The kept axes bring their steps along unchanged; an axis of extent 1 has index 0 alone, so
    // its step adds nothing to an address.
    EXPECT_EQ(s.strides(), (Strides{2, 1}));
    EXPECT_TRUE(s.is_contiguous());
    EXPECT_EQ(s.storage(), t.storage());

    EXPECT_EQ(iota_tensor<int>({1, 1, 1}).squeeze().ndim(), 0u);
    EXPECT_EQ(iota_tensor<int>({}).squeeze().ndim(), 0u);
    // An extent of 0 is kept, since dropping it would turn an empty tensor into one with elements.
    EXPECT_EQ(iota_tensor<int>({0, 1, 3}).squeeze().shape(), (Shape{0, 3}));
    EXPECT_EQ(iota_tensor<int>({1, 1, 4}).squeeze(0).shape(), (Shape{1, 4}));
    EXPECT_EQ(iota_tensor<int>({1, 1, 4}).squeeze(1).shape(), (Shape{1, 4}));

    // The element of an all-ones tensor is the one at the view's offset.
    Tensor<int> big = iota_tensor<int>({3, 4});
    Tensor<int> one = big.slice({mw::slice_range(2, 3, std::nullopt), mw::slice_range(1, 2, std::nullopt)});
    Tensor<int> scalar = one.squeeze();
    // The slices start at row 2, column 1, so the offset is 2 * 4 + 1 = 9. The 0-D result has no
    // index to add and must find its element by the offset alone.
    EXPECT_EQ(scalar.at(std::vector<size_t>{}), 9);
    EXPECT_FALSE(scalar.is_contiguous());
    EXPECT_EQ(scalar.offset(), 9);

    EXPECT_EQ(message_of([] { iota_tensor<int>({}).squeeze(0); }),
              "squeeze: axis 0 out of range for tensor with 0 dimensions");
    EXPECT_EQ(message_of([] {
                  iota_tensor<int>({1, 2}).squeeze(2);
              }),
              "squeeze: axis 2 out of range for tensor with 2 dimensions");
    EXPECT_EQ(message_of([] { iota_tensor<int>({1, 2}).squeeze(1); }), "squeeze: cannot squeeze axis 1 with size 2");
    EXPECT_EQ(message_of([] { iota_tensor<int>({3, 0}).squeeze(1); }), "squeeze: cannot squeeze axis 1 with size 0");
    EXPECT_THROW(iota_tensor<int>({1, 2}).squeeze(1), std::invalid_argument);
}

TEST(ExpandDims, InsertsAnAxisWithTheStepOfTheAxisAfterIt) {
    Tensor<int> t = iota_tensor<int>({2, 3});
    Tensor<int> tt = t.transpose({});
    // The steps of t are (3, 1), those of tt (1, 3). The new axis takes the step of the axis it is
    // put before, and 1 at the end: before axis 1 of tt that is 3, giving (1, 3, 3). Negative axes
    // count over the result's three axes, so -3 means 0 and -1 means 2.
    const std::vector<std::tuple<Tensor<int>, int64_t, Shape, Strides>> cases = {
        {t, 0, {1, 2, 3}, {3, 3, 1}},  {t, -3, {1, 2, 3}, {3, 3, 1}}, {t, 1, {2, 1, 3}, {3, 1, 1}},
        {t, -2, {2, 1, 3}, {3, 1, 1}}, {t, 2, {2, 3, 1}, {3, 1, 1}},  {t, -1, {2, 3, 1}, {3, 1, 1}},
        {tt, 0, {1, 3, 2}, {1, 1, 3}}, {tt, 1, {3, 1, 2}, {1, 3, 3}}, {tt, 2, {3, 2, 1}, {1, 3, 1}},
    };
    for (const auto& [input, axis, shape, strides] : cases) {
        Tensor<int> e = input.expand_dims(axis);
        EXPECT_EQ(e.shape(), shape) << axis;
        EXPECT_EQ(e.strides(), strides) << axis;
        // Taken over from the input: true for t, false for the transposed tt. For t at axis 0 the
        // new step is 3 where row-major steps would have 6, so a contiguous tensor need not have
        // exactly the row-major steps on an axis of extent 1.
        EXPECT_EQ(e.is_contiguous(), input.is_contiguous());
        EXPECT_EQ(e.storage(), t.storage());
        EXPECT_EQ(values(e), values(input));
        const int64_t adjusted = axis < 0 ? axis + 3 : axis;
        // squeeze takes an unsigned axis, so a negative one is first counted from the result's
        // three axes. Dropping the new axis must give back the input's shape and steps.
        Tensor<int> back = e.squeeze(static_cast<size_t>(adjusted));
        EXPECT_EQ(back.shape(), input.shape());
        EXPECT_EQ(back.strides(), input.strides());
    }
    for (int64_t axis : {0, -1}) {
        Tensor<int> e = iota_tensor<int>({}).expand_dims(axis);
        EXPECT_EQ(e.shape(), (Shape{1}));
        EXPECT_EQ(e.strides(), (Strides{1}));
    }
    Tensor<int> flat = t.flatten();
    Tensor<int> ef = flat.expand_dims(0);
    EXPECT_EQ(ef.view_type(), mw::ViewType::Strided);
    EXPECT_TRUE(ef.is_contiguous());
    EXPECT_EQ(values(ef), values(flat));

    // A negative axis is named after the rank plus one has been added: -5 + 3 = -2 for two axes,
    // -2 + 1 = -1 for none, and INT64_MIN + 3 ends in 805. A positive one appears as given.
    const std::vector<std::tuple<Shape, int64_t, std::string>> refusals = {
        {{}, 1, "expand_dims: axis 1 out of range for tensor with 0 dimensions"},
        {{}, -2, "expand_dims: axis -1 out of range for tensor with 0 dimensions"},
        {{2, 3}, -5, "expand_dims: axis -2 out of range for tensor with 2 dimensions"},
        {{2, 3}, 3, "expand_dims: axis 3 out of range for tensor with 2 dimensions"},
        {{2, 3}, INT64_MIN, "expand_dims: axis -9223372036854775805 out of range for tensor with 2 dimensions"},
    };
    for (const auto& [shape, axis, message] : refusals) {
        const Tensor<int> in = iota_tensor<int>(shape);
        expect_invalid([&] { in.expand_dims(axis); }, message);
    }
}

// ----------------------------------------------------------------------------- members

// The members take exactly these argument types, so braced lists convert as written.
static_assert(
    std::is_same_v<decltype(&Tensor<int>::reshape), Tensor<int> (Tensor<int>::*)(const std::vector<int64_t>&) const>);
// Taking a member's address without a target type compiles only while it has a single overload, so
// a second overload would be noticed here too.
static_assert(
    std::is_same_v<decltype(&Tensor<int>::transpose), Tensor<int> (Tensor<int>::*)(const std::vector<size_t>&) const>);
static_assert(std::is_same_v<decltype(&Tensor<int>::swapaxes), Tensor<int> (Tensor<int>::*)(size_t, size_t) const>);
static_assert(std::is_same_v<decltype(&Tensor<int>::expand_dims), Tensor<int> (Tensor<int>::*)(int64_t) const>);
static_assert(
    std::is_same_v<decltype(&Tensor<int>::slice), Tensor<int> (Tensor<int>::*)(std::vector<mw::SliceItem>) const>);
// squeeze has two overloads, so its address needs a target type; these two initialisers compile
// only while both signatures exist as written.
[[maybe_unused]] constexpr Tensor<int> (Tensor<int>::*squeeze_all)() const = &Tensor<int>::squeeze;
[[maybe_unused]] constexpr Tensor<int> (Tensor<int>::*squeeze_axis)(size_t) const = &Tensor<int>::squeeze;

// Storage is left out on purpose: reshaping a non-contiguous input copies it, so the member and
// the free function then return different storage. The fields are compared, not the elements.
template <class T>
void expect_same_view(const Tensor<T>& member, const Tensor<T>& free) {
    EXPECT_EQ(member.shape(), free.shape());
    EXPECT_EQ(member.strides(), free.strides());
    EXPECT_EQ(member.offset(), free.offset());
    EXPECT_EQ(member.view_type(), free.view_type());
    EXPECT_EQ(member.is_contiguous(), free.is_contiguous());
}

template <class T>
class Members : public ::testing::Test {};
using MemberElements = ::testing::Types<int, bool, mw::Pcf<double, double>, Tensor<float>>;
TYPED_TEST_SUITE(Members, MemberElements);

TYPED_TEST(Members, GiveWhatTheFreeFunctionsGive) {
    using E = TypeParam;
    const Tensor<E> t({2, 3, 4}, E{});
    // Row 1 onwards, the whole second axis and the last axis at 3 and 1 give shape (1, 3, 2) at
    // offset 12 + 3 = 15.
    const Tensor<E> view = t.slice({mw::slice_range(1, std::nullopt, std::nullopt), mw::slice_all(),
                                    mw::slice_range(std::nullopt, std::nullopt, -2)});
    // A contiguous tensor, a slice with a negative step and a transposed one: reshape gives a view
    // of the first and copies the other two.
    for (const Tensor<E>& in : {t, view, t.transpose({})}) {
        expect_same_view(in.reshape({3, -1}), mw::reshape(in, {3, -1}));
        expect_same_view(in.transpose({2, 0, 1}), mw::transpose(in, {2, 0, 1}));
        expect_same_view(in.transpose({}), mw::transpose(in, {}));
        expect_same_view(in.swapaxes(0, 2), mw::swapaxes(in, 0, 2));
        expect_same_view(in.expand_dims(-1), mw::expand_dims(in, -1));
        expect_same_view(in.expand_dims(1).squeeze(1), mw::squeeze(mw::expand_dims(in, 1), 1));
        // For the slice, which already has an extent of 1 in front, squeeze() without an axis
        // drops both: (1, 1, 3, 2) becomes (3, 2) and not the input's shape.
        expect_same_view(in.expand_dims(0).squeeze(), mw::squeeze(mw::expand_dims(in, 0)));
        expect_same_view(in.slice({mw::slice_index(-1), mw::slice_range(1, std::nullopt, 1)}),
                         mw::slice(in, {mw::slice_index(-1), mw::slice_range(1, std::nullopt, 1)}));
    }
    // Views share the storage; reshape infers the -1 from the element count.
    EXPECT_EQ(t.reshape({3, -1}).shape(), (Shape{3, 8}));
    EXPECT_EQ(t.reshape({3, -1}).storage(), t.storage());
    EXPECT_EQ(t.swapaxes(0, 1).storage(), t.storage());
    EXPECT_EQ(view.slice({}).offset(), view.offset());
    // The refusals are the free functions' own.
    EXPECT_EQ(message_of([&] { t.reshape({5, -1}); }), message_of([&] { mw::reshape(t, {5, -1}); }));
    EXPECT_EQ(message_of([&] { t.squeeze(0); }), "squeeze: cannot squeeze axis 0 with size 2");
    EXPECT_EQ(message_of([&] { t.slice({mw::slice_index(2)}); }),
              message_of([&] { mw::slice(t, {mw::slice_index(2)}); }));
}

}  // namespace
