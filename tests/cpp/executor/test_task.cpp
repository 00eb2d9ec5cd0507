#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "blocker.hpp"
#include "mlark/executor/task.hpp"
#include "support/test_support.hpp"

using namespace std::chrono_literals;

namespace {

// Counts rows until stopped; each row takes a moment so a stop lands midway.
class RowTask : public mw::StoppableTask<void> {
public:
    RowTask(size_t rows, std::shared_ptr<std::vector<int>> out) : rows_(rows), out_(std::move(out)) {}

protected:
    std::future<void> run_async(mw::Executor& ex) override {
        begin_work_step(rows_, "Computing rows.", "row");
        return ex.submit([this] {
            mw::parallel_for(rows_, [this](size_t b, size_t e) {
                for (size_t i = b; i < e; ++i) {
                    if (stop_requested()) continue;
                    std::this_thread::sleep_for(200us);
                    (*out_)[i] = 1;
                    add_work_completed(1);
                }
            });
        });
    }

private:
    size_t rows_;
    std::shared_ptr<std::vector<int>> out_;
};

class ThrowingTask : public mw::StoppableTask<void> {
protected:
    std::future<void> run_async(mw::Executor& ex) override {
        return ex.submit([] {
            std::this_thread::sleep_for(20ms);
            throw std::out_of_range("row out of range");
        });
    }
};

// Runs until stopped, and records in a member whether the run had ended
// before that member was destroyed.
struct EndWitness {
    std::atomic<bool>* run_ended;
    std::atomic<bool>* ok;
    ~EndWitness() { ok->store(run_ended->load()); }
};

class WaitsForStop : public mw::StoppableTask<void> {
public:
    // A task made with may_end false winds down only once let_end is called.
    WaitsForStop(std::atomic<bool>* ended, std::atomic<bool>* ok, bool may_end = true)
        : witness_{ended, ok}, ended_(ended), may_end_(may_end) {}

    bool begun() const { return begun_.load(); }

    void let_end() {
        {
            std::lock_guard<std::mutex> lock(m_);
            may_end_ = true;
        }
        cv_.notify_all();
    }

protected:
    std::future<void> run_async(mw::Executor& ex) override {
        return ex.submit([this] {
            begun_.store(true);
            std::unique_lock<std::mutex> lock(m_);
            cv_.wait(lock, [this] { return stop_requested() && may_end_; });
            std::this_thread::sleep_for(5ms);
            ended_->store(true);
        });
    }
    void on_stop_requested() override {
        std::lock_guard<std::mutex> lock(m_);
        cv_.notify_all();
    }

private:
    EndWitness witness_;
    std::atomic<bool>* ended_;
    std::atomic<bool> begun_{false};
    std::mutex m_;
    std::condition_variable cv_;
    bool may_end_;
};

}  // namespace

TEST(Task, EmptyTaskIsFinishedAtOnce) {
    auto t = mw::make_empty_task();
    EXPECT_TRUE(t->wait_for(0ms));
    EXPECT_EQ(t->work_total(), 0u);
    EXPECT_EQ(t->work_completed(), 0u);
    EXPECT_EQ(t->work_step(), 0u);
    EXPECT_EQ(t->work_step_desc(), "");
    EXPECT_EQ(t->work_step_unit(), "");
}

TEST(Task, ProgressAndCompletion) {
    mw::default_executor().limit_cpus(4);
    auto out = std::make_shared<std::vector<int>>(200, 0);
    auto t = mw::detail::make_started_task<RowTask>(200, out);
    EXPECT_EQ(t->work_step(), 1u);
    EXPECT_EQ(t->work_total(), 200u);
    EXPECT_EQ(t->work_step_desc(), "Computing rows.");
    EXPECT_EQ(t->work_step_unit(), "row");
    while (!t->wait_for(10ms)) {
    }
    EXPECT_EQ(t->work_completed(), 200u);
    for (int v : *out) EXPECT_EQ(v, 1);
}

TEST(Task, StopLeavesSkippedRowsUntouched) {
    mw::default_executor().limit_cpus(2);
    auto out = std::make_shared<std::vector<int>>(5000, 0);
    auto t = mw::detail::make_started_task<RowTask>(5000, out);
    std::this_thread::sleep_for(20ms);
    t->request_stop();
    EXPECT_TRUE(t->wait_for(10000ms));
    size_t done = 0;
    for (int v : *out) done += v;
    EXPECT_EQ(done, t->work_completed());
    EXPECT_LT(done, 5000u);
}

TEST(Task, FailureIsRaisedExactlyOnce) {
    auto t = mw::detail::make_started_task<ThrowingTask>();
    EXPECT_FALSE(t->wait_for(0ms));
    EXPECT_THROW(t->wait_for(5000ms), std::out_of_range);
    EXPECT_TRUE(t->wait_for(0ms));
    EXPECT_TRUE(t->wait_for(0ms));
}

TEST(Task, ConcurrentWaitersSeeTheFailureOnce) {
    for (int round = 0; round < 20; ++round) {
        auto t = mw::detail::make_started_task<ThrowingTask>();
        std::atomic<int> raised{0}, finished{0};
        std::vector<std::thread> waiters;
        for (int i = 0; i < 4; ++i) {
            waiters.emplace_back([&] {
                try {
                    while (!t->wait_for(1ms)) {
                    }
                    finished++;
                } catch (const std::out_of_range&) {
                    raised++;
                }
            });
        }
        for (auto& w : waiters) w.join();
        EXPECT_EQ(raised.load(), 1);
        EXPECT_EQ(finished.load(), 3);
    }
}

TEST(Task, DestroyingARunningTaskStopsAndWaitsBeforeMembersGo) {
    for (int round = 0; round < 10; ++round) {
        std::atomic<bool> ended{false}, ok{false};
        {
            auto t = mw::detail::make_task<WaitsForStop>(&ended, &ok);
            t->start(mw::default_executor());
            // Only a run that has begun is waited for; a queued one is withdrawn.
            while (!t->begun()) std::this_thread::yield();
        }
        EXPECT_TRUE(ended.load());
        EXPECT_TRUE(ok.load());
    }
}

TEST(Task, NeverStartedTaskIsDone) {
    auto t = mw::detail::make_task<RowTask>(3, std::make_shared<std::vector<int>>(3, 0));
    EXPECT_TRUE(t->wait_for(1000ms));
}

namespace {

// Records whether its job ever ran.
class RecordsItsRun : public mw::StoppableTask<void> {
public:
    explicit RecordsItsRun(std::shared_ptr<std::atomic<bool>> ran) : ran_(std::move(ran)) {}

protected:
    std::future<void> run_async(mw::Executor& ex) override {
        return ex.submit([ran = ran_] { ran->store(true); });
    }

private:
    std::shared_ptr<std::atomic<bool>> ran_;
};

}  // namespace

TEST(RunGate, OnlyTheFirstOfBeginAndWithdrawDecides) {
    mw::detail::RunGate begun;
    EXPECT_TRUE(begun.begin());
    EXPECT_TRUE(begun.begin());  // a run's further jobs go ahead too
    EXPECT_FALSE(begun.withdraw());

    mw::detail::RunGate withdrawn;
    EXPECT_TRUE(withdrawn.withdraw());
    EXPECT_TRUE(withdrawn.withdraw());
    EXPECT_FALSE(withdrawn.begin());
}

// A task queued behind a worker that never frees up is destroyed at once, and
// its job ends without running when the worker finally takes it.
TEST(Task, QueuedRunIsWithdrawnWhenTheTaskIsDestroyed) {
    auto& ex = mw::default_executor();
    ex.limit_cpus(1);
    auto ran = std::make_shared<std::atomic<bool>>(false);
    {
        mw_test::Blocker busy(ex);
        auto queued = mw::detail::make_started_task<RecordsItsRun>(ran);
        EXPECT_TRUE(queued->running());
        EXPECT_FALSE(queued->wait_for(0ms));
        queued.reset();  // would wait for the blocked worker if the run could still begin
    }
    ex.wait_for_all();
    EXPECT_FALSE(ran->load());

    auto normal = mw::detail::make_started_task<RecordsItsRun>(ran);
    EXPECT_TRUE(normal->wait_for(10000ms));
    EXPECT_FALSE(normal->running());
    EXPECT_TRUE(ran->load());
}

// What the process does as it exits: every run in flight is asked to stop, as
// request_stop asks, and waited for up to a deadline; from then on the
// executor takes no work and no resize. Each test has an executor of its own,
// since a shut-down is for good.
TEST(ShutDown, StopsEveryRunWaitsForItAndRefusesWhatComesAfter) {
    mw::Executor ex(3, 0);
    std::atomic<bool> ended[2] = {false, false}, ok[2] = {false, false};
    auto first = mw::detail::make_task<WaitsForStop>(&ended[0], &ok[0]);
    auto second = mw::detail::make_task<WaitsForStop>(&ended[1], &ok[1], false);
    first->start(ex);
    second->start(ex);
    while (!first->begun() || !second->begun()) std::this_thread::sleep_for(1ms);

    // The second winds down only when let: the exit gives up at its deadline.
    EXPECT_FALSE(ex.shut_down(std::chrono::steady_clock::now() + 50ms, "exiting"));
    EXPECT_TRUE(first->stop_requested());
    EXPECT_TRUE(second->stop_requested());
    EXPECT_TRUE(first->wait_for(10000ms));  // a stop, not an error
    EXPECT_TRUE(ended[0].load());
    second->let_end();
    EXPECT_TRUE(ex.shut_down(std::chrono::steady_clock::now() + 10s, "a later message is not taken"));
    EXPECT_FALSE(second->running());

    const auto message_of = [](const auto& call) {
        try {
            call();
        } catch (const std::runtime_error& e) {
            return std::string(e.what());
        }
        return std::string("no error");
    };
    EXPECT_EQ(message_of([&] { ex.submit([] {}); }), "exiting");
    EXPECT_EQ(message_of([&] { ex.try_limit_cpus(2, 10ms, ex.submitted()); }), "exiting");
    EXPECT_EQ(message_of([&] { mw::detail::make_task<WaitsForStop>(&ended[0], &ok[0])->start(ex); }), "exiting");
    EXPECT_EQ(ex.cpu_workers(), 3u);
}

// A run still queued behind a busy worker is withdrawn rather than stopped,
// and never begins; a job of no run (the blocker) is waited for all the same.
TEST(ShutDown, WithdrawsRunsNotBegunAndWaitsForOtherJobs) {
    mw::Executor ex(1, 0);
    auto ran = std::make_shared<std::atomic<bool>>(false);
    {
        mw_test::Blocker busy(ex);
        auto queued = mw::detail::make_task<RecordsItsRun>(ran);
        queued->start(ex);
        EXPECT_FALSE(ex.shut_down(std::chrono::steady_clock::now() + 20ms, "exiting"));
        std::thread releaser([&] {
            std::this_thread::sleep_for(50ms);
            busy.release();
        });
        EXPECT_TRUE(ex.shut_down(std::chrono::steady_clock::now() + 10s, "exiting"));
        releaser.join();
        EXPECT_TRUE(queued->wait_for(0ms));
    }
    EXPECT_FALSE(ran->load());
}

// A resize waiting for the jobs before it gives up once the exit has begun,
// and the pools stay as they are.
TEST(ShutDown, EndsAResizeThatWaits) {
    mw::Executor ex(2, 0);
    std::atomic<bool> ended{false}, ok{false};
    auto task = mw::detail::make_task<WaitsForStop>(&ended, &ok, false);
    task->start(ex);
    while (!task->begun()) std::this_thread::sleep_for(1ms);
    std::string resize_error;
    std::thread resizer([&] {
        const uint64_t marked = ex.submitted();
        try {
            while (!ex.try_limit_cpus(5, 10ms, marked)) {
            }
            resize_error = "resized";
        } catch (const std::runtime_error& e) {
            resize_error = e.what();
        }
    });
    std::this_thread::sleep_for(30ms);
    std::thread ender([&] {
        std::this_thread::sleep_for(30ms);
        task->let_end();
    });
    EXPECT_TRUE(ex.shut_down(std::chrono::steady_clock::now() + 10s, "exiting"));
    ender.join();
    resizer.join();
    EXPECT_EQ(resize_error, "exiting");
    EXPECT_EQ(ex.cpu_workers(), 2u);
}

TEST(Task, PoolWorkersCannotStartOrWaitForTasks) {
    auto& ex = mw::default_executor();
    ex.limit_cpus(2);
    auto ran = std::make_shared<std::atomic<bool>>(false);
    std::atomic<bool> ended{false}, ok{false};
    // Holds one worker until it is stopped.
    auto outside = mw::detail::make_started_task<WaitsForStop>(&ended, &ok);
    std::string start_message, wait_message;
    bool polled = true;
    ex.submit([&] {
          start_message = mw_test::message_of([&] { mw::detail::make_started_task<RecordsItsRun>(ran); });
          wait_message = mw_test::message_of([&] { outside->wait_for(10ms); });
          polled = outside->wait_for(0ms);  // a look never waits, so it is allowed
      }).get();
    EXPECT_EQ(start_message, "A task cannot be started on a CPU pool worker: its run could wait for that worker.");
    EXPECT_EQ(wait_message, "A task cannot be waited for on a CPU pool worker: its run could need that worker.");
    EXPECT_FALSE(polled);
    EXPECT_FALSE(ran->load());
    outside->request_stop();
    EXPECT_TRUE(outside->wait_for(10000ms));
}

namespace {

// Runs until released or stopped, then throws if asked to; counts its
// publications and notes one that came before the run had ended.
class CountsPublications : public mw::StoppableTask<void> {
public:
    explicit CountsPublications(std::shared_ptr<std::atomic<int>> published, bool fail = false)
        : published_(std::move(published)), fail_(fail) {}

    void release() {
        {
            std::lock_guard<std::mutex> lock(m_);
            released_ = true;
        }
        cv_.notify_all();
    }
    bool early() const { return early_.load(); }
    bool begun() const { return begun_.load(); }

protected:
    std::future<void> run_async(mw::Executor& ex) override {
        return ex.submit([this] {
            begun_.store(true);
            {
                std::unique_lock<std::mutex> lock(m_);
                cv_.wait(lock, [this] { return released_ || stop_requested(); });
            }
            ended_.store(true);
            if (fail_) throw std::out_of_range("row out of range");
        });
    }
    void on_stop_requested() override {
        std::lock_guard<std::mutex> lock(m_);
        cv_.notify_all();
    }
    void publish_results() override {
        if (!ended_.load()) early_.store(true);
        published_->fetch_add(1);
    }

private:
    std::shared_ptr<std::atomic<int>> published_;
    bool fail_;
    std::mutex m_;
    std::condition_variable cv_;
    bool released_ = false;
    std::atomic<bool> begun_{false};
    std::atomic<bool> ended_{false};
    std::atomic<bool> early_{false};
};

}  // namespace

TEST(TaskPublish, OnceAndOnlyAfterTheEnd) {
    auto published = std::make_shared<std::atomic<int>>(0);
    auto t = mw::detail::make_task<CountsPublications>(published);
    t->start(mw::default_executor());
    t->publish();
    EXPECT_FALSE(t->wait_for(0ms));
    EXPECT_FALSE(t->wait_then_publish([] { return false; }));
    EXPECT_EQ(published->load(), 0);
    t->release();
    EXPECT_TRUE(t->wait_for_end(10000ms));
    EXPECT_EQ(published->load(), 0);  // left to the caller
    t->publish();
    EXPECT_EQ(published->load(), 1);
    EXPECT_TRUE(t->wait_for(0ms));
    t->publish();
    t.reset();
    EXPECT_EQ(published->load(), 1);
}

TEST(TaskPublish, AnInterruptedWaitPublishesNothing) {
    auto published = std::make_shared<std::atomic<int>>(0);
    auto t = mw::detail::make_task<CountsPublications>(published);
    t->start(mw::default_executor());
    EXPECT_THROW(t->wait_then_publish([]() -> bool { throw std::runtime_error("interrupted"); }), std::runtime_error);
    EXPECT_EQ(published->load(), 0);
    t->release();
    EXPECT_TRUE(t->wait_for(10000ms));
    EXPECT_EQ(published->load(), 1);
    EXPECT_FALSE(t->early());
}

TEST(TaskPublish, AFailedRunPublishesBeforeRaising) {
    auto published = std::make_shared<std::atomic<int>>(0);
    auto t = mw::detail::make_task<CountsPublications>(published, true);
    t->start(mw::default_executor());
    t->release();
    try {
        t->wait_for(10000ms);
        ADD_FAILURE() << "no error";
    } catch (const std::out_of_range&) {
        EXPECT_EQ(published->load(), 1);
    }
    EXPECT_TRUE(t->wait_for(0ms));
    EXPECT_EQ(published->load(), 1);
}

TEST(TaskPublish, ConcurrentWaitersPublishOnce) {
    for (int round = 0; round < 20; ++round) {
        auto published = std::make_shared<std::atomic<int>>(0);
        auto t = mw::detail::make_task<CountsPublications>(published);
        t->start(mw::default_executor());
        std::atomic<int> saw{0};
        std::vector<std::thread> waiters;
        for (int i = 0; i < 4; ++i) {
            waiters.emplace_back([&] {
                while (!t->wait_for(1ms)) {
                }
                if (published->load() == 1) saw++;
            });
        }
        std::this_thread::sleep_for(2ms);
        t->release();
        for (auto& w : waiters) w.join();
        EXPECT_EQ(saw.load(), 4) << round;
        EXPECT_FALSE(t->early());
    }
}

TEST(TaskPublish, DestroyingPublishesAnEndedOrStoppedRun) {
    auto published = std::make_shared<std::atomic<int>>(0);
    {
        auto ended = mw::detail::make_task<CountsPublications>(published);
        ended->start(mw::default_executor());
        ended->release();
        while (ended->running()) std::this_thread::sleep_for(1ms);
    }
    EXPECT_EQ(published->load(), 1);
    {
        auto running = mw::detail::make_task<CountsPublications>(published);
        running->start(mw::default_executor());
        // Only a run that has begun is stopped and waited for; a queued one is withdrawn.
        while (!running->begun()) std::this_thread::yield();
    }
    EXPECT_EQ(published->load(), 2);
}

// A run withdrawn before it began has nothing to publish.
TEST(TaskPublish, AWithdrawnRunPublishesNothing) {
    auto& ex = mw::default_executor();
    ex.limit_cpus(1);
    auto published = std::make_shared<std::atomic<int>>(0);
    {
        mw_test::Blocker busy(ex);
        auto queued = mw::detail::make_started_task<CountsPublications>(published);
        queued.reset();
    }
    ex.wait_for_all();
    EXPECT_EQ(published->load(), 0);
    ex.limit_cpus(4);
}

// A reader reads the step, the texts, the count, the total and the step again,
// and keeps the sample when the two step readings agree. Step k is made
// recognisable by its texts and its total (k << 20 and a little more); its
// count runs up to the total
// while the total grows, as a long column's does. A long description makes a
// step take a while to begin, and the readers dawdle after the texts, as a
// Python reader does between calls, so that their later readings fall while
// the next step is being begun.
TEST(TaskProgress, AgreeingStepReadingsGiveOneStepsValues) {
    mw::EmptyTask<void> task;
    constexpr uint64_t steps = 2000;
    const std::string padding(size_t(64) << 10, '.');
    std::atomic<bool> done{false};
    std::atomic<uint64_t> kept{0};
    std::atomic<uint64_t> mixed{0};
    std::atomic<uint64_t> above{0};
    auto reader = [&](int seed) {
        for (uint64_t round = seed; !done.load(); ++round) {
            const uint64_t s1 = task.work_step();
            const std::string desc = task.work_step_desc();
            const std::string unit = task.work_step_unit();
            const auto until = std::chrono::steady_clock::now() + std::chrono::microseconds(round % 40);
            while (std::chrono::steady_clock::now() < until) {
            }
            const uint64_t completed = task.work_completed();
            const uint64_t total = task.work_total();
            if (task.work_step() != s1 || s1 == 0) continue;
            kept.fetch_add(1);
            const std::string k = std::to_string(s1);
            if (desc.compare(0, desc.size() - padding.size(), "step " + k) != 0 || unit != "unit " + k ||
                total >> 20 != s1) {
                mixed.fetch_add(1);
            }
            if (completed > total) above.fetch_add(1);
        }
    };
    std::vector<std::thread> readers;
    for (int r = 0; r < 2; ++r) readers.emplace_back(reader, 7 * r);
    for (uint64_t s = 1; s <= steps; ++s) {
        const std::string k = std::to_string(s);
        task.begin_work_step(s << 20, "step " + k + padding, "unit " + k);
        task.add_work_completed(s << 19);
        task.grow_work_step(1000);
        task.add_work_completed(s << 19);
    }
    done.store(true);
    for (std::thread& t : readers) t.join();
    EXPECT_GT(kept.load(), 0u);
    EXPECT_EQ(mixed.load(), 0u) << "samples that paired one step's texts with another's total";
    EXPECT_EQ(above.load(), 0u) << "samples whose count was above their total";
}
