#include "mlark/executor/executor.hpp"

#include <oneapi/tbb/blocked_range.h>
#include <oneapi/tbb/global_control.h>
#include <oneapi/tbb/parallel_for.h>
#include <oneapi/tbb/partitioner.h>
#include <oneapi/tbb/task_arena.h>

#include <cxxabi.h>

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <limits>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>

#include "mlark/executor/device_count.hpp"

// The thread library is not built with the thread sanitizer, so the hand-over
// of work between its threads is invisible to it; these annotations state it.
#if defined(__SANITIZE_THREAD__)
extern "C" void __tsan_acquire(void* addr);
extern "C" void __tsan_release(void* addr);
#define MW_HAPPENS_BEFORE(addr) __tsan_release(addr)
#define MW_HAPPENS_AFTER(addr) __tsan_acquire(addr)
#else
#define MW_HAPPENS_BEFORE(addr) ((void)(addr))
#define MW_HAPPENS_AFTER(addr) ((void)(addr))
#endif

namespace mw {

namespace {

// The pool whose work the current thread is running, if any.
thread_local const CpuPool* current_pool = nullptr;

// The run that jobs submitted on this thread belong to, if any.
thread_local std::shared_ptr<detail::RunGate> current_run_gate;

// Marks the current thread as running work of `pool` for a scope.
class PoolScope {
public:
    explicit PoolScope(const CpuPool* pool) : saved_(current_pool) { current_pool = pool; }
    ~PoolScope() { current_pool = saved_; }
    PoolScope(const PoolScope&) = delete;
    PoolScope& operator=(const PoolScope&) = delete;

private:
    const CpuPool* saved_;
};

// Orders everything a submitter did before enqueueing before the job's start.
char job_hand_over;

}  // namespace

namespace detail {

bool RunGate::begin() {
    int expected = kWaiting;
    if (state_.compare_exchange_strong(expected, kBegun)) return true;
    return expected == kBegun;
}

bool RunGate::withdraw() {
    int expected = kWaiting;
    if (state_.compare_exchange_strong(expected, kWithdrawn)) return true;
    return expected == kWithdrawn;
}

RunScope::RunScope(std::shared_ptr<RunGate> gate) : saved_(std::move(current_run_gate)) {
    current_run_gate = std::move(gate);
}

RunScope::~RunScope() { current_run_gate = std::move(saved_); }

}  // namespace detail

// A CPU pool: an arena whose slots all belong to pool workers (none reserved
// for the submitting thread, which only enqueues and waits), with a count of
// jobs still in flight so that the pool can be drained before it is replaced.
class CpuPool {
public:
    explicit CpuPool(size_t n)
        : n_(n),
          // The library's global worker limit counts the main thread too.
          limit_(tbb::global_control::max_allowed_parallelism, std::max<size_t>(n + 1, 2)),
          arena_(static_cast<int>(n), 0) {
        arena_.initialize();
    }

    ~CpuPool() { wait_for_all(); }

    int worker_index() const {
        // A one-worker arena may seat its worker in a slot other than 0.
        if (n_ == 1) return 0;
        const int idx = tbb::this_task_arena::current_thread_index();
        return idx < 0 ? -1 : idx;
    }

    size_t size() const { return n_; }

    std::future<void> submit(std::function<void()> job, std::shared_ptr<detail::RunGate> gate) {
        struct Pending {
            std::function<void()> job;
            std::shared_ptr<detail::RunGate> gate;
            std::promise<void> promise;
        };
        auto pending = std::make_shared<Pending>();
        pending->job = std::move(job);
        pending->gate = std::move(gate);
        std::future<void> future = pending->promise.get_future();
        {
            std::lock_guard<std::mutex> lock(mutex_);
            ++pending_;
        }
        MW_HAPPENS_BEFORE(&job_hand_over);
        arena_.enqueue([this, pending] { run(*pending); });
        return future;
    }

    bool wait_idle_for(std::chrono::milliseconds timeout) {
        std::unique_lock<std::mutex> lock(mutex_);
        return idle_.wait_for(lock, timeout, [this] { return pending_ == 0; });
    }

    bool idle() {
        std::lock_guard<std::mutex> lock(mutex_);
        return pending_ == 0;
    }

    void wait_for_all() {
        std::unique_lock<std::mutex> lock(mutex_);
        idle_.wait(lock, [this] { return pending_ == 0; });
    }

private:
    template <class Pending>
    void run(Pending& pending) {
        MW_HAPPENS_AFTER(&job_hand_over);
        // Counts the job out even when the thread is being cancelled, so that
        // the pool can still be drained.
        struct Finish {
            CpuPool& pool;
            Pending& pending;
            ~Finish() {
                // Release the job's captures before the pool may be destroyed.
                pending.job = nullptr;
                std::lock_guard<std::mutex> lock(pool.mutex_);
                if (--pool.pending_ == 0) pool.idle_.notify_all();
            }
        } finish{*this, pending};
        PoolScope scope(this);
        try {
            // A withdrawn run's jobs end here without running.
            if (!pending.gate || pending.gate->begin()) pending.job();
            pending.promise.set_value();
        } catch (abi::__forced_unwind&) {
            throw;
        } catch (...) {
            pending.promise.set_exception(std::current_exception());
        }
    }

    size_t n_;
    tbb::global_control limit_;
    tbb::task_arena arena_;
    std::mutex mutex_;
    std::condition_variable idle_;
    size_t pending_ = 0;
};

size_t Executor::max_cpu_workers() {
    const size_t hardware = std::max<size_t>(std::thread::hardware_concurrency(), 1);
    return std::min(64 * hardware, max_cpu_worker_cap);
}

void Executor::check_cpu_workers(size_t n) {
    if (n == 0) throw std::runtime_error("A CPU pool needs at least one worker (got 0).");
    const size_t bound = max_cpu_workers();
    if (n > bound) {
        throw std::runtime_error("A CPU pool can have at most " + std::to_string(bound) + " workers (got " +
                                 std::to_string(n) + ").");
    }
}

Executor::Executor(size_t n_cpu_workers, size_t n_gpu_workers) {
    check_cpu_workers(n_cpu_workers);
    owned_cpu_pool_ = std::make_unique<CpuPool>(n_cpu_workers);
    cpu_pool_ = owned_cpu_pool_.get();
    if (n_gpu_workers > 0) gpu_pool_ = std::make_shared<GpuPool>(n_gpu_workers);
}

Executor::~Executor() {
    gpu_pool_.reset();
    owned_cpu_pool_.reset();
}

std::future<void> Executor::submit(std::function<void()> job) {
    if (on_cpu_worker()) {
        throw std::runtime_error("A CPU pool worker cannot submit work to the pool: it could wait for itself.");
    }
    std::lock_guard<std::mutex> lock(cpu_pool_mutex_);
    if (cpu_pool_ == nullptr) throw std::runtime_error("There is no CPU pool: rebuilding it failed.");
    return cpu_pool_->submit(std::move(job), current_run_gate);
}

size_t Executor::cpu_workers() const {
    std::lock_guard<std::mutex> lock(cpu_pool_mutex_);
    return cpu_pool_ ? cpu_pool_->size() : 0;
}

void Executor::wait_for_all() {
    std::lock_guard<std::timed_mutex> resize(resize_mutex_);
    CpuPool* pool;
    {
        std::lock_guard<std::mutex> lock(cpu_pool_mutex_);
        pool = cpu_pool_;
    }
    if (pool != nullptr) pool->wait_for_all();
}

void Executor::limit_cpus(size_t n) {
    while (!try_limit_cpus(n, std::chrono::hours(1))) {
    }
}

bool Executor::try_limit_cpus(size_t n, std::chrono::milliseconds wait) {
    {
        std::lock_guard<std::mutex> lock(cpu_pool_mutex_);
        if (!owned_cpu_pool_ && cpu_pool_ != nullptr) {
            throw std::runtime_error("Unable to set worker count on external pool.");
        }
    }
    check_cpu_workers(n);
    if (on_cpu_worker()) {
        throw std::runtime_error("limit_cpus cannot run on a CPU pool worker: it would wait for its own work.");
    }
    const auto deadline = std::chrono::steady_clock::now() + wait;
    std::unique_lock<std::timed_mutex> resize(resize_mutex_, std::defer_lock);
    if (!resize.try_lock_until(deadline)) return false;
    // Only this call replaces pools now, so the one waited on stays alive.
    CpuPool* pool;
    {
        std::lock_guard<std::mutex> lock(cpu_pool_mutex_);
        pool = cpu_pool_;
    }
    if (pool != nullptr) {
        using std::chrono::milliseconds;
        const auto left = std::chrono::duration_cast<milliseconds>(deadline - std::chrono::steady_clock::now());
        if (!pool->wait_idle_for(std::max(left, milliseconds(0)))) return false;
    }
    std::lock_guard<std::mutex> lock(cpu_pool_mutex_);
    // Work submitted since the drain keeps the pool: try again later.
    if (cpu_pool_ != nullptr && !cpu_pool_->idle()) return false;
    replace_cpu_pool_locked(n);
    return true;
}

// The old pool goes first: while two pools coexist the library caps the workers
// at the smaller limit and would starve the new arena for good. The old pool is
// idle, so destroying it does not wait for work.
void Executor::replace_cpu_pool_locked(size_t n) {
    const size_t previous = cpu_pool_ != nullptr ? cpu_pool_->size() : 0;
    cpu_pool_ = nullptr;
    owned_cpu_pool_.reset();
    try {
        owned_cpu_pool_ = std::make_unique<CpuPool>(n);
    } catch (const std::exception&) {
        // The previous size worked; later work still finds a pool.
        if (previous != 0) {
            try {
                owned_cpu_pool_ = std::make_unique<CpuPool>(previous);
            } catch (const std::exception&) {
            }
        }
        cpu_pool_ = owned_cpu_pool_.get();
        throw;
    }
    cpu_pool_ = owned_cpu_pool_.get();
}

std::shared_ptr<GpuPool> Executor::gpu() const { return gpu_pool_; }

void Executor::limit_gpus(size_t n) {
    const size_t devices = cuda_device_count();
    if (n > devices) {
        throw std::runtime_error("Requested more CUDA workers than there are GPUs. (requested " + std::to_string(n) +
                                 " workers but there are only " + std::to_string(cuda_device_count()) +
                                 " available");
    }
    if (n == 0) throw std::runtime_error("A GPU pool needs at least one worker (got 0).");
    if (gpu_pool_) gpu_pool_->wait_for_all();
    // Tasks that still hold the old pool keep it alive until they finish.
    gpu_pool_ = std::make_shared<GpuPool>(n);
}

// ---------------------------------------------------------------------------

struct GpuPool::Worker {
    std::mutex mutex;
    std::condition_variable wake;
    std::condition_variable idle;
    std::deque<std::function<void()>> queue;
    bool busy = false;
    bool stopping = false;
    std::thread thread;

    Worker() : thread([this] { loop(); }) {}

    ~Worker() {
        {
            std::lock_guard<std::mutex> lock(mutex);
            stopping = true;
        }
        wake.notify_all();
        thread.join();
    }

    void loop() {
        std::unique_lock<std::mutex> lock(mutex);
        for (;;) {
            wake.wait(lock, [this] { return stopping || !queue.empty(); });
            if (queue.empty()) return;
            auto job = std::move(queue.front());
            queue.pop_front();
            busy = true;
            lock.unlock();
            job();
            job = nullptr;
            lock.lock();
            busy = false;
            if (queue.empty()) idle.notify_all();
        }
    }
};

GpuPool::GpuPool(size_t n_workers) {
    for (size_t i = 0; i < n_workers; ++i) workers_.push_back(std::make_unique<Worker>());
}

GpuPool::~GpuPool() {
    wait_for_all();
    workers_.clear();
}

size_t GpuPool::size() const { return workers_.size(); }

std::future<void> GpuPool::submit(size_t worker, std::function<void()> job) {
    auto promise = std::make_shared<std::promise<void>>();
    std::future<void> future = promise->get_future();
    Worker& w = *workers_.at(worker % workers_.size());
    {
        std::lock_guard<std::mutex> lock(w.mutex);
        w.queue.emplace_back([promise, job = std::move(job)]() {
            try {
                job();
                promise->set_value();
            } catch (...) {
                promise->set_exception(std::current_exception());
            }
        });
    }
    w.wake.notify_one();
    return future;
}

void GpuPool::wait_for_all() {
    for (auto& w : workers_) {
        std::unique_lock<std::mutex> lock(w->mutex);
        w->idle.wait(lock, [&] { return w->queue.empty() && !w->busy; });
    }
}

// ---------------------------------------------------------------------------

// Never destroyed: at process exit a job may still be blocked for good (a task
// held by a thread that the interpreter abandoned at exit), and destroying the
// pool would wait for it and hang the exit.
Executor& default_executor() {
    static Executor* executor = new Executor(
        [] {
            (void)cuda_device_count();
            const size_t n = std::thread::hardware_concurrency();
            if (n == 0) throw std::runtime_error("The platform reports 0 hardware threads.");
            return n;
        }(),
        cuda_device_count());
    return *executor;
}

// Chunks may run on any worker of the caller's arena; each marks its thread as
// working for the caller's pool while it runs.
template <class Chunk>
static void run_chunks(size_t chunks, size_t grain, const Chunk& chunk) {
    const CpuPool* pool = current_pool;
    const void* const hand_over = &chunk;
    MW_HAPPENS_BEFORE(const_cast<void*>(hand_over));
    const auto body = [&](const tbb::blocked_range<size_t>& r) {
        MW_HAPPENS_AFTER(const_cast<void*>(hand_over));
        PoolScope scope(pool);
        chunk(r.begin(), r.end());
        MW_HAPPENS_BEFORE(const_cast<void*>(hand_over));
    };
    if (grain == 0) {
        tbb::parallel_for(tbb::blocked_range<size_t>(0, chunks), body, tbb::auto_partitioner());
    } else {
        tbb::parallel_for(tbb::blocked_range<size_t>(0, chunks, grain), body, tbb::simple_partitioner());
    }
    MW_HAPPENS_AFTER(const_cast<void*>(hand_over));
}

void parallel_for(size_t n, const std::function<void(size_t, size_t)>& body) {
    if (n == 0) return;
    run_chunks(n, 0, body);
}

void parallel_for_each(size_t n, size_t grain, const std::function<void(size_t, size_t)>& body) {
    if (n == 0) return;
    if (grain == 0) grain = 1;
    const size_t chunks = (n + grain - 1) / grain;
    run_chunks(chunks, 1, [&](size_t first, size_t last) {
        for (size_t c = first; c != last; ++c) {
            const size_t begin = c * grain;
            body(begin, std::min(n, begin + grain));
        }
    });
}

int current_worker_index() { return current_pool ? current_pool->worker_index() : -1; }

bool on_cpu_worker() { return current_pool != nullptr; }

namespace detail {

std::vector<std::pair<size_t, size_t>> block_boundaries(size_t block_size, size_t n) {
    std::vector<std::pair<size_t, size_t>> blocks;
    if (n == 0) return blocks;
    size_t i = 0;
    for (;;) {
        if (!blocks.empty() && blocks.back().second == n - 1) return blocks;
        blocks.emplace_back(i, std::min(i + block_size - 1, n));
        if (blocks.back().second >= n) {
            blocks.back().second = n - 1;
            return blocks;
        }
        i += block_size;
    }
}

}  // namespace detail
}  // namespace mw
