// PCFs at the edges of their types: breakpoints at the largest finite time and at
// +inf, zero-width pieces, saturating integer norms, Lp exponents and NaN times.

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <functional>
#include <limits>
#include <vector>

#include "mlark/executor/executor.hpp"
#include "mlark/pcf/integral_ops.hpp"
#include "mlark/pcf/norms.hpp"
#include "mlark/pcf/pcf.hpp"
#include "mlark/pcf/reduce.hpp"
#include "support/pcf_support.hpp"

namespace {

using mw_test::make;
using mw_test::P;
using mw_test::pts;

template <class T>
class PcfEdges : public ::testing::Test {};
using PcfTypes = ::testing::Types<int32_t, int64_t, float, double>;
TYPED_TEST_SUITE(PcfEdges, PcfTypes);

// ------------------------------------------------------------------ breakpoints at the end of time

TYPED_TEST(PcfEdges, ArithmeticKeepsBreakpointsAtTheLargestTime) {
    using T = TypeParam;
    constexpr T M = std::numeric_limits<T>::max();
    const mw::Pcf<T, T> zero;
    const auto f = make<T>({{0, 1}, {M, 2}});
    EXPECT_EQ(pts(f + zero), pts(f));
    EXPECT_EQ((f + zero)(M), T(2));
    EXPECT_EQ((zero + f)(M), T(2));
    EXPECT_EQ(pts(f - zero), pts(f));
    EXPECT_EQ(pts(f * make<T>({{0, 3}, {M, 4}})), (P<T>{{0, 3}, {M, 8}}));
    EXPECT_EQ(pts(f / make<T>({{0, 1}})), pts(f));
    // Repeated breakpoints at the largest time pair up as anywhere else.
    const auto g = make<T>({{0, 1}, {M, 2}, {M, 3}});
    EXPECT_EQ(pts(g + zero), pts(g));
    EXPECT_EQ(pts(g + make<T>({{0, 5}, {M, 6}})), (P<T>{{0, 6}, {M, 8}, {M, 9}}));
    // A last value equal to the one before is merged, as any equal neighbour.
    EXPECT_EQ(pts(make<T>({{0, 1}, {M, 1}}) + zero), (P<T>{{0, 1}}));
}

TYPED_TEST(PcfEdges, ReductionsKeepBreakpointsAtTheLargestTime) {
    using T = TypeParam;
    constexpr T M = std::numeric_limits<T>::max();
    const std::vector<mw::Pcf<T, T>> pcfs{make<T>({{0, 2}, {M, 4}}), mw::Pcf<T, T>(), make<T>({{0, 2}, {5, 6}})};
    const mw::Pcf<T, T> sum = mw::parallel_reduce(
        pcfs.begin(), pcfs.end(), std::function<T(const mw::Rectangle<T, T>&)>([](const mw::Rectangle<T, T>& r) {
            return r.f_value + r.g_value;
        }),
        1, mw::default_executor());
    EXPECT_EQ(pts(sum), (P<T>{{0, 4}, {5, 8}, {M, 10}}));
    EXPECT_EQ(sum, pcfs[0] + pcfs[1] + pcfs[2]);
}

TEST(PcfEdgesFloat, ArithmeticKeepsBreakpointsAtInfinity) {
    constexpr double M = std::numeric_limits<double>::max();
    constexpr double inf = std::numeric_limits<double>::infinity();
    const mw::Pcf<double, double> zero;
    const auto f = make<double>({{0, 1}, {inf, 2}});
    EXPECT_EQ(pts(f + zero), pts(f));
    EXPECT_EQ((f + zero)(inf), 2.0);
    EXPECT_EQ((f + zero)(M), 1.0);
    EXPECT_EQ(pts(make<double>({{0, 1}, {M, 2}}) + make<double>({{0, 1}, {inf, 5}})),
              (P<double>{{0, 2}, {M, 3}, {inf, 7}}));
    // Both at +inf: one breakpoint, as for any shared time.
    EXPECT_EQ(pts(f + make<double>({{0, 0}, {inf, 3}})), (P<double>{{0, 1}, {inf, 5}}));
    const std::vector<mw::Pcf<double, double>> list{f, zero};
    EXPECT_EQ(pts(mw::average(list, 1)), (P<double>{{0, 0.5}, {inf, 1}}));
}

TEST(PcfEdgesFloat, TailRectanglesCarryBothValues) {
    constexpr float M = std::numeric_limits<float>::max();
    constexpr float inf = std::numeric_limits<float>::infinity();
    const auto f = make<float>({{0, 1}, {M, 2}, {inf, 3}});
    const auto g = make<float>({{0, 5}, {M, 6}});
    std::vector<mw::Rectangle<float, float>> seen;
    mw::detail::iterate_all_rectangles_ptr(f.points().data(), f.points().data() + 3, g.points().data(),
                                           g.points().data() + 2,
                                           [&seen](const mw::Rectangle<float, float>& r) { seen.push_back(r); });
    const std::vector<mw::Rectangle<float, float>> expected{{0, M, 1, 5}, {M, inf, 2, 6}, {inf, inf, 3, 6}};
    EXPECT_EQ(seen, expected);
}

// ------------------------------------------------------------------ zero-width pieces

// Values that poison an integral when weighted by a zero width.
template <class T>
std::vector<T> extreme_values() {
    if constexpr (std::is_integral_v<T>) {
        return {std::numeric_limits<T>::max(), std::numeric_limits<T>::min()};
    } else {
        return {std::numeric_limits<T>::infinity(), -std::numeric_limits<T>::infinity(),
                std::numeric_limits<T>::quiet_NaN(), std::numeric_limits<T>::max()};
    }
}

TYPED_TEST(PcfEdges, ZeroWidthPiecesAddNothingToNorms) {
    using T = TypeParam;
    const auto plain = make<T>({{0, 2}, {1, 3}, {2, 0}});
    for (T x : extreme_values<T>()) {
        // A zero-width piece inside, and one just before the last (zero) value.
        for (const auto& f : {make<T>({{0, 2}, {1, x}, {1, 3}, {2, 0}}), make<T>({{0, 2}, {1, 3}, {2, x}, {2, 0}})}) {
            SCOPED_TRACE(f.to_string());
            EXPECT_EQ(mw::single_l1_norm(f), mw::single_l1_norm(plain));
            EXPECT_EQ(mw::single_l2_norm(f), mw::single_l2_norm(plain));
            for (T p : {T(1), T(2), T(40)}) EXPECT_EQ(mw::single_lp_norm(f, p), mw::single_lp_norm(plain, p));
            // The largest value counts every breakpoint's value, NaN passed over.
            EXPECT_EQ(mw::single_linfinity_norm(f), x != x ? T(3) : std::max(T(3), mw::norm_magnitude(x)));
        }
    }
}

TYPED_TEST(PcfEdges, ZeroWidthPiecesAddNothingToIntegrals) {
    using T = TypeParam;
    if constexpr (std::is_floating_point_v<T>) {
        const auto plain = make<T>({{0, 2}, {1, 3}, {2, 0}});
        const auto g = make<T>({{0, 1}, {1.5, 4}, {3, 0}});
        for (T x : extreme_values<T>()) {
            const auto f = make<T>({{0, 2}, {1, x}, {1, 3}, {2, 0}});
            EXPECT_EQ(mw::lp_distance(f, g, T(1)), mw::lp_distance(plain, g, T(1)));
            EXPECT_EQ(mw::lp_distance(f, g, T(2)), mw::lp_distance(plain, g, T(2)));
            EXPECT_EQ(mw::pair_value(f, g, mw::OperationL2InnerProduct<T, T>{}),
                      mw::pair_value(plain, g, mw::OperationL2InnerProduct<T, T>{}));
            // Zero width where both functions change at once.
            const auto h = make<T>({{0, 1}, {1, -x}, {1, 4}, {3, 0}});
            EXPECT_FALSE(std::isnan(mw::lp_distance(f, h, T(1))));
        }
    }
}

// ------------------------------------------------------------------ saturating integer norms

TYPED_TEST(PcfEdges, IntegerL1AndL2NormsSaturate) {
    using T = TypeParam;
    if constexpr (std::is_integral_v<T>) {
        constexpr T top = std::numeric_limits<T>::max();
        constexpr T low = std::numeric_limits<T>::min();
        const T half = top / 2 + 1;
        EXPECT_EQ(mw::single_l1_norm(make<T>({{0, top}, {2, 0}})), top);
        EXPECT_EQ(mw::single_l1_norm(make<T>({{0, low}, {1, 0}})), top);
        // Each term fits, their sum does not: it wrapped to the most negative value.
        EXPECT_EQ(mw::single_l1_norm(make<T>({{0, half}, {1, T(-half)}, {2, 0}})), top);
        // Without a zero last value the last piece reaches the largest time.
        EXPECT_EQ(mw::single_l1_norm(make<T>({{0, 0}, {1, 4}})), top);
        const T root = static_cast<T>(std::sqrt(static_cast<double>(top)));
        EXPECT_EQ(mw::single_l2_norm(make<T>({{0, top}, {2, 0}})), root);
        EXPECT_EQ(mw::single_l2_norm(make<T>({{0, low}, {1, 0}})), root);
        EXPECT_EQ(mw::single_l2_norm(make<T>({{0, half}, {1, T(-half)}, {2, 0}})), root);
        // Below saturation the sums are exact.
        EXPECT_EQ(mw::single_l1_norm(make<T>({{0, 3}, {2, -1}, {5, 0}})), T(9));
        EXPECT_EQ(mw::single_l2_norm(make<T>({{0, 3}, {2, -1}, {5, 0}})), T(4));
    }
}

}  // namespace
