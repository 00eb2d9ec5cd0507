#pragma once

// One thread that runs the jobs handed to it, one at a time, in the order they
// came: a GPU pool's worker (device selection belongs to a thread), and an
// arena's stand-in where the thread library cannot be used.

#include <functional>
#include <memory>
#include <thread>

namespace mw::detail {

class SerialThread {
public:
    // on_start runs first on the new thread (to mark what the thread is).
    explicit SerialThread(std::function<void()> on_start);
    // Lets the thread finish its queue and end; waits for it, except on the
    // thread itself (a job that destroys its own worker), which then finishes
    // on its own.
    ~SerialThread();
    SerialThread(const SerialThread&) = delete;
    SerialThread& operator=(const SerialThread&) = delete;

    void enqueue(std::function<void()> job);
    // Waits until the queue is empty and no job runs.
    void wait_idle();

private:
    // Shared with the thread, so that a thread let go by its owner finishes on
    // valid state.
    struct State;
    std::shared_ptr<State> state_;
    std::thread thread_;
};

}  // namespace mw::detail
