#pragma once

// The serial row-major walk over every multi-index of a shape. It never touches
// elements: callbacks reach their tensors through their own captures.

#include <algorithm>
#include <cstddef>
#include <type_traits>
#include <vector>

namespace mw::detail {

// g(index, count) returns void, or bool where false ends the walk at once.
template <class X, class G>
void walk_impl(const X& t, G&& g) {
    const std::vector<size_t> shape(t.shape());
    if (std::any_of(shape.begin(), shape.end(), [](size_t e) { return e == 0; })) return;
    const size_t n = shape.size();
    std::vector<size_t> cur(n, 0);
    size_t count = 0;
    for (;;) {
        if constexpr (std::is_same_v<std::invoke_result_t<G&, const std::vector<size_t>&, size_t>, bool>) {
            if (!g(static_cast<const std::vector<size_t>&>(cur), count)) return;
        } else {
            g(static_cast<const std::vector<size_t>&>(cur), count);
        }
        ++count;
        if (n == 0) return;
        size_t k = n;
        for (;;) {
            --k;
            if (++cur[k] < shape[k]) break;
            if (k == 0) return;
            cur[k] = 0;
        }
    }
}

// f(index) returns void, or bool where false ends the walk at once.
template <class X, class F>
void walk(const X& t, F&& f) {
    walk_impl(t, [&f](const std::vector<size_t>& idx, size_t) -> decltype(auto) { return f(idx); });
}

}  // namespace mw::detail
