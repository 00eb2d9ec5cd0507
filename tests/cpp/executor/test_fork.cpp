#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <functional>
#include <future>
#include <memory>
#include <stdexcept>
#include <string>

#include "mlark/executor/task.hpp"

using namespace std::chrono_literals;

// A fork leaves the child only the thread that forked. A child computes as its
// parent does all the same: on fresh workers when nothing ran at the fork, on
// a thread of its own when something did; the parent goes on untouched.

// The leak checker, where there is one, asks this at exit. A child that
// inherits the memory of its parent's running threads cannot free it.
namespace {
volatile int lsan_off = 0;
}  // namespace
extern "C" int __lsan_is_turned_off() { return lsan_off; }

namespace {

constexpr long kCount = 100000;
constexpr long kSum = kCount * (kCount - 1) / 2;

// The sum of 0 .. kCount-1 over the pool's parallel loop, or -1 after 10 s.
long sum_on_pool(mw::Executor& ex) {
    auto sum = std::make_shared<std::atomic<long>>(0);
    std::future<void> done = ex.submit([sum] {
        mw::parallel_for(kCount, [&](size_t begin, size_t end) {
            long part = 0;
            for (size_t i = begin; i < end; ++i) part += static_cast<long>(i);
            sum->fetch_add(part);
        });
    });
    if (done.wait_for(10s) != std::future_status::ready) return -1;
    done.get();
    return sum->load();
}

// Runs body in a child; its return value is the child's exit status, given by
// exit() (its exit path too) or, with quick_exit_child, by _exit.
int status_of_child(const std::function<int()>& body, bool quick_exit_child = true) {
    const pid_t pid = fork();
    if (pid == 0) {
        const int code = body();
        if (quick_exit_child) _exit(code);
        std::exit(code);
    }
    int status = 0;
    if (waitpid(pid, &status, 0) != pid) return -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

// Runs until asked to stop.
class UntilStopped : public mw::StoppableTask<void> {
protected:
    std::future<void> run_async(mw::Executor& ex) override {
        return ex.submit([this] {
            while (!stop_requested()) std::this_thread::sleep_for(1ms);
        });
    }
};

bool skip_under_thread_sanitizer() {
#if defined(__SANITIZE_THREAD__)
    return true;  // it ends a child that starts threads after a fork
#else
    return false;
#endif
}

}  // namespace

TEST(Fork, ChildOfAnIdleProcessComputesOnFreshWorkers) {
    if (skip_under_thread_sanitizer()) GTEST_SKIP();
    auto& ex = mw::default_executor();
    ex.limit_cpus(3);
    ASSERT_EQ(sum_on_pool(ex), kSum);
    const int child = status_of_child([&] {
        if (sum_on_pool(ex) != kSum) return 1;
        if (ex.cpu_workers() != 3) return 2;
        ex.limit_cpus(2);
        if (sum_on_pool(ex) != kSum || ex.cpu_workers() != 2) return 3;
        // And its own child in turn.
        return status_of_child([&] { return sum_on_pool(ex) == kSum ? 0 : 4; }) == 0 ? 0 : 5;
    });
    EXPECT_EQ(child, 0);
    EXPECT_EQ(sum_on_pool(ex), kSum);
    EXPECT_EQ(ex.cpu_workers(), 3u);
}

TEST(Fork, ChildOfABusyProcessComputesOnAThreadOfItsOwnAndLeavesTheRunToTheParent) {
    if (skip_under_thread_sanitizer()) GTEST_SKIP();
    auto& ex = mw::default_executor();
    ex.limit_cpus(3);
    auto running = mw::detail::make_started_task<UntilStopped>();
    ASSERT_FALSE(running->wait_for(20ms));
    const int child = status_of_child(
        [&] {
            try {
                running->wait_for(0ms);
                return 1;
            } catch (const std::runtime_error& e) {
                if (std::string(e.what()) !=
                    "This task's run was in flight when the process forked: it belongs to the parent process, "
                    "which alone can wait for it.") {
                    return 2;
                }
            }
            running->request_stop();
            running.reset();  // returns at once: no thread here runs it
            if (sum_on_pool(ex) != kSum || ex.cpu_workers() != 1) return 3;
            auto own = mw::detail::make_started_task<UntilStopped>();
            own->request_stop();
            if (!own->wait_for(10000ms)) return 4;
            lsan_off = 1;  // what the parent's threads held, and the task left running, stay
            (void)mw::detail::make_started_task<UntilStopped>().release();  // the exit stops it
            return status_of_child([&] { return sum_on_pool(ex) == kSum ? 0 : 6; }) == 0 ? 0 : 5;
        },
        false);
    EXPECT_EQ(child, 0);
    EXPECT_FALSE(running->wait_for(0ms));  // still the parent's, still running
    EXPECT_EQ(sum_on_pool(ex), kSum);
    running->request_stop();
    EXPECT_TRUE(running->wait_for(10000ms));
}
