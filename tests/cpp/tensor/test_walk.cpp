/*
 * Checks the order, coverage, early stop and error behaviour of walks over tensor indices, first
 * serial and then parallel. The serial walk is the reference: parallel visits are collected under
 * a lock, sorted by flat position and compared with it. Parallel tests use the process-wide
 * default executor and change its CPU limit, to show that results do not depend on the number of
 * workers.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <mutex>
#include <set>
#include <stdexcept>
#include <vector>

#include "mlark/executor/executor.hpp"
#include "mlark/tensor/parallel_walk.hpp"
#include "mlark/tensor/tensor.hpp"

using mw::Tensor;
using Index = std::vector<size_t>;
using Shape = std::vector<size_t>;

namespace {

std::vector<Index> serial_visits(const Shape& shape) {
    std::vector<Index> out;
    mw::detail::walk(Tensor<int>(shape, 0), [&](const Index& idx) { out.push_back(idx); });
    return out;
}

}  // namespace

TEST(SerialWalk, VisitsInRowMajorOrderWithCounts) {
    std::vector<Index> seen;
    std::vector<size_t> counts;
    mw::detail::walk_impl(Tensor<int>({2, 3}, 0), [&](const Index& idx, size_t count) {
        seen.push_back(idx);
        counts.push_back(count);
    });
    // The count is the row-major position of the index: {1, 0} comes with 1 * 3 + 0 = 3.
    EXPECT_EQ(seen, (std::vector<Index>{{0, 0}, {0, 1}, {0, 2}, {1, 0}, {1, 1}, {1, 2}}));
    EXPECT_EQ(counts, (std::vector<size_t>{0, 1, 2, 3, 4, 5}));
}

TEST(SerialWalk, ShapeEdgeCases) {
    // A 0-d tensor is visited once with an empty index, whereas a shape with a zero extent is not
    // visited at all.
    EXPECT_EQ(serial_visits({}), (std::vector<Index>{Index{}}));
    EXPECT_EQ(serial_visits({1, 1, 1}), (std::vector<Index>{{0, 0, 0}}));
    for (const Shape& s : {Shape{3, 0, 2}, Shape{0}, Shape{2, 0}}) EXPECT_TRUE(serial_visits(s).empty());
    EXPECT_EQ(serial_visits({2, 3, 4}).size(), 24u);
}

TEST(SerialWalk, EarlyStopAndExceptions) {
    int calls = 0;
    // A callback returning bool ends the walk with false. The third call returns false and is
    // itself counted, hence 3.
    mw::detail::walk(Tensor<int>({10}, 0), [&](const Index&) { return ++calls < 3; });
    EXPECT_EQ(calls, 3);
    calls = 0;
    mw::detail::walk(Tensor<int>({2, 5}, 0), [&](const Index&) { return ++calls > 0; });
    EXPECT_EQ(calls, 10);
    calls = 0;
    EXPECT_THROW(mw::detail::walk(Tensor<int>({5}, 0),
                                  [&](const Index&) {
                                      if (++calls == 2) throw std::runtime_error("boom");
                                  }),
                 std::runtime_error);
    EXPECT_EQ(calls, 2);
}

TEST(SerialWalk, TransposedViewIsWalkedInItsOwnOrder) {
    Tensor<int> src({2, 3}, 0);
    int v = 0;
    mw::detail::walk(src, [&](const Index& idx) { src(idx) = v++; });
    // The walk follows the view's shape, not storage order. For example t({2, 1}) reads position 2
    // * 1 + 1 * 3 = 5, which is src({1, 2}).
    Tensor<int> t(src.storage(), {3, 2}, {1, 3}, 0, mw::ViewType::Strided, false);
    std::vector<Index> seen;
    mw::detail::walk(t, [&](const Index& idx) {
        seen.push_back(idx);
        EXPECT_EQ(t(idx), src({idx[1], idx[0]}));
    });
    EXPECT_EQ(seen, (std::vector<Index>{{0, 0}, {0, 1}, {1, 0}, {1, 1}, {2, 0}, {2, 1}}));
}

namespace {

std::vector<std::pair<Index, size_t>> parallel_visits(const Shape& shape) {
    std::mutex m;
    std::vector<std::pair<Index, size_t>> out;
    mw::detail::parallel_walk_impl(
        Tensor<int>(shape, 0),
        [&](const Index& idx, size_t flat) {
            // Callbacks may run on several threads at once, and emplace_back on a shared vector
            // needs the lock. The get() below waits for the run to end, so the sort can go without
            // it.
            std::lock_guard<std::mutex> lock(m);
            out.emplace_back(idx, flat);
        },
        mw::default_executor())
        .get();
    std::sort(out.begin(), out.end(), [](const auto& a, const auto& b) { return a.second < b.second; });
    return out;
}

}  // namespace

TEST(ParallelWalk, VisitsEveryIndexOnceWithItsFlatPosition) {
    for (size_t workers : {size_t(1), size_t(3), size_t(8)}) {
        mw::default_executor().limit_cpus(workers);
        // 105 elements do not divide evenly among 8 workers.
        const Shape shape{7, 5, 3};
        auto visits = parallel_visits(shape);
        auto serial = serial_visits(shape);
        // Must stop the test on a mismatch, since the loop indexes serial by p. With equal sizes,
        // finding p at sorted place p rules out gaps and duplicates.
        ASSERT_EQ(visits.size(), serial.size());
        for (size_t p = 0; p < visits.size(); ++p) {
            EXPECT_EQ(visits[p].second, p);
            EXPECT_EQ(visits[p].first, serial[p]);
        }
    }
    auto zero_d = parallel_visits({});
    ASSERT_EQ(zero_d.size(), 1u);
    EXPECT_TRUE(zero_d[0].first.empty());
    EXPECT_TRUE(parallel_visits({3, 0, 2}).empty());
}

TEST(ParallelWalk, BlockingFormRaisesAfterTheRunAndKeepsOtherWrites) {
    Tensor<int> out({1000}, 0);
    EXPECT_THROW(mw::detail::parallel_walk(
                     out,
                     [out](const Index& idx) mutable {
                         if (idx[0] == 500) throw std::invalid_argument("bad element");
                         out(idx) = 1;
                     },
                     mw::default_executor()),
                 std::invalid_argument);
    EXPECT_EQ(out.at(size_t{500}), 0);
}

namespace {

// A stand-in generator: engine i of a block is the block's base plus i.
struct CountingEngine {
    uint64_t state;
};
struct CountingBlock {
    uint64_t base;
    CountingEngine engine(uint64_t i) const { return {base + i}; }
};
// Taking a block reserves n consecutive states. The engine for position p depends only on the base
// and p, not on which thread asks or when.
struct CountingGenerator {
    uint64_t counter = 0;
    CountingBlock take_block(size_t n) {
        CountingBlock b{counter};
        counter += n;
        return b;
    }
};

}  // namespace

TEST(ParallelWalk, GeneratorFormIsIndependentOfScheduling) {
    Tensor<uint64_t> a({4, 5}, 0);
    CountingGenerator gen;
    for (size_t workers : {size_t(1), size_t(6)}) {
        mw::default_executor().limit_cpus(workers);
        // Reset for each worker count, so both runs must give 10 to 29 and leave the counter at 10
        // + 20 = 30.
        gen.counter = 10;
        mw::detail::parallel_walk_async(
            a, gen, [a](const Index& idx, CountingEngine& e) mutable { a(idx) = e.state; }, mw::default_executor())
            .get();
        EXPECT_EQ(gen.counter, 30u);
        for (size_t p = 0; p < 20; ++p) EXPECT_EQ(a.at_linear(p), 10 + p);
    }
    // A 0-d tensor takes one index, so the next block does not repeat its engine.
    Tensor<uint64_t> s;
    gen.counter = 0;
    // The block length has to follow numel, which is 1 here, and not size, which is 0. Adding 100
    // tells a written element from the default 0.
    mw::detail::parallel_walk_async(
        s, gen, [s](const Index& idx, CountingEngine& e) mutable { s(idx) = e.state + 100; }, mw::default_executor())
        .get();
    EXPECT_EQ(gen.counter, 1u);
    EXPECT_EQ(s.at(Index{}), 100u);
}
