#pragma once

// Waiting without the interpreter lock.
//
// At interpreter exit, a daemon thread that asks for the lock back is ended
// with pthread_exit, which unwinds its C++ frames with a forced-unwind
// exception. pybind11's gil_scoped_release takes the lock back in a destructor,
// and a destructor is noexcept: the unwind would end in std::terminate. The
// helpers here take the lock back in ordinary code instead, and never again on
// a thread that is already being unwound that way.

#include <pybind11/pybind11.h>

#include <cxxabi.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <future>
#include <memory>
#include <type_traits>

namespace mw_py {

// Calls f() with the interpreter lock released and returns its result with the
// lock held again. An exception of f is rethrown with the lock held again.
template <class F>
auto without_gil(F&& f) -> decltype(f()) {
    PyThreadState* state = PyEval_SaveThread();
    try {
        if constexpr (std::is_void_v<decltype(f())>) {
            f();
            PyEval_RestoreThread(state);
        } else {
            auto result = f();
            PyEval_RestoreThread(state);
            return result;
        }
    } catch (abi::__forced_unwind&) {
        // The thread is being ended; it must not ask for the lock again.
        throw;
    } catch (...) {
        PyEval_RestoreThread(state);
        throw;
    }
}

// The longest stretch a wait goes without looking for Ctrl-C.
inline constexpr std::chrono::milliseconds kSignalCheckInterval{50};

// Waits up to `timeout` in slices: step(slice) waits at most `slice` without
// the interpreter lock and returns true once the awaited event has happened.
// After every slice in which the event did not happen, the last one too, with
// the lock, pending signals are handled; if a handler raises (KeyboardInterrupt
// for Ctrl-C), on_interrupt() runs and the Python error is raised. A zero or
// negative timeout only looks once. Returns whether the event happened.
template <class Step, class OnInterrupt>
bool wait_in_slices(std::chrono::milliseconds timeout, Step step, OnInterrupt on_interrupt) {
    using Clock = std::chrono::steady_clock;
    const auto deadline = Clock::now() + std::max(timeout, std::chrono::milliseconds(0));
    for (;;) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
        const auto slice = std::clamp(left, std::chrono::milliseconds(0), kSignalCheckInterval);
        if (without_gil([&] { return step(slice); })) return true;
        // Signals first: one that came during the last slice must act here,
        // not in the caller's Python code after a False that leaves the work
        // going on.
        if (PyErr_CheckSignals() != 0) {
            on_interrupt();
            throw pybind11::error_already_set();
        }
        if (Clock::now() >= deadline) return false;
    }
}

// A wait for pool work that refers to the caller's frame (see
// mw::detail::BlockingWait): without the interpreter lock, taking it back now and
// then to let Ctrl-C through. On a pending signal the rest of the work is skipped,
// the workers are waited for, and the signal's exception is raised. A thread that
// the interpreter ends as it takes the lock back (a daemon thread at finalisation)
// unwinds the caller's frame: the work is stopped and waited for first.
struct WaitHonouringSignals {
    void operator()(std::future<void>& done, std::atomic<bool>& stop) const {
        const auto step = [&](std::chrono::milliseconds slice) {
            return done.wait_for(slice) == std::future_status::ready;
        };
        const auto on_interrupt = [&] {
            stop.store(true, std::memory_order_relaxed);
            without_gil([&] { done.wait(); });
        };
        try {
            while (!wait_in_slices(std::chrono::hours(24), step, on_interrupt)) {
            }
        } catch (abi::__forced_unwind&) {
            // Without the interpreter lock, which the thread never got back.
            stop.store(true, std::memory_order_relaxed);
            done.wait();
            throw;
        }
    }
};

// Native functions handed to the pool may be Python callbacks (ctypes), which
// take the interpreter lock on a pool worker. A pool worker that asks for the
// lock once the interpreter is finalising is ended with pthread_exit, which the
// pool's thread library does not survive (the process aborts). So every
// operation that may call such a function holds a NativeCallbacks::Use for as
// long as it may call it, and checks before each call that the interpreter is
// not exiting. The module's exit hook (see install_exit_hook) refuses new uses
// and calls, stops the work in flight and waits for the uses to end before
// finalisation begins.
class NativeCallbacks {
public:
    struct UseToken;
    using Use = std::shared_ptr<const UseToken>;

    // Raises RuntimeError once the interpreter has begun to exit.
    static Use enter();
    // Before each call of the function: throws once the interpreter has begun to exit.
    static void check_call();

    // Registers the exit hook with Python's atexit module: the one exit path of
    // the module (see mw::Executor::shut_down), and the fork handler that gives
    // a child no uses of its parent's threads.
    static void install_exit_hook();
};

// The message of every refusal and stop of the exit.
inline constexpr const char* kInterpreterExiting =
    "The interpreter is exiting: no new work is run, and work in flight is stopped.";

}  // namespace mw_py
