#pragma once

// Selection, fill and assignment through masks and position lists: along one
// axis (by a mask or by positions), over the whole shape (by a mask of the same
// shape), over several axes (by masks) and outer selection (masks or positions
// per axis). Elements travel by the element type's own copy, so point clouds and
// matrices keep sharing their storage with the element they came from.
//
// Every check runs before the first write, and an assignment whose values (or a
// fill whose mask) live in the target's own storage reads them as they were
// before the call.

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <stdexcept>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "mlark/tensor/sharing.hpp"
#include "mlark/tensor/tensor.hpp"
#include "mlark/tensor/walk.hpp"

namespace mw {

using OuterSelector = std::variant<Tensor<bool>, Tensor<int64_t>>;
using AxisMask = std::pair<size_t, Tensor<bool>>;
using AxisSelector = std::pair<size_t, OuterSelector>;

namespace detail {

// One resolved selector: the positions picked on one axis, in selection order.
struct AxisIndices {
    size_t axis;
    std::vector<size_t> indices;
};

inline void check_axis_mask(size_t axis, size_t ndim, const Tensor<bool>& mask, size_t extent) {
    if (axis >= ndim) {
        throw std::invalid_argument("axis " + std::to_string(axis) + " out of range for tensor with " +
                                    std::to_string(ndim) + " dimensions");
    }
    if (mask.ndim() != 1 || mask.shape()[0] != extent) {
        throw std::invalid_argument("mask must be 1D with length matching dimension " + std::to_string(axis));
    }
}

inline std::vector<size_t> true_indices(const Tensor<bool>& mask) {
    std::vector<size_t> positions;
    const size_t n = mask.shape()[0];
    for (size_t i = 0; i < n; ++i) {
        if (is_set(mask.at(i))) positions.push_back(i);
    }
    return positions;
}

inline void check_axis_indices(size_t axis, size_t ndim, const Tensor<int64_t>& indices, size_t extent) {
    if (axis >= ndim) {
        throw std::invalid_argument("axis " + std::to_string(axis) + " out of range for tensor with " +
                                    std::to_string(ndim) + " dimensions");
    }
    if (indices.ndim() != 1) throw std::invalid_argument("indices must be 1D");
    const size_t n = indices.shape()[0];
    for (size_t k = 0; k < n; ++k) {
        const int64_t v = indices.at(k);
        if (static_cast<uint64_t>(v) >= extent) {
            throw std::out_of_range("index " + std::to_string(v) + " is out of bounds for axis with size " +
                                    std::to_string(extent));
        }
    }
}

inline std::vector<size_t> index_positions(const Tensor<int64_t>& indices) {
    std::vector<size_t> positions(indices.shape()[0]);
    for (size_t k = 0; k < positions.size(); ++k) positions[k] = static_cast<size_t>(indices.at(k));
    return positions;
}

inline std::vector<AxisIndices> resolve_axis_masks(const std::vector<AxisMask>& pairs,
                                                   const std::vector<size_t>& shape) {
    std::vector<AxisIndices> resolved;
    resolved.reserve(pairs.size());
    for (const auto& [axis, mask] : pairs) {
        check_axis_mask(axis, shape.size(), mask, axis < shape.size() ? shape[axis] : 0);
        resolved.push_back({axis, true_indices(mask)});
    }
    return resolved;
}

inline void resolve_index_selector(const std::vector<size_t>& shape, const Tensor<int64_t>& list, AxisIndices& item) {
    if (list.ndim() != 1) throw std::invalid_argument("outer indexing: selector must be 1D");
    const auto n = static_cast<int64_t>(shape[item.axis]);
    const size_t count = list.shape()[0];
    item.indices.reserve(count);
    for (size_t k = 0; k < count; ++k) {
        const int64_t v = list.at(k);
        const int64_t p = v < 0 ? v + n : v;
        if (p < 0 || p >= n) {
            throw std::out_of_range("index " + std::to_string(v) + " is out of bounds for axis with size " +
                                    std::to_string(shape[item.axis]));
        }
        item.indices.push_back(static_cast<size_t>(p));
    }
}

inline void resolve_mask_selector(const std::vector<size_t>& shape, const Tensor<bool>& mask, AxisIndices& item) {
    if (mask.ndim() != 1) throw std::invalid_argument("outer indexing: selector must be 1D");
    if (mask.shape()[0] != shape[item.axis]) {
        throw std::invalid_argument("outer indexing: bool mask length must match axis size");
    }
    item.indices = true_indices(mask);
}

inline std::vector<AxisIndices> resolve_outer_selectors(const std::vector<AxisSelector>& pairs,
                                                        const std::vector<size_t>& shape) {
    std::vector<AxisIndices> resolved;
    resolved.reserve(pairs.size());
    for (const auto& [axis, selector] : pairs) {
        if (axis >= shape.size()) {
            throw std::invalid_argument("outer indexing: axis " + std::to_string(axis) +
                                        " out of range for tensor with " + std::to_string(shape.size()) +
                                        " dimensions");
        }
        AxisIndices item{axis, {}};
        if (const auto* mask = std::get_if<Tensor<bool>>(&selector)) {
            resolve_mask_selector(shape, *mask, item);
        } else {
            resolve_index_selector(shape, std::get<Tensor<int64_t>>(selector), item);
        }
        resolved.push_back(std::move(item));
    }
    return resolved;
}

// Per axis, the positions that select it: the last resolved item naming the axis
// decides, earlier ones for the same axis take no part. Null for whole axes.
using AxisMap = std::vector<const std::vector<size_t>*>;

inline AxisMap last_selection_per_axis(const std::vector<AxisIndices>& resolved, size_t ndim) {
    AxisMap map(ndim, nullptr);
    for (const auto& item : resolved) map[item.axis] = &item.indices;
    return map;
}

inline std::vector<size_t> selected_shape(std::vector<size_t> shape, const AxisMap& map) {
    for (size_t k = 0; k < shape.size(); ++k) {
        if (map[k]) shape[k] = map[k]->size();
    }
    return shape;
}

// The block of t that the map selects, in a new row-major tensor.
template <class T>
Tensor<T> gather(const Tensor<T>& t, const AxisMap& map) {
    Tensor<T> result(selected_shape(t.shape(), map), T{});
    std::vector<size_t> src(t.ndim());
    walk(result, [&](const std::vector<size_t>& idx) {
        for (size_t k = 0; k < src.size(); ++k) src[k] = map[k] ? (*map[k])[idx[k]] : idx[k];
        result.at(idx) = t.at(src);
    });
    return result;
}

// Writes values (already of the selected shape) into the block the map selects.
template <class T>
void scatter(Tensor<T>& t, const AxisMap& map, const Tensor<T>& values) {
    const Tensor<T> source = detached(values, t);
    std::vector<size_t> dst(t.ndim());
    walk(source, [&](const std::vector<size_t>& idx) {
        for (size_t k = 0; k < dst.size(); ++k) dst[k] = map[k] ? (*map[k])[idx[k]] : idx[k];
        t.at(dst) = source.at(idx);
    });
}

// Per axis, a flag per position (empty: every position). Elements whose every
// coordinate is flagged receive the value, in one pass over t.
using AxisFlags = std::vector<std::vector<char>>;

template <class T>
void fill_flagged(Tensor<T>& t, const AxisFlags& flags, const T& value) {
    walk(t, [&](const std::vector<size_t>& idx) {
        for (size_t k = 0; k < flags.size(); ++k) {
            if (!flags[k].empty() && !flags[k][idx[k]]) return;
        }
        t.at(idx) = value;
    });
}

inline std::vector<char> mask_flags(const Tensor<bool>& mask) {
    std::vector<char> flags(mask.shape()[0]);
    for (size_t i = 0; i < flags.size(); ++i) flags[i] = is_set(mask.at(i)) ? 1 : 0;
    return flags;
}

inline std::vector<char> position_flags(const std::vector<size_t>& positions, size_t extent) {
    std::vector<char> flags(extent, 0);
    for (size_t p : positions) flags[p] = 1;
    return flags;
}

template <class T>
void check_values_shape(const Tensor<T>& values, const std::vector<size_t>& expected, const char* operation) {
    if (values.shape() != expected) {
        throw std::invalid_argument(std::string(operation) + ": values shape " + shape_to_string(values.shape()) +
                                    " does not match expected shape " + shape_to_string(expected));
    }
}

inline std::vector<size_t> with_extent(std::vector<size_t> shape, size_t axis, size_t extent) {
    shape[axis] = extent;
    return shape;
}

}  // namespace detail

// ---------------------------------------------------------------- one axis, by a mask

template <class T>
Tensor<T> axis_select(const Tensor<T>& t, size_t axis, const Tensor<bool>& mask) {
    detail::check_axis_mask(axis, t.ndim(), mask, axis < t.ndim() ? t.shape()[axis] : 0);
    const std::vector<size_t> positions = detail::true_indices(mask);
    detail::AxisMap map(t.ndim(), nullptr);
    map[axis] = &positions;
    return detail::gather(t, map);
}

template <class T>
void axis_fill(Tensor<T>& t, size_t axis, const Tensor<bool>& mask, const T& value) {
    detail::check_axis_mask(axis, t.ndim(), mask, axis < t.ndim() ? t.shape()[axis] : 0);
    if (t.numel() == 0) return;
    detail::AxisFlags flags(t.ndim());
    flags[axis] = detail::mask_flags(mask);
    detail::fill_flagged(t, flags, value);
}

template <class T>
void axis_assign(Tensor<T>& t, size_t axis, const Tensor<bool>& mask, const Tensor<T>& values) {
    detail::check_axis_mask(axis, t.ndim(), mask, axis < t.ndim() ? t.shape()[axis] : 0);
    const std::vector<size_t> positions = detail::true_indices(mask);
    if (values.shape() != detail::with_extent(t.shape(), axis, positions.size())) {
        throw std::invalid_argument("axis_assign: values shape does not match expected shape");
    }
    detail::AxisMap map(t.ndim(), nullptr);
    map[axis] = &positions;
    detail::scatter(t, map, values);
}

// ---------------------------------------------------------------- one axis, by positions

template <class T>
Tensor<T> index_select(const Tensor<T>& t, size_t axis, const Tensor<int64_t>& indices) {
    detail::check_axis_indices(axis, t.ndim(), indices, axis < t.ndim() ? t.shape()[axis] : 0);
    const std::vector<size_t> positions = detail::index_positions(indices);
    detail::AxisMap map(t.ndim(), nullptr);
    map[axis] = &positions;
    return detail::gather(t, map);
}

// One pass over t however long the list: the listed positions become flags.
// An empty tensor has nothing to fill, however long its other axes: no flags
// are made for them.
template <class T>
void index_fill(Tensor<T>& t, size_t axis, const Tensor<int64_t>& indices, const T& value) {
    detail::check_axis_indices(axis, t.ndim(), indices, axis < t.ndim() ? t.shape()[axis] : 0);
    if (indices.shape()[0] == 0 || t.numel() == 0) return;
    detail::AxisFlags flags(t.ndim());
    flags[axis] = detail::position_flags(detail::index_positions(indices), t.shape()[axis]);
    detail::fill_flagged(t, flags, value);
}

template <class T>
void index_assign(Tensor<T>& t, size_t axis, const Tensor<int64_t>& indices, const Tensor<T>& values) {
    detail::check_axis_indices(axis, t.ndim(), indices, axis < t.ndim() ? t.shape()[axis] : 0);
    const std::vector<size_t> positions = detail::index_positions(indices);
    if (values.shape() != detail::with_extent(t.shape(), axis, positions.size())) {
        throw std::invalid_argument("index_assign: values shape does not match expected shape");
    }
    detail::AxisMap map(t.ndim(), nullptr);
    map[axis] = &positions;
    detail::scatter(t, map, values);
}

// ---------------------------------------------------------------- whole shape, by a mask

template <class T>
Tensor<T> masked_select(const Tensor<T>& t, const Tensor<bool>& mask) {
    if (mask.shape() != t.shape()) {
        throw std::invalid_argument("masked_select: mask shape does not match tensor shape");
    }
    std::vector<T> gathered;
    detail::walk(t, [&](const std::vector<size_t>& idx) {
        if (detail::is_set(mask.at(idx))) gathered.push_back(t.at(idx));
    });
    Tensor<T> result({gathered.size()}, T{});
    for (size_t k = 0; k < gathered.size(); ++k) result.at(k) = std::move(gathered[k]);
    return result;
}

template <class T>
void masked_fill(Tensor<T>& t, const Tensor<bool>& mask, const T& value) {
    if (mask.shape() != t.shape()) {
        throw std::invalid_argument("masked_fill: mask shape does not match tensor shape");
    }
    const Tensor<bool> selected = detail::detached(mask, t);
    detail::walk(t, [&](const std::vector<size_t>& idx) {
        if (detail::is_set(selected.at(idx))) t.at(idx) = value;
    });
}

// The k-th true position in row-major order receives the k-th element of values
// (values of several axes are taken in row-major order). The counts are compared
// before anything is written, so a refused call changes nothing.
template <class T>
void masked_assign(Tensor<T>& t, const Tensor<bool>& mask, const Tensor<T>& values) {
    if (mask.shape() != t.shape()) {
        throw std::invalid_argument("masked_assign: mask shape does not match tensor shape");
    }
    const Tensor<bool> selected = detail::detached(mask, t);
    size_t count = 0;
    detail::walk(selected, [&](const std::vector<size_t>& idx) {
        if (detail::is_set(selected.at(idx))) ++count;
    });
    const size_t length = values.size();
    if (count > length) {
        throw std::invalid_argument("masked_assign: more true values in mask than elements in values");
    }
    if (count != length) {
        throw std::invalid_argument("masked_assign: values length (" + std::to_string(length) +
                                    ") does not match number of true values in mask (" + std::to_string(count) + ")");
    }
    if (count == 0) return;
    // Read by position along one axis; several axes are flattened in row-major order.
    Tensor<T> source = detail::detached(values, t);
    if (source.ndim() != 1) source = source.flatten();
    size_t next = 0;
    detail::walk(t, [&](const std::vector<size_t>& idx) {
        if (detail::is_set(selected.at(idx))) t.at(idx) = static_cast<const Tensor<T>&>(source).at(next++);
    });
}

// ---------------------------------------------------------------- several axes, by masks

template <class T>
Tensor<T> multi_axis_select(const Tensor<T>& t, const std::vector<AxisMask>& pairs) {
    const auto resolved = detail::resolve_axis_masks(pairs, t.shape());
    return detail::gather(t, detail::last_selection_per_axis(resolved, t.ndim()));
}

// An element is filled when every pair's mask is true at its coordinate: two
// pairs on one axis act as the intersection of their masks.
template <class T>
void multi_axis_fill(Tensor<T>& t, const std::vector<AxisMask>& pairs, const T& value) {
    for (const auto& [axis, mask] : pairs) {
        detail::check_axis_mask(axis, t.ndim(), mask, axis < t.ndim() ? t.shape()[axis] : 0);
    }
    if (t.numel() == 0) return;
    detail::AxisFlags flags(t.ndim());
    for (const auto& [axis, mask] : pairs) {
        std::vector<char> these = detail::mask_flags(mask);
        if (flags[axis].empty()) {
            flags[axis] = std::move(these);
        } else {
            for (size_t i = 0; i < these.size(); ++i) flags[axis][i] &= these[i];
        }
    }
    detail::fill_flagged(t, flags, value);
}

template <class T>
void multi_axis_assign(Tensor<T>& t, const std::vector<AxisMask>& pairs, const Tensor<T>& values) {
    const auto resolved = detail::resolve_axis_masks(pairs, t.shape());
    const auto map = detail::last_selection_per_axis(resolved, t.ndim());
    detail::check_values_shape(values, detail::selected_shape(t.shape(), map), "multi_axis_assign");
    detail::scatter(t, map, values);
}

// ---------------------------------------------------------------- outer selection

template <class T>
Tensor<T> outer_select(const Tensor<T>& t, const std::vector<AxisSelector>& pairs) {
    const auto resolved = detail::resolve_outer_selectors(pairs, t.shape());
    return detail::gather(t, detail::last_selection_per_axis(resolved, t.ndim()));
}

// The last pair naming an axis decides which of its positions are filled.
// An empty tensor has nothing to fill: no flags are made for its axes.
template <class T>
void outer_fill(Tensor<T>& t, const std::vector<AxisSelector>& pairs, const T& value) {
    const auto resolved = detail::resolve_outer_selectors(pairs, t.shape());
    if (t.numel() == 0) return;
    const auto map = detail::last_selection_per_axis(resolved, t.ndim());
    detail::AxisFlags flags(t.ndim());
    for (size_t k = 0; k < map.size(); ++k) {
        if (map[k]) {
            flags[k] = detail::position_flags(*map[k], t.shape()[k]);
            if (map[k]->empty()) return;  // nothing selected on this axis
        }
    }
    detail::fill_flagged(t, flags, value);
}

template <class T>
void outer_assign(Tensor<T>& t, const std::vector<AxisSelector>& pairs, const Tensor<T>& values) {
    const auto resolved = detail::resolve_outer_selectors(pairs, t.shape());
    const auto map = detail::last_selection_per_axis(resolved, t.ndim());
    detail::check_values_shape(values, detail::selected_shape(t.shape(), map), "outer_assign");
    detail::scatter(t, map, values);
}

}  // namespace mw
