#pragma once

// Cutting a tensor along one axis into consecutive views: at given positions,
// into equal sections, or into nearly equal sections (array_split). No element is
// read or copied; every piece shares the input's storage and is not contiguous.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

#include "mlark/tensor/tensor.hpp"

namespace mw {

namespace detail {

inline void check_split_axis(const char* operation, size_t axis, size_t ndim) {
    if (axis >= ndim) {
        throw std::invalid_argument(std::string(operation) + ": axis " + std::to_string(axis) + " out of range for " +
                                    std::to_string(ndim) + "-D tensor");
    }
}

inline void check_section_count(const char* operation, size_t n_sections) {
    if (n_sections == 0) throw std::invalid_argument(std::string(operation) + ": number of sections must be > 0");
}

// Refused before anything is reserved: a count beyond the largest list of sections
// would otherwise surface as the standard library's bare "vector::reserve".
template <class T>
void check_section_list_size(const char* operation, size_t n_sections) {
    const size_t most = std::min(std::vector<Tensor<T>>().max_size(), std::vector<size_t>().max_size());
    if (n_sections > most) {
        throw std::length_error(std::string(operation) + ": number of sections " + std::to_string(n_sections) +
                                " is more than a list can hold");
    }
}

// The piece of t between positions begin and end of the axis (empty when end is
// not after begin). Its offset moves by begin steps of the axis in modular
// arithmetic, like every view offset: an empty piece at the end of the axis may
// point just past the elements and is never read.
template <class T>
Tensor<T> axis_piece(const Tensor<T>& t, size_t axis, size_t begin, size_t end) {
    std::vector<size_t> shape = t.shape();
    shape[axis] = end > begin ? end - begin : 0;
    const uint64_t move = static_cast<uint64_t>(begin) * static_cast<uint64_t>(t.strides()[axis]);
    const auto offset = static_cast<int64_t>(static_cast<uint64_t>(t.offset()) + move);
    return Tensor<T>(t.storage(), std::move(shape), t.strides(), offset, ViewType::Strided, false);
}

}  // namespace detail

// Pieces between the boundaries 0, each position (limited to the extent) in the
// order given, and the extent: positions are not sorted, so a position below the
// one before it gives an empty piece and the next piece starts back there.
template <class T>
std::vector<Tensor<T>> split(const Tensor<T>& tensor, const std::vector<size_t>& indices, size_t axis) {
    detail::check_split_axis("split", axis, tensor.ndim());
    const size_t extent = tensor.shape()[axis];
    std::vector<size_t> boundaries;
    boundaries.reserve(indices.size() + 2);
    boundaries.push_back(0);
    for (size_t i : indices) boundaries.push_back(std::min(i, extent));
    boundaries.push_back(extent);
    std::vector<Tensor<T>> pieces;
    pieces.reserve(boundaries.size() - 1);
    for (size_t k = 0; k + 1 < boundaries.size(); ++k) {
        pieces.push_back(detail::axis_piece(tensor, axis, boundaries[k], boundaries[k + 1]));
    }
    return pieces;
}

// n_sections pieces of equal extent; the extent must be a multiple of n_sections.
template <class T>
std::vector<Tensor<T>> split(const Tensor<T>& tensor, size_t n_sections, size_t axis) {
    detail::check_split_axis("split", axis, tensor.ndim());
    detail::check_section_count("split", n_sections);
    const size_t extent = tensor.shape()[axis];
    if (extent % n_sections != 0) {
        throw std::invalid_argument("split: tensor of size " + std::to_string(extent) + " along axis " +
                                    std::to_string(axis) + " cannot be evenly split into " +
                                    std::to_string(n_sections) + " sections");
    }
    detail::check_section_list_size<T>("split", n_sections);
    const size_t section = extent / n_sections;
    std::vector<size_t> points;
    points.reserve(n_sections - 1);
    for (size_t i = 1; i < n_sections; ++i) points.push_back(i * section);
    return split(tensor, points, axis);
}

// n_sections pieces whose extents differ by at most one, the longer ones first;
// more sections than positions gives empty pieces at the end.
template <class T>
std::vector<Tensor<T>> array_split(const Tensor<T>& tensor, size_t n_sections, size_t axis) {
    detail::check_split_axis("array_split", axis, tensor.ndim());
    detail::check_section_count("array_split", n_sections);
    detail::check_section_list_size<T>("array_split", n_sections);
    const size_t extent = tensor.shape()[axis];
    const size_t q = extent / n_sections;
    const size_t r = extent % n_sections;
    std::vector<size_t> points;
    points.reserve(n_sections - 1);
    size_t pos = 0;
    for (size_t i = 0; i + 1 < n_sections; ++i) {
        pos += q + (i < r ? 1 : 0);
        points.push_back(pos);
    }
    return split(tensor, points, axis);
}

}  // namespace mw
