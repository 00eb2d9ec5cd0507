// Reshape, transpose, swapaxes, squeeze and expand_dims: the fields of every
// result, which results share storage, and the refusals with their messages.

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <stdexcept>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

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
        Tensor<int> r = mw::reshape(t, c.request);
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
        expect_invalid([&] { mw::reshape(t, request); }, message);
    }
}

TEST(Reshape, NonContiguousInputIsCopiedInRowMajorOrder) {
    Tensor<int> t = iota_tensor<int>({2, 3});
    Tensor<int> r = mw::reshape(mw::transpose(t, {}), {6});
    EXPECT_EQ(values(r), (std::vector<int>{0, 3, 1, 4, 2, 5}));
    EXPECT_NE(r.storage(), t.storage());
    EXPECT_EQ(r.offset(), 0);
    EXPECT_TRUE(r.is_contiguous());
    r.at({0}) = 100;
    EXPECT_EQ(t.at({0, 0}), 0);

    // Whole rows lie densely, but the flag decides: the view is copied.
    Tensor<int> rows = mw::slice(t, {mw::slice_range(1, 2, std::nullopt)});
    Tensor<int> r2 = mw::reshape(rows, {3});
    EXPECT_NE(r2.storage(), t.storage());
    EXPECT_EQ(values(r2), (std::vector<int>{3, 4, 5}));

    // A transposed identity is not contiguous either.
    EXPECT_NE(mw::reshape(mw::transpose(t, {0, 1}), {6}).storage(), t.storage());
}

TEST(Reshape, FlatViewIsSharedAndBecomesStrided) {
    Tensor<int> t = iota_tensor<int>({2, 3});
    Tensor<int> flat = t.flatten();
    Tensor<int> r = mw::reshape(flat, {3, 2});
    EXPECT_EQ(r.storage(), t.storage());
    EXPECT_EQ(r.view_type(), mw::ViewType::Strided);
    EXPECT_EQ(r.strides(), (Strides{2, 1}));
    r.at({0, 0}) = -1;
    EXPECT_EQ(t.at({0, 0}), -1);
}

TEST(Reshape, CopiesOfNegativeAndBroadcastStepsMatchTheElementWalk) {
    Tensor<int> t = iota_tensor<int>({3, 4, 5});
    const std::vector<Tensor<int>> views = {
        mw::slice(t, {mw::slice_range(std::nullopt, std::nullopt, -1), mw::slice_range(1, std::nullopt, 2)}),
        mw::slice(t, {mw::slice_all(), mw::slice_all(), mw::slice_range(std::nullopt, std::nullopt, -2)}),
        mw::transpose(t, {2, 0, 1}),
        mw::slice(t, {mw::slice_index(1)}).broadcast_to({2, 4, 5}),
        mw::slice(t, {mw::slice_index(2), mw::slice_index(3), mw::slice_index(4)}),
    };
    for (const auto& v : views) {
        Tensor<int> r = mw::reshape(v, {-1});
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
    const std::vector<Case> cases = {
        {mw::transpose(t, {}), {4, 3, 2}, {1, 4, 12}},        {mw::swapaxes(t, 0, 2), {4, 3, 2}, {1, 4, 12}},
        {mw::transpose(t, {1, 0, 2}), {3, 2, 4}, {4, 12, 1}}, {mw::transpose(t, {0, 1, 2}), {2, 3, 4}, {12, 4, 1}},
        {mw::swapaxes(t, 1, 1), {2, 3, 4}, {12, 4, 1}},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(c.view.shape(), c.shape);
        EXPECT_EQ(c.view.strides(), c.strides);
        EXPECT_EQ(c.view.storage(), t.storage());
        EXPECT_EQ(c.view.offset(), 0);
        EXPECT_FALSE(c.view.is_contiguous());
        EXPECT_EQ(c.view.view_type(), mw::ViewType::Strided);
    }
    Tensor<int> v = mw::transpose(t, {2, 0, 1});
    v.at({3, 1, 2}) = -7;
    EXPECT_EQ(t.at({1, 2, 3}), -7);

    Tensor<int> sliced = mw::slice(t, {mw::slice_index(1)});
    EXPECT_EQ(mw::transpose(sliced, {}).offset(), 12);
    Tensor<int> zero = iota_tensor<int>({0, 5});
    EXPECT_EQ(mw::transpose(zero, {}).shape(), (Shape{5, 0}));
    EXPECT_EQ(mw::transpose(zero, {}).strides(), (Strides{1, 5}));

    Tensor<int> flat = t.flatten();
    Tensor<int> ft = mw::transpose(flat, {});
    EXPECT_EQ(ft.view_type(), mw::ViewType::Strided);
    EXPECT_EQ(ft.strides(), (Strides{1}));
    EXPECT_EQ(values(ft), values(flat));

    Tensor<int> scalar = iota_tensor<int>({});
    Tensor<int> st = mw::transpose(scalar, {});
    EXPECT_EQ(st.ndim(), 0u);
    EXPECT_FALSE(st.is_contiguous());
    EXPECT_EQ(st.storage(), scalar.storage());
}

TEST(Transpose, Refusals) {
    const Tensor<int> t3 = iota_tensor<int>({2, 3, 4});
    const Tensor<int> t2 = iota_tensor<int>({2, 3});
    const Tensor<int> t0 = iota_tensor<int>({});
    const std::vector<std::pair<std::function<void()>, std::string>> cases = {
        {[&] {
             mw::transpose(t3, {5, 0});
         },
         "transpose: axes must have length 3, got 2"},
        {[&] {
             mw::transpose(t3, {0, 0, 5});
         },
         "transpose: repeated axis 0"},
        {[&] {
             mw::transpose(t3, {5, 0, 0});
         },
         "transpose: axis 5 out of range"},
        {[&] {
             mw::transpose(t2, {SIZE_MAX, 0});
         },
         "transpose: axis 18446744073709551615 out of range"},
        {[&] { mw::transpose(t0, {0}); }, "transpose: axes must have length 0, got 1"},
        {[&] { mw::swapaxes(t0, 0, 0); }, "swapaxes: axis out of range for tensor with 0 dimensions"},
        {[&] { mw::swapaxes(t3, 0, 3); }, "swapaxes: axis out of range for tensor with 3 dimensions"},
        {[&] { mw::swapaxes(t3, 3, 0); }, "swapaxes: axis out of range for tensor with 3 dimensions"},
    };
    for (const auto& [call, message] : cases) expect_invalid(call, message);
}

// ----------------------------------------------------------------------------- squeeze and expand_dims

TEST(Squeeze, DropsAxesOfExtentOne) {
    // Shape (1, 3, 1, 2) with steps (6, 2, 2, 1).
    Tensor<int> t = iota_tensor<int>({1, 3, 1, 2});
    Tensor<int> s = mw::squeeze(t);
    EXPECT_EQ(s.shape(), (Shape{3, 2}));
    EXPECT_EQ(s.strides(), (Strides{2, 1}));
    EXPECT_TRUE(s.is_contiguous());
    EXPECT_EQ(s.storage(), t.storage());

    EXPECT_EQ(mw::squeeze(iota_tensor<int>({1, 1, 1})).ndim(), 0u);
    EXPECT_EQ(mw::squeeze(iota_tensor<int>({})).ndim(), 0u);
    EXPECT_EQ(mw::squeeze(iota_tensor<int>({0, 1, 3})).shape(), (Shape{0, 3}));
    EXPECT_EQ(mw::squeeze(iota_tensor<int>({1, 1, 4}), 0).shape(), (Shape{1, 4}));
    EXPECT_EQ(mw::squeeze(iota_tensor<int>({1, 1, 4}), 1).shape(), (Shape{1, 4}));

    // The element of an all-ones tensor is the one at the view's offset.
    Tensor<int> big = iota_tensor<int>({3, 4});
    Tensor<int> one = mw::slice(big, {mw::slice_range(2, 3, std::nullopt), mw::slice_range(1, 2, std::nullopt)});
    Tensor<int> scalar = mw::squeeze(one);
    EXPECT_EQ(scalar.at(std::vector<size_t>{}), 9);
    EXPECT_FALSE(scalar.is_contiguous());
    EXPECT_EQ(scalar.offset(), 9);

    EXPECT_EQ(message_of([] { mw::squeeze(iota_tensor<int>({}), 0); }),
              "squeeze: axis 0 out of range for tensor with 0 dimensions");
    EXPECT_EQ(message_of([] {
                  mw::squeeze(iota_tensor<int>({1, 2}), 2);
              }),
              "squeeze: axis 2 out of range for tensor with 2 dimensions");
    EXPECT_EQ(message_of([] {
                  mw::squeeze(iota_tensor<int>({1, 2}), 1);
              }),
              "squeeze: cannot squeeze axis 1 with size 2");
    EXPECT_EQ(message_of([] {
                  mw::squeeze(iota_tensor<int>({3, 0}), 1);
              }),
              "squeeze: cannot squeeze axis 1 with size 0");
    EXPECT_THROW(mw::squeeze(iota_tensor<int>({1, 2}), 1), std::invalid_argument);
}

TEST(ExpandDims, InsertsAnAxisWithTheStepOfTheAxisAfterIt) {
    Tensor<int> t = iota_tensor<int>({2, 3});
    Tensor<int> tt = mw::transpose(t, {});
    const std::vector<std::tuple<Tensor<int>, int64_t, Shape, Strides>> cases = {
        {t, 0, {1, 2, 3}, {3, 3, 1}},  {t, -3, {1, 2, 3}, {3, 3, 1}}, {t, 1, {2, 1, 3}, {3, 1, 1}},
        {t, -2, {2, 1, 3}, {3, 1, 1}}, {t, 2, {2, 3, 1}, {3, 1, 1}},  {t, -1, {2, 3, 1}, {3, 1, 1}},
        {tt, 0, {1, 3, 2}, {1, 1, 3}}, {tt, 1, {3, 1, 2}, {1, 3, 3}}, {tt, 2, {3, 2, 1}, {1, 3, 1}},
    };
    for (const auto& [input, axis, shape, strides] : cases) {
        Tensor<int> e = mw::expand_dims(input, axis);
        EXPECT_EQ(e.shape(), shape) << axis;
        EXPECT_EQ(e.strides(), strides) << axis;
        EXPECT_EQ(e.is_contiguous(), input.is_contiguous());
        EXPECT_EQ(e.storage(), t.storage());
        EXPECT_EQ(values(e), values(input));
        const int64_t adjusted = axis < 0 ? axis + 3 : axis;
        Tensor<int> back = mw::squeeze(e, static_cast<size_t>(adjusted));
        EXPECT_EQ(back.shape(), input.shape());
        EXPECT_EQ(back.strides(), input.strides());
    }
    for (int64_t axis : {0, -1}) {
        Tensor<int> e = mw::expand_dims(iota_tensor<int>({}), axis);
        EXPECT_EQ(e.shape(), (Shape{1}));
        EXPECT_EQ(e.strides(), (Strides{1}));
    }
    Tensor<int> flat = t.flatten();
    Tensor<int> ef = mw::expand_dims(flat, 0);
    EXPECT_EQ(ef.view_type(), mw::ViewType::Strided);
    EXPECT_TRUE(ef.is_contiguous());
    EXPECT_EQ(values(ef), values(flat));

    const std::vector<std::tuple<Shape, int64_t, std::string>> refusals = {
        {{}, 1, "expand_dims: axis 1 out of range for tensor with 0 dimensions"},
        {{}, -2, "expand_dims: axis -1 out of range for tensor with 0 dimensions"},
        {{2, 3}, -5, "expand_dims: axis -2 out of range for tensor with 2 dimensions"},
        {{2, 3}, 3, "expand_dims: axis 3 out of range for tensor with 2 dimensions"},
        {{2, 3}, INT64_MIN, "expand_dims: axis -9223372036854775805 out of range for tensor with 2 dimensions"},
    };
    for (const auto& [shape, axis, message] : refusals) {
        const Tensor<int> in = iota_tensor<int>(shape);
        expect_invalid([&] { mw::expand_dims(in, axis); }, message);
    }
}

}  // namespace
