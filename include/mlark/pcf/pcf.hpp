#pragma once
// Piecewise constant functions on [0, inf): the value type, its arithmetic and its
// evaluation at one time.

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <functional>
#include <iostream>
#include <limits>
#include <sstream>
#include <stdexcept>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "mlark/pcf/int_arith.hpp"
#include "mlark/pcf/rectangles.hpp"

namespace mw {

// One breakpoint. The two fields are adjacent, so a breakpoint vector is a row-major
// N x 2 array of T (buffer views, file payloads and device uploads rely on it).
template <class T, class V>
struct Point {
    T t;
    V v;
};

static_assert(sizeof(Point<float, float>) == 2 * sizeof(float));
static_assert(sizeof(Point<double, double>) == 2 * sizeof(double));
static_assert(sizeof(Point<int32_t, int32_t>) == 2 * sizeof(int32_t));
static_assert(sizeof(Point<int64_t, int64_t>) == 2 * sizeof(int64_t));

namespace detail {
[[noreturn]] inline void throw_before_time_zero() { throw std::domain_error("Cannot evaluate PCF before time 0."); }
}  // namespace detail

template <class T, class V>
class Pcf;

template <class T, class V, class Op>
Pcf<T, V> combine(const Pcf<T, V>& f, const Pcf<T, V>& g, Op op);

template <class T, class V>
class Pcf {
public:
    using time_type = T;
    using value_type = V;
    using point_type = Point<T, V>;

    // The zero function.
    Pcf() : points_{point_type{T(0), V(0)}} {}
    explicit Pcf(std::vector<point_type>&& points) : points_(std::move(points)) {}

    template <class U, class W>
    requires(!std::is_same_v<Pcf<U, W>, Pcf<T, V>>) explicit Pcf(const Pcf<U, W>& other) {
        points_.reserve(other.points().size());
        for (const auto& p : other.points()) points_.push_back(point_type{static_cast<T>(p.t), static_cast<V>(p.v)});
    }

    Pcf(const Pcf&) = default;
    Pcf(Pcf&&) noexcept = default;
    Pcf& operator=(const Pcf&) = default;
    Pcf& operator=(Pcf&&) noexcept = default;

    const std::vector<point_type>& points() const { return points_; }
    size_t size() const { return points_.size(); }

    // Exchanges the breakpoint vector with `other`, for algorithms that build a result in a
    // reused buffer. The caller keeps the invariants.
    void swap_points(std::vector<point_type>& other) noexcept { points_.swap(other); }

    bool operator==(const Pcf& o) const {
        if (points_.size() != o.points_.size()) return false;
        for (size_t i = 0; i < points_.size(); ++i) {
            if (!(points_[i].t == o.points_[i].t) || !(points_[i].v == o.points_[i].v)) return false;
        }
        return true;
    }
    bool operator!=(const Pcf& o) const { return !(*this == o); }

    std::string to_string() const {
        std::ostringstream os;
        for (size_t i = 0; i < points_.size(); ++i) {
            if (i > 0) os << ", ";
            os << "f(" << points_[i].t << ") = " << points_[i].v;
        }
        return os.str();
    }
    void debug_print() const { std::cout << to_string() << std::endl; }

    // The value of the last breakpoint whose time is <= t. A NaN time is no time at all:
    // its value is NaN.
    V operator()(T t) const {
        if constexpr (std::is_floating_point_v<T>) {
            if (std::isnan(t)) return std::numeric_limits<V>::quiet_NaN();
        }
        if (t < T(0)) detail::throw_before_time_zero();
        auto ub = std::upper_bound(points_.begin(), points_.end(), t,
                                   [](const T& x, const point_type& p) { return x < p.t; });
        if (ub == points_.begin()) detail::throw_before_time_zero();
        return (ub - 1)->v;
    }

    Pcf& operator+=(const Pcf& g);
    Pcf& operator-=(const Pcf& g);

    Pcf& operator+=(V s) {
        return map_values([s](V v) { return elem::add(v, s); });
    }
    Pcf& operator-=(V s) {
        return map_values([s](V v) { return elem::sub(v, s); });
    }
    Pcf& operator*=(V s) {
        return map_values([s](V v) { return elem::mul(v, s); });
    }
    Pcf& operator/=(V s) {
        return map_values([s](V v) { return elem::div(v, s); });
    }

    Pcf operator-() const {
        Pcf r(*this);
        r.map_values([](V v) { return elem::neg(v); });
        return r;
    }

    // Replaces every breakpoint value v by fn(v); times are untouched, nothing is merged.
    template <class Fn>
    Pcf& map_values(Fn&& fn) {
        for (auto& p : points_) p.v = fn(p.v);
        return *this;
    }

private:
    std::vector<point_type> points_;
};

template <class T, class V>
inline bool is_nonfinite_point(const Point<T, V>& p) {
    if constexpr (std::is_floating_point_v<V>) {
        return !std::isfinite(p.v);
    } else {
        return false;
    }
}

// Rectangle operations of the arithmetic between two functions.
namespace detail {
template <class T, class V>
struct OpSum {
    V operator()(const Rectangle<T, V>& r) const { return elem::add(r.f_value, r.g_value); }
};
template <class T, class V>
struct OpDifference {
    V operator()(const Rectangle<T, V>& r) const { return elem::sub(r.f_value, r.g_value); }
};
template <class T, class V>
struct OpProduct {
    V operator()(const Rectangle<T, V>& r) const { return elem::mul(r.f_value, r.g_value); }
};
template <class T, class V>
struct OpQuotient {
    V operator()(const Rectangle<T, V>& r) const { return elem::div(r.f_value, r.g_value); }
};
}  // namespace detail

// Pointwise combination of f and g over [0, largest T] and the breakpoints at the largest
// finite time or later: op gives the value on each rectangle of the common refinement;
// equal neighbouring values are merged. op is called exactly once per rectangle, in order,
// on the calling thread.
template <class T, class V, class Op>
Pcf<T, V> combine(const Pcf<T, V>& f, const Pcf<T, V>& g, Op op) {
    const auto& fp = f.points();
    const auto& gp = g.points();
    if (fp.empty() || gp.empty()) throw std::invalid_argument("combine: PCF has no breakpoints");
    const Point<T, V>* fb = fp.data();
    const Point<T, V>* fe = fb + fp.size();
    const Point<T, V>* gb = gp.data();
    const Point<T, V>* ge = gb + gp.size();
    size_t count = 0;
    detail::iterate_all_rectangles_ptr(fb, fe, gb, ge, [&count](const Rectangle<T, V>&) { ++count; });
    std::vector<Point<T, V>> pts;
    pts.reserve(count);
    bool first = true;
    V last = V(0);
    detail::iterate_all_rectangles_ptr(fb, fe, gb, ge, [&](const Rectangle<T, V>& r) {
        const V v = op(r);
        if (first || v != last || r.left == T(0)) {
            pts.push_back(Point<T, V>{r.left, v});
            first = false;
        }
        last = v;
    });
    pts.shrink_to_fit();
    return Pcf<T, V>(std::move(pts));
}

template <class T, class V>
Pcf<T, V>& Pcf<T, V>::operator+=(const Pcf& g) {
    *this = combine(*this, g, detail::OpSum<T, V>{});
    return *this;
}
template <class T, class V>
Pcf<T, V>& Pcf<T, V>::operator-=(const Pcf& g) {
    *this = combine(*this, g, detail::OpDifference<T, V>{});
    return *this;
}

template <class T, class V>
Pcf<T, V> operator+(const Pcf<T, V>& f, const Pcf<T, V>& g) {
    return combine(f, g, detail::OpSum<T, V>{});
}
template <class T, class V>
Pcf<T, V> operator-(const Pcf<T, V>& f, const Pcf<T, V>& g) {
    Pcf<T, V> r(f);
    r -= g;
    return r;
}
template <class T, class V>
Pcf<T, V> operator*(const Pcf<T, V>& f, const Pcf<T, V>& g) {
    return combine(f, g, detail::OpProduct<T, V>{});
}
template <class T, class V>
Pcf<T, V> operator/(const Pcf<T, V>& f, const Pcf<T, V>& g) {
    return combine(f, g, detail::OpQuotient<T, V>{});
}

template <class T, class V>
Pcf<T, V> operator*(Pcf<T, V> f, std::type_identity_t<V> s) {
    f *= s;
    return f;
}
template <class T, class V>
Pcf<T, V> operator*(std::type_identity_t<V> s, Pcf<T, V> f) {
    f *= s;
    return f;
}
template <class T, class V>
Pcf<T, V> operator+(Pcf<T, V> f, std::type_identity_t<V> s) {
    f += s;
    return f;
}
template <class T, class V>
Pcf<T, V> operator+(std::type_identity_t<V> s, Pcf<T, V> f) {
    f += s;
    return f;
}
template <class T, class V>
Pcf<T, V> operator-(Pcf<T, V> f, std::type_identity_t<V> s) {
    f -= s;
    return f;
}
template <class T, class V>
Pcf<T, V> operator-(std::type_identity_t<V> s, const Pcf<T, V>& f) {
    Pcf<T, V> r = -f;
    r += s;
    return r;
}
template <class T, class V>
Pcf<T, V> operator/(Pcf<T, V> f, std::type_identity_t<V> s) {
    f /= s;
    return f;
}
template <class T, class V>
Pcf<T, V> operator/(std::type_identity_t<V> s, const Pcf<T, V>& f) {
    std::vector<Point<T, V>> pts(f.points());
    for (auto& p : pts) p.v = elem::div(s, p.v);
    return Pcf<T, V>(std::move(pts));
}

// Every value v becomes v * v when e == 2, else v to the power e (integers through double,
// saturating back to V). Every breakpoint is kept.
template <class T, class V>
Pcf<T, V> pow(const Pcf<T, V>& f, std::type_identity_t<V> e) {
    std::vector<Point<T, V>> pts(f.points());
    for (auto& p : pts) p.v = elem::pow(p.v, e);
    return Pcf<T, V>(std::move(pts));
}

}  // namespace mw
