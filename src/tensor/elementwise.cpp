// Storage for element-wise results, and the processor check of the AVX2 element loops.

#include <cstdint>
#include <cstdlib>
#include <new>

#include "mlark/tensor/elementwise.hpp"

#if defined(__linux__)
#include <sys/mman.h>
#endif

namespace mw::detail {

std::shared_ptr<void> allocate_for_overwrite(size_t bytes) {
    void* raw = std::malloc(bytes == 0 ? 1 : bytes);
    if (raw == nullptr) throw std::bad_alloc();
#if defined(__linux__) && defined(MADV_HUGEPAGE)
    // A large result is written once from start to end; on huge pages that costs a
    // few hundred page faults instead of one per 4 KiB. Only whole huge pages inside
    // the block can be backed that way, so the advice starts at the first boundary.
    constexpr size_t huge = size_t(2) << 20;
    if (bytes >= 2 * huge) {
        const auto first = (reinterpret_cast<uintptr_t>(raw) + huge - 1) & ~(uintptr_t(huge) - 1);
        const auto end = reinterpret_cast<uintptr_t>(raw) + bytes;
        if (end > first) madvise(reinterpret_cast<void*>(first), end - first, MADV_HUGEPAGE);
    }
#endif
    return std::shared_ptr<void>(raw, [](void* p) { std::free(p); });
}

#if MW_ELEMENTWISE_AVX2
bool cpu_has_avx2() {
    static const bool available = __builtin_cpu_supports("avx2");
    return available;
}
#endif

}  // namespace mw::detail
