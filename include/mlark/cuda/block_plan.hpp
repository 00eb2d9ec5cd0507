#pragma once

// How a result matrix is cut into rectangular blocks, one kernel launch each:
// the device memory budget, the minimum block side, the side itself and the
// plan of blocks (largest first), plus the launch grid of one block.

#include <cstddef>
#include <cstdint>
#include <vector>

#include "mlark/cuda/cuda_api.hpp"

namespace mw {

struct MatrixBlock {
    uint64_t row_start = 0;
    uint64_t row_count = 0;
    uint64_t col_start = 0;
    uint64_t col_count = 0;
    uint64_t index = 0;  // position in the plan's list
};

struct BlockPlanParams {
    size_t rows = 0;
    size_t cols = 0;
    size_t max_elements = 0;  // result elements one block may hold
    size_t slot_hint = 0;     // 32 x the number of GPUs
    int32_t cross = 0;        // 0: blocks reaching the lower triangle only; 1: all blocks
    size_t min_side = 0;      // 0: none
};

class BlockPlan {
public:
    explicit BlockPlan(const BlockPlanParams& params);

    size_t size() const { return blocks_.size(); }
    const MatrixBlock& block(size_t i) const { return blocks_[i]; }
    const std::vector<MatrixBlock>& blocks() const { return blocks_; }
    size_t max_row_count() const { return max_row_count_; }
    size_t max_col_count() const { return max_col_count_; }
    int32_t cross() const { return cross_; }

private:
    void partition(const BlockPlanParams& params);
    void finalize();

    std::vector<MatrixBlock> blocks_;
    size_t max_row_count_ = 0;
    size_t max_col_count_ = 0;
    int32_t cross_ = 0;
};

// The result elements of size element_size that one block may hold on every
// one of GPUs 0 .. gpu_count - 1 (80% of the free memory, halved for the two
// result buffers, rounded down to a multiple of 1024). The calling thread's
// current device is the same afterwards, also when a query fails.
size_t max_block_elements(size_t gpu_count, size_t element_size);

// floor(sqrt(1024 x the smallest multiprocessor count of GPUs 0 .. gpu_count - 1)).
size_t default_min_block_side(size_t gpu_count);

size_t block_side(size_t max_elements, size_t slot_hint, size_t max_extent, size_t min_side);

// The launch grid of a block of rows x cols positions: x covers rows, y columns.
// The thread block's extents must be at least 1.
Dim3 block_grid_dim(Dim3 block, size_t rows, size_t cols);

}  // namespace mw
