#pragma once
// Norms of a single PCF over [0, largest T]. Integer PCFs sum in their own width and
// saturate at its largest value; their Lp terms and final steps go through double and
// saturate back.

#include <cmath>
#include <limits>
#include <type_traits>

#include "mlark/pcf/int_arith.hpp"
#include "mlark/pcf/lp_exponent.hpp"
#include "mlark/pcf/pcf.hpp"
#include "mlark/pcf/rectangles.hpp"

namespace mw {

// |v| for the norms. The most negative integer has no absolute value in V; it counts as
// the largest value of V rather than wrapping to a negative that no value could exceed.
template <class V>
inline V norm_magnitude(V v) {
    if constexpr (elem::is_int_v<V> && std::is_signed_v<V>) {
        if (v == std::numeric_limits<V>::min()) return std::numeric_limits<V>::max();
    }
    return elem::abs(v);
}

namespace detail {

// Sums and products of non-negative integers that stop at V's largest value: an integer
// norm too large for V is that value, never a wrapped small or negative number.
template <class V>
inline V saturating_add(V a, V b) {
    V r;
    return __builtin_add_overflow(a, b, &r) ? std::numeric_limits<V>::max() : r;
}

template <class V>
inline V saturating_mul(V a, V b) {
    V r;
    return __builtin_mul_overflow(a, b, &r) ? std::numeric_limits<V>::max() : r;
}

// Calls term(width, value) for every piece of f over [0, largest T] that has a width: a
// zero-width piece (between breakpoints of equal times) adds nothing to an integral norm,
// whatever its value, where 0 * inf would make the whole norm NaN.
template <class T, class V, class F>
inline void for_each_wide_segment(const Pcf<T, V>& f, F&& term) {
    const auto& p = f.points();
    iterate_segments(p.begin(), p.end(), T(0), std::numeric_limits<T>::max(), [&term](const Segment<T, V>& s) {
        if (s.right != s.left) term(static_cast<V>(elem::sub(s.right, s.left)), s.value);
    });
}

}  // namespace detail

template <class T, class V>
V single_l1_norm(const Pcf<T, V>& f) {
    V out = V(0);
    detail::for_each_wide_segment(f, [&out](V w, V v) {
        if constexpr (elem::is_int_v<V>) {
            out = detail::saturating_add(out, detail::saturating_mul(w, norm_magnitude(v)));
        } else {
            out = out + w * std::fabs(v);
        }
    });
    return out;
}

template <class T, class V>
V single_l2_norm(const Pcf<T, V>& f) {
    V out = V(0);
    detail::for_each_wide_segment(f, [&out](V w, V v) {
        if constexpr (elem::is_int_v<V>) {
            const V m = norm_magnitude(v);
            out = detail::saturating_add(out, detail::saturating_mul(detail::saturating_mul(w, m), m));
        } else {
            out = out + (w * v) * v;
        }
    });
    if constexpr (elem::is_int_v<V>) {
        return elem::from_double<V>(std::sqrt(static_cast<double>(out)));
    } else {
        return std::sqrt(out);
    }
}

// p must be finite and positive (std::invalid_argument otherwise).
template <class T, class V>
V single_lp_norm(const Pcf<T, V>& f, V p) {
    check_lp_exponent(static_cast<double>(p));
    V out = V(0);
    if constexpr (elem::is_int_v<V>) {
        const double pd = static_cast<double>(p);
        detail::for_each_wide_segment(f, [&out, pd](V w, V v) {
            const double term = static_cast<double>(w) * std::pow(std::fabs(static_cast<double>(v)), pd);
            out = elem::from_double<V>(static_cast<double>(out) + term);
        });
        return elem::from_double<V>(std::pow(static_cast<double>(out), 1.0 / pd));
    } else {
        detail::for_each_wide_segment(f, [&out, p](V w, V v) { out = out + w * std::pow(std::fabs(v), p); });
        return std::pow(out, V(1) / p);
    }
}

// The largest |value| of any breakpoint, NaN passed over. Unlike the integrals, it also
// counts the value of a zero-width piece (a breakpoint followed by one of the same
// time): the walks hand such pieces on, and results built from f may keep them.
template <class T, class V>
V single_linfinity_norm(const Pcf<T, V>& f) {
    V out = V(0);
    for (const auto& p : f.points()) {
        const V a = norm_magnitude(p.v);
        if (a > out) out = a;
    }
    return out;
}

}  // namespace mw
