#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <future>
#include <limits>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "../../../src/persistence/ripser_internal.hpp"
#include "rips_reference.hpp"

using namespace rips_test;

// The comparisons with the plain column reduction run on 1, 2 and 8 workers.
class RipserReference : public ::testing::TestWithParam<size_t> {
protected:
    size_t workers() const { return GetParam(); }
};

INSTANTIATE_TEST_SUITE_P(Workers, RipserReference, ::testing::ValuesIn(kWorkerCounts));

TEST_P(RipserReference, SquareHasOneLoop) {
    const double s = std::sqrt(2.0);
    Full f{{0, 1, s, 1, 1, 0, 1, s, s, 1, 0, 1, 1, s, 1, 0}, 4};
    auto bars = run_engine(f, 2, enclosing_radius(f), mw::ph::kDenseDistanceLimit, workers());
    EXPECT_EQ(bars[0], (Bars{{0, 1}, {0, 1}, {0, 1}}));
    EXPECT_EQ(bars[1], (Bars{{1, s}}));
    EXPECT_TRUE(bars[2].empty());
}

TEST_P(RipserReference, MatchesColumnReductionOnRandomClouds) {
    std::mt19937_64 rng(12345);
    for (int trial = 0; trial < 40; ++trial) {
        const size_t n = 5 + trial % 9;
        const size_t dims = 1 + trial % 3;
        const index_t maxdim = trial % 3 == 0 ? 2 : 1;
        std::uniform_real_distribution<double> u(0, 1);
        std::vector<std::vector<double>> pts(n, std::vector<double>(dims));
        for (auto& p : pts)
            for (auto& c : p) c = u(rng);
        Full f = euclidean(pts);
        const double t = enclosing_radius(f);
        const auto ref = reference(f, maxdim, t);
        expect_same(run_engine(f, maxdim, t, mw::ph::kDenseDistanceLimit, workers()), ref,
                    "trial " + std::to_string(trial));
        expect_same(run_engine(f, maxdim, t, 0, workers()), ref, "packed trial " + std::to_string(trial));
    }
}

TEST_P(RipserReference, MatchesColumnReductionWithManyTies) {
    // integer distances make equal diameters common, which exercises the
    // apparent and emergent pair shortcuts
    std::mt19937_64 rng(7);
    for (int trial = 0; trial < 30; ++trial) {
        const index_t n = 6 + trial % 5;
        Full f{std::vector<double>(static_cast<size_t>(n * n), 0), n};
        std::uniform_int_distribution<int> u(1, 4);
        for (index_t i = 0; i < n; ++i)
            for (index_t j = 0; j < i; ++j)
                f.d[static_cast<size_t>(i * n + j)] = f.d[static_cast<size_t>(j * n + i)] = u(rng);
        const double t = enclosing_radius(f);
        const auto ref = reference(f, 3, t);
        expect_same(run_engine(f, 3, t, mw::ph::kDenseDistanceLimit, workers()), ref, "trial " + std::to_string(trial));
        expect_same(run_engine(f, 3, t, 0, workers()), ref, "packed trial " + std::to_string(trial));
        // without threshold cut the answers still agree
        expect_same(run_engine(f, 2, kInf, mw::ph::kDenseDistanceLimit, workers()), reference(f, 2, kInf),
                    "inf trial " + std::to_string(trial));
    }
}

TEST_P(RipserReference, EqualDistancesGiveOnlyMerges) {
    const index_t n = 7;
    Full f{std::vector<double>(n * n, 2.5), n};
    for (index_t i = 0; i < n; ++i) f.d[static_cast<size_t>(i * n + i)] = 0;
    auto bars = run_engine(f, 3, enclosing_radius(f), mw::ph::kDenseDistanceLimit, workers());
    EXPECT_EQ(bars[0], Bars(n - 1, {0, 2.5}));
    for (int d = 1; d <= 3; ++d) EXPECT_TRUE(bars[static_cast<size_t>(d)].empty());
}

TEST(RipserEngine, TwoPointsAndDimensionsAboveNMinusTwo) {
    Full f{{0, 3, 3, 0}, 2};
    Ripser r(PackedLowerDistanceMatrix(f, 2), 5, kInf, 1.0f, 2);
    EXPECT_EQ(r.dim_max(), 0);
    r.compute();
    ASSERT_EQ(r.barcode(0).size(), 1u);
    EXPECT_EQ(r.barcode(0)[0].death, 3);
    for (int d = 1; d <= 5; ++d) EXPECT_TRUE(r.barcode(d).empty());
    Full z{{0, 0, 0, 0}, 2};
    Ripser rz(PackedLowerDistanceMatrix(z, 2), 1, kInf, 1.0f, 2);
    rz.compute();
    EXPECT_TRUE(rz.barcode(0).empty());
}

TEST_P(RipserReference, NegativeAndNanEntries) {
    // 3 points: d(1,0) = -1, d(2,0) = NaN, d(2,1) = 2
    const double nan = std::numeric_limits<double>::quiet_NaN();
    Full f{{0, -1, nan, -1, 0, 2, nan, 2, 0}, 3};
    for (index_t dense_limit : {index_t{0}, mw::ph::kDenseDistanceLimit}) {
        auto bars = run_engine(f, 1, kInf, dense_limit, workers());
        EXPECT_EQ(bars[0], (Bars{{0, -1}, {0, 2}}));
        EXPECT_TRUE(bars[1].empty());
    }
}

TEST(RipserEngine, CodingRoundTrip) {
    Full f{std::vector<double>(100, 1.0), 10};
    Ripser r(PackedLowerDistanceMatrix(f, 10), 3, kInf, 1.0f, 2);
    // every 3-subset of 10 vertices decodes to its combinatorial index
    index_t expected = 0;
    std::vector<std::vector<index_t>> all;
    for (index_t a = 0; a < 10; ++a)
        for (index_t b = 0; b < a; ++b)
            for (index_t c = 0; c < b; ++c) all.push_back({a, b, c});
    std::sort(all.begin(), all.end(),
              [](auto& x, auto& y) { return std::lexicographical_compare(x.begin(), x.end(), y.begin(), y.end()); });
    for (auto& v : all) {
        const index_t idx = r.binomial(v[0], 3) + r.binomial(v[1], 2) + r.binomial(v[2], 1);
        EXPECT_EQ(idx, expected++);
        index_t out[3];
        r.simplex_vertices(idx, 2, 10, out);
        EXPECT_EQ(out[0], v[0]);
        EXPECT_EQ(out[1], v[1]);
        EXPECT_EQ(out[2], v[2]);
    }
}

TEST(RipserEngine, BinomialOverflowBoundaries) {
    // (requested dimension, first point count whose table overflows); the table
    // has rows up to requested + 2
    struct Case {
        index_t request;
        index_t bad_n;
    };
    for (Case c : {Case{10, 207}, Case{4, 4338}, Case{2, 121978}}) {
        EXPECT_NO_THROW(mw::ph::BinomialTable(c.bad_n - 1, c.request + 2)) << c.request;
        EXPECT_THROW(mw::ph::BinomialTable(c.bad_n, c.request + 2), std::overflow_error) << c.request;
    }
    // through the engine, which clamps the dimension to n - 2 first
    auto build = [](index_t n, index_t request) {
        PackedLowerDistanceMatrix m(std::vector<double>(static_cast<size_t>(n * (n - 1) / 2), 1.0), n);
        Ripser r(std::move(m), request, 1.0, 1.0f, 2);
    };
    EXPECT_NO_THROW(build(206, 10));
    // clamped to 398, which still overflows: the error comes after a few
    // columns, before the rest of the 400 x 401 table is claimed
    EXPECT_THROW(build(400, 1000000), std::overflow_error);
    EXPECT_NO_THROW(build(30, 1000000));
    try {
        PackedLowerDistanceMatrix m(std::vector<double>(207 * 206 / 2, 1.0), 207);
        Ripser r(std::move(m), 10, 1.0, 1.0f, 2);
        FAIL();
    } catch (const std::overflow_error& e) {
        // C(207, 12), which wraps a signed 64-bit sum but fits an unsigned one
        EXPECT_STREQ(e.what(),
                     "simplex index 9336812873630705295 in filtration is larger than maximum index 36028797018963967");
    }
}

TEST_P(RipserReference, ProjectivePlaneHasOneClassInDimensionsOneAndTwo) {
    const Full f = read_data("projective_plane.csv");
    if (f.n == 0) GTEST_SKIP() << missing_input("projective_plane.csv");
    auto bars = run_engine(f, 2, enclosing_radius(f), mw::ph::kDenseDistanceLimit, workers());
    expect_same(bars, reference(f, 2, enclosing_radius(f)), "projective plane");
    ASSERT_EQ(bars[1].size(), 1u);
    ASSERT_EQ(bars[2].size(), 1u);
}

TEST_P(RipserReference, Random16UpToDimensionThree) {
    const Full f = read_data("random16.lower_distance_matrix");
    if (f.n == 0) GTEST_SKIP() << missing_input("random16.lower_distance_matrix");
    ASSERT_EQ(f.n, 16);
    const double t = enclosing_radius(f);
    expect_same(run_engine(f, 3, t, mw::ph::kDenseDistanceLimit, workers()), reference(f, 3, t), "random16");
}

TEST(RipserEngine, LargeHeapsYieldTheirMod2SumInOrder) {
    // Far more pushes than the size at which a heap compacts; the diameter is
    // a function of the index, as in a column. Indices drawn from 40001 give
    // many copies of each simplex; from 3, long runs of one entry; from 10^12,
    // no copies, so that compacting frees nothing and stops.
    for (const index_t range : {index_t{40000}, index_t{2}, index_t{1000000000000}}) {
        std::mt19937_64 rng(11);
        std::uniform_int_distribution<index_t> pick(0, range);
        auto diameter = [](index_t i) { return static_cast<double>((i * 7919) % 1000); };
        mw::ph::EntryHeap heap;
        std::map<std::pair<double, index_t>, int> copies;
        for (int round = 0; round < 2; ++round) {
            heap.clear();
            copies.clear();
            for (int k = 0; k < 300000; ++k) {
                const index_t i = pick(rng);
                heap.push(mw::ph::DiameterEntry(diameter(i), i));
                ++copies[{diameter(i), -i}];  // smallest diameter first, then largest index
            }
            std::vector<index_t> expected, got;
            for (const auto& [key, count] : copies)
                if (count % 2 == 1) expected.push_back(-key.second);
            while (!heap.empty()) {
                const mw::ph::DiameterEntry top = heap.top();
                heap.pop();
                if (!heap.empty() && heap.top().index == top.index) {
                    heap.pop();  // a pair cancels
                    continue;
                }
                got.push_back(top.index);
            }
            EXPECT_EQ(got, expected) << range << " " << round;
        }
    }
}

namespace {

// Asks for a stop from its `patience`-th question on.
class StopAfterQuestions final : public mw::ph::RipsObserver {
public:
    explicit StopAfterQuestions(long patience) : patience_(patience) {}
    bool stop_requested() const override { return ++asked_ > patience_; }

private:
    long patience_;
    mutable long asked_ = 0;
};

}  // namespace

TEST(RipserEngine, HeapsAskForAStopAsTheyGo) {
    // Every push and pop is a unit of a heap's poll, and a compaction asks as
    // it sorts: a stop ends the next question however large the heap.
    constexpr long kInterval = mw::ph::StopPoll::kInterval;
    auto entry = [](index_t i) { return mw::ph::DiameterEntry(static_cast<double>(i % 977), i); };
    for (const bool compacting : {false, true})
        for (const long patience : {0L, 5L, 60L}) {
            StopAfterQuestions observer(patience);
            mw::ph::StopPoll poll(&observer);
            mw::ph::EntryHeap heap;
            heap.set_compacting(compacting);
            heap.set_poll(&poll);
            long pushed = 0;
            // every simplex comes twice, 50000 pushes apart: compactions free much
            EXPECT_THROW(
                for (index_t i = 0;; ++i) {
                    heap.push(entry(i % 50000));
                    ++pushed;
                },
                mw::ph::RipsStopped);
            EXPECT_EQ(poll.asked(), static_cast<uint64_t>(patience) + 1);
            EXPECT_LE(pushed, (patience + 1) * kInterval) << compacting << " " << patience;
            if (compacting && patience == 60) EXPECT_LT(pushed, patience * kInterval) << "the compactions asked too";
        }
    mw::ph::EntryHeap heap;
    for (index_t i = 0; i < 3 * kInterval; ++i) heap.push(entry(i));
    StopAfterQuestions observer(1);
    mw::ph::StopPoll poll(&observer);
    heap.set_poll(&poll);
    long popped = 0;
    EXPECT_THROW(
        for (;;) {
            heap.pop();
            ++popped;
        },
        mw::ph::RipsStopped);
    EXPECT_EQ(popped, 2 * kInterval - 1);

    // A heap that grew large returns its storage when cleared, in pieces
    // with a question between them.
    mw::ph::EntryHeap large;
    for (index_t i = 0; i < 5000000; ++i) large.push(entry(i));
    StopAfterQuestions never(1L << 40);
    mw::ph::StopPoll release_poll(&never);
    large.set_poll(&release_poll);
    large.clear();
    EXPECT_GE(release_poll.asked(), 2u);
    StopAfterQuestions at_once(0);
    mw::ph::StopPoll stop_poll(&at_once);
    for (index_t i = 0; i < 5000000; ++i) large.push(entry(i));
    large.set_poll(&stop_poll);
    EXPECT_THROW(large.clear(), mw::ph::RipsStopped);
}

TEST(RipserEngine, SortingInPiecesSortsAndAsksAsItGoes) {
    // Long lists of every shape the partitioning meets: many copies, one entry
    // throughout, two entries (mostly the first in order, or mostly the last),
    // already sorted, reversed.
    const size_t n = 5 * mw::ph::detail::kSortPiece + 123;
    std::mt19937_64 rng(3);
    std::vector<std::vector<mw::ph::DiameterIndex>> lists(6);
    for (size_t k = 0; k < n; ++k) {
        const index_t i = static_cast<index_t>(rng() % 1000);
        lists[0].push_back({static_cast<double>(i % 7), i});
        lists[1].push_back({2.5, 42});
        lists[2].push_back({k % 3 == 0 ? 1.0 : 0.5, 9});
        lists[3].push_back({static_cast<double>(k / 10), static_cast<index_t>(k)});
        lists[4].push_back({static_cast<double>((n - k) / 10), static_cast<index_t>(n - k)});
        lists[5].push_back({k % 3 == 0 ? 0.5 : 1.0, 9});
    }
    auto less = [](const mw::ph::DiameterIndex& a, const mw::ph::DiameterIndex& b) {
        return mw::ph::compare_filtration_desc(a, b);
    };
    auto same = [](const std::vector<mw::ph::DiameterIndex>& a, const std::vector<mw::ph::DiameterIndex>& b) {
        return std::equal(a.begin(), a.end(), b.begin(), b.end(),
                          [](const auto& x, const auto& y) { return x.diameter == y.diameter && x.index == y.index; });
    };
    for (size_t l = 0; l < lists.size(); ++l) {
        std::vector<mw::ph::DiameterIndex> expected = lists[l];
        std::sort(expected.begin(), expected.end(), less);
        std::vector<mw::ph::DiameterIndex> serial = lists[l];
        size_t asked = 0;
        mw::ph::detail::sort_in_pieces(serial.data(), serial.size(), less, [&] { ++asked; });
        EXPECT_TRUE(same(serial, expected)) << "list " << l;
        if (l != 1) EXPECT_GE(asked, n / mw::ph::detail::kSortPiece) << "list " << l;
        for (size_t workers : {1, 8}) {
            std::vector<mw::ph::DiameterIndex> spread = lists[l];
            mw::ph::detail::RipsRun run;
            run.workers = workers;
            mw::default_executor().submit([&] { mw::ph::detail::sort_entries(spread, run, false); }).get();
            EXPECT_TRUE(same(spread, expected)) << "list " << l << " on " << workers;
        }
    }
}

TEST(RipserEngine, GarbageIsLetGoOnAThreadOfItsOwn) {
    // What a stopped computation held (gigabytes, for a long column) must not
    // be freed on the thread that reports the stop.
    std::promise<std::thread::id> freed_on;
    std::future<std::thread::id> freed = freed_on.get_future();
    std::shared_ptr<int> garbage(new int(7), [&](int* p) {
        delete p;
        freed_on.set_value(std::this_thread::get_id());
    });
    mw::ph::detail::release_in_background(std::move(garbage));
    ASSERT_EQ(freed.wait_for(std::chrono::seconds(60)), std::future_status::ready);
    EXPECT_NE(freed.get(), std::this_thread::get_id());
}
