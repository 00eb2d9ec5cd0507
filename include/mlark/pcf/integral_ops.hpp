#pragma once
// Integral operations: how one pair of PCFs becomes one number. Each operation
// is a per-rectangle term of the two values plus a final step applied to the
// finished integral. The types are trivially copyable and usable in device
// code, so the GPU kernel can take them by value.

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <limits>
#include <type_traits>

#include "mlark/pcf/lp_exponent.hpp"
#include "mlark/pcf/pcf.hpp"
#include "mlark/pcf/rectangles.hpp"

#if defined(__CUDACC__)
#define MW_HOST_DEVICE __host__ __device__
#define MW_COLD_NOINLINE __noinline__
#else
#define MW_HOST_DEVICE
#define MW_COLD_NOINLINE [[gnu::noinline, gnu::cold]]
#endif

namespace mw {

namespace detail {

// Single precision stays single precision: float arguments use the float
// functions, on the host and on the device alike.
MW_HOST_DEVICE inline float op_abs(float x) { return ::fabsf(x); }
MW_HOST_DEVICE inline double op_abs(double x) { return ::fabs(x); }
MW_HOST_DEVICE inline float op_pow(float x, float p) { return ::powf(x, p); }
MW_HOST_DEVICE inline double op_pow(double x, double p) { return ::pow(x, p); }

// The weighted term of one piece of an integral. A zero-width piece adds nothing,
// whatever its value: 0 * inf would otherwise turn the whole integral into NaN.
// For finite terms this is bit for bit width * term, since adding a zero of either
// sign to a sum that starts at +0 never changes it.
template <class V>
MW_HOST_DEVICE inline V piece_term(V width, V term) {
    return width == V(0) ? V(0) : width * term;
}

}  // namespace detail

template <class T, class V>
struct OperationL1Dist {
    using time_type = T;
    using value_type = V;
    MW_HOST_DEVICE V operator()(V f, V g) const { return detail::op_abs(f - g); }
    MW_HOST_DEVICE V finalize(V x) const { return x; }
};

template <class T, class V>
struct OperationLpDist {
    using time_type = T;
    using value_type = V;
    V p;
    MW_HOST_DEVICE explicit OperationLpDist(V exponent) : p(exponent) {}
    MW_HOST_DEVICE V operator()(V f, V g) const { return detail::op_pow(detail::op_abs(f - g), p); }
    MW_HOST_DEVICE V finalize(V x) const { return detail::op_pow(x, V(1) / p); }
};

template <class T, class V>
struct OperationL2InnerProduct {
    using time_type = T;
    using value_type = V;
    MW_HOST_DEVICE V operator()(V f, V g) const { return f * g; }
    MW_HOST_DEVICE V finalize(V x) const { return x; }
};

static_assert(std::is_trivially_copyable_v<OperationL1Dist<float, float>>);
static_assert(std::is_trivially_copyable_v<OperationLpDist<double, double>>);
static_assert(sizeof(OperationLpDist<float, float>) == sizeof(float));
static_assert(std::is_trivially_copyable_v<OperationL2InnerProduct<double, double>>);

namespace detail {

// find_segment over a pointer range, in a form device code can run too: the
// last breakpoint whose time is <= t, or the first when t precedes them all.
template <class T, class V>
MW_HOST_DEVICE inline const Point<T, V>* find_segment_ptr(const Point<T, V>* begin, const Point<T, V>* end, T t) {
    size_t lo = 0;
    size_t hi = static_cast<size_t>(end - begin);
    while (lo < hi) {
        const size_t mid = lo + (hi - lo) / 2;
        if (t < begin[mid].t) {
            hi = mid;
        } else {
            lo = mid + 1;
        }
    }
    return lo == 0 ? begin : begin + (lo - 1);
}

template <bool SkipZeroWidth, class V>
MW_HOST_DEVICE inline V weigh(V width, V term) {
    if constexpr (SkipZeroWidth) {
        return piece_term(width, term);
    } else {
        return width * term;
    }
}

// Sum of (right - left) * op(f, g) over the rectangles of two non-empty
// breakpoint ranges on [a, b], in walk order, without the final step. The
// multiply and the add stay separate operations (no contraction).
//
// This is the rectangle walk of iterate_rectangles, written out so that the
// choice of which cursor advances is computed rather than branched on: with
// unrelated breakpoint times that choice is a coin toss the branch predictor
// cannot learn. Both cursors advance on equal (or incomparable) next times.
template <bool SkipZeroWidth, class T, class V, class Op>
MW_HOST_DEVICE inline V walk_integral(const Point<T, V>* fb, const Point<T, V>* fe, const Point<T, V>* gb,
                                      const Point<T, V>* ge, const Op& op, T a, T b) {
    const Point<T, V>* fi = find_segment_ptr(fb, fe, a);
    const Point<T, V>* gi = find_segment_ptr(gb, ge, a);
    const Point<T, V>* const f_last = fe - 1;
    const Point<T, V>* const g_last = ge - 1;
    V val = V(0);
    T t = a;
    while (t < b) {
        const V fv = fi->v;
        const V gv = gi->v;
        if (fi != f_last && gi != g_last) {
            const T ft = fi[1].t;
            const T gt = gi[1].t;
            fi += !(gt < ft);
            gi += !(ft < gt);
        } else if (fi != f_last) {
            ++fi;
        } else if (gi != g_last) {
            ++gi;
        } else {
            const V width = static_cast<V>(b - t);
            const V weighted = weigh<SkipZeroWidth>(width, op(fv, gv));
            val = val + weighted;
            break;
        }
        // min(max(f's time, g's time), b), as std::min and std::max pick on ties.
        const T later = (fi->t < gi->t) ? gi->t : fi->t;
        const T next = (b < later) ? b : later;
        const V width = static_cast<V>(next - t);
        const V weighted = weigh<SkipZeroWidth>(width, op(fv, gv));
        val = val + weighted;
        t = next;
    }
    return val;
}

// A plain sum is NaN when a zero-width rectangle carries an infinite or NaN
// term (0 * inf), and only then or when a real one does; such sums are walked
// again skipping zero widths. Elsewhere the two walks agree bit for bit, so the
// hot loop pays nothing for the rule.
template <class V>
MW_HOST_DEVICE inline bool needs_zero_width_walk(V val) {
    if constexpr (std::is_floating_point_v<V>) {
        return val != val;
    } else {
        return false;
    }
}

// Kept out of line so that the rare second walk does not weigh on the hot loops.
template <class T, class V, class Op>
MW_HOST_DEVICE MW_COLD_NOINLINE V walk_integral_skipping_zero_widths(const Point<T, V>* fb, const Point<T, V>* fe,
                                                                     const Point<T, V>* gb, const Point<T, V>* ge,
                                                                     const Op& op, T a, T b) {
    return walk_integral<true>(fb, fe, gb, ge, op, a, b);
}

}  // namespace detail

// Sum of (right - left) * op(f, g) over the rectangles of two non-empty
// breakpoint ranges on [a, b], in walk order, without the final step;
// zero-width rectangles add nothing, whatever their values.
//
// The GPU kernel runs this same function, so both paths sum the same terms in
// the same order.
template <class T, class V, class Op>
MW_HOST_DEVICE inline V integrate_points(const Point<T, V>* fb, const Point<T, V>* fe, const Point<T, V>* gb,
                                         const Point<T, V>* ge, const Op& op, T a, T b) {
    const V val = detail::walk_integral<false>(fb, fe, gb, ge, op, a, b);
    if (!detail::needs_zero_width_walk(val)) return val;
    return detail::walk_integral_skipping_zero_widths(fb, fe, gb, ge, op, a, b);
}

namespace detail {

// One rectangle walk in progress, for walking several pairs side by side.
template <class T, class V>
struct WalkState {
    const Point<T, V>* fi;
    const Point<T, V>* gi;
    const Point<T, V>* f_last;
    const Point<T, V>* g_last;
    T t;
    V val;
    bool active;
};

}  // namespace detail

// The plain sums of K pairs at once. Each pair's walk is a chain of dependent
// loads and compares; stepping K independent walks in turn lets the processor
// overlap them. Every pair is summed exactly as integrate_points sums it, but
// a NaN sum is left to the caller, who passes it to
// detail::walk_integral_skipping_zero_widths: testing for it here, with the
// pointers still needed afterwards, costs the walks registers.
template <size_t K, class T, class V, class Op>
inline void integrate_points_multi(const Point<T, V>* const* fb, const Point<T, V>* const* fe,
                                   const Point<T, V>* const* gb, const Point<T, V>* const* ge, const Op& op, T a, T b,
                                   V* out) {
    detail::WalkState<T, V> st[K];
    for (size_t s = 0; s < K; ++s) {
        st[s] = {detail::find_segment(fb[s], fe[s], a),
                 detail::find_segment(gb[s], ge[s], a),
                 fe[s] - 1,
                 ge[s] - 1,
                 a,
                 V(0),
                 a < b};
    }
    size_t active = 0;
    for (size_t s = 0; s < K; ++s) active += st[s].active;
    while (active > 0) {
        for (size_t s = 0; s < K; ++s) {
            detail::WalkState<T, V>& w = st[s];
            if (!w.active) continue;
            const V fv = w.fi->v;
            const V gv = w.gi->v;
            if (w.fi != w.f_last && w.gi != w.g_last) {
                const T ft = w.fi[1].t;
                const T gt = w.gi[1].t;
                w.fi += !(gt < ft);
                w.gi += !(ft < gt);
            } else if (w.fi != w.f_last) {
                ++w.fi;
            } else if (w.gi != w.g_last) {
                ++w.gi;
            } else {
                const V width = static_cast<V>(b - w.t);
                const V weighted = width * op(fv, gv);
                w.val = w.val + weighted;
                w.active = false;
                --active;
                continue;
            }
            const T next = std::min(std::max(w.fi->t, w.gi->t), b);
            const V width = static_cast<V>(next - w.t);
            const V weighted = width * op(fv, gv);
            w.val = w.val + weighted;
            w.t = next;
            if (!(next < b)) {
                w.active = false;
                --active;
            }
        }
    }
    for (size_t s = 0; s < K; ++s) out[s] = st[s].val;
}

// The integral of a pair without the final step; every caller applies it.
template <class T, class V, class Op>
V integrate(const Pcf<T, V>& f, const Pcf<T, V>& g, const Op& op, T a, T b) {
    const auto& fp = f.points();
    const auto& gp = g.points();
    if (fp.empty() || gp.empty()) throw std::invalid_argument("integrate: PCF has no breakpoints");
    return integrate_points(fp.data(), fp.data() + fp.size(), gp.data(), gp.data() + gp.size(), op, a, b);
}

// The value of a pair: the final step of the integral over [0, largest T].
template <class T, class V, class Op>
V pair_value(const Pcf<T, V>& f, const Pcf<T, V>& g, const Op& op) {
    return op.finalize(integrate(f, g, op, T(0), std::numeric_limits<T>::max()));
}

namespace detail {

// Refuses an operation that gives no distance before any work starts.
template <class Op>
void check_operation(const Op&) {}

template <class T, class V>
void check_operation(const OperationLpDist<T, V>& op) {
    check_lp_exponent(static_cast<double>(op.p));
}

}  // namespace detail

// The Lp distance of two PCFs; p == 1 takes the plain L1 integral. p must be finite
// and positive (std::invalid_argument otherwise).
template <class T>
T lp_distance(const Pcf<T, T>& f, const Pcf<T, T>& g, T p) {
    check_lp_exponent(static_cast<double>(p));
    if (p == T(1)) return pair_value(f, g, OperationL1Dist<T, T>{});
    return pair_value(f, g, OperationLpDist<T, T>(p));
}

}  // namespace mw
