#pragma once

// Basic indexing: index items, the view builder that turns a list of items into
// a view sharing the source's storage, and broadcasting assignment into a view.

#include <cstddef>
#include <cstdint>
#include <limits>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "mlark/tensor/tensor.hpp"
#include "mlark/tensor/walk.hpp"

namespace mw {

// Exists only so that Python has a name for "the whole axis"; the builder sees
// a whole axis as a range without bounds.
struct SliceAll {};

// One position of an axis (negative counts from the end); removes the axis.
struct SliceIndex {
    int64_t index = 0;
};

// Python slice semantics; an absent field takes Python's default.
struct SliceRange {
    std::optional<int64_t> start;
    std::optional<int64_t> stop;
    std::optional<int64_t> step;
};

inline SliceItem slice_all() { return SliceRange{}; }
inline SliceItem slice_index(int64_t i) { return SliceIndex{i}; }
inline SliceItem slice_range(std::optional<int64_t> start, std::optional<int64_t> stop, std::optional<int64_t> step) {
    return SliceRange{start, stop, step};
}

namespace detail {

// Offsets and strides follow modular 64-bit arithmetic: a reversed axis keeps
// the two's-complement step, and no product may be signed overflow.
inline int64_t wrapping_mul(int64_t a, int64_t b) {
    return static_cast<int64_t>(static_cast<uint64_t>(a) * static_cast<uint64_t>(b));
}
inline int64_t wrapping_add(int64_t a, int64_t b) {
    return static_cast<int64_t>(static_cast<uint64_t>(a) + static_cast<uint64_t>(b));
}

// The view under construction while the items are applied, one axis each.
struct ViewParts {
    std::vector<size_t> shape;
    std::vector<int64_t> strides;
    int64_t offset = 0;
    std::vector<size_t> dims_to_drop;
};

inline int64_t signed_extent(size_t n) {
    // No allocation can reach this, but a broadcast view can claim any extent.
    if (n > static_cast<size_t>(std::numeric_limits<int64_t>::max())) {
        throw std::out_of_range("axis extent " + std::to_string(n) + " is too large to index");
    }
    return static_cast<int64_t>(n);
}

inline void apply_slice_index(const SliceIndex& item, size_t axis, ViewParts& view) {
    const int64_t n = signed_extent(view.shape[axis]);
    int64_t p = item.index;
    if (p < 0) p += n;
    if (p < 0 || p >= n) {
        throw std::out_of_range("index " + std::to_string(item.index) + " is out of bounds for axis " +
                                std::to_string(axis) + " with size " + std::to_string(view.shape[axis]));
    }
    view.offset = wrapping_add(view.offset, wrapping_mul(p, view.strides[axis]));
    view.dims_to_drop.push_back(axis);
}

inline void apply_slice_range(const SliceRange& item, size_t axis, ViewParts& view) {
    const int64_t step = item.step.value_or(1);
    if (step == 0) throw std::invalid_argument("slice step cannot be zero");
    const int64_t n = signed_extent(view.shape[axis]);
    const int64_t lower = step < 0 ? -1 : 0;
    const int64_t upper = step < 0 ? n - 1 : n;

    auto clamp_bound = [&](int64_t v) {
        if (v < 0) {
            v += n;
            if (v < lower) v = lower;
        } else if (v > upper) {
            v = upper;
        }
        return v;
    };
    const int64_t start = item.start ? clamp_bound(*item.start) : (step < 0 ? upper : lower);
    const int64_t stop = item.stop ? clamp_bound(*item.stop) : (step < 0 ? lower : upper);

    // The magnitude of the most negative step is 2^63, which only unsigned holds.
    const uint64_t magnitude = step < 0 ? uint64_t{0} - static_cast<uint64_t>(step) : static_cast<uint64_t>(step);
    uint64_t extent = 0;
    if (step > 0 && start < stop) {
        extent = static_cast<uint64_t>(stop - start - 1) / magnitude + 1;
    } else if (step < 0 && stop < start) {
        extent = static_cast<uint64_t>(start - stop - 1) / magnitude + 1;
    }
    view.shape[axis] = static_cast<size_t>(extent);
    view.offset = wrapping_add(view.offset, wrapping_mul(start, view.strides[axis]));
    view.strides[axis] = wrapping_mul(view.strides[axis], step);
}

}  // namespace detail

// A view of t selected by the items: item k acts on axis k, trailing axes stay
// whole. The view shares t's storage and never counts as contiguous.
template <class T>
Tensor<T> slice(const Tensor<T>& t, const std::vector<SliceItem>& items) {
    // Refused before anything is read: an item past the last axis would address
    // extents and strides the tensor does not have.
    if (items.size() > t.ndim()) {
        throw std::out_of_range("too many indices for tensor: tensor is " + std::to_string(t.ndim()) +
                                "-dimensional, but " + std::to_string(items.size()) + " were indexed");
    }
    detail::ViewParts view{t.shape(), t.strides(), t.offset(), {}};
    // A flat view has one axis of stride 1, which reads the same as a strided one.
    if (t.view_type() == ViewType::Flat) view.strides.assign(view.shape.size(), 1);
    for (size_t axis = 0; axis < items.size(); ++axis) {
        std::visit(
            [&](const auto& item) {
                using Item = std::decay_t<decltype(item)>;
                if constexpr (std::is_same_v<Item, SliceIndex>) {
                    detail::apply_slice_index(item, axis, view);
                } else {
                    detail::apply_slice_range(item, axis, view);
                }
            },
            items[axis]);
    }
    for (size_t j = 0; j < view.dims_to_drop.size(); ++j) {
        const size_t at = view.dims_to_drop[j] - j;
        view.shape.erase(view.shape.begin() + static_cast<std::ptrdiff_t>(at));
        view.strides.erase(view.strides.begin() + static_cast<std::ptrdiff_t>(at));
    }
    return Tensor<T>(t.storage(), std::move(view.shape), std::move(view.strides), view.offset, ViewType::Strided,
                     false);
}

template <class T>
Tensor<T> Tensor<T>::slice(std::vector<SliceItem> items) const {
    return mw::slice(*this, items);
}

// Writes rhs, broadcast to target's shape, into target element by element.
// Every element stored is an independent copy; when rhs lives in the same
// storage block as target it is read as it was before the first write.
template <class T>
void broadcast_assign(Tensor<T>& target, const Tensor<T>& rhs) {
    const std::vector<size_t> target_shape = target.shape();
    const std::vector<size_t> combined = broadcast_shapes(target_shape, rhs.shape());
    if (combined != target_shape) {
        throw std::invalid_argument("Cannot broadcast RHS of shape " + shape_to_string(rhs.shape()) +
                                    " into target of shape " + shape_to_string(target_shape) +
                                    " (broadcast result would have shape " + shape_to_string(combined) + ")");
    }
    Tensor<T> source = rhs.broadcast_to(target_shape);
    if (target.storage().get() == rhs.storage().get()) source = source.copy();
    detail::walk(target, [&](const std::vector<size_t>& idx) {
        target.at(idx) = detail::copy_element(static_cast<const Tensor<T>&>(source).at(idx));
    });
}

}  // namespace mw
