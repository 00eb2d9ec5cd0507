#include "mlark/tensor/strided_copy.hpp"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <type_traits>

namespace mw::detail {

namespace {

int64_t wrapped_product(int64_t step, size_t count) {
    return static_cast<int64_t>(static_cast<uint64_t>(step) * static_cast<uint64_t>(count));
}

// Every element moves as `size` bytes; with Size != 0 the size is known at
// compile time and an element moves as one load and one store.
template <size_t Size>
struct Mover {
    int64_t size;
    void operator()(std::byte* to, const std::byte* from) const {
        std::memcpy(to, from, Size != 0 ? Size : static_cast<size_t>(size));
    }
};

// Runs with a step on either side, one element at a time, in row-major order.
// A side whose step is one element gets it as a constant, so that the compiler
// can vectorise the loop.
template <size_t Size>
void copy_strided_rows(const CopyPlan& plan, const std::byte* src, std::byte* dst, Mover<Size> move) {
    const size_t n = plan.shape.back();
    const int64_t size = move.size;
    auto rows = [&](auto src_step, auto dst_step) {
        for_each_row(plan, [&](int64_t s, int64_t d) {
            const std::byte* from = src + s * size;
            std::byte* to = dst + d * size;
            for (size_t j = 0; j < n; ++j) {
                const auto k = static_cast<int64_t>(j);
                move(to + k * dst_step, from + k * src_step);
            }
        });
    };
    const int64_t ss = plan.src.back() * size;
    const int64_t ds = plan.dst.back() * size;
    constexpr auto unit = std::integral_constant<int64_t, static_cast<int64_t>(Size)>{};
    if constexpr (Size != 0) {
        if (ds == unit) return rows(ss, unit);
        if (ss == unit) return rows(unit, ds);
    }
    rows(ss, ds);
}

// The last two axes in square tiles, for a source that is read far apart along
// the last axis but close together along the one before (a transposed view):
// the lines a tile reads stay in cache while the tile writes its rows. Steps of
// one element are passed as constants, as in copy_strided_rows.
template <size_t Size>
void copy_tiles(const CopyPlan& plan, const std::byte* src, std::byte* dst, Mover<Size> move) {
    // 16 x 16 elements: measured best on large transposed inputs, and free of the
    // slowdown that a plain walk suffers when the row length is a power of two.
    constexpr size_t tile = 16;
    const size_t m = plan.shape.size();
    const size_t rows = plan.shape[m - 2];
    const size_t cols = plan.shape[m - 1];
    // The axes before the last two, walked as rows of one element.
    CopyPlan outer = plan;
    outer.shape.resize(m - 1);
    outer.shape.back() = 1;
    for (auto* steps : {&outer.src, &outer.dst, &outer.src_back, &outer.dst_back}) {
        steps->resize(m - 1);
        steps->back() = 0;
    }
    auto tiles = [&](auto sr, auto sc, auto dr, auto dc) {
        for_each_row(outer, [&](int64_t s, int64_t d) {
            const std::byte* from = src + s * move.size;
            std::byte* to = dst + d * move.size;
            for (size_t i0 = 0; i0 < rows; i0 += tile) {
                const size_t i1 = std::min(rows, i0 + tile);
                for (size_t j0 = 0; j0 < cols; j0 += tile) {
                    const size_t j1 = std::min(cols, j0 + tile);
                    for (size_t i = i0; i < i1; ++i) {
                        const auto ii = static_cast<int64_t>(i);
                        for (size_t j = j0; j < j1; ++j) {
                            const auto jj = static_cast<int64_t>(j);
                            move(to + ii * dr + jj * dc, from + ii * sr + jj * sc);
                        }
                    }
                }
            }
        });
    };
    const int64_t sr = plan.src[m - 2] * move.size;
    const int64_t sc = plan.src[m - 1] * move.size;
    const int64_t dr = plan.dst[m - 2] * move.size;
    const int64_t dc = plan.dst[m - 1] * move.size;
    constexpr auto unit = std::integral_constant<int64_t, static_cast<int64_t>(Size)>{};
    if constexpr (Size != 0) {
        if (sr == unit && dc == unit) return tiles(unit, sc, dr, unit);
    }
    tiles(sr, sc, dr, dc);
}

uint64_t magnitude(int64_t step) {
    return step < 0 ? uint64_t{0} - static_cast<uint64_t>(step) : static_cast<uint64_t>(step);
}

template <size_t Size>
void copy_steps(const CopyPlan& plan, const std::byte* src, std::byte* dst, size_t element_size) {
    const Mover<Size> move{static_cast<int64_t>(element_size)};
    const size_t m = plan.shape.size();
    // Elements move independently (their copy cannot fail), so the order is free.
    if (m >= 2 && magnitude(plan.src[m - 2]) < magnitude(plan.src[m - 1]) && magnitude(plan.src[m - 1]) > 1) {
        copy_tiles(plan, src, dst, move);
    } else {
        copy_strided_rows(plan, src, dst, move);
    }
}

}  // namespace

CopyPlan plan_copy(const std::vector<size_t>& shape, const std::vector<int64_t>& src_steps,
                   const std::vector<int64_t>& dst_steps) {
    // Built from the last axis backwards, then put in axis order.
    CopyPlan plan;
    for (size_t k = shape.size(); k-- > 0;) {
        if (shape[k] == 1) continue;
        if (!plan.shape.empty()) {
            const size_t inner = plan.shape.back();
            if (src_steps[k] == wrapped_product(plan.src.back(), inner) &&
                dst_steps[k] == wrapped_product(plan.dst.back(), inner)) {
                plan.shape.back() = inner * shape[k];
                continue;
            }
        }
        plan.shape.push_back(shape[k]);
        plan.src.push_back(src_steps[k]);
        plan.dst.push_back(dst_steps[k]);
    }
    if (plan.shape.empty()) {
        plan.shape.push_back(1);
        plan.src.push_back(1);
        plan.dst.push_back(1);
    }
    std::reverse(plan.shape.begin(), plan.shape.end());
    std::reverse(plan.src.begin(), plan.src.end());
    std::reverse(plan.dst.begin(), plan.dst.end());
    for (size_t k = 0; k < plan.shape.size(); ++k) {
        plan.src_back.push_back(wrapped_product(plan.src[k], plan.shape[k] - 1));
        plan.dst_back.push_back(wrapped_product(plan.dst[k], plan.shape[k] - 1));
    }
    return plan;
}

void copy_bytes(const CopyPlan& plan, const void* src, void* dst, size_t element_size) {
    const auto* from = static_cast<const std::byte*>(src);
    auto* to = static_cast<std::byte*>(dst);
    if (plan.src.back() == 1 && plan.dst.back() == 1) {
        const size_t bytes = plan.shape.back() * element_size;
        const auto size = static_cast<int64_t>(element_size);
        for_each_row(plan, [&](int64_t s, int64_t d) { std::memcpy(to + d * size, from + s * size, bytes); });
        return;
    }
    switch (element_size) {
        case 1:
            return copy_steps<1>(plan, from, to, element_size);
        case 4:
            return copy_steps<4>(plan, from, to, element_size);
        case 8:
            return copy_steps<8>(plan, from, to, element_size);
        default:
            return copy_steps<0>(plan, from, to, element_size);
    }
}

}  // namespace mw::detail
