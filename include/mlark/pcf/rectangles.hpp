#pragma once
// The walks over the common refinement of two PCFs (rectangles) and over the
// pieces of one PCF (segments). They are the innermost loops of arithmetic,
// reductions, norms and pairwise integration, so they read breakpoints through
// raw pointers into contiguous storage, keep one reused piece on the stack and
// call a callback whose type is a template parameter. Nothing allocates.

#include <algorithm>
#include <cstddef>
#include <limits>
#include <stdexcept>
#include <type_traits>
#include <vector>

namespace mw {

template <class T, class V>
struct Point;
template <class T, class V>
class Pcf;

template <class T, class V>
struct Rectangle {
    T left;
    T right;
    V f_value;
    V g_value;

    friend bool operator==(const Rectangle& a, const Rectangle& b) {
        return a.left == b.left && a.right == b.right && a.f_value == b.f_value && a.g_value == b.g_value;
    }
    friend bool operator!=(const Rectangle& a, const Rectangle& b) { return !(a == b); }
};

namespace detail {

template <class T, class V>
struct Segment {
    T left;
    T right;
    V value;
};

// The last breakpoint whose time is <= t (the last of several equal times); the first
// breakpoint when t precedes all of them or the range is empty.
template <class It, class T>
inline It find_segment(It begin, It end, T t) {
    It ub = std::upper_bound(begin, end, t, [](const T& x, const auto& p) { return x < p.t; });
    return ub == begin ? begin : ub - 1;
}

// Rectangle walk over two non-empty breakpoint ranges given as pointers. This is the
// form hot loops use directly (no emptiness check, no Pcf object needed).
template <class T, class V, class F>
inline void iterate_rectangles_ptr(const Point<T, V>* fb, const Point<T, V>* fe, const Point<T, V>* gb,
                                   const Point<T, V>* ge, F&& callback, T a, T b) {
    const Point<T, V>* fi = find_segment(fb, fe, a);
    const Point<T, V>* gi = find_segment(gb, ge, a);
    Rectangle<T, V> rect{};
    const Rectangle<T, V>& crect = rect;
    T t = a;
    while (t < b) {
        rect.left = t;
        rect.f_value = fi->v;
        rect.g_value = gi->v;
        const Point<T, V>* fn = fi + 1;
        const Point<T, V>* gn = gi + 1;
        const bool has_f = fn != fe;
        const bool has_g = gn != ge;
        if (has_f && has_g) {
            // The cursor with the smaller next time advances; equal next times advance both,
            // and so do incomparable (NaN) times, which guarantees progress on every step.
            // Computed rather than branched on: with unrelated breakpoint times the choice is
            // a coin toss that the branch predictor cannot learn.
            const T ft = fn->t;
            const T gt = gn->t;
            fi += !(gt < ft);
            gi += !(ft < gt);
        } else if (has_f) {
            fi = fn;
        } else if (has_g) {
            gi = gn;
        } else {
            rect.right = b;
            callback(crect);
            return;
        }
        t = std::min(std::max(fi->t, gi->t), b);
        rect.right = t;
        callback(crect);
    }
}

// The pieces a walk ending at b leaves out: one per breakpoint at b or later (for
// floating times also +inf), in time order, each starting at its breakpoint's time and
// carrying both functions' values there. Breakpoints of equal times pair up as in the
// walk. A piece ends at the next such time; the last one ends where it starts.
template <class T, class V, class F>
inline void iterate_tail_rectangles_ptr(const Point<T, V>* fb, const Point<T, V>* fe, const Point<T, V>* gb,
                                        const Point<T, V>* ge, F&& callback, T b) {
    auto before = [](const Point<T, V>& p, const T& x) { return p.t < x; };
    const Point<T, V>* fi = std::lower_bound(fb, fe, b, before);
    const Point<T, V>* gi = std::lower_bound(gb, ge, b, before);
    if (fi == fe && gi == ge) return;
    Rectangle<T, V> rect{};
    const Rectangle<T, V>& crect = rect;
    rect.f_value = (fi == fb ? fb : fi - 1)->v;
    rect.g_value = (gi == gb ? gb : gi - 1)->v;
    while (fi != fe || gi != ge) {
        // Equal (or incomparable) times advance both cursors, so every step makes progress.
        const bool take_f = fi != fe && (gi == ge || !(gi->t < fi->t));
        const bool take_g = gi != ge && (fi == fe || !(fi->t < gi->t));
        if (take_f) {
            rect.left = fi->t;
            rect.f_value = fi->v;
            ++fi;
        }
        if (take_g) {
            rect.left = gi->t;
            rect.g_value = gi->v;
            ++gi;
        }
        rect.right = rect.left;
        if (fi != fe) rect.right = fi->t;
        if (gi != ge && (fi == fe || gi->t < rect.right)) rect.right = gi->t;
        callback(crect);
    }
}

// The walk of every operation that builds a function from two: the common refinement
// over [0, largest T], then the pieces that start at the largest finite time or later,
// so that no breakpoint is lost (f + 0 keeps f's value at the largest time and at +inf).
template <class T, class V, class F>
inline void iterate_all_rectangles_ptr(const Point<T, V>* fb, const Point<T, V>* fe, const Point<T, V>* gb,
                                       const Point<T, V>* ge, F&& callback) {
    constexpr T end = std::numeric_limits<T>::max();
    iterate_rectangles_ptr(fb, fe, gb, ge, callback, T(0), end);
    iterate_tail_rectangles_ptr(fb, fe, gb, ge, callback, end);
}

}  // namespace detail

// Calls callback(const Rectangle<T,V>&) once per piece of the common refinement of f and
// g over [a, b), in increasing order of left. The callback is taken by value; results
// travel through captured references. Throws std::invalid_argument for a PCF without
// breakpoints.
template <class T, class V, class F>
inline void iterate_rectangles(const Pcf<T, V>& f, const Pcf<T, V>& g, F callback, T a, T b) {
    const auto& fp = f.points();
    const auto& gp = g.points();
    if (fp.empty() || gp.empty()) throw std::invalid_argument("iterate_rectangles: PCF has no breakpoints");
    detail::iterate_rectangles_ptr(fp.data(), fp.data() + fp.size(), gp.data(), gp.data() + gp.size(), callback, a, b);
}

// Calls callback(const detail::Segment<T,V>&) once per breakpoint interval of one PCF
// within [a, min(b, largest T)). An empty range makes no callback.
template <class It, class T, class F>
inline void iterate_segments(It begin, It end, T a, T b, F callback) {
    using P = std::remove_cvref_t<decltype(*begin)>;
    using V = decltype(P{}.v);
    if (begin == end) return;
    b = std::min(b, std::numeric_limits<T>::max());
    It cur = detail::find_segment(begin, end, a);
    It it = cur;
    ++it;
    T prev_t = a;
    V prev_v = cur->v;
    detail::Segment<T, V> seg{};
    const detail::Segment<T, V>& cseg = seg;
    while (it != end) {
        const T right = std::min(static_cast<T>(it->t), b);
        seg.left = prev_t;
        seg.right = right;
        seg.value = prev_v;
        callback(cseg);
        if (right >= b) return;
        prev_t = it->t;
        prev_v = it->v;
        ++it;
    }
    seg.left = prev_t;
    seg.right = b;
    seg.value = prev_v;
    callback(cseg);
}

}  // namespace mw
