#pragma once

// Every element of a tensor raised to one exponent, into a new tensor or in
// place, and the test for non-finite values that the Python ** warns with.
//
// Floats use their own precision's pow, except that the exponent 2 squares (the
// correctly rounded value, which is also what PCF values get). Integers go
// through double: the power of the two values converted to double, converted
// back by truncation with saturation (NaN gives 0), so nothing faults; uint64
// values convert as unsigned. Bools: the double power is not zero (x or not e).

#include <bit>
#include <cmath>
#include <cstdint>
#include <type_traits>
#include <utility>

#include "mlark/pcf/int_arith.hpp"
#include "mlark/pcf/pcf.hpp"
#include "mlark/tensor/arithmetic.hpp"
#include "mlark/tensor/elementwise.hpp"
#include "mlark/tensor/tensor.hpp"

namespace mw {

namespace detail {

template <class T>
concept Powered = std::is_arithmetic_v<T> || is_pcf_v<T>;

struct Power {
    template <class T, class E>
    T operator()(const T& x, const E& e) const {
        if constexpr (std::is_same_v<T, bool>) {
            return std::pow(static_cast<double>(x), static_cast<double>(e)) != 0.0;
        } else if constexpr (std::is_integral_v<T>) {
            return elem::from_double<T>(std::pow(static_cast<double>(x), static_cast<double>(e)));
        } else {
            return mw::pow(x, e);
        }
    }
};

// 1 when x is NaN or infinite (all exponent bits set), else 0. Integer operations
// on the bits, of x's own width, so that a loop of them vectorises.
template <class F>
inline auto nonfinite_bit(F x) {
    if constexpr (sizeof(F) == 8) {
        const uint64_t exponent = std::bit_cast<uint64_t>(x) & 0x7FF0000000000000ull;
        return (exponent + 0x0010000000000000ull) >> 63;
    } else {
        static_assert(sizeof(F) == 4);
        const uint32_t exponent = std::bit_cast<uint32_t>(x) & 0x7F800000u;
        return (exponent + 0x00800000u) >> 31;
    }
}

// out(i) = a(i) ** e; out may be a itself (e is a copy, so it may have been one of
// a's elements). For floats the choice between squaring and pow is made once,
// outside the loop, so that squaring vectorises, and the result is tested for NaN
// and infinities on the way: the return value says whether one came out (false
// for every other element type).
template <class T, class E>
bool raise_into(Tensor<T>& out, const Tensor<T>& a, const E e) {
    if constexpr (std::is_floating_point_v<T>) {
        decltype(nonfinite_bit(T{})) found = 0;
        if (e == E(2)) {
            map_unary(out, a, [&found](T x) {
                const T r = x * x;
                found |= nonfinite_bit(r);
                return r;
            });
        } else {
            map_unary(out, a, [&found, e](T x) {
                const T r = std::pow(x, e);
                found |= nonfinite_bit(r);
                return r;
            });
        }
        return found != 0;
    } else {
        map_unary(out, a, [e](const T& x) { return Power{}(x, e); });
        return false;
    }
}

}  // namespace detail

// A new tensor of t's shape holding every element of t raised to e.
template <detail::Powered T>
Tensor<T> pow(const Tensor<T>& t, const detail::scalar_t<T>& e) {
    Tensor<T> result = detail::unfilled_tensor<T>(t.shape());
    detail::raise_into(result, t, e);
    return result;
}

// Every element of t (through its view, into the storage it shares) raised to e.
template <detail::Powered T>
void pow_inplace(Tensor<T>& t, const detail::scalar_t<T>& e) {
    detail::raise_into(t, t, e);
}

// Some element is NaN or infinite (PCFs: some breakpoint value). Integer, bool
// and integer-PCF tensors cannot hold one, and answer at once.
template <detail::Powered T>
bool has_nonfinite(const Tensor<T>& t) {
    if constexpr (std::is_floating_point_v<T>) {
        const auto plan = detail::plan_loop<1>(t.shape(), {detail::element_steps(t)});
        const T* const base = t.data();
        return !detail::for_each_row(plan,
                                     [&](const std::array<int64_t, 1>& at, size_t n, const std::array<int64_t, 1>& s) {
                                         // Blocks without an early exit inside, so that the test vectorises.
                                         constexpr size_t block = 256;
                                         const T* p = base + at[0];
                                         for (size_t first = 0; first < n; first += block) {
                                             const size_t last = first + block < n ? first + block : n;
                                             decltype(detail::nonfinite_bit(T{})) found = 0;
                                             if (s[0] == 1) {
                                                 for (size_t i = first; i < last; ++i)
                                                     found |= detail::nonfinite_bit(p[i]);
                                             } else {
                                                 for (size_t i = first; i < last; ++i)
                                                     found |= detail::nonfinite_bit(p[i * s[0]]);
                                             }
                                             if (found != 0) return false;
                                         }
                                         return true;
                                     });
    } else if constexpr (detail::is_pcf_v<T> && std::is_floating_point_v<detail::scalar_t<T>>) {
        return detail::any_element(t, [](const T& f) {
            for (const auto& p : f.points()) {
                if (is_nonfinite_point(p)) return true;
            }
            return false;
        });
    } else {
        return false;
    }
}

// The power into a new tensor, and whether it holds a NaN or an infinity (PCFs:
// among the breakpoint values). Numbers are tested while they are computed.
template <detail::Powered T>
std::pair<Tensor<T>, bool> pow_with_nonfinite_test(const Tensor<T>& t, const detail::scalar_t<T>& e) {
    Tensor<T> result = detail::unfilled_tensor<T>(t.shape());
    bool nonfinite = detail::raise_into(result, t, e);
    if constexpr (!std::is_arithmetic_v<T>) nonfinite = has_nonfinite(result);
    return {std::move(result), nonfinite};
}

}  // namespace mw
