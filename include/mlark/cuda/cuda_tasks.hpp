#pragma once

// The GPU integration tasks: a pairwise task (one list of PCFs against itself,
// lower triangle) and a cross task (two lists, every pair). Starting one
// flattens the PCFs, plans the blocks from the GPUs' free memory and checks
// the launch shape on the calling thread, then one CPU-pool job runs the
// multi-GPU block pipeline, which scatters every block into the caller's
// result. Python sees the same task protocol as for the CPU tasks.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <future>
#include <limits>
#include <memory>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "mlark/cuda/block_plan.hpp"
#include "mlark/cuda/block_result_writer.hpp"
#include "mlark/cuda/cuda_block_executor.hpp"
#include "mlark/cuda/cuda_offset_data_manager.hpp"
#include "mlark/cuda/pcf_block_op.hpp"
#include "mlark/executor/executor.hpp"
#include "mlark/executor/settings.hpp"
#include "mlark/executor/task.hpp"
#include "mlark/pcf/pcf.hpp"

namespace mw {

namespace detail {

// A thread-block shape that no launch could take, and a grid whose y extent
// the devices refuse, are refused before the task does any work.
inline std::string block_dim_text(Dim3 block) { return std::to_string(block.x) + " x " + std::to_string(block.y); }

inline void check_thread_block(Dim3 block) {
    constexpr uint64_t max_threads = 1024;
    if (block.x == 0 || block.y == 0) {
        throw std::invalid_argument("GPU thread block extents must be at least 1 (block dim " + block_dim_text(block) +
                                    ")");
    }
    if (static_cast<uint64_t>(block.x) * block.y > max_threads) {
        throw std::invalid_argument("GPU thread block of " + block_dim_text(block) + " threads exceeds the limit of " +
                                    std::to_string(max_threads) + " threads per block");
    }
}

inline void check_grid(Dim3 block, const BlockPlan& plan) {
    constexpr uint64_t max_grid_y = 65535;
    const std::string shape = block_dim_text(block);
    const uint64_t cols = plan.max_col_count();
    const uint64_t grid_y = cols / block.y + (cols % block.y != 0 ? 1 : 0);
    if (grid_y > max_grid_y) {
        throw std::invalid_argument("GPU launch grid of " + std::to_string(grid_y) +
                                    " thread blocks along y exceeds the limit of " + std::to_string(max_grid_y) +
                                    " (block of " + std::to_string(cols) + " columns, block dim " + shape + ")");
    }
}

}  // namespace detail

template <class Op, class Writer, bool Cross>
class CudaIntegrationTask : public StoppableTask<void> {
public:
    using T = typename Op::value_type;
    using Pcfs = std::vector<Pcf<T, T>>;
    using BlockOp = PcfBlockOp<T, T, Op>;

    // Pairwise: `rows` only (cols empty). Cross: rows are x, cols are y.
    CudaIntegrationTask(std::shared_ptr<GpuPool> gpu, Writer writer, Pcfs rows, Pcfs cols, Op op, T t_min, T t_max,
                        int32_t mode, std::string desc, std::string unit = "integral")
        : rows_(std::move(rows)),
          cols_(std::move(cols)),
          op_(op),
          t_min_(t_min),
          t_max_(t_max),
          writer_(std::move(writer)),
          gpu_(std::move(gpu)),
          mode_(mode),
          desc_(std::move(desc)),
          unit_(std::move(unit)) {
        if (!gpu_) throw std::runtime_error("A GPU task needs a GPU pool, and this process has none.");
    }

protected:
    std::future<void> run_async(Executor& ex) override {
        const Settings s = settings();
        const Dim3 block_dim{s.block_dim_x, s.block_dim_y, 1};
        detail::check_thread_block(block_dim);
        // The PCFs are flattened once and then only read, by every GPU worker.
        row_data_.assign(rows_.cbegin(), rows_.cend());
        Pcfs().swap(rows_);
        if constexpr (Cross) {
            col_data_.assign(cols_.cbegin(), cols_.cend());
            Pcfs().swap(cols_);
        }
        const size_t n_rows = row_data_.count();
        const size_t n_cols = Cross ? col_data_.count() : n_rows;
        const size_t g = gpu_->size();
        const size_t max_elements = max_block_elements(g, sizeof(T));
        const size_t min_side = s.min_block_side > 0 ? s.min_block_side : default_min_block_side(g);
        BlockPlan plan(BlockPlanParams{n_rows, n_cols, max_elements, 32 * g, Cross ? 1 : 0, min_side});
        detail::check_grid(block_dim, plan);
        const uint64_t total = Cross ? static_cast<uint64_t>(n_rows) * n_cols : detail::triangle_count(n_rows, false);
        begin_work_step(total, desc_, unit_);
        return ex.submit([this, plan = std::move(plan), block_dim] { run(plan, block_dim); });
    }

    // Blocks not yet started are skipped from now on; the owner then waits.
    void discard_run() { discard_.store(true); }

private:
    void run(const BlockPlan& plan, Dim3 block_dim) {
        const BlockOp block_op(&row_data_, Cross ? &col_data_ : &row_data_, op_, t_min_, t_max_, mode_);
        CudaBlockPipeline<T, BlockOp, Writer> pipeline(
            gpu_.get(), &block_op, &plan, &writer_, [this](size_t k) { add_work_completed(k); }, &discard_);
        // The one stop check: a pipeline that has started runs every block.
        if (stop_requested()) return;
        pipeline.execute(block_dim);
    }

    Pcfs rows_;
    Pcfs cols_;
    Op op_;
    T t_min_;
    T t_max_;
    Writer writer_;
    std::shared_ptr<GpuPool> gpu_;
    int32_t mode_;
    std::string desc_;
    std::string unit_;
    OffsetDataManager<T, T> row_data_;
    OffsetDataManager<T, T> col_data_;
    std::atomic<bool> discard_{false};
};

template <class Op, class Writer>
using CudaPairwiseIntegrationTask = CudaIntegrationTask<Op, Writer, false>;
template <class Op, class Writer>
using CudaCrossIntegrationTask = CudaIntegrationTask<Op, Writer, true>;

// The most-derived layer of every GPU task: ending the run before the task
// goes away skips its remaining blocks; destroying a running task does that
// and waits for the run (outside the interpreter lock where there is one)
// before any member goes away; the outcome is discarded.
template <class Task>
class CudaTaskHolder final : public Task {
public:
    using Task::Task;
    ~CudaTaskHolder() override {
        // Only a run still going is waited for outside the interpreter: a thread
        // that gives the interpreter lock back during finalisation is ended there,
        // which a destructor cannot survive.
        if (this->running()) {
            detail::blocking_wait([this] { this->stop_and_wait(); });
        } else {
            this->stop_and_wait();
        }
        this->end_stop_requests();
    }
    void stop_and_wait() noexcept override {
        this->discard_run();
        Task::stop_and_wait();
    }
};

namespace detail {

template <class Op>
using PcfsOf = std::vector<Pcf<typename Op::value_type, typename Op::value_type>>;

template <class Op, class Writer>
std::unique_ptr<StoppableTask<void>> make_cuda_pairwise_task(Writer writer, PcfsOf<Op> pcfs, Op op,
                                                             typename Op::value_type t_min,
                                                             typename Op::value_type t_max, int32_t mode) {
    return std::make_unique<CudaTaskHolder<CudaPairwiseIntegrationTask<Op, Writer>>>(
        default_executor().gpu(), std::move(writer), std::move(pcfs), PcfsOf<Op>(), op, t_min, t_max, mode,
        "Computing lower triangle");
}

// The writer views the caller's tensor (sharing its storage) as rows of |y|.
template <class Op>
std::unique_ptr<StoppableTask<void>> make_cuda_cross_task(Tensor<typename Op::value_type>& out, PcfsOf<Op> x,
                                                          PcfsOf<Op> y, Op op, typename Op::value_type t_min,
                                                          typename Op::value_type t_max) {
    using T = typename Op::value_type;
    using Writer = BlockResultWriter<DenseMatrixView<T>, 0>;
    Writer writer(DenseMatrixView<T>(out, y.size()));
    return std::make_unique<CudaTaskHolder<CudaCrossIntegrationTask<Op, Writer>>>(
        default_executor().gpu(), std::move(writer), std::move(x), std::move(y), op, t_min, t_max, 0,
        "Computing cross-distances");
}

}  // namespace detail
}  // namespace mw
