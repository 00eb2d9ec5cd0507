#include "mlark/executor/executor.hpp"

#include <cxxabi.h>
#include <pthread.h>

#include <algorithm>
#include <condition_variable>
#include <cstdlib>
#include <limits>
#include <mutex>
#include <map>
#include <stdexcept>
#include <string>
#include <thread>

#include "arena.hpp"
#include "serial_thread.hpp"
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

namespace {
std::atomic<uint64_t> forks_since_load{0};
void note_fork_in_child() { forks_since_load.fetch_add(1); }
}  // namespace

uint64_t fork_generation() { return forks_since_load.load(std::memory_order_relaxed); }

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

void RunGate::set_stopper(std::function<void()> stopper) {
    std::lock_guard<std::mutex> lock(stopper_mutex_);
    stopper_ = std::move(stopper);
}

void RunGate::clear_stopper() {
    std::lock_guard<std::mutex> lock(stopper_mutex_);
    stopper_ = nullptr;
}

void RunGate::stop_for_exit(const std::string& why) {
    std::lock_guard<std::mutex> lock(stopper_mutex_);
    if (stopped_for_exit_.load()) return;
    exit_message_ = why;
    stopped_for_exit_.store(true);
    // A run not yet begun needs no stop: none of its jobs will run.
    if (withdraw()) return;
    if (stopper_) stopper_();
}

std::string RunGate::exit_message() const {
    std::lock_guard<std::mutex> lock(stopper_mutex_);
    return exit_message_;
}

RunScope::RunScope(std::shared_ptr<RunGate> gate) : saved_(std::move(current_run_gate)) {
    current_run_gate = std::move(gate);
}

RunScope::~RunScope() { current_run_gate = std::move(saved_); }

namespace {
std::shared_ptr<RunGate> gate_setting(std::atomic<bool>& stop) {
    auto gate = std::make_shared<RunGate>();
    gate->set_stopper([&stop] { stop.store(true); });
    return gate;
}
}  // namespace

BlockingRun::BlockingRun(std::atomic<bool>& stop) : gate_(gate_setting(stop)), scope_(gate_) {}

BlockingRun::~BlockingRun() { gate_->clear_stopper(); }

void BlockingRun::throw_if_stopped_for_exit() const {
    if (gate_->stopped_for_exit()) throw std::runtime_error(gate_->exit_message());
}

}  // namespace detail

// A CPU pool: an arena of n workers, with the numbers of the jobs still in
// flight, so that a resize can wait for the jobs submitted before it.
class CpuPool {
public:
    // Where the thread library cannot be used, the arena is one thread.
    explicit CpuPool(size_t n) : requested_(n), n_(workers_for(n)), arena_(n) {}

    static size_t workers_for(size_t n) { return detail::thread_library_usable() ? n : 1; }

    ~CpuPool() { wait_for_all(); }

    int worker_index() const {
        // A one-worker arena may seat its worker in a slot other than 0.
        return n_ == 1 ? 0 : detail::arena_slot();
    }

    size_t size() const { return n_; }
    // The worker count asked for, which a pool made anew after a fork keeps.
    size_t requested() const { return requested_; }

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

    // The runs of the jobs in flight.
    std::vector<std::shared_ptr<detail::RunGate>> gates_in_flight() {
        std::lock_guard<std::mutex> lock(mutex_);
        std::vector<std::shared_ptr<detail::RunGate>> gates;
        for (const auto& job : in_flight_) {
            if (job.second) gates.push_back(job.second);
        }
        return gates;
    }

    bool wait_idle_until(std::chrono::steady_clock::time_point deadline) {
        std::unique_lock<std::mutex> lock(mutex_);
        return changed_.wait_until(lock, deadline, [this] { return in_flight_.empty(); });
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
        std::exception_ptr error;
        {
            // Counts the job out even when the thread is being cancelled, so that
            // the pool can still be drained; and before its future is ready, so
            // that whoever has seen the future ready finds the pool without it
            // (a fork right after a call finds the pool idle).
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
            } catch (abi::__forced_unwind&) {
                throw;
            } catch (...) {
                error = std::current_exception();
            }
        }
        // The pool may be gone by now: only the job's own state is touched.
        if (error) {
            pending.promise.set_exception(error);
        } else {
            pending.promise.set_value();
        }
    }

    size_t requested_;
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
    refuse_if_shut_down_locked();
    destroy_idle_retired_locked();
    CpuPool* pool = current_pool_locked();
    if (pool == nullptr) throw std::runtime_error("There is no CPU pool: rebuilding it failed.");
    return pool->submit(std::move(job), current_run_gate, ++jobs_submitted_);
}

size_t Executor::cpu_workers() const {
    std::lock_guard<std::mutex> lock(cpu_pool_mutex_);
    if (cpu_pool_ != nullptr) return cpu_pool_->size();
    return pending_workers_ != 0 ? CpuPool::workers_for(pending_workers_) : 0;
}

void Executor::refuse_if_shut_down_locked() const {
    if (shut_down_) throw std::runtime_error(shut_down_message_);
}

CpuPool* Executor::current_pool_locked() {
    if (cpu_pool_ == nullptr && pending_workers_ != 0) make_pending_pool_locked();
    return cpu_pool_;
}

void Executor::make_pending_pool_locked() {
    if (!worker_limit_) worker_limit_ = std::make_unique<detail::WorkerLimit>(max_cpu_workers());
    owned_cpu_pool_ = std::make_shared<CpuPool>(pending_workers_);
    cpu_pool_ = owned_cpu_pool_.get();
    pending_workers_ = 0;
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

bool Executor::shut_down(std::chrono::steady_clock::time_point deadline, const std::string& message) {
    std::string why;
    {
        std::lock_guard<std::mutex> lock(cpu_pool_mutex_);
        if (!shut_down_) {
            shut_down_ = true;
            shut_down_message_ = message;
        }
        why = shut_down_message_;
    }
    // Every job submitted from now on is refused, so the jobs in flight are
    // all there will be, and no pool is replaced any more.
    const std::vector<std::shared_ptr<CpuPool>> all = pools();
    for (const auto& pool : all) {
        for (const auto& gate : pool->gates_in_flight()) gate->stop_for_exit(why);
    }
    bool done = true;
    for (const auto& pool : all) done = pool->wait_idle_until(deadline) && done;
    // A resize under way gives up at its next look at the flag.
    std::unique_lock<std::mutex> lock(resize_mutex_);
    return resize_done_.wait_until(lock, deadline, [this] { return !resizing_; }) && done;
}

void Executor::limit_cpus(size_t n) {
    const uint64_t marked = submitted();
    while (!try_limit_cpus(n, std::chrono::hours(1), marked)) {
    }
}

bool Executor::try_limit_cpus(size_t n, std::chrono::milliseconds wait, uint64_t marked) {
    {
        std::lock_guard<std::mutex> lock(cpu_pool_mutex_);
        refuse_if_shut_down_locked();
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
    // The exit may have begun while this call waited: the pools stay as they are.
    refuse_if_shut_down_locked();
    replace_cpu_pool_locked(n);
    return true;
}

// An idle old pool goes at once. A busy one (with work submitted after the
// resize began) finishes that work while the new pool takes everything
// submitted from now on, and is destroyed once idle: destroying it now would
// wait for its work.
void Executor::replace_cpu_pool_locked(size_t n) {
    destroy_idle_retired_locked();
    const size_t previous = cpu_pool_ != nullptr ? cpu_pool_->requested() : pending_workers_;
    pending_workers_ = 0;
    if (!worker_limit_) worker_limit_ = std::make_unique<detail::WorkerLimit>(max_cpu_workers());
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
    if (gpus_left_in_parent_) {
        throw std::runtime_error(
            "A process forked from one that used the GPUs cannot use them: a CUDA context does not cross a fork.");
    }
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
    Worker(const GpuPool* pool, int index) : thread([pool, index] { current_gpu_worker = {pool, index}; }) {}
    detail::SerialThread thread;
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
    workers_.at(worker % workers_.size())->thread.enqueue([promise, job = std::move(job)]() {
        try {
            job();
            promise->set_value();
        } catch (...) {
            promise->set_exception(std::current_exception());
        }
    });
    return future;
}

void GpuPool::wait_for_all() {
    const int self = this_worker_id();
    for (size_t i = 0; i < workers_.size(); ++i) {
        // A worker waiting for itself would wait for good.
        if (static_cast<int>(i) != self) workers_[i]->thread.wait_idle();
    }
}

int GpuPool::this_worker_id() const { return current_gpu_worker.pool == this ? current_gpu_worker.index : -1; }

// ---------------------------------------------------------------------------

// Fork handling -------------------------------------------------------------

namespace {

// What a child inherits that refers to its parent's threads: kept, never
// destroyed (destroying waits for those threads), and reachable, so that a
// leak checker does not count it.
struct Abandoned {
    std::vector<std::shared_ptr<CpuPool>> cpu_pools;
    std::vector<std::unique_ptr<detail::WorkerLimit>> worker_limits;
    std::vector<std::shared_ptr<GpuPool>> gpu_pools;
};

Abandoned& abandoned_in_forks() {
    static Abandoned* abandoned = new Abandoned;
    return *abandoned;
}

}  // namespace

void Executor::prepare_fork() {
    resize_mutex_.lock();
    cpu_pool_mutex_.lock();
    released_for_fork_ = false;
    if (resizing_ || shut_down_) return;
    for (const auto& pool : retired_cpu_pools_) {
        if (!pool->idle()) return;
    }
    if (owned_cpu_pool_ && !owned_cpu_pool_->idle()) return;
    // Nothing runs: let every worker go, so that neither process holds state
    // of threads that only the other has.
    if (cpu_pool_ != nullptr) pending_workers_ = cpu_pool_->requested();
    retired_cpu_pools_.clear();
    owned_cpu_pool_.reset();
    cpu_pool_ = nullptr;
    worker_limit_.reset();
    released_for_fork_ = detail::release_thread_library();
}

void Executor::after_fork(bool in_child) {
    if (in_child) {
        detail::note_fork_in_child();
        if (!released_for_fork_) {
            // The pools' workers and the thread library's exist in the parent
            // only, so what refers to them is abandoned, never destroyed (that
            // would wait for them), and the work of this process runs on a
            // thread of its own.
            detail::mark_thread_library_unusable();
            if (cpu_pool_ != nullptr) pending_workers_ = cpu_pool_->requested();
            Abandoned& abandoned = abandoned_in_forks();
            for (auto& pool : retired_cpu_pools_) abandoned.cpu_pools.push_back(std::move(pool));
            if (owned_cpu_pool_) abandoned.cpu_pools.push_back(std::move(owned_cpu_pool_));
            if (worker_limit_) abandoned.worker_limits.push_back(std::move(worker_limit_));
            retired_cpu_pools_.clear();
            cpu_pool_ = nullptr;
        }
        // Neither the GPU pool's threads nor a GPU context cross a fork: this
        // process computes on the CPU.
        if (gpu_pool_) {
            abandoned_in_forks().gpu_pools.push_back(std::move(gpu_pool_));
            gpus_left_in_parent_ = true;
        }
        resizing_ = false;
    }
    cpu_pool_mutex_.unlock();
    resize_mutex_.unlock();
}

namespace {

std::atomic<Executor*> the_default_executor{nullptr};
// Guards the making of the default executor against a shut-down meanwhile.
std::mutex default_executor_mutex;
// The message of a shut-down asked for before the default executor was made.
std::string shut_down_before_made;

}  // namespace

void fork_prepare() {
    if (Executor* executor = the_default_executor.load()) executor->prepare_fork();
}

void fork_parent() {
    if (Executor* executor = the_default_executor.load()) executor->after_fork(false);
}

void fork_child() {
    if (Executor* executor = the_default_executor.load()) {
        executor->after_fork(true);
    } else {
        detail::note_fork_in_child();
    }
}

bool shut_down_default_executor(std::chrono::steady_clock::time_point deadline, const std::string& message) {
    Executor* made = nullptr;
    {
        std::lock_guard<std::mutex> lock(default_executor_mutex);
        made = the_default_executor.load();
        if (made == nullptr && shut_down_before_made.empty()) shut_down_before_made = message;
    }
    return made == nullptr || made->shut_down(deadline, message);
}

namespace {

// Registered once the executor (and with it the thread library's process-wide
// state) exists, so it runs before that state is torn down: a run unwinding
// through the library's parallel loops would meet the teardown half done.
// Whoever embeds the library may shut the executor down earlier (the Python
// modules do, before the interpreter finalises); this then only waits.
void shut_down_at_exit() {
    default_executor().shut_down(std::chrono::steady_clock::now() + Executor::exit_wait,
                                 "The process is exiting: no new work is run, and work in flight is stopped.");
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
        std::string shut_down_already;
        {
            std::lock_guard<std::mutex> lock(default_executor_mutex);
            the_default_executor.store(made);
            shut_down_already = shut_down_before_made;
        }
        if (!shut_down_already.empty()) made->shut_down(std::chrono::steady_clock::now(), shut_down_already);
        pthread_atfork(fork_prepare, fork_parent, fork_child);
        std::atexit(shut_down_at_exit);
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
