/*
 * Checks how a large result matrix is cut into blocks for GPUs, from memory budget to kernel grid.
 * Device queries turn free memory into a number of elements and multiprocessor counts into a
 * minimum side; block_side combines both with the matrix extent, and a BlockPlan lays out blocks
 * of that side. An emulated CUDA runtime supplies device sizes, counts calls and injects failures,
 * and it must be installed before a query runs. The plan and grid tests are pure arithmetic and
 * need no runtime.
 */
#include <gtest/gtest.h>

#include <limits>
#include <vector>

#include "cuda_test_support.hpp"
#include "mlark/cuda/block_plan.hpp"

namespace {

using mw_test::CudaCall;
using mw_test::EmulatedCuda;
using mw_test::EmulatedDevice;
using mw_test::message_of;

EmulatedDevice device(size_t memory, int sms = 80) {
    EmulatedDevice d;
    d.memory = memory;
    d.multiprocessors = sms;
    return d;
}

using Runtime = mw_test::InstalledRuntime;

constexpr size_t eight_gib = size_t(8) << 30;

TEST(BlockBudget, EightGibFree) {
    Runtime rt({device(eight_gib)});
    // 0.8f x 2^33 is 6871947776 bytes; half of that holds 858993472 floats, floored to a multiple
    // of 1024. Doubles share the same bytes, so 429496736 fit, floored to 429496320.
    EXPECT_EQ(mw::max_block_elements(1, sizeof(float)), 858992640u);
    EXPECT_EQ(mw::max_block_elements(1, sizeof(double)), 429496320u);
}

TEST(BlockBudget, SmallestGpuDecides) {
    Runtime rt({device(eight_gib), device(size_t(1) << 30), device(eight_gib)});
    // 1 GiB: 0.8f x 2^30 rounds to 858993472 bytes, halved, in floats, floored to 1024.
    EXPECT_EQ(mw::max_block_elements(3, sizeof(float)), 107373568u);
    EXPECT_EQ(mw::max_block_elements(1, sizeof(float)), 858992640u);
}

TEST(BlockBudget, AlmostNoMemoryGivesZero) {
    // 8191 usable bytes, halved to 4095, hold 1023 floats, one short of the 1024 unit, so flooring
    // gives 0.
    Runtime rt({device(10239)});
    EXPECT_EQ(mw::max_block_elements(1, sizeof(float)), 0u);
}

TEST(BlockBudget, NoGpuTouchesNothing) {
    Runtime rt({});
    EXPECT_EQ(mw::max_block_elements(0, 4), std::numeric_limits<size_t>::max());
    EXPECT_EQ(mw::default_min_block_side(0), 1482910u);
    EXPECT_EQ(rt.cuda.calls(CudaCall::SetDevice), 0u);
    EXPECT_EQ(rt.cuda.calls(CudaCall::GetDevice), 0u);
}

TEST(MinBlockSide, FromSmallestMultiprocessorCount) {
    for (auto [sms, side] : std::vector<std::pair<int, size_t>>{{80, 286}, {108, 332}, {46, 217}}) {
        // The first GPU's 200 multiprocessors must not matter. The expected sides agree with
        // floor(sqrt(1024 x count)): 80 gives sqrt(81920), about 286.2.
        Runtime rt({device(eight_gib, 200), device(eight_gib, sms)});
        EXPECT_EQ(mw::default_min_block_side(2), side) << sms;
    }
}

TEST(DeviceQueries, CurrentDeviceComesBack) {
    Runtime rt({device(eight_gib), device(eight_gib), device(eight_gib)});
    // Device 1 is neither the first nor the last of the three, so a query that left its last
    // visited device selected would be noticed.
    ASSERT_EQ(rt.cuda.set_device(1), 0);
    (void)mw::max_block_elements(3, 4);
    EXPECT_EQ(rt.cuda.device_of_this_thread(), 1);
    (void)mw::default_min_block_side(3);
    EXPECT_EQ(rt.cuda.device_of_this_thread(), 1);
}

TEST(DeviceQueries, FailuresNameTheQueryAndRestoreTheDevice) {
    struct Case {
        CudaCall call;
        // Which call of that kind fails, counted from the fail_at below; the set_device made
        // before it does not count.
        size_t k;
        bool budget;  // else the minimum side
        std::string message;
    };
    const std::vector<Case> cases = {
        {CudaCall::SetDevice, 3, true, "cudaSetDevice failed: emulated: invalid device ordinal"},
        {CudaCall::MemGetInfo, 2, true, "cudaMemGetInfo failed: emulated: no CUDA device"},
        {CudaCall::SetDevice, 2, false, "cudaSetDevice failed: emulated: invalid device ordinal"},
        {CudaCall::DeviceGetAttribute, 3, false, "cudaDeviceGetAttribute failed: emulated: invalid argument"},
    };
    for (const Case& c : cases) {
        Runtime rt({device(eight_gib), device(eight_gib), device(eight_gib)});
        ASSERT_EQ(rt.cuda.set_device(2), 0);
        const mw::CudaError error = c.call == CudaCall::SetDevice    ? mw::cuda_error::invalid_device
                                    : c.call == CudaCall::MemGetInfo ? mw::cuda_error::no_device
                                                                     : mw::cuda_error::invalid_value;
        rt.cuda.fail_at(c.call, c.k, error);
        const std::string got = message_of([&] {
            if (c.budget) {
                (void)mw::max_block_elements(3, 8);
            } else {
                (void)mw::default_min_block_side(3);
            }
        });
        EXPECT_EQ(got, c.message);
        EXPECT_EQ(rt.cuda.device_of_this_thread(), 2) << c.message;
    }
}

TEST(BlockSide, BudgetMinimumAndExtent) {
    // 858992640 / 32 is 26843520, whose square root is about 5181.07, so the side is 5181.
    EXPECT_EQ(mw::block_side(858992640, 32, 10000, 286), 5181u);
    EXPECT_EQ(mw::block_side(0, 32, 100, 0), 1u);          // no budget still makes progress
    EXPECT_EQ(mw::block_side(0, 32, 100, 7), 7u);          // the minimum side overrides the budget
    EXPECT_EQ(mw::block_side(1 << 30, 0, 50, 0), 50u);     // the extent caps everything; hint 0 counts as 1
    EXPECT_EQ(mw::block_side(100, 1, 1000, 2000), 1000u);  // a minimum beyond the matrix gives one block
}

// Flattens each block to {row start, row count, column start, column count}; area() relies on that
// order. It also checks that a block's index equals its position in the plan.
std::vector<std::vector<uint64_t>> blocks_of(const mw::BlockPlan& plan) {
    std::vector<std::vector<uint64_t>> out;
    for (size_t i = 0; i < plan.size(); ++i) {
        const mw::MatrixBlock& b = plan.block(i);
        EXPECT_EQ(b.index, i);
        out.push_back({b.row_start, b.row_count, b.col_start, b.col_count});
    }
    return out;
}

uint64_t area(const std::vector<uint64_t>& b) { return b[1] * b[3]; }

TEST(BlockPlan, PairwiseTenWithSideFour) {
    // Budget 16 with one slot gives side 4: bands [0,3], [4,7], [8,9].
    const mw::BlockPlan plan(mw::BlockPlanParams{10, 10, 16, 1, 0, 0});
    const auto blocks = blocks_of(plan);
    ASSERT_EQ(blocks.size(), 6u);
    const std::vector<uint64_t> areas = {area(blocks[0]), area(blocks[1]), area(blocks[2]),
                                         area(blocks[3]), area(blocks[4]), area(blocks[5])};
    EXPECT_EQ(areas, (std::vector<uint64_t>{16, 16, 16, 8, 8, 4}));
    // Blocks come largest first, but this test does not fix the order among equal areas, so
    // positions are compared after sorting.
    std::vector<std::vector<uint64_t>> sorted(blocks.begin(), blocks.end());
    std::sort(sorted.begin(), sorted.end());
    EXPECT_EQ(sorted, (std::vector<std::vector<uint64_t>>{
                          {0, 4, 0, 4}, {4, 4, 0, 4}, {4, 4, 4, 4}, {8, 2, 0, 4}, {8, 2, 4, 4}, {8, 2, 8, 2}}));
    EXPECT_EQ(plan.max_row_count(), 4u);
    EXPECT_EQ(plan.max_col_count(), 4u);
}

TEST(BlockPlan, PairwiseTenThousandOnOneGpu) {
    // The worked example: 8 GiB free, 80 multiprocessors, float results.
    const mw::BlockPlan plan(mw::BlockPlanParams{10000, 10000, 858992640, 32, 0, 286});
    EXPECT_EQ(blocks_of(plan), (std::vector<std::vector<uint64_t>>{
                                   {0, 5181, 0, 5181}, {5181, 4819, 0, 5181}, {5181, 4819, 5181, 4819}}));
    EXPECT_EQ(plan.max_row_count(), 5181u);
    EXPECT_EQ(plan.max_col_count(), 5181u);
}

TEST(BlockPlan, CrossThreeByTen) {
    // Three rows fit in one band, and the columns split into 4, 4 and 2. Only the last block has a
    // unique area, so only its position is pinned.
    const mw::BlockPlan plan(mw::BlockPlanParams{3, 10, 16, 1, 1, 0});
    const auto blocks = blocks_of(plan);
    ASSERT_EQ(blocks.size(), 3u);
    EXPECT_EQ(area(blocks[0]), 12u);
    EXPECT_EQ(area(blocks[1]), 12u);
    EXPECT_EQ(blocks[2], (std::vector<uint64_t>{0, 3, 8, 2}));
    EXPECT_EQ(plan.cross(), 1);
    EXPECT_EQ(plan.max_row_count(), 3u);
    EXPECT_EQ(plan.max_col_count(), 4u);
}

TEST(BlockPlan, EdgeShapes) {
    EXPECT_EQ(blocks_of(mw::BlockPlan(mw::BlockPlanParams{1, 1, 1 << 20, 32, 0, 0})),
              (std::vector<std::vector<uint64_t>>{{0, 1, 0, 1}}));
    // Budget 4 alone would give side 2; the minimum of 100 overrides it and the extent cuts it to
    // 7, leaving one block.
    EXPECT_EQ(blocks_of(mw::BlockPlan(mw::BlockPlanParams{7, 7, 4, 1, 0, 100})),
              (std::vector<std::vector<uint64_t>>{{0, 7, 0, 7}}));
    const mw::BlockPlan empty(mw::BlockPlanParams{0, 5, 16, 1, 1, 0});
    EXPECT_EQ(empty.size(), 0u);
    EXPECT_EQ(empty.max_row_count(), 0u);
}

// Every lower-triangle position (and every cross position) lies in exactly one
// block, and no block lies wholly above the diagonal.
TEST(BlockPlan, CoversOnceOverManyShapes) {
    for (size_t rows : {1, 2, 5, 17, 40}) {
        for (size_t cols : {1, 3, 17, 40}) {
            for (size_t budget : {1, 9, 50, 400}) {
                for (int cross : {0, 1}) {
                    // Only the lower triangle has to be covered when cross is 0, so only square
                    // shapes are tried.
                    if (cross == 0 && rows != cols) continue;
                    const mw::BlockPlan plan(mw::BlockPlanParams{rows, cols, budget, 1, cross, 0});
                    std::vector<int> hits(rows * cols, 0);
                    for (const mw::MatrixBlock& b : plan.blocks()) {
                        EXPECT_TRUE(cross == 1 || b.col_start <= b.row_start + b.row_count - 1);
                        for (uint64_t r = b.row_start; r < b.row_start + b.row_count; ++r)
                            for (uint64_t c = b.col_start; c < b.col_start + b.col_count; ++c) ++hits[r * cols + c];
                    }
                    for (size_t r = 0; r < rows; ++r) {
                        for (size_t c = 0; c < cols; ++c) {
                            // Cells above the diagonal may be hit too, because diagonal blocks are
                            // full squares; they are held only to the limit of one hit below.
                            if (cross == 1 || c <= r) {
                                EXPECT_EQ(hits[r * cols + c], 1) << rows << " " << budget;
                            }
                            EXPECT_LE(hits[r * cols + c], 1);
                        }
                    }
                    for (size_t i = 1; i < plan.size(); ++i) {
                        EXPECT_GE(plan.block(i - 1).row_count * plan.block(i - 1).col_count,
                                  plan.block(i).row_count * plan.block(i).col_count);
                    }
                }
            }
        }
    }
}

TEST(BlockGrid, RowsAlongXColumnsAlongY) {
    // Each count is divided by the block size and rounded up: 33 columns over 32 need 2 blocks, 32
    // need 1, and 9 rows over 4 need 3.
    auto g = mw::block_grid_dim(mw::Dim3{1, 32, 1}, 5, 33);
    EXPECT_EQ(std::vector<uint32_t>({g.x, g.y, g.z}), std::vector<uint32_t>({5, 2, 1}));
    g = mw::block_grid_dim(mw::Dim3{1, 32, 1}, 5, 32);
    EXPECT_EQ(std::vector<uint32_t>({g.x, g.y, g.z}), std::vector<uint32_t>({5, 1, 1}));
    g = mw::block_grid_dim(mw::Dim3{4, 8, 1}, 9, 8);
    EXPECT_EQ(std::vector<uint32_t>({g.x, g.y, g.z}), std::vector<uint32_t>({3, 1, 1}));
    // A zero block size has to be rejected, since it would otherwise become a divisor.
    EXPECT_THROW((void)mw::block_grid_dim(mw::Dim3{0, 32, 1}, 5, 5), std::invalid_argument);
}

}  // namespace
