#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <vector>

#include "mlark/executor/task.hpp"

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
    WaitsForStop(std::atomic<bool>* ended, std::atomic<bool>* ok) : witness_{ended, ok}, ended_(ended) {}

protected:
    std::future<void> run_async(mw::Executor& ex) override {
        return ex.submit([this] {
            std::unique_lock<std::mutex> lock(m_);
            cv_.wait(lock, [this] { return stop_requested(); });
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
    std::mutex m_;
    std::condition_variable cv_;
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
            auto t = mw::detail::make_started_task<WaitsForStop>(&ended, &ok);
            std::this_thread::sleep_for(1ms);
        }
        EXPECT_TRUE(ended.load());
        EXPECT_TRUE(ok.load());
    }
}

TEST(Task, NeverStartedTaskIsDone) {
    auto t = mw::detail::make_task<RowTask>(3, std::make_shared<std::vector<int>>(3, 0));
    EXPECT_TRUE(t->wait_for(1000ms));
}
