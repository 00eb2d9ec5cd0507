#pragma once

// The process-wide execution resources: a CPU worker pool on which every
// parallel algorithm and task runs, and (in the CUDA build) one driver thread
// per GPU. The thread-pool library stays behind this header.

#include <cstddef>
#include <functional>
#include <future>
#include <memory>
#include <utility>
#include <vector>

namespace mw {

class CpuPool;
class GpuPool;

class Executor {
public:
    Executor(size_t n_cpu_workers, size_t n_gpu_workers);
    ~Executor();
    Executor(const Executor&) = delete;
    Executor& operator=(const Executor&) = delete;

    // Enqueues one job on the current CPU pool. The job runs on a pool worker,
    // never on the calling thread, so a caller that holds the interpreter lock
    // cannot end up running work that waits for Python. The first exception the
    // job throws is delivered by the future.
    std::future<void> submit(std::function<void()> job);

    // Worker count of the current CPU pool.
    size_t cpu_workers() const;

    // Waits until every job submitted to the current CPU pool has finished.
    void wait_for_all();

    // Replaces the CPU pool by one of n workers once the jobs already submitted
    // have finished. n == 0 is refused and the previous pool stays current.
    void limit_cpus(size_t n);

    // Refuses a worker count that no pool can have, before anything waits.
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
    std::unique_ptr<CpuPool> owned_cpu_pool_;
    CpuPool* cpu_pool_ = nullptr;
    std::shared_ptr<GpuPool> gpu_pool_;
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

namespace detail {

// Blocks of [0, n) of the given size, as inclusive (first, last) pairs.
std::vector<std::pair<size_t, size_t>> block_boundaries(size_t block_size, size_t n);

}  // namespace detail
}  // namespace mw
