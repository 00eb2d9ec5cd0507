// mw::CudaApi over the CUDA runtime, compiled only into _mw_cuda12. The
// runtime is linked statically and reaches the driver at run time, so every
// call below reports an error (rather than failing to load) on a machine
// without a GPU or driver.

#include <cuda_runtime_api.h>

#include "mlark/cuda/cuda_api.hpp"

namespace mw {

namespace {

// The cast keeps the number, so a CudaError holds the runtime's own code and error_string can cast
// it back unchanged.
CudaError code(cudaError_t e) { return static_cast<CudaError>(e); }

cudaStream_t as_stream(CudaStream s) { return static_cast<cudaStream_t>(s); }
cudaEvent_t as_event(CudaEvent e) { return static_cast<cudaEvent_t>(e); }

// A launch that cannot reach the runtime (an instance without a kernel image
// in this build) is reported like a refused launch.
thread_local CudaError pending_launch_error = cuda_error::success;

// Holds no data members: the runtime keeps its own state and the pending launch error lives per
// thread, so one instance can serve several threads.
class RuntimeCudaApi final : public CudaApi {
public:
    CudaError get_device_count(int* count) override { return code(cudaGetDeviceCount(count)); }
    // The runtime keeps the current device per host thread, so this affects later calls from the
    // calling thread only.
    CudaError set_device(int device) override { return code(cudaSetDevice(device)); }
    CudaError get_device(int* device) override { return code(cudaGetDevice(device)); }
    CudaError mem_get_info(size_t* free_bytes, size_t* total_bytes) override {
        return code(cudaMemGetInfo(free_bytes, total_bytes));
    }
    CudaError device_get_attribute(int* value, int attribute, int device) override {
        return code(cudaDeviceGetAttribute(value, static_cast<cudaDeviceAttr>(attribute), device));
    }
    CudaError malloc_device(void** ptr, size_t bytes) override { return code(cudaMalloc(ptr, bytes)); }
    CudaError free_device(void* ptr) override { return code(cudaFree(ptr)); }
    // Page-locked memory, which must go back through free_host, not free_device.
    CudaError host_alloc(void** ptr, size_t bytes) override {
        return code(cudaHostAlloc(ptr, bytes, cudaHostAllocDefault));
    }
    CudaError free_host(void* ptr) override { return code(cudaFreeHost(ptr)); }
    // May return before the bytes have moved, so both buffers must stay valid until the stream has
    // passed this copy.
    CudaError memcpy_to_device_async(void* dst, const void* src, size_t bytes, CudaStream stream) override {
        return code(cudaMemcpyAsync(dst, src, bytes, cudaMemcpyHostToDevice, as_stream(stream)));
    }
    CudaError memcpy_to_host_async(void* dst, const void* src, size_t bytes, CudaStream stream) override {
        return code(cudaMemcpyAsync(dst, src, bytes, cudaMemcpyDeviceToHost, as_stream(stream)));
    }
    // Sets each byte to the low 8 bits of value: value 1 over a 4-byte int gives 0x01010101, not
    // 1.
    CudaError memset_async(void* ptr, int value, size_t bytes, CudaStream stream) override {
        return code(cudaMemsetAsync(ptr, value, bytes, as_stream(stream)));
    }
    CudaError stream_create(CudaStream* stream) override {
        // Starts null so that a failed create does not hand the caller an indeterminate handle.
        cudaStream_t s = nullptr;
        const CudaError e = code(cudaStreamCreate(&s));
        *stream = s;
        return e;
    }
    CudaError stream_destroy(CudaStream stream) override { return code(cudaStreamDestroy(as_stream(stream))); }
    CudaError stream_synchronize(CudaStream stream) override { return code(cudaStreamSynchronize(as_stream(stream))); }
    CudaError event_create(CudaEvent* event) override {
        cudaEvent_t e = nullptr;
        // Without timing the event can order and wait for work, but elapsed time cannot be read
        // from it.
        const CudaError result = code(cudaEventCreateWithFlags(&e, cudaEventDisableTiming));
        *event = e;
        return result;
    }
    CudaError event_destroy(CudaEvent event) override { return code(cudaEventDestroy(as_event(event))); }
    CudaError event_record(CudaEvent event, CudaStream stream) override {
        return code(cudaEventRecord(as_event(event), as_stream(stream)));
    }
    CudaError event_synchronize(CudaEvent event) override { return code(cudaEventSynchronize(as_event(event))); }
    // Returns nothing: a caller learns of a refused launch through get_last_error or
    // peek_at_last_error on the same thread.
    void launch_kernel(const KernelLaunch& launch) override {
        if (launch.device_launch == nullptr) {
            pending_launch_error = cuda_error::no_kernel_image;
            return;
        }
        launch.device_launch(launch.grid, launch.block, launch.stream, launch.args);
    }
    CudaError get_last_error() override {
        // Read first, even when a pending launch error will win, because reading also resets the
        // runtime's error. With both set, this call returns no_kernel_image and the next returns
        // success, unless something failed in between.
        const CudaError runtime = code(cudaGetLastError());
        if (pending_launch_error != cuda_error::success) {
            const CudaError e = pending_launch_error;
            pending_launch_error = cuda_error::success;
            return e;
        }
        return runtime;
    }
    // Gives the pending launch error the same precedence as get_last_error but clears neither, so
    // repeated peeks agree.
    CudaError peek_at_last_error() override {
        if (pending_launch_error != cuda_error::success) return pending_launch_error;
        return code(cudaPeekAtLastError());
    }
    const char* error_string(CudaError error) override { return cudaGetErrorString(static_cast<cudaError_t>(error)); }
};

}  // namespace

// Built on first use, with initialisation that is thread-safe; callers share the instance and must
// not delete it.
CudaApi& runtime_cuda_api() {
    static RuntimeCudaApi api;
    return api;
}

}  // namespace mw
