// Tasks that fill a tensor their caller passed in: the caller sees default
// elements until the end of the run is seen (wait_for, or the task going away)
// and then every element the run finished, in the tensor and in its views.
// Readers of the tensor during the run never meet a worker's write.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <memory>
#include <stdexcept>
#include <thread>
#include <vector>

#include "mlark/persistence/ripser_task.hpp"
#include "mlark/persistence/summaries.hpp"
#include "mlark/persistence/summary_tasks.hpp"
#include "support/test_support.hpp"

using namespace std::chrono_literals;
using mw::Pcf;
using mw::Tensor;
using mw::ph::Barcode;
using mw::ph::PersistencePair;

namespace {

using CloudTask = mw::ph::RipserTaskImpl<Tensor<double>, double>;

Barcode<double> bars_from(double base, size_t n) {
    std::vector<PersistencePair<double>> bars;
    for (size_t i = 0; i < n; ++i) bars.emplace_back(base + double(i), base + 2.0 * double(i) + 1.0);
    return Barcode<double>(std::move(bars));
}

Tensor<Barcode<double>> barcodes(size_t n) {
    Tensor<Barcode<double>> t({n}, Barcode<double>());
    for (size_t i = 0; i < n; ++i) t.at(i) = bars_from(double(i), 3 + i % 7);
    return t;
}

// m points on a circle of radius 1 + i / 10, so that every cloud has its own bars.
Tensor<Tensor<double>> circles(size_t count, size_t m) {
    Tensor<Tensor<double>> t({count}, Tensor<double>());
    for (size_t i = 0; i < count; ++i) {
        Tensor<double> cloud({m, 2}, 0.0);
        const double r = 1.0 + double(i) / 10.0;
        for (size_t p = 0; p < m; ++p) {
            const double a = 6.283185307179586 * double(p) / double(m);
            cloud({p, 0}) = r * std::cos(a);
            cloud({p, 1}) = r * std::sin(a) * (1.0 + 0.01 * double(p % 3));
        }
        t.at(i) = cloud;
    }
    return t;
}

// The same elements backwards: a view sharing the tensor's storage.
template <class E>
Tensor<E> reversed(const Tensor<E>& t) {
    const size_t n = t.numel();
    return Tensor<E>(t.storage(), {n}, {-1}, static_cast<int64_t>(n) - 1, mw::ViewType::Strided, false);
}

// Waits until the workers have counted `n` units, without looking at the run's end.
void await_completed(const mw::StoppableTask<void>& task, uint64_t n) {
    while (task.work_completed() < n) std::this_thread::sleep_for(1ms);
}

bool all_default(const Tensor<Pcf<double, double>>& t) {
    for (const auto& f : mw_test::values(t))
        if (!(f == Pcf<double, double>())) return false;
    return true;
}

bool all_empty(const Tensor<Barcode<double>>& t) {
    for (const auto& b : mw_test::values(t))
        if (!b.empty()) return false;
    return true;
}

// The barcodes of every cloud, one row of maxdim + 1 per cloud, from a run
// that nothing stops.
std::vector<std::vector<Barcode<double>>> expected_bars(const Tensor<Tensor<double>>& clouds, uint64_t maxdim) {
    Tensor<Barcode<double>> out;
    auto task = mw::detail::make_task<CloudTask>(clouds, out, maxdim, false);
    task->start(mw::default_executor());
    EXPECT_TRUE(task->wait_for(60s));
    std::vector<std::vector<Barcode<double>>> rows(clouds.numel());
    for (size_t i = 0; i < rows.size(); ++i)
        for (size_t d = 0; d <= maxdim; ++d) rows[i].push_back(out({i, d}));
    return rows;
}

// The number of clouds whose row holds the expected barcodes; every other row
// must be empty (never begun, stopped or failed).
size_t finished_rows(const Tensor<Barcode<double>>& out, const std::vector<std::vector<Barcode<double>>>& expected) {
    size_t finished = 0;
    for (size_t i = 0; i < expected.size(); ++i) {
        bool empty = true;
        for (size_t d = 0; d < expected[i].size(); ++d) empty = empty && out({i, d}).empty();
        if (empty) continue;
        for (size_t d = 0; d < expected[i].size(); ++d) EXPECT_EQ(out({i, d}), expected[i][d]) << i << " " << d;
        ++finished;
    }
    return finished;
}

}  // namespace

TEST(TaskOutput, SummariesReachTheOutputAndItsViewsWhenTheEndIsSeen) {
    mw::default_executor().limit_cpus(4);
    const Tensor<Barcode<double>> in = barcodes(300);
    Tensor<Pcf<double, double>> out({2}, Pcf<double, double>());
    auto task = mw::ph::make_stable_rank_task<double>(in, out);
    task->start(mw::default_executor());
    ASSERT_EQ(out.shape(), (std::vector<size_t>{300}));
    const Tensor<Pcf<double, double>> view = reversed(out);
    // Every barcode is converted, yet nobody has seen the run end.
    await_completed(*task, 300);
    EXPECT_TRUE(all_default(out));
    ASSERT_TRUE(task->wait_for(10s));
    for (size_t i = 0; i < 300; ++i) {
        const auto expected = mw::ph::barcode_to_stable_rank<double>(in.at(i));
        EXPECT_EQ(out.at(i), expected) << i;
        EXPECT_EQ(view.at(299 - i), expected) << i;
    }
}

TEST(TaskOutput, RipsBarcodesReachTheOutputAndItsViewsWhenTheEndIsSeen) {
    mw::default_executor().limit_cpus(4);
    const Tensor<Tensor<double>> clouds = circles(12, 9);
    const auto expected = expected_bars(clouds, 1);
    Tensor<Barcode<double>> out;
    auto task = mw::detail::make_task<CloudTask>(clouds, out, 1, false);
    task->start(mw::default_executor());
    ASSERT_EQ(out.shape(), (std::vector<size_t>{12, 2}));
    const Tensor<Barcode<double>> column(out.storage(), {12}, {2}, 1, mw::ViewType::Strided, false);
    await_completed(*task, 12);
    EXPECT_TRUE(all_empty(out));
    ASSERT_TRUE(task->wait_for(10s));
    EXPECT_EQ(finished_rows(out, expected), 12u);
    for (size_t i = 0; i < 12; ++i) EXPECT_EQ(column.at(i), expected[i][1]) << i;
}

TEST(TaskOutput, AStoppedRunPublishesWhatItFinished) {
    mw::default_executor().limit_cpus(1);
    const Tensor<Tensor<double>> clouds = circles(400, 24);
    const auto expected = expected_bars(clouds, 1);
    Tensor<Barcode<double>> out;
    auto task = mw::detail::make_task<CloudTask>(clouds, out, 1, false);
    task->start(mw::default_executor());
    await_completed(*task, 5);
    task->request_stop();
    ASSERT_TRUE(task->wait_for(10s));
    const size_t finished = finished_rows(out, expected);
    EXPECT_EQ(finished, task->work_completed());
    EXPECT_GE(finished, 5u);
    EXPECT_LT(finished, 400u);
    mw::default_executor().limit_cpus(4);
}

TEST(TaskOutput, AFailedRunPublishesWhatItFinishedAndRaises) {
    // On one worker the clouds before the bad one, the last, are computed first.
    mw::default_executor().limit_cpus(1);
    Tensor<Tensor<double>> clouds = circles(20, 9);
    const auto expected = expected_bars(clouds, 1);
    clouds.at(19) = Tensor<double>({5}, 1.0);  // not a cloud of points
    Tensor<Barcode<double>> out;
    auto task = mw::detail::make_task<CloudTask>(clouds, out, 1, false);
    task->start(mw::default_executor());
    EXPECT_EQ(mw_test::message_of([&] { task->wait_for(10s); }),
              "Point cloud at index 19 has unexpected shape (5) (should be (m, n))");
    for (size_t d = 0; d < 2; ++d) EXPECT_TRUE(out({19, d}).empty());
    const size_t finished = finished_rows(out, expected);
    EXPECT_EQ(finished, task->work_completed());
    EXPECT_GE(finished, 1u);
    mw::default_executor().limit_cpus(4);
}

TEST(TaskOutput, DestroyingTheTaskPublishes) {
    mw::default_executor().limit_cpus(4);
    const Tensor<Barcode<double>> in = barcodes(50);
    Tensor<Pcf<double, double>> out;
    auto task = mw::ph::make_betti_curve_task<double>(in, out);
    task->start(mw::default_executor());
    await_completed(*task, 50);
    EXPECT_TRUE(all_default(out));
    task.reset();
    for (size_t i = 0; i < 50; ++i) EXPECT_EQ(out.at(i), mw::ph::barcode_to_betti_curve<double>(in.at(i))) << i;

    // A running one is stopped first; the clouds it finished are published.
    mw::default_executor().limit_cpus(1);
    const Tensor<Tensor<double>> clouds = circles(400, 24);
    const auto expected = expected_bars(clouds, 1);
    Tensor<Barcode<double>> bars;
    auto rips = mw::detail::make_task<CloudTask>(clouds, bars, 1, false);
    rips->start(mw::default_executor());
    await_completed(*rips, 3);
    rips.reset();
    const size_t finished = finished_rows(bars, expected);
    EXPECT_GE(finished, 3u);
    EXPECT_LT(finished, 400u);
    mw::default_executor().limit_cpus(4);
}

// Threads that wait together each find the results once their wait returns
// true; a thread reading the output after its wait races with no writer.
TEST(TaskOutput, EveryWaiterSeesTheResults) {
    mw::default_executor().limit_cpus(4);
    const Tensor<Barcode<double>> in = barcodes(200);
    std::vector<Pcf<double, double>> expected;
    for (size_t i = 0; i < 200; ++i) expected.push_back(mw::ph::barcode_to_betti_curve<double>(in.at(i)));
    for (int round = 0; round < 5; ++round) {
        Tensor<Pcf<double, double>> out;
        auto task = mw::ph::make_betti_curve_task<double>(in, out);
        task->start(mw::default_executor());
        std::atomic<int> good{0};
        std::vector<std::thread> waiters;
        for (int w = 0; w < 4; ++w) {
            waiters.emplace_back([&] {
                while (!task->wait_for(1ms)) {
                }
                bool same = true;
                for (size_t i = 0; i < 200; ++i) same = same && out.at(i) == expected[i];
                if (same) good++;
            });
        }
        for (auto& w : waiters) w.join();
        EXPECT_EQ(good.load(), 4) << round;
    }
}

// The thread that waits reads the outputs between looks at the end: every
// element it meets is whole, default or finished. The workers used to write
// these elements while it read them (a race the thread sanitizer reports, and
// torn barcodes and PCFs otherwise).
TEST(TaskOutput, ReadingTheOutputDuringTheRunMeetsNoWriter) {
    mw::default_executor().limit_cpus(4);
    const Tensor<Barcode<double>> in = barcodes(400);
    const Tensor<Tensor<double>> clouds = circles(40, 12);
    const auto expected = expected_bars(clouds, 1);
    Tensor<Pcf<double, double>> pcfs;
    Tensor<Barcode<double>> bars;
    auto summary = mw::ph::make_stable_rank_task<double>(in, pcfs);
    auto rips = mw::detail::make_task<CloudTask>(clouds, bars, 1, false);
    summary->start(mw::default_executor());
    rips->start(mw::default_executor());
    bool summary_done = false;
    bool rips_done = false;
    size_t looks = 0;
    while (!(summary_done && rips_done)) {
        const Tensor<Pcf<double, double>> pcf_copy = pcfs.copy();
        const Tensor<Barcode<double>> bar_copy = bars.copy();
        for (size_t i = 0; i < 400; ++i) {
            const auto& f = pcf_copy.at(i);
            if (!(f == Pcf<double, double>())) {
                ASSERT_EQ(f, mw::ph::barcode_to_stable_rank<double>(in.at(i))) << i;
            }
        }
        for (size_t i = 0; i < 40; ++i) {
            for (size_t d = 0; d < 2; ++d) {
                if (!bar_copy({i, d}).empty()) {
                    ASSERT_EQ(bar_copy({i, d}), expected[i][d]) << i << " " << d;
                }
            }
        }
        summary_done = summary_done || summary->wait_for(0ms);
        rips_done = rips_done || rips->wait_for(0ms);
        ++looks;
    }
    EXPECT_GE(looks, 1u);
    EXPECT_EQ(finished_rows(bars, expected), 40u);
    for (size_t i = 0; i < 400; ++i) EXPECT_EQ(pcfs.at(i), mw::ph::barcode_to_stable_rank<double>(in.at(i))) << i;
}
