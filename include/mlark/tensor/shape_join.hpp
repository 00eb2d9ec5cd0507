#pragma once

// Joining tensors into a new one: concatenate along an existing axis and stack
// along a new one. The result has storage of its own; elements are copied with
// the element type's assignment, so point clouds and matrices keep sharing their
// inner storage with the input elements, while PCFs and barcodes are copies.

#include <cstddef>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

#include "mlark/tensor/shape_views.hpp"
#include "mlark/tensor/strided_copy.hpp"
#include "mlark/tensor/tensor.hpp"

namespace mw {

template <class T>
Tensor<T> concatenate(const std::vector<Tensor<T>>& tensors, size_t axis) {
    if (tensors.empty()) throw std::invalid_argument("concatenate: need at least one tensor");
    const std::vector<size_t>& first = tensors.front().shape();
    const size_t ndim = first.size();
    if (axis >= ndim) {
        throw std::invalid_argument("concatenate: axis " + std::to_string(axis) + " out of range for " +
                                    std::to_string(ndim) + "-D tensor");
    }
    for (size_t i = 1; i < tensors.size(); ++i) {
        const std::vector<size_t>& shape = tensors[i].shape();
        if (shape.size() != ndim) {
            throw std::invalid_argument("concatenate: all tensors must have the same number of dimensions");
        }
        for (size_t j = 0; j < ndim; ++j) {
            if (j != axis && shape[j] != first[j]) {
                throw std::invalid_argument("concatenate: shape mismatch on dimension " + std::to_string(j));
            }
        }
    }
    // Extents of views are only claims: four broadcast views of extent 2^62 would
    // sum to 0 in size_t.
    std::vector<size_t> out_shape = first;
    out_shape[axis] = 0;
    bool fits = true;
    for (const Tensor<T>& t : tensors) {
        fits = fits && !__builtin_add_overflow(out_shape[axis], t.shape()[axis], &out_shape[axis]);
    }
    size_t count = 0;
    if (!fits || !detail::extent_product(out_shape, count)) {
        throw std::invalid_argument("concatenate: result is too large");
    }

    Tensor<T> result = detail::unfilled_tensor<T>(out_shape);
    if (count == 0) return result;
    // Input k lands in the block of the result that starts at its running offset
    // along the axis, addressed with the result's own steps.
    const std::vector<int64_t>& out_steps = result.strides();
    size_t position = 0;
    for (const Tensor<T>& t : tensors) {
        const size_t extent = t.shape()[axis];
        if (extent == 0) continue;
        T* block = result.data() + static_cast<int64_t>(position) * out_steps[axis];
        detail::copy_layout(t.shape(), t.data(), detail::element_steps(t), block, out_steps);
        position += extent;
    }
    return result;
}

// Tensors of one shape side by side along a new axis at position axis (0 to
// ndim; a negative axis counts from the end, -1 appending).
template <class T>
Tensor<T> stack(const std::vector<Tensor<T>>& tensors, int64_t axis) {
    if (tensors.empty()) throw std::invalid_argument("stack: need at least one tensor");
    const std::vector<size_t>& shape = tensors.front().shape();
    const auto n = static_cast<int64_t>(shape.size());
    if (axis < 0) axis += n + 1;
    if (axis < 0 || axis > n) throw std::invalid_argument("stack: axis out of range");
    for (size_t i = 1; i < tensors.size(); ++i) {
        if (tensors[i].shape() != shape) throw std::invalid_argument("stack: all tensors must have the same shape");
    }
    std::vector<size_t> out_shape = shape;
    out_shape.insert(out_shape.begin() + axis, tensors.size());
    size_t count = 0;
    if (!detail::extent_product(out_shape, count)) throw std::invalid_argument("stack: result is too large");

    std::vector<Tensor<T>> expanded;
    expanded.reserve(tensors.size());
    for (const Tensor<T>& t : tensors) expanded.push_back(t.expand_dims(axis));
    return concatenate(expanded, static_cast<size_t>(axis));
}

}  // namespace mw
