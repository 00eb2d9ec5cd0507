// One block through the block operator and the kernel body, and the launch
// check, on the emulated runtime.

#include <gtest/gtest.h>

#include <limits>
#include <vector>

#include "cuda_test_support.hpp"
#include "mlark/cuda/cuda_block_executor.hpp"
#include "mlark/cuda/pcf_block_op.hpp"

namespace {

using namespace mw_test;

struct Runtime : InstalledRuntime {
    Runtime() : InstalledRuntime(1, size_t(1) << 30) {}
};

template <class T>
class KernelTest : public ::testing::Test {};
using Reals = ::testing::Types<float, double>;
TYPED_TEST_SUITE(KernelTest, Reals);

// A 5 x 7 block at rows 4.., columns 2.. of 12 functions (it straddles the
// diagonal), under every mode and thread-block shapes that do not divide it.
TYPED_TEST(KernelTest, OneBlockUnderEveryModeAndShape) {
    using T = TypeParam;
    using Op = mw::OperationLpDist<T, T>;
    Runtime rt;
    const auto pcfs = random_pcfs<T>(12, 3, 7, false);
    mw::OffsetDataManager<T, T> data;
    data.assign(pcfs.data(), pcfs.data() + 12);
    const mw::MatrixBlock block{4, 5, 2, 7, 0};
    // The plan only tells allocate_buffers() what to provide for; the block launched below is the
    // one written out above, not one of the plan's.
    const mw::BlockPlan plan(mw::BlockPlanParams{12, 12, 1 << 20, 1, 1, 7});
    const Op op(T(1.5));
    for (int mode : {0, 1, 2}) {
        const mw::PcfBlockOp<T, T, Op> block_op(&data, &data, op, T(0), std::numeric_limits<T>::max(), mode);
        auto buffers = block_op.allocate_buffers(0, plan);
        // Rows lie along x and columns along y. 2 x 3 threads need a 3 x 3 grid for 5 x 7 entries,
        // which gives 6 x 9 threads, so those past the edge must write nothing. 5 x 7 fits
        // exactly.
        for (mw::Dim3 shape : {mw::Dim3{1, 32, 1}, mw::Dim3{2, 3, 1}, mw::Dim3{5, 7, 1}, mw::Dim3{8, 1, 1}}) {
            mw::DeviceArray<T> out(64);
            // Positions the mode skips are expected to read 0, so old device memory must not show
            // through where the kernel leaves them alone.
            out.zero(rt.stream);
            block_op.launch(buffers, block, out, shape, rt.stream);
            mw::PinnedHostBuffer<T> host(35);
            out.copy_to_host_async(rt.stream, host.data(), 35, 0);
            // The copy is asynchronous, so the host buffer may be read only after this wait. It
            // also has to come before the two buffers go out of scope.
            ASSERT_EQ(rt.cuda.stream_synchronize(rt.stream), 0);
            for (uint64_t i = 0; i < 5; ++i) {
                for (uint64_t j = 0; j < 7; ++j) {
                    const uint64_t r = 4 + i;
                    const uint64_t c = 2 + j;
                    // In row 4, mode 1 computes columns 2 and 3, mode 2 also column 4, and mode 0
                    // all up to 8.
                    const bool computed = mode == 0 || (mode == 1 ? r > c : r >= c);
                    const T want = computed ? mw::pair_value(pcfs.at(r), pcfs.at(c), op) : T(0);
                    EXPECT_TRUE(same_bits(&host.data()[i * 7 + j], &want, 1))
                        << "mode " << mode << " shape " << shape.x << "x" << shape.y << " at " << r << "," << c;
                }
            }
        }
    }
    EXPECT_TRUE(rt.cuda.misuse().empty());
}

// Goes below the driver's own shape checks, straight to the launch, to see that the runtime's
// refusal is reported as an error.
TEST(KernelLaunch, RefusedShapesFailTheLaunchCheck) {
    Runtime rt;
    mw::DeviceArray<float> out(4);
    mw::internal::PcfBlockKernelParams<float, float> params{};
    params.out = out.data();
    // The pointers only have to be non-null. Every launch here is refused before the kernel runs,
    // so nothing is read through them under these types.
    params.row_offsets = reinterpret_cast<const size_t*>(out.data());
    params.col_offsets = params.row_offsets;
    params.row_points = reinterpret_cast<const mw::Point<float, float>*>(out.data());
    params.col_points = params.row_points;
    const mw::OperationL1Dist<float, float> op;
    const std::vector<std::pair<mw::Dim3, mw::Dim3>> refused = {
        {mw::Dim3{1, 1, 1}, mw::Dim3{1, 2048, 1}},   // more than 1,024 threads
        {mw::Dim3{1, 1, 1}, mw::Dim3{64, 32, 1}},    // likewise, spread over two axes
        {mw::Dim3{1, 70000, 1}, mw::Dim3{1, 1, 1}},  // grid y above 65,535
        {mw::Dim3{0, 1, 1}, mw::Dim3{1, 1, 1}},      // an empty grid
    };
    for (const auto& [grid, block] : refused) {
        // The initialised captures are needed because C++17 does not let a lambda capture
        // structured bindings directly.
        const std::string msg = message_of([&, grid = grid, block = block] {
            mw::internal::launch_cuda_pcf_block_integrate(grid, block, rt.stream, params, 0.0f, 1.0f, op);
        });
        EXPECT_TRUE(cuda_error_from(msg, "cuda_pcf_kernel", "emulated: invalid launch configuration"));
        EXPECT_EQ(rt.cuda.peek_at_last_error(), mw::cuda_error::success);  // the check cleared it
    }
    // Refused launches count as calls too, one for each case.
    EXPECT_EQ(rt.cuda.calls(CudaCall::Launch), refused.size());
}

}  // namespace
