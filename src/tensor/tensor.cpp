/*
 * Computes shapes and element counts: one function merges two shapes under the broadcasting rule,
 * and checked_numel builds on extent_product to reject a shape whose byte size would overflow or
 * pass the ptrdiff_t maximum.
 */
#include "mlark/tensor/tensor.hpp"

#include <limits>

namespace mw {

std::vector<size_t> broadcast_shapes(const std::vector<size_t>& a, const std::vector<size_t>& b) {
    const size_t n = std::max(a.size(), b.size());
    std::vector<size_t> result(n, 0);
    for (size_t i = 0; i < n; ++i) {
        // Shapes line up at their last axes and a missing leading axis counts as 1, so (3) against
        // (2, 3) is read as (1, 3).
        const size_t ea = i < n - a.size() ? 1 : a[i - (n - a.size())];
        const size_t eb = i < n - b.size() ? 1 : b[i - (n - b.size())];
        if (ea == eb) {
            result[i] = ea;
        } else if (ea == 1) {
            result[i] = eb;
        } else if (eb == 1) {
            result[i] = ea;
        } else {
            throw std::invalid_argument("Shapes are not broadcast-compatible: " + shape_to_string(a) + " and " +
                                        shape_to_string(b));
        }
    }
    return result;
}

namespace detail {

bool extent_product(const std::vector<size_t>& shape, size_t& count) {
    size_t n = 1;
    bool overflow = false;
    for (size_t e : shape) {
        // A zero found after an overflow still makes the count 0, so the loop keeps scanning once
        // overflow is set.
        if (e == 0) {
            count = 0;
            return true;
        }
        if (!overflow && __builtin_mul_overflow(n, e, &n)) overflow = true;
    }
    count = n;
    return !overflow;
}

size_t checked_numel(const std::vector<size_t>& shape, size_t element_size) {
    size_t n = 0;
    const bool fits = extent_product(shape, n);
    if (fits && n == 0) return 0;
    size_t bytes = 0;
    if (!fits || __builtin_mul_overflow(n, element_size, &bytes) ||
        bytes > static_cast<size_t>(std::numeric_limits<std::ptrdiff_t>::max())) {
        throw std::invalid_argument("Tensor shape " + shape_to_string(shape) +
                                    " has more elements than can be stored.");
    }
    return n;
}

}  // namespace detail
}  // namespace mw
