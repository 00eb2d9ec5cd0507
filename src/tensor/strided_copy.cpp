#include "mlark/tensor/strided_copy.hpp"

#include <algorithm>
#include <cstring>

namespace mw::detail {

namespace {

int64_t wrapped_product(int64_t step, size_t count) {
    return static_cast<int64_t>(static_cast<uint64_t>(step) * static_cast<uint64_t>(count));
}

// Runs with a step on either side, one element at a time. With its size known
// at compile time (Size != 0) an element moves as one load and one store.
template <size_t Size>
void copy_strided_rows(const CopyPlan& plan, const std::byte* src, std::byte* dst, size_t element_size) {
    const size_t n = plan.shape.back();
    const auto size = static_cast<int64_t>(Size != 0 ? Size : element_size);
    const int64_t ss = plan.src.back() * size;
    const int64_t ds = plan.dst.back() * size;
    for_each_row(plan, [&](int64_t s, int64_t d) {
        const std::byte* from = src + s * size;
        std::byte* to = dst + d * size;
        for (size_t j = 0; j < n; ++j) {
            const auto k = static_cast<int64_t>(j);
            std::memcpy(to + k * ds, from + k * ss, static_cast<size_t>(size));
        }
    });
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
        case 1: return copy_strided_rows<1>(plan, from, to, element_size);
        case 4: return copy_strided_rows<4>(plan, from, to, element_size);
        case 8: return copy_strided_rows<8>(plan, from, to, element_size);
        default: return copy_strided_rows<0>(plan, from, to, element_size);
    }
}

}  // namespace mw::detail
