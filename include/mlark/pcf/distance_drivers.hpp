#pragma once
// The requests that turn tensors of PCFs into a started task plus the result
// it fills: distance matrices, cross distances, kernel matrices and per-PCF
// norms. Each driver allocates the result, handles empty input, chooses
// between the CPU pool and a GPU runner, and returns at once.
//
// A runner is how a GPU backend plugs in: it builds an unstarted GPU task
// over the result and the PCFs. An empty runner means "no GPU backend"; the
// GPU path also needs the force-CPU flag off, the size to reach the CUDA
// threshold and a GPU pool to exist (otherwise the CPU computes).

#include <cstddef>
#include <functional>
#include <memory>
#include <utility>
#include <vector>

#include "mlark/executor/task.hpp"
#include "mlark/pcf/distance_matrix.hpp"
#include "mlark/pcf/integral_ops.hpp"
#include "mlark/pcf/pcf.hpp"
#include "mlark/pcf/symmetric_matrix.hpp"
#include "mlark/tensor/tensor.hpp"

namespace mw {

using TaskPtr = std::unique_ptr<StoppableTask<void>>;

// Runners take the lists by value: the drivers hand them over by move, so the
// PCFs are copied out of the tensor once and then only flattened.
template <class T>
using PairwiseRunner = std::function<TaskPtr(DistanceMatrix<T>&, std::vector<Pcf<T, T>>, T, T)>;
template <class T>
using KernelRunner = std::function<TaskPtr(SymmetricMatrix<T>&, std::vector<Pcf<T, T>>, T, T)>;
template <class T>
using CrossRunner = std::function<TaskPtr(Tensor<T>&, std::vector<Pcf<T, T>>, std::vector<Pcf<T, T>>, T, T)>;

// Distance matrix of a one-dimensional tensor of PCFs (L1 or Lp operation).
template <class T, class Op>
std::pair<TaskPtr, DistanceMatrix<T>> pdist(const Tensor<Pcf<T, T>>& pcfs, Op op, const PairwiseRunner<T>& runner);

// L2 inner-product (kernel) matrix of a one-dimensional tensor of PCFs.
template <class T>
std::pair<TaskPtr, SymmetricMatrix<T>> l2_kernel(const Tensor<Pcf<T, T>>& pcfs, const KernelRunner<T>& runner);

// Distances of every PCF of x to every PCF of y, shape x.shape + y.shape.
template <class T, class Op>
std::pair<TaskPtr, Tensor<T>> cdist(const Tensor<Pcf<T, T>>& x, const Tensor<Pcf<T, T>>& y, Op op,
                                    const CrossRunner<T>& runner);

// Per-PCF norms, computed before the call returns; the task is finished.
template <class T>
std::pair<TaskPtr, Tensor<T>> lpnorm_l1(const Tensor<Pcf<T, T>>& pcfs);
template <class T>
std::pair<TaskPtr, Tensor<T>> lpnorm_lp(const Tensor<Pcf<T, T>>& pcfs, T p);

// All PCFs of a tensor in row-major order (the form GPU runners take).
template <class T>
std::vector<Pcf<T, T>> to_vector(const Tensor<Pcf<T, T>>& t);

#define MW_DISTANCE_DRIVERS_EXTERN(T)                                                                            \
    extern template std::pair<TaskPtr, DistanceMatrix<T>> pdist(const Tensor<Pcf<T, T>>&, OperationL1Dist<T, T>, \
                                                                const PairwiseRunner<T>&);                       \
    extern template std::pair<TaskPtr, DistanceMatrix<T>> pdist(const Tensor<Pcf<T, T>>&, OperationLpDist<T, T>, \
                                                                const PairwiseRunner<T>&);                       \
    extern template std::pair<TaskPtr, SymmetricMatrix<T>> l2_kernel(const Tensor<Pcf<T, T>>&,                   \
                                                                     const KernelRunner<T>&);                    \
    extern template std::pair<TaskPtr, Tensor<T>> cdist(const Tensor<Pcf<T, T>>&, const Tensor<Pcf<T, T>>&,      \
                                                        OperationL1Dist<T, T>, const CrossRunner<T>&);           \
    extern template std::pair<TaskPtr, Tensor<T>> cdist(const Tensor<Pcf<T, T>>&, const Tensor<Pcf<T, T>>&,      \
                                                        OperationLpDist<T, T>, const CrossRunner<T>&);           \
    extern template std::pair<TaskPtr, Tensor<T>> lpnorm_l1(const Tensor<Pcf<T, T>>&);                           \
    extern template std::pair<TaskPtr, Tensor<T>> lpnorm_lp(const Tensor<Pcf<T, T>>&, T);                        \
    extern template std::vector<Pcf<T, T>> to_vector(const Tensor<Pcf<T, T>>&);

MW_DISTANCE_DRIVERS_EXTERN(float)
MW_DISTANCE_DRIVERS_EXTERN(double)
#undef MW_DISTANCE_DRIVERS_EXTERN

}  // namespace mw
