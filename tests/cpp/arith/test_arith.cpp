/*
 * Checks tensor arithmetic by comparing literal or separately computed values with what the
 * operators return or leave in place. A helper cuts one base tensor into differently strided
 * views, so the same subtraction runs over many pairs of layouts and is compared with an index by
 * index walk. Later tests pin the element rules for integers, bools and floats, then broadcasting
 * shapes and messages. The in-place tests write through views that share storage with their base
 * or operand, so the order of reads and writes shows in the final values.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <limits>
#include <random>
#include <vector>

#include "mlark/pcf/pcf.hpp"
#include "mlark/tensor/arithmetic.hpp"
#include "mlark/tensor/compare.hpp"
#include "mlark/tensor/indexing.hpp"
#include "mlark/tensor/pow.hpp"
#include "support/test_support.hpp"

using mw::Tensor;
using mw_test::iota_tensor;
using mw_test::message_of;
using mw_test::tensor_of;
using mw_test::values;
using Shape = std::vector<size_t>;

namespace {

// A view of t chosen by one of several shapes of view, so that the element loops
// meet merged axes, steps other than 1, negative steps, repeated (stride 0) axes
// and flat views.
template <class T>
Tensor<T> some_view(const Tensor<T>& base, int kind) {
    using mw::slice_all;
    using mw::slice_index;
    using mw::slice_range;
    switch (kind) {
        case 0:
            return base;  // contiguous (4, 6)
        case 1:
            // Keeps columns 0, 2 and 4, giving shape (4, 3).
            return base.slice({slice_all(), slice_range(std::nullopt, std::nullopt, 2)});
        case 2:
            return base.slice({slice_range(std::nullopt, std::nullopt, -1), slice_all()});
        case 3:
            // Rows 1 and 2 with columns 5, 3 and 1, so the shape is (2, 3).
            return base.slice({slice_range(1, 3, 1), slice_range(5, 0, -2)});
        case 4:
            // Row 2 alone has shape (6); broadcasting repeats it as three rows over the same six
            // elements.
            return base.slice({slice_index(2)}).broadcast_to({3, 6});
        default:
            return base.flatten();
    }
}

}  // namespace

// Every path of the loops (flat, hoisted operand, general) gives what the plain
// element walk gives, for operands of every view kind against every other.
TEST(ElementLoops, AgreeWithTheElementWalkOnEveryKindOfView) {
    const Tensor<int32_t> a = iota_tensor<int32_t>({4, 6});
    Tensor<int32_t> b = iota_tensor<int32_t>({4, 6});
    // With 3i + 1 against i the tensors differ at every position, and subtraction is not
    // symmetric, so swapped or misplaced operands change the result.
    for (size_t i = 0; i < b.numel(); ++i) b.at_linear(i) = static_cast<int32_t>(3 * i + 1);
    for (int ka = 0; ka < 6; ++ka) {
        for (int kb = 0; kb < 6; ++kb) {
            const Tensor<int32_t> x = some_view(a, ka);
            const Tensor<int32_t> y = some_view(b, kb);
            Shape shape;
            try {
                shape = mw::broadcast_shapes(x.shape(), y.shape());
            } catch (const std::invalid_argument&) {
                // Some pairs cannot broadcast, such as (4, 6) with (3, 6), and are skipped.
                continue;
            }
            const Tensor<int32_t> r = x - y;
            ASSERT_EQ(r.shape(), shape);
            // Both operands are stretched to the result shape so that one index is valid in each
            // during the walk.
            const Tensor<int32_t> xv = x.broadcast_to(shape);
            const Tensor<int32_t> yv = y.broadcast_to(shape);
            std::vector<int32_t> expected;
            mw::detail::walk(xv, [&](const Shape& idx) { expected.push_back(xv.at(idx) - yv.at(idx)); });
            EXPECT_EQ(values(r), expected) << "views " << ka << ", " << kb;
            // Whatever strides the operands have, the result is laid out densely from offset 0.
            EXPECT_TRUE(r.is_contiguous());
            EXPECT_EQ(r.offset(), 0);
        }
    }
}

TEST(ElementLoops, PlanMergesAxesThatEveryOperandWalksEvenly) {
    // The last two axes merge because stride 4 equals extent 4 times stride 1 in both operands.
    // The first axis stays apart: its stride 12 would fit the merged run of 12 for the first
    // operand, but the second has stride 0 there.
    const auto plan = mw::detail::plan_loop<2>({2, 3, 4}, {std::vector<int64_t>{12, 4, 1}, {0, 4, 1}});
    EXPECT_EQ(plan.extents, (Shape{2, 12}));
    // With the middle axis gone, a merge would need stride 3 * 2 = 6 on the first axis, but it is
    // 1. The 99 has no effect because an axis of extent 1 is not stepped along.
    const auto kept = mw::detail::plan_loop<1>({2, 1, 3}, {std::vector<int64_t>{1, 99, 2}});
    EXPECT_EQ(kept.extents, (Shape{2, 3}));  // the extent-1 axis goes, the others do not merge
    EXPECT_TRUE((mw::detail::plan_loop<1>({3, 0}, {std::vector<int64_t>{1, 1}}).empty));
    EXPECT_TRUE((mw::detail::plan_loop<1>({}, {std::vector<int64_t>{}}).extents.empty()));
}

// The test body runs once for each listed type, so its expected values are written in terms of the
// type's own limits.
template <class T>
class IntegerArithmetic : public ::testing::Test {};
using IntegerTypes = ::testing::Types<int32_t, uint32_t, int64_t, uint64_t>;
TYPED_TEST_SUITE(IntegerArithmetic, IntegerTypes);

// Overflow wraps, division by zero gives 0 and the minimum over -1 gives the
// minimum, on every path: tensor with tensor, in place, and with a number on
// either side. Under the sanitizers any signed overflow would stop the test.
TYPED_TEST(IntegerArithmetic, WrapsAndNeverFaults) {
    using T = TypeParam;
    using L = std::numeric_limits<T>;
    const T lo = L::min(), hi = L::max();
    const T m1 = static_cast<T>(-1);  // -1 or the largest unsigned value
    const Tensor<T> a = tensor_of<T>({hi, lo, 7, 7, lo, 0, 5});
    const Tensor<T> b = tensor_of<T>({1, m1, 0, 2, m1, 1, 5});
    // For unsigned types lo is 0 and m1 equals hi, so lo + m1 is hi without wrapping, and one
    // table fits signed and unsigned types alike.
    const std::vector<T> sum = {lo, hi, 7, 9, hi, 1, 10};  // max + 1 and min + (-1) wrap
    EXPECT_EQ(values(a + b), sum);
    std::vector<T> quotient;
    // The scalar rule is computed first and checked against literals, then serves as the expected
    // result for the tensor division and the in-place one.
    for (size_t i = 0; i < 7; ++i) quotient.push_back(mw::elem::div(a.at(i), b.at(i)));
    if constexpr (std::is_signed_v<T>) {
        EXPECT_EQ(quotient, (std::vector<T>{hi, lo, 0, 3, lo, 0, 1}));
    } else {
        // Here the second and fifth quotients are 0 divided by the largest value, hence 0 where
        // the signed types give the minimum.
        EXPECT_EQ(quotient, (std::vector<T>{hi, 0, 0, 3, 0, 0, 1}));
    }
    EXPECT_EQ(values(a / b), quotient);
    Tensor<T> c = a.copy();
    c /= b;
    EXPECT_EQ(values(c), quotient);
    EXPECT_EQ(values(a / T(0)), std::vector<T>(7, 0));
    EXPECT_EQ(values(T(1) / tensor_of<T>({0, 1})), (std::vector<T>{0, 1}));
    EXPECT_EQ(values(a * a).at(0), static_cast<T>(1));  // max * max wraps to 1
    // Negating lo gives lo again: the signed minimum has no positive counterpart and wraps, and
    // the unsigned lo is 0.
    EXPECT_EQ(values(-tensor_of<T>({lo, 1})), (std::vector<T>{lo, static_cast<T>(0 - T(1))}));
    Tensor<T> d = tensor_of<T>({lo, hi});
    d -= T(1);
    EXPECT_EQ(values(d), (std::vector<T>{hi, static_cast<T>(hi - 1)}));
    if constexpr (std::is_signed_v<T>) {
        Tensor<T> e = tensor_of<T>({lo});
        e /= T(-1);
        EXPECT_EQ(e.at(0), lo);
        // -7 / 2 is -3.5 and truncates toward zero to -3, not down to -4; 7 / -2 below does the
        // same.
        EXPECT_EQ((T(-7) / tensor_of<T>({2})).at(0), T(-3));
        EXPECT_EQ((tensor_of<T>({7}) / T(-2)).at(0), T(-3));
    }
}

TEST(BoolArithmetic, TruthTablesOnEveryPath) {
    const Tensor<bool> a = mw_test::bools({true, true, false, false});
    const Tensor<bool> b = mw_test::bools({true, false, true, false});
    // Addition acts as or, subtraction as exclusive or, and multiplication as and.
    EXPECT_EQ(values(a + b), (std::vector<bool>{true, true, true, false}));
    EXPECT_EQ(values(a - b), (std::vector<bool>{false, true, true, false}));
    EXPECT_EQ(values(a * b), (std::vector<bool>{true, false, false, false}));
    EXPECT_EQ(values(a / b), (std::vector<bool>{true, false, false, false}));  // x / false is false
    // Negation agrees with false - x, which under exclusive or is x itself.
    EXPECT_EQ(values(-a), values(a));
    EXPECT_EQ(values(false - a), values(a));
    EXPECT_EQ(values(true / a), (std::vector<bool>{true, true, false, false}));
    Tensor<bool> c = a.copy();
    c -= b;
    EXPECT_EQ(values(c), (std::vector<bool>{false, true, true, false}));
    EXPECT_EQ(values(mw::lt(b, a)), (std::vector<bool>{false, true, false, false}));
}

// A bool byte other than 0 or 1 (written through a buffer) is read as true, and
// only 0 or 1 is ever written back.
TEST(BoolArithmetic, OtherBytesReadAsTrueAndResultsAreNormalised) {
    Tensor<bool> a = mw_test::bools({false, false, false});
    const unsigned char two = 2;
    // Copying the raw byte stores a 2, which an assignment to a bool element would turn into 1.
    std::memcpy(&a.at(size_t{0}), &two, 1);
    std::memcpy(&a.at(size_t{2}), &two, 1);
    const Tensor<bool> t = mw_test::bools({true, true, false});
    // Collects the stored bytes rather than bool values, so a result kept as 2 would be seen.
    auto bytes = [](const Tensor<bool>& x) {
        std::vector<int> out;
        mw::detail::walk(x, [&](const Shape& idx) {
            unsigned char byte;
            std::memcpy(&byte, &x.at(idx), 1);
            out.push_back(byte);
        });
        return out;
    };
    // Element 0 holds 2 against 1 and must count as equal, which a plain byte comparison would
    // miss.
    EXPECT_EQ(bytes(mw::eq(a, t)), (std::vector<int>{1, 0, 0}));
    EXPECT_EQ(bytes(a - t), (std::vector<int>{0, 1, 1}));
    EXPECT_EQ(bytes(-a), (std::vector<int>{1, 0, 1}));
    EXPECT_TRUE(mw::array_equal(a, mw_test::bools({true, false, true})));
    // Multiplying by true keeps the truth values but still rewrites the elements, turning each 2
    // into 1.
    a *= true;
    EXPECT_EQ(bytes(a), (std::vector<int>{1, 0, 1}));
}

TEST(FloatArithmetic, SinglePrecisionAndIeeeResults) {
    const Tensor<float> a = tensor_of<float>({16777216.0f, 1.0f, -1.0f, 0.0f});
    // 2^24 + 1 has no float of its own, and the tie goes to the even neighbour, 2^24.
    EXPECT_EQ(values(a + 1.0f).at(0), 16777216.0f);
    const auto q = values(a / 0.0f);
    EXPECT_EQ(q[1], std::numeric_limits<float>::infinity());
    EXPECT_EQ(q[2], -std::numeric_limits<float>::infinity());
    EXPECT_TRUE(std::isnan(q[3]));
    const auto n = values(-tensor_of<double>({0.0}));
    // Computing 0 - x would give +0.0 here, so the sign bit tells negation from subtraction.
    EXPECT_TRUE(std::signbit(n[0]));
}

TEST(Broadcasting, ShapesAndMessages) {
    EXPECT_EQ((iota_tensor<int>({2, 3}) + iota_tensor<int>({3})).shape(), (Shape{2, 3}));
    EXPECT_EQ((iota_tensor<int>({2, 1}) * iota_tensor<int>({1, 3})).shape(), (Shape{2, 3}));
    EXPECT_EQ((iota_tensor<int>({}) + iota_tensor<int>({})).shape(), Shape{});
    // An extent of 1 stretches to 0 as it does to other extents, so the result is empty.
    EXPECT_EQ((iota_tensor<int>({0, 3}) / iota_tensor<int>({1, 3})).shape(), (Shape{0, 3}));
    EXPECT_EQ(message_of([] { (void)(iota_tensor<int>({3}) + iota_tensor<int>({4})); }),
              "Shapes are not broadcast-compatible: (3) and (4)");
    EXPECT_EQ(message_of([] {
                  (void)mw::eq(iota_tensor<int>({4}), iota_tensor<int>({2, 3}));
              }),
              "Shapes are not broadcast-compatible: (4) and (2, 3)");
}

TEST(InPlace, ShapeFailuresChangeNothing) {
    struct Case {
        Shape lhs, rhs;
        std::string message;
    };
    // In all but the last case the shapes do broadcast, but to a shape other than the target's,
    // which the target cannot take on. The last pair fails the broadcasting rule itself and so
    // carries the other message.
    const std::vector<Case> cases = {
        {{3}, {2, 3}, "Cannot broadcast in-place: output shape (2, 3) differs from LHS shape (3)"},
        {{2, 1}, {2, 3}, "Cannot broadcast in-place: output shape (2, 3) differs from LHS shape (2, 1)"},
        {{}, {1}, "Cannot broadcast in-place: output shape (1) differs from LHS shape ()"},
        {{2, 3}, {1, 2, 3}, "Cannot broadcast in-place: output shape (1, 2, 3) differs from LHS shape (2, 3)"},
        {{3}, {0, 3}, "Cannot broadcast in-place: output shape (0, 3) differs from LHS shape (3)"},
        {{3}, {4}, "Shapes are not broadcast-compatible: (3) and (4)"},
    };
    for (const auto& c : cases) {
        Tensor<int> a = iota_tensor<int>(c.lhs);
        // Taken before the attempt, to show that the shape check comes before the first write.
        const auto before = values(a);
        EXPECT_EQ(message_of([&] { a += iota_tensor<int>(c.rhs); }), c.message);
        EXPECT_EQ(values(a), before);
    }
    Tensor<int> empty = iota_tensor<int>({0, 3});
    // An empty target is accepted, since (0, 3) with (3) gives back (0, 3).
    empty *= iota_tensor<int>({3});
    EXPECT_EQ(empty.shape(), (Shape{0, 3}));
}

// An operand sharing the target's storage is read as it was before the operation.
TEST(InPlace, AliasedOperandIsReadAsBefore) {
    Tensor<int> a = iota_tensor<int>({2, 3});
    a += 1;
    // Row 0 is both operand and target. The tensor holds 1 to 6, so row 1 must add the old 1, 2, 3
    // and become 5, 7, 9; reading the updated row would give 6, 9, 12.
    a += a.slice({mw::slice_index(0)});
    EXPECT_EQ(values(a), (std::vector<int>{2, 4, 6, 5, 7, 9}));

    Tensor<int> b = tensor_of<int>({1, 2, 3, 4});
    Tensor<int> tail = b.slice({mw::slice_range(1, std::nullopt, std::nullopt)});
    // Source and target overlap shifted by one, and each element adds its old left neighbour.
    // Reading updated neighbours would cascade to 3, 6, 10.
    tail += b.slice({mw::slice_range(std::nullopt, -1, std::nullopt)});
    EXPECT_EQ(values(b), (std::vector<int>{1, 3, 5, 7}));

    Tensor<int> c = tensor_of<int>({1, 2, 3});
    c *= c;
    EXPECT_EQ(values(c), (std::vector<int>{1, 4, 9}));

    Tensor<int> d = tensor_of<int>({1, 2, 3, 4});
    Tensor<int> reversed = d.slice({mw::slice_range(std::nullopt, std::nullopt, -1)});
    // The two halves read each other, so no single direction of walking over live data works:
    // going forward, the third element would become 3 - (-1) = 4 instead of 1.
    d -= reversed;
    EXPECT_EQ(values(d), (std::vector<int>{-3, -1, 1, 3}));
}

// A number or element passed by reference may be one of the target's own elements.
TEST(InPlace, OperandThatIsOneOfTheTargetsElements) {
    Tensor<int> a = tensor_of<int>({2, 3, 4});
    // The factor must stay 2 throughout; read again after the first write it would be 4 and give
    // 4, 12, 16.
    a *= a.at(size_t{0});
    EXPECT_EQ(values(a), (std::vector<int>{4, 6, 8}));
    Tensor<int> b = tensor_of<int>({2, 3});
    // Likewise the exponent stays 2; read again, it would raise 3 to the power 4.
    mw::pow_inplace(b, b.at(size_t{0}));
    EXPECT_EQ(values(b), (std::vector<int>{4, 9}));
    using P = mw::Pcf<float, float>;
    Tensor<P> p({2}, P(std::vector<mw::Point<float, float>>{{0, 1}}));
    // Both PCFs start at 1. The second is the one to check: it becomes 2 from the old operand, but
    // 3 if the first one's new value were added.
    p += p.at(size_t{0});
    EXPECT_EQ(p.at(size_t{1}), P(std::vector<mw::Point<float, float>>{{0, 2}}));
}

// A target that repeats one stored element (stride 0) applies the operation once
// per visited position, in order.
TEST(InPlace, BroadcastTargetAppliesOncePerPosition) {
    Tensor<int> base = tensor_of<int>({1, 10});
    Tensor<int> repeated = base.broadcast_to({3, 2});
    // Three rows share each base element, so 1 is added three times: 1 becomes 4 and 10 becomes
    // 13. The product below then doubles 4 three times to 32.
    repeated += 1;
    EXPECT_EQ(values(base), (std::vector<int>{4, 13}));
    repeated *= tensor_of<int>({2, 1});
    EXPECT_EQ(values(base), (std::vector<int>{32, 13}));
}

TEST(ScalarOps, BothOrdersAndViews) {
    const Tensor<int> t = tensor_of<int>({5, -7});
    EXPECT_EQ(values(2 - t), (std::vector<int>{-3, 9}));
    EXPECT_EQ(values(20 / t), (std::vector<int>{4, -2}));
    EXPECT_EQ(values(t / 2), (std::vector<int>{2, -3}));
    EXPECT_EQ(values(tensor_of<uint32_t>({1, 0}) * 1u), (std::vector<uint32_t>{1, 0}));
    EXPECT_EQ(values(-tensor_of<uint32_t>({1, 0})), (std::vector<uint32_t>{4294967295u, 0}));
    Tensor<int> base = iota_tensor<int>({2, 3});
    // The column is a strided view of elements 1 and 4. Its product with 2 is a new dense tensor,
    // while the in-place multiplication further down writes through to base.
    Tensor<int> col = base.slice({mw::slice_all(), mw::slice_index(1)});
    const Tensor<int> doubled = col * 2;
    EXPECT_EQ(values(doubled), (std::vector<int>{2, 8}));
    EXPECT_TRUE(doubled.is_contiguous());
    col *= 10;
    EXPECT_EQ(values(base), (std::vector<int>{0, 10, 2, 3, 40, 5}));
}
