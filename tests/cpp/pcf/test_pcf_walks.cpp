/*
 * Checks the walks over piecewise constant functions: iterate_rectangles over two functions at
 * once, iterate_segments over one, and the find_segment lookup. The helpers rects and segs run a
 * walk with a callback that collects its output into a vector, so a test can compare counts,
 * bounds and values. The cases lean on awkward input: repeated times, infinite or NaN bounds,
 * empty ranges and functions without points.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <vector>

#include "mlark/pcf/pcf.hpp"
#include "mlark/pcf/rectangles.hpp"

namespace {

// T has to be named by the caller, since it can't be deduced from nested braces. Points go in as
// given: make neither sorts them nor drops repeated or NaN times.
template <class T>
mw::Pcf<T, T> make(std::vector<std::pair<T, T>> pts) {
    std::vector<mw::Point<T, T>> v;
    for (auto [t, x] : pts) v.push_back({t, x});
    return mw::Pcf<T, T>(std::move(v));
}

template <class T>
std::vector<mw::Rectangle<T, T>> rects(const mw::Pcf<T, T>& f, const mw::Pcf<T, T>& g, T a, T b) {
    std::vector<mw::Rectangle<T, T>> out;
    mw::iterate_rectangles(
        f, g, [&out](const mw::Rectangle<T, T>& r) { out.push_back(r); }, a, b);
    return out;
}

using R = mw::Rectangle<double, double>;
const double dmax = std::numeric_limits<double>::max();
const double inf = std::numeric_limits<double>::infinity();
const double nan = std::numeric_limits<double>::quiet_NaN();

struct RectCase {
    const char* name;
    std::vector<std::pair<double, double>> f, g;
    double a, b;
    std::vector<R> expected;
};

class RectangleWalk : public ::testing::TestWithParam<RectCase> {};

TEST_P(RectangleWalk, Pieces) {
    const auto& c = GetParam();
    auto got = rects(make<double>(c.f), make<double>(c.g), c.a, c.b);
    ASSERT_EQ(got.size(), c.expected.size());
    for (size_t i = 0; i < got.size(); ++i) EXPECT_TRUE(got[i] == c.expected[i]) << "rectangle " << i;
}

// Each expected piece is {left, right, value of f, value of g}. When both functions change at the
// same time, as at 2 in shared_time, the walk steps both at once and leaves no empty piece. A time
// repeated inside one function does leave a zero-width piece, {3, 3, 2, 0}, unless the walk starts
// there: then only the last value, 4, counts. An infinite b is kept as the last right end.
INSTANTIATE_TEST_SUITE_P(
    Cases, RectangleWalk,
    ::testing::Values(
        RectCase{"shared_time",
                 {{0, 1}, {2, 3}},
                 {{0, 5}, {1, 6}, {2, 7}},
                 0,
                 10,
                 {{0, 1, 1, 5}, {1, 2, 1, 6}, {2, 10, 3, 7}}},
        RectCase{"inner_interval", {{0, 1}, {2, 3}}, {{0, 5}, {1, 6}, {2, 7}}, 1.5, 1.8, {{1.5, 1.8, 1, 6}}},
        RectCase{"single_points", {{0, 4}}, {{0, 9}}, 0, 3, {{0, 3, 4, 9}}},
        RectCase{"repeated_time", {{0, 1}, {3, 2}, {3, 4}}, {{0, 0}}, 0, 5, {{0, 3, 1, 0}, {3, 3, 2, 0}, {3, 5, 4, 0}}},
        RectCase{"repeated_time_at_a", {{0, 1}, {3, 2}, {3, 4}}, {{0, 0}}, 3, 5, {{3, 5, 4, 0}}},
        RectCase{"repeated_both",
                 {{0, 1}, {3, 2}, {3, 4}},
                 {{0, 0}, {3, 5}, {3, 6}},
                 0,
                 9,
                 {{0, 3, 1, 0}, {3, 3, 2, 5}, {3, 9, 4, 6}}},
        RectCase{"both_infinite", {{0, 1}, {inf, 2}}, {{0, 0}, {inf, 3}}, 0, dmax, {{0, dmax, 1, 0}}},
        RectCase{"beyond_b", {{0, 1}, {10, 2}}, {{0, 0}}, 0, 5, {{0, 5, 1, 0}}},
        RectCase{"a_equals_b", {{0, 1}}, {{0, 0}}, 2, 2, {}}, RectCase{"a_after_b", {{0, 1}}, {{0, 0}}, 3, 2, {}},
        RectCase{"nan_bound", {{0, 1}}, {{0, 0}}, 0, nan, {}},
        RectCase{"infinite_b", {{0, 1}, {1, 2}}, {{0, 0}}, 0, inf, {{0, 1, 1, 0}, {1, inf, 2, 0}}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(RectangleWalk, NanTimesTerminate) {
    // Invalid input, but the walk must still end and advance on every step.
    auto f = make<double>({{0, 1}, {nan, 2}, {1, 3}, {nan, 4}});
    auto g = make<double>({{0, 0}, {nan, 5}, {2, 6}});
    size_t n = 0;
    mw::iterate_rectangles(
        f, g, [&n](const R&) { ++n; }, 0.0, dmax);
    // f has four points and g three, so at most 3 + 2 advances are possible, plus the piece after
    // the last one.
    EXPECT_LE(n, 6u);
}

// Either operand being empty must throw; the default constructed z serves as the valid one.
TEST(RectangleWalk, EmptyPcfThrows) {
    mw::Pcf<float, float> empty(std::vector<mw::Point<float, float>>{});
    mw::Pcf<float, float> z;
    EXPECT_THROW(mw::iterate_rectangles(
                     empty, z, [](const auto&) {}, 0.f, 1.f),
                 std::invalid_argument);
    EXPECT_THROW(mw::iterate_rectangles(
                     z, empty, [](const auto&) {}, 0.f, 1.f),
                 std::invalid_argument);
}

TEST(RectangleWalk, IntegerLastRightIsMax) {
    auto f = make<int32_t>({{0, 1}, {4, 2}});
    auto r = rects(f, mw::Pcf<int32_t, int32_t>(), 0, std::numeric_limits<int32_t>::max());
    ASSERT_EQ(r.size(), 2u);
    EXPECT_EQ(r.back().right, std::numeric_limits<int32_t>::max());
}

// The answer is the last point whose time is at most t: for 3 that is index 2, the second of the
// two points there. A time before the first point gives index 0.
TEST(FindSegment, Positions) {
    auto f = make<double>({{0, 1}, {3, 2}, {3, 4}, {5, 6}});
    const auto& p = f.points();
    auto idx = [&](double t) { return mw::detail::find_segment(p.begin(), p.end(), t) - p.begin(); };
    EXPECT_EQ(idx(-1), 0);
    EXPECT_EQ(idx(0), 0);
    EXPECT_EQ(idx(3), 2);
    EXPECT_EQ(idx(4), 2);
    EXPECT_EQ(idx(100), 3);
}

std::vector<mw::detail::Segment<float, float>> segs(const mw::Pcf<float, float>& f, float a, float b) {
    std::vector<mw::detail::Segment<float, float>> out;
    mw::iterate_segments(f.points().begin(), f.points().end(), a, b,
                         [&out](const mw::detail::Segment<float, float>& s) { out.push_back(s); });
    return out;
}

TEST(SegmentWalk, Cases) {
    const float fmax = std::numeric_limits<float>::max();
    auto s = segs(make<float>({{0, 2}, {1, 0}}), 0, fmax);
    ASSERT_EQ(s.size(), 2u);
    EXPECT_EQ(s[0].left, 0);
    EXPECT_EQ(s[0].right, 1);
    EXPECT_EQ(s[0].value, 2);
    EXPECT_EQ(s[1].right, fmax);
    // A breakpoint exactly at b opens no further piece, so only [0, 4] comes out.
    s = segs(make<float>({{0, 1}, {4, 2}, {9, 3}}), 0, 4);
    ASSERT_EQ(s.size(), 1u);
    EXPECT_EQ(s[0].right, 4);
    // Here an infinite b is cut to the largest float, unlike in the rectangle walk, which keeps
    // infinity.
    s = segs(make<float>({{0, 1}}), 0, std::numeric_limits<float>::infinity());
    ASSERT_EQ(s.size(), 1u);
    EXPECT_EQ(s[0].right, fmax);
    mw::Pcf<float, float> empty(std::vector<mw::Point<float, float>>{});
    // No points means no segments, not an exception as in iterate_rectangles.
    EXPECT_TRUE(segs(empty, 0, 1).empty());
}

}  // namespace
