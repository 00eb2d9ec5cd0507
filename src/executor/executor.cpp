#include "mlark/executor/executor.hpp"

#include <oneapi/tbb/blocked_range.h>
#include <oneapi/tbb/global_control.h>
#include <oneapi/tbb/parallel_for.h>
#include <oneapi/tbb/partitioner.h>
#include <oneapi/tbb/task_arena.h>

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <limits>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>

#include "mlark/executor/device_count.hpp"

namespace mw {

namespace {

// The pool whose work the current thread is running, if any.
thread_local const CpuPool* current_pool = nullptr;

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

}  // namespace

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

    std::future<void> submit(std::function<void()> job) {
        struct Pending {
            std::function<void()> job;
            std::promise<void> promise;
        };
        auto pending = std::make_shared<Pending>();
        pending->job = std::move(job);
        std::future<void> future = pending->promise.get_future();
        {
            std::lock_guard<std::mutex> lock(mutex_);
            ++pending_;
        }
        arena_.enqueue([this, pending] {
            PoolScope scope(this);
            try {
                pending->job();
                pending->promise.set_value();
            } catch (...) {
                pending->promise.set_exception(std::current_exception());
            }
            // Release the job's captures before the pool may be destroyed.
            pending->job = nullptr;
            std::lock_guard<std::mutex> lock(mutex_);
            if (--pending_ == 0) idle_.notify_all();
        });
        return future;
    }

    void wait_for_all() {
        std::unique_lock<std::mutex> lock(mutex_);
        idle_.wait(lock, [this] { return pending_ == 0; });
    }

private:
    size_t n_;
    tbb::global_control limit_;
    tbb::task_arena arena_;
    std::mutex mutex_;
    std::condition_variable idle_;
    size_t pending_ = 0;
};

void Executor::check_cpu_workers(size_t n) {
    if (n == 0) throw std::runtime_error("A CPU pool needs at least one worker (got 0).");
    if (n > static_cast<size_t>(std::numeric_limits<int>::max() - 1)) {
        throw std::runtime_error("Requested CPU worker count " + std::to_string(n) + " is too large.");
    }
}

namespace {

std::unique_ptr<CpuPool> make_cpu_pool(size_t n) {
    Executor::check_cpu_workers(n);
    return std::make_unique<CpuPool>(n);
}

}  // namespace

Executor::Executor(size_t n_cpu_workers, size_t n_gpu_workers)
    : owned_cpu_pool_(make_cpu_pool(n_cpu_workers)), cpu_pool_(owned_cpu_pool_.get()) {
    if (n_gpu_workers > 0) gpu_pool_ = std::make_shared<GpuPool>(n_gpu_workers);
}

Executor::~Executor() {
    gpu_pool_.reset();
    owned_cpu_pool_.reset();
}

std::future<void> Executor::submit(std::function<void()> job) { return cpu_pool_->submit(std::move(job)); }

size_t Executor::cpu_workers() const { return cpu_pool_->size(); }

void Executor::wait_for_all() { cpu_pool_->wait_for_all(); }

void Executor::limit_cpus(size_t n) {
    if (!owned_cpu_pool_) throw std::runtime_error("Unable to set worker count on external pool.");
    check_cpu_workers(n);
    // The old pool goes first: while two pools coexist the library caps the
    // workers at the smaller limit and would starve the new arena for good.
    cpu_pool_ = nullptr;
    owned_cpu_pool_.reset();
    owned_cpu_pool_ = std::make_unique<CpuPool>(n);
    cpu_pool_ = owned_cpu_pool_.get();
}

std::shared_ptr<GpuPool> Executor::gpu() const { return gpu_pool_; }

void Executor::check_gpu_workers(size_t n) {
    const size_t devices = cuda_device_count();
    if (n > devices) {
        throw std::runtime_error("Requested more CUDA workers than there are GPUs. (requested " + std::to_string(n) +
                                 " workers but there are only " + std::to_string(cuda_device_count()) +
                                 " available");
    }
    if (n == 0) throw std::runtime_error("A GPU pool needs at least one worker (got 0).");
}

void Executor::limit_gpus(size_t n) {
    check_gpu_workers(n);
    if (gpu_pool_) gpu_pool_->wait_for_all();
    // Tasks that still hold the old pool keep it alive until they finish.
    gpu_pool_ = std::make_shared<GpuPool>(n);
}

// ---------------------------------------------------------------------------

namespace {

// Which GPU pool worker the current thread is, if any.
struct GpuWorkerIdentity {
    const GpuPool* pool = nullptr;
    int index = -1;
};
thread_local GpuWorkerIdentity current_gpu_worker;

}  // namespace

struct GpuPool::Worker {
    // Shared with the thread, so a worker that must let its thread go (the
    // pool destroyed from one of its own jobs) leaves it valid state to finish on.
    struct State {
        std::mutex mutex;
        std::condition_variable wake;
        std::condition_variable idle;
        std::deque<std::function<void()>> queue;
        bool busy = false;
        bool stopping = false;
    };
    std::shared_ptr<State> state = std::make_shared<State>();
    std::thread thread;

    Worker(const GpuPool* pool, int index)
        : thread([st = state, pool, index] {
              current_gpu_worker = {pool, index};
              loop(*st);
          }) {}

    ~Worker() {
        {
            std::lock_guard<std::mutex> lock(state->mutex);
            state->stopping = true;
        }
        state->wake.notify_all();
        // A thread never joins itself: it finishes its queue on its own.
        if (thread.get_id() == std::this_thread::get_id()) {
            thread.detach();
        } else {
            thread.join();
        }
    }

    static void loop(State& st) {
        std::unique_lock<std::mutex> lock(st.mutex);
        for (;;) {
            st.wake.wait(lock, [&st] { return st.stopping || !st.queue.empty(); });
            if (st.queue.empty()) return;
            auto job = std::move(st.queue.front());
            st.queue.pop_front();
            st.busy = true;
            lock.unlock();
            job();
            job = nullptr;
            lock.lock();
            st.busy = false;
            if (st.queue.empty()) st.idle.notify_all();
        }
    }

    void wait_idle() {
        std::unique_lock<std::mutex> lock(state->mutex);
        state->idle.wait(lock, [this] { return state->queue.empty() && !state->busy; });
    }
};

GpuPool::GpuPool(size_t n_workers) {
    for (size_t i = 0; i < n_workers; ++i) workers_.push_back(std::make_unique<Worker>(this, static_cast<int>(i)));
}

GpuPool::~GpuPool() {
    wait_for_all();
    workers_.clear();
}

size_t GpuPool::size() const { return workers_.size(); }

std::future<void> GpuPool::submit(size_t worker, std::function<void()> job) {
    auto promise = std::make_shared<std::promise<void>>();
    std::future<void> future = promise->get_future();
    // The state, not the worker: a job may release the pool before this returns.
    const std::shared_ptr<Worker::State> state = workers_.at(worker % workers_.size())->state;
    {
        std::lock_guard<std::mutex> lock(state->mutex);
        state->queue.emplace_back([promise, job = std::move(job)]() {
            try {
                job();
                promise->set_value();
            } catch (...) {
                promise->set_exception(std::current_exception());
            }
        });
    }
    state->wake.notify_one();
    return future;
}

void GpuPool::wait_for_all() {
    const int self = this_worker_id();
    for (size_t i = 0; i < workers_.size(); ++i) {
        // A worker waiting for itself would wait for good.
        if (static_cast<int>(i) != self) workers_[i]->wait_idle();
    }
}

int GpuPool::this_worker_id() const { return current_gpu_worker.pool == this ? current_gpu_worker.index : -1; }

// ---------------------------------------------------------------------------

Executor& default_executor() {
    static Executor executor(
        [] {
            (void)cuda_device_count();
            const size_t n = std::thread::hardware_concurrency();
            if (n == 0) throw std::runtime_error("The platform reports 0 hardware threads.");
            return n;
        }(),
        cuda_device_count());
    return executor;
}

// Chunks may run on any worker of the caller's arena; each marks its thread as
// working for the caller's pool while it runs.
void parallel_for(size_t n, const std::function<void(size_t, size_t)>& body) {
    if (n == 0) return;
    const CpuPool* pool = current_pool;
    tbb::parallel_for(
        tbb::blocked_range<size_t>(0, n),
        [&](const tbb::blocked_range<size_t>& r) {
            PoolScope scope(pool);
            body(r.begin(), r.end());
        },
        tbb::auto_partitioner());
}

void parallel_for_each(size_t n, size_t grain, const std::function<void(size_t, size_t)>& body) {
    if (n == 0) return;
    if (grain == 0) grain = 1;
    const size_t chunks = (n + grain - 1) / grain;
    const CpuPool* pool = current_pool;
    tbb::parallel_for(
        tbb::blocked_range<size_t>(0, chunks, 1),
        [&](const tbb::blocked_range<size_t>& r) {
            PoolScope scope(pool);
            for (size_t c = r.begin(); c != r.end(); ++c) {
                const size_t begin = c * grain;
                body(begin, std::min(n, begin + grain));
            }
        },
        tbb::simple_partitioner());
}

int current_worker_index() { return current_pool ? current_pool->worker_index() : -1; }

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
