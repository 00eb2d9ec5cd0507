// Unset storage for new results.

#include "mlark/tensor/unfilled.hpp"

#include <cstdint>
#include <cstdlib>
#include <new>

#if defined(__linux__)
#include <sys/mman.h>
#endif

namespace mw::detail {

void* allocate_block(size_t bytes) {
    void* block = std::malloc(bytes == 0 ? 1 : bytes);
    if (!block) throw std::bad_alloc();
#if defined(__linux__) && defined(MADV_HUGEPAGE)
    // The advice covers the whole pages inside the block; the kernel backs every
    // aligned 2 MiB stretch of them with one huge page. Failure changes nothing.
    constexpr size_t page = 4096;
    if (bytes >= (size_t{1} << 22)) {
        const auto start = reinterpret_cast<uintptr_t>(block);
        const uintptr_t first = (start + page - 1) / page * page;
        const uintptr_t end = (start + bytes) / page * page;
        if (end > first) madvise(reinterpret_cast<void*>(first), end - first, MADV_HUGEPAGE);
    }
#endif
    return block;
}

void BlockDeleter::operator()(const void* block) const { std::free(const_cast<void*>(block)); }

}  // namespace mw::detail
