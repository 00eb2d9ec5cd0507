/*
 * Exercises elementwise arithmetic on tensors whose elements are objects: step functions made of
 * breakpoints first, then whole float tensors called clouds. The step function tests compare
 * against hand-computed breakpoints. The cloud tests also look at the shape of each inner result
 * and at whether it shares storage with an operand. That sharing matters because copying the outer
 * tensor leaves both copies pointing at the same inner data.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "mlark/pcf/pcf.hpp"
#include "mlark/tensor/arithmetic.hpp"
#include "mlark/tensor/compare.hpp"
#include "mlark/tensor/indexing.hpp"
#include "support/test_support.hpp"

using mw::Tensor;
using mw_test::iota_tensor;
using mw_test::message_of;
using mw_test::values;
using Shape = std::vector<size_t>;

namespace {

using Pcf = mw::Pcf<float, float>;
using Pcfi = mw::Pcf<int32_t, int32_t>;

Pcf pcf(std::vector<mw::Point<float, float>> p) { return Pcf(std::move(p)); }

}  // namespace

TEST(PcfTensors, ArithmeticLeavesOperandsAndKeepsTimes) {
    Tensor<Pcf> t({2}, Pcf());
    t.at(size_t{0}) = pcf({{0, 2}, {1, 4}});
    t.at(size_t{1}) = pcf({{0, 1}});
    const Tensor<Pcf> before = t.copy();
    EXPECT_EQ((10.0f - t).at(size_t{0}), pcf({{0, 8}, {1, 6}}));
    EXPECT_EQ((8.0f / t).at(size_t{0}), pcf({{0, 4}, {1, 2}}));
    EXPECT_EQ((t * 0.5f).at(size_t{0}), pcf({{0, 1}, {1, 2}}));
    // Breakpoints of both operands are merged: the constant 1 plus a function that drops from 1 to
    // 0 at time 2 gives 2, then 1 from time 2 on.
    EXPECT_EQ((t + pcf({{0, 1}, {2, 0}})).at(size_t{1}), pcf({{0, 2}, {2, 1}}));
    EXPECT_EQ((pcf({{0, 1}, {2, 0}}) - t).at(size_t{1}), pcf({{0, 0}, {2, -1}}));
    EXPECT_EQ((t - t).at(size_t{0}), pcf({{0, 0}}));
    EXPECT_EQ((-t).at(size_t{0}), pcf({{0, -2}, {1, -4}}));
    EXPECT_TRUE(mw::array_equal(t, before));
    // Element 1 becomes 1 + 2 = 3 and 1 + 4 = 5. Reading element 0 after its own update would give
    // 5 and 9 instead.
    t += t.slice({mw::slice_index(0)});  // aliased: the old first PCF everywhere
    EXPECT_EQ(t.at(size_t{0}), pcf({{0, 4}, {1, 8}}));
    EXPECT_EQ(t.at(size_t{1}), pcf({{0, 3}, {1, 5}}));
}

TEST(PcfTensors, IntegerValuesDivideWithoutFaulting) {
    // The zero piece from time 1 makes the divisor zero in the last two checks. Integer division
    // by zero is undefined in C++, so the operator has to yield 0 itself, even for 0 / 0.
    Tensor<Pcfi> t({1}, Pcfi(std::vector<mw::Point<int32_t, int32_t>>{{0, 7}, {1, 0}}));
    EXPECT_EQ((t / 0).at(size_t{0}), Pcfi(std::vector<mw::Point<int32_t, int32_t>>{{0, 0}, {1, 0}}));
    EXPECT_EQ((14 / t).at(size_t{0}), Pcfi(std::vector<mw::Point<int32_t, int32_t>>{{0, 2}, {1, 0}}));
    EXPECT_EQ((t / t).at(size_t{0}), Pcfi(std::vector<mw::Point<int32_t, int32_t>>{{0, 1}, {1, 0}}));
}

using Cloud = Tensor<float>;

namespace {

Tensor<Cloud> clouds(const std::vector<Shape>& shapes) {
    Tensor<Cloud> t({shapes.size()}, Cloud());
    for (size_t i = 0; i < shapes.size(); ++i) t.at(i) = iota_tensor<float>(shapes[i]);
    return t;
}

}  // namespace

TEST(PointCloudTensors, OutOfPlaceResultsOwnTheirStorage) {
    const Tensor<Cloud> p = clouds({{5, 3}, {4, 3}});
    const Tensor<Cloud> shared = p.copy();  // shares the clouds' storage
    for (const Tensor<Cloud>& r : {p + 1.0f, 1.0f - p, p * 2.0f, -p, p + iota_tensor<float>({1, 3}),
                                   p - iota_tensor<float>({3}), iota_tensor<float>({3}) + p}) {
        ASSERT_EQ(r.at(size_t{0}).shape(), (Shape{5, 3}));
        EXPECT_FALSE(mw::detail::same_storage(r.at(size_t{0}), p.at(size_t{0})));
        EXPECT_FALSE(mw::detail::same_storage(r.at(size_t{1}), p.at(size_t{1})));
    }
    EXPECT_TRUE(mw::array_equal(p.at(size_t{0}), iota_tensor<float>({5, 3})));
    EXPECT_TRUE(mw::array_equal(shared.at(size_t{1}), iota_tensor<float>({4, 3})));
    const Tensor<Cloud> sum = p + clouds({{1, 3}});
    EXPECT_EQ(sum.at(size_t{1}).shape(), (Shape{4, 3}));
    // A plain float tensor pairs with each cloud's inner shape, not with the outer shape: (2, 1,
    // 3) with (5, 3) gives (2, 5, 3). On the left it may enlarge the result; on the right the
    // cloud's shape is the limit, as the next test shows.
    const Tensor<Cloud> widened = iota_tensor<float>({2, 1, 3}) + p;
    EXPECT_EQ(widened.at(size_t{0}).shape(), (Shape{2, 5, 3}));
    EXPECT_EQ(widened.at(size_t{1}).shape(), (Shape{2, 4, 3}));
}

TEST(PointCloudTensors, MessagesNameTheInnerShapes) {
    const Tensor<Cloud> p = clouds({{5, 3}, {4, 3}});
    EXPECT_EQ(message_of([&] {
                  (void)(p + clouds({{2, 3}}));
              }),
              "Shapes are not broadcast-compatible: (5, 3) and (2, 3)");
    EXPECT_EQ(message_of([&] {
                  (void)(p + iota_tensor<float>({2, 5, 3}));
              }),
              "Cannot broadcast in-place: output shape (2, 5, 3) differs from LHS shape (5, 3)");
}

// The inner shapes of every pair are checked before the first cloud changes.
TEST(PointCloudTensors, FailedInPlaceOperationsChangeNothing) {
    // The mismatch sits in the second pair, so an operation that checked while writing would
    // already have changed the first cloud.
    Tensor<Cloud> p = clouds({{4, 3}, {5, 3}});
    const Tensor<Cloud> before = p.copy();
    const Cloud first = p.at(size_t{0});
    EXPECT_EQ(message_of([&] {
                  p *= clouds({{4, 3}, {2, 3}});
              }),
              "Shapes are not broadcast-compatible: (5, 3) and (2, 3)");
    EXPECT_TRUE(mw::detail::same_storage(p.at(size_t{0}), first));
    EXPECT_EQ(message_of([&] {
                  p += iota_tensor<float>({4, 3});
              }),
              "Shapes are not broadcast-compatible: (5, 3) and (4, 3)");
    EXPECT_TRUE(mw::array_equal(p, before));
    // The copy in before shares storage with p, so comparing the two cannot reveal a write into
    // that storage; fresh values can.
    EXPECT_TRUE(mw::array_equal(p.at(size_t{0}), iota_tensor<float>({4, 3})));
}

// A view that repeats one cloud meets it again, grown by its earlier visit: the
// later pair is checked against the grown shape before anything is replaced.
TEST(PointCloudTensors, FailedInPlaceOperationOnARepeatingViewChangesNothing) {
    const Tensor<Cloud> p = clouds({{1, 3}});
    Tensor<Cloud> view = p.broadcast_to({2});
    EXPECT_EQ(message_of([&] {
                  // Both positions of the view are one cloud. The first pair would grow it from
                  // (1, 3) to (5, 3), which (4, 3) does not fit, though it would fit the original
                  // shape.
                  view += clouds({{5, 3}, {4, 3}});
              }),
              "Shapes are not broadcast-compatible: (5, 3) and (4, 3)");
    EXPECT_EQ(p.at(size_t{0}).shape(), (Shape{1, 3}));
    view += clouds({{5, 3}, {1, 3}});
    EXPECT_EQ(p.at(size_t{0}).shape(), (Shape{5, 3}));
}

TEST(PointCloudTensors, InPlaceWithNumbersAndElementsWritesTheCloudsStorage) {
    const Cloud pc = iota_tensor<float>({2, 2});
    Tensor<Cloud> p({3}, pc);  // three elements sharing pc's storage
    Tensor<Cloud> sum = p + 1.0f;
    EXPECT_EQ(values(sum.at(size_t{2})), (std::vector<float>{1, 2, 3, 4}));
    EXPECT_EQ(values(pc), (std::vector<float>{0, 1, 2, 3}));
    // Each of the three elements adds 1 to the same storage, so pc rises by 3. The out-of-place
    // sum above started each element from the original values and rose by 1.
    p += 1.0f;
    EXPECT_EQ(values(pc), (std::vector<float>{3, 4, 5, 6}));

    // e is one of p's clouds: it is read as it was before the loop.
    Tensor<Cloud> q = clouds({{2}, {2}});
    const Cloud e = q.at(size_t{0});
    // Without a snapshot of e, the second cloud would be {0, 1} + {0, 2} = {0, 3}, since updating
    // the first cloud also changes e.
    q += e;
    EXPECT_EQ(values(q.at(size_t{0})), (std::vector<float>{0, 2}));
    EXPECT_EQ(values(q.at(size_t{1})), (std::vector<float>{0, 2}));

    // By a tensor, clouds are replaced and a copy sharing the old ones keeps them.
    Tensor<Cloud> r = clouds({{2}});
    const Tensor<Cloud> old = r.copy();
    r *= clouds({{1}});
    EXPECT_EQ(values(r.at(size_t{0})), (std::vector<float>{0, 0}));
    EXPECT_EQ(values(old.at(size_t{0})), (std::vector<float>{0, 1}));
}
