// The Poisson point process over tensors of point clouds.

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdint>
#include <future>
#include <limits>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "mlark/executor/executor.hpp"
#include "mlark/random/poisson.hpp"
#include "support/test_support.hpp"

namespace {

using mw::RandomGenerator;
using mw::Tensor;
using mw::Xoroshiro128pp;

// Tests the sampler that fills each element of an output tensor with a point cloud, itself a
// tensor of shape (count, dim). The sample wrapper supplies the default executor, and results are
// compared through expect_same_clouds or through value lists. Argument checks come first and must
// leave generator and output alone; after them the call takes one index per element, so samples
// depend on the seed and the visiting order but not on the number of workers. Tests that change
// the worker limit act on the shared default executor and must restore it.
template <class T>
using Clouds = Tensor<Tensor<T>>;

// Callers name T and the bounds are plain vectors, so braced lists such as {0, 0} convert to the
// element type under test.
template <class T>
void sample(Clouds<T>& out, size_t dim, T rate, std::vector<T> lo, std::vector<T> hi,
            RandomGenerator<Xoroshiro128pp>& g, mw::Executor& ex = mw::default_executor()) {
    mw::pp::sample_poisson<T>(out, dim, rate, lo, hi, g, ex);
}

// Every element of a, value by value, equals the element of b.
template <class T>
void expect_same_clouds(const Clouds<T>& a, const Clouds<T>& b) {
    // Checked first because b is read below with the linear indices of a. A failed ASSERT leaves
    // only this helper, and the calling test goes on.
    ASSERT_EQ(a.shape(), b.shape());
    for (size_t k = 0; k < a.numel(); ++k) {
        const Tensor<T>& x = a.at_linear(k);
        const Tensor<T>& y = b.at_linear(k);
        ASSERT_EQ(x.shape(), y.shape()) << k;
        EXPECT_EQ(mw_test::values(x), mw_test::values(y)) << k;
    }
}

template <class T>
class Poisson : public ::testing::Test {};
using Widths = ::testing::Types<float, double>;
TYPED_TEST_SUITE(Poisson, Widths);

// One rejected argument set with the exact message it must produce. Numbers are kept as double and
// converted to the element type by the test, so one table serves both widths.
struct BadCase {
    std::string name;
    size_t dim;
    double rate;
    std::vector<double> lo, hi;
    std::string message;
};

const double kNan = std::numeric_limits<double>::quiet_NaN();
const double kInf = std::numeric_limits<double>::infinity();

// Each row also shows that the checks before the failing one passed. big is a
// quarter of the largest value of the element type, so products overflow it.
std::vector<BadCase> bad_cases(double big) {
    // Rows with two faults fix the order of the checks: lengths, then rate, then the bounds.
    // Bounds go dimension by dimension, finiteness before order, so {1, 0} with {0, NaN} reports
    // lo above hi in dimension 0 before the NaN is reached. In the overflow rows big * 8 is twice
    // the largest value, and a side of 2 * big is finite but its square is not. Zero times that
    // infinite volume is NaN, which is also not finite. Without dimensions the volume is 1, so the
    // mean is the rate.
    return {
        {"lo too short", 2, 1, {0}, {1, 1}, "lo and hi must have length equal to dim"},
        {"hi too long before a bad rate", 2, kNan, {0, 0}, {1, 1, 1}, "lo and hi must have length equal to dim"},
        {"rate NaN", 1, kNan, {0}, {1}, "rate must be finite and non-negative"},
        {"rate infinite", 1, kInf, {0}, {1}, "rate must be finite and non-negative"},
        {"rate negative before a bad bound", 1, -1, {kNan}, {1}, "rate must be finite and non-negative"},
        {"infinite bound", 2, 1, {0, -kInf}, {1, 1}, "lo and hi must be finite in every dimension"},
        {"NaN bound", 1, 1, {0}, {kNan}, "lo and hi must be finite in every dimension"},
        {"lo above hi", 1, 1, {1}, {0}, "lo must be <= hi in every dimension"},
        {"dimension 0 fails first", 2, 1, {1, 0}, {0, kNan}, "lo must be <= hi in every dimension"},
        {"dimension 0 bound first", 2, 1, {kNan, 1}, {1, 0}, "lo and hi must be finite in every dimension"},
        {"mean overflows", 1, big, {0}, {8}, "rate * volume is not finite (the sampling region is too large)"},
        {"volume overflows",
         2,
         1,
         {-big, -big},
         {big, big},
         "rate * volume is not finite (the sampling region is too large)"},
        {"zero rate times infinite volume",
         2,
         0,
         {-big, -big},
         {big, big},
         "rate * volume is not finite (the sampling region is too large)"},
        {"finite but huge mean", 1, 1e30, {0}, {1}, "rate * volume is too large (the sampling region is too large)"},
        {"huge mean without dimensions",
         0,
         1e30,
         {},
         {},
         "rate * volume is too large (the sampling region is too large)"},
    };
}

TYPED_TEST(Poisson, ArgumentErrorsInTheirOrderChangeNothing) {
    using T = TypeParam;
    const Tensor<T> marker({1, 1}, T(42));
    // A quarter of the largest T is exact in double, so it comes back unchanged when the row is
    // converted to T.
    for (const BadCase& c : bad_cases(static_cast<double>(std::numeric_limits<T>::max() / 4))) {
        RandomGenerator<Xoroshiro128pp> g(5);
        g.take_block(3);
        // Both elements start out sharing the marker's storage. Comparing storage below also
        // catches an element replaced by a new tensor with equal values.
        Clouds<T> out({2}, marker);
        std::vector<T> lo(c.lo.begin(), c.lo.end()), hi(c.hi.begin(), c.hi.end());
        EXPECT_EQ(mw_test::message_of([&] { sample<T>(out, c.dim, T(c.rate), lo, hi, g); }), c.message) << c.name;
        EXPECT_EQ(g.counter(), 3u) << c.name;
        EXPECT_EQ(out.at(0).storage(), marker.storage()) << c.name;
        EXPECT_EQ(out.at(1).storage(), marker.storage()) << c.name;
    }
}

TEST(PoissonFloat, FloatOverflowOfTheMeanIsNotFinite) {
    RandomGenerator<Xoroshiro128pp> g(1);
    Clouds<float> out({1}, Tensor<float>());
    // The product 1e40 fits in a double but not in a float, so this message shows that the mean is
    // judged in the element type.
    EXPECT_EQ(mw_test::message_of([&] { sample<float>(out, 1, 1e30f, {0.f}, {1e10f}, g); }),
              "rate * volume is not finite (the sampling region is too large)");
    // 3e38 is still below the largest float, about 3.4e38, so it passes the finiteness check and
    // fails on size instead.
    EXPECT_EQ(mw_test::message_of([&] { sample<float>(out, 0, 3e38f, {}, {}, g); }),
              "rate * volume is too large (the sampling region is too large)");
}

TEST(PoissonBound, DependsOnTheBytesOfOnePoint) {
    // Means above half the addressable bytes per point are refused; this one fits
    // in one dimension and not in three.
    const double mean = std::ldexp(1.0, 58);
    RandomGenerator<Xoroshiro128pp> g(1);
    // The output has no elements, so the accepted call has no cloud to draw or allocate, while the
    // argument checks still run.
    Clouds<double> out({0}, Tensor<double>());
    // 2^58 points of one double need 2^61 bytes, and points of three doubles need 3 * 2^61; the
    // limit lies between the two.
    EXPECT_NO_THROW(sample<double>(out, 1, mean, {0.0}, {1.0}, g));
    EXPECT_EQ(mw_test::message_of([&] {
                  sample<double>(out, 3, mean, {0, 0, 0}, {1, 1, 1}, g);
              }),
              "rate * volume is too large (the sampling region is too large)");
}

TYPED_TEST(Poisson, ZeroMeansGiveEmptyClouds) {
    using T = TypeParam;
    RandomGenerator<Xoroshiro128pp> g(6);
    Clouds<T> out({3}, Tensor<T>());
    sample<T>(out, 2, T(0), {0, 0}, {1, 1}, g);
    // Negative zero compares equal to zero, so it counts as a non-negative rate.
    sample<T>(out, 2, T(-0.0), {0, 0}, {1, 1}, g);
    for (size_t k = 0; k < 3; ++k) EXPECT_EQ(out.at(k).shape(), (std::vector<size_t>{0, 2}));
    // The middle side has length 0, which makes the volume and so the mean 0 despite the rate of
    // 1000.
    sample<T>(out, 3, T(1000), {0, 2, 0}, {1, 2, 1}, g);
    for (size_t k = 0; k < 3; ++k) EXPECT_EQ(out.at(k).shape(), (std::vector<size_t>{0, 3}));
    // Three calls on three elements use nine indices: an element takes its index even when its
    // cloud is empty.
    EXPECT_EQ(g.counter(), 9u);
}

TYPED_TEST(Poisson, DimensionZeroDrawsOnlyCounts) {
    using T = TypeParam;
    RandomGenerator<Xoroshiro128pp> g(6);
    Clouds<T> out({50}, Tensor<T>());
    sample<T>(out, 0, T(4), {}, {}, g);
    size_t total = 0;
    for (size_t k = 0; k < 50; ++k) {
        ASSERT_EQ(out.at(k).ndim(), 2u);
        // The second extent is 0, so a cloud holds no coordinates and its count survives only in
        // the shape.
        EXPECT_EQ(out.at(k).shape()[1], 0u);
        total += out.at(k).shape()[0];
    }
    // The volume of zero dimensions is 1, so each count has mean 4 and the total has mean 200 with
    // a standard deviation of about 14. The limits lie seven deviations away on either side.
    EXPECT_GT(total, 100u);
    EXPECT_LT(total, 300u);
}

TYPED_TEST(Poisson, PointsLieInTheClosedBoxAndCloudsAreRowMajor) {
    using T = TypeParam;
    RandomGenerator<Xoroshiro128pp> g(10);
    // The third side runs from 5 to 5, so the volume is 0 and the first call must give empty
    // clouds with three columns.
    const std::vector<T> lo{T(-1), T(2), T(5)}, hi{T(1), T(2.5), T(5)};
    Clouds<T> out({4, 5}, Tensor<T>());
    sample<T>(out, 3, T(1000), lo, hi, g);
    for (size_t k = 0; k < 20; ++k) {
        const Tensor<T>& c = out.at_linear(k);
        ASSERT_EQ(c.shape(), (std::vector<size_t>{0, 3}));
    }
    const std::vector<T> lo2{T(-1), T(2)}, hi2{T(1), T(2.5)};
    // The box has volume 2 * 0.5 = 1, so clouds average 100 points. The same output is reused, so
    // the old three-column clouds must be replaced.
    sample<T>(out, 2, T(100), lo2, hi2, g);
    for (size_t k = 0; k < 20; ++k) {
        const Tensor<T>& c = out.at_linear(k);
        ASSERT_EQ(c.ndim(), 2u);
        EXPECT_TRUE(c.is_contiguous());
        // Strides of 2 and 1 mean that the two coordinates of a point lie side by side, point
        // after point.
        EXPECT_EQ(c.strides(), (std::vector<int64_t>{2, 1}));
        for (size_t i = 0; i < c.shape()[0]; ++i) {
            for (size_t j = 0; j < 2; ++j) {
                EXPECT_GE(c.at({i, j}), lo2[j]);
                // The upper bound is included, since scaling a draw to the box may round up to hi.
                EXPECT_LE(c.at({i, j}), hi2[j]);
            }
        }
    }
}

TYPED_TEST(Poisson, SamplesDoNotDependOnTheWorkerCount) {
    using T = TypeParam;
    // Pools are swapped, not run side by side: two live pools share one worker limit.
    mw::Executor& ex = mw::default_executor();
    // Equal seeds give element k the same engine in both runs, so a difference could only come
    // from how the work was split.
    RandomGenerator<Xoroshiro128pp> a(99), b(99);
    Clouds<T> x({7, 9}, Tensor<T>()), y({7, 9}, Tensor<T>());
    ex.limit_cpus(1);
    sample<T>(x, 2, T(40), {0, 0}, {1, 3}, a, ex);
    ex.limit_cpus(6);
    sample<T>(y, 2, T(40), {0, 0}, {1, 3}, b, ex);
    // Restores the shared executor for later tests. hardware_concurrency() may return 0, hence the
    // minimum of one worker.
    ex.limit_cpus(std::max(1u, std::thread::hardware_concurrency()));
    expect_same_clouds(x, y);
}

TYPED_TEST(Poisson, PrefixThenSuffixEqualsOneCallOverTheWhole) {
    using T = TypeParam;
    RandomGenerator<Xoroshiro128pp> one(123), split(123);
    Clouds<T> whole({5, 4}, Tensor<T>());
    sample<T>(whole, 1, T(30), {0}, {1}, one);
    Clouds<T> parts({5, 4}, Tensor<T>());
    Clouds<T> prefix(parts.storage(), {2, 4}, {4, 1}, 0, mw::ViewType::Strided, false);
    // The prefix covers the first two rows, 8 elements, so the suffix starts at storage offset 8.
    // Its block starts at 123 + 8 = 131, the engine that element 8 of the whole tensor uses.
    Clouds<T> suffix(parts.storage(), {3, 4}, {4, 1}, 8, mw::ViewType::Strided, false);
    sample<T>(prefix, 1, T(30), {0}, {1}, split);
    sample<T>(suffix, 1, T(30), {0}, {1}, split);
    expect_same_clouds(parts, whole);
    EXPECT_EQ(one.counter(), split.counter());
}

TYPED_TEST(Poisson, ViewsAreFilledInTheirOwnRowMajorOrder) {
    using T = TypeParam;
    RandomGenerator<Xoroshiro128pp> a(7), b(7);
    Clouds<T> base({2, 3}, Tensor<T>());
    Clouds<T> transposed(base.storage(), {3, 2}, {1, 3}, 0, mw::ViewType::Strided, false);
    sample<T>(transposed, 2, T(20), {0, 0}, {1, 1}, a);
    Clouds<T> plain({3, 2}, Tensor<T>());
    sample<T>(plain, 2, T(20), {0, 0}, {1, 1}, b);
    for (size_t i = 0; i < 3; ++i) {
        for (size_t j = 0; j < 2; ++j) {
            // A plain tensor of the view's shape, filled from an equal seed, serves as the
            // reference: view position (i, j) is base (j, i), and both are visit 2 * i + j.
            EXPECT_EQ(mw_test::values(base.at({j, i})), mw_test::values(plain.at({i, j})));
        }
    }
}

TYPED_TEST(Poisson, ZeroDTakesOneIndexAndEmptyTakesNone) {
    using T = TypeParam;
    RandomGenerator<Xoroshiro128pp> g(31), ref(31);
    Clouds<T> empty({0, 3}, Tensor<T>());
    sample<T>(empty, 1, T(5), {0}, {1}, g);
    EXPECT_EQ(g.counter(), 0u);
    Clouds<T> scalar;
    sample<T>(scalar, 1, T(5), {0}, {1}, g);
    EXPECT_EQ(g.counter(), 1u);
    Clouds<T> single({1}, Tensor<T>());
    sample<T>(single, 1, T(5), {0}, {1}, ref);
    // ref never made the empty call, so equal values show that this call used no index and that a
    // scalar output is filled like a tensor of one element.
    EXPECT_EQ(mw_test::values(scalar.at(std::vector<size_t>{})), mw_test::values(single.at(0)));
}

TYPED_TEST(Poisson, AnInterruptedWaitLeavesTheOutputAsItWas) {
    using T = TypeParam;
    // Stands in for a caller that gives up while the sampler waits: it asks the work to stop,
    // waits for it to end and then throws.
    struct Interrupt {
        void operator()(std::future<void>& done, std::atomic<bool>& stop) const {
            stop.store(true);
            // Without this wait the exception would unwind the call while the work behind done
            // might still be running.
            done.wait();
            throw std::runtime_error("interrupted");
        }
    };
    RandomGenerator<Xoroshiro128pp> g(1);
    const Tensor<T> marker({1, 1}, T(1));
    Clouds<T> out({64}, marker);
    EXPECT_EQ(mw_test::message_of([&] {
                  mw::pp::sample_poisson<T>(out, 1, T(1000), {0}, {1}, g, mw::default_executor(), Interrupt{});
              }),
              "interrupted");
    // Untouched storage in all 64 elements means that clouds finished before the stop must not
    // reach the output either.
    for (size_t k = 0; k < 64; ++k) EXPECT_EQ(out.at(k).storage(), marker.storage());
    // The block is taken before the wait and is not given back, so a retry without reseeding draws
    // different clouds.
    EXPECT_EQ(g.counter(), 64u);
}

TYPED_TEST(Poisson, ReseedingReproducesAndTheNextCallDiffers) {
    using T = TypeParam;
    RandomGenerator<Xoroshiro128pp> g(8);
    Clouds<T> a({6}, Tensor<T>()), b({6}, Tensor<T>()), c({6}, Tensor<T>());
    sample<T>(a, 2, T(50), {0, 0}, {1, 1}, g);
    sample<T>(b, 2, T(50), {0, 0}, {1, 1}, g);
    g.seed(8);
    sample<T>(c, 2, T(50), {0, 0}, {1, 1}, g);
    expect_same_clouds(a, c);
    // a and c use engines 8 to 13, while b goes on with 14 to 19.
    EXPECT_NE(mw_test::values(a.at(0)), mw_test::values(b.at(0)));
}

}  // namespace
