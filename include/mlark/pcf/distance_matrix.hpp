#pragma once
// Condensed n x n distance matrix: only the entries strictly below the diagonal
// are stored; the diagonal reads 0. Copies share the entries; copy() does not.

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <stdexcept>
#include <string>

#include "mlark/pcf/matrix_storage.hpp"

namespace mw {

namespace detail {

// An entry that comes from outside (an array, a file) is a distance: neither
// NaN nor negative.
template <class T>
void validate_distance_entry(T x) {
    if (std::isnan(x)) throw std::invalid_argument("Matrix contains NaN");
    if (x < T(0)) throw std::invalid_argument("Entries must be nonnegative");
}

}  // namespace detail

template <class T>
class DistanceMatrix {
public:
    // Write proxy for one entry; a null target stands for the diagonal.
    class ElementRef {
    public:
        explicit ElementRef(T* target) : target_(target) {}
        ElementRef& operator=(T v) {
            if (v < T(0)) throw std::invalid_argument("Distance matrix entries must be nonnegative");
            if (target_ != nullptr) {
                *target_ = v;
            } else if (!(v == T(0))) {
                throw std::invalid_argument("Diagonal entries of a distance matrix must be zero");
            }
            return *this;
        }
        ElementRef& operator=(const ElementRef& other) { return *this = static_cast<T>(other); }
        ElementRef(const ElementRef&) = default;
        // Reading through the proxy: the diagonal reads 0.
        operator T() const { return target_ != nullptr ? *target_ : T(0); }

    private:
        T* target_;
    };

    DistanceMatrix() : DistanceMatrix(0, T(0)) {}

    DistanceMatrix(size_t n, T init) : size_(n) {
        if (init < T(0)) throw std::invalid_argument("Distance matrix entries must be nonnegative");
        uint64_t count = detail::checked_triangle_count<T>("DistanceMatrix", n, false);
        storage_ = detail::allocate_filled<T>(count, init);
    }

    uint64_t size() const { return size_; }
    uint64_t storage_count() const { return detail::triangle_count(size_, false); }
    T* data() const { return storage_.get(); }
    const std::shared_ptr<T[]>& storage() const { return storage_; }

    // Position of (i, j), i != j, in storage order; no bounds test.
    static uint64_t index(uint64_t i, uint64_t j) {
        uint64_t lo = std::min(i, j);
        uint64_t hi = std::max(i, j);
        return lo + detail::triangle_count(hi, false);
    }

    void check_index(uint64_t i, uint64_t j) const {
        if (i >= size_ || j >= size_) {
            throw std::out_of_range("DistanceMatrix index (" + std::to_string(i) + ", " + std::to_string(j) +
                                    ") out of range for matrix of size " + std::to_string(size_));
        }
    }

    T operator()(uint64_t i, uint64_t j) const {
        check_index(i, j);
        if (i == j) return T(0);
        return storage_[index(i, j)];
    }

    ElementRef operator()(uint64_t i, uint64_t j) {
        check_index(i, j);
        if (i == j) return ElementRef(nullptr);
        return ElementRef(storage_.get() + index(i, j));
    }

    DistanceMatrix copy() const {
        DistanceMatrix out(size_, T(0));
        std::copy(storage_.get(), storage_.get() + storage_count(), out.storage_.get());
        return out;
    }

    bool operator==(const DistanceMatrix& other) const {
        return size_ == other.size_ && detail::storage_equal(storage_.get(), other.storage_.get(), storage_count());
    }
    bool operator!=(const DistanceMatrix& other) const { return !(*this == other); }

    // Compares stored entries only; `other` gives the relative scale.
    bool allclose(const DistanceMatrix& other, T atol, T rtol) const {
        return storage_count() == other.storage_count() &&
               detail::storage_close(storage_.get(), other.storage_.get(), storage_count(), atol, rtol);
    }

private:
    std::shared_ptr<T[]> storage_;
    uint64_t size_ = 0;
};

}  // namespace mw
