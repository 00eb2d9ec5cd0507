/*
 * Turns a table of (time, value) rows and an array of [start, stop) row ranges into a tensor of
 * PCFs. The shape checks run first, so that the later raw reads of the first two columns and
 * entries are covered. A walk over the target then locates each range, checks it against the row
 * count, copies its rows into a fresh point list, validates that list and stores the function.
 * Ranges may overlap, since each element gets its own points. Any bad range or breakpoint throws,
 * and no partial tensor is returned.
 */
#pragma once
// Building a tensor of PCFs from one table of breakpoints (the serial content) and an
// enumeration of row ranges, one per result element. Arrays are read through their
// byte strides; the bindings wrap NumPy arrays in StridedArrayRef.

#include <cstdint>
#include <cstring>
#include <stdexcept>
#include <string>
#include <vector>

#include "mlark/pcf/pcf.hpp"
#include "mlark/pcf/validate.hpp"
#include "mlark/tensor/tensor.hpp"
#include "mlark/tensor/walk.hpp"

namespace mw {

namespace detail {

template <class T>
struct StridedArrayRef {
    // Borrowed memory: the array behind it must stay alive while this reference is read.
    const char* data = nullptr;
    std::vector<size_t> shape;
    std::vector<int64_t> byte_strides;

    T get(int64_t i, int64_t j) const {
        T v;
        // Strides count bytes, so the offset is added to a char pointer, and memcpy keeps the read
        // valid for unaligned elements.
        std::memcpy(&v, data + i * byte_strides[0] + j * byte_strides[1], sizeof(T));
        return v;
    }
};

}  // namespace detail

template <class T>
Tensor<Pcf<T, T>> make_from_serial_content(const detail::StridedArrayRef<T>& content,
                                           const detail::StridedArrayRef<int64_t>& enumeration) {
    if (content.shape.size() != 2)
        throw std::runtime_error("content should have 2 dimensions (content has shape " +
                                 shape_to_string(content.shape) + ").");
    if (enumeration.shape.size() < 2) throw std::runtime_error("enumeration must have at least 2 dimensions");
    const size_t m = enumeration.shape.size();
    // The last axis holds the range itself and is dropped: an enumeration of shape (2, 3, 2) gives
    // a (2, 3) target with 6 items.
    std::vector<size_t> target_shape(enumeration.shape.begin(), enumeration.shape.end() - 1);
    size_t items = 1;
    for (size_t e : target_shape) items *= e;
    // Only columns 0 and 1 and entries 0 and 1 are read; they must exist.
    if (items > 0 && content.shape[1] < 2)
        throw std::runtime_error("content should have at least 2 columns (content has shape " +
                                 shape_to_string(content.shape) + ").");
    if (items > 0 && enumeration.shape[m - 1] < 2)
        throw std::runtime_error(
            "enumeration should have at least 2 entries along its last axis (enumeration has shape " +
            shape_to_string(enumeration.shape) + ").");
    Tensor<Pcf<T, T>> target(target_shape, Pcf<T, T>());
    const int64_t rows = static_cast<int64_t>(content.shape[0]);
    detail::walk(target, [&](const std::vector<size_t>& idx) {
        int64_t off = 0;
        // With byte strides (48, 16, 8), element (1, 2) has its start at byte 1*48 + 2*16 = 80 and
        // its stop at byte 88.
        for (size_t a = 0; a + 1 < m; ++a) off += static_cast<int64_t>(idx[a]) * enumeration.byte_strides[a];
        const int64_t last_stride = enumeration.byte_strides[m - 1];
        int64_t start, stop;
        std::memcpy(&start, enumeration.data + off, sizeof start);
        std::memcpy(&stop, enumeration.data + off + last_stride, sizeof stop);
        if (start >= stop)
            throw std::invalid_argument("Item in index " + index_to_string(idx) +
                                        " in the enumeration has start >= stop (" + std::to_string(start) +
                                        " >= " + std::to_string(stop) + ")");
        // The test above does not catch a range such as [-1, 2), which is in order but would read
        // before the table.
        if (start < 0 || stop > rows)
            throw std::invalid_argument("Item in index " + index_to_string(idx) +
                                        " in the enumeration is out of range for content with " + std::to_string(rows) +
                                        " rows (start=" + std::to_string(start) + ", stop=" + std::to_string(stop) +
                                        "); requires 0 <= start < stop <= " + std::to_string(rows) + ".");
        std::vector<Point<T, T>> pts;
        pts.reserve(static_cast<size_t>(stop - start));
        for (int64_t r = start; r < stop; ++r) pts.push_back(Point<T, T>{content.get(r, 0), content.get(r, 1)});
        // Runs before the move below, which hands the points over to the new function.
        detail::validate_breakpoints(pts);
        target(idx) = Pcf<T, T>(std::move(pts));
    });
    return target;
}

}  // namespace mw
