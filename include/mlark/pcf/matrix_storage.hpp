#pragma once
// Storage helpers shared by the condensed matrix types.

#include <cmath>
#include <cstddef>
#include <cstdlib>
#include <new>
#include <type_traits>
#include <cstdint>
#include <limits>
#include <memory>
#include <stdexcept>
#include <string>

namespace mw::detail {

// n(n-1)/2 (distance) or n(n+1)/2 (symmetric) without overflow. The caller has
// already checked that n(n+1) fits in 64 bits.
inline uint64_t triangle_count(uint64_t n, bool with_diagonal) {
    if (n == 0) return 0;
    uint64_t a = with_diagonal ? n : n - 1;
    uint64_t b = with_diagonal ? n + 1 : n;
    return (a % 2 == 0) ? (a / 2) * b : a * (b / 2);
}

// Refuses sizes whose index arithmetic (max * (max + 1)) or byte count would
// overflow, before anything is allocated.
template <class T>
uint64_t checked_triangle_count(const char* kind, uint64_t n, bool with_diagonal) {
    constexpr uint64_t max64 = std::numeric_limits<uint64_t>::max();
    bool too_large = n != 0 && (n == max64 || n > max64 / (n + 1));
    uint64_t count = 0;
    if (!too_large) {
        count = triangle_count(n, with_diagonal);
        too_large = count > std::numeric_limits<std::ptrdiff_t>::max() / sizeof(T);
    }
    if (too_large) {
        throw std::invalid_argument(std::string(kind) + " size " + std::to_string(n) +
                                    " is too large: its storage count overflows");
    }
    return count;
}

// Zeroed storage of `bytes` bytes, fresh from the system: large blocks arrive
// as untouched zero pages, so a big result is not written once serially
// before the workers fill it in parallel.
std::shared_ptr<void> allocate_zeroed(size_t bytes);

template <class T>
std::shared_ptr<T[]> allocate_filled(uint64_t count, T init) {
    static_assert(std::is_trivially_copyable_v<T>);
    if (init == T(0) && !std::signbit(init)) {
        std::shared_ptr<void> block = allocate_zeroed(static_cast<size_t>(count) * sizeof(T));
        T* first = static_cast<T*>(block.get());
        return std::shared_ptr<T[]>(std::move(block), first);
    }
    return std::make_shared<T[]>(static_cast<size_t>(count), init);
}

// Closeness of two stored entries: a NaN matches only a NaN, equal values
// (infinities included) match, and otherwise |a - b| <= atol + rtol * |b|,
// so an infinity is never close to a finite number.
template <class T>
bool entries_close(T a, T b, T atol, T rtol) {
    bool a_nan = a != a;
    bool b_nan = b != b;
    if (a_nan || b_nan) return a_nan && b_nan;
    if (a == b) return true;
    T diff = a > b ? a - b : b - a;
    T tol = atol + rtol * (b < 0 ? -b : b);
    if (diff != diff || tol != tol) return false;
    if (diff == std::numeric_limits<T>::infinity()) return false;
    return !(diff > tol);
}

// Entry-wise comparisons of two condensed storages of `count` entries.
template <class T>
bool storage_equal(const T* a, const T* b, uint64_t count) {
    for (uint64_t k = 0; k < count; ++k) {
        if (!(a[k] == b[k])) return false;
    }
    return true;
}

template <class T>
bool storage_close(const T* a, const T* b, uint64_t count, T atol, T rtol) {
    for (uint64_t k = 0; k < count; ++k) {
        if (!entries_close(a[k], b[k], atol, rtol)) return false;
    }
    return true;
}

}  // namespace mw::detail
