#pragma once

// The process-wide execution resources: a CPU worker pool on which every
// parallel algorithm and task runs, and (in the CUDA build) one driver thread
// per GPU. The thread-pool library stays behind this header.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

namespace mw {

class CpuPool;
class GpuPool;

namespace detail {

class WorkerLimit;

// The jobs of one run (a task's start): until one of them begins, the run can
// be withdrawn, and its jobs then end without running when a worker takes them.
// This lets a task still queued behind busy workers be destroyed at once.
class RunGate {
public:
    // Called by each job of the run as it begins: false once the run was withdrawn.
    bool begin();
    // True when no job of the run has begun; none will begin afterwards.
    bool withdraw();

    // The run's task was asked to stop, so its jobs end soon: the process
    // waits for them before it exits (see Executor::wait_for_stopped_runs).
    void mark_stopping() { stopping_.store(true); }
    bool stopping() const { return stopping_.load(); }

private:
    enum State : int { kWaiting, kBegun, kWithdrawn };
    std::atomic<int> state_{kWaiting};
    std::atomic<bool> stopping_{false};
};

// Jobs submitted on this thread while a RunScope is open belong to its gate.
class RunScope {
public:
    explicit RunScope(std::shared_ptr<RunGate> gate);
    ~RunScope();
    RunScope(const RunScope&) = delete;
    RunScope& operator=(const RunScope&) = delete;

private:
    std::shared_ptr<RunGate> saved_;
};

}  // namespace detail

class Executor {
public:
    Executor(size_t n_cpu_workers, size_t n_gpu_workers);
    ~Executor();
    Executor(const Executor&) = delete;
    Executor& operator=(const Executor&) = delete;

    // Enqueues one job on the current CPU pool. The job runs on a pool worker,
    // never on the calling thread, so a caller that holds the interpreter lock
    // cannot end up running work that waits for Python. The first exception the
    // job throws is delivered by the future. A pool worker may not submit: it
    // could end up waiting for a job queued behind itself (RuntimeError).
    std::future<void> submit(std::function<void()> job);

    // Worker count of the current CPU pool.
    size_t cpu_workers() const;

    // Waits until every job submitted to the CPU pools has finished.
    void wait_for_all();

    // Waits until no job of a run that was asked to stop (RunGate::stopping)
    // is still running, or until deadline; such a run's jobs that have not
    // begun are withdrawn instead. True when none is left. A stopped run
    // unwinds through the thread library's parallel loops, which must not
    // overlap the library's teardown at process exit: the default executor
    // calls this as the process exits.
    bool wait_for_stopped_runs(std::chrono::steady_clock::time_point deadline);

    // Replaces the CPU pool by one of n workers once the jobs already submitted
    // have finished. A refused n (see check_cpu_workers) leaves the previous
    // pool current and untouched.
    void limit_cpus(size_t n);

    // limit_cpus in steps, for callers that wait in slices (and check for
    // Ctrl-C in between). submitted() marks the jobs to wait for: those
    // submitted so far. Each try_limit_cpus waits at most `wait` for the marked
    // jobs to finish; then it makes a new pool of n workers current and returns
    // true, else it changes nothing and returns false. Jobs submitted after the
    // mark never hold the resize up: they finish on the old pool, which is
    // destroyed once idle. A bad n and a call from a pool worker (which would
    // wait for its own work) are refused before anything waits or changes. If
    // the new pool cannot be built, a working pool remains current (the old
    // one, or one of its size) and the error propagates.
    uint64_t submitted() const;
    bool try_limit_cpus(size_t n, std::chrono::milliseconds wait, uint64_t marked);

    // The largest worker count a CPU pool may have: 64 per hardware thread,
    // and never more than max_cpu_worker_cap in all.
    static size_t max_cpu_workers();
    static constexpr size_t max_cpu_worker_cap = 2048;

    // Refuses a worker count that no pool may have: 0, or above max_cpu_workers().
    static void check_cpu_workers(size_t n);

    // The GPU-driver pool, or null when there is none. Holders keep it alive.
    std::shared_ptr<GpuPool> gpu() const;

    // Replaces the GPU-driver pool by one of n workers (at most the device count)
    // once the work already on it has finished. Tasks that still hold the old
    // pool keep it alive until they end.
    void limit_gpus(size_t n);

    // Refuses a GPU worker count that limit_gpus would refuse, before anything waits.
    static void check_gpu_workers(size_t n);

private:
    // The current CPU pool and the retired ones still at work, each kept alive
    // by the reference.
    std::vector<std::shared_ptr<CpuPool>> pools() const;
    void replace_cpu_pool_locked(size_t n);
    void destroy_idle_retired_locked();
    // One resize (or wait_for_all) at a time, so that the pool one of them
    // waits on cannot be replaced under it. enter_resize gives up at deadline.
    bool enter_resize(std::chrono::steady_clock::time_point deadline);
    void leave_resize();

    // Lets every CPU pool have as many workers as max_cpu_workers() allows.
    std::unique_ptr<detail::WorkerLimit> worker_limit_;
    std::shared_ptr<CpuPool> owned_cpu_pool_;
    CpuPool* cpu_pool_ = nullptr;
    std::shared_ptr<GpuPool> gpu_pool_;
    // Replaced pools that still had work; each is destroyed once idle.
    std::vector<std::shared_ptr<CpuPool>> retired_cpu_pools_;
    // Jobs submitted so far, which numbers them.
    uint64_t jobs_submitted_ = 0;
    // Guards the CPU pool fields above: held by submitters for the enqueue and
    // by limit_cpus for the swap, neither of which waits for work.
    mutable std::mutex cpu_pool_mutex_;
    std::mutex resize_mutex_;
    std::condition_variable resize_done_;
    bool resizing_ = false;
};

// One dedicated thread per GPU: device selection belongs to a thread, so each
// worker keeps its own device for its whole life. The pool is shared by the
// executor and the tasks using it; whoever lets go last destroys it.
class GpuPool {
public:
    explicit GpuPool(size_t n_workers);
    ~GpuPool();
    GpuPool(const GpuPool&) = delete;
    GpuPool& operator=(const GpuPool&) = delete;

    size_t size() const;
    // Runs job on worker `worker` (modulo the worker count).
    std::future<void> submit(size_t worker, std::function<void()> job);
    void wait_for_all();
    // On a worker of this pool its index in [0, size()), on any other thread -1.
    int this_worker_id() const;

private:
    struct Worker;
    std::vector<std::unique_ptr<Worker>> workers_;
};

Executor& default_executor();

// The number of CUDA devices as the executor counts them; 0 without CUDA.
size_t cuda_device_count();

// For use inside a job on the CPU pool: runs body(begin, end) over chunks of
// [0, n) on the pool's workers and returns when all chunks are done. The first
// exception cancels the remaining chunks and is rethrown here.
void parallel_for(size_t n, const std::function<void(size_t, size_t)>& body);

// As parallel_for, but with chunks of exactly `grain` indices (the last may be
// shorter), for work whose grouping must not depend on scheduling.
void parallel_for_each(size_t n, size_t grain, const std::function<void(size_t, size_t)>& body);

// The calling worker's slot in the current CPU pool, in [0, cpu_workers()),
// or -1 on a thread that is not a CPU-pool worker.
int current_worker_index();

// True on a thread that is running CPU-pool work (a job or a chunk of one).
bool on_cpu_worker();

namespace detail {

// Blocks of [0, n) of the given size, as inclusive (first, last) pairs.
std::vector<std::pair<size_t, size_t>> block_boundaries(size_t block_size, size_t n);

// How an operation that runs on the pool and refers to its caller's frame waits
// for its run: called with the run's future and the flag that makes the rest of
// the run skip its work. It returns once the future is ready; a wait that sets
// the flag must throw instead, after the future is ready, and the operation then
// gives no result. This one blocks; callers that must let signals through pass
// their own.
struct BlockingWait {
    void operator()(std::future<void>& done, std::atomic<bool>&) const { done.wait(); }
};

}  // namespace detail
}  // namespace mw
