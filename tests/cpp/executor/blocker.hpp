#pragma once

// A pool job that holds its worker until the test releases it.

#include <condition_variable>
#include <future>
#include <memory>
#include <mutex>

#include "mlark/executor/executor.hpp"

namespace mw_test {

class Blocker {
public:
    // Occupies one worker of the current pool; returns once the job runs.
    explicit Blocker(mw::Executor& ex) {
        auto started = std::make_shared<std::promise<void>>();
        std::future<void> running = started->get_future();
        done_ = ex.submit([this, started] {
            started->set_value();
            std::unique_lock<std::mutex> lock(m_);
            cv_.wait(lock, [this] { return released_; });
        });
        running.wait();
    }

    ~Blocker() { release(); }

    void release() {
        {
            std::lock_guard<std::mutex> lock(m_);
            released_ = true;
        }
        cv_.notify_all();
        if (done_.valid()) done_.get();
    }

private:
    std::mutex m_;
    std::condition_variable cv_;
    bool released_ = false;
    std::future<void> done_;
};

}  // namespace mw_test
