/*
 * Checks piecewise constant functions, given as lists of {time, value} breakpoints, from
 * construction and arithmetic through norms and evaluation to reductions over lists and tensor
 * axes. Inputs are mostly built with `make` and results compared through `pts`, so the tests pin
 * the exact breakpoints and not just the function they describe. Reductions run on the shared
 * default executor, except in the shutdown test, which needs one of its own because a stopped
 * executor refuses later work. The evaluation test changes the shared parallel threshold and puts
 * it back at its end.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <functional>
#include <limits>
#include <stdexcept>
#include <thread>
#include <vector>

#include "mlark/executor/executor.hpp"
#include "mlark/executor/settings.hpp"
#include "mlark/pcf/evaluate.hpp"
#include "mlark/pcf/norms.hpp"
#include "mlark/pcf/pcf.hpp"
#include "mlark/pcf/reduce.hpp"
#include "mlark/pcf/reduce_dim.hpp"
#include "mlark/pcf/serial_content.hpp"
#include "support/pcf_support.hpp"

namespace {

using mw_test::make;
using mw_test::P;
using mw_test::pts;

const double nan = std::numeric_limits<double>::quiet_NaN();
const double inf = std::numeric_limits<double>::infinity();

TEST(PcfValue, BasicsAndConversions) {
    mw::Pcf<float, float> z;
    EXPECT_EQ(z.to_string(), "f(0) = 0");
    EXPECT_EQ(make<double>({{0, 1}, {2.5, -3}}).to_string(), "f(0) = 1, f(2.5) = -3");
    EXPECT_EQ((mw::Pcf<float, float>(std::vector<mw::Point<float, float>>{})).to_string(), "");
    auto f = make<double>({{0, 1}, {1, 1}});
    // Equality compares breakpoints, not functions: both sides are 1 everywhere, but construction
    // keeps the redundant breakpoint at 1, and that makes them differ.
    EXPECT_NE(f, make<double>({{0, 1}}));
    EXPECT_NE(make<double>({{0, nan}}), make<double>({{0, nan}}));
    EXPECT_TRUE(make<double>({{0, 0.0}}) == make<double>({{0, -0.0}}));
    mw::Pcf<int32_t, int32_t> narrowed(make<int64_t>({{0, (int64_t(1) << 32) + 5}}));
    // Narrowing keeps the low 32 bits: 2^32 + 5 becomes 5.
    EXPECT_EQ(narrowed.points()[0].v, 5);
    mw::Pcf<int64_t, int64_t> widened(make<int32_t>({{0, -1}}));
    EXPECT_EQ(widened.points()[0].v, -1);
    mw::Pcf<float, float> toinf(make<double>({{0, 1e300}}));
    // 1e300 is beyond the largest float, so it becomes infinity instead of raising an error.
    EXPECT_TRUE(std::isinf(toinf.points()[0].v));
    EXPECT_TRUE(mw::is_nonfinite_point(mw::Point<float, float>{0, NAN}));
    // The test looks at the value alone: a NaN time with a finite value does not count.
    EXPECT_FALSE(mw::is_nonfinite_point(mw::Point<float, float>{NAN, 1}));
    EXPECT_FALSE(mw::is_nonfinite_point(mw::Point<int32_t, int32_t>{0, 1}));
}

TEST(PcfArithmetic, Combinations) {
    auto f = make<double>({{0, 1}, {2, 3}});
    auto g = make<double>({{0, 0}, {1, 5}});
    // The result has a breakpoint wherever either input has one: 1 + 0 at 0, 1 + 5 at 1 and 3 + 5
    // at 2.
    EXPECT_EQ(pts(f + g), (P<double>{{0, 1}, {1, 6}, {2, 8}}));
    EXPECT_EQ(pts(f * g), (P<double>{{0, 0}, {1, 5}, {2, 15}}));
    // The sums at 0 and 2 are both 0, and combining two functions merges equal neighbours into one
    // breakpoint.
    EXPECT_EQ(pts(f + (-f)), (P<double>{{0, 0}}));
    // Arithmetic with a plain number maps the values in place and merges nothing, so the equal
    // zeros at 0 and 2 both stay.
    EXPECT_EQ(pts(f * 0.0), (P<double>{{0, 0}, {2, 0}}));
    EXPECT_EQ(pts(make<double>({{0, 1}, {1, 1}}) + mw::Pcf<double, double>()), (P<double>{{0, 1}}));
    auto nanf = make<double>({{0, 0}, {1, nan}, {2, nan}, {3, 0}});
    auto s = nanf + mw::Pcf<double, double>();
    // Merging relies on ==, and a NaN never equals its neighbour, so both NaN breakpoints stay.
    ASSERT_EQ(s.size(), 4u);
    EXPECT_TRUE(std::isnan(s.points()[1].v) && std::isnan(s.points()[2].v));
    auto r = 1.0 / make<double>({{0, 2}, {1, 0}});
    EXPECT_EQ(pts(r), (P<double>{{0, 0.5}, {1, inf}}));
    auto fm = f;
    fm -= g;
    EXPECT_EQ(fm, f - g);
    // Zero-width pieces survive combination.
    auto zw = make<double>({{0, 1}, {3, 2}, {3, 4}}) + mw::Pcf<double, double>();
    EXPECT_EQ(pts(zw), (P<double>{{0, 1}, {3, 2}, {3, 4}}));
}

TEST(PcfArithmetic, IntegerRules) {
    using I = int32_t;
    const I mn = std::numeric_limits<I>::min();
    EXPECT_EQ(pts(10 - make<I>({{0, 1}, {3, 4}})), (P<I>{{0, 9}, {3, 6}}));
    EXPECT_EQ(pts(mw::pow(make<I>({{0, 3}, {1, -3}}), 2)), (P<I>{{0, 9}, {1, 9}}));
    EXPECT_EQ(pts(mw::pow(make<I>({{0, 3}, {1, -3}}), 3)), (P<I>{{0, 27}, {1, -27}}));
    // The power is 0.5, which truncates to 0.
    EXPECT_EQ(pts(mw::pow(make<I>({{0, 2}}), -1)), (P<I>{{0, 0}}));
    EXPECT_EQ(pts(mw::pow(make<I>({{0, 2}}), 40)), (P<I>{{0, std::numeric_limits<I>::max()}}));
    EXPECT_EQ(pts(mw::pow(make<I>({{0, 0}}), -1)), (P<I>{{0, std::numeric_limits<I>::max()}}));  // inf saturates
    // Integer division by zero gives 0. The quotients are 6 / 4 = 1 at 0, 6 / 0 = 0 at 1 and 0 / 0
    // = 0 at 2, and the last merges into the one before.
    EXPECT_EQ(pts(make<I>({{0, 6}, {2, 0}}) / make<I>({{0, 4}, {1, 0}})), (P<I>{{0, 1}, {1, 0}}));
    EXPECT_EQ(pts(make<I>({{0, 6}}) / 0), (P<I>{{0, 0}}));
    EXPECT_EQ(pts(7 / make<I>({{0, 0}, {1, 2}})), (P<I>{{0, 0}, {1, 3}}));
    // The true quotient, 2^31, does not fit. Division, negation and addition wrap around here,
    // whereas pow above saturates.
    EXPECT_EQ(pts(make<I>({{0, mn}}) / -1), (P<I>{{0, mn}}));
    EXPECT_EQ(pts(-make<I>({{0, mn}})), (P<I>{{0, mn}}));
    EXPECT_EQ(pts(make<I>({{0, std::numeric_limits<I>::max()}}) + 1), (P<I>{{0, mn}}));
    auto f = make<I>({{0, 1}, {2, 3}});
    auto g = make<I>({{0, 0}, {1, 5}});
    f += g;
    EXPECT_EQ(pts(f), (P<I>{{0, 1}, {1, 6}, {2, 8}}));
    f -= g;
    // Subtracting g leaves 1 at both 0 and 1, so the breakpoint that g brought in merges away and
    // f is back to its first form.
    EXPECT_EQ(pts(f), (P<I>{{0, 1}, {2, 3}}));
}

TEST(PcfNorms, FloatAndInteger) {
    auto f = make<float>({{0, 2}, {1, 0}});
    EXPECT_EQ(mw::single_l1_norm(f), 2.f);
    EXPECT_EQ(mw::single_l2_norm(f), 2.f);
    // The integral is 2^3 * 1 = 8 and its cube root 2, but a general power may round, hence the
    // tolerance.
    EXPECT_NEAR(mw::single_lp_norm(f, 3.f), 2.f, 1e-5);
    EXPECT_EQ(mw::single_linfinity_norm(f), 2.f);
    auto d = make<double>({{0, 3}, {2, -1}, {5, 0}});
    // The pieces are 3 for a length of 2 and -1 for a length of 3: 3 * 2 + 1 * 3 = 9. With squares
    // it is 9 * 2 + 1 * 3 = 21.
    EXPECT_EQ(mw::single_l1_norm(d), 9.0);
    EXPECT_DOUBLE_EQ(mw::single_l2_norm(d), std::sqrt(21.0));
    EXPECT_EQ(mw::single_lp_norm(d, 1.0), mw::single_l1_norm(d));
    auto i = make<int32_t>({{0, 3}, {2, -1}, {5, 0}});
    EXPECT_EQ(mw::single_l1_norm(i), 9);
    // sqrt(21) is about 4.58, truncated for an integer type.
    EXPECT_EQ(mw::single_l2_norm(i), 4);
    EXPECT_EQ(mw::single_lp_norm(make<int32_t>({{0, 3}, {1, 0}}), 2), 3);
    EXPECT_EQ(mw::single_lp_norm(make<int32_t>({{0, 3}, {2, -1}, {5, 0}}), 3), 3);  // 57^(1/3), truncated
    // Without a zero at the end, the last piece runs to the largest finite time. A value of 1
    // gives exactly that time; the 2 below overflows to infinity.
    EXPECT_EQ(mw::single_l1_norm(make<float>({{0, 1}})), std::numeric_limits<float>::max());
    EXPECT_TRUE(std::isinf(mw::single_l1_norm(make<float>({{0, 2}}))));
    EXPECT_EQ(mw::single_linfinity_norm(make<double>({{0, -5}, {1, 2}})), 5.0);
    // NaN values are passed over, which leaves the starting value of 0.
    EXPECT_EQ(mw::single_linfinity_norm(make<double>({{0, nan}, {1, nan}})), 0.0);
    // The 7 holds on no interval: the integrals pass over it, the largest value counts it.
    auto zw = make<double>({{0, 1}, {2, 7}, {2, 0}});
    EXPECT_EQ(mw::single_linfinity_norm(zw), 7.0);
    EXPECT_EQ(mw::single_l1_norm(zw), 2.0);
    EXPECT_EQ(mw::single_linfinity_norm(make<int32_t>({{0, 1}, {2, -9}, {2, 3}, {4, 0}})), 9);
    EXPECT_EQ(mw::single_linfinity_norm(make<float>({{0, 1}, {1, -6}, {1, 2}, {3, 0}})), 6.f);
    mw::Pcf<double, double> empty(std::vector<mw::Point<double, double>>{});
    // A function without breakpoints is allowed, and its norms are 0.
    EXPECT_EQ(mw::single_l1_norm(empty), 0.0);
    EXPECT_EQ(mw::single_l2_norm(empty), 0.0);
    EXPECT_EQ(mw::single_linfinity_norm(empty), 0.0);
    // An integer sum too large for the type saturates instead of faulting.
    EXPECT_EQ(mw::single_lp_norm(make<int32_t>({{0, 5}}), 2), 46340);  // sqrt(2^31 - 1), truncated
    // The most negative value has no absolute value in its type; it is still the largest magnitude.
    EXPECT_EQ(mw::single_linfinity_norm(make<int32_t>({{0, 3}, {1, std::numeric_limits<int32_t>::min()}, {2, 0}})),
              std::numeric_limits<int32_t>::max());
    EXPECT_EQ(mw::single_linfinity_norm(make<int64_t>({{0, std::numeric_limits<int64_t>::min()}})),
              std::numeric_limits<int64_t>::max());
}

TEST(PcfEvaluate, SingleTime) {
    auto f = make<float>({{0, 1}, {2, 5}, {4, 3}});
    EXPECT_EQ(f(0), 1);
    EXPECT_EQ(f(1.5f), 1);
    // A breakpoint's value holds from its own time on, up to but not including the next.
    EXPECT_EQ(f(2), 5);
    EXPECT_EQ(f(3.999f), 5);
    EXPECT_EQ(f(4), 3);
    EXPECT_EQ(f(INFINITY), 3);
    EXPECT_TRUE(std::isnan(f(NAN)));  // no time at all: no value
    // -0.0 compares equal to 0, so it is not before the start.
    EXPECT_EQ(f(-0.0f), 1);
    EXPECT_THROW(f(-1), std::domain_error);
    // Where a time repeats, the last of its breakpoints wins.
    EXPECT_EQ(make<float>({{0, 1}, {2, 5}, {2, 7}})(2), 7);
    // The domain starts at the first breakpoint, here 1, so 0.5 lies before it even though it is
    // positive.
    EXPECT_THROW(make<float>({{1, 1}})(0.5f), std::domain_error);
}

TEST(PcfEvaluate, TensorAtManyTimesSerialAndParallel) {
    std::vector<mw::Pcf<double, double>> fs = {make<double>({{0, 1}, {2, 5}, {4, 3}}), make<double>({{0, -1}, {1, 2}}),
                                               make<double>({{0, 7}})};
    mw::Tensor<mw::Pcf<double, double>> pcfs({3}, mw::Pcf<double, double>());
    for (size_t i = 0; i < 3; ++i) pcfs.at(i) = fs[i];
    mw::Tensor<double> times({2, 3}, 0.0);
    // The times are out of order, with 2 given twice and a NaN among them, so evaluation cannot
    // count on sorted input.
    const double tv[6] = {3, 0, 2, 2, nan, 1};
    for (size_t k = 0; k < 6; ++k) times.at({k / 3, k % 3}) = tv[k];
    const uint64_t saved = mw::settings().parallel_eval_threshold;
    // Zero and the largest value are the two ends of the threshold, so the same work is tried on
    // both sides of the choice between serial and parallel, with equal results expected.
    for (uint64_t thr : {uint64_t(0), uint64_t(500), std::numeric_limits<uint64_t>::max()}) {
        mw::settings().parallel_eval_threshold = thr;
        auto shape = mw::tensor_eval_shape(pcfs, times);
        // The shape of the functions comes first, then that of the times: (3) and (2, 3) give (3,
        // 2, 3).
        ASSERT_EQ(shape, (std::vector<size_t>{3, 2, 3}));
        // None of the functions takes the value -100, so a cell that was never written would show
        // up.
        mw::Tensor<double> out(shape, -100.0);
        mw::tensor_eval(pcfs, times, out);
        for (size_t i = 0; i < 3; ++i)
            for (size_t k = 0; k < 6; ++k) {
                const double expected = k == 4 ? nan : fs[i](tv[k]);  // the NaN time
                // NaN is compared through isnan, since EXPECT_EQ on two NaNs would fail.
                EXPECT_EQ(std::isnan(out.at({i, k / 3, k % 3})), std::isnan(expected)) << thr << " " << i << " " << k;
                if (!std::isnan(expected)) {
                    EXPECT_EQ(out.at({i, k / 3, k % 3}), expected) << thr << " " << i << " " << k;
                }
            }
        times.at({1, 0}) = -1;
        mw::Tensor<double> out2(shape, -100.0);
        EXPECT_THROW(mw::tensor_eval(pcfs, times, out2), std::domain_error);
        // A time before the domain must be found before any result is stored: the output keeps its
        // fill in every cell, also for the valid times.
        for (size_t p = 0; p < out2.numel(); ++p) EXPECT_EQ(out2.at_linear(p), -100.0);
        // Position (1, 0) is k = 3. Its time is put back for the next threshold.
        times.at({1, 0}) = tv[3];
    }
    mw::settings().parallel_eval_threshold = saved;
}

TEST(PcfReduce, GroupingIsFixed) {
    using F = mw::Pcf<double, double>;
    std::vector<F> c = {make<double>({{0, 8}}), make<double>({{0, 4}}), make<double>({{0, 2}}), make<double>({{0, 1}})};
    std::function<double(const mw::Rectangle<double, double>&)> diff = [](const auto& r) {
        return r.f_value - r.g_value;
    };
    auto& ex = mw::default_executor();
    // Subtraction shows the grouping. Block sizes 1 and 2 give (8 - 4) - (2 - 1) = 3; size 3 gives
    // (8 - 4 - 2) - 1 = 1; size 4 folds straight through to 1. Sizes 0 and 100 give the result of
    // a single block.
    const std::pair<size_t, double> table[] = {{1, 3}, {2, 3}, {3, 1}, {4, 1}, {0, 1}, {100, 1}};
    for (auto [bs, want] : table) {
        auto r = mw::parallel_reduce(c.begin(), c.end(), diff, bs, ex);
        EXPECT_EQ(pts(r), (P<double>{{0, want}})) << "block size " << bs;
    }
    std::vector<F> one = {make<double>({{0, 1}, {1, 1}})};
    int calls = 0;
    std::function<double(const mw::Rectangle<double, double>&)> count = [&calls](const auto&) {
        ++calls;
        return 0.0;
    };
    // A single function comes back as it is: the operation never runs, and the equal neighbours at
    // 0 and 1 are not merged.
    EXPECT_EQ(mw::parallel_reduce(one.begin(), one.end(), count, 8, ex), one[0]);
    EXPECT_EQ(calls, 0);
    std::vector<F> none;
    EXPECT_THROW(mw::parallel_reduce(none.begin(), none.end(), count, 8, ex), std::invalid_argument);
    EXPECT_THROW(mw::average(none, 2), std::invalid_argument);
}

// A reduction running as the process exits is stopped, and the call raises the
// exit's message rather than return the partial sum its frame holds.
TEST(PcfReduce, StoppedByTheExitRaisesRatherThanReturnsAPart) {
    using F = mw::Pcf<double, double>;
    std::vector<F> fs(64, make<double>({{0, 1}, {1, 2}, {2, 0}}));
    mw::Executor ex(2, 0);
    std::atomic<int> calls{0};
    std::function<double(const mw::Rectangle<double, double>&)> slow_sum = [&calls](const auto& r) {
        // fetch_add returns 0 to one caller alone, so one call sleeps. That holds the reduction
        // open long enough for the other thread to begin the shutdown.
        if (calls.fetch_add(1) == 0) std::this_thread::sleep_for(std::chrono::milliseconds(300));
        return r.f_value + r.g_value;
    };
    // Waits for the first call before shutting down, so that the stop meets a running reduction
    // and not one still to start.
    std::thread exiting([&] {
        while (calls.load() == 0) std::this_thread::yield();
        ex.shut_down(std::chrono::steady_clock::now() + std::chrono::seconds(10), "exiting");
    });
    try {
        (void)mw::parallel_reduce(fs.begin(), fs.end(), slow_sum, 1, ex);
        ADD_FAILURE() << "the reduction returned";
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "exiting");
    }
    // Placed after the catch so that both outcomes reach it: destroying a thread that has not been
    // joined would end the process.
    exiting.join();
    EXPECT_LT(calls.load(), 64 * 3);  // the rest of the work was skipped
    // The stop is lasting: a reduction started afterwards raises too.
    EXPECT_THROW(mw::parallel_reduce(fs.begin(), fs.end(), slow_sum, 1, ex), std::runtime_error);
}

// The grouping of a non-associative operation follows the fixed tree: left folds inside
// blocks, then pairwise merges level by level, an odd last entry passing up unchanged.
TEST(PcfReduce, NonAssociativeOperationFollowsTheTree) {
    using F = mw::Pcf<double, double>;
    auto op = [](double a, double b) { return 2 * a - b; };  // exact on small integers
    std::function<double(const mw::Rectangle<double, double>&)> rect_op = [op](const auto& r) {
        return op(r.f_value, r.g_value);
    };
    auto& ex = mw::default_executor();
    for (size_t n : {1, 2, 3, 5, 13, 20, 27}) {
        std::vector<F> fs;
        std::vector<double> xs;
        for (size_t i = 0; i < n; ++i) {
            // Values cycle through -3 to 3, small integers that keep the doubled results exact in
            // a double, so the comparison can be exact.
            xs.push_back(double(i % 7) - 3);
            fs.push_back(make<double>({{0, xs.back()}}));
        }
        for (size_t bs : {1, 2, 3, 8}) {
            // Rebuilds the tree on plain numbers. For n = 5 and block size 2 the values -3, -2,
            // -1, 0, 1 fold to -4, -2, 1; the first pair merges to -6 while 1 passes up; the last
            // merge gives 2 * -6 - 1 = -13.
            std::vector<double> level;
            for (size_t b = 0; b < n; b += bs) {
                double acc = xs[b];
                for (size_t i = b + 1; i < std::min(n, b + bs); ++i) acc = op(acc, xs[i]);
                level.push_back(acc);
            }
            while (level.size() > 1) {
                std::vector<double> up;
                for (size_t j = 0; j < level.size(); j += 2)
                    up.push_back(j + 1 < level.size() ? op(level[j], level[j + 1]) : level[j]);
                level = up;
            }
            // The inputs are constant, so the result is one breakpoint at 0 carrying the root of
            // the tree.
            EXPECT_EQ(pts(mw::parallel_reduce(fs.begin(), fs.end(), rect_op, bs, ex)), (P<double>{{0, level[0]}}))
                << "n " << n << " block size " << bs;
        }
    }
}

TEST(PcfReduce, AverageAndMergeMatchesCombine) {
    auto a = mw::average(
        std::vector<mw::Pcf<float, float>>{make<float>({{0, 1}, {2, 3}}), make<float>({{0, 3}, {1, 1}})}, 2);
    // The means are (1 + 3) / 2 at 0, (1 + 1) / 2 at 1 and (3 + 1) / 2 at 2.
    EXPECT_EQ(pts(a), (P<float>{{0, 2}, {1, 1}, {2, 2}}));
    // For integers the mean, -1.5, is truncated toward zero, giving -1 and not -2.
    EXPECT_EQ(
        pts(mw::average(std::vector<mw::Pcf<int32_t, int32_t>>{make<int32_t>({{0, -3}}), make<int32_t>({{0, 0}})}, 2)),
        (P<int32_t>{{0, -1}}));
    // Twenty functions: blocked fold equals the sequential fold for an exact sum.
    std::vector<mw::Pcf<double, double>> fs;
    // When i is a multiple of 5 the second breakpoint also falls at time 0, so zero-width pieces
    // take part in the sum as well.
    for (int i = 0; i < 20; ++i) fs.push_back(make<double>({{0, double(i)}, {double(i % 5), double(2 * i)}, {9, 0}}));
    mw::Pcf<double, double> seq = fs[0];
    for (size_t i = 1; i < fs.size(); ++i) seq = seq + fs[i];
    std::function<double(const mw::Rectangle<double, double>&)> sum = mw::detail::OpSum<double, double>{};
    EXPECT_EQ(mw::parallel_reduce(fs.begin(), fs.end(), sum, 8, mw::default_executor()), seq);
}

TEST(PcfReduceDim, MeanAndMaxTime) {
    using F = mw::Pcf<float, float>;
    mw::Tensor<F> t({2, 3}, F());
    // Function (i, j) has the value i + j up to time j + 1 and 0 from there on.
    for (size_t i = 0; i < 2; ++i)
        for (size_t j = 0; j < 3; ++j) t.at({i, j}) = make<float>({{0, float(i + j)}, {float(j + 1), 0}});
    auto& ex = mw::default_executor();
    auto m1 = mw::mean(t, 1, ex);
    ASSERT_EQ(m1.shape(), (std::vector<size_t>{2}));
    // Row 0 holds 0, 1 and 2, ending at times 1, 2 and 3. The sum is still 3 after time 1, since
    // the function ending there was 0 already, so that breakpoint merges away; then 2 / 3 remains
    // until 3.
    EXPECT_EQ(pts(m1.at(size_t(0))), (P<float>{{0, 1}, {2, 2.f / 3}, {3, 0}}));
    auto mt = mw::max_time(t, 0, ex);
    ASSERT_EQ(mt.shape(), (std::vector<size_t>{3}));
    // The time of the last breakpoint counts, whatever its value: column 2 ends with a 0 at time
    // 3.
    EXPECT_EQ(mt.at(size_t(2)), 3.f);
    EXPECT_THROW(mw::mean(t, 2, ex), std::out_of_range);
    EXPECT_THROW(mw::max_time(mw::Tensor<F>(std::vector<size_t>{}, F()), 0, ex), std::out_of_range);
    mw::Tensor<F> e({4, 0}, F());
    // An axis of length 0 has no largest time, so this throws, while the mean below gives a
    // constant NaN for each of the 4 rows.
    EXPECT_THROW(mw::max_time(e, 1, ex), std::invalid_argument);
    auto me = mw::mean(e, 1, ex);
    ASSERT_EQ(me.shape(), (std::vector<size_t>{4}));
    EXPECT_TRUE(me.at(size_t(0)).size() == 1 && std::isnan(me.at(size_t(0)).points()[0].v));
    // With no rows there is no cell to compute, so the result is empty and nothing is thrown.
    EXPECT_EQ(mw::max_time(mw::Tensor<F>({0, 4}, F()), 1, ex).shape(), (std::vector<size_t>{0}));
    mw::Tensor<F> one({1}, make<float>({{0, 1}, {1, 1}}));
    // Unlike parallel_reduce on a single function, the mean merges the equal neighbours.
    EXPECT_EQ(pts(mw::mean(one, 0, ex).at(size_t(0))), (P<float>{{0, 1}}));
}

TEST(SerialContent, BuildsAndChecks) {
    const double content[4][2] = {{0, 1}, {1, 2}, {0, 5}, {3, 0}};
    // Each row is a half-open range of content rows: 0 up to 2 for the first function, 2 up to 4
    // for the second.
    const int64_t en[2][2] = {{0, 2}, {2, 4}};
    // Strides are in bytes: 16 from row to row, which is two doubles, and 8 from time to value.
    mw::detail::StridedArrayRef<double> c{reinterpret_cast<const char*>(content), {4, 2}, {16, 8}};
    mw::detail::StridedArrayRef<int64_t> e{reinterpret_cast<const char*>(en), {2, 2}, {16, 8}};
    auto t = mw::make_from_serial_content<double>(c, e);
    ASSERT_EQ(t.shape(), (std::vector<size_t>{2}));
    EXPECT_EQ(pts(t.at(size_t(1))), (P<double>{{0, 5}, {3, 0}}));
    EXPECT_EQ(mw::index_to_string({3}), "3");
    EXPECT_EQ(mw::index_to_string({1, 2}), "(1, 2)");
}

}  // namespace
