#pragma once

// Scatters one finished block (row-major host values) into the caller's
// result: a dense tensor (mode 0), a condensed distance matrix (mode 1, rows
// strictly below the diagonal) or a symmetric matrix (mode 2, diagonal too).
// The triangular modes also check that every position the kernel skipped
// came back as exactly 0. Concurrent calls for disjoint blocks need no lock.

#include <cstddef>
#include <cstdint>
#include <stdexcept>
#include <string>

#include "mlark/cuda/block_plan.hpp"
#include "mlark/pcf/distance_matrix.hpp"
#include "mlark/pcf/symmetric_matrix.hpp"
#include "mlark/tensor/tensor.hpp"

namespace mw {

// A contiguous row-major tensor read as rows of `row_stride` elements.
template <class T>
class DenseMatrixView {
public:
    DenseMatrixView(Tensor<T> target, size_t row_stride) : target_(std::move(target)), row_stride_(row_stride) {}

    T& at(size_t r, size_t c) { return target_.data()[r * row_stride_ + c]; }
    size_t row_stride() const { return row_stride_; }

private:
    Tensor<T> target_;
    size_t row_stride_;
};

namespace detail {

[[noreturn]] inline void throw_nonzero_skipped(uint64_t r, uint64_t c, const char* matrix) {
    throw std::logic_error("Non-zero value at skipped position (" + std::to_string(r) + ", " + std::to_string(c) +
                           ") in " + matrix + " scatter");
}

}  // namespace detail

template <class Matrix, int Mode>
class BlockResultWriter;

template <class T>
class BlockResultWriter<DenseMatrixView<T>, 0> {
public:
    explicit BlockResultWriter(DenseMatrixView<T> target) : target_(std::move(target)) {}

    void write(const T* host, const MatrixBlock& block) {
        for (uint64_t i = 0; i < block.row_count; ++i) {
            T* row = &target_.at(block.row_start + i, block.col_start);
            const T* src = host + i * block.col_count;
            for (uint64_t j = 0; j < block.col_count; ++j) row[j] = src[j];
        }
    }

private:
    DenseMatrixView<T> target_;
};

// Modes 1 and 2 share the scatter; they differ in where the stored triangle
// ends, where a row starts in storage and which values a store accepts.
template <class T, int Mode>
class TriangularBlockWriter {
public:
    using Matrix = std::conditional_t<Mode == 1, DistanceMatrix<T>, SymmetricMatrix<T>>;

    explicit TriangularBlockWriter(Matrix target) : target_(std::move(target)) {}

    void write(const T* host, const MatrixBlock& block) {
        if (block.row_count == 0 || block.col_count == 0) return;
        check_inside(block);
        constexpr const char* kind = Mode == 1 ? "distance matrix" : "symmetric matrix";
        T* storage = target_.data();
        for (uint64_t i = 0; i < block.row_count; ++i) {
            const uint64_t r = block.row_start + i;
            // Row r starts at r(r - 1)/2 (distance) or r(r + 1)/2 (symmetric).
            T* row = storage + detail::triangle_count(r, Mode == 2);
            const T* src = host + i * block.col_count;
            for (uint64_t j = 0; j < block.col_count; ++j) {
                const uint64_t c = block.col_start + j;
                const T v = src[j];
                if (Mode == 2 ? c <= r : c < r) {
                    if (Mode == 1 && v < T(0)) {
                        throw std::invalid_argument("Distance matrix entries must be nonnegative");
                    }
                    row[c] = v;
                } else if (!(v == T(0))) {
                    detail::throw_nonzero_skipped(r, c, kind);
                }
            }
        }
    }

private:
    // The plan never produces a block beyond the matrix; if one came, the
    // matrix's own index check names the first position outside.
    void check_inside(const MatrixBlock& block) {
        const uint64_t n = target_.size();
        const uint64_t r = block.row_start + block.row_count - 1;
        const uint64_t c = block.col_start + block.col_count - 1;
        if (r < n && c < n) return;
        uint64_t rr = block.row_start;
        uint64_t cc = block.col_start;
        if (rr < n && cc < n) {
            if (c >= n) {
                cc = n;
            } else {
                rr = n;
            }
        }
        (void)target_(rr, cc);
    }

    Matrix target_;
};

template <class T>
class BlockResultWriter<DistanceMatrix<T>, 1> : public TriangularBlockWriter<T, 1> {
public:
    using TriangularBlockWriter<T, 1>::TriangularBlockWriter;
};

template <class T>
class BlockResultWriter<SymmetricMatrix<T>, 2> : public TriangularBlockWriter<T, 2> {
public:
    using TriangularBlockWriter<T, 2>::TriangularBlockWriter;
};

}  // namespace mw
