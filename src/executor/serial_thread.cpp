/*
 * Jobs pass through one mutex-guarded queue: enqueue pushes at the back and wakes the loop, which
 * takes from the front and runs each job with the mutex released. wait_idle sleeps until the queue
 * is empty and busy is false. Owner and thread each hold the state by shared_ptr, so the loop can
 * outlive its SerialThread.
 */
#include "serial_thread.hpp"

#include <condition_variable>
#include <deque>
#include <mutex>
#include <utility>

namespace mw::detail {

struct SerialThread::State {
    std::mutex mutex;
    std::condition_variable wake;
    std::condition_variable idle;
    std::deque<std::function<void()>> queue;
    bool busy = false;
    bool stopping = false;

    void loop() {
        std::unique_lock<std::mutex> lock(mutex);
        for (;;) {
            wake.wait(lock, [this] { return stopping || !queue.empty(); });
            // Stopping alone does not end the loop: jobs still queued run first.
            if (queue.empty()) return;
            std::function<void()> job = std::move(queue.front());
            queue.pop_front();
            busy = true;
            lock.unlock();
            job();
            // Destroys the job's captures while the mutex is free, since their destructors may
            // call enqueue, and before busy falls, so wait_idle returns only after they are gone.
            job = nullptr;
            lock.lock();
            busy = false;
            if (queue.empty()) idle.notify_all();
        }
    }
};

SerialThread::SerialThread(std::function<void()> on_start)
    : state_(std::make_shared<State>()), thread_([state = state_, on_start = std::move(on_start)] {
          if (on_start) on_start();
          state->loop();
      }) {}

SerialThread::~SerialThread() {
    {
        std::lock_guard<std::mutex> lock(state_->mutex);
        state_->stopping = true;
    }
    state_->wake.notify_all();
    // A thread cannot join itself.
    if (thread_.get_id() == std::this_thread::get_id()) {
        thread_.detach();
    } else {
        thread_.join();
    }
}

void SerialThread::enqueue(std::function<void()> job) {
    // The state, not this: a job may destroy its worker before this returns.
    const std::shared_ptr<State> state = state_;
    {
        std::lock_guard<std::mutex> lock(state->mutex);
        state->queue.push_back(std::move(job));
    }
    state->wake.notify_one();
}

void SerialThread::wait_idle() {
    std::unique_lock<std::mutex> lock(state_->mutex);
    state_->idle.wait(lock, [this] { return state_->queue.empty() && !state_->busy; });
}

}  // namespace mw::detail
