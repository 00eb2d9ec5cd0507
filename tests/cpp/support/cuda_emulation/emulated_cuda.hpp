#pragma once

// A host emulation of the CUDA runtime calls the GPU backend makes, so the
// whole block pipeline runs in C++ tests without a GPU: 1 to 4 devices with
// small memory budgets, device-tagged allocations with use-after-free and
// wrong-device detection, page-locked buffers, streams whose work runs when
// someone synchronises (so a copy into page-locked memory lands only then),
// events, kernels run thread by thread on the host, launch-configuration
// errors, devices without a kernel image, per-thread last errors and failure
// injection at the k-th call of any kind.
//
// Misuse that a real device would punish (touching freed memory, releasing on
// the wrong device, leaking) is recorded in misuse() besides failing the call,
// so tests can assert that a run left none.

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "mlark/cuda/cuda_api.hpp"

namespace mw_test {

enum class CudaCall {
    GetDeviceCount,
    SetDevice,
    GetDevice,
    MemGetInfo,
    DeviceGetAttribute,
    Malloc,
    Free,
    HostAlloc,
    FreeHost,
    MemcpyToDevice,
    MemcpyToHost,
    Memset,
    StreamCreate,
    StreamDestroy,
    StreamSynchronize,
    EventCreate,
    EventDestroy,
    EventRecord,
    EventSynchronize,
    Launch,
    KernelRun,  // a kernel that faults while it runs; reported at synchronisation
    Count
};

struct EmulatedDevice {
    size_t memory = size_t(1) << 30;  // bytes
    int multiprocessors = 80;
    bool kernel_image = true;
};

class EmulatedCuda final : public mw::CudaApi {
public:
    explicit EmulatedCuda(std::vector<EmulatedDevice> devices);
    ~EmulatedCuda() override;

    // The k-th call (1-based, counted from now) of `call` fails with `error`.
    void fail_at(CudaCall call, size_t k, mw::CudaError error);
    // Every device count query fails with `error` (no driver, say).
    void fail_device_count(mw::CudaError error);
    // Every kernel takes at least this long to run (a slow device).
    void set_kernel_time(std::chrono::microseconds t);

    size_t calls(CudaCall call) const;
    size_t live_device_allocations() const;
    size_t live_host_allocations() const;
    size_t live_streams() const;
    size_t live_events() const;
    size_t used_memory(int device) const;
    std::vector<std::string> misuse() const;
    // This thread's current device, as the runtime would report it.
    int device_of_this_thread() const;

    mw::CudaError get_device_count(int* count) override;
    mw::CudaError set_device(int device) override;
    mw::CudaError get_device(int* device) override;
    mw::CudaError mem_get_info(size_t* free_bytes, size_t* total_bytes) override;
    mw::CudaError device_get_attribute(int* value, int attribute, int device) override;
    mw::CudaError malloc_device(void** ptr, size_t bytes) override;
    mw::CudaError free_device(void* ptr) override;
    mw::CudaError host_alloc(void** ptr, size_t bytes) override;
    mw::CudaError free_host(void* ptr) override;
    mw::CudaError memcpy_to_device_async(void* dst, const void* src, size_t bytes, mw::CudaStream stream) override;
    mw::CudaError memcpy_to_host_async(void* dst, const void* src, size_t bytes, mw::CudaStream stream) override;
    mw::CudaError memset_async(void* ptr, int value, size_t bytes, mw::CudaStream stream) override;
    mw::CudaError stream_create(mw::CudaStream* stream) override;
    mw::CudaError stream_destroy(mw::CudaStream stream) override;
    mw::CudaError stream_synchronize(mw::CudaStream stream) override;
    mw::CudaError event_create(mw::CudaEvent* event) override;
    mw::CudaError event_destroy(mw::CudaEvent event) override;
    mw::CudaError event_record(mw::CudaEvent event, mw::CudaStream stream) override;
    mw::CudaError event_synchronize(mw::CudaEvent event) override;
    void launch_kernel(const mw::KernelLaunch& launch) override;
    mw::CudaError get_last_error() override;
    mw::CudaError peek_at_last_error() override;
    const char* error_string(mw::CudaError error) override;

private:
    struct Allocation {
        size_t bytes = 0;
        int device = -1;  // -1: page-locked host memory
        bool live = true;
        std::unique_ptr<unsigned char[]> memory;
    };
    struct Op {
        uint64_t seq = 0;
        std::function<mw::CudaError()> run;
    };
    struct Stream {
        int device = 0;
        bool live = true;
        uint64_t next_seq = 1;
        std::deque<Op> ops;
    };
    struct Event {
        int device = 0;
        bool live = true;
        Stream* stream = nullptr;  // null until recorded
        uint64_t seq = 0;
    };

    // All members below are guarded by mutex_.
    mw::CudaError fail(mw::CudaError error);
    bool injected(CudaCall call, mw::CudaError* error);
    int current_device() const;
    void note_misuse(const std::string& what);
    Allocation* find(const void* p, size_t bytes, bool want_device);
    Stream* live_stream(mw::CudaStream s, const char* call);
    mw::CudaError check_device_range(const void* p, size_t bytes, const Stream* s, const char* call);
    mw::CudaError admit(CudaCall call, mw::CudaStream stream, const void* device_ptr, size_t bytes, const char* what,
                        Stream** s);
    void enqueue(Stream& s, std::function<mw::CudaError()> run);
    void enqueue_pinned_copy(Stream& s, void* dst, const void* src, size_t bytes, Allocation* pinned);
    // Runs the stream's work up to and including `seq` (0: all of it).
    void flush(Stream& s, uint64_t seq = 0);
    mw::CudaError sticky(int device) const;

    mutable std::mutex mutex_;
    std::vector<EmulatedDevice> devices_;
    std::vector<size_t> used_;
    std::vector<mw::CudaError> sticky_;
    std::map<uintptr_t, Allocation> allocations_;
    std::vector<std::unique_ptr<Stream>> streams_;
    std::vector<std::unique_ptr<Event>> events_;
    std::map<std::thread::id, int> device_of_thread_;
    std::map<std::thread::id, mw::CudaError> last_error_;
    size_t counts_[static_cast<size_t>(CudaCall::Count)] = {};
    std::multimap<size_t, std::pair<size_t, mw::CudaError>> injections_;  // call -> (k, error)
    mw::CudaError device_count_error_ = mw::cuda_error::success;
    std::chrono::microseconds kernel_time_{0};
    std::vector<std::string> misuse_;
};

// Installs an emulation as the process's CUDA runtime and device count for a
// scope, and gives the default executor a GPU pool of one worker per device.
class ScopedEmulation {
public:
    explicit ScopedEmulation(std::vector<EmulatedDevice> devices);
    ScopedEmulation(size_t device_count, size_t memory_per_device);
    ~ScopedEmulation();
    ScopedEmulation(const ScopedEmulation&) = delete;
    ScopedEmulation& operator=(const ScopedEmulation&) = delete;

    EmulatedCuda& cuda() { return *cuda_; }

private:
    std::unique_ptr<EmulatedCuda> cuda_;
    mw::CudaApi* previous_;
};

}  // namespace mw_test
