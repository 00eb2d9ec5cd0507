#pragma once

// The doors into the GPU backend, called by the distance and kernel drivers
// when a problem goes to the GPUs. Each returns a new, unstarted GPU task over
// its own list of PCFs (pass the list as an rvalue to hand it over without a
// copy) that writes into the storage of `out`. The process must have a GPU
// pool (mw::Executor::gpu); the drivers take the CPU path when it has none.

#include <memory>
#include <vector>

#include "mlark/executor/task.hpp"
#include "mlark/pcf/distance_matrix.hpp"
#include "mlark/pcf/pcf.hpp"
#include "mlark/pcf/symmetric_matrix.hpp"
#include "mlark/tensor/tensor.hpp"

namespace mw {

template <class T>
using CudaPcfs = std::vector<Pcf<T, T>>;

template <class T>
std::unique_ptr<StoppableTask<void>> cuda_pdist_l1(DistanceMatrix<T>& out, CudaPcfs<T> pcfs, T t_min, T t_max);
template <class T>
std::unique_ptr<StoppableTask<void>> cuda_pdist_lp(DistanceMatrix<T>& out, CudaPcfs<T> pcfs, T p, T t_min, T t_max);
template <class T>
std::unique_ptr<StoppableTask<void>> cuda_l2_kernel(SymmetricMatrix<T>& out, CudaPcfs<T> pcfs, T t_min, T t_max);
template <class T>
std::unique_ptr<StoppableTask<void>> cuda_cdist_l1(Tensor<T>& out, CudaPcfs<T> x, CudaPcfs<T> y, T t_min, T t_max);
template <class T>
std::unique_ptr<StoppableTask<void>> cuda_cdist_lp(Tensor<T>& out, CudaPcfs<T> x, CudaPcfs<T> y, T p, T t_min, T t_max);
template <class T>
std::unique_ptr<StoppableTask<void>> cuda_cdist_l2(Tensor<T>& out, CudaPcfs<T> x, CudaPcfs<T> y, T t_min, T t_max);

#define MW_CUDA_ENTRY_EXTERN(T)                                                                                        \
    extern template std::unique_ptr<StoppableTask<void>> cuda_pdist_l1(DistanceMatrix<T>&, CudaPcfs<T>, T, T);         \
    extern template std::unique_ptr<StoppableTask<void>> cuda_pdist_lp(DistanceMatrix<T>&, CudaPcfs<T>, T, T, T);      \
    extern template std::unique_ptr<StoppableTask<void>> cuda_l2_kernel(SymmetricMatrix<T>&, CudaPcfs<T>, T, T);       \
    extern template std::unique_ptr<StoppableTask<void>> cuda_cdist_l1(Tensor<T>&, CudaPcfs<T>, CudaPcfs<T>, T, T);    \
    extern template std::unique_ptr<StoppableTask<void>> cuda_cdist_lp(Tensor<T>&, CudaPcfs<T>, CudaPcfs<T>, T, T, T); \
    extern template std::unique_ptr<StoppableTask<void>> cuda_cdist_l2(Tensor<T>&, CudaPcfs<T>, CudaPcfs<T>, T, T);

MW_CUDA_ENTRY_EXTERN(float)
MW_CUDA_ENTRY_EXTERN(double)
#undef MW_CUDA_ENTRY_EXTERN

}  // namespace mw
