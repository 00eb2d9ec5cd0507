/*
 * Stores one entry per unordered pair of indices, so (i, j) and (j, i) name the same element.
 * Element access passes through a bounds test and then a mapping to a packed position, while
 * data() and storage() expose the packed entries directly. Comparisons work on the packed entries
 * in storage order.
 */
#pragma once
// Packed n x n symmetric matrix: the lower triangle with the diagonal, row by
// row. Copies share the entries; copy() does not.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <stdexcept>
#include <string>

#include "mlark/pcf/matrix_storage.hpp"

namespace mw {

template <class T>
class SymmetricMatrix {
public:
    SymmetricMatrix() : SymmetricMatrix(0, T(0)) {}

    SymmetricMatrix(size_t n, T init) : size_(n) {
        // The count includes the diagonal: n = 4 needs 10 entries, not 16.
        uint64_t count = detail::checked_triangle_count<T>("SymmetricMatrix", n, true);
        storage_ = detail::allocate_filled<T>(count, init);
    }

    uint64_t size() const { return size_; }
    uint64_t storage_count() const { return detail::triangle_count(size_, true); }
    T* data() const { return storage_.get(); }
    const std::shared_ptr<T[]>& storage() const { return storage_; }

    // Position of (i, j) in storage order, after a bounds test.
    uint64_t index(uint64_t i, uint64_t j) const {
        if (i >= size_ || j >= size_) {
            throw std::out_of_range("SymmetricMatrix index (" + std::to_string(i) + ", " + std::to_string(j) +
                                    ") out of range for matrix of size " + std::to_string(size_));
        }
        return unchecked_index(i, j);
    }

    // Ordering the indices folds the upper triangle onto the lower. For (1, 3), rows 0 to 2 hold 1
    // + 2 + 3 = 6 entries, so the position is 6 + 1 = 7. Both indices must already be below the
    // size.
    static uint64_t unchecked_index(uint64_t i, uint64_t j) {
        uint64_t lo = std::min(i, j);
        uint64_t hi = std::max(i, j);
        return detail::triangle_count(hi, true) + lo;
    }

    // A write here also changes the mirrored element, and is seen by every matrix sharing the
    // storage.
    T& operator()(uint64_t i, uint64_t j) { return storage_[index(i, j)]; }
    const T& operator()(uint64_t i, uint64_t j) const { return storage_[index(i, j)]; }

    SymmetricMatrix copy() const {
        SymmetricMatrix out(size_, T(0));
        std::copy(storage_.get(), storage_.get() + storage_count(), out.storage_.get());
        return out;
    }

    bool operator==(const SymmetricMatrix& other) const {
        // The size test comes first because the count passed on is this matrix's own and must also
        // fit the other's storage.
        return size_ == other.size_ && detail::storage_equal(storage_.get(), other.storage_.get(), storage_count());
    }
    bool operator!=(const SymmetricMatrix& other) const { return !(*this == other); }

    // Compares stored entries only; `other` gives the relative scale.
    bool allclose(const SymmetricMatrix& other, T atol, T rtol) const {
        return storage_count() == other.storage_count() &&
               detail::storage_close(storage_.get(), other.storage_.get(), storage_count(), atol, rtol);
    }

private:
    std::shared_ptr<T[]> storage_;
    uint64_t size_ = 0;
};

}  // namespace mw
