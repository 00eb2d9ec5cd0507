// The GPU path end to end on the emulated runtime: drivers, entry points,
// tasks, block pipeline, kernel body and writers, against the CPU path.

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <limits>
#include <string>
#include <thread>
#include <vector>

#include "cuda_test_support.hpp"
#include "mlark/cuda/cuda_matrix_integrate.hpp"
#include "mlark/executor/device_count.hpp"
#include "mlark/executor/executor.hpp"
#include "mlark/pcf/distance_drivers.hpp"

namespace {

using namespace mw_test;
using mw::TaskPtr;

constexpr size_t KiB = 1024;

// Wraps the L1 driver as the callable that pdist() accepts. Handing pdist() a runner offers it the
// GPU route, while an empty runner, {}, gives the CPU result the tests compare with. The functions
// arrive by value, so the lambda can move them on into the driver.
template <class T>
mw::PairwiseRunner<T> l1_runner() {
    return [](mw::DistanceMatrix<T>& out, std::vector<PcfT<T>> pcfs, T a, T b) {
        return mw::cuda_pdist_l1<T>(out, std::move(pcfs), a, b);
    };
}
// The exponent is captured by value because the lambda outlives this call. It has to equal the p
// of the OperationLpDist handed to the same pdist(): the CPU route reads the operation and the GPU
// route reads this copy, so two different exponents would make the matrices disagree.
template <class T>
mw::PairwiseRunner<T> lp_runner(T p) {
    return [p](mw::DistanceMatrix<T>& out, std::vector<PcfT<T>> pcfs, T a, T b) {
        return mw::cuda_pdist_lp<T>(out, std::move(pcfs), p, a, b);
    };
}
// The kernel matrix keeps its diagonal, so this runner fills a SymmetricMatrix where the distance
// runners fill a DistanceMatrix.
template <class T>
mw::KernelRunner<T> l2_runner() {
    return [](mw::SymmetricMatrix<T>& out, std::vector<PcfT<T>> pcfs, T a, T b) {
        return mw::cuda_l2_kernel<T>(out, std::move(pcfs), a, b);
    };
}
// Cross runners take the row functions x and the column functions y separately and fill a dense
// tensor, since no pair is redundant here.
template <class T>
mw::CrossRunner<T> cross_l1_runner() {
    return [](mw::Tensor<T>& out, std::vector<PcfT<T>> x, std::vector<PcfT<T>> y, T a, T b) {
        return mw::cuda_cdist_l1<T>(out, std::move(x), std::move(y), a, b);
    };
}
template <class T>
mw::CrossRunner<T> cross_lp_runner(T p) {
    return [p](mw::Tensor<T>& out, std::vector<PcfT<T>> x, std::vector<PcfT<T>> y, T a, T b) {
        return mw::cuda_cdist_lp<T>(out, std::move(x), std::move(y), p, a, b);
    };
}

// The GPU path is taken from the smallest problem on.
struct GpuSettings : SettingsGuard {
    GpuSettings(uint32_t bx = 1, uint32_t by = 32, uint64_t min_side = 1) {
        mw::settings().force_cpu = false;
        // The problem size is compared with the square of the threshold, so 0 sends even a single
        // function to the GPU.
        mw::settings().cuda_threshold = 0;
        mw::settings().block_dim_x = bx;
        mw::settings().block_dim_y = by;
        // With a minimum side of 1 the device memory decides how large a block gets, so a small
        // emulated memory cuts even a tiny problem into many blocks.
        mw::settings().min_block_side = min_side;
    }
};

// One plan to try: the emulated devices and their memory, the minimum block side, the thread block
// extents, and the problem size. n functions go into the pairwise matrices, and n rows by ny
// columns into the cross-distances.
struct Config {
    size_t devices;
    size_t memory;
    uint64_t min_side;
    uint32_t bx, by;
    size_t n, ny;
};

// Small memories force many blocks once the minimum side (by default derived
// from the multiprocessor count: 286 here) is set low: 4 KiB gives side 1,
// 16 KiB side 4 or 5, 64 KiB side 8 to 13 (float). Minimum side 0 with enough
// memory takes the derived one, a single block for these sizes.
const std::vector<Config> configs = {
    {1, 4 * KiB, 1, 1, 32, 9, 4},   {1, 16 * KiB, 1, 1, 32, 23, 17}, {1, 64 * KiB, 1, 4, 8, 40, 33},
    {2, 16 * KiB, 1, 3, 5, 31, 12}, {2, 4 * KiB, 3, 1, 1, 17, 20},   {3, 16 * KiB, 2, 32, 32, 29, 29},
    {4, 16 * KiB, 1, 2, 16, 37, 8}, {4, 4 * KiB, 1, 1, 32, 6, 1},    {2, 1 << 20, 0, 1, 32, 44, 44},
    {3, 64 * KiB, 5, 7, 3, 26, 41}, {1, 1 << 20, 100, 1, 32, 12, 7}, {4, 64 * KiB, 1, 16, 2, 3, 13},
    {1, 4 * KiB, 1, 1, 32, 1, 1},   {2, 16 * KiB, 1, 1, 32, 2, 3},
};

template <class T>
class GpuPathTest : public ::testing::Test {};
using Reals = ::testing::Types<float, double>;
TYPED_TEST_SUITE(GpuPathTest, Reals);

// The sizes are compared first because the bit comparison takes its length from the GPU matrix and
// would run past a smaller CPU one. Entries are compared as bits, not within a tolerance: both
// paths must round alike. A failed ASSERT leaves only this helper, and the calling test goes on.
template <class Matrix>
void expect_same(const Matrix& gpu, const Matrix& cpu, const std::string& where) {
    ASSERT_EQ(gpu.size(), cpu.size()) << where;
    EXPECT_TRUE(same_bits(gpu.data(), cpu.data(), gpu.storage_count())) << where;
}

// Waits for the task, then checks its progress report. Completed must equal the total exactly, so
// a block counted twice or left out shows up here even if the matrix is right. A total of 0 is
// valid and must still finish. The ASSERT keeps the counters from being judged while a run is
// unfinished.
template <class T>
void expect_finished(mw::StoppableTask<void>& task, uint64_t total, const char* desc, const std::string& where) {
    ASSERT_TRUE(finish(task)) << where;
    EXPECT_EQ(task.work_step(), 1u) << where;
    EXPECT_EQ(task.work_total(), total) << where;
    EXPECT_EQ(task.work_completed(), total) << where;
    EXPECT_EQ(task.work_step_desc(), desc) << where;
    EXPECT_EQ(task.work_step_unit(), "integral") << where;
}

TYPED_TEST(GpuPathTest, MatricesEqualTheCpuOnesOverManyPlans) {
    using T = TypeParam;
    for (size_t ci = 0; ci < configs.size(); ++ci) {
        const Config& c = configs[ci];
        const std::string where = "config " + std::to_string(ci);
        ScopedEmulation emu(c.devices, c.memory);
        GpuSettings gs(c.bx, c.by, c.min_side);
        const auto x = random_pcfs<T>(c.n, 100 + ci, 9, ci % 3 != 0);
        const auto y = random_pcfs<T>(c.ny, 200 + ci);
        // Progress counts pairs below the diagonal: 9 functions give 9 * 8 / 2 = 36.
        const uint64_t pairs = c.n * (c.n - 1) / 2;
        for (int lp = 0; lp < 2; ++lp) {
            const T p = T(2.5);
            auto gpu = lp ? mw::pdist(x, mw::OperationLpDist<T, T>(p), lp_runner<T>(p))
                          : mw::pdist(x, mw::OperationL1Dist<T, T>{}, l1_runner<T>());
            auto cpu =
                lp ? mw::pdist(x, mw::OperationLpDist<T, T>(p), {}) : mw::pdist(x, mw::OperationL1Dist<T, T>{}, {});
            expect_finished<T>(*gpu.first, pairs, "Computing lower triangle", where);
            ASSERT_TRUE(finish(*cpu.first));
            expect_same(gpu.second, cpu.second, where + " pdist lp=" + std::to_string(lp));

            auto gx = lp ? mw::cdist(x, y, mw::OperationLpDist<T, T>(p), cross_lp_runner<T>(p))
                         : mw::cdist(x, y, mw::OperationL1Dist<T, T>{}, cross_l1_runner<T>());
            auto cx = lp ? mw::cdist(x, y, mw::OperationLpDist<T, T>(p), {})
                         : mw::cdist(x, y, mw::OperationL1Dist<T, T>{}, {});
            // Every row meets every column here, so the total is the full product, 9 * 4 = 36 for
            // the first config.
            expect_finished<T>(*gx.first, c.n * c.ny, "Computing cross-distances", where);
            ASSERT_TRUE(finish(*cx.first));
            ASSERT_EQ(gx.second.shape(), cx.second.shape());
            EXPECT_TRUE(same_bits(gx.second.data(), cx.second.data(), c.n * c.ny)) << where << " cdist";
        }
        auto gk = mw::l2_kernel(x, l2_runner<T>());
        auto ck = mw::l2_kernel(x, mw::KernelRunner<T>{});
        // The kernel matrix also computes its diagonal, but the expected total is still the strict
        // pair count: diagonal entries are work that progress does not report.
        expect_finished<T>(*gk.first, pairs, "Computing lower triangle", where);
        ASSERT_TRUE(finish(*ck.first));
        expect_same(gk.second, ck.second, where + " l2");
        // Checked while the finished kernel tasks are still in scope, so the state clean() looks
        // at has to be in order once the runs end, without waiting for these tasks to be
        // destroyed.
        EXPECT_TRUE(clean(emu.cuda())) << where;
    }
}

// Calls the L2 cross driver directly, without a cdist() in front of it, and checks each entry
// against the value pair_value() gives for that one pair.
TYPED_TEST(GpuPathTest, CrossInnerProductsEqualPairValues) {
    using T = TypeParam;
    ScopedEmulation emu(2, 16 * KiB);
    GpuSettings gs;
    const auto x = random_pcfs<T>(11, 5);
    const auto y = random_pcfs<T>(7, 6);
    mw::Tensor<T> out({11, 7}, T(0));
    // The driver hands back a task that has yet to be started, so the test starts it on the
    // default executor itself. The results land in out, which therefore has to stay alive until
    // the task is done. The interval runs from 0 to the largest finite value of T.
    TaskPtr task = mw::cuda_cdist_l2<T>(out, mw::to_vector(x), mw::to_vector(y), T(0), std::numeric_limits<T>::max());
    task->start(mw::default_executor());
    ASSERT_TRUE(finish(*task));
    for (size_t a = 0; a < 11; ++a) {
        for (size_t b = 0; b < 7; ++b) {
            const T want = mw::pair_value(x.at(a), y.at(b), mw::OperationL2InnerProduct<T, T>{});
            // The tensor is stored row by row with 7 columns, so entry (2, 3) sits at 2 * 7 + 3 =
            // 17.
            EXPECT_TRUE(same_bits(&out.data()[a * 7 + b], &want, 1)) << a << " " << b;
        }
    }
    // Drops the task before the check, so that whatever it still holds is released by then.
    task.reset();
    EXPECT_TRUE(clean(emu.cuda()));
}

// The smallest inputs. One function has 1 * 0 / 2 = 0 pairs, so the task must finish with a total
// of 0 instead of waiting for progress that cannot come. The kernel matrix still has one entry to
// compute, the inner product of the function with itself.
TEST(GpuPath, SinglePcfAndSingleRow) {
    ScopedEmulation emu(4, 16 * KiB);
    GpuSettings gs;
    const auto one = random_pcfs<float>(1, 9, 5, false);
    auto [d_task, d] = mw::pdist(one, mw::OperationL1Dist<float, float>{}, l1_runner<float>());
    expect_finished<float>(*d_task, 0, "Computing lower triangle", "pdist of one");
    EXPECT_EQ(d.size(), 1u);
    auto [k_task, k] = mw::l2_kernel(one, l2_runner<float>());
    expect_finished<float>(*k_task, 0, "Computing lower triangle", "l2 of one");
    const float want = mw::pair_value(one.at(0), one.at(0), mw::OperationL2InnerProduct<float, float>{});
    EXPECT_EQ(k(0, 0), want);
    // Fewer blocks than GPUs: every GPU still got its slot, and gave it back.
    EXPECT_EQ(emu.cuda().calls(CudaCall::StreamCreate), 8u);
    const auto y = random_pcfs<float>(13, 10);
    auto [x_task, x] = mw::cdist(one, y, mw::OperationL1Dist<float, float>{}, cross_l1_runner<float>());
    expect_finished<float>(*x_task, 13, "Computing cross-distances", "cdist of one row");
    EXPECT_TRUE(clean(emu.cuda()));
}

// Checks that overflow and repeated times come out the same on both paths. The third function has
// two points at time 0, which makes a piece of zero length.
TEST(GpuPath, InfiniteAndHugeEntriesMatch) {
    // Last values that differ give t_max x |difference|, or infinity.
    ScopedEmulation emu(2, 16 * KiB);
    GpuSettings gs;
    mw::Tensor<PcfT<float>> pcfs({3}, PcfT<float>());
    pcfs.at(0) = PcfT<float>(std::vector<mw::Point<float, float>>{{0, 1}});
    pcfs.at(1) = PcfT<float>(std::vector<mw::Point<float, float>>{{0, 3e38f}});
    pcfs.at(2) = PcfT<float>(std::vector<mw::Point<float, float>>{{0, 0}, {0, 2}, {1, 1}});
    auto gpu = mw::pdist(pcfs, mw::OperationL1Dist<float, float>{}, l1_runner<float>());
    auto cpu = mw::pdist(pcfs, mw::OperationL1Dist<float, float>{}, {});
    ASSERT_TRUE(finish(*gpu.first));
    ASSERT_TRUE(finish(*cpu.first));
    // Three functions have 3 * 2 / 2 = 3 stored entries, the triangle without its diagonal.
    EXPECT_TRUE(same_bits(gpu.second.data(), cpu.second.data(), 3));
    // The first two functions are constant and differ by about 3e38. Multiplied by the largest
    // float, about 3.4e38, that overflows to infinity. Checking it separately shows that the equal
    // bits above are not two equally wrong finite values.
    EXPECT_TRUE(std::isinf(float(gpu.second(1, 0))));
}

// Both GPU tasks are started before either is waited for, so their blocks can compete for the same
// three devices. Each must still produce its own matrix, and the two kinds of output, distances
// and kernel values, must not mix.
TEST(GpuPath, TwoTasksShareThePool) {
    ScopedEmulation emu(3, 16 * KiB);
    GpuSettings gs;
    const auto a = random_pcfs<double>(30, 1);
    const auto b = random_pcfs<double>(25, 2);
    auto ga = mw::pdist(a, mw::OperationL1Dist<double, double>{}, l1_runner<double>());
    auto gb = mw::l2_kernel(b, l2_runner<double>());
    auto ca = mw::pdist(a, mw::OperationL1Dist<double, double>{}, {});
    auto cb = mw::l2_kernel(b, mw::KernelRunner<double>{});
    for (auto* t : {ga.first.get(), gb.first.get(), ca.first.get(), cb.first.get()}) ASSERT_TRUE(finish(*t));
    expect_same(ga.second, ca.second, "a");
    expect_same(gb.second, cb.second, "b");
    EXPECT_TRUE(clean(emu.cuda()));
}

// ---------------------------------------------------------------------------
// Failures

struct Injection {
    CudaCall call;
    // Which call of that kind is to fail, counted within the run.
    size_t k;
    mw::CudaError error;
    const char* header;  // the check that reports it
    const char* text;
};

TEST(GpuFailures, EveryInjectedFailureSurfacesFromWaitFor) {
    using mw::cuda_error::illegal_address;
    using mw::cuda_error::invalid_value;
    using mw::cuda_error::launch_failure;
    using mw::cuda_error::memory_allocation;
    // The reporting check is not always the one next to the failing call. A refused launch is
    // reported where the kernel is launched, but a kernel that faults while running (KernelRun) is
    // noticed only when the block executor next checks the stream, so it names
    // cuda_block_executor. Low counts hit setup or the first blocks, higher ones a run already
    // under way.
    const std::vector<Injection> cases = {
        {CudaCall::Malloc, 1, memory_allocation, "cuda_device_array", "emulated: out of memory"},
        {CudaCall::Malloc, 9, memory_allocation, "cuda_device_array", "emulated: out of memory"},
        {CudaCall::HostAlloc, 3, memory_allocation, "cuda_block_executor", "emulated: out of memory"},
        {CudaCall::StreamCreate, 2, invalid_value, "cuda_block_executor", "emulated: invalid argument"},
        {CudaCall::EventCreate, 3, invalid_value, "cuda_block_executor", "emulated: invalid argument"},
        {CudaCall::Memset, 4, illegal_address, "cuda_device_array", "emulated: illegal memory access"},
        {CudaCall::MemcpyToDevice, 1, invalid_value, "cuda_device_array", "emulated: invalid argument"},
        {CudaCall::MemcpyToDevice, 14, invalid_value, "cuda_device_array", "emulated: invalid argument"},
        {CudaCall::MemcpyToHost, 5, invalid_value, "cuda_device_array", "emulated: invalid argument"},
        {CudaCall::EventRecord, 2, invalid_value, "cuda_block_executor", "emulated: invalid argument"},
        {CudaCall::EventSynchronize, 3, illegal_address, "cuda_block_executor", "emulated: illegal memory access"},
        {CudaCall::GetDevice, 5, invalid_value, "pcf_block_op", "emulated: invalid argument"},
        {CudaCall::Launch, 1, launch_failure, "cuda_pcf_kernel", "emulated: kernel failed while running"},
        {CudaCall::Launch, 6, launch_failure, "cuda_pcf_kernel", "emulated: kernel failed while running"},
        {CudaCall::KernelRun, 4, launch_failure, "cuda_block_executor", "emulated: kernel failed while running"},
    };
    StreamCapture warnings(std::cerr);  // streams that cannot drain after a fault warn
    for (const Injection& c : cases) {
        const std::string where = std::to_string(int(c.call)) + "@" + std::to_string(c.k);
        ScopedEmulation emu(2, 16 * KiB);
        GpuSettings gs;
        const auto pcfs = random_pcfs<float>(30, 3);
        // Count from the start of the run: the queries before it are not the target.
        emu.cuda().fail_at(c.call, c.k + (c.call == CudaCall::GetDevice ? 2 : 0), c.error);
        // Starting must not raise for these cases: the failure happens on a worker and is kept
        // until finish() below, so this call stands outside the try block.
        auto [task, m] = mw::pdist(pcfs, mw::OperationL1Dist<float, float>{}, l1_runner<float>());
        std::string msg;
        try {
            finish(*task);
            // Reached only when nothing was raised. The marker cannot match an expected message,
            // so the check below fails instead of passing on an empty string.
            msg = "<no exception>";
        } catch (const std::runtime_error& e) {
            msg = e.what();
        }
        EXPECT_TRUE(cuda_error_from(msg, c.header, c.text)) << where;
        // 30 functions make 435 pairs. The block that failed must not be counted, so the run ends
        // short of that total.
        EXPECT_LT(task->work_completed(), task->work_total()) << where;
        EXPECT_TRUE(finish(*task)) << where;  // raised once
        // The task goes first, so that buffers it might still hold after the failure are released
        // before the emulator is checked for leftovers.
        task.reset();
        EXPECT_TRUE(clean(emu.cuda())) << where;
    }
}

TEST(GpuFailures, DeviceWithoutKernelImage) {
    // Which worker takes which block is decided during the run, so every
    // device of the second case lacks the image.
    for (size_t devices : {1, 3}) {
        // The last field, false, takes the kernel image away from the device. Memory and calls
        // still work, so the run gets as far as its first launch.
        ScopedEmulation emu(std::vector<EmulatedDevice>(devices, EmulatedDevice{16 * KiB, 80, false}));
        GpuSettings gs;
        const auto pcfs = random_pcfs<double>(40, 4);
        auto [task, m] = mw::l2_kernel(pcfs, l2_runner<double>());
        const std::string msg = message_of([&] { finish(*task); });
        EXPECT_TRUE(cuda_error_from(msg, "cuda_pcf_kernel", "emulated: no kernel image for this device"));
        // No launch can succeed on any device, so not one of the 780 pairs may be reported as
        // done.
        EXPECT_EQ(task->work_completed(), 0u);
        task.reset();
        EXPECT_TRUE(clean(emu.cuda()));
    }
}

// Memory is queried on the calling thread while the run is being set up, so the error leaves
// pdist() itself and not the later wait.
TEST(GpuFailures, QueryFailureRaisesAtStartAndRestoresTheDevice) {
    ScopedEmulation emu(3, 16 * KiB);
    GpuSettings gs;
    // Device 1 is neither the default nor the last one, so a query loop that left the thread on
    // device 0 or 2 would be noticed below.
    ASSERT_EQ(emu.cuda().set_device(1), 0);
    emu.cuda().fail_at(CudaCall::MemGetInfo, 2, mw::cuda_error::no_device);
    const auto pcfs = random_pcfs<float>(5, 1);
    EXPECT_EQ(message_of([&] { (void)mw::pdist(pcfs, mw::OperationL1Dist<float, float>{}, l1_runner<float>()); }),
              "cudaMemGetInfo failed: emulated: no CUDA device");
    EXPECT_EQ(emu.cuda().device_of_this_thread(), 1);
    // The refusal comes before any allocation, so nothing has to be undone on the devices.
    EXPECT_EQ(emu.cuda().calls(CudaCall::Malloc), 0u);
}

// Invalid launch shapes must be refused in the call that starts the task, with a message naming
// the extents, rather than later on a worker.
TEST(GpuFailures, LaunchShapeRefusedBeforeAnyWork) {
    ScopedEmulation emu(1, 1 << 20);
    const auto pcfs = random_pcfs<float>(5, 1);
    // 64 x 32 makes 2048 threads, twice the limit, though each extent alone is below it. The last
    // shape uses the largest 32-bit extent, which must be caught as too many threads and not wrap
    // round to a small number.
    const std::vector<std::tuple<uint32_t, uint32_t, std::string>> shapes = {
        {0, 32, "GPU thread block extents must be at least 1 (block dim 0 x 32)"},
        {4, 0, "GPU thread block extents must be at least 1 (block dim 4 x 0)"},
        {64, 32, "GPU thread block of 64 x 32 threads exceeds the limit of 1024 threads per block"},
        {1, 4294967295u, "GPU thread block of 1 x 4294967295 threads exceeds the limit of 1024 threads per block"},
    };
    for (const auto& [bx, by, text] : shapes) {
        GpuSettings gs(bx, by);
        EXPECT_THROW((void)mw::pdist(pcfs, mw::OperationL1Dist<float, float>{}, l1_runner<float>()),
                     std::invalid_argument);
        // The kernel matrix goes through the same check, so its text must match too; the pdist()
        // call above covers the exception type.
        EXPECT_EQ(message_of([&] { (void)mw::l2_kernel(pcfs, l2_runner<float>()); }), text);
    }
    EXPECT_EQ(emu.cuda().calls(CudaCall::MemGetInfo), 0u);  // refused before the devices were asked
    // A grid taller than 65535 thread blocks: one row of 70000 columns in one block.
    GpuSettings gs(1, 1, 70000);
    const auto row = random_pcfs<float>(1, 2);
    mw::Tensor<PcfT<float>> cols({70000}, PcfT<float>());
    EXPECT_EQ(
        message_of([&] { (void)mw::cdist(row, cols, mw::OperationL1Dist<float, float>{}, cross_l1_runner<float>()); }),
        "GPU launch grid of 70000 thread blocks along y exceeds the limit of 65535 (block of 70000 columns, "
        "block dim 1 x 1)");
    // This message names the size of the block, so the refusal depends on the plan and not on the
    // settings alone. What matters is that it still comes before memory is allocated or a kernel
    // launched.
    EXPECT_EQ(emu.cuda().calls(CudaCall::Malloc), 0u);
    EXPECT_EQ(emu.cuda().calls(CudaCall::Launch), 0u);
}

// ---------------------------------------------------------------------------
// Stops, destruction, routing and pools

TEST(GpuTasks, StopBeforeTheBodyRunsLeavesZeros) {
    ScopedEmulation emu(2, 16 * KiB);
    GpuSettings gs;
    mw::Executor& ex = mw::default_executor();
    std::promise<void> gate;
    std::shared_future<void> open = gate.get_future().share();
    std::vector<std::future<void>> blockers;
    // Counts the blockers that are really running. Submitting them is not enough: a worker that
    // had not picked one up yet could take the GPU task instead.
    std::atomic<size_t> started{0};
    for (size_t w = 0; w < ex.cpu_workers(); ++w) {
        // Each blocker occupies its worker until the gate opens. It copies the shared future but
        // refers to the counter, which it touches only before waiting; the test waits for all
        // increments, so no blocker uses the counter later.
        blockers.push_back(ex.submit([open, &started] {
            ++started;
            open.wait();
        }));
    }
    while (started.load() < ex.cpu_workers()) std::this_thread::yield();  // every worker is held
    const auto pcfs = random_pcfs<float>(20, 3);
    auto [task, m] = mw::pdist(pcfs, mw::OperationL1Dist<float, float>{}, l1_runner<float>());
    task->request_stop();
    gate.set_value();
    // A stopped task still counts as finished and raises nothing.
    ASSERT_TRUE(finish(*task));
    // The total, 20 * 19 / 2 = 190, is known even though the body never did any work.
    EXPECT_EQ(task->work_total(), 190u);
    EXPECT_EQ(task->work_completed(), 0u);
    for (uint64_t k = 0; k < m.storage_count(); ++k) EXPECT_EQ(m.data()[k], 0.0f);
    EXPECT_EQ(emu.cuda().calls(CudaCall::Malloc), 0u);
}

// A stop request has an effect only before the body begins. Once blocks are being computed the run
// goes on to the end, and the matrix must be complete and equal to the CPU one. Ending a run early
// takes stop_and_wait() or destruction, tested below.
TEST(GpuTasks, StopWhileRunningDoesNotShortenTheRun) {
    ScopedEmulation emu(2, 4 * KiB);  // side 1: 820 blocks
    GpuSettings gs;
    const auto pcfs = random_pcfs<float>(40, 8);
    auto [task, m] = mw::pdist(pcfs, mw::OperationL1Dist<float, float>{}, l1_runner<float>());
    while (task->work_completed() == 0 && !task->wait_for(std::chrono::milliseconds(0))) std::this_thread::yield();
    task->request_stop();
    ASSERT_TRUE(finish(*task));
    // All 40 * 39 / 2 = 780 pairs are done. The 820 blocks include 40 on the diagonal, which hold
    // no pairs.
    EXPECT_EQ(task->work_completed(), task->work_total());
    auto cpu = mw::pdist(pcfs, mw::OperationL1Dist<float, float>{}, {});
    ASSERT_TRUE(finish(*cpu.first));
    expect_same(m, cpu.second, "stopped run");
}

// Destroying a running task waits for the run, whose remaining blocks are
// skipped. The Python owner instead ends the run first (without the
// interpreter lock), then publishes and destroys the task: that must end the
// run as quickly.
TEST(GpuTasks, EndingARunningTaskSkipsTheRestAndReleasesEverything) {
    for (const bool stop_first : {false, true}) {
        SCOPED_TRACE(stop_first ? "stop_and_wait, then destroyed" : "destroyed");
        ScopedEmulation emu(3, 4 * KiB);
        // Each kernel is slowed down so that most of the run is still ahead when the first
        // progress shows. Without this the run could be over before the task is ended, and the
        // launch count below would prove nothing.
        emu.cuda().set_kernel_time(std::chrono::microseconds(200));
        GpuSettings gs;
        const auto pcfs = random_pcfs<double>(60, 8);
        auto [task, m] = mw::pdist(pcfs, mw::OperationL1Dist<double, double>{}, l1_runner<double>());
        while (task->work_completed() == 0 && !task->wait_for(std::chrono::milliseconds(0))) std::this_thread::yield();
        if (stop_first) {
            task->stop_and_wait();
            // stop_and_wait() returns only after the run is over, so the task can be kept and
            // destroyed later without a further wait for kernels.
            EXPECT_FALSE(task->running());
        } else {
            task.reset();
        }
        // With blocks of side 1 a full run launches 60 * 61 / 2 = 1830 kernels, diagonal included.
        // Staying below that shows that blocks were skipped.
        EXPECT_LT(emu.cuda().calls(CudaCall::Launch), 60u * 61u / 2u);
        // Needed for the stop_and_wait() case, where the task still exists; in the other case the
        // pointer is already empty and this does nothing.
        task.reset();
        EXPECT_TRUE(clean(emu.cuda()));
    }
}

// Checks the choice between the two routes by counting how often the GPU runner is called. 3 rows
// by 4 columns make 12 pairs, which reach the GPU only if they are at least the square of the
// threshold.
TEST(GpuTasks, ProblemsBelowTheThresholdOrForcedStayOnTheCpu) {
    ScopedEmulation emu(1, 1 << 20);
    GpuSettings gs;
    int calls = 0;
    // The plain int is enough because cdist() calls the runner before it returns, on this thread.
    // The counts are therefore checked before any task is waited for.
    mw::CrossRunner<float> counting = [&calls](mw::Tensor<float>& out, std::vector<PcfT<float>> x,
                                               std::vector<PcfT<float>> y, float a, float b) {
        ++calls;
        return mw::cuda_cdist_l1<float>(out, std::move(x), std::move(y), a, b);
    };
    const auto x = random_pcfs<float>(3, 1);
    const auto y = random_pcfs<float>(4, 2);
    // 2^32 squared wraps to 0 in 64 bits; the square must not let 12 pairs through.
    mw::settings().cuda_threshold = uint64_t(1) << 32;
    auto a = mw::cdist(x, y, mw::OperationL1Dist<float, float>{}, counting);
    mw::settings().cuda_threshold = 4;  // 12 < 16
    auto b = mw::cdist(x, y, mw::OperationL1Dist<float, float>{}, counting);
    mw::settings().cuda_threshold = 3;  // 12 >= 9
    auto c = mw::cdist(x, y, mw::OperationL1Dist<float, float>{}, counting);
    EXPECT_EQ(calls, 1);
    mw::settings().force_cpu = true;
    mw::settings().cuda_threshold = 0;
    // force_cpu wins over the threshold: 0 would otherwise send this to the GPU, so the count must
    // stay at 1.
    auto d = mw::cdist(x, y, mw::OperationL1Dist<float, float>{}, counting);
    EXPECT_EQ(calls, 1);
    for (auto* t : {a.first.get(), b.first.get(), c.first.get(), d.first.get()}) ASSERT_TRUE(finish(*t));
    EXPECT_TRUE(same_bits(a.second.data(), c.second.data(), 12));
}

// Shrinking the pool replaces it and does not alter the one in use. A running task shares
// ownership of its pool, so it can finish on all three devices while new work sees only one.
TEST(GpuTasks, LimitGpusKeepsThePoolOfARunningTask) {
    ScopedEmulation emu(3, 4 * KiB);
    GpuSettings gs;
    const auto pcfs = random_pcfs<float>(35, 12);
    auto [task, m] = mw::pdist(pcfs, mw::OperationL1Dist<float, float>{}, l1_runner<float>());
    // A weak pointer lets the test watch the old pool without keeping it alive. A shared pointer
    // here would make the expiry check below fail.
    std::weak_ptr<mw::GpuPool> old = mw::default_executor().gpu();
    mw::default_executor().limit_gpus(1);
    EXPECT_EQ(mw::default_executor().gpu()->size(), 1u);
    ASSERT_TRUE(finish(*task));
    auto cpu = mw::pdist(pcfs, mw::OperationL1Dist<float, float>{}, {});
    ASSERT_TRUE(finish(*cpu.first));
    expect_same(m, cpu.second, "across limit_gpus");
    EXPECT_FALSE(old.expired());  // the task still holds it
    task.reset();
    // The executor let go of the old pool when it was limited, so the task was its last owner.
    EXPECT_TRUE(old.expired());
    // The request is measured against the three devices present, not against the pool of one left
    // by the call above.
    EXPECT_EQ(message_of([] { mw::default_executor().limit_gpus(4); }),
              "Requested more CUDA workers than there are GPUs. (requested 4 workers but there are only 3 available");
}

// The two counts treat a missing driver differently: cuda_runtime_device_count() turns the failure
// into 0, so that an executor can be built without GPUs, while cuda_get_ngpus() raises it for the
// caller to see.
TEST(GpuRuntime, NoDriverMeansNoPoolAndGetNgpusRaises) {
    mw_test::EmulatedCuda cuda({EmulatedDevice{}});
    // Installed by hand, so the test has to put the previous runtime back itself. The checks in
    // between are EXPECTs: a failing ASSERT would return early and leave a pointer to the
    // destroyed local emulator.
    mw::CudaApi* previous = mw::set_cuda_api(&cuda);
    cuda.fail_device_count(mw::cuda_error::insufficient_driver);
    EXPECT_EQ(mw::cuda_runtime_device_count(), 0u);
    EXPECT_EQ(message_of([] { (void)mw::cuda_get_ngpus(); }), "emulated: driver too old for this runtime");
    EXPECT_EQ(cuda.peek_at_last_error(), mw::cuda_error::success);  // the failed count does not linger
    mw::detail::set_device_counter(&mw::cuda_runtime_device_count);
    mw::Executor ex(1, mw::cuda_device_count());
    EXPECT_EQ(ex.gpu(), nullptr);
    // Removes the counter hook before the runtime is switched back, so later tests do not count
    // devices through it.
    mw::detail::set_device_counter(nullptr);
    mw::set_cuda_api(previous);
}

}  // namespace
