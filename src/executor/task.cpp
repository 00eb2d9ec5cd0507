#include "mlark/executor/task.hpp"

#include <cxxabi.h>

#include <stdexcept>

namespace mw {

StoppableTask<void>::~StoppableTask() {
    stop_and_wait();
    end_stop_requests();
}

void StoppableTask<void>::end_stop_requests() noexcept {
    std::shared_ptr<detail::RunGate> gate;
    {
        std::lock_guard<std::mutex> lock(result_mutex_);
        gate = gate_;
    }
    if (gate) gate->clear_stopper();
}

void StoppableTask<void>::start(Executor& executor) {
    if (on_cpu_worker()) {
        throw std::runtime_error("A task cannot be started on a CPU pool worker: its run could wait for that worker.");
    }
    // The previous run has ended: nothing may stop this one through its gate.
    end_stop_requests();
    stop_flag_.store(false);
    completed_.store(0);
    auto gate = std::make_shared<detail::RunGate>();
    // The process's exit stops the run as request_stop does.
    gate->set_stopper([this] { request_stop(); });
    std::future<void> run;
    {
        detail::RunScope scope(gate);
        run = run_async(executor);
    }
    std::lock_guard<std::mutex> publish_lock(publish_mutex_);
    std::lock_guard<std::mutex> lock(result_mutex_);
    future_ = run.share();
    gate_ = std::move(gate);
    published_ = false;
}

void StoppableTask<void>::request_stop() {
    stop_flag_.store(true);
    if (run_in_parent_process()) return;
    on_stop_requested();
}

bool StoppableTask<void>::run_in_parent_process() const {
    std::lock_guard<std::mutex> lock(result_mutex_);
    return gate_ && gate_->from_parent_process() && future_.valid() &&
           future_.wait_for(std::chrono::seconds(0)) != std::future_status::ready;
}

void StoppableTask<void>::begin_work_step(uint64_t total, std::string_view description, std::string_view unit) {
    std::lock_guard<std::mutex> lock(progress_mutex_);
    // The step rises first: a reader who reads work_step, the texts (which
    // wait here for a step being begun), the count, the total and work_step
    // again has seen one step's values whenever the two readings agree, since
    // any value of a later step comes after that step's rise. The count
    // restarts before the new total is set.
    step_.fetch_add(1);
    completed_.store(0);
    total_.store(total);
    step_desc_ = description;
    step_unit_ = unit;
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
    } catch (abi::__forced_unwind&) {
        throw;
    } catch (...) {
        error_ = std::current_exception();
    }
    future_ = std::shared_future<void>();
}

bool StoppableTask<void>::wait_for(std::chrono::milliseconds timeout) {
    return wait_then_publish([&] { return wait_for_end(timeout); });
}

bool StoppableTask<void>::wait_for_end(std::chrono::milliseconds timeout) {
    std::shared_future<void> run;
    bool forked_away = false;
    {
        std::lock_guard<std::mutex> lock(result_mutex_);
        run = future_;
        forked_away = gate_ && gate_->from_parent_process();
    }
    // Wait without the lock so that a second waiter keeps its own time-out.
    if (run.valid()) {
        if (run.wait_for(std::chrono::seconds(0)) != std::future_status::ready) {
            // No thread of this process runs it: the wait would never end.
            if (forked_away) {
                throw std::runtime_error(
                    "This task's run was in flight when the process forked: it belongs to the parent process, which "
                    "alone can wait for it.");
            }
            if (on_cpu_worker() && timeout.count() > 0) {
                throw std::runtime_error(
                    "A task cannot be waited for on a CPU pool worker: its run could need that worker.");
            }
            if (run.wait_for(timeout) != std::future_status::ready) return false;
        }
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

bool StoppableTask<void>::running() const {
    std::lock_guard<std::mutex> lock(result_mutex_);
    return future_.valid() && future_.wait_for(std::chrono::seconds(0)) != std::future_status::ready;
}

bool StoppableTask<void>::run_ended() const {
    std::lock_guard<std::mutex> lock(result_mutex_);
    // A collected run has ended too; so has one never started (nothing to publish).
    return !future_.valid() || future_.wait_for(std::chrono::seconds(0)) == std::future_status::ready;
}

void StoppableTask<void>::publish() {
    std::lock_guard<std::mutex> lock(publish_mutex_);
    if (published_ || !run_ended()) return;
    publish_results();
    published_ = true;
}

void StoppableTask<void>::stop_and_wait() noexcept {
    std::shared_future<void> run;
    std::shared_ptr<detail::RunGate> gate;
    {
        std::lock_guard<std::mutex> lock(result_mutex_);
        run = future_;
        gate = gate_;
    }
    if (!run.valid() || run.wait_for(std::chrono::seconds(0)) == std::future_status::ready) return;
    // A run still queued (behind workers that may all be blocked) never begins;
    // one that was in flight at a fork runs in the parent alone.
    if (gate && (gate->from_parent_process() || gate->withdraw())) return;
    request_stop();
    run.wait();
}

}  // namespace mw
