#include "mlark/pcf/matrix_storage.hpp"

#include <cstdlib>
#include <new>

#if defined(__linux__)
#include <sys/mman.h>
#endif

namespace mw::detail {

std::shared_ptr<void> allocate_zeroed(size_t bytes) {
#if defined(__linux__)
    // Large results (a distance matrix of 8,000 functions is 128 MB) are filled
    // by all workers at once; on 4 KB pages their first writes fault hundreds
    // of thousands of times and contend in the kernel. Huge pages cut that by
    // a factor of 512. Fresh anonymous pages read as zero.
    constexpr size_t huge = size_t(2) << 20;
    if (bytes >= 2 * huge) {
        const size_t length = bytes + huge;
        void* base = mmap(nullptr, length, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        if (base == MAP_FAILED) throw std::bad_alloc();
        const auto addr = reinterpret_cast<uintptr_t>(base);
        void* aligned = reinterpret_cast<void*>((addr + huge - 1) & ~(uintptr_t(huge) - 1));
        madvise(aligned, bytes, MADV_HUGEPAGE);
        return std::shared_ptr<void>(aligned, [base, length](void*) { munmap(base, length); });
    }
#endif
    void* raw = std::calloc(bytes == 0 ? 1 : bytes, 1);
    if (raw == nullptr) throw std::bad_alloc();
    return std::shared_ptr<void>(raw, [](void* p) { std::free(p); });
}

}  // namespace mw::detail
