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
#include <string>
#include <utility>
#include <vector>

namespace mw {

class CpuPool;
class GpuPool;

namespace detail {

class WorkerLimit;

// The number of forks this process descends from since the library was loaded:
// 0 in the process that loaded it, one more in each child of a fork.
uint64_t fork_generation();

// The jobs of one run (a task's start, or a blocking call): until one of them
// begins, the run can be withdrawn, and its jobs then end without running when
// a worker takes them. This lets a task still queued behind busy workers be
// destroyed at once. The gate also carries what asks the run to stop early, so
// that the process's exit can stop every run in flight whoever started it.
class RunGate {
public:
    RunGate() : generation_(fork_generation()) {}

    // Called by each job of the run as it begins: false once the run was withdrawn.
    bool begin();
    // True when no job of the run has begun; none will begin afterwards.
    bool withdraw();

    // How to ask the run to stop (a task's request_stop, a blocking call's
    // flag). clear_stopper waits for a call in progress; afterwards the gate
    // never calls it again, so its owner may go away.
    void set_stopper(std::function<void()> stopper);
    void clear_stopper();

    // Asks the run to stop because the process is exiting (`why` says so): its
    // jobs that have not begun never will, and the running ones are asked
    // through the stopper.
    void stop_for_exit(const std::string& why);
    bool stopped_for_exit() const { return stopped_for_exit_.load(); }
    std::string exit_message() const;

    // True in the child of a fork that happened while the run was in flight:
    // the workers that ran it exist only in the parent.
    bool from_parent_process() const { return generation_ != fork_generation(); }

private:
    enum State : int { kWaiting, kBegun, kWithdrawn };
    std::atomic<int> state_{kWaiting};
    std::atomic<bool> stopped_for_exit_{false};
    const uint64_t generation_;
    mutable std::mutex stopper_mutex_;
    std::function<void()> stopper_;
    std::string exit_message_;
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

// The run of a blocking call, one that waits for its jobs and whose jobs refer
// to its caller's frame: while it lives, jobs submitted on this thread belong
// to its gate, and the process's exit stops them by setting `stop`. Declared
// after the flag, so that the gate lets go of the flag before it goes away.
class BlockingRun {
public:
    explicit BlockingRun(std::atomic<bool>& stop);
    ~BlockingRun();
    BlockingRun(const BlockingRun&) = delete;
    BlockingRun& operator=(const BlockingRun&) = delete;

    // After the wait: throws the exit's error when the exit stopped the run,
    // whose results are then partial.
    void throw_if_stopped_for_exit() const;

private:
    std::shared_ptr<RunGate> gate_;
    RunScope scope_;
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

    // Ends the executor's service, for good, as the process exits: from now on
    // submit, limit_cpus and try_limit_cpus throw std::runtime_error(message).
    // Every run in flight is asked to stop (see RunGate::stop_for_exit), and the
    // call waits until no job is left on any CPU pool and no resize is under
    // way, or until deadline: each run ends within a unit of its work once
    // stopped, but one that never checks must not hang the exit. True when
    // nothing is left. Later calls only wait. The thread library's parallel
    // loops must not overlap its teardown at process exit, hence the wait.
    bool shut_down(std::chrono::steady_clock::time_point deadline, const std::string& message);

    // How long the process's exit waits in shut_down: each run ends within a
    // unit of its work once stopped, but one starved of CPU (a busy machine) or
    // one that checks its stop rarely (a GPU pipeline) may take longer, and the
    // exit must not hang.
    static constexpr std::chrono::seconds exit_wait{20};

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
    // once the work already on it has finished. Refused in a process forked
    // from one that had a GPU pool. Tasks that still hold the old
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
    // Throws the shut-down message once shut_down has begun.
    void refuse_if_shut_down_locked() const;

    // A fork leaves the child only the thread that forked: the pools' workers
    // and the thread library's own exist in the parent alone. Before a fork an
    // idle executor lets them all go, so that parent and child each make fresh
    // ones on next use; a busy one cannot, and the child then abandons what it
    // inherited and runs its work on a thread of its own (see arena.hpp).
    // Installed for the default executor only.
    friend void fork_prepare();
    friend void fork_parent();
    friend void fork_child();
    void prepare_fork();
    void after_fork(bool in_child);
    // The current pool, made first if a fork let the previous one go.
    CpuPool* current_pool_locked();
    void make_pending_pool_locked();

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
    // The worker count of the pool to make on next use, once a fork let the
    // pools go; 0 when none is pending.
    size_t pending_workers_ = 0;
    // Whether the last fork's prepare let every worker go.
    bool released_for_fork_ = false;
    // Set in the child of a fork of a process with a GPU pool.
    bool gpus_left_in_parent_ = false;
    // Set by shut_down, under cpu_pool_mutex_.
    bool shut_down_ = false;
    std::string shut_down_message_;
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

// Executor::shut_down of the default executor, without making it: one made
// afterwards starts shut down.
bool shut_down_default_executor(std::chrono::steady_clock::time_point deadline, const std::string& message);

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
