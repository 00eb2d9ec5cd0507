// The block pipeline on its own: progress per block, work units, and a
// failure on a GPU worker.

#include <gtest/gtest.h>

#include <limits>
#include <mutex>
#include <vector>

#include "cuda_test_support.hpp"
#include "mlark/cuda/block_result_writer.hpp"
#include "mlark/cuda/cuda_block_executor.hpp"
#include "mlark/cuda/pcf_block_op.hpp"

namespace {

using namespace mw_test;

using Op = mw::OperationL1Dist<float, float>;
using BlockOp = mw::PcfBlockOp<float, float, Op>;
using Writer = mw::BlockResultWriter<mw::DistanceMatrix<float>, 1>;
using Pipeline = mw::CudaBlockPipeline<float, BlockOp, Writer>;

// Runs the pipeline without a task around it. Progress must arrive once for each block, with
// amounts that add up to the number of pairs, however the blocks are shared among the devices.
TEST(Pipeline, EveryBlockIsWrittenAndCountedOnce) {
    for (size_t devices : {1, 2, 4}) {
        ScopedEmulation emu(devices, 1 << 20);
        const auto pcfs = random_pcfs<float>(23, devices);
        mw::OffsetDataManager<float, float> data;
        data.assign(pcfs.data(), pcfs.data() + 23);
        // The mode, 1, must agree with the 1 in Writer: the operator leaves out the diagonal and
        // what is above it, and the writer expects zeros there.
        const BlockOp op(&data, &data, Op{}, 0.0f, std::numeric_limits<float>::max(), 1);
        const mw::BlockPlan plan(mw::BlockPlanParams{23, 23, 16, 1, 0, 0});  // side 4: 21 blocks
        // 23 functions in steps of 4 make 6 block rows, the last with 3 functions, so the lower
        // triangle has 6 * 7 / 2 = 21 blocks.
        ASSERT_EQ(plan.size(), 21u);
        mw::DistanceMatrix<float> m(23, 0);
        Writer writer(m);
        std::mutex mutex;
        std::vector<size_t> reports;
        {
            // The callback may run on several GPU workers at once, hence the lock around the
            // vector. The inner scope destroys the pipeline before clean() is asked.
            Pipeline pipeline(mw::default_executor().gpu().get(), &op, &plan, &writer, [&](size_t k) {
                std::lock_guard<std::mutex> lock(mutex);
                reports.push_back(k);
            });
            pipeline.execute(mw::Dim3{1, 32, 1});
        }
        size_t sum = 0;
        for (size_t k : reports) sum += k;
        EXPECT_EQ(reports.size(), 21u);
        // 253 pairs. A block that was counted twice or missed would change the sum even if the
        // number of reports were right.
        EXPECT_EQ(sum, 23u * 22u / 2u);
        for (size_t i = 1; i < 23; ++i) {
            for (size_t j = 0; j < i; ++j) {
                const float want = mw::pair_value(pcfs.at(i), pcfs.at(j), Op{});
                ASSERT_EQ(float(m(i, j)), want) << i << " " << j;
            }
        }
        EXPECT_TRUE(clean(emu.cuda()));
    }
}

TEST(Pipeline, WorkUnitsOfABlock) {
    ScopedEmulation emu(1, 1 << 20);
    const mw::BlockPlan plan(mw::BlockPlanParams{10, 10, 16, 1, 0, 0});
    const mw::BlockPlan cross(mw::BlockPlanParams{10, 10, 16, 1, 1, 0});
    // No operator or writer is needed, because block_work() depends only on the block and the
    // plan. The two plans differ in one field: with 0 only pairs below the diagonal count, with 1
    // every entry does.
    Pipeline p(mw::default_executor().gpu().get(), nullptr, &plan, nullptr, [](size_t) {});
    Pipeline c(mw::default_executor().gpu().get(), nullptr, &cross, nullptr, [](size_t) {});
    auto block = [](uint64_t r0, uint64_t rn, uint64_t c0, uint64_t cn) { return mw::MatrixBlock{r0, rn, c0, cn, 0}; };
    EXPECT_EQ(p.block_work(block(4, 4, 0, 6)), 21u);  // 4 + 5 + 6 + 6
    EXPECT_EQ(p.block_work(block(3, 5, 3, 5)), 10u);  // diagonal: k(k - 1)/2
    // A single diagonal entry holds no pair.
    EXPECT_EQ(p.block_work(block(2, 1, 2, 1)), 0u);
    EXPECT_EQ(p.block_work(block(6, 2, 0, 6)), 12u);  // wholly below
    EXPECT_EQ(p.block_work(block(0, 2, 4, 3)), 0u);   // wholly above
    EXPECT_EQ(c.block_work(block(0, 2, 4, 3)), 6u);
}

// A block operator whose kernel leaves non-zero bytes everywhere, so the
// writer refuses the first block that has a skipped position.
struct GarbageOp {
    struct Buffers {};
    Buffers allocate_buffers(int, const mw::BlockPlan&) const { return {}; }
    void launch(Buffers&, const mw::MatrixBlock& b, mw::DeviceArray<float>& out, mw::Dim3, mw::CudaStream s) const {
        // Filling each byte with 0x3F makes every float about 0.747. It is positive, so entries
        // below the diagonal are accepted and only the skipped positions can cause the refusal.
        MW_CUDA_CHECK(mw::cuda_api().memset_async(out.data(), 0x3F, b.row_count * b.col_count * sizeof(float), s));
    }
};

TEST(Pipeline, WriterFailureOnAWorkerLeavesExecute) {
    ScopedEmulation emu(3, 1 << 20);
    const mw::BlockPlan plan(mw::BlockPlanParams{12, 12, 4, 1, 0, 0});  // side 2: diagonal blocks fail
    mw::DistanceMatrix<float> m(12, 0);
    Writer writer(m);
    const GarbageOp op;
    // Atomic because the callback runs on the workers.
    std::atomic<size_t> reported{0};
    {
        mw::CudaBlockPipeline<float, GarbageOp, Writer> pipeline(mw::default_executor().gpu().get(), &op, &plan,
                                                                 &writer, [&](size_t k) { reported += k; });
        // The writer throws on a worker, and execute() must pass that exception on to its caller.
        const std::string msg = message_of([&] { pipeline.execute(mw::Dim3{1, 32, 1}); });
        // Any of the six diagonal blocks may be the first to fail, depending on the order of the
        // workers, so only the text around the position is fixed.
        EXPECT_EQ(msg.rfind("Non-zero value at skipped position (", 0), 0u) << msg;
        EXPECT_NE(msg.find(") in distance matrix scatter"), std::string::npos) << msg;
    }
    // All blocks together hold 12 * 11 / 2 = 66 pairs. A refused block is not reported, so the sum
    // stays below that.
    EXPECT_LT(reported.load(), 66u);
    EXPECT_TRUE(clean(emu.cuda()));
}

}  // namespace
