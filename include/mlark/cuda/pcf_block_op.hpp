#pragma once

// The block operator of one pipeline run: allocates each GPU's input buffers
// once, and per block uploads the block's row and column PCFs and enqueues
// the kernel on the GPU's stream.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "mlark/cuda/block_plan.hpp"
#include "mlark/cuda/cuda_api.hpp"
#include "mlark/cuda/cuda_device_array.hpp"
#include "mlark/cuda/cuda_offset_data_manager.hpp"
#include "mlark/cuda/cuda_pcf_kernel.hpp"

namespace mw {

template <class T, class V, class Op>
class PcfBlockOp {
public:
    using value_type = T;
    using Manager = OffsetDataManager<T, V>;

    // The inputs of one GPU, sized for the largest block of the plan.
    struct Buffers {
        DeviceArray<size_t> row_offsets;
        DeviceArray<Point<T, V>> row_points;
        DeviceArray<size_t> col_offsets;
        DeviceArray<Point<T, V>> col_points;
        std::vector<size_t> staging;  // rebased offsets on their way to the device
    };

    PcfBlockOp(const Manager* rows, const Manager* cols, Op op, T t_min, T t_max, int32_t mode)
        : rows_(rows), cols_(cols), op_(op), t_min_(t_min), t_max_(t_max), mode_(mode) {}

    Buffers allocate_buffers(int device, const BlockPlan& plan) const {
        size_t max_row_points = 0;
        size_t max_col_points = 0;
        for (const MatrixBlock& b : plan.blocks()) {
            max_row_points = std::max(max_row_points, rows_->count_points(b.row_start, b.row_count));
            max_col_points = std::max(max_col_points, cols_->count_points(b.col_start, b.col_count));
        }
        MW_CUDA_CHECK(cuda_api().set_device(device));
        Buffers buffers;
        buffers.row_offsets = DeviceArray<size_t>(plan.max_row_count() + 1);
        buffers.row_points = DeviceArray<Point<T, V>>(max_row_points);
        buffers.col_offsets = DeviceArray<size_t>(plan.max_col_count() + 1);
        buffers.col_points = DeviceArray<Point<T, V>>(max_col_points);
        buffers.staging.reserve(std::max(plan.max_row_count(), plan.max_col_count()) + 1);
        return buffers;
    }

    // Uploads the block's inputs and enqueues its kernel writing into `out`
    // (zeroed by the caller), all on `stream` of the current device; returns
    // without waiting.
    void launch(Buffers& buffers, const MatrixBlock& block, DeviceArray<T>& out, Dim3 block_dim,
                CudaStream stream) const {
        CudaApi& api = cuda_api();
        int gpu = 0;
        MW_CUDA_CHECK(api.get_device(&gpu));
        rows_->upload_range(gpu, block.row_start, block.row_count, buffers.row_offsets, buffers.row_points,
                            buffers.staging, stream);
        cols_->upload_range(gpu, block.col_start, block.col_count, buffers.col_offsets, buffers.col_points,
                            buffers.staging, stream);
        internal::PcfBlockKernelParams<T, V> params{};
        params.out = out.data();
        params.row_offsets = buffers.row_offsets.data();
        params.col_offsets = buffers.col_offsets.data();
        params.row_points = buffers.row_points.data();
        params.col_points = buffers.col_points.data();
        params.row_count = block.row_count;
        params.col_count = block.col_count;
        params.row_start = block.row_start;
        params.col_start = block.col_start;
        params.mode = mode_;
        const Dim3 grid = block_grid_dim(block_dim, block.row_count, block.col_count);
        internal::launch_cuda_pcf_block_integrate(grid, block_dim, stream, params, t_min_, t_max_, op_);
        MW_CUDA_CHECK(api.peek_at_last_error());
    }

private:
    const Manager* rows_;
    const Manager* cols_;
    Op op_;
    T t_min_;
    T t_max_;
    int32_t mode_;
};

}  // namespace mw
