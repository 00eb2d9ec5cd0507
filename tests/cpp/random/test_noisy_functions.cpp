// Noisy sine and cosine PCFs drawn from the counter-based generator.

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <random>
#include <vector>

#include "mlark/random/noisy_functions.hpp"
#include "support/test_support.hpp"

namespace {

using mw::cos_2pi;
using mw::Pcf;
using mw::Point;
using mw::RandomGenerator;
using mw::sin_2pi;
using mw::Tensor;
using mw::Xoroshiro128pp;

// Tests the sampler that fills a tensor with noisy sine or cosine step functions of n points each.
// The two wrappers fix the noise at a standard deviation of 0.1 and differ only in the function
// they pass on. A call takes one generator index per output element, and that element's engine
// supplies all its times and noises. expected_sin rebuilds an element from its engine seed alone,
// so tests can compare exact values and not just shapes. Seeds and counters therefore decide which
// expected element belongs to which position.
template <class T>
void noisy_sin(Tensor<Pcf<T, T>>& out, uint64_t n, RandomGenerator<Xoroshiro128pp>& g) {
    mw::sample_noisy_function<T>(out, n, &sin_2pi<T>, T(0.1), g);
}
template <class T>
void noisy_cos(Tensor<Pcf<T, T>>& out, uint64_t n, RandomGenerator<Xoroshiro128pp>& g) {
    mw::sample_noisy_function<T>(out, n, &cos_2pi<T>, T(0.1), g);
}

// What one element must be: n time draws, then n noise draws from the element's
// own engine; sorted times with the first at 0; the last value 0.
template <class T>
Pcf<T, T> expected_sin(uint64_t engine_seed, size_t n) {
    Xoroshiro128pp e(engine_seed);
    std::uniform_real_distribution<T> td(T(0), T(1));
    // One distribution object must serve all n draws, since a normal distribution may keep a value
    // from one call for the next.
    std::normal_distribution<T> vd(T(0), T(0.1));
    std::vector<T> ts(n), vs(n);
    // All times are drawn before any noise. Alternating the two would consume the engine in
    // another order and change every element with more than one point.
    for (T& t : ts) t = td(e);
    for (T& v : vs) v = vd(e);
    // Only the times are sorted, so noise i belongs to the i-th smallest time and not to the i-th
    // time drawn.
    std::sort(ts.begin(), ts.end());
    // The smallest time is replaced, not preceded by an extra point, so the count stays n. This
    // needs n >= 1, and it must come before the sine is evaluated so that the first value is
    // sin(0) plus noise.
    ts[0] = T(0);
    std::vector<Point<T, T>> pts;
    for (size_t i = 0; i < n; ++i) pts.push_back({ts[i], sin_2pi(ts[i]) + vs[i]});
    pts.back().v = T(0);
    return Pcf<T, T>(std::move(pts));
}

template <class T>
class NoisyFunctions : public ::testing::Test {};
using Widths = ::testing::Types<float, double>;
TYPED_TEST_SUITE(NoisyFunctions, Widths);

TYPED_TEST(NoisyFunctions, ElementKDrawsTimesThenNoisesFromEngineBasePlusK) {
    using T = TypeParam;
    RandomGenerator<Xoroshiro128pp> g(77);
    g.take_block(5);
    Tensor<Pcf<T, T>> out({2, 3}, Pcf<T, T>());
    noisy_sin<T>(out, 6, g);
    EXPECT_EQ(g.counter(), 11u);
    // The earlier block of 5 puts the base at 77 + 5 = 82, so the six elements use engines 82 to
    // 87.
    for (size_t k = 0; k < 6; ++k) EXPECT_EQ(out.at_linear(k), expected_sin<T>(82 + k, 6)) << k;
}

TYPED_TEST(NoisyFunctions, ShapeOfEverySample) {
    using T = TypeParam;
    RandomGenerator<Xoroshiro128pp> g(3);
    Tensor<Pcf<T, T>> out({4}, Pcf<T, T>());
    noisy_cos<T>(out, 50, g);
    for (size_t k = 0; k < 4; ++k) {
        const auto& pts = out.at(k).points();
        ASSERT_EQ(pts.size(), 50u);
        EXPECT_EQ(pts.front().t, T(0));
        EXPECT_EQ(pts.back().v, T(0));
        for (size_t i = 1; i < pts.size(); ++i) {
            // Equal neighbours are allowed, because two draws may coincide and duplicates are
            // kept.
            EXPECT_LE(pts[i - 1].t, pts[i].t);
            EXPECT_LT(pts[i].t, T(1));
        }
        // cos(0) = 1 plus a noise of standard deviation 0.1.
        EXPECT_NEAR(pts.front().v, T(1), T(0.7));
    }
}

TYPED_TEST(NoisyFunctions, SinAndCosShareTimesAndNoises) {
    using T = TypeParam;
    // Equal seeds in two separate generators give element k the same engine in both calls; one
    // shared generator would move the second call on by three indices.
    RandomGenerator<Xoroshiro128pp> a(9), b(9);
    Tensor<Pcf<T, T>> s({3}, Pcf<T, T>()), c({3}, Pcf<T, T>());
    noisy_sin<T>(s, 20, a);
    noisy_cos<T>(c, 20, b);
    for (size_t k = 0; k < 3; ++k) {
        const auto& ps = s.at(k).points();
        const auto& pc = c.at(k).points();
        // The last point is left out because its value is forced to 0, so no noise can be
        // recovered from it.
        for (size_t i = 0; i + 1 < ps.size(); ++i) {
            EXPECT_EQ(ps[i].t, pc[i].t);
            const T noise_s = ps[i].v - sin_2pi(ps[i].t);
            const T noise_c = pc[i].v - cos_2pi(pc[i].t);
            // Adding the function value and subtracting it again rounds differently for sine and
            // cosine, hence a tolerance in place of equality.
            EXPECT_NEAR(noise_s, noise_c, T(1e-5));
        }
    }
}

TYPED_TEST(NoisyFunctions, OnePointGivesTheZeroFunction) {
    using T = TypeParam;
    RandomGenerator<Xoroshiro128pp> g(1);
    // Starts from nonzero functions so that an element the sampler skipped would not pass for the
    // zero function.
    Tensor<Pcf<T, T>> out({2, 2}, Pcf<T, T>(std::vector<Point<T, T>>{{T(0), T(5)}, {T(1), T(2)}}));
    noisy_cos<T>(out, 1, g);
    // With one point the first and last point coincide: its time becomes 0 and its value 0, which
    // equals a default Pcf.
    for (size_t k = 0; k < 4; ++k) EXPECT_EQ(out.at_linear(k), (Pcf<T, T>()));
    // The counter moves by one per element, however many numbers each engine draws.
    EXPECT_EQ(g.counter(), 4u);
}

TYPED_TEST(NoisyFunctions, TwoPointsKeepTheLargerTime) {
    using T = TypeParam;
    RandomGenerator<Xoroshiro128pp> g(12);
    Tensor<Pcf<T, T>> out({1}, Pcf<T, T>());
    noisy_sin<T>(out, 2, g);
    Xoroshiro128pp e(12);
    std::uniform_real_distribution<T> td(T(0), T(1));
    const T t0 = td(e), t1 = td(e);
    const auto& pts = out.at(0).points();
    ASSERT_EQ(pts.size(), 2u);
    // The smaller of the two times is overwritten with 0, so only the larger survives, and as the
    // last point it carries the value 0.
    EXPECT_EQ(pts[1].t, std::max(t0, t1));
    EXPECT_EQ(pts[1].v, T(0));
}

TYPED_TEST(NoisyFunctions, ZeroPointsIsRefusedBeforeAnythingChanges) {
    using T = TypeParam;
    RandomGenerator<Xoroshiro128pp> g(12);
    g.take_block(2);
    const Pcf<T, T> marker(std::vector<Point<T, T>>{{T(0), T(3)}});
    Tensor<Pcf<T, T>> out({2}, marker);
    EXPECT_EQ(mw_test::message_of([&] { noisy_sin<T>(out, 0, g); }), "n_points must be >= 1");
    EXPECT_THROW(noisy_cos<T>(out, 0, g), std::invalid_argument);
    // The count is checked before a block is taken, so a refused call does not shift the samples
    // of later calls.
    EXPECT_EQ(g.counter(), 2u);
    EXPECT_EQ(out.at(0), marker);
    EXPECT_EQ(out.at(1), marker);
}

TYPED_TEST(NoisyFunctions, APointCountNoVectorHoldsFailsAsAnAllocation) {
    using T = TypeParam;
    RandomGenerator<Xoroshiro128pp> g(12);
    Tensor<Pcf<T, T>> out({2}, Pcf<T, T>());
    // A std::vector asked for more than max_size() elements throws std::length_error, which is not
    // a std::bad_alloc, so letting that exception out would fail here.
    EXPECT_THROW(noisy_sin<T>(out, UINT64_MAX, g), std::bad_alloc);
    EXPECT_EQ(out.at(0), (Pcf<T, T>()));
    EXPECT_EQ(g.counter(), 2u);  // the block is taken before the first element is built
}

TYPED_TEST(NoisyFunctions, EmptyOutputDrawsNothingAndZeroDTakesOneIndex) {
    using T = TypeParam;
    RandomGenerator<Xoroshiro128pp> g(4);
    Tensor<Pcf<T, T>> empty({3, 0}, Pcf<T, T>());
    noisy_sin<T>(empty, 5, g);
    EXPECT_EQ(g.counter(), 0u);
    Tensor<Pcf<T, T>> scalar;
    noisy_sin<T>(scalar, 5, g);
    EXPECT_EQ(g.counter(), 1u);
    // The empty call used no index, so the single element still gets the engine seeded with 4.
    EXPECT_EQ(scalar.at(std::vector<size_t>{}), expected_sin<T>(4, 5));
}

TYPED_TEST(NoisyFunctions, PrefixThenSuffixEqualsOneCallOverTheWhole) {
    using T = TypeParam;
    RandomGenerator<Xoroshiro128pp> one(55), split(55);
    Tensor<Pcf<T, T>> whole({4, 3}, Pcf<T, T>());
    noisy_sin<T>(whole, 7, one);
    Tensor<Pcf<T, T>> parts({4, 3}, Pcf<T, T>());
    // Both views write into the storage of parts: the prefix covers row 0, and the suffix starts
    // at offset 3 and covers rows 1 to 3. The prefix call uses engines 55 to 57 and the suffix
    // call 58 to 66, the same ones the whole tensor gives those positions. Swapping the two calls
    // would break the match.
    Tensor<Pcf<T, T>> prefix(parts.storage(), {1, 3}, {3, 1}, 0, mw::ViewType::Strided, false);
    Tensor<Pcf<T, T>> suffix(parts.storage(), {3, 3}, {3, 1}, 3, mw::ViewType::Strided, false);
    noisy_sin<T>(prefix, 7, split);
    noisy_sin<T>(suffix, 7, split);
    for (size_t k = 0; k < 12; ++k) EXPECT_EQ(parts.at_linear(k), whole.at_linear(k)) << k;
    EXPECT_EQ(one.counter(), split.counter());
}

TYPED_TEST(NoisyFunctions, ViewsAreFilledInTheirOwnRowMajorOrder) {
    using T = TypeParam;
    RandomGenerator<Xoroshiro128pp> g(200);
    Tensor<Pcf<T, T>> base({2, 3}, Pcf<T, T>());
    Tensor<Pcf<T, T>> transposed(base.storage(), {3, 2}, {1, 3}, 0, mw::ViewType::Strided, false);
    noisy_sin<T>(transposed, 4, g);
    for (size_t i = 0; i < 3; ++i) {
        // Position (i, j) of the view is (j, i) of base and is visit 2 * i + j. For example, base
        // (1, 0) is view position (0, 1), visit 1, engine 201, although it lies at storage offset
        // 3.
        for (size_t j = 0; j < 2; ++j) EXPECT_EQ(base.at({j, i}), expected_sin<T>(200 + 2 * i + j, 4));
    }
}

TYPED_TEST(NoisyFunctions, ReseedingReproducesAndTheNextCallDiffers) {
    using T = TypeParam;
    RandomGenerator<Xoroshiro128pp> g(8);
    Tensor<Pcf<T, T>> a({3}, Pcf<T, T>()), b({3}, Pcf<T, T>()), c({3}, Pcf<T, T>());
    noisy_cos<T>(a, 10, g);
    noisy_cos<T>(b, 10, g);
    g.seed(8);
    noisy_cos<T>(c, 10, g);
    for (size_t k = 0; k < 3; ++k) {
        EXPECT_EQ(a.at(k), c.at(k));
        // Without a reseed the second call goes on with engines 11 to 13, while a and c both use 8
        // to 10.
        EXPECT_NE(a.at(k), b.at(k));
    }
}

}  // namespace
