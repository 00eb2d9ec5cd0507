/*
 * Checks how the executor cuts up ranges, runs jobs and changes its worker count, along with the
 * default settings, the GPU pool's threads and the version match. The CPU pool tests share one
 * process-wide executor whose size outlasts a test, so those that depend on a worker count set it
 * first. Work goes in through submit, and parallel loops are started from inside a submitted job.
 * Jobs write to locals captured by reference, so their futures are waited for before those locals
 * are read or go out of scope.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <limits>
#include <mutex>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "blocker.hpp"
#include "mlark/executor/executor.hpp"
#include "mlark/executor/settings.hpp"
#include "support/test_support.hpp"
#include "version_check.hpp"

using Blocks = std::vector<std::pair<size_t, size_t>>;

TEST(BlockBoundaries, CutsRangesIntoInclusiveBlocks) {
    struct Case {
        size_t block, n;
        Blocks expected;
    };
    // Both ends of a block are inclusive, so 7 items in blocks of 3 end with the one-item block
    // {6, 6}. A block size of 0 means one block over the whole range, and an empty range gives no
    // blocks whatever the size.
    const std::vector<Case> cases = {{3, 7, {{0, 2}, {3, 5}, {6, 6}}},
                                     {3, 6, {{0, 2}, {3, 5}}},
                                     {10, 4, {{0, 3}}},
                                     {1, 3, {{0, 0}, {1, 1}, {2, 2}}},
                                     {0, 5, {{0, 4}}},
                                     {3, 0, {}},
                                     {0, 0, {}},
                                     {1, 1, {{0, 0}}}};
    for (const auto& c : cases) {
        EXPECT_EQ(mw::detail::block_boundaries(c.block, c.n), c.expected) << c.block << " " << c.n;
    }
}

// Pins the literal defaults of a default-constructed record, so changing a default means changing
// it here as well.
TEST(Settings, DefaultsOfTheRecord) {
    mw::Settings fresh;
    EXPECT_FALSE(fresh.force_cpu);
    EXPECT_EQ(fresh.cuda_threshold, 500u);
    EXPECT_FALSE(fresh.device_verbose);
    EXPECT_EQ(fresh.block_dim_x, 1u);
    EXPECT_EQ(fresh.block_dim_y, 32u);
    EXPECT_EQ(fresh.min_block_side, 0u);
    EXPECT_EQ(fresh.parallel_eval_threshold, 500u);
}

TEST(Executor, SubmittedJobsRunOnPoolWorkersAndReportExceptions) {
    auto& ex = mw::default_executor();
    const auto caller = std::this_thread::get_id();
    std::thread::id ran_on;
    // Waiting on the future also orders the worker's write to ran_on before the read below, so a
    // plain variable is enough.
    ex.submit([&] { ran_on = std::this_thread::get_id(); }).get();
    EXPECT_NE(ran_on, caller);
    auto failing = ex.submit([] { throw std::invalid_argument("bad input"); });
    EXPECT_THROW(failing.get(), std::invalid_argument);
    EXPECT_EQ(mw::current_worker_index(), -1);
}

TEST(Executor, RefusedLimitKeepsThePreviousPool) {
    auto& ex = mw::default_executor();
    ex.limit_cpus(3);
    try {
        ex.limit_cpus(0);
        FAIL() << "limit_cpus(0) accepted";
    } catch (const std::runtime_error& e) {
        EXPECT_NE(std::string(e.what()).find("at least one worker"), std::string::npos);
    }
    EXPECT_EQ(ex.cpu_workers(), 3u);
    // Adds up chunk lengths rather than counting chunks, so the total is 100 however the loop is
    // split, as long as the chunks cover the range without overlap.
    std::atomic<int> sum{0};
    ex.submit([&] { mw::parallel_for(100, [&](size_t b, size_t e) { sum += int(e - b); }); }).get();
    EXPECT_EQ(sum.load(), 100);
    EXPECT_EQ(mw::cuda_device_count(), 0u);
    EXPECT_EQ(ex.gpu(), nullptr);
}

TEST(Executor, WorkerIndicesStayWithinThePool) {
    auto& ex = mw::default_executor();
    for (size_t n : {size_t(1), size_t(2), size_t(5)}) {
        ex.limit_cpus(n);
        std::mutex m;
        std::set<int> seen;
        ex.submit([&] {
              mw::parallel_for(10000, [&](size_t, size_t) {
                  // The short sleep draws the loop out, giving more workers a chance to take a
                  // chunk and record their index.
                  std::this_thread::sleep_for(std::chrono::microseconds(5));
                  std::lock_guard<std::mutex> lock(m);
                  seen.insert(mw::current_worker_index());
              });
          }).get();
        for (int idx : seen) {
            EXPECT_GE(idx, 0);
            EXPECT_LT(idx, static_cast<int>(n));
        }
    }
}

TEST(Executor, FixedGrainChunksDoNotDependOnScheduling) {
    auto& ex = mw::default_executor();
    ex.limit_cpus(4);
    std::mutex m;
    std::set<std::pair<size_t, size_t>> chunks;
    ex.submit([&] {
          mw::parallel_for_each(10, 3, [&](size_t b, size_t e) {
              std::lock_guard<std::mutex> lock(m);
              chunks.emplace(b, e);
          });
      }).get();
    // Chunks are half-open, unlike the inclusive blocks above: 10 items with a grain of 3 give
    // three full chunks and the remainder {9, 10}. A set is compared because chunks may finish in
    // any order.
    EXPECT_EQ(chunks, (std::set<std::pair<size_t, size_t>>{{0, 3}, {3, 6}, {6, 9}, {9, 10}}));
}

TEST(Executor, LimitWaitsForSubmittedWork) {
    auto& ex = mw::default_executor();
    std::atomic<bool> done{false};
    auto f = ex.submit([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        done = true;
    });
    // Called while the job may still be asleep or queued: a resize that did not wait would return
    // within the 50 ms and find done still false.
    ex.limit_cpus(2);
    EXPECT_TRUE(done.load());
    f.get();
}

TEST(GpuPool, RunsJobsOnItsOwnThreads) {
    mw::GpuPool pool(2);
    std::thread::id a, b;
    auto fa = pool.submit(0, [&] { a = std::this_thread::get_id(); });
    auto fb = pool.submit(1, [&] { b = std::this_thread::get_id(); });
    fa.get();
    fb.get();
    // Both workers are still alive here, so their thread ids cannot have been reused and must
    // differ.
    EXPECT_NE(a, b);
    EXPECT_THROW(pool.submit(0, [] { throw std::runtime_error("device"); }).get(), std::runtime_error);
    pool.wait_for_all();
}

// A shared prefix is not enough: "3.120.0" starts with "3.12" but a further digit makes it another
// series, while an end of string, a dot or a plus sign after the prefix is accepted.
TEST(VersionCheck, AcceptsOnlyTheCompiledSeries) {
    const std::vector<std::pair<const char*, bool>> cases = {
        {"3.12.1 (main, Jan 1 2024) [GCC 12.2.0]", true},
        {"3.12.10 (main) [GCC]", true},
        {"3.12", true},
        {"3.12+ (heads/main)", true},
        {"3.1", false},
        {"3.11.9 (main)", false},
        {"3.120.0", false},
        {"3.13.0", false},
        {"", false},
    };
    for (const auto& [runtime, ok] : cases) EXPECT_EQ(mw_py::python_version_matches("3.12", runtime), ok) << runtime;
}

TEST(Executor, WorkerBoundIsCheckedBeforeThePoolIsTouched) {
    auto& ex = mw::default_executor();
    ex.limit_cpus(3);
    // hardware_concurrency may return 0 when the count is unknown, hence the floor of 1. With 8
    // hardware threads the bound is 512; from 32 threads up it stays at 2048.
    const size_t hardware = std::max<size_t>(std::thread::hardware_concurrency(), 1);
    const size_t bound = mw::Executor::max_cpu_workers();
    EXPECT_EQ(bound, std::min<size_t>(64 * hardware, 2048));
    // Starts one past the bound and goes up to the largest size_t; each must be refused by message
    // with the three workers left in place.
    for (size_t n : {bound + 1, size_t(2147483646), size_t(1000000), std::numeric_limits<size_t>::max()}) {
        EXPECT_EQ(mw_test::message_of([&] { ex.limit_cpus(n); }),
                  "A CPU pool can have at most " + std::to_string(bound) + " workers (got " + std::to_string(n) + ").");
        EXPECT_EQ(ex.cpu_workers(), 3u);
    }
    std::atomic<int> sum{0};
    ex.submit([&] { mw::parallel_for(100, [&](size_t b, size_t e) { sum += int(e - b); }); }).get();
    EXPECT_EQ(sum.load(), 100);
}

TEST(Executor, ResizeWaitsForTheJobsSubmittedBeforeIt) {
    auto& ex = mw::default_executor();
    // Two workers, so that one can be held by the blocker while the other still runs the empty job
    // below.
    ex.limit_cpus(2);
    {
        mw_test::Blocker busy(ex);
        // Read after the blocker was submitted, so the mark covers it and the resize has to wait
        // for it.
        const uint64_t marked = ex.submitted();
        EXPECT_FALSE(ex.try_limit_cpus(4, std::chrono::milliseconds(20), marked));
        EXPECT_FALSE(ex.try_limit_cpus(4, std::chrono::milliseconds(0), marked));
        EXPECT_EQ(ex.cpu_workers(), 2u);
        // The pool being waited on still takes work.
        EXPECT_NO_THROW(ex.submit([] {}).get());
        busy.release();
        EXPECT_TRUE(ex.try_limit_cpus(4, std::chrono::seconds(30), marked));
    }
    EXPECT_EQ(ex.cpu_workers(), 4u);

    // Work submitted after the mark does not hold the resize up: it ends on
    // the old pool while the new one takes what comes next.
    const uint64_t marked = ex.submitted();
    mw_test::Blocker later(ex);
    EXPECT_TRUE(ex.try_limit_cpus(3, std::chrono::seconds(30), marked));
    EXPECT_EQ(ex.cpu_workers(), 3u);
    std::atomic<int> sum{0};
    ex.submit([&] { mw::parallel_for(100, [&](size_t b, size_t e) { sum += int(e - b); }); }).get();
    EXPECT_EQ(sum.load(), 100);
    // Must come before wait_for_all: the blocker's destructor runs only at the end of the test, so
    // the wait would otherwise never finish.
    later.release();
    ex.wait_for_all();
}

TEST(Executor, PoolWorkersCannotSubmitOrResize) {
    auto& ex = mw::default_executor();
    ex.limit_cpus(2);
    EXPECT_FALSE(mw::on_cpu_worker());
    std::vector<std::string> messages;
    std::atomic<bool> in_chunks{true};
    ex.submit([&] {
          EXPECT_TRUE(mw::on_cpu_worker());
          // The vector needs no lock, since only this one job appends to it and the test reads it
          // after get().
          messages.push_back(mw_test::message_of([&] { ex.submit([] {}); }));
          messages.push_back(mw_test::message_of([&] { ex.limit_cpus(3); }));
          // Even a zero timeout is refused on a worker, with the same message as limit_cpus.
          messages.push_back(mw_test::message_of([&] { ex.try_limit_cpus(3, std::chrono::milliseconds(0), 0); }));
          mw::parallel_for(64, [&](size_t, size_t) {
              if (!mw::on_cpu_worker()) in_chunks = false;
          });
      }).get();
    EXPECT_TRUE(in_chunks.load());
    const std::string submit = "A CPU pool worker cannot submit work to the pool: it could wait for itself.";
    const std::string resize = "limit_cpus cannot run on a CPU pool worker: it would wait for its own work.";
    EXPECT_EQ(messages, (std::vector<std::string>{submit, resize, resize}));
    EXPECT_EQ(ex.cpu_workers(), 2u);
}

// Several threads submit while another resizes the pool over and over: every
// job runs once, on the pool it was submitted to, and nothing is lost.
TEST(Executor, SubmittersAndResizesInterleave) {
    auto& ex = mw::default_executor();
    std::atomic<bool> stop{false};
    std::atomic<size_t> done{0};
    std::vector<std::thread> submitters;
    for (int t = 0; t < 3; ++t) {
        submitters.emplace_back([&] {
            while (!stop.load()) {
                // Plain ints suffice because each index should belong to exactly one chunk: a lost
                // chunk leaves a 0, a repeated one gives a 2. The vector lives for one round, so
                // get() has to return before it goes.
                std::vector<int> hits(257, 0);
                ex.submit([&] {
                      mw::parallel_for(hits.size(), [&](size_t b, size_t e) {
                          for (size_t i = b; i < e; ++i) hits[i] += 1;
                      });
                  }).get();
                // A failed ASSERT returns from this lambda only, ending one submitter while the
                // others and the resizes carry on.
                for (int h : hits) ASSERT_EQ(h, 1);
                done.fetch_add(1);
            }
        });
    }
    for (size_t n : {1, 3, 2, 5, 1, 4, 2, 3, 1, 2}) {
        ex.limit_cpus(n);
        EXPECT_EQ(ex.cpu_workers(), n);
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    // Set before joining, as the submitters loop until they see it.
    stop = true;
    for (auto& s : submitters) s.join();
    EXPECT_GT(done.load(), 0u);
}
