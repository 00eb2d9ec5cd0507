#include "mlark/executor/task.hpp"

namespace mw {

StoppableTask<void>::~StoppableTask() { stop_and_wait(); }

void StoppableTask<void>::start(Executor& executor) {
    stop_flag_.store(false);
    completed_.store(0);
    std::future<void> run = run_async(executor);
    std::lock_guard<std::mutex> lock(result_mutex_);
    future_ = run.share();
}

void StoppableTask<void>::request_stop() {
    stop_flag_.store(true);
    on_stop_requested();
}

void StoppableTask<void>::begin_work_step(uint64_t total, std::string_view description, std::string_view unit) {
    std::lock_guard<std::mutex> lock(progress_mutex_);
    step_.fetch_add(1);
    total_.store(total);
    step_desc_ = description;
    step_unit_ = unit;
    completed_.store(0);
}

std::string StoppableTask<void>::work_step_desc() const {
    std::lock_guard<std::mutex> lock(progress_mutex_);
    return step_desc_;
}

std::string StoppableTask<void>::work_step_unit() const {
    std::lock_guard<std::mutex> lock(progress_mutex_);
    return step_unit_;
}

void StoppableTask<void>::collect_result_locked() {
    try {
        future_.get();
    } catch (...) {
        error_ = std::current_exception();
    }
    future_ = std::shared_future<void>();
}

bool StoppableTask<void>::wait_for(std::chrono::milliseconds timeout) {
    std::shared_future<void> run;
    {
        std::lock_guard<std::mutex> lock(result_mutex_);
        run = future_;
    }
    // Wait without the lock so that a second waiter keeps its own time-out.
    if (run.valid()) {
        if (run.wait_for(timeout) != std::future_status::ready) return false;
    }
    std::exception_ptr failure;
    {
        std::lock_guard<std::mutex> lock(result_mutex_);
        if (future_.valid() && future_.wait_for(std::chrono::seconds(0)) == std::future_status::ready) {
            collect_result_locked();
        }
        failure = std::exchange(error_, nullptr);
    }
    if (failure) std::rethrow_exception(failure);
    return true;
}

void StoppableTask<void>::stop_and_wait() noexcept {
    std::shared_future<void> run;
    {
        std::lock_guard<std::mutex> lock(result_mutex_);
        run = future_;
    }
    if (!run.valid() || run.wait_for(std::chrono::seconds(0)) == std::future_status::ready) return;
    request_stop();
    run.wait();
}

}  // namespace mw
