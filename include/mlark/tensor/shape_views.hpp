#pragma once

// Shape operations that make views: reshape (a view of a contiguous tensor, else
// of a new copy), transpose, swapaxes, squeeze and expand_dims, as free functions
// and as the tensor's members of the same names. None of them reads an element
// except reshape's copy; every result has view kind Strided.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "mlark/tensor/strided_copy.hpp"
#include "mlark/tensor/tensor.hpp"

namespace mw {

namespace detail {

// The extents a reshape request asks for, with a -1 entry resolved against the
// element count `total`. The four refusals keep their order and wording; a
// request whose extents multiply beyond size_t is refused after them.
inline std::vector<size_t> resolve_reshape(const std::vector<int64_t>& requested, size_t total) {
    std::vector<size_t> shape(requested.size(), 0);
    std::optional<size_t> inferred;
    for (size_t k = 0; k < requested.size(); ++k) {
        const int64_t entry = requested[k];
        if (entry == -1) {
            if (inferred) throw std::invalid_argument("Only one dimension can be inferred (-1)");
            inferred = k;
        } else if (entry < 0) {
            throw std::invalid_argument("Invalid dimension size: " + std::to_string(entry));
        } else {
            shape[k] = static_cast<size_t>(entry);
        }
    }
    // The inferred entry stands for itself in the product of the others.
    if (inferred) shape[*inferred] = 1;
    size_t product = 0;
    const bool fits = extent_product(shape, product);
    if (inferred) {
        if (fits && product != 0 && total % product == 0) {
            shape[*inferred] = total / product;
            return shape;
        }
        if (!fits) {
            throw std::invalid_argument("Cannot reshape tensor of size " + std::to_string(total) +
                                        ": requested shape is too large");
        }
        throw std::invalid_argument("Cannot infer dimension: total size " + std::to_string(total) +
                                    " is not divisible by " + std::to_string(product));
    }
    if (!fits || product != total) {
        throw std::invalid_argument("Cannot reshape tensor of size " + std::to_string(total) + " into shape " +
                                    shape_to_string(shape));
    }
    return shape;
}

template <class T>
Tensor<T> strided_view(const Tensor<T>& t, std::vector<size_t> shape, std::vector<int64_t> strides, bool contiguous) {
    return Tensor<T>(t.storage(), std::move(shape), std::move(strides), t.offset(), ViewType::Strided, contiguous);
}

}  // namespace detail

// The same elements, read in row-major order, under a new shape; one entry may be
// -1 and is inferred. A contiguous tensor is shared; any other is copied first,
// also one whose elements happen to lie densely.
template <class T>
Tensor<T> reshape(const Tensor<T>& t, const std::vector<int64_t>& requested) {
    std::vector<size_t> shape = detail::resolve_reshape(requested, t.numel());
    const Tensor<T> source = t.is_contiguous() ? t : detail::dense_copy(t);
    std::vector<int64_t> strides = Tensor<T>::row_major_strides(shape);
    return detail::strided_view(source, std::move(shape), std::move(strides), true);
}

// Axis i of the result is axis axes[i] of t; an empty list reverses the axes.
template <class T>
Tensor<T> transpose(const Tensor<T>& t, const std::vector<size_t>& axes) {
    const size_t ndim = t.ndim();
    std::vector<size_t> perm(ndim);
    if (axes.empty()) {
        for (size_t i = 0; i < ndim; ++i) perm[i] = ndim - 1 - i;
    } else {
        if (axes.size() != ndim) {
            throw std::invalid_argument("transpose: axes must have length " + std::to_string(ndim) + ", got " +
                                        std::to_string(axes.size()));
        }
        std::vector<bool> seen(ndim, false);
        for (size_t a : axes) {
            if (a >= ndim) throw std::invalid_argument("transpose: axis " + std::to_string(a) + " out of range");
            if (seen[a]) throw std::invalid_argument("transpose: repeated axis " + std::to_string(a));
            seen[a] = true;
        }
        perm = axes;
    }
    std::vector<size_t> shape(ndim);
    std::vector<int64_t> strides(ndim);
    for (size_t i = 0; i < ndim; ++i) {
        shape[i] = t.shape()[perm[i]];
        strides[i] = t.strides()[perm[i]];
    }
    return detail::strided_view(t, std::move(shape), std::move(strides), false);
}

template <class T>
Tensor<T> swapaxes(const Tensor<T>& t, size_t axis1, size_t axis2) {
    const size_t ndim = t.ndim();
    if (axis1 >= ndim || axis2 >= ndim) {
        throw std::invalid_argument("swapaxes: axis out of range for tensor with " + std::to_string(ndim) +
                                    " dimensions");
    }
    std::vector<size_t> perm(ndim);
    for (size_t i = 0; i < ndim; ++i) perm[i] = i;
    std::swap(perm[axis1], perm[axis2]);
    return transpose(t, perm);
}

// Drops every axis of extent 1.
template <class T>
Tensor<T> squeeze(const Tensor<T>& t) {
    std::vector<size_t> shape;
    std::vector<int64_t> strides;
    for (size_t k = 0; k < t.ndim(); ++k) {
        if (t.shape()[k] == 1) continue;
        shape.push_back(t.shape()[k]);
        strides.push_back(t.strides()[k]);
    }
    return detail::strided_view(t, std::move(shape), std::move(strides), t.is_contiguous());
}

// Drops the one named axis, whose extent must be 1.
template <class T>
Tensor<T> squeeze(const Tensor<T>& t, size_t axis) {
    const size_t ndim = t.ndim();
    if (axis >= ndim) {
        throw std::invalid_argument("squeeze: axis " + std::to_string(axis) + " out of range for tensor with " +
                                    std::to_string(ndim) + " dimensions");
    }
    if (t.shape()[axis] != 1) {
        throw std::invalid_argument("squeeze: cannot squeeze axis " + std::to_string(axis) + " with size " +
                                    std::to_string(t.shape()[axis]));
    }
    std::vector<size_t> shape = t.shape();
    std::vector<int64_t> strides = t.strides();
    shape.erase(shape.begin() + static_cast<std::ptrdiff_t>(axis));
    strides.erase(strides.begin() + static_cast<std::ptrdiff_t>(axis));
    return detail::strided_view(t, std::move(shape), std::move(strides), t.is_contiguous());
}

// Inserts an axis of extent 1 at position axis of the result (0 to ndim; a
// negative axis counts from the end, -1 appending). The new axis takes the step
// of the axis that follows it, or 1 at the end; its only index is 0.
template <class T>
Tensor<T> expand_dims(const Tensor<T>& t, int64_t axis) {
    const auto n = static_cast<int64_t>(t.ndim());
    if (axis < 0) axis += n + 1;
    if (axis < 0 || axis > n) {
        throw std::invalid_argument("expand_dims: axis " + std::to_string(axis) + " out of range for tensor with " +
                                    std::to_string(t.ndim()) + " dimensions");
    }
    std::vector<size_t> shape = t.shape();
    std::vector<int64_t> strides = t.strides();
    const int64_t step = axis < static_cast<int64_t>(strides.size()) ? strides[static_cast<size_t>(axis)] : 1;
    shape.insert(shape.begin() + axis, 1);
    strides.insert(strides.begin() + axis, step);
    return detail::strided_view(t, std::move(shape), std::move(strides), t.is_contiguous());
}

template <class T>
Tensor<T> Tensor<T>::reshape(const std::vector<int64_t>& shape) const {
    return mw::reshape(*this, shape);
}

template <class T>
Tensor<T> Tensor<T>::transpose(const std::vector<size_t>& axes) const {
    return mw::transpose(*this, axes);
}

template <class T>
Tensor<T> Tensor<T>::swapaxes(size_t axis1, size_t axis2) const {
    return mw::swapaxes(*this, axis1, axis2);
}

template <class T>
Tensor<T> Tensor<T>::squeeze() const {
    return mw::squeeze(*this);
}

template <class T>
Tensor<T> Tensor<T>::squeeze(size_t axis) const {
    return mw::squeeze(*this, axis);
}

template <class T>
Tensor<T> Tensor<T>::expand_dims(int64_t axis) const {
    return mw::expand_dims(*this, axis);
}

}  // namespace mw
