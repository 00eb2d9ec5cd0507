#pragma once

// The multi-GPU block pipeline: every block of a plan runs on one of the GPU
// pool's workers (worker w drives device w through slot w). Per block the
// worker uploads the inputs, zeroes the block's part of a result array,
// enqueues the kernel and the copy of its values into a page-locked buffer,
// all on the slot's own stream, and records an event; then, while that block
// runs, it waits for the previous block's event and scatters its values. Two
// result arrays and two page-locked buffers alternate per slot.

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <exception>
#include <functional>
#include <future>
#include <iostream>
#include <mutex>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "mlark/cuda/block_plan.hpp"
#include "mlark/cuda/cuda_api.hpp"
#include "mlark/cuda/cuda_device_array.hpp"
#include "mlark/executor/executor.hpp"

namespace mw {

// A typed array in page-locked host memory, owned alone.
template <class T>
class PinnedHostBuffer {
public:
    PinnedHostBuffer() = default;

    explicit PinnedHostBuffer(size_t count) : count_(count) {
        if (count == 0) return;
        const size_t bytes = detail::checked_bytes(count, sizeof(T), "Pinned host buffer");
        void* p = nullptr;
        MW_CUDA_CHECK(cuda_api().host_alloc(&p, bytes));
        ptr_ = static_cast<T*>(p);
    }

    PinnedHostBuffer(PinnedHostBuffer&& other) noexcept : ptr_(other.ptr_), count_(other.count_) {
        other.ptr_ = nullptr;
        other.count_ = 0;
    }

    PinnedHostBuffer& operator=(PinnedHostBuffer&& other) noexcept {
        if (this == &other) return *this;
        if (ptr_ != nullptr && cuda_api().free_host(ptr_) != cuda_error::success) {
            std::cerr << "Warning: cudaFreeHost failed" << std::endl;
        }
        ptr_ = other.ptr_;
        count_ = other.count_;
        other.ptr_ = nullptr;
        other.count_ = 0;
        return *this;
    }

    ~PinnedHostBuffer() {
        if (ptr_ != nullptr && cuda_api().free_host(ptr_) != cuda_error::success) {
            std::cerr << "Warning: cudaFreeHost failed for " << count_ * sizeof(T) << " bytes" << std::endl;
        }
    }

    PinnedHostBuffer(const PinnedHostBuffer&) = delete;
    PinnedHostBuffer& operator=(const PinnedHostBuffer&) = delete;

    T* data() const { return ptr_; }
    size_t size() const { return count_; }

private:
    T* ptr_ = nullptr;
    size_t count_ = 0;
};

// What one GPU holds during a run. Its resources are released with its own
// device current, whichever thread destroys it.
template <class T, class BlockOp>
struct GpuSlot {
    DeviceArray<T> results[2];
    PinnedHostBuffer<T> pinned[2];
    typename BlockOp::Buffers buffers;
    CudaStream stream = nullptr;
    CudaEvent copied[2] = {nullptr, nullptr};  // recorded after block k's copy into pinned[k]
    int device = -1;                           // -1: nothing was placed on a device
    size_t current = 0;
    bool pending = false;
    MatrixBlock pending_block;
    size_t pending_index = 0;

    GpuSlot() = default;

    GpuSlot(GpuSlot&& other) noexcept
        : buffers(std::move(other.buffers)),
          stream(std::exchange(other.stream, nullptr)),
          copied{std::exchange(other.copied[0], nullptr), std::exchange(other.copied[1], nullptr)},
          device(std::exchange(other.device, -1)),
          current(other.current),
          pending(other.pending),
          pending_block(other.pending_block),
          pending_index(other.pending_index) {
        for (size_t k = 0; k < 2; ++k) {
            results[k] = std::move(other.results[k]);
            pinned[k] = std::move(other.pinned[k]);
        }
    }

    GpuSlot(const GpuSlot&) = delete;
    GpuSlot& operator=(const GpuSlot&) = delete;
    GpuSlot& operator=(GpuSlot&&) = delete;

    ~GpuSlot() {
        if (device < 0) return;
        CudaApi& api = cuda_api();
        if (api.set_device(device) != cuda_error::success) {
            std::cerr << "Warning: cudaSetDevice(" << device << ") failed before releasing its resources" << std::endl;
        }
        for (CudaEvent& e : copied) {
            if (e != nullptr && api.event_destroy(e) != cuda_error::success) {
                std::cerr << "Warning: cudaEventDestroy failed" << std::endl;
            }
        }
        if (stream != nullptr && api.stream_destroy(stream) != cuda_error::success) {
            std::cerr << "Warning: cudaStreamDestroy failed" << std::endl;
        }
        // The arrays and buffers go next, in reverse order, on this device.
    }
};

template <class T, class BlockOp, class Writer>
class CudaBlockPipeline {
public:
    using Slot = GpuSlot<T, BlockOp>;

    // Borrows the pool, the operator, the plan and the writer; `cancel`, when
    // given, skips the blocks not yet started once it is set. Touches no GPU.
    CudaBlockPipeline(GpuPool* gpu_pool, const BlockOp* block_op, const BlockPlan* plan, Writer* writer,
                      std::function<void(size_t)> progress, const std::atomic<bool>* cancel = nullptr)
        : gpu_pool_(gpu_pool),
          block_op_(block_op),
          plan_(plan),
          writer_(writer),
          progress_(std::move(progress)),
          slot_count_(gpu_pool->size()),
          cancel_(cancel) {}

    CudaBlockPipeline(const CudaBlockPipeline&) = delete;
    CudaBlockPipeline& operator=(const CudaBlockPipeline&) = delete;

    // Computes, writes and reports every block of the plan. The first failure
    // anywhere stops the remaining blocks, and leaves here after every GPU
    // worker of this run has returned and every slot's stream has drained.
    void execute(Dim3 block_dim) {
        setup_slots();
        const size_t n = plan_->size();
        const size_t workers = std::min(slot_count_, n);
        std::vector<std::future<void>> runs;
        runs.reserve(workers);
        try {
            for (size_t w = 0; w < workers; ++w) {
                runs.push_back(gpu_pool_->submit(w, [this, workers, block_dim] { run_worker(workers, block_dim); }));
            }
        } catch (...) {
            record_failure(std::current_exception());
        }
        // Our own run only: other pipelines may share the pool.
        for (std::future<void>& run : runs) run.wait();
        if (!failure_) {
            try {
                for (Slot& slot : slots_) {
                    if (!slot.pending) continue;
                    MW_CUDA_CHECK(cuda_api().set_device(slot.device));
                    drain_slot(slot);
                }
            } catch (...) {
                record_failure(std::current_exception());
            }
        }
        if (failure_) {
            synchronize_slots();
            std::rethrow_exception(failure_);
        }
    }

    // Work units of a block: all its positions in a cross plan, else those
    // strictly below the diagonal.
    size_t block_work(const MatrixBlock& b) const {
        if (plan_->cross() == 1) return b.row_count * b.col_count;
        const size_t col_end = b.col_start + b.col_count;
        if (b.row_start >= col_end) return b.row_count * b.col_count;
        if (b.row_start + b.row_count <= b.col_start) return 0;
        size_t sum = 0;
        for (size_t i = b.row_start; i < b.row_start + b.row_count; ++i) {
            const size_t m = std::min(i, col_end);
            if (m > b.col_start) sum += m - b.col_start;
        }
        return sum;
    }

private:
    void setup_slots() {
        slots_.resize(slot_count_);
        const size_t capacity =
            detail::checked_bytes(plan_->max_row_count(), plan_->max_col_count(), "Block result buffer");
        CudaApi& api = cuda_api();
        for (size_t i = 0; i < slot_count_; ++i) {
            Slot& slot = slots_[i];
            MW_CUDA_CHECK(api.set_device(static_cast<int>(i)));
            slot.device = static_cast<int>(i);
            for (size_t k = 0; k < 2; ++k) {
                slot.results[k] = DeviceArray<T>(capacity);
                slot.pinned[k] = PinnedHostBuffer<T>(capacity);
            }
            slot.buffers = block_op_->allocate_buffers(static_cast<int>(i), *plan_);
            MW_CUDA_CHECK(api.stream_create(&slot.stream));
            for (CudaEvent& e : slot.copied) MW_CUDA_CHECK(api.event_create(&e));
            slot.current = 0;
            slot.pending = false;
        }
    }

    bool aborted() const { return abort_.load() || (cancel_ != nullptr && cancel_->load()); }

    void record_failure(std::exception_ptr e) {
        std::lock_guard<std::mutex> lock(failure_mutex_);
        if (!failure_) failure_ = std::move(e);
        abort_.store(true);
    }

    // One GPU worker's share: runs of consecutive blocks, long while many
    // remain and single blocks near the end, so GPUs finish close together.
    void run_worker(size_t workers, Dim3 block_dim) {
        try {
            const std::vector<MatrixBlock>& blocks = plan_->blocks();
            const size_t n = blocks.size();
            while (!aborted()) {
                size_t first = next_block_.load();
                size_t take = 0;
                do {
                    if (first >= n) return;
                    const size_t remaining = n - first;
                    take = remaining >= 4 * workers ? std::max<size_t>(1, remaining / (2 * workers)) : 1;
                } while (!next_block_.compare_exchange_weak(first, first + take));
                for (size_t k = first; k < first + take; ++k) {
                    if (aborted()) return;
                    process_block(blocks[k], block_dim);
                }
            }
        } catch (...) {
            record_failure(std::current_exception());
        }
    }

    void process_block(const MatrixBlock& block, Dim3 block_dim) {
        const int gpu = gpu_pool_->this_worker_id();
        if (gpu < 0 || static_cast<size_t>(gpu) >= slots_.size()) {
            throw std::logic_error("GPU block run on a thread that is not a worker of its pool (worker index " +
                                   std::to_string(gpu) + ", " + std::to_string(slots_.size()) + " slots)");
        }
        CudaApi& api = cuda_api();
        MW_CUDA_CHECK(api.set_device(gpu));
        Slot& slot = slots_[static_cast<size_t>(gpu)];
        const size_t c = slot.current;
        const size_t count = block.row_count * block.col_count;
        // Only the block's own positions come back, so only they need zeroing:
        // the positions the kernel skips must reach the writer as exact zeros.
        slot.results[c].zero(slot.stream, count);
        block_op_->launch(slot.buffers, block, slot.results[c], block_dim, slot.stream);
        slot.results[c].copy_to_host_async(slot.stream, slot.pinned[c].data(), count, 0);
        MW_CUDA_CHECK(api.event_record(slot.copied[c], slot.stream));
        // The previous block's values are scattered while this block runs.
        drain_slot(slot);
        slot.pending = true;
        slot.pending_block = block;
        slot.pending_index = c;
        slot.current = 1 - c;
    }

    void drain_slot(Slot& slot) {
        if (!slot.pending) return;
        MW_CUDA_CHECK(cuda_api().event_synchronize(slot.copied[slot.pending_index]));
        writer_->write(slot.pinned[slot.pending_index].data(), slot.pending_block);
        progress_(block_work(slot.pending_block));
        slot.pending = false;
    }

    // After a failure: nothing may still be writing into memory about to be
    // released, so every slot's stream runs dry (failures here only warn).
    void synchronize_slots() noexcept {
        CudaApi& api = cuda_api();
        for (Slot& slot : slots_) {
            if (slot.device < 0 || slot.stream == nullptr) continue;
            if (api.set_device(slot.device) != cuda_error::success ||
                api.stream_synchronize(slot.stream) != cuda_error::success) {
                (void)api.get_last_error();
                std::cerr << "Warning: could not synchronise the stream of GPU " << slot.device << std::endl;
            }
        }
    }

    GpuPool* gpu_pool_;
    const BlockOp* block_op_;
    const BlockPlan* plan_;
    Writer* writer_;
    std::function<void(size_t)> progress_;
    size_t slot_count_;
    std::vector<Slot> slots_;
    std::atomic<bool> abort_{false};
    const std::atomic<bool>* cancel_;
    std::atomic<size_t> next_block_{0};
    std::mutex failure_mutex_;
    std::exception_ptr failure_;
};

}  // namespace mw
