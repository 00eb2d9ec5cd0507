#pragma once

// The seam between the shared binding code and a GPU backend. The binding
// files are compiled once for both deliverables, so they cannot know at
// compile time whether a backend exists. Instead they ask this registry at
// call time: it is empty in _mw_cpu, and the CUDA deliverable's own module
// file fills it (gpu_backend<float>() and gpu_backend<double>()) before the
// module body registers anything. An empty entry gives an empty runner, and
// the drivers never take the GPU path without a runner.

#include <pybind11/pybind11.h>

#include <utility>
#include <vector>

#include "mlark/pcf/distance_drivers.hpp"

namespace mw_py {

// A driver's (task, result) as a plain Python tuple, so the methods show
// "-> tuple" and Python owns the task from here on.
template <class Result>
pybind11::tuple task_and_result(std::pair<mw::TaskPtr, Result>&& r) {
    return pybind11::make_tuple(std::move(r.first), std::move(r.second));
}

// The lists are taken by value and handed on by move.
template <class T>
struct GpuBackend {
    using Pcfs = std::vector<mw::Pcf<T, T>>;
    mw::TaskPtr (*pdist_l1)(mw::DistanceMatrix<T>& out, Pcfs pcfs, T t_min, T t_max) = nullptr;
    mw::TaskPtr (*pdist_lp)(mw::DistanceMatrix<T>& out, Pcfs pcfs, T p, T t_min, T t_max) = nullptr;
    mw::TaskPtr (*cdist_l1)(mw::Tensor<T>& out, Pcfs x, Pcfs y, T t_min, T t_max) = nullptr;
    mw::TaskPtr (*cdist_lp)(mw::Tensor<T>& out, Pcfs x, Pcfs y, T p, T t_min, T t_max) = nullptr;
    mw::TaskPtr (*l2_kernel)(mw::SymmetricMatrix<T>& out, Pcfs pcfs, T t_min, T t_max) = nullptr;
};

// One registry per deliverable (each module is its own shared object).
template <class T>
GpuBackend<T>& gpu_backend() {
    static GpuBackend<T> backend;
    return backend;
}

template <class T>
mw::PairwiseRunner<T> pdist_l1_runner() {
    auto entry = gpu_backend<T>().pdist_l1;
    if (entry == nullptr) return {};
    return [entry](mw::DistanceMatrix<T>& out, std::vector<mw::Pcf<T, T>> pcfs, T t_min, T t_max) {
        return entry(out, std::move(pcfs), t_min, t_max);
    };
}

template <class T>
mw::PairwiseRunner<T> pdist_lp_runner(T p) {
    auto entry = gpu_backend<T>().pdist_lp;
    if (entry == nullptr) return {};
    return [entry, p](mw::DistanceMatrix<T>& out, std::vector<mw::Pcf<T, T>> pcfs, T t_min, T t_max) {
        return entry(out, std::move(pcfs), p, t_min, t_max);
    };
}

template <class T>
mw::CrossRunner<T> cdist_l1_runner() {
    auto entry = gpu_backend<T>().cdist_l1;
    if (entry == nullptr) return {};
    return [entry](mw::Tensor<T>& out, std::vector<mw::Pcf<T, T>> x, std::vector<mw::Pcf<T, T>> y, T t_min, T t_max) {
        return entry(out, std::move(x), std::move(y), t_min, t_max);
    };
}

template <class T>
mw::CrossRunner<T> cdist_lp_runner(T p) {
    auto entry = gpu_backend<T>().cdist_lp;
    if (entry == nullptr) return {};
    return [entry, p](mw::Tensor<T>& out, std::vector<mw::Pcf<T, T>> x, std::vector<mw::Pcf<T, T>> y, T t_min,
                      T t_max) { return entry(out, std::move(x), std::move(y), p, t_min, t_max); };
}

template <class T>
mw::KernelRunner<T> l2_kernel_runner() {
    auto entry = gpu_backend<T>().l2_kernel;
    if (entry == nullptr) return {};
    return [entry](mw::SymmetricMatrix<T>& out, std::vector<mw::Pcf<T, T>> pcfs, T t_min, T t_max) {
        return entry(out, std::move(pcfs), t_min, t_max);
    };
}

}  // namespace mw_py
