/*
 * Holds the process-wide pointer to the CUDA runtime interface and the hook around blocking waits.
 * Callers reach the runtime through cuda_api(), so set_cuda_api must have installed one first;
 * both globals are atomic and may be swapped from another thread.
 */
#include "mlark/cuda/cuda_api.hpp"

#include <atomic>
#include <stdexcept>
#include <string>

namespace mw {

namespace {
std::atomic<CudaApi*> installed_api{nullptr};
std::atomic<detail::BlockingWaitHook> wait_hook{nullptr};
}  // namespace

CudaApi& cuda_api() {
    CudaApi* api = installed_api.load();
    if (api == nullptr) throw std::logic_error("No CUDA runtime is installed in this process.");
    return *api;
}

// Returns the previous pointer in the same atomic step, so a caller can reinstall it later.
// Nothing is deleted here: ownership stays outside.
CudaApi* set_cuda_api(CudaApi* api) { return installed_api.exchange(api); }

// Treats a missing runtime or a failed query as 0 GPUs, whereas cuda_get_ngpus throws in both
// cases.
size_t cuda_runtime_device_count() {
    CudaApi* api = installed_api.load();
    if (api == nullptr) return 0;
    int count = 0;
    if (api->get_device_count(&count) != cuda_error::success) {
        // The failed query must not linger as this thread's last error.
        (void)api->get_last_error();
        return 0;
    }
    if (count < 0) throw std::runtime_error("Negative number (" + std::to_string(count) + ") of GPUs reported!");
    return static_cast<size_t>(count);
}

size_t cuda_get_ngpus() {
    CudaApi& api = cuda_api();
    int count = 0;
    const CudaError error = api.get_device_count(&count);
    if (error != cuda_error::success) {
        (void)api.get_last_error();
        throw std::runtime_error(api.error_string(error));
    }
    if (count < 0) throw std::runtime_error("Negative number (" + std::to_string(count) + ") of GPUs reported!");
    return static_cast<size_t>(count);
}

namespace detail {

// The message text comes from the installed runtime; without one, cuda_api() throws
// std::logic_error instead.
void throw_cuda_error(CudaError error, const char* file, int line) {
    throw std::runtime_error(std::string(file) + ":" + std::to_string(line) + ": " + cuda_api().error_string(error));
}

void throw_cuda_query_error(const char* prefix, CudaError error) {
    throw std::runtime_error(std::string(prefix) + cuda_api().error_string(error));
}

void set_blocking_wait_hook(BlockingWaitHook hook) { wait_hook.store(hook); }

void blocking_wait(const std::function<void()>& wait) {
    // Loading once makes the test and the call use the same hook, even if it is replaced
    // meanwhile. The hook has to run wait itself.
    BlockingWaitHook hook = wait_hook.load();
    if (hook != nullptr) {
        hook(wait);
    } else {
        wait();
    }
}

}  // namespace detail
}  // namespace mw
