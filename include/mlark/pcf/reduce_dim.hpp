#pragma once
// Reductions of a tensor of PCFs along one dimension: the pointwise mean and the largest
// last-breakpoint time. Output elements are computed in parallel, each one serially in
// index order along the dimension, so results do not depend on the worker count.

#include <cstddef>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <type_traits>
#include <vector>

#include "mlark/executor/executor.hpp"
#include "mlark/pcf/pcf.hpp"
#include "mlark/tensor/parallel_walk.hpp"
#include "mlark/tensor/tensor.hpp"
#include "mlark/tensor/walk.hpp"

namespace mw {
namespace detail {

// A position along the reduced dimension: element base[pos * stride].
template <class E>
struct StridedIterator {
    const E* base;
    int64_t stride;
    uint64_t pos;

    const E& operator*() const { return base[static_cast<int64_t>(pos) * stride]; }
    const E* operator->() const { return &**this; }
    StridedIterator& operator++() {
        ++pos;
        return *this;
    }
    StridedIterator& operator+=(uint64_t n) {
        pos += n;
        return *this;
    }
    bool operator==(const StridedIterator& o) const { return base == o.base && stride == o.stride && pos == o.pos; }
    bool operator!=(const StridedIterator& o) const { return !(*this == o); }
};

inline void check_reduction_dim(size_t dim, size_t ndim) {
    if (dim >= ndim)
        throw std::out_of_range("Reduction dimension " + std::to_string(dim) +
                                " is out of range for tensor of dimension " + std::to_string(ndim));
}

// ret(o) = op(first, last) over the elements along `dim` for every output index o.
template <class E, class Op>
auto reduce_dim(const Tensor<E>& tensor, size_t dim, Op op, Executor& executor,
                const std::invoke_result_t<Op&, StridedIterator<E>, StridedIterator<E>>& fill) {
    using R = std::invoke_result_t<Op&, StridedIterator<E>, StridedIterator<E>>;
    std::vector<size_t> shape(tensor.shape());
    const size_t ndim = shape.size();
    check_reduction_dim(dim, ndim);
    const uint64_t in_dim_size = shape[dim];
    shape.erase(shape.begin() + static_cast<std::ptrdiff_t>(dim));
    if (shape.empty()) shape.push_back(1);
    Tensor<R> ret(shape, fill);
    // A flattened view is one-dimensional: its only axis steps by one element.
    const int64_t stride = tensor.view_type() == ViewType::Flat ? 1 : tensor.strides()[dim];
    const E* storage = tensor.storage().get();
    parallel_walk(
        ret,
        [&, stride, storage, in_dim_size, ndim, dim](const std::vector<size_t>& o) {
            std::vector<size_t> in_idx(ndim, 0);
            for (size_t a = 0; a < dim; ++a) in_idx[a] = o[a];
            if (ndim > 1) {
                for (size_t a = dim; a < o.size(); ++a) in_idx[a + 1] = o[a];
            }
            const E* base = storage + tensor.flat_offset(in_idx);
            StridedIterator<E> first{base, stride, 0};
            StridedIterator<E> last{base, stride, in_dim_size};
            ret(o) = op(first, last);
        },
        executor);
    return ret;
}

template <class T>
Tensor<Pcf<T, T>> fold_dim(const Tensor<Pcf<T, T>>& tensor, size_t dim, OpSum<T, T> rect_op, Executor& executor) {
    return reduce_dim(
        tensor, dim,
        [rect_op](StridedIterator<Pcf<T, T>> first, StridedIterator<Pcf<T, T>> last) {
            Pcf<T, T> acc;
            for (; first != last; ++first) acc = combine(acc, *first, rect_op);
            return acc;
        },
        executor, Pcf<T, T>());
}

}  // namespace detail

// Pointwise mean along `dim`. An empty dimension gives the zero function divided by 0,
// a single breakpoint (0, NaN).
template <class T>
Tensor<Pcf<T, T>> mean(const Tensor<Pcf<T, T>>& tensor, size_t dim, Executor& executor) {
    static_assert(std::is_floating_point_v<T>, "mean is defined for floating-point PCFs");
    Tensor<Pcf<T, T>> ret = detail::fold_dim(tensor, dim, detail::OpSum<T, T>{}, executor);
    const T count = static_cast<T>(tensor.shape()[dim]);
    detail::walk(ret, [&ret, count](const std::vector<size_t>& o) { ret(o) /= count; });
    return ret;
}

// Largest last-breakpoint time along `dim`.
template <class T>
Tensor<T> max_time(const Tensor<Pcf<T, T>>& tensor, size_t dim, Executor& executor) {
    detail::check_reduction_dim(dim, tensor.ndim());
    if (tensor.shape()[dim] == 0)
        throw std::invalid_argument("Cannot reduce an empty dimension: dimension " + std::to_string(dim) +
                                    " has size 0");
    auto fn = [](const Pcf<T, T>& f) { return f.points().empty() ? T(0) : f.points().back().t; };
    return detail::reduce_dim(
        tensor, dim,
        [fn](detail::StridedIterator<Pcf<T, T>> first, detail::StridedIterator<Pcf<T, T>> last) {
            T acc = fn(*first);
            for (++first; first != last; ++first) {
                const T c = fn(*first);
                acc = acc < c ? c : acc;
            }
            return acc;
        },
        executor, T(0));
}

}  // namespace mw
