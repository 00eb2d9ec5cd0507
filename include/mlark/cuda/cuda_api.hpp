#pragma once

// The one seam between the GPU backend and the CUDA runtime. Every runtime
// call the backend makes goes through mw::cuda_api(): the CUDA deliverable
// installs an implementation that calls the runtime, and the C++ tests install
// a host emulation that runs the kernel bodies on the CPU. Nothing here names
// a runtime header, so the whole backend compiles with the host compiler.

#include <cstddef>
#include <cstdint>
#include <functional>

namespace mw {

// The runtime's error code (0 is success) and its opaque handles.
using CudaError = int;
using CudaStream = void*;
using CudaEvent = void*;

// The error codes the backend and its tests name; the values are the runtime's.
namespace cuda_error {
inline constexpr CudaError success = 0;
inline constexpr CudaError invalid_value = 1;
inline constexpr CudaError memory_allocation = 2;
inline constexpr CudaError invalid_configuration = 9;
inline constexpr CudaError insufficient_driver = 35;
inline constexpr CudaError no_device = 100;
inline constexpr CudaError invalid_device = 101;
inline constexpr CudaError no_kernel_image = 209;
inline constexpr CudaError invalid_resource_handle = 400;
inline constexpr CudaError illegal_address = 700;
inline constexpr CudaError launch_failure = 719;
}  // namespace cuda_error

// The device attribute the block planner reads.
inline constexpr int cuda_attribute_multiprocessor_count = 16;

// A launch extent: grid or thread block.
struct Dim3 {
    uint32_t x = 1;
    uint32_t y = 1;
    uint32_t z = 1;
};

// One kernel launch, in both forms an implementation may run it.
struct KernelLaunch {
    Dim3 grid;
    Dim3 block;
    CudaStream stream = nullptr;
    // The kernel's arguments as one trivially copyable record.
    const void* args = nullptr;
    size_t args_size = 0;
    // Enqueues the compiled kernel; null where the build carries no device code.
    void (*device_launch)(Dim3 grid, Dim3 block, CudaStream stream, const void* args) = nullptr;
    // Runs one thread of the kernel on the host.
    void (*host_thread)(const void* args, Dim3 block_idx, Dim3 thread_idx, Dim3 block_dim) = nullptr;
    // The device memory the kernel touches, for implementations that check it.
    const void* const* buffers = nullptr;
    size_t buffer_count = 0;
};

// The runtime calls of the backend. Each returns the runtime's error code;
// failures also become the calling thread's last error, as in the runtime.
class CudaApi {
public:
    virtual ~CudaApi() = default;

    virtual CudaError get_device_count(int* count) = 0;
    virtual CudaError set_device(int device) = 0;
    virtual CudaError get_device(int* device) = 0;
    virtual CudaError mem_get_info(size_t* free_bytes, size_t* total_bytes) = 0;
    virtual CudaError device_get_attribute(int* value, int attribute, int device) = 0;

    virtual CudaError malloc_device(void** ptr, size_t bytes) = 0;
    virtual CudaError free_device(void* ptr) = 0;
    // Page-locked host memory, the target of asynchronous device-to-host copies.
    virtual CudaError host_alloc(void** ptr, size_t bytes) = 0;
    virtual CudaError free_host(void* ptr) = 0;

    // Asynchronous copies and memset, ordered on `stream`. A copy from pageable
    // host memory has read its source when the call returns.
    virtual CudaError memcpy_to_device_async(void* dst, const void* src, size_t bytes, CudaStream stream) = 0;
    virtual CudaError memcpy_to_host_async(void* dst, const void* src, size_t bytes, CudaStream stream) = 0;
    virtual CudaError memset_async(void* ptr, int value, size_t bytes, CudaStream stream) = 0;

    virtual CudaError stream_create(CudaStream* stream) = 0;
    virtual CudaError stream_destroy(CudaStream stream) = 0;
    virtual CudaError stream_synchronize(CudaStream stream) = 0;
    // Events without timing, to wait for one point of a stream.
    virtual CudaError event_create(CudaEvent* event) = 0;
    virtual CudaError event_destroy(CudaEvent event) = 0;
    virtual CudaError event_record(CudaEvent event, CudaStream stream) = 0;
    virtual CudaError event_synchronize(CudaEvent event) = 0;

    // Launch errors (configuration, missing kernel image) become the last error.
    virtual void launch_kernel(const KernelLaunch& launch) = 0;
    // The calling thread's last error; get clears it, peek does not.
    virtual CudaError get_last_error() = 0;
    virtual CudaError peek_at_last_error() = 0;
    virtual const char* error_string(CudaError error) = 0;
};

// The installed implementation; throws std::logic_error when none is.
CudaApi& cuda_api();
// Installs `api` (null uninstalls) and returns the previous one.
CudaApi* set_cuda_api(CudaApi* api);

// The implementation over the CUDA runtime; exists only in the CUDA build.
CudaApi& runtime_cuda_api();

// The device count as the executor sees it: 0 when the runtime reports an
// error (no driver, no device); a negative count is refused.
size_t cuda_runtime_device_count();

// The device count for Python's get_ngpus: a runtime error is raised with
// the runtime's text.
size_t cuda_get_ngpus();

namespace detail {

// Throws std::runtime_error "<file>:<line>: <runtime's text for error>".
[[noreturn]] void throw_cuda_error(CudaError error, const char* file, int line);

// Throws std::runtime_error "<prefix><runtime's text for error>".
[[noreturn]] void throw_cuda_query_error(const char* prefix, CudaError error);

// How a GPU task waits for its run while being destroyed. The Python module
// installs a hook that releases the interpreter lock around the wait.
using BlockingWaitHook = void (*)(const std::function<void()>& wait);
void set_blocking_wait_hook(BlockingWaitHook hook);
void blocking_wait(const std::function<void()>& wait);

}  // namespace detail
}  // namespace mw

// Tests a runtime call and throws the backend's error for a failure.
#define MW_CUDA_CHECK(call)                                                           \
    do {                                                                              \
        const ::mw::CudaError mw_cuda_check_error_ = (call);                          \
        if (mw_cuda_check_error_ != ::mw::cuda_error::success)                        \
            ::mw::detail::throw_cuda_error(mw_cuda_check_error_, __FILE__, __LINE__); \
    } while (0)
