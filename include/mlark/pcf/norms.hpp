#pragma once
// Norms of a single PCF over [0, largest T]. Integer PCFs sum in their own width with
// wrapping arithmetic; their Lp terms and final steps go through double and saturate back.

#include <cmath>
#include <limits>
#include <type_traits>

#include "mlark/pcf/int_arith.hpp"
#include "mlark/pcf/pcf.hpp"
#include "mlark/pcf/rectangles.hpp"

namespace mw {

template <class T, class V>
V single_l1_norm(const Pcf<T, V>& f) {
  V out = V(0);
  const auto& p = f.points();
  iterate_segments(p.begin(), p.end(), T(0), std::numeric_limits<T>::max(),
                   [&out](const detail::Segment<T, V>& s) {
                     out = elem::add(out, elem::mul(static_cast<V>(elem::sub(s.right, s.left)), elem::abs(s.value)));
                   });
  return out;
}

template <class T, class V>
V single_l2_norm(const Pcf<T, V>& f) {
  V out = V(0);
  const auto& p = f.points();
  iterate_segments(p.begin(), p.end(), T(0), std::numeric_limits<T>::max(),
                   [&out](const detail::Segment<T, V>& s) {
                     const V w = static_cast<V>(elem::sub(s.right, s.left));
                     out = elem::add(out, elem::mul(elem::mul(w, s.value), s.value));
                   });
  if constexpr (elem::is_int_v<V>) {
    return elem::from_double<V>(std::sqrt(static_cast<double>(out)));
  } else {
    return std::sqrt(out);
  }
}

template <class T, class V>
V single_lp_norm(const Pcf<T, V>& f, V p) {
  V out = V(0);
  const auto& pts = f.points();
  if constexpr (elem::is_int_v<V>) {
    const double pd = static_cast<double>(p);
    iterate_segments(pts.begin(), pts.end(), T(0), std::numeric_limits<T>::max(),
                     [&out, pd](const detail::Segment<T, V>& s) {
                       const double w = static_cast<double>(elem::sub(s.right, s.left));
                       const double term = w * std::pow(std::fabs(static_cast<double>(s.value)), pd);
                       out = elem::from_double<V>(static_cast<double>(out) + term);
                     });
    return elem::from_double<V>(std::pow(static_cast<double>(out), 1.0 / pd));
  } else {
    iterate_segments(pts.begin(), pts.end(), T(0), std::numeric_limits<T>::max(),
                     [&out, p](const detail::Segment<T, V>& s) {
                       out = out + (s.right - s.left) * std::pow(std::fabs(s.value), p);
                     });
    return std::pow(out, V(1) / p);
  }
}

// |v| for the largest-value norm. The most negative integer has no absolute value in V;
// it counts as the largest value of V rather than wrapping to a negative that no value
// could exceed.
template <class V>
inline V norm_magnitude(V v) {
  if constexpr (elem::is_int_v<V> && std::is_signed_v<V>) {
    if (v == std::numeric_limits<V>::min()) return std::numeric_limits<V>::max();
  }
  return elem::abs(v);
}

template <class T, class V>
V single_linfinity_norm(const Pcf<T, V>& f) {
  V out = V(0);
  for (const auto& pt : f.points()) {
    const V a = norm_magnitude(pt.v);
    if (a > out) out = a;
  }
  return out;
}

}  // namespace mw
