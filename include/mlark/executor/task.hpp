#pragma once

// Stoppable tasks: long computations that run on the CPU pool while Python
// watches progress, asks for a stop and waits with a time-out.

#include <cxxabi.h>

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
    // Work found in the current step and done at once (a step whose size is
    // not known ahead): its total and its count grow by n together. The
    // total grows first, so the count is never seen above it.
    void grow_work_step(uint64_t n) {
        total_.fetch_add(n);
        completed_.fetch_add(n);
    }

    uint64_t work_total() const { return total_.load(); }
    uint64_t work_completed() const { return completed_.load(); }
    uint64_t work_step() const { return step_.load(); }
    std::string work_step_desc() const;
    std::string work_step_unit() const;

    // False while the run goes on; true once it has ended, and then the run's
    // results are published (see publish). An exception of the run is raised
    // by exactly one call, also when several threads wait, after publishing
    // what the run finished. A CPU pool worker may not wait (RuntimeError): the
    // run could need that worker.
    bool wait_for(std::chrono::milliseconds timeout);

    // As wait_for, but publishes nothing: for a caller that must publish on a
    // thread of its own choice (see wait_then_publish).
    bool wait_for_end(std::chrono::milliseconds timeout);

    // Hands what an ended run finished to the objects its caller reads (an
    // output tensor the caller passed in): the workers build results in
    // storage only the task touches, so a reader of those objects during the
    // run sees their elements whole. Happens once per run, on the first call
    // after the run has ended; a call while it goes on does nothing. It
    // writes the caller's objects, so call it where nobody reads them meanwhile
    // (in Python: with the interpreter lock held).
    void publish();

    // Runs wait(), a wait for the end built on wait_for_end, and publishes
    // once it has seen the end: when it returns true or raises the run's
    // exception. An exception that leaves the run going on (Ctrl-C, say)
    // publishes nothing; a thread being ended (forced unwind) touches nothing.
    template <class Wait>
    bool wait_then_publish(Wait&& wait);

    // True while a started run has not ended: destroying the task now waits.
    bool running() const;

    // True in the child of a fork taken while the run was in flight: the run
    // goes on in the parent only. Such a task is best not destroyed here: a
    // derived task's members may hold what the parent's workers were waiting
    // on (destroying a condition variable waits for its waiters, who are gone).
    bool run_in_parent_process() const;

    // Ends the run before the task goes away, discarding its outcome: a run
    // whose jobs have not begun is withdrawn at once; a running one is asked to
    // stop and waited for. Owners call it before any member of a derived task
    // is destroyed. A task that can end its run faster when nobody will read
    // the outcome overrides it. In the child of a fork taken while the run was
    // in flight, the run belongs to the parent: this returns at once, and
    // wait_for raises instead of waiting.
    virtual void stop_and_wait() noexcept;

    // After stop_and_wait, as the most-derived layer goes away: the process's
    // exit no longer asks this task to stop (it would call into a derived
    // layer already destroyed).
    void end_stop_requests() noexcept;

protected:
    virtual std::future<void> run_async(Executor& executor) = 0;
    virtual void on_stop_requested() {}
    // Moves what the ended run finished into the caller's objects. Called by
    // publish only: once per run, after the run has ended, one call at a time.
    virtual void publish_results() {}

private:
    void collect_result_locked();
    bool run_ended() const;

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
    // Guards published_ and makes a second publisher wait until the first is done.
    std::mutex publish_mutex_;
    bool published_ = false;
};

template <class Wait>
bool StoppableTask<void>::wait_then_publish(Wait&& wait) {
    bool ended = false;
    try {
        ended = wait();
    } catch (abi::__forced_unwind&) {
        throw;
    } catch (...) {
        publish();
        throw;
    }
    if (ended) publish();
    return ended;
}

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
// the run is stopped and finished, and what it finished published, while the
// whole task object still exists.
template <class Task>
class Started final : public Task {
public:
    using Task::Task;
    ~Started() override {
        this->stop_and_wait();
        this->publish();
        this->end_stop_requests();
    }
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
