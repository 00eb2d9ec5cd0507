/*
 * Plans how a matrix of pairwise results is cut into blocks for the GPUs. Two device queries
 * supply limits: max_block_elements derives an element count from free memory, and
 * default_min_block_side a lower bound from the processor count. block_side turns such limits into
 * one side length, with which BlockPlan cuts rows and columns into bands and pairs them into
 * blocks, sorted by size. block_grid_dim converts row and column counts into a grid of thread
 * blocks. The queries change the calling thread's current device and put it back on return or
 * exception.
 */
#include "mlark/cuda/block_plan.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <stdexcept>

#include "mlark/executor/executor.hpp"

namespace mw {

namespace {

// Device queries select each GPU in turn on the calling thread (in practice
// the Python thread); the thread gets its own device back afterwards.
class CurrentDeviceRestorer {
public:
    // If the current device cannot be read, there is nothing to put back: the error is cleared and
    // the destructor does nothing.
    CurrentDeviceRestorer() : api_(cuda_api()) {
        if (api_.get_device(&saved_) != cuda_error::success) {
            (void)api_.get_last_error();
            restore_ = false;
        }
    }
    ~CurrentDeviceRestorer() {
        if (restore_ && api_.set_device(saved_) != cuda_error::success) (void)api_.get_last_error();
    }
    CurrentDeviceRestorer(const CurrentDeviceRestorer&) = delete;
    CurrentDeviceRestorer& operator=(const CurrentDeviceRestorer&) = delete;

private:
    CudaApi& api_;
    int saved_ = 0;
    bool restore_ = true;
};

// cudaMemGetInfo reports on the current device, so the device must be selected before that query.
void select_for_query(CudaApi& api, size_t device) {
    const CudaError error = api.set_device(static_cast<int>(device));
    if (error != cuda_error::success) detail::throw_cuda_query_error("cudaSetDevice failed: ", error);
}

}  // namespace

// Returns the smallest limit over all GPUs, so a block of that size fits the budget of each one.
// With 8 GiB free and 4-byte elements, 0.8 of it is 6871947776 bytes, half of that holds 858993472
// elements, and rounding down to a multiple of 1024 gives 858992640. element_size must not be 0.
size_t max_block_elements(size_t gpu_count, size_t element_size) {
    size_t result = std::numeric_limits<size_t>::max();
    // Returning before cuda_api() lets a process without a CUDA runtime call this with no GPUs.
    if (gpu_count == 0) return result;
    CudaApi& api = cuda_api();
    CurrentDeviceRestorer restorer;
    for (size_t i = 0; i < gpu_count; ++i) {
        select_for_query(api, i);
        size_t free_bytes = 0;
        size_t total_bytes = 0;
        const CudaError error = api.mem_get_info(&free_bytes, &total_bytes);
        if (error != cuda_error::success) detail::throw_cuda_query_error("cudaMemGetInfo failed: ", error);
        const float budget = static_cast<float>(free_bytes) * 0.8f;
        const size_t budget_bytes = static_cast<size_t>(budget);
        size_t n = budget_bytes / 2 / element_size;
        n = (n / 1024) * 1024;
        result = std::min(result, n);
    }
    return result;
}

size_t default_min_block_side(size_t gpu_count) {
    int32_t smallest = std::numeric_limits<int32_t>::max();
    if (gpu_count > 0) {
        CudaApi& api = cuda_api();
        CurrentDeviceRestorer restorer;
        for (size_t i = 0; i < gpu_count; ++i) {
            select_for_query(api, i);
            int value = 0;
            const CudaError error =
                api.device_get_attribute(&value, cuda_attribute_multiprocessor_count, static_cast<int>(i));
            if (error != cuda_error::success) {
                detail::throw_cuda_query_error("cudaDeviceGetAttribute failed: ", error);
            }
            smallest = std::min<int32_t>(smallest, value);
        }
    }
    // A device reporting no multiprocessors gives side 0, which means "none".
    if (smallest < 0) smallest = 0;
    // The GPU with the fewest multiprocessors decides: 16 give sqrt(16 * 1024) = 128. The product
    // is formed in size_t, so a large count does not overflow 32 bits.
    return static_cast<size_t>(std::sqrt(static_cast<double>(static_cast<size_t>(smallest) * 1024)));
}

// The order of the bounds matters: min_side can raise the side and max_extent has the last word.
// With max_elements 1000000 and slot_hint 4, q is 250000 and the side 500; a min_side of 600
// raises it to 600, and a max_extent of 450 then cuts it to 450.
size_t block_side(size_t max_elements, size_t slot_hint, size_t max_extent, size_t min_side) {
    const size_t q = max_elements / std::max<size_t>(slot_hint, 1);
    size_t s = static_cast<size_t>(std::sqrt(static_cast<double>(q)));
    s = std::max<size_t>(s, 1);
    if (min_side > 0) s = std::max(s, min_side);
    return std::min(s, max_extent);
}

BlockPlan::BlockPlan(const BlockPlanParams& params) : cross_(params.cross) { partition(params); }

void BlockPlan::partition(const BlockPlanParams& params) {
    if (params.rows == 0 || params.cols == 0) return;
    const size_t side =
        block_side(params.max_elements, params.slot_hint, std::max(params.rows, params.cols), params.min_side);
    const auto row_bands = detail::block_boundaries(side, params.rows);
    const auto col_bands = detail::block_boundaries(side, params.cols);
    for (const auto& [row_first, row_last] : row_bands) {
        for (const auto& [col_first, col_last] : col_bands) {
            // Without cross, a block wholly above the diagonal is skipped, while one that touches
            // the diagonal is kept whole. Bands 0-3, 4-7 and 8-9 on both axes leave 6 of the 9
            // blocks.
            if (params.cross == 0 && col_first > row_last) continue;
            MatrixBlock b;
            b.row_start = row_first;
            b.row_count = row_last - row_first + 1;
            b.col_start = col_first;
            b.col_count = col_last - col_first + 1;
            b.index = blocks_.size();
            blocks_.push_back(b);
            max_row_count_ = std::max<size_t>(max_row_count_, b.row_count);
            max_col_count_ = std::max<size_t>(max_col_count_, b.col_count);
        }
    }
    finalize();
}

// Sorts by descending area and then renumbers, so that blocks_[i].index equals i; the indices
// given in partition are provisional. std::sort leaves the order of equal areas unspecified.
void BlockPlan::finalize() {
    std::sort(blocks_.begin(), blocks_.end(), [](const MatrixBlock& a, const MatrixBlock& b) {
        return a.row_count * a.col_count > b.row_count * b.col_count;
    });
    for (size_t i = 0; i < blocks_.size(); ++i) blocks_[i].index = i;
}

Dim3 block_grid_dim(Dim3 block, size_t rows, size_t cols) {
    if (block.x == 0 || block.y == 0) throw std::invalid_argument("block_grid_dim: thread block extent of 0");
    const uint64_t bx = block.x;
    const uint64_t by = block.y;
    Dim3 grid;
    // Rounds up without forming rows + bx - 1, which could overflow: 1000 rows with bx 256 give 3
    // + 1 = 4.
    grid.x = static_cast<uint32_t>(rows / bx + (rows % bx != 0 ? 1 : 0));
    grid.y = static_cast<uint32_t>(cols / by + (cols % by != 0 ? 1 : 0));
    grid.z = 1;
    return grid;
}

}  // namespace mw
