#include "arena.hpp"

#include <oneapi/tbb/blocked_range.h>
#include <oneapi/tbb/global_control.h>
#include <oneapi/tbb/parallel_for.h>
#include <oneapi/tbb/partitioner.h>
#include <oneapi/tbb/task_arena.h>

#include <algorithm>
#include <atomic>
#include <optional>
#include <utility>

#include "serial_thread.hpp"

// Built with the thread sanitizer, the program cannot see work pass between
// threads through the library; these annotations state each hand-over (a
// release before it, an acquire after it), keyed by the work's address.
#if defined(MW_TSAN_ANNOTATE)
extern "C" void __tsan_acquire(void* addr);
extern "C" void __tsan_release(void* addr);
#define MW_HAND_OVER(addr) __tsan_release(const_cast<void*>(static_cast<const void*>(addr)))
#define MW_TAKE_OVER(addr) __tsan_acquire(const_cast<void*>(static_cast<const void*>(addr)))
#else
#define MW_HAND_OVER(addr) ((void)(addr))
#define MW_TAKE_OVER(addr) ((void)(addr))
#endif

namespace mw::detail {

namespace {

// Hands `work` over when it goes out of scope, also when an exception leaves.
struct HandOverAtExit {
    const void* work;
    ~HandOverAtExit() { MW_HAND_OVER(work); }
};

struct TakeOverAtExit {
    const void* work;
    ~TakeOverAtExit() { MW_TAKE_OVER(work); }
};

}  // namespace

struct WorkerLimit::Impl {
    // The library's limit counts the main thread too.
    explicit Impl(size_t workers) : limit(tbb::global_control::max_allowed_parallelism, workers + 1) {}

    tbb::global_control limit;
};

WorkerLimit::WorkerLimit(size_t workers) : impl_(std::make_unique<Impl>(std::max<size_t>(workers, 1))) {}

WorkerLimit::~WorkerLimit() = default;

namespace {

std::atomic<bool> library_usable{true};

// True on the thread of an arena that is a thread of its own.
thread_local bool on_own_thread = false;

}  // namespace

struct Arena::Impl {
    explicit Impl(size_t workers) {
        if (library_usable.load()) {
            arena.emplace(static_cast<int>(workers), 0);
            arena->initialize();
        } else {
            own.emplace([] { on_own_thread = true; });
        }
    }

    std::optional<tbb::task_arena> arena;
    std::optional<SerialThread> own;
};

Arena::Arena(size_t workers) : impl_(std::make_unique<Impl>(workers)) {}

Arena::~Arena() = default;

void Arena::enqueue(std::function<void()> job) {
    if (impl_->own) {
        impl_->own->enqueue(std::move(job));
        return;
    }
    auto* work = new std::function<void()>(std::move(job));
    MW_HAND_OVER(work);
    impl_->arena->enqueue([work] {
        MW_TAKE_OVER(work);
        std::unique_ptr<std::function<void()>> owned(work);
        (*owned)();
    });
}

bool thread_library_usable() { return library_usable.load(); }

void mark_thread_library_unusable() { library_usable.store(false); }

bool release_thread_library() {
    if (!library_usable.load()) return false;
    tbb::task_scheduler_handle handle{tbb::attach{}};
    return tbb::finalize(handle, std::nothrow);
}

int arena_slot() {
    if (on_own_thread) return 0;
    const int slot = tbb::this_task_arena::current_thread_index();
    return slot < 0 ? -1 : slot;
}

void arena_for(size_t chunks, size_t grain, const std::function<void(size_t, size_t)>& body) {
    if (on_own_thread) {
        if (grain == 0) grain = chunks;
        for (size_t first = 0; first < chunks; first += grain) body(first, std::min(chunks, first + grain));
        return;
    }
    const TakeOverAtExit joined{&body};
    MW_HAND_OVER(&body);
    const auto run = [&](const tbb::blocked_range<size_t>& r) {
        MW_TAKE_OVER(&body);
        const HandOverAtExit done{&body};
        body(r.begin(), r.end());
    };
    if (grain == 0) {
        tbb::parallel_for(tbb::blocked_range<size_t>(0, chunks), run, tbb::auto_partitioner());
    } else {
        tbb::parallel_for(tbb::blocked_range<size_t>(0, chunks, grain), run, tbb::simple_partitioner());
    }
}

}  // namespace mw::detail
