#pragma once

// Stoppable tasks: long computations that run on the CPU pool while Python
// watches progress, asks for a stop and waits with a time-out.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <exception>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>

#include "mlark/executor/executor.hpp"

namespace mw {

template <class T>
class StoppableTask;

template <>
class StoppableTask<void> {
public:
    StoppableTask() = default;
    StoppableTask(const StoppableTask&) = delete;
    StoppableTask& operator=(const StoppableTask&) = delete;
    virtual ~StoppableTask();

    // Starts the run on the calling thread. A CPU pool worker may not start a
    // task (RuntimeError): the run could be queued behind that very worker.
    void start(Executor& executor);
    void request_stop();
    bool stop_requested() const { return stop_flag_.load(); }

    void begin_work_step(uint64_t total, std::string_view description, std::string_view unit);
    void add_work_completed(uint64_t n) { completed_.fetch_add(n); }

    uint64_t work_total() const { return total_.load(); }
    uint64_t work_completed() const { return completed_.load(); }
    uint64_t work_step() const { return step_.load(); }
    std::string work_step_desc() const;
    std::string work_step_unit() const;

    // False while the run goes on; true once it has ended. An exception of the
    // run is raised by exactly one call, also when several threads wait. A CPU
    // pool worker may not wait (RuntimeError): the run could need that worker.
    bool wait_for(std::chrono::milliseconds timeout);

    // True while a started run has not ended: destroying the task now waits.
    bool running() const;

    // Ends the run before the task goes away, discarding its outcome: a run
    // whose jobs have not begun is withdrawn at once; a running one is asked to
    // stop and waited for. Owners call it before any member of a derived task
    // is destroyed.
    void stop_and_wait() noexcept;

protected:
    virtual std::future<void> run_async(Executor& executor) = 0;
    virtual void on_stop_requested() {}

private:
    void collect_result_locked();

    std::shared_future<void> future_;
    // The current run's jobs, which can be withdrawn until one has begun.
    std::shared_ptr<detail::RunGate> gate_;
    std::exception_ptr error_;
    std::atomic<bool> stop_flag_{false};
    std::atomic<uint64_t> total_{0};
    std::atomic<uint64_t> completed_{0};
    std::atomic<uint64_t> step_{0};
    std::string step_desc_;
    std::string step_unit_;
    mutable std::mutex progress_mutex_;
    // Serialises collecting the run's outcome between concurrent waiters.
    mutable std::mutex result_mutex_;
};

template <class T>
class EmptyTask;

template <>
class EmptyTask<void> : public StoppableTask<void> {
protected:
    std::future<void> run_async(Executor&) override {
        std::promise<void> done;
        done.set_value();
        return done.get_future();
    }
};

namespace detail {

// The most-derived layer of every started task: its destructor runs first, so
// the run is stopped and finished while the whole task object still exists.
template <class Task>
class Started final : public Task {
public:
    using Task::Task;
    ~Started() override { this->stop_and_wait(); }
};

template <class Task, class... Args>
std::unique_ptr<Task> make_task(Args&&... args) {
    return std::make_unique<Started<Task>>(std::forward<Args>(args)...);
}

template <class Task, class... Args>
std::unique_ptr<StoppableTask<void>> make_started_task(Args&&... args) {
    std::unique_ptr<Task> task = make_task<Task>(std::forward<Args>(args)...);
    task->start(default_executor());
    return task;
}

}  // namespace detail

inline std::unique_ptr<StoppableTask<void>> make_empty_task() { return detail::make_started_task<EmptyTask<void>>(); }

}  // namespace mw
