#include "mlark/pcf/distance_drivers.hpp"

#include <iostream>
#include <limits>
#include <stdexcept>
#include <string>

#include "mlark/executor/executor.hpp"
#include "mlark/executor/settings.hpp"
#include "mlark/pcf/cross_task.hpp"
#include "mlark/pcf/matrix_storage.hpp"
#include "mlark/pcf/norm_task.hpp"
#include "mlark/pcf/norms.hpp"
#include "mlark/pcf/pairwise_task.hpp"
#include "mlark/pcf/tensor1d_iterator.hpp"
#include "mlark/tensor/walk.hpp"

namespace mw {

namespace {

template <class T>
void require_one_axis(const Tensor<Pcf<T, T>>& pcfs, const char* request) {
  if (pcfs.ndim() != 1) {
    throw std::invalid_argument(std::string(request) + ": expected a one-dimensional tensor of PCFs, got shape " +
                                shape_to_string(pcfs.shape()));
  }
}

void verbose_line(const char* text) {
  if (settings().device_verbose) std::cout << text << std::endl;
}

// The GPU path needs a backend (runner), the force-CPU flag off, a problem at
// least as large as the threshold and a GPU pool to run on; without a GPU
// pool the CPU computes instead of the backend failing.
bool use_gpu(bool has_runner, unsigned __int128 problem, unsigned __int128 threshold) {
  if (!has_runner) return false;
  const Settings& s = settings();
  if (s.force_cpu || problem < threshold) return false;
  return default_executor().gpu() != nullptr;
}

TaskPtr start_gpu_task(TaskPtr task) {
  if (!task) throw std::runtime_error("The GPU backend returned no task.");
  task->start(default_executor());
  return task;
}

template <class T>
struct L1NormOf {
  T operator()(const Pcf<T, T>& f) const { return single_l1_norm(f); }
};

template <class T>
struct LpNormOf {
  T p;
  T operator()(const Pcf<T, T>& f) const { return single_lp_norm(f, p); }
};

}  // namespace

template <class T>
std::vector<Pcf<T, T>> to_vector(const Tensor<Pcf<T, T>>& t) {
  std::vector<Pcf<T, T>> out;
  if (t.size() == 0) return out;
  out.reserve(t.size());
  detail::walk(t, [&](const std::vector<size_t>& idx) { out.push_back(t.at(idx)); });
  return out;
}

template <class T, class Op>
std::pair<TaskPtr, DistanceMatrix<T>> pdist(const Tensor<Pcf<T, T>>& pcfs, Op op, const PairwiseRunner<T>& runner) {
  require_one_axis(pcfs, "pdist");
  const size_t n = pcfs.shape()[0];
  DistanceMatrix<T> matrix(n, T(0));
  if (n == 0) return {make_empty_task(), matrix};
  using It = Tensor1dValueIterator<Tensor<Pcf<T, T>>>;
  const It begin(pcfs, 0);
  const It end(pcfs, n);
  if (use_gpu(static_cast<bool>(runner), n, settings().cuda_threshold)) {
    verbose_line("Integral computation on CUDA device(s)");
    const std::vector<Pcf<T, T>> list(begin, end);
    TaskPtr task = start_gpu_task(runner(matrix, list, T(0), std::numeric_limits<T>::max()));
    return {std::move(task), matrix};
  }
  verbose_line("Integral computation on CPU(s)");
  TaskPtr task =
      detail::make_started_task<CpuPairwiseIntegrationTask<Op, It, DistanceMatrix<T>, false>>(matrix, begin, end, op);
  return {std::move(task), matrix};
}

template <class T>
std::pair<TaskPtr, SymmetricMatrix<T>> l2_kernel(const Tensor<Pcf<T, T>>& pcfs, const KernelRunner<T>& runner) {
  require_one_axis(pcfs, "l2");
  const size_t n = pcfs.shape()[0];
  SymmetricMatrix<T> matrix(n, T(0));
  if (n == 0) return {make_empty_task(), matrix};
  using It = Tensor1dValueIterator<Tensor<Pcf<T, T>>>;
  const It begin(pcfs, 0);
  const It end(pcfs, n);
  if (use_gpu(static_cast<bool>(runner), n, settings().cuda_threshold)) {
    verbose_line("Kernel computation on CUDA device(s)");
    const std::vector<Pcf<T, T>> list(begin, end);
    TaskPtr task = start_gpu_task(runner(matrix, list, T(0), std::numeric_limits<T>::max()));
    return {std::move(task), matrix};
  }
  verbose_line("Kernel computation on CPU(s)");
  using Op = OperationL2InnerProduct<T, T>;
  TaskPtr task = detail::make_started_task<CpuPairwiseIntegrationTask<Op, It, SymmetricMatrix<T>, true>>(
      matrix, begin, end, Op{});
  return {std::move(task), matrix};
}

template <class T, class Op>
std::pair<TaskPtr, Tensor<T>> cdist(const Tensor<Pcf<T, T>>& x, const Tensor<Pcf<T, T>>& y, Op op,
                                    const CrossRunner<T>& runner) {
  std::vector<size_t> shape(x.shape());
  shape.insert(shape.end(), y.shape().begin(), y.shape().end());
  // Zero storage straight from the system (see allocate_filled): the workers
  // fill it in parallel.
  const size_t count = detail::checked_numel(shape, sizeof(T));
  Tensor<T> out(detail::allocate_filled<T>(count, T(0)), shape, Tensor<T>::row_major_strides(shape), 0,
                ViewType::Strided, true);
  const size_t nx = x.size();
  const size_t ny = y.size();
  if (nx == 0 || ny == 0) return {make_empty_task(), out};
  const unsigned __int128 t = settings().cuda_threshold;
  if (use_gpu(static_cast<bool>(runner), static_cast<unsigned __int128>(nx) * ny, t * t)) {
    verbose_line("Cross-distance computation on CUDA device(s)");
    TaskPtr task = start_gpu_task(runner(out, to_vector(x), to_vector(y), T(0), std::numeric_limits<T>::max()));
    return {std::move(task), out};
  }
  TaskPtr task = detail::make_started_task<CdistTask<Op>>(x, y, out, op);
  return {std::move(task), out};
}

template <class T>
std::pair<TaskPtr, Tensor<T>> lpnorm_l1(const Tensor<Pcf<T, T>>& pcfs) {
  Tensor<T> out(pcfs.shape(), T(0));
  TaskPtr task = detail::make_started_task<ApplyFunctional<Tensor<Pcf<T, T>>, Tensor<T>, L1NormOf<T>>>(
      pcfs, out, L1NormOf<T>{});
  return {std::move(task), out};
}

template <class T>
std::pair<TaskPtr, Tensor<T>> lpnorm_lp(const Tensor<Pcf<T, T>>& pcfs, T p) {
  Tensor<T> out(pcfs.shape(), T(0));
  TaskPtr task = detail::make_started_task<ApplyFunctional<Tensor<Pcf<T, T>>, Tensor<T>, LpNormOf<T>>>(
      pcfs, out, LpNormOf<T>{p});
  return {std::move(task), out};
}

#define MW_DISTANCE_DRIVERS_INSTANTIATE(T)                                                                          \
  template std::pair<TaskPtr, DistanceMatrix<T>> pdist(const Tensor<Pcf<T, T>>&, OperationL1Dist<T, T>,             \
                                                       const PairwiseRunner<T>&);                                   \
  template std::pair<TaskPtr, DistanceMatrix<T>> pdist(const Tensor<Pcf<T, T>>&, OperationLpDist<T, T>,             \
                                                       const PairwiseRunner<T>&);                                   \
  template std::pair<TaskPtr, SymmetricMatrix<T>> l2_kernel(const Tensor<Pcf<T, T>>&, const KernelRunner<T>&);     \
  template std::pair<TaskPtr, Tensor<T>> cdist(const Tensor<Pcf<T, T>>&, const Tensor<Pcf<T, T>>&,                 \
                                               OperationL1Dist<T, T>, const CrossRunner<T>&);                       \
  template std::pair<TaskPtr, Tensor<T>> cdist(const Tensor<Pcf<T, T>>&, const Tensor<Pcf<T, T>>&,                 \
                                               OperationLpDist<T, T>, const CrossRunner<T>&);                       \
  template std::pair<TaskPtr, Tensor<T>> lpnorm_l1(const Tensor<Pcf<T, T>>&);                                      \
  template std::pair<TaskPtr, Tensor<T>> lpnorm_lp(const Tensor<Pcf<T, T>>&, T);                                   \
  template std::vector<Pcf<T, T>> to_vector(const Tensor<Pcf<T, T>>&);

MW_DISTANCE_DRIVERS_INSTANTIATE(float)
MW_DISTANCE_DRIVERS_INSTANTIATE(double)

}  // namespace mw
