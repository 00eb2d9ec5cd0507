#pragma once

// The record writer, generic over every element and object type. Included by
// the translation units that instantiate it; callers use io.hpp.

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <ostream>
#include <stdexcept>
#include <type_traits>
#include <vector>

#include "mlark/io/format.hpp"
#include "mlark/io/io.hpp"

namespace mw::detail {

template <class X>
struct IsPointCloud : std::false_type {};
template <class U>
struct IsPointCloud<Tensor<U>> : std::true_type {};

template <class T>
void write_tensor(std::ostream& os, const Tensor<T>& tensor);

inline void write_length(std::ostream& os, size_t n) { write_value<uint64_t>(os, n); }

// A breakpoint, a persistence pair or a matrix entry is its numbers back to
// back, so a whole array is one block with the bytes of the numbers in order.
template <class E>
void write_packed(std::ostream& os, const std::vector<E>& items) {
    static_assert(std::is_trivially_copyable_v<E>);
    write_length(os, items.size());
    write_block(os, items.data(), items.size() * sizeof(E));
}

template <class T, class V>
void write_points(std::ostream& os, const std::vector<Point<T, V>>& points) {
    static_assert(sizeof(Point<T, V>) == sizeof(T) + sizeof(V));
    write_packed(os, points);
}

template <class T>
void write_element(std::ostream& os, const Pcf<T, T>& pcf) {
    write_points(os, pcf.points());
}

template <class T>
void write_element(std::ostream& os, const ph::Barcode<T>& barcode) {
    static_assert(sizeof(ph::PersistencePair<T>) == 2 * sizeof(T));
    write_packed(os, barcode.bars());
}

// Writes `n` items from `first` through a buffer of the writer's own: each
// block is copied out by `copy` (to, from, count), which checks (or mends) what
// it copies, and the copy is what the stream gets. Writing may run the
// caller's code (a Python file's write), which can change the items meanwhile;
// so every byte written is a byte that passed the check, and a large array is
// never held twice.
template <class T, class Copy>
void write_copied(std::ostream& os, const T* first, size_t n, Copy copy) {
    static_assert(std::is_trivially_copyable_v<T>);
    constexpr size_t block_items = std::max<size_t>(1, (size_t(256) << 10) / sizeof(T));
    std::vector<T> block(std::min(n, block_items));
    for (size_t done = 0; done < n;) {
        const size_t step = std::min(n - done, block.size());
        copy(block.data(), first + done, step);
        write_block(os, block.data(), step * sizeof(T));
        done += step;
    }
}

[[noreturn]] inline void refuse_nan_distances() {
    throw std::runtime_error("Cannot save a distance matrix that contains NaN: it could not be loaded back");
}

// Loading refuses a distance matrix with a NaN entry (the entry writer stores
// one), so such a matrix is refused here rather than saved for good in a record
// that can never be read back.
template <class T>
void check_savable_distances(const DistanceMatrix<T>& matrix) {
    const T* entries = matrix.data();
    for (size_t k = 0; k < matrix.storage_count(); ++k) {
        if (std::isnan(entries[k])) refuse_nan_distances();
    }
}

// Copies `n` entries, checking each as it is stored.
template <class T>
void copy_savable_distances(T* to, const T* from, size_t n) {
    for (size_t k = 0; k < n; ++k) {
        to[k] = from[k];
        if (std::isnan(to[k])) refuse_nan_distances();
    }
}

template <class T>
void write_element(std::ostream& os, const SymmetricMatrix<T>& matrix) {
    write_value<uint64_t>(os, matrix.size());
    write_block(os, matrix.data(), matrix.storage_count() * sizeof(T));
}

// The entries are checked as they are written, block by block: a matrix
// checked whole before its first byte may have changed since (its storage is
// shared with the caller's).
template <class T>
void write_element(std::ostream& os, const DistanceMatrix<T>& matrix) {
    write_value<uint64_t>(os, matrix.size());
    write_copied(os, matrix.data(), matrix.storage_count(), copy_savable_distances<T>);
}

template <class T>
void check_savable(const Tensor<T>& tensor);

// A point cloud is checked again as it is written: the file may have put
// another one in its place since the whole tensor was checked.
template <class T>
void write_element(std::ostream& os, const Tensor<T>& point_cloud) {
    check_savable(point_cloud);
    write_tensor(os, point_cloud);
}

// `n` consecutive elements from `first`.
template <class T>
void write_elements(std::ostream& os, const T* first, size_t n) {
    if constexpr (std::is_same_v<T, bool>) {
        // Storage written through a buffer may hold bytes other than 0 and 1;
        // the record holds 0 or 1 all the same.
        write_copied(os, reinterpret_cast<const unsigned char*>(first), n,
                     [](unsigned char* to, const unsigned char* from, size_t count) {
                         for (size_t k = 0; k < count; ++k) to[k] = from[k] != 0;
                     });
    } else if constexpr (std::is_arithmetic_v<T>) {
        write_block(os, first, n * sizeof(T));
    } else {
        // The stream may call back into the caller (a Python file's write), which
        // can replace the element meanwhile and free its arrays: each element is
        // written from a copy of its own, taken before any byte of it is written.
        for (size_t k = 0; k < n; ++k) {
            const T element = first[k];
            write_element(os, element);
        }
    }
}

// Whether the view addresses its elements exactly as a row-major array from
// data() on. Axes of extent 1 never step, whatever stride they carry.
template <class T>
bool is_row_major_view(const Tensor<T>& tensor) {
    if (tensor.view_type() == ViewType::Flat) return true;
    const auto& shape = tensor.shape();
    const auto& strides = tensor.strides();
    if (std::find(shape.begin(), shape.end(), size_t{0}) != shape.end()) return true;
    uint64_t expected = 1;
    for (size_t k = shape.size(); k-- > 0;) {
        if (shape[k] != 1 && static_cast<uint64_t>(strides[k]) != expected) return false;
        if (__builtin_mul_overflow(expected, shape[k], &expected)) return false;
    }
    return true;
}

// The body of a tensor whose elements lie row-major from data() on.
template <class T>
void write_tensor_body(std::ostream& os, const Tensor<T>& tensor) {
    write_data_format(os, data_format<T>());
    write_value<uint64_t>(os, tensor.ndim());
    const std::vector<int64_t> strides = Tensor<T>::row_major_strides(tensor.shape());
    for (size_t k = 0; k < tensor.ndim(); ++k) {
        write_value<uint64_t>(os, tensor.shape()[k]);
        write_value<int64_t>(os, strides[k]);
    }
    write_elements(os, tensor.data(), tensor.size());
}

template <class T>
void write_tensor(std::ostream& os, const Tensor<T>& tensor) {
    if (is_row_major_view(tensor)) {
        write_tensor_body(os, tensor);
        return;
    }
    const Tensor<T> copy = tensor.copy();
    if (!copy.is_contiguous() || copy.offset() != 0) {
        throw std::runtime_error("Tensor copy is non-contiguous/non-zero-offset (this is a bug, please report it!).");
    }
    write_tensor_body(os, copy);
}

template <class E>
bool same_bytes(const std::vector<E>& a, const std::vector<E>& b) {
    static_assert(std::is_trivially_copyable_v<E>);
    return a.size() == b.size() && (a.empty() || std::memcmp(a.data(), b.data(), a.size() * sizeof(E)) == 0);
}

// Whether x is, bit for bit, the default value of its type: what a tensor with
// no axes reads back as. A float -0.0 or a bool byte other than 0 is not.
template <class X>
bool is_default_element(const X& x) {
    if constexpr (std::is_arithmetic_v<X>) {
        const X zero{};
        return std::memcmp(&x, &zero, sizeof(X)) == 0;
    } else if constexpr (IsPointCloud<X>::value) {
        return x.ndim() == 0 && is_default_element(*x.data());
    } else if constexpr (requires { x.points(); }) {
        return same_bytes(x.points(), X().points());
    } else if constexpr (requires { x.bars(); }) {
        return x.bars().empty();
    } else {
        return x.size() == 0;  // a matrix
    }
}

// A tensor with no axes stores no element: loading gives back the default
// element, so any other value would be lost.
template <class T>
void check_savable(const Tensor<T>& tensor) {
    if (tensor.ndim() == 0 && !is_default_element(*tensor.data())) {
        throw std::runtime_error("Cannot save a tensor with no axes: its value would be lost");
    }
    if constexpr (IsPointCloud<T>::value) {
        walk(tensor, [&](const std::vector<size_t>& index) { check_savable(tensor.at(index)); });
    }
    if constexpr (requires(const T& m) { check_savable_distances(m); }) {
        walk(tensor, [&](const std::vector<size_t>& index) { check_savable_distances(tensor.at(index)); });
    }
}

}  // namespace mw::detail

namespace mw {

template <class T>
void save_tensor(const Tensor<T>& tensor, std::ostream& os) {
    detail::check_savable(tensor);
    write_file_header(os);
    write_value<uint32_t>(os, static_cast<uint32_t>(FormatType::SingleTensor));
    detail::write_tensor(os, tensor);
}

template <class X>
void save_object(const X& object, std::ostream& os) {
    if constexpr (requires { detail::check_savable_distances(object); }) detail::check_savable_distances(object);
    write_file_header(os);
    write_value<uint32_t>(os, static_cast<uint32_t>(FormatType::SingleObject));
    detail::write_data_format(os, data_format<X>());
    detail::write_element(os, object);
}

}  // namespace mw
