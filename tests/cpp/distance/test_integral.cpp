/*
 * Checks the integral over a pair of piecewise constant functions, as an Lp distance and as an
 * inner product, in float and in double. Expected values come from rectangles worked out by hand
 * or from a second, simpler integrator that evaluates both functions on the union of their
 * breakpoint times. Nearly all results are compared with EXPECT_EQ, so the order of the additions
 * and the precision of each step are pinned as well as the value. A separate test fixes the text
 * form of floating-point numbers, the same form that appears in the messages for refused
 * exponents.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <random>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "mlark/pcf/integral_ops.hpp"
#include "mlark/pcf/lp_exponent.hpp"

namespace {

template <class T>
using P = mw::Point<T, T>;

// Lets a test write a function as {time, value} pairs; each value holds from its own time up to
// the next one.
template <class T>
mw::Pcf<T, T> pcf(std::vector<P<T>> pts) {
    return mw::Pcf<T, T>(std::move(pts));
}

template <class T>
class IntegralTest : public ::testing::Test {};
using Reals = ::testing::Types<float, double>;
TYPED_TEST_SUITE(IntegralTest, Reals);

TYPED_TEST(IntegralTest, WorkedExample) {
    using T = TypeParam;
    // f is 3 on [0, 2) and g is 1 on [0, 1), both 0 afterwards. The rectangles are [0, 1) with
    // values 3 and 1, and [1, 2) with 3 and 0. L1 is therefore 1*2 + 1*3 = 5, the inner product
    // 1*3 + 1*0 = 3, and the sum of squares 4 + 9 = 13.
    auto f = pcf<T>({{0, 3}, {2, 0}});
    auto g = pcf<T>({{0, 1}, {1, 0}});
    EXPECT_EQ(mw::lp_distance(f, g, T(1)), T(5));
    EXPECT_EQ(mw::pair_value(f, g, mw::OperationL2InnerProduct<T, T>{}), T(3));
    // The root is spelled pow(sum, 1/p) in T because the comparison is exact and another formula
    // for it could round differently.
    EXPECT_EQ(mw::lp_distance(f, g, T(2)), std::pow(T(13), T(1) / T(2)));
    EXPECT_EQ(mw::lp_distance(f, f, T(1)), T(0));
    EXPECT_EQ(mw::lp_distance(f, f, T(3)), T(0));
}

TYPED_TEST(IntegralTest, LastPieceRunsToLargestTime) {
    using T = TypeParam;
    // A single breakpoint at 0 gives one piece as wide as the largest finite T. Height 1 yields
    // exactly that width, while height 2 overflows to infinity, which is a result here and not an
    // error.
    constexpr T big = std::numeric_limits<T>::max();
    constexpr T inf = std::numeric_limits<T>::infinity();
    auto one = pcf<T>({{0, 1}});
    auto two = pcf<T>({{0, 2}});
    auto zero = pcf<T>({{0, 0}});
    EXPECT_EQ(mw::lp_distance(one, zero, T(1)), big);
    EXPECT_EQ(mw::lp_distance(two, zero, T(1)), inf);
    EXPECT_EQ(mw::pair_value(one, one, mw::OperationL2InnerProduct<T, T>{}), big);
    EXPECT_EQ(mw::pair_value(two, two, mw::OperationL2InnerProduct<T, T>{}), inf);
    EXPECT_EQ(mw::lp_distance(one, zero, T(2)), std::sqrt(big));
}

TYPED_TEST(IntegralTest, ExponentEdgeCases) {
    using T = TypeParam;
    auto f = pcf<T>({{0, 3}, {2, 0}});
    auto g = pcf<T>({{0, 1}, {1, 0}});
    // The smallest exponent above 1: the distance has to join up with the p = 1 value of 5, within
    // 1e-4.
    const T p_next = std::nextafter(T(1), T(2));
    EXPECT_NEAR(mw::lp_distance(f, g, p_next), T(5), T(1e-4));
    // Only a finite positive p gives a distance (inf gave 1 for every pair, -1 gave 0).
    const std::pair<T, const char*> refused[] = {{std::numeric_limits<T>::infinity(), "inf"},
                                                 {-std::numeric_limits<T>::infinity(), "-inf"},
                                                 {std::numeric_limits<T>::quiet_NaN(), "nan"},
                                                 {T(0), "0.0"},
                                                 {T(-0.0), "-0.0"},
                                                 {T(-1), "-1.0"}};
    // Caught by hand and not with EXPECT_THROW, because the text is compared too. Zero appears
    // with both signs since the message prints the sign.
    for (const auto& [p, text] : refused) {
        try {
            mw::lp_distance(f, g, p);
            ADD_FAILURE() << "p = " << text << " was accepted";
        } catch (const std::invalid_argument& e) {
            EXPECT_EQ(std::string(e.what()), std::string("p must be a finite positive number (got ") + text + ")");
        }
    }
    // pow(x, 1) is x, so the two paths agree at p = 1.
    EXPECT_EQ(mw::pair_value(f, g, mw::OperationLpDist<T, T>(T(1))), mw::lp_distance(f, g, T(1)));
}

TYPED_TEST(IntegralTest, RepeatedTimeAddsNothing) {
    using T = TypeParam;
    // f has two breakpoints at time 1, so its value 4 covers a piece of width zero and the later
    // entry, 2, holds from there on. That leaves f and g equal as functions.
    auto f = pcf<T>({{0, 3}, {1, 4}, {1, 2}, {2, 0}});
    auto g = pcf<T>({{0, 3}, {1, 2}, {2, 0}});
    EXPECT_EQ(mw::lp_distance(f, g, T(1)), T(0));
}

TEST(IntegralPrecision, FloatStaysSinglePrecision) {
    // 1/3 differs between float and double; a float run must give exactly the
    // float sum, not a rounded double one.
    auto f = pcf<float>({{0, 1.0f / 3.0f}, {0.1f, 0.7f}, {0.3f, 0.0f}});
    auto g = pcf<float>({{0, 0.0f}});
    // Rounding depends on the order of the steps, so the sum is built rectangle by rectangle in
    // time order. Widths stay differences of breakpoints, since 0.3f - 0.1f need not equal 0.2f.
    // The piece from 0.3 on has height 0 and is left out.
    float expected = 0.0f;
    expected = expected + (0.1f - 0.0f) * (1.0f / 3.0f);
    expected = expected + (0.3f - 0.1f) * 0.7f;
    EXPECT_EQ(mw::lp_distance(f, g, 1.0f), expected);
    float lp = 0.0f;
    lp = lp + (0.1f - 0.0f) * std::pow(1.0f / 3.0f, 1.5f);
    lp = lp + (0.3f - 0.1f) * std::pow(0.7f, 1.5f);
    EXPECT_EQ(mw::lp_distance(f, g, 1.5f), std::pow(lp, 1.0f / 1.5f));
}

// Independent reference: evaluate both functions on the sorted union of their
// breakpoint times and sum in order.
template <class T, class Term>
T union_grid_integral(const mw::Pcf<T, T>& f, const mw::Pcf<T, T>& g, Term term) {
    std::vector<T> times;
    for (const auto& p : f.points()) times.push_back(p.t);
    for (const auto& p : g.points()) times.push_back(p.t);
    std::sort(times.begin(), times.end());
    // A time that both functions contain, such as the common 0, is kept once, so each interval is
    // visited once.
    times.erase(std::unique(times.begin(), times.end()), times.end());
    // The largest finite T closes the last interval. The loop stops one short of the end, so this
    // entry serves as a right edge and is not evaluated as a start.
    times.push_back(std::numeric_limits<T>::max());
    T sum = 0;
    for (size_t k = 0; k + 1 < times.size(); ++k) {
        const T w = times[k + 1] - times[k];
        // Neither function changes before the next time in the union, so the values at the left
        // edge hold for the whole interval.
        const T t = term(f(times[k]), g(times[k]));
        const T prod = w * t;
        sum = sum + prod;
    }
    return sum;
}

TYPED_TEST(IntegralTest, MatchesUnionGridReference) {
    using T = TypeParam;
    std::mt19937_64 rng(7);
    std::uniform_real_distribution<T> val(-2, 2);
    std::uniform_real_distribution<T> gap(0.01, 1);
    auto random_pcf = [&](int k) {
        std::vector<P<T>> pts;
        T t = 0;
        for (int i = 0; i < k; ++i) {
            // The final value is 0 so that the piece reaching to the largest time adds nothing; a
            // nonzero one would swamp the sum or overflow it. With k = 1 this gives the zero
            // function.
            pts.push_back({t, i + 1 == k ? T(0) : val(rng)});
            t += gap(rng);
        }
        return pcf<T>(std::move(pts));
    };
    for (int trial = 0; trial < 200; ++trial) {
        // Lengths cycle through 1 to 13 and 1 to 7. As 13 and 7 share no factor, 91 trials meet
        // every combination of lengths, and 200 trials meet each at least twice.
        auto f = random_pcf(1 + trial % 13);
        auto g = random_pcf(1 + trial % 7);
        const T l1 = union_grid_integral<T>(f, g, [](T a, T b) { return std::fabs(a - b); });
        EXPECT_EQ(mw::lp_distance(f, g, T(1)), l1);
        const T l2 = union_grid_integral<T>(f, g, [](T a, T b) { return a * b; });
        EXPECT_EQ(mw::pair_value(f, g, mw::OperationL2InnerProduct<T, T>{}), l2);
        const T p = T(2.5);
        const T lp = union_grid_integral<T>(f, g, [p](T a, T b) { return std::pow(std::fabs(a - b), p); });
        EXPECT_EQ(mw::lp_distance(f, g, p), std::pow(lp, T(1) / p));
    }
}

}  // namespace

namespace {

TEST(FloatRepr, WritesFloatsAsPythonDoes) {
    // The digits are the shortest that read back as the same double. Plain notation is used from
    // 1e-4 up to but not including 1e16, with ".0" on whole numbers; outside that range the
    // exponent has a sign and at least two digits. The widened 0.1f shows more digits because it
    // is a different double from 0.1.
    const std::pair<double, const char*> cases[] = {{0.0, "0.0"},
                                                    {-0.0, "-0.0"},
                                                    {1.0, "1.0"},
                                                    {-1.0, "-1.0"},
                                                    {2.5, "2.5"},
                                                    {0.1, "0.1"},
                                                    {1e-4, "0.0001"},
                                                    {1e-5, "1e-05"},
                                                    {1.5e-5, "1.5e-05"},
                                                    {1e15, "1000000000000000.0"},
                                                    {1e16, "1e+16"},
                                                    {123456.789, "123456.789"},
                                                    {1.7976931348623157e308, "1.7976931348623157e+308"},
                                                    {5e-324, "5e-324"},
                                                    {static_cast<double>(0.1f), "0.10000000149011612"},
                                                    {1e100, "1e+100"},
                                                    {std::numeric_limits<double>::infinity(), "inf"},
                                                    {-std::numeric_limits<double>::infinity(), "-inf"},
                                                    {std::numeric_limits<double>::quiet_NaN(), "nan"}};
    for (const auto& [x, text] : cases) EXPECT_EQ(mw::float_repr(x), text);
}

}  // namespace
