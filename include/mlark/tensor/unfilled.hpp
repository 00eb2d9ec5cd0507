#pragma once

// Storage for new results whose every element the caller writes before anyone
// reads it: plain numbers are left unset instead of being filled twice.

#include <cstddef>
#include <memory>
#include <type_traits>
#include <vector>

#include "mlark/tensor/tensor.hpp"

namespace mw::detail {

// Memory for `bytes` bytes of plain elements, left unset. Large blocks are offered
// to the kernel as huge pages: a new block costs one page fault per page on first
// write (and its release one unmapping per page), which for blocks of many
// megabytes costs more than the pass that fills them.
void* allocate_block(size_t bytes);

struct BlockDeleter {
    void operator()(const void* block) const;
};

// A new row-major tensor of `shape` whose every element the caller overwrites:
// numbers and bools stay unwritten until then, other elements are value-initialised.
template <class T>
Tensor<T> unfilled_tensor(const std::vector<size_t>& shape) {
    const size_t n = checked_numel(shape, sizeof(T));
    std::shared_ptr<T[]> storage;
    if constexpr (std::is_trivially_copyable_v<T> && std::is_trivially_default_constructible_v<T>) {
        // Should the owner's bookkeeping fail to allocate, the deleter releases the block.
        storage = std::shared_ptr<T[]>(static_cast<T*>(allocate_block(n * sizeof(T))), BlockDeleter{});
    } else {
        storage.reset(new T[n]());
    }
    return Tensor<T>(std::move(storage), shape, Tensor<T>::row_major_strides(shape), 0, ViewType::Strided, true);
}

}  // namespace mw::detail
