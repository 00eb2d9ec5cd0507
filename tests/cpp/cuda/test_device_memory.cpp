/*
 * Checks who owns GPU memory, page-locked host memory and streams, and what happens when releasing
 * them fails. Each test installs an emulated CUDA runtime first, since arrays, buffers and slots
 * allocate and free through it and must die before it. Inner scopes force destructors to run so
 * that call counts, captured warnings and the misuse list can be read afterwards. The last test
 * turns to the emulation itself and shows that it reports the misuse other tests rely on it to
 * catch.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "cuda_test_support.hpp"
#include "mlark/cuda/cuda_block_executor.hpp"
#include "mlark/cuda/cuda_device_array.hpp"
#include "mlark/cuda/pcf_block_op.hpp"

namespace {

using mw_test::CudaCall;
using mw_test::EmulatedCuda;
using mw_test::EmulatedDevice;
using mw_test::message_of;
using mw_test::StreamCapture;

struct Runtime : mw_test::InstalledRuntime {
    explicit Runtime(size_t devices = 1, size_t memory = 1 << 20) : InstalledRuntime(devices, memory) {}
};

TEST(DeviceArray, ZeroCopyBackAndSizeCheck) {
    Runtime rt;
    {
        mw::DeviceArray<double> a(10);
        EXPECT_EQ(a.size(), 10u);
        EXPECT_EQ(rt.cuda.used_memory(0), 80u);
        a.zero(rt.stream);
        mw::PinnedHostBuffer<double> host(10);
        a.copy_to_host_async(rt.stream, host.data(), 0, 0);  // 0: the whole array
        ASSERT_EQ(rt.cuda.stream_synchronize(rt.stream), 0);
        for (size_t k = 0; k < 10; ++k) {
            EXPECT_EQ(host.data()[k], 0.0);
            // -0.0 compares equal to 0.0, so the sign is checked separately.
            EXPECT_FALSE(std::signbit(host.data()[k]));
        }
        const std::vector<double> src(10, 2.5);
        a.copy_from_host_async(rt.stream, src.data(), 10);  // equal to the size passes
        EXPECT_EQ(message_of([&] { a.copy_from_host_async(rt.stream, src.data(), 11); }),
                  "Tried copying 11 element(s) to/from array of size 10");
        a.copy_to_host_async(rt.stream, host.data(), 3, 7);
        ASSERT_EQ(rt.cuda.stream_synchronize(rt.stream), 0);
        // The last argument does not shift the destination: the first copied value lands in entry
        // 0, and entry 3 keeps its zero from the earlier full copy.
        EXPECT_EQ(host.data()[0], 2.5);
        EXPECT_EQ(host.data()[3], 0.0);  // only 3 elements came back
    }
    EXPECT_EQ(rt.cuda.used_memory(0), 0u);
    EXPECT_TRUE(rt.cuda.misuse().empty());
}

TEST(DeviceArray, CopyToPageLockedMemoryLandsAtSynchronisation) {
    Runtime rt;
    mw::DeviceArray<float> a(4);
    a.zero(rt.stream);
    mw::PinnedHostBuffer<float> host(4);
    a.copy_to_host_async(rt.stream, host.data(), 4, 0);
    // The emulation shows NaN until the stream is synchronised, so a read that comes too early is
    // noticed instead of passing by luck.
    EXPECT_TRUE(std::isnan(host.data()[0]));  // still in flight
    ASSERT_EQ(rt.cuda.stream_synchronize(rt.stream), 0);
    EXPECT_EQ(host.data()[0], 0.0f);
}

TEST(DeviceArray, MovesAndEmptyArraysReleaseNothing) {
    Runtime rt;
    StreamCapture out(std::cout);
    StreamCapture err(std::cerr);
    {
        mw::DeviceArray<float> empty;
        EXPECT_EQ(empty.data(), nullptr);
        mw::DeviceArray<float> a(8);
        float* p = a.data();
        mw::DeviceArray<float> b(std::move(a));
        EXPECT_EQ(a.data(), nullptr);
        EXPECT_EQ(b.data(), p);
        b = std::move(b);  // self move changes nothing
        EXPECT_EQ(b.data(), p);
        a = std::move(empty);
    }
    // Only b still owned memory at the end of the scope, holding the pointer first allocated for
    // a.
    EXPECT_EQ(rt.cuda.calls(CudaCall::Free), 1u);
    EXPECT_EQ(out.text.str(), "");
    EXPECT_EQ(err.text.str(), "");
}

TEST(DeviceArray, FailedReleasesWarnAndGoOn) {
    Runtime rt;
    StreamCapture out(std::cout);
    StreamCapture err(std::cerr);
    {
        mw::DeviceArray<double> a(3);
        mw::DeviceArray<double> b(5);
        // Both releases are made to fail. b is empty after the move, so its destructor makes no
        // call and the second failure falls to a.
        rt.cuda.fail_at(CudaCall::Free, 1, mw::cuda_error::invalid_value);
        rt.cuda.fail_at(CudaCall::Free, 2, mw::cuda_error::invalid_value);
        a = std::move(b);  // releasing a's 24 bytes fails: standard error, line ended
        EXPECT_EQ(err.text.str(), "Warning! Could not deallocate 24 byte array stored on GPU\n");
    }  // releasing the 40 bytes now in a fails: standard output, no line end
    std::cout << "|";
    EXPECT_EQ(out.text.str(), "Warning! Could not deallocate 40 byte array stored on GPU|");
}

TEST(DeviceArray, FailedAllocationNamesTheHeader) {
    Runtime rt(1, 100);
    const std::string msg = message_of([] { mw::DeviceArray<float> a(26); });
    EXPECT_TRUE(mw_test::cuda_error_from(msg, "cuda_device_array", "emulated: out of memory"));
    // 2^62 doubles are 2^65 bytes, which wraps to 0 in a 64-bit size_t, so the element count
    // itself has to be checked.
    EXPECT_EQ(message_of([] { mw::DeviceArray<double> a(size_t(1) << 62); }),
              "Device array of 4611686018427387904 elements is too large");
    EXPECT_EQ(rt.cuda.calls(CudaCall::Malloc), 1u);  // the oversized one never reached the runtime
}

TEST(PinnedHostBuffer, EmptyAndFailedRelease) {
    Runtime rt;
    StreamCapture err(std::cerr);
    {
        mw::PinnedHostBuffer<float> none(0);
        EXPECT_EQ(none.data(), nullptr);
        EXPECT_EQ(none.size(), 0u);
    }
    EXPECT_EQ(rt.cuda.calls(CudaCall::HostAlloc), 0u);
    EXPECT_EQ(rt.cuda.calls(CudaCall::FreeHost), 0u);
    {
        mw::PinnedHostBuffer<double> a(4);
        mw::PinnedHostBuffer<double> b(2);
        rt.cuda.fail_at(CudaCall::FreeHost, 1, mw::cuda_error::invalid_value);
        rt.cuda.fail_at(CudaCall::FreeHost, 2, mw::cuda_error::invalid_value);
        // Assignment releases a's old 32 bytes with a warning that gives no size; the destructor
        // later reports the 16 bytes taken over from b.
        a = std::move(b);
        EXPECT_EQ(err.text.str(), "Warning: cudaFreeHost failed\n");
    }
    EXPECT_EQ(err.text.str(), "Warning: cudaFreeHost failed\nWarning: cudaFreeHost failed for 16 bytes\n");
    // The count starts afresh here: the next allocation fails, although two have already
    // succeeded.
    rt.cuda.fail_at(CudaCall::HostAlloc, 1, mw::cuda_error::memory_allocation);
    const std::string msg = message_of([] { mw::PinnedHostBuffer<float> c(4); });
    EXPECT_TRUE(mw_test::cuda_error_from(msg, "cuda_block_executor", "emulated: out of memory"));
}

using Op = mw::PcfBlockOp<float, float, mw::OperationL1Dist<float, float>>;
using Slot = mw::GpuSlot<float, Op>;

TEST(GpuSlot, MovedFromSlotOwnsNothingAndReleasesOnItsDevice) {
    Runtime rt(2);
    ASSERT_EQ(rt.cuda.set_device(1), 0);
    {
        std::vector<Slot> slots(1);
        slots[0].device = 1;
        slots[0].results[0] = mw::DeviceArray<float>(4);
        slots[0].pinned[1] = mw::PinnedHostBuffer<float>(4);
        ASSERT_EQ(rt.cuda.stream_create(&slots[0].stream), 0);
        // The move has to empty the source, or clearing the vector would release the stream and
        // array a second time.
        Slot moved(std::move(slots[0]));
        EXPECT_EQ(slots[0].stream, nullptr);
        EXPECT_EQ(slots[0].results[0].data(), nullptr);
        ASSERT_EQ(rt.cuda.set_device(0), 0);  // released from another device's thread state
        slots.clear();
        EXPECT_EQ(rt.cuda.calls(CudaCall::StreamDestroy), 0u);
    }
    // The destructor ran with device 0 current. It has to switch to the slot's device, because the
    // emulation rejects a free from another device, as the last test shows.
    EXPECT_EQ(rt.cuda.calls(CudaCall::StreamDestroy), 1u);
    EXPECT_EQ(rt.cuda.live_device_allocations(), 0u);
    EXPECT_EQ(rt.cuda.live_host_allocations(), 0u);
    // The streamed front() is evaluated only when the check fails, so it never runs on an empty
    // list.
    EXPECT_TRUE(rt.cuda.misuse().empty()) << rt.cuda.misuse().front();
}

TEST(Emulation, UseAfterFreeAndWrongDeviceAreCaught) {
    Runtime rt(2);
    void* p = nullptr;
    ASSERT_EQ(rt.cuda.malloc_device(&p, 16), 0);
    ASSERT_EQ(rt.cuda.free_device(p), 0);
    EXPECT_EQ(rt.cuda.memset_async(p, 0, 16, rt.stream), mw::cuda_error::illegal_address);
    EXPECT_EQ(rt.cuda.get_last_error(), mw::cuda_error::illegal_address);
    EXPECT_EQ(rt.cuda.get_last_error(), mw::cuda_error::success);  // get clears
    ASSERT_EQ(rt.cuda.malloc_device(&p, 16), 0);
    ASSERT_EQ(rt.cuda.set_device(1), 0);
    // The refused free leaves the memory allocated, so it can still be released after going back
    // to device 0.
    EXPECT_EQ(rt.cuda.free_device(p), mw::cuda_error::invalid_value);
    EXPECT_EQ(rt.cuda.peek_at_last_error(), mw::cuda_error::invalid_value);
    EXPECT_EQ(rt.cuda.peek_at_last_error(), mw::cuda_error::invalid_value);  // peek keeps
    ASSERT_EQ(rt.cuda.set_device(0), 0);
    EXPECT_EQ(rt.cuda.free_device(p), 0);
    // The two entries are the memset after the free and the free from device 1.
    EXPECT_EQ(rt.cuda.misuse().size(), 2u);
}

}  // namespace
