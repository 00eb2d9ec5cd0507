#include "mlark/executor/executor.hpp"

#include <cxxabi.h>

#include <algorithm>
#include <condition_variable>
#include <cstdlib>
#include <deque>
#include <limits>
#include <mutex>
#include <map>
#include <stdexcept>
#include <string>
#include <thread>

#include "arena.hpp"
#include "mlark/executor/device_count.hpp"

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

// A CPU pool: an arena of n workers, with the numbers of the jobs still in
// flight, so that a resize can wait for the jobs submitted before it.
class CpuPool {
public:
    explicit CpuPool(size_t n) : n_(n), arena_(n) {}

    ~CpuPool() { wait_for_all(); }

    int worker_index() const {
        // A one-worker arena may seat its worker in a slot other than 0.
        return n_ == 1 ? 0 : detail::arena_slot();
    }

    size_t size() const { return n_; }

    std::future<void> submit(std::function<void()> job, std::shared_ptr<detail::RunGate> gate, uint64_t number) {
        auto pending = std::make_shared<Pending>();
        pending->job = std::move(job);
        pending->gate = gate;
        pending->number = number;
        std::future<void> future = pending->promise.get_future();
        {
            std::lock_guard<std::mutex> lock(mutex_);
            in_flight_.emplace(number, std::move(gate));
        }
        arena_.enqueue([this, pending] { run(*pending); });
        return future;
    }

    // Waits at most `timeout` until no job numbered `marked` or lower is in flight.
    bool wait_for_jobs_until(uint64_t marked, std::chrono::milliseconds timeout) {
        std::unique_lock<std::mutex> lock(mutex_);
        return changed_.wait_for(lock, timeout,
                                 [&] { return in_flight_.empty() || in_flight_.begin()->first > marked; });
    }

    // Waits until deadline for the jobs of runs asked to stop that have
    // begun; those not begun are withdrawn. True when none is left.
    bool wait_for_stopped_runs_until(std::chrono::steady_clock::time_point deadline) {
        std::unique_lock<std::mutex> lock(mutex_);
        return changed_.wait_until(lock, deadline, [this] {
            return std::none_of(in_flight_.begin(), in_flight_.end(), [](const auto& job) {
                const std::shared_ptr<detail::RunGate>& gate = job.second;
                return gate && gate->stopping() && !gate->withdraw();
            });
        });
    }

    bool idle() {
        std::lock_guard<std::mutex> lock(mutex_);
        return in_flight_.empty();
    }

    void wait_for_all() {
        std::unique_lock<std::mutex> lock(mutex_);
        changed_.wait(lock, [this] { return in_flight_.empty(); });
    }

private:
    struct Pending {
        std::function<void()> job;
        std::shared_ptr<detail::RunGate> gate;
        std::promise<void> promise;
        uint64_t number = 0;
    };

    void run(Pending& pending) {
        // Counts the job out even when the thread is being cancelled, so that
        // the pool can still be drained.
        struct Finish {
            CpuPool& pool;
            Pending& pending;
            ~Finish() {
                // Release the job's captures before the pool may be destroyed.
                pending.job = nullptr;
                std::lock_guard<std::mutex> lock(pool.mutex_);
                pool.in_flight_.erase(pending.number);
                pool.changed_.notify_all();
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
    detail::Arena arena_;
    std::mutex mutex_;
    std::condition_variable changed_;
    // The jobs in flight by number, each with the run it belongs to (if any).
    std::map<uint64_t, std::shared_ptr<detail::RunGate>> in_flight_;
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
    worker_limit_ = std::make_unique<detail::WorkerLimit>(max_cpu_workers());
    owned_cpu_pool_ = std::make_shared<CpuPool>(n_cpu_workers);
    cpu_pool_ = owned_cpu_pool_.get();
    if (n_gpu_workers > 0) gpu_pool_ = std::make_shared<GpuPool>(n_gpu_workers);
}

Executor::~Executor() {
    gpu_pool_.reset();
    owned_cpu_pool_.reset();
    retired_cpu_pools_.clear();
}

std::future<void> Executor::submit(std::function<void()> job) {
    if (on_cpu_worker()) {
        throw std::runtime_error("A CPU pool worker cannot submit work to the pool: it could wait for itself.");
    }
    std::lock_guard<std::mutex> lock(cpu_pool_mutex_);
    destroy_idle_retired_locked();
    if (cpu_pool_ == nullptr) throw std::runtime_error("There is no CPU pool: rebuilding it failed.");
    return cpu_pool_->submit(std::move(job), current_run_gate, ++jobs_submitted_);
}

size_t Executor::cpu_workers() const {
    std::lock_guard<std::mutex> lock(cpu_pool_mutex_);
    return cpu_pool_ ? cpu_pool_->size() : 0;
}

uint64_t Executor::submitted() const {
    std::lock_guard<std::mutex> lock(cpu_pool_mutex_);
    return jobs_submitted_;
}

bool Executor::enter_resize(std::chrono::steady_clock::time_point deadline) {
    std::unique_lock<std::mutex> lock(resize_mutex_);
    if (!resize_done_.wait_until(lock, deadline, [this] { return !resizing_; })) return false;
    resizing_ = true;
    return true;
}

void Executor::leave_resize() {
    {
        std::lock_guard<std::mutex> lock(resize_mutex_);
        resizing_ = false;
    }
    resize_done_.notify_all();
}

std::vector<std::shared_ptr<CpuPool>> Executor::pools() const {
    std::lock_guard<std::mutex> lock(cpu_pool_mutex_);
    std::vector<std::shared_ptr<CpuPool>> all = retired_cpu_pools_;
    if (owned_cpu_pool_) all.insert(all.begin(), owned_cpu_pool_);
    return all;
}

void Executor::wait_for_all() {
    // No pool is replaced while this call holds the resize.
    enter_resize(std::chrono::steady_clock::time_point::max());
    for (auto& pool : pools()) pool->wait_for_all();
    leave_resize();
}

bool Executor::wait_for_stopped_runs(std::chrono::steady_clock::time_point deadline) {
    // No resize is waited for (one may wait for hours): should one replace a
    // pool meanwhile, the reference keeps it alive.
    bool done = true;
    for (auto& pool : pools()) done = pool->wait_for_stopped_runs_until(deadline) && done;
    return done;
}

void Executor::limit_cpus(size_t n) {
    const uint64_t marked = submitted();
    while (!try_limit_cpus(n, std::chrono::hours(1), marked)) {
    }
}

bool Executor::try_limit_cpus(size_t n, std::chrono::milliseconds wait, uint64_t marked) {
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
    if (!enter_resize(deadline)) return false;
    // Only this call replaces pools until it leaves, so the one waited on stays alive.
    struct Leave {
        Executor& executor;
        ~Leave() { executor.leave_resize(); }
    } leave{*this};
    CpuPool* pool;
    {
        std::lock_guard<std::mutex> lock(cpu_pool_mutex_);
        pool = cpu_pool_;
    }
    if (pool != nullptr) {
        using std::chrono::milliseconds;
        const auto left = std::chrono::duration_cast<milliseconds>(deadline - std::chrono::steady_clock::now());
        if (!pool->wait_for_jobs_until(marked, std::max(left, milliseconds(0)))) return false;
    }
    std::lock_guard<std::mutex> lock(cpu_pool_mutex_);
    replace_cpu_pool_locked(n);
    return true;
}

// An idle old pool goes at once. A busy one (with work submitted after the
// resize began) finishes that work while the new pool takes everything
// submitted from now on, and is destroyed once idle: destroying it now would
// wait for its work.
void Executor::replace_cpu_pool_locked(size_t n) {
    destroy_idle_retired_locked();
    const size_t previous = cpu_pool_ != nullptr ? cpu_pool_->size() : 0;
    std::shared_ptr<CpuPool> old = std::move(owned_cpu_pool_);
    cpu_pool_ = nullptr;
    if (old && old->idle()) old.reset();
    try {
        owned_cpu_pool_ = std::make_shared<CpuPool>(n);
    } catch (const std::exception&) {
        // A working pool stays current: the old one if it is still there, else
        // one of its size.
        if (old) {
            owned_cpu_pool_ = std::move(old);
        } else if (previous != 0) {
            try {
                owned_cpu_pool_ = std::make_shared<CpuPool>(previous);
            } catch (const std::exception&) {
            }
        }
        cpu_pool_ = owned_cpu_pool_.get();
        throw;
    }
    cpu_pool_ = owned_cpu_pool_.get();
    if (old) retired_cpu_pools_.push_back(std::move(old));
}

void Executor::destroy_idle_retired_locked() {
    std::erase_if(retired_cpu_pools_, [](const std::shared_ptr<CpuPool>& pool) { return pool->idle(); });
}

std::shared_ptr<GpuPool> Executor::gpu() const { return gpu_pool_; }

void Executor::check_gpu_workers(size_t n) {
    const size_t devices = cuda_device_count();
    if (n > devices) {
        throw std::runtime_error("Requested more CUDA workers than there are GPUs. (requested " + std::to_string(n) +
                                 " workers but there are only " + std::to_string(cuda_device_count()) + " available");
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

namespace {

// How long the exit waits for the runs asked to stop: each ends within a unit
// of its work, but one starved of CPU (a busy machine) or one that checks the
// stop rarely (a GPU pipeline) may take longer, and the exit must not hang.
constexpr std::chrono::seconds stopped_runs_exit_wait{20};

// Registered once the executor (and with it the thread library's process-wide
// state) exists, so it runs before that state is torn down: a run that was
// asked to stop unwinds through the library's parallel loops, which would meet
// the library's teardown half done. Runs not asked to stop are not waited for:
// they may go on for hours.
void wait_for_stopped_runs_at_exit() {
    default_executor().wait_for_stopped_runs(std::chrono::steady_clock::now() + stopped_runs_exit_wait);
}

}  // namespace

// Never destroyed: at process exit a job may still be blocked for good (a task
// held by a thread that the interpreter abandoned at exit), and destroying the
// pool would wait for it and hang the exit.
Executor& default_executor() {
    static Executor* executor = [] {
        auto* made = new Executor(
            [] {
                (void)cuda_device_count();
                const size_t n = std::thread::hardware_concurrency();
                if (n == 0) throw std::runtime_error("The platform reports 0 hardware threads.");
                return n;
            }(),
            cuda_device_count());
        std::atexit(wait_for_stopped_runs_at_exit);
        return made;
    }();
    return *executor;
}

namespace {

// Chunks may run on any worker of the caller's arena; each marks its thread as
// working for the caller's pool while it runs.
void run_chunks(size_t chunks, size_t grain, const std::function<void(size_t, size_t)>& chunk) {
    const CpuPool* pool = current_pool;
    detail::arena_for(chunks, grain, [&](size_t first, size_t last) {
        PoolScope scope(pool);
        chunk(first, last);
    });
}

}  // namespace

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
