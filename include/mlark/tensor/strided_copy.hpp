#pragma once

// Copying every element of one strided layout into another of the same shape,
// the engine under reshape's copy, concatenate and stack. It walks in row-major
// order with one running offset per side and an inner loop along the last axis:
// no index vector per element, and whole rows of plain numbers go as one block.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <type_traits>
#include <utility>
#include <vector>

#include "mlark/tensor/tensor.hpp"
#include "mlark/tensor/unfilled.hpp"

namespace mw::detail {

// Two layouts of one shape (steps in elements) reduced for copying: axes of
// extent 1 are dropped, and neighbouring axes that both sides step through as one
// longer axis are merged. Neither changes the row-major order of the elements.
// There is always at least one axis; the last one is the inner loop.
struct CopyPlan {
    std::vector<size_t> shape;
    std::vector<int64_t> src;
    std::vector<int64_t> dst;
    // What returning from the end of an axis to its start subtracts, per side.
    std::vector<int64_t> src_back;
    std::vector<int64_t> dst_back;
};

CopyPlan plan_copy(const std::vector<size_t>& shape, const std::vector<int64_t>& src_steps,
                   const std::vector<int64_t>& dst_steps);

// The copy for element types whose copy is a copy of their bytes: runs that are
// dense on both sides move as one block.
void copy_bytes(const CopyPlan& plan, const void* src, void* dst, size_t element_size);

// Calls row(src_offset, dst_offset) for the start of every run along the last
// axis, in row-major order. Offsets follow modular arithmetic, as view offsets do.
template <class Row>
void for_each_row(const CopyPlan& plan, Row&& row) {
    const size_t outer = plan.shape.size() - 1;
    std::vector<size_t> index(outer, 0);
    uint64_t s = 0;
    uint64_t d = 0;
    for (;;) {
        row(static_cast<int64_t>(s), static_cast<int64_t>(d));
        size_t k = outer;
        for (;;) {
            if (k == 0) return;
            --k;
            if (++index[k] < plan.shape[k]) {
                s += static_cast<uint64_t>(plan.src[k]);
                d += static_cast<uint64_t>(plan.dst[k]);
                break;
            }
            index[k] = 0;
            s -= static_cast<uint64_t>(plan.src_back[k]);
            d -= static_cast<uint64_t>(plan.dst_back[k]);
        }
    }
}

// Copies the element at every multi-index of `shape` from src (the element at
// index zero, steps src_steps) to dst (steps dst_steps). Elements are assigned,
// so point clouds and matrices keep sharing their inner storage with the source;
// elements whose copy can throw are copied in row-major order. The shape must
// hold at least one element.
template <class T>
void copy_layout(const std::vector<size_t>& shape, const T* src, const std::vector<int64_t>& src_steps, T* dst,
                 const std::vector<int64_t>& dst_steps) {
    const CopyPlan plan = plan_copy(shape, src_steps, dst_steps);
    if constexpr (std::is_trivially_copyable_v<T>) {
        copy_bytes(plan, src, dst, sizeof(T));
    } else {
        const size_t n = plan.shape.back();
        const int64_t ss = plan.src.back();
        const int64_t ds = plan.dst.back();
        for_each_row(plan, [&](int64_t s, int64_t d) {
            const T* from = src + s;
            T* to = dst + d;
            for (size_t j = 0; j < n; ++j) to[static_cast<int64_t>(j) * ds] = from[static_cast<int64_t>(j) * ss];
        });
    }
}

// A new row-major tensor holding t's elements, as Tensor::copy makes it.
template <class T>
Tensor<T> dense_copy(const Tensor<T>& t) {
    Tensor<T> result = unfilled_tensor<T>(t.shape());
    if (t.numel() != 0) copy_layout(t.shape(), t.data(), element_steps(t), result.data(), result.strides());
    return result;
}

}  // namespace mw::detail
