#pragma once

// What only _mw_cuda12 adds to the module entry: when the module loads, the
// GPU backend is installed (the CUDA runtime behind mw::cuda_api, the device
// counter the executor sizes its GPU pool by, the drivers' GPU entry points,
// and a wait that releases the interpreter lock), and the module functions
// report a CUDA build. Included once, by module.cpp.

#include <pybind11/pybind11.h>

#include <functional>

#include "bindings.hpp"
#include "mlark/cuda/cuda_api.hpp"
#include "mlark/cuda/cuda_matrix_integrate.hpp"
#include "mlark/executor/device_count.hpp"
#include "gil.hpp"
#include "runner.hpp"

namespace {

size_t get_ngpus_with_cuda() { return mw::cuda_get_ngpus(); }

const mw_py::DeliverableInfo deliverable{"CUDA", true, &get_ngpus_with_cuda};

// A GPU task destroyed from Python waits for its run; the GPU workers never
// need the interpreter, so the wait lets other Python threads go on.
void wait_outside_interpreter(const std::function<void()>& wait) {
    if (Py_IsInitialized() && PyGILState_Check()) {
        mw_py::without_gil(wait);
    } else {
        wait();
    }
}

template <class T>
void install_gpu_entries() {
    mw_py::GpuBackend<T>& b = mw_py::gpu_backend<T>();
    b.pdist_l1 = &mw::cuda_pdist_l1<T>;
    b.pdist_lp = &mw::cuda_pdist_lp<T>;
    b.cdist_l1 = &mw::cuda_cdist_l1<T>;
    b.cdist_lp = &mw::cuda_cdist_lp<T>;
    b.l2_kernel = &mw::cuda_l2_kernel<T>;
}

[[maybe_unused]] const bool cuda_backend_installed = [] {
    mw::set_cuda_api(&mw::runtime_cuda_api());
    mw::detail::set_device_counter(&mw::cuda_runtime_device_count);
    mw::detail::set_blocking_wait_hook(&wait_outside_interpreter);
    install_gpu_entries<float>();
    install_gpu_entries<double>();
    return true;
}();

}  // namespace
