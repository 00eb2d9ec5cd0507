/*
 * Starts the tasks that compute distance matrices, kernel matrices, cross distances and norms of
 * PCF tensors. Each driver allocates its result and returns it paired with a started task; the
 * result is complete only once that task has ended. pdist and l2_kernel share pairwise_matrix,
 * which like cdist picks the GPU runner or the CPU task through use_gpu. The norms go through
 * norms_of and have no GPU path.
 */
#include "mlark/pcf/distance_drivers.hpp"

#include <iostream>
#include <limits>
#include <stdexcept>
#include <string>

#include "mlark/executor/executor.hpp"
#include "mlark/executor/settings.hpp"
#include "mlark/pcf/cross_task.hpp"
#include "mlark/pcf/lp_exponent.hpp"
#include "mlark/pcf/matrix_storage.hpp"
#include "mlark/pcf/norm_task.hpp"
#include "mlark/pcf/norms.hpp"
#include "mlark/pcf/pairwise_task.hpp"
#include "mlark/pcf/tensor1d_iterator.hpp"
#include "mlark/tensor/walk.hpp"

namespace mw {

namespace {

// The request's name opens the message, so the user sees which call refused the tensor.
template <class T>
void require_one_axis(const Tensor<Pcf<T, T>>& pcfs, const char* request) {
    if (pcfs.ndim() != 1) {
        throw std::invalid_argument(std::string(request) + ": expected a one-dimensional tensor of PCFs, got shape " +
                                    shape_to_string(pcfs.shape()));
    }
}

// std::endl flushes, so the line is visible while the computation is still running.
void verbose_line(const char* text) {
    if (settings().device_verbose) std::cout << text << std::endl;
}

// The GPU path needs a backend (runner), the force-CPU flag off, a problem at
// least as large as the threshold and a GPU pool to run on; without a GPU
// pool the CPU computes instead of the backend failing.
bool use_gpu(bool has_runner, unsigned __int128 problem, unsigned __int128 threshold) {
    if (!has_runner) return false;
    const Settings& s = settings();
    // A problem equal to the threshold goes on to the GPU check. The executor is asked last, so
    // small or CPU-forced problems return without touching it.
    if (s.force_cpu || problem < threshold) return false;
    return default_executor().gpu() != nullptr;
}

TaskPtr start_gpu_task(TaskPtr task) {
    // The runner is supplied from outside and may return null, which must be caught before start
    // is called through it.
    if (!task) throw std::runtime_error("The GPU backend returned no task.");
    task->start(default_executor());
    return task;
}

// A distinct type for each norm lets norms_of take it as the template argument Fn, with no
// function pointer between.
template <class T>
struct L1NormOf {
    T operator()(const Pcf<T, T>& f) const { return single_l1_norm(f); }
};

template <class T>
struct LpNormOf {
    // Expected to be finite and positive already: lpnorm_lp checks it before building this object.
    T p;
    T operator()(const Pcf<T, T>& f) const { return single_lp_norm(f, p); }
};

// The one road of distance and kernel matrices: refuse a wrong rank, make the
// zero-filled result, then start the GPU or the CPU task over the tensor's PCFs.
template <class Matrix, bool Symmetric, class T, class Op, class Runner>
std::pair<TaskPtr, Matrix> pairwise_matrix(const Tensor<Pcf<T, T>>& pcfs, Op op, const Runner& runner,
                                           const char* request, const char* gpu_line, const char* cpu_line) {
    require_one_axis(pcfs, request);
    const size_t n = pcfs.shape()[0];
    // The task writes into this matrix while the caller receives a copy of it, so copies of Matrix
    // must share their storage.
    Matrix matrix(n, T(0));
    // Even an empty input yields a task, so callers can wait on the result without a special case.
    if (n == 0) return {make_empty_task(), matrix};
    using It = Tensor1dValueIterator<Tensor<Pcf<T, T>>>;
    const It begin(pcfs, 0);
    const It end(pcfs, n);
    // The size compared here is the number of PCFs, not the number of pairs; cdist compares pairs
    // with the squared threshold instead.
    if (use_gpu(static_cast<bool>(runner), n, settings().cuda_threshold)) {
        verbose_line(gpu_line);
        std::vector<Pcf<T, T>> list(begin, end);
        // op is not passed on: the runner must already stand for the same operation, or the GPU
        // and CPU paths would give different results.
        TaskPtr task = start_gpu_task(runner(matrix, std::move(list), T(0), std::numeric_limits<T>::max()));
        return {std::move(task), matrix};
    }
    verbose_line(cpu_line);
    TaskPtr task =
        detail::make_started_task<CpuPairwiseIntegrationTask<Op, It, Matrix, Symmetric>>(matrix, begin, end, op);
    return {std::move(task), matrix};
}

// Per-PCF norms: the task does its work as it starts.
template <class T, class Fn>
std::pair<TaskPtr, Tensor<T>> norms_of(const Tensor<Pcf<T, T>>& pcfs, Fn fn) {
    // The result takes the input's shape, so tensors of any rank are accepted, unlike in
    // pairwise_matrix.
    Tensor<T> out(pcfs.shape(), T(0));
    TaskPtr task = detail::make_started_task<ApplyFunctional<Tensor<Pcf<T, T>>, Tensor<T>, Fn>>(pcfs, out, fn);
    return {std::move(task), out};
}

}  // namespace

template <class T>
std::vector<Pcf<T, T>> to_vector(const Tensor<Pcf<T, T>>& t) {
    std::vector<Pcf<T, T>> out;
    if (t.numel() == 0) return out;
    out.reserve(t.numel());
    // Elements are fetched by index, not copied from raw storage, and the list follows the order
    // in which walk visits the indices. cdist hands such lists to its GPU runner.
    detail::walk(t, [&](const std::vector<size_t>& idx) { out.push_back(t.at(idx)); });
    return out;
}

template <class T, class Op>
std::pair<TaskPtr, DistanceMatrix<T>> pdist(const Tensor<Pcf<T, T>>& pcfs, Op op, const PairwiseRunner<T>& runner) {
    // Runs before anything is allocated or started, as in cdist.
    detail::check_operation(op);
    return pairwise_matrix<DistanceMatrix<T>, false>(
        pcfs, op, runner, "pdist", "Integral computation on CUDA device(s)", "Integral computation on CPU(s)");
}

template <class T>
std::pair<TaskPtr, SymmetricMatrix<T>> l2_kernel(const Tensor<Pcf<T, T>>& pcfs, const KernelRunner<T>& runner) {
    // The operation is fixed and has no parameter, so there is no check_operation call here.
    return pairwise_matrix<SymmetricMatrix<T>, true>(pcfs, OperationL2InnerProduct<T, T>{}, runner, "l2",
                                                     "Kernel computation on CUDA device(s)",
                                                     "Kernel computation on CPU(s)");
}

template <class T, class Op>
std::pair<TaskPtr, Tensor<T>> cdist(const Tensor<Pcf<T, T>>& x, const Tensor<Pcf<T, T>>& y, Op op,
                                    const CrossRunner<T>& runner) {
    detail::check_operation(op);
    std::vector<size_t> shape(x.shape());
    // The result has the axes of x followed by those of y: shapes {2, 3} and {4} give {2, 3, 4}.
    shape.insert(shape.end(), y.shape().begin(), y.shape().end());
    // Zero storage straight from the system (see allocate_filled): the workers
    // fill it in parallel.
    const size_t count = detail::checked_numel(shape, sizeof(T));
    Tensor<T> out(detail::allocate_filled<T>(count, T(0)), shape, Tensor<T>::row_major_strides(shape), 0,
                  ViewType::Strided, true);
    // A tensor without axes is the one PCF it holds.
    const size_t nx = x.numel();
    const size_t ny = y.numel();
    // The empty result keeps its full shape, for example {0, 4}.
    if (nx == 0 || ny == 0) return {make_empty_task(), out};
    // Widened to 128 bits before squaring, so that t * t does not wrap. With a threshold of 500,
    // 250 by 1000 PCFs make 250000 pairs, which equals 500 * 500 and is enough for the GPU.
    const unsigned __int128 t = settings().cuda_threshold;
    // Casting nx first makes the multiplication itself 128 bits wide; casting the finished product
    // would come too late.
    if (use_gpu(static_cast<bool>(runner), static_cast<unsigned __int128>(nx) * ny, t * t)) {
        verbose_line("Cross-distance computation on CUDA device(s)");
        TaskPtr task = start_gpu_task(runner(out, to_vector(x), to_vector(y), T(0), std::numeric_limits<T>::max()));
        return {std::move(task), out};
    }
    // The CPU task takes the tensors themselves; only the GPU branch builds lists of PCFs.
    TaskPtr task = detail::make_started_task<CdistTask<Op>>(x, y, out, op);
    return {std::move(task), out};
}

template <class T>
std::pair<TaskPtr, Tensor<T>> lpnorm_l1(const Tensor<Pcf<T, T>>& pcfs) {
    return norms_of(pcfs, L1NormOf<T>{});
}

template <class T>
std::pair<TaskPtr, Tensor<T>> lpnorm_lp(const Tensor<Pcf<T, T>>& pcfs, T p) {
    // Thrown from here, a bad exponent reaches the caller directly, before any output exists.
    check_lp_exponent(static_cast<double>(p));
    return norms_of(pcfs, LpNormOf<T>{p});
}

// The templates are defined in this file, so each element type and operation that other units use
// must be listed here, or they fail to link. A new operation needs a pdist and a cdist line.
#define MW_DISTANCE_DRIVERS_INSTANTIATE(T)                                                                       \
    template std::pair<TaskPtr, DistanceMatrix<T>> pdist(const Tensor<Pcf<T, T>>&, OperationL1Dist<T, T>,        \
                                                         const PairwiseRunner<T>&);                              \
    template std::pair<TaskPtr, DistanceMatrix<T>> pdist(const Tensor<Pcf<T, T>>&, OperationLpDist<T, T>,        \
                                                         const PairwiseRunner<T>&);                              \
    template std::pair<TaskPtr, SymmetricMatrix<T>> l2_kernel(const Tensor<Pcf<T, T>>&, const KernelRunner<T>&); \
    template std::pair<TaskPtr, Tensor<T>> cdist(const Tensor<Pcf<T, T>>&, const Tensor<Pcf<T, T>>&,             \
                                                 OperationL1Dist<T, T>, const CrossRunner<T>&);                  \
    template std::pair<TaskPtr, Tensor<T>> cdist(const Tensor<Pcf<T, T>>&, const Tensor<Pcf<T, T>>&,             \
                                                 OperationLpDist<T, T>, const CrossRunner<T>&);                  \
    template std::pair<TaskPtr, Tensor<T>> lpnorm_l1(const Tensor<Pcf<T, T>>&);                                  \
    template std::pair<TaskPtr, Tensor<T>> lpnorm_lp(const Tensor<Pcf<T, T>>&, T);                               \
    template std::vector<Pcf<T, T>> to_vector(const Tensor<Pcf<T, T>>&);

MW_DISTANCE_DRIVERS_INSTANTIATE(float)
MW_DISTANCE_DRIVERS_INSTANTIATE(double)

}  // namespace mw
