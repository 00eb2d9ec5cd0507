#pragma once

// The record reader, generic over every element and object type. Included by
// the translation units that instantiate it; callers use io.hpp.
//
// No count from the file is trusted: lists grow as their bytes arrive, at
// most a few thousand entries (or as many as already arrived, or as the
// stream says it still holds) ahead of the data, so a forged count costs no
// more memory than the bytes that exist and ends at the end of the stream.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <istream>
#include <memory>
#include <new>
#include <stdexcept>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "mlark/io/format.hpp"
#include "mlark/io/io.hpp"
#include "mlark/pcf/distance_matrix.hpp"
#include "mlark/pcf/matrix_storage.hpp"
#include "mlark/pcf/validate.hpp"

namespace mw::detail {

inline constexpr uint64_t read_ahead_entries = 4096;

// How many entries to make room for next, `done` of `count` having arrived
// and `available` more certainly being there.
inline uint64_t next_read_step(uint64_t done, uint64_t count, uint64_t available) {
    return std::min(count - done, std::max({read_ahead_entries, done, available}));
}

// How many items of `item_size` bytes the stream certainly still holds.
inline uint64_t items_available(std::istream& is, size_t item_size) { return bytes_available(is) / item_size; }

std::string shape_text(const std::vector<int64_t>& values);

// The row-major strides of a stored shape, refusing shapes any of whose
// suffix products (the strides and the element count) exceed 2^63 - 1.
std::vector<int64_t> checked_row_major_strides(const std::vector<size_t>& shape);

// Appends `count` packed items to `items` as they arrive.
template <class E>
void read_packed(std::istream& is, std::vector<E>& items, uint64_t count) {
    static_assert(std::is_trivially_copyable_v<E>);
    const uint64_t available = count > read_ahead_entries ? items_available(is, sizeof(E)) : 0;
    for (uint64_t done = 0; done < count;) {
        const uint64_t step = next_read_step(done, count, done == 0 ? available : 0);
        items.resize(static_cast<size_t>(done + step));
        read_block(is, items.data() + done, static_cast<size_t>(step) * sizeof(E));
        done += step;
    }
}

template <class T>
std::vector<Point<T, T>> read_points(std::istream& is) {
    const auto count = read_value<uint64_t>(is);
    if (count == 0) throw std::runtime_error("PCF with no breakpoints in saved data (file may be corrupted)");
    std::vector<Point<T, T>> points;
    read_packed(is, points, count);
    return points;
}

// What a file holds obeys the rules its constructors check: a loaded value
// that breaks one is refused with the constructor's words.
[[noreturn]] inline void refuse_loaded(const char* what, const char* rule) {
    throw std::runtime_error(std::string("Invalid ") + what + " in saved data: " + rule + " (file may be corrupted)");
}

template <class T>
void check_loaded_breakpoints(const std::vector<Point<T, T>>& points) {
    try {
        validate_breakpoints(points);
    } catch (const std::invalid_argument& e) {
        refuse_loaded("PCF", e.what());
    }
}

template <class T>
void check_loaded_distances(const T* entries, uint64_t count) {
    try {
        for (uint64_t k = 0; k < count; ++k) validate_distance_entry(entries[k]);
    } catch (const std::invalid_argument& e) {
        refuse_loaded("distance matrix", e.what());
    }
}

template <class T>
Tensor<T> read_tensor_body(std::istream& is);

template <class M>
M read_matrix(std::istream& is, const char* kind, bool with_diagonal) {
    using T = std::remove_pointer_t<decltype(std::declval<M>().data())>;
    const auto n = read_value<uint64_t>(is);
    uint64_t count = 0;
    try {
        count = checked_triangle_count<T>(kind, n, with_diagonal);
    } catch (const std::invalid_argument&) {
        throw std::runtime_error("Matrix size in saved data is too large (file may be corrupted)");
    }
    M matrix = [&] {
        if (count <= read_ahead_entries || count <= items_available(is, sizeof(T))) {
            M filled(n, T(0));
            read_block(is, filled.data(), count * sizeof(T));
            return filled;
        }
        std::vector<T> entries;
        read_packed(is, entries, count);
        M filled(n, T(0));
        std::memcpy(filled.data(), entries.data(), count * sizeof(T));
        return filled;
    }();
    if constexpr (std::is_same_v<M, DistanceMatrix<T>>) check_loaded_distances(matrix.data(), count);
    return matrix;
}

// One reader per element type; min_bytes is the fewest bytes its payload
// can take (a count or a size, plus one breakpoint for a PCF, and a type
// code and ndim for a point cloud).
template <class X>
struct ElementReader;

template <class T>
struct ElementReader<Pcf<T, T>> {
    static constexpr size_t min_bytes = 8 + sizeof(Point<T, T>);
    static Pcf<T, T> read(std::istream& is) {
        std::vector<Point<T, T>> points = read_points<T>(is);
        check_loaded_breakpoints(points);
        return Pcf<T, T>(std::move(points));
    }
};

template <class T>
struct ElementReader<ph::Barcode<T>> {
    static constexpr size_t min_bytes = 8;
    static ph::Barcode<T> read(std::istream& is) {
        const auto count = read_value<uint64_t>(is);
        std::vector<ph::PersistencePair<T>> bars;
        read_packed(is, bars, count);
        return ph::Barcode<T>(std::move(bars));
    }
};

template <class T>
struct ElementReader<SymmetricMatrix<T>> {
    static constexpr size_t min_bytes = 8;
    static SymmetricMatrix<T> read(std::istream& is) {
        return read_matrix<SymmetricMatrix<T>>(is, "SymmetricMatrix", true);
    }
};

template <class T>
struct ElementReader<DistanceMatrix<T>> {
    static constexpr size_t min_bytes = 8;
    static DistanceMatrix<T> read(std::istream& is) {
        return read_matrix<DistanceMatrix<T>>(is, "DistanceMatrix", false);
    }
};

// A point cloud is a whole tensor body of its scalar type.
template <class T>
Tensor<T> read_nested_tensor(std::istream& is) {
    const DataFormat stored = read_data_format(is);
    const DataFormat expected = data_format<T>();
    if (!(stored == expected)) {
        throw std::runtime_error("Unexpected tensor of type " + to_string(stored) + " where " + to_string(expected) +
                                 " was expected.");
    }
    return read_tensor_body<T>(is);
}

template <class T>
struct ElementReader<Tensor<T>> {
    static constexpr size_t min_bytes = 16;
    static Tensor<T> read(std::istream& is) { return read_nested_tensor<T>(is); }
};

template <class X>
X read_element(std::istream& is) {
    if constexpr (std::is_arithmetic_v<X>) {
        return read_value<X>(is);
    } else {
        return ElementReader<X>::read(is);
    }
}

struct FreeBlock {
    void operator()(void* p) const { std::free(p); }
};

// Only 0 and 1 are bools; any other stored byte reads as true.
template <class T>
void normalize_bools(T* first, uint64_t n) {
    if constexpr (std::is_same_v<T, bool>) {
        auto* bytes = reinterpret_cast<unsigned char*>(first);
        for (uint64_t k = 0; k < n; ++k) bytes[k] = bytes[k] != 0;
    }
}

template <class T>
std::shared_ptr<T[]> read_numbers(std::istream& is, uint64_t count) {
    static_assert(std::is_trivially_copyable_v<T>);
    if (count <= items_available(is, sizeof(T))) {
        // Every byte is there: one block, on huge pages when large.
        std::shared_ptr<void> block = allocate_zeroed(static_cast<size_t>(count) * sizeof(T));
        T* first = static_cast<T*>(block.get());
        read_block(is, first, static_cast<size_t>(count) * sizeof(T));
        normalize_bools(first, count);
        return std::shared_ptr<T[]>(std::move(block), first);
    }
    // Otherwise the block grows with realloc as bytes arrive: large blocks
    // grow by remapping their pages instead of copying them.
    std::unique_ptr<T[], FreeBlock> block;
    for (uint64_t done = 0; done < count;) {
        const uint64_t step = next_read_step(done, count, 0);
        void* grown = std::realloc(block.get(), static_cast<size_t>(done + step) * sizeof(T));
        if (grown == nullptr) throw std::bad_alloc();
        block.release();
        block.reset(static_cast<T*>(grown));
        read_block(is, block.get() + done, static_cast<size_t>(step) * sizeof(T));
        normalize_bools(block.get() + done, step);
        done += step;
    }
    return std::shared_ptr<T[]>(block.release(), FreeBlock{});
}

// Objects are built one by one, each only after its bytes arrived; room is
// made ahead for as many as the bytes already there can hold.
template <class T>
std::shared_ptr<T[]> read_objects(std::istream& is, uint64_t count) {
    auto items = std::make_shared<std::vector<T>>();
    const uint64_t room = count > read_ahead_entries ? items_available(is, ElementReader<T>::min_bytes) : 0;
    items->reserve(static_cast<size_t>(std::min(count, std::max(read_ahead_entries, room))));
    for (uint64_t k = 0; k < count; ++k) items->push_back(read_element<T>(is));
    return std::shared_ptr<T[]>(items, items->data());
}

template <class T>
Tensor<T> read_tensor_body(std::istream& is) {
    const auto ndim = read_value<uint64_t>(is);
    std::vector<size_t> shape;
    std::vector<int64_t> stored;
    shape.reserve(static_cast<size_t>(std::min(ndim, read_ahead_entries)));
    stored.reserve(static_cast<size_t>(std::min(ndim, read_ahead_entries)));
    for (uint64_t k = 0; k < ndim; ++k) {
        shape.push_back(static_cast<size_t>(read_value<uint64_t>(is)));
        stored.push_back(read_value<int64_t>(is));
    }
    const std::vector<int64_t> strides = checked_row_major_strides(shape);
    if (strides != stored) {
        throw std::runtime_error("Incorrect strides in saved data (expected " + shape_text(strides) + " but got " +
                                 shape_text(stored) + ")");
    }
    const uint64_t count = ndim == 0 ? 0 : shape[0] * static_cast<uint64_t>(strides[0]);
    if (count == 0) return Tensor<T>(shape, T{});
    std::shared_ptr<T[]> storage;
    if constexpr (std::is_arithmetic_v<T>) {
        storage = read_numbers<T>(is, count);
    } else {
        storage = read_objects<T>(is, count);
    }
    return Tensor<T>(std::move(storage), std::move(shape), std::move(stored), 0, ViewType::Strided, true);
}

}  // namespace mw::detail
