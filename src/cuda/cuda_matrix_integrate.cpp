// The backend's entry points, instantiated for float and double. The kernel
// images themselves are compiled from src/cuda/cuda_kernels.cu in the CUDA
// build; this file is host code only.

#include "mlark/cuda/cuda_matrix_integrate.hpp"

#include "mlark/cuda/cuda_tasks.hpp"
#include "mlark/pcf/integral_ops.hpp"

namespace mw {

// The PCFs are taken by value and moved into the task, so a caller that no longer needs them can
// move them in. The results go to out through the writer, so out must outlive the task's work.
template <class T>
std::unique_ptr<StoppableTask<void>> cuda_pdist_l1(DistanceMatrix<T>& out, CudaPcfs<T> pcfs, T t_min, T t_max) {
    using Writer = BlockResultWriter<DistanceMatrix<T>, 1>;
    // The writer's template argument and the last argument are both 1 here and both 2 in
    // cuda_l2_kernel; keep each pair in step.
    return detail::make_cuda_pairwise_task(Writer(out), std::move(pcfs), OperationL1Dist<T, T>{}, t_min, t_max, 1);
}

template <class T>
std::unique_ptr<StoppableTask<void>> cuda_pdist_lp(DistanceMatrix<T>& out, CudaPcfs<T> pcfs, T p, T t_min, T t_max) {
    using Writer = BlockResultWriter<DistanceMatrix<T>, 1>;
    // The exponent travels inside the operation object, unlike the L1 operation, which is built
    // without arguments.
    return detail::make_cuda_pairwise_task(Writer(out), std::move(pcfs), OperationLpDist<T, T>(p), t_min, t_max, 1);
}

// Computes inner products, not distances: a PCF paired with itself gives its squared L2 norm,
// which need not be 0.
template <class T>
std::unique_ptr<StoppableTask<void>> cuda_l2_kernel(SymmetricMatrix<T>& out, CudaPcfs<T> pcfs, T t_min, T t_max) {
    using Writer = BlockResultWriter<SymmetricMatrix<T>, 2>;
    return detail::make_cuda_pairwise_task(Writer(out), std::move(pcfs), OperationL2InnerProduct<T, T>{}, t_min, t_max,
                                           2);
}

template <class T>
std::unique_ptr<StoppableTask<void>> cuda_cdist_l1(Tensor<T>& out, CudaPcfs<T> x, CudaPcfs<T> y, T t_min, T t_max) {
    // The cross forms take two separate collections and hand the dense tensor straight to
    // make_cuda_cross_task, without choosing a writer here.
    return detail::make_cuda_cross_task(out, std::move(x), std::move(y), OperationL1Dist<T, T>{}, t_min, t_max);
}

template <class T>
std::unique_ptr<StoppableTask<void>> cuda_cdist_lp(Tensor<T>& out, CudaPcfs<T> x, CudaPcfs<T> y, T p, T t_min,
                                                   T t_max) {
    return detail::make_cuda_cross_task(out, std::move(x), std::move(y), OperationLpDist<T, T>(p), t_min, t_max);
}

// Uses the same operation as cuda_l2_kernel, so the entries are L2 inner products of x and y, not
// L2 distances.
template <class T>
std::unique_ptr<StoppableTask<void>> cuda_cdist_l2(Tensor<T>& out, CudaPcfs<T> x, CudaPcfs<T> y, T t_min, T t_max) {
    return detail::make_cuda_cross_task(out, std::move(x), std::move(y), OperationL2InnerProduct<T, T>{}, t_min, t_max);
}

// The template bodies live in this source, so code that sees just the declarations links against
// these instantiations. A new entry point needs a row here, with parameters that match its
// template exactly; the lp rows carry one more T for p.
#define MW_CUDA_ENTRY_INSTANTIATE(T)                                                                            \
    template std::unique_ptr<StoppableTask<void>> cuda_pdist_l1(DistanceMatrix<T>&, CudaPcfs<T>, T, T);         \
    template std::unique_ptr<StoppableTask<void>> cuda_pdist_lp(DistanceMatrix<T>&, CudaPcfs<T>, T, T, T);      \
    template std::unique_ptr<StoppableTask<void>> cuda_l2_kernel(SymmetricMatrix<T>&, CudaPcfs<T>, T, T);       \
    template std::unique_ptr<StoppableTask<void>> cuda_cdist_l1(Tensor<T>&, CudaPcfs<T>, CudaPcfs<T>, T, T);    \
    template std::unique_ptr<StoppableTask<void>> cuda_cdist_lp(Tensor<T>&, CudaPcfs<T>, CudaPcfs<T>, T, T, T); \
    template std::unique_ptr<StoppableTask<void>> cuda_cdist_l2(Tensor<T>&, CudaPcfs<T>, CudaPcfs<T>, T, T);

// Another element type needs its own line here, or its callers fail at link time.
MW_CUDA_ENTRY_INSTANTIATE(float)
MW_CUDA_ENTRY_INSTANTIATE(double)

}  // namespace mw
