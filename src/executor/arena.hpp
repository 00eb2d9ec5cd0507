#pragma once

// The executor's only contact with the thread library (oneTBB), kept in one
// translation unit behind a plain interface. The library is not built with
// the thread sanitizer, so a sanitizer build leaves this unit uninstrumented
// too, and the executor states the hand-overs between threads itself.

#include <cstddef>
#include <functional>
#include <memory>

namespace mw::detail {

// Raises the library's process-wide worker limit (by default one per hardware
// thread) to `workers` for as long as it lives. One limit serves every arena:
// with several, the library would hold all arenas to the smallest.
class WorkerLimit {
public:
    explicit WorkerLimit(size_t workers);
    ~WorkerLimit();
    WorkerLimit(const WorkerLimit&) = delete;
    WorkerLimit& operator=(const WorkerLimit&) = delete;

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

// A task arena whose slots all belong to pool workers (none is reserved for a
// thread that enqueues). In a process where the thread library cannot be used
// (see thread_library_usable), an arena is one thread of its own instead, on
// which arena_for runs its chunks in turn.
class Arena {
public:
    explicit Arena(size_t workers);
    ~Arena();
    Arena(const Arena&) = delete;
    Arena& operator=(const Arena&) = delete;

    // Runs job on one of the arena's workers.
    void enqueue(std::function<void()> job);

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

// False in the child of a fork taken while the thread library's workers were
// at work: the library's state refers to threads that exist only in the
// parent, so waiting on it would hang. Arenas made afterwards, in the child and
// in its own children, are single threads of their own.
bool thread_library_usable();
void mark_thread_library_unusable();

// Ends the thread library's worker threads, so that a fork copies none of its
// state in use; the library starts afresh on next use. Only while no arena or
// WorkerLimit exists. False when the library refused (or is unusable).
bool release_thread_library();

// The calling thread's slot in the arena it is working in, or -1.
int arena_slot();

// Runs body(first, last) over [0, chunks) on the workers of the caller's arena
// and returns when every chunk is done; the first exception is rethrown here.
// grain 0 lets the library choose the chunks; otherwise each holds `grain`.
void arena_for(size_t chunks, size_t grain, const std::function<void(size_t, size_t)>& body);

}  // namespace mw::detail
