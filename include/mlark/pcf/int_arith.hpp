#pragma once
// Element arithmetic shared by PCF values and numeric tensors.
//
// Integer operations never raise a signal and never invoke undefined behaviour:
// sums, differences, products and negations wrap (two's complement, computed in
// the unsigned type), division by zero gives 0 and the minimum value divided by
// -1 gives the minimum value, as NumPy's integer arithmetic does. Conversions
// from floating point to an integer saturate and map NaN to 0.
// Floating-point operations are plain IEEE arithmetic.

#include <cmath>
#include <cstdint>
#include <limits>
#include <type_traits>

namespace mw::elem {

template <class V>
inline constexpr bool is_int_v = std::is_integral_v<V> && !std::is_same_v<V, bool>;

template <class V>
inline V add(V a, V b) {
    if constexpr (is_int_v<V>) {
        using U = std::make_unsigned_t<V>;
        return static_cast<V>(static_cast<U>(static_cast<U>(a) + static_cast<U>(b)));
    } else {
        return a + b;
    }
}

template <class V>
inline V sub(V a, V b) {
    if constexpr (is_int_v<V>) {
        using U = std::make_unsigned_t<V>;
        return static_cast<V>(static_cast<U>(static_cast<U>(a) - static_cast<U>(b)));
    } else {
        return a - b;
    }
}

template <class V>
inline V mul(V a, V b) {
    if constexpr (is_int_v<V>) {
        using U = std::make_unsigned_t<V>;
        // Promote narrow unsigned types past int so the product cannot overflow a signed int.
        using W = std::conditional_t<(sizeof(U) < sizeof(unsigned)), unsigned, U>;
        return static_cast<V>(static_cast<U>(static_cast<W>(static_cast<U>(a)) * static_cast<W>(static_cast<U>(b))));
    } else {
        return a * b;
    }
}

template <class V>
inline V div(V a, V b) {
    if constexpr (is_int_v<V>) {
        if (b == 0) return V(0);
        if constexpr (std::is_signed_v<V>) {
            if (b == V(-1)) return sub(V(0), a);  // wraps for the minimum value
        }
        return static_cast<V>(a / b);
    } else {
        return a / b;
    }
}

template <class V>
inline V neg(V a) {
    if constexpr (is_int_v<V>) {
        return sub(V(0), a);
    } else {
        return -a;
    }
}

// |a|; for the minimum signed integer this is the minimum itself (wrapping), as in NumPy.
template <class V>
inline V abs(V a) {
    if constexpr (is_int_v<V>) {
        if constexpr (std::is_signed_v<V>) {
            return a < 0 ? neg(a) : a;
        } else {
            return a;
        }
    } else {
        return std::fabs(a);
    }
}

// Converts a double to V: the one conversion from floating point to an integer
// (casts, powers, PCF powers). Integers: truncation toward zero, saturating at V's
// range, NaN -> 0. Floats: plain conversion (nearest).
template <class V>
inline V from_double(double x) {
    if constexpr (is_int_v<V>) {
        if (std::isnan(x)) return V(0);
        // The range is [lo, hi) with both bounds exact in double: hi = 2^digits is formed
        // from a power of two, not from (double)max, which for 64 bits only rounds to it.
        using U = std::make_unsigned_t<V>;
        constexpr double hi = 2.0 * static_cast<double>(U(1) << (std::numeric_limits<V>::digits - 1));
        constexpr double lo = std::is_signed_v<V> ? -hi : 0.0;
        if (x <= lo) return std::numeric_limits<V>::min();
        if (x >= hi) return std::numeric_limits<V>::max();
        return static_cast<V>(x);
    } else {
        return static_cast<V>(x);
    }
}

// v to the power e. e == 2 multiplies v by itself in V; otherwise floats use their own
// precision's pow and integers go through double and saturate back.
template <class V>
inline V pow(V v, V e) {
    if (e == V(2)) return mul(v, v);
    if constexpr (is_int_v<V>) {
        return from_double<V>(std::pow(static_cast<double>(v), static_cast<double>(e)));
    } else {
        return std::pow(v, e);
    }
}

}  // namespace mw::elem
