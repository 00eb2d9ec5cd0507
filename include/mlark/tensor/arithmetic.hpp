#pragma once

// Element-wise arithmetic of tensors: +, -, * and / between two tensors with
// broadcasting, their in-place forms, the same with a number on either side,
// with one element (PCF and point-cloud tensors, + and - only), and negation.
//
// Element rules: integers wrap and never fault (mw::elem), floats are IEEE in
// their own precision, bools combine as or (+), exclusive or (-), and (*) and
// and (/: x / false is false), PCFs through their own arithmetic and point clouds
// as tensors again. Results that are new tensors never share storage with an
// operand, not even inside point clouds.
//
// In place, an operand that shares storage with the target is read as it was
// before the operation (a += a[0] adds the old first row everywhere), and every
// shape is checked before the first write, so a failed operation changes nothing.
// The in-place forms with a number or an element change point clouds inside their
// own storage; those with a tensor replace them by new point clouds.

#include <cstddef>
#include <map>
#include <stdexcept>
#include <string>
#include <type_traits>
#include <vector>

#include "mlark/pcf/int_arith.hpp"
#include "mlark/tensor/elementwise.hpp"
#include "mlark/tensor/tensor.hpp"

namespace mw {

template <class T, class V>
class Pcf;

namespace detail {

// The number a tensor of T is combined with: the element type itself for numbers
// and bools, the value type for PCFs, the coordinate type for point clouds.
template <class T>
struct scalar_of {
    using type = T;
};
template <class T, class V>
struct scalar_of<Pcf<T, V>> {
    using type = V;
};
template <class U>
struct scalar_of<Tensor<U>> {
    using type = U;
};
template <class T>
using scalar_t = typename scalar_of<T>::type;

// Element types with arithmetic, and those that also combine with one element.
template <class T>
concept Arithmetic = std::is_arithmetic_v<T> || is_pcf_v<T> || is_tensor_v<T>;
template <class T>
concept ElementOperand = is_pcf_v<T> || is_tensor_v<T>;

template <class A, class B>
inline constexpr bool same_number_v = std::is_arithmetic_v<A>&& std::is_same_v<A, B>;

struct Plus {
    template <class A, class B>
    auto operator()(const A& a, const B& b) const {
        if constexpr (std::is_same_v<A, bool> && std::is_same_v<B, bool>) {
            return static_cast<bool>(a | b);
        } else if constexpr (same_number_v<A, B>) {
            return elem::add(a, b);
        } else {
            return a + b;
        }
    }
};

struct Minus {
    template <class A, class B>
    auto operator()(const A& a, const B& b) const {
        if constexpr (std::is_same_v<A, bool> && std::is_same_v<B, bool>) {
            return static_cast<bool>(a ^ b);
        } else if constexpr (same_number_v<A, B>) {
            return elem::sub(a, b);
        } else {
            return a - b;
        }
    }
};

struct Times {
    template <class A, class B>
    auto operator()(const A& a, const B& b) const {
        if constexpr (std::is_same_v<A, bool> && std::is_same_v<B, bool>) {
            return static_cast<bool>(a & b);
        } else if constexpr (same_number_v<A, B>) {
            return elem::mul(a, b);
        } else {
            return a * b;
        }
    }
};

struct Divide {
    template <class A, class B>
    auto operator()(const A& a, const B& b) const {
        if constexpr (std::is_same_v<A, bool> && std::is_same_v<B, bool>) {
            return static_cast<bool>(a & b);  // the integer quotient of 0/1 values, with x / false = false
        } else if constexpr (same_number_v<A, B>) {
            return elem::div(a, b);
        } else {
            return a / b;
        }
    }
};

struct Negate {
    template <class A>
    A operator()(const A& a) const {
        if constexpr (std::is_same_v<A, bool>) {
            return a;
        } else if constexpr (std::is_arithmetic_v<A>) {
            return elem::neg(a);
        } else {
            return -a;
        }
    }
};

inline void check_inplace_shape(const std::vector<size_t>& lhs, const std::vector<size_t>& rhs) {
    const std::vector<size_t> out = broadcast_shapes(lhs, rhs);
    if (out != lhs) {
        throw std::invalid_argument("Cannot broadcast in-place: output shape " + shape_to_string(out) +
                                    " differs from LHS shape " + shape_to_string(lhs));
    }
}

// Throws what the in-place walk of a with rhs (of a's shape) would throw on the
// first pair of point clouds that does not broadcast, before any cloud is
// replaced. A view that repeats a stored cloud (a step 0 on a longer axis)
// combines, at each later visit, the cloud its earlier visits produced, whose
// shape may have grown: such clouds are followed through their visits.
template <class U>
void check_cloud_pairs(const Tensor<Tensor<U>>& a, const Tensor<Tensor<U>>& rhs) {
    bool repeats = false;
    for (size_t k = 0; k < a.ndim(); ++k) repeats = repeats || (a.strides()[k] == 0 && a.shape()[k] > 1);
    if (!repeats) {
        any_pair(a, rhs, [](const Tensor<U>& x, const Tensor<U>& y) {
            broadcast_shapes(x.shape(), y.shape());
            return false;
        });
        return;
    }
    std::map<const Tensor<U>*, std::vector<size_t>> grown;
    any_pair(a, rhs, [&grown](const Tensor<U>& x, const Tensor<U>& y) {
        std::vector<size_t>& shape = grown.try_emplace(&x, x.shape()).first->second;
        shape = broadcast_shapes(shape, y.shape());
        return false;
    });
}

}  // namespace detail

// Calls f with a reference to every element of t, in row-major order of t's own
// positions (a position repeated by a broadcast view is visited each time).
template <class T, class F>
void apply_inplace(Tensor<T>& t, F f) {
    const auto plan = detail::plan_loop<1>(t.shape(), {detail::element_steps(t)});
    T* const base = t.data();
    detail::for_each_row(plan, [&](const std::array<int64_t, 1>& at, size_t n, const std::array<int64_t, 1>& s) {
        T* p = base + at[0];
        for (size_t i = 0; i < n; ++i) f(p[i * s[0]]);
    });
}

// A new tensor of the broadcast shape of a and b holding op(a element, b element).
template <class R, class T, class Op>
Tensor<R> broadcast_binary_op(const Tensor<T>& a, const Tensor<T>& b, Op op) {
    const std::vector<size_t> shape = broadcast_shapes(a.shape(), b.shape());
    Tensor<R> result = detail::unfilled_tensor<R>(shape);
    detail::map_binary(result, a.broadcast_to(shape), b.broadcast_to(shape), op);
    return result;
}

// Every element x of a becomes op(x, y) with y the element of b broadcast to a's shape.
template <class T, class Op>
Tensor<T>& broadcast_inplace_op(Tensor<T>& a, const Tensor<T>& b, Op op) {
    detail::check_inplace_shape(a.shape(), b.shape());
    const Tensor<T> rhs = detail::detached(b, a).broadcast_to(a.shape());
    if constexpr (detail::is_tensor_v<T>) detail::check_cloud_pairs(a, rhs);
    detail::map_binary(a, a, rhs, op);
    return a;
}

namespace detail {

// A new tensor holding op(x, s) for every element x of t (s a number or an element).
// A point cloud combined with an element follows the in-place rule: the element's
// shape must broadcast to the cloud's own.
template <class T, class S, class Op>
Tensor<T> map_right(const Tensor<T>& t, const S& s, Op op) {
    Tensor<T> result = unfilled_tensor<T>(t.shape());
    map_unary(result, t, [&](const T& x) {
        if constexpr (is_tensor_v<T> && std::is_same_v<S, T>) check_inplace_shape(x.shape(), s.shape());
        return op(x, s);
    });
    return result;
}

// A new tensor holding op(s, x) for every element x of t.
template <class T, class S, class Op>
Tensor<T> map_left(const S& s, const Tensor<T>& t, Op op) {
    Tensor<T> result = unfilled_tensor<T>(t.shape());
    map_unary(result, t, [&](const T& x) { return op(s, x); });
    return result;
}

// Every element x of t becomes x op s: numbers and PCFs by value, point clouds in
// their own storage.
template <class T, class S, class Op>
Tensor<T>& update_right(Tensor<T>& t, const S& s, Op op) {
    if constexpr (is_tensor_v<T>) {
        if constexpr (std::is_same_v<S, T>) {
            any_element(t, [&](const T& x) {
                check_inplace_shape(x.shape(), s.shape());
                return false;
            });
            // An element that is one of t's point clouds would change under the loop.
            const bool shared = any_element(t, [&](const T& x) { return same_storage(x, s); });
            const T operand = shared ? s.copy() : s;
            apply_inplace(t, [&](T& x) { broadcast_inplace_op(x, operand, op); });
        } else {
            const S number = s;
            apply_inplace(t, [&](T& x) { update_right(x, number, op); });
        }
    } else {
        // A copy: s may be one of t's own elements, which the loop is about to change.
        const S operand = s;
        map_unary(t, t, [&](const T& x) { return op(x, operand); });
    }
    return t;
}

}  // namespace detail

// Tensor with tensor.
template <detail::Arithmetic T>
Tensor<T> operator+(const Tensor<T>& a, const Tensor<T>& b) {
    return broadcast_binary_op<T>(a, b, detail::Plus{});
}
template <detail::Arithmetic T>
Tensor<T> operator-(const Tensor<T>& a, const Tensor<T>& b) {
    return broadcast_binary_op<T>(a, b, detail::Minus{});
}
template <detail::Arithmetic T>
Tensor<T> operator*(const Tensor<T>& a, const Tensor<T>& b) {
    return broadcast_binary_op<T>(a, b, detail::Times{});
}
template <detail::Arithmetic T>
Tensor<T> operator/(const Tensor<T>& a, const Tensor<T>& b) {
    return broadcast_binary_op<T>(a, b, detail::Divide{});
}
template <detail::Arithmetic T>
Tensor<T>& operator+=(Tensor<T>& a, const Tensor<T>& b) {
    return broadcast_inplace_op(a, b, detail::Plus{});
}
template <detail::Arithmetic T>
Tensor<T>& operator-=(Tensor<T>& a, const Tensor<T>& b) {
    return broadcast_inplace_op(a, b, detail::Minus{});
}
template <detail::Arithmetic T>
Tensor<T>& operator*=(Tensor<T>& a, const Tensor<T>& b) {
    return broadcast_inplace_op(a, b, detail::Times{});
}
template <detail::Arithmetic T>
Tensor<T>& operator/=(Tensor<T>& a, const Tensor<T>& b) {
    return broadcast_inplace_op(a, b, detail::Divide{});
}

// Tensor with a number, in both orders and in place.
template <detail::Arithmetic T>
Tensor<T> operator+(const Tensor<T>& t, const detail::scalar_t<T>& s) {
    return detail::map_right(t, s, detail::Plus{});
}
template <detail::Arithmetic T>
Tensor<T> operator-(const Tensor<T>& t, const detail::scalar_t<T>& s) {
    return detail::map_right(t, s, detail::Minus{});
}
template <detail::Arithmetic T>
Tensor<T> operator*(const Tensor<T>& t, const detail::scalar_t<T>& s) {
    return detail::map_right(t, s, detail::Times{});
}
template <detail::Arithmetic T>
Tensor<T> operator/(const Tensor<T>& t, const detail::scalar_t<T>& s) {
    return detail::map_right(t, s, detail::Divide{});
}
template <detail::Arithmetic T>
Tensor<T> operator+(const detail::scalar_t<T>& s, const Tensor<T>& t) {
    return detail::map_left(s, t, detail::Plus{});
}
template <detail::Arithmetic T>
Tensor<T> operator-(const detail::scalar_t<T>& s, const Tensor<T>& t) {
    return detail::map_left(s, t, detail::Minus{});
}
template <detail::Arithmetic T>
Tensor<T> operator*(const detail::scalar_t<T>& s, const Tensor<T>& t) {
    return detail::map_left(s, t, detail::Times{});
}
template <detail::Arithmetic T>
Tensor<T> operator/(const detail::scalar_t<T>& s, const Tensor<T>& t) {
    return detail::map_left(s, t, detail::Divide{});
}
template <detail::Arithmetic T>
Tensor<T>& operator+=(Tensor<T>& t, const detail::scalar_t<T>& s) {
    return detail::update_right(t, s, detail::Plus{});
}
template <detail::Arithmetic T>
Tensor<T>& operator-=(Tensor<T>& t, const detail::scalar_t<T>& s) {
    return detail::update_right(t, s, detail::Minus{});
}
template <detail::Arithmetic T>
Tensor<T>& operator*=(Tensor<T>& t, const detail::scalar_t<T>& s) {
    return detail::update_right(t, s, detail::Times{});
}
template <detail::Arithmetic T>
Tensor<T>& operator/=(Tensor<T>& t, const detail::scalar_t<T>& s) {
    return detail::update_right(t, s, detail::Divide{});
}

// Tensor of PCFs or point clouds with one element, + and - only.
template <detail::ElementOperand T>
Tensor<T> operator+(const Tensor<T>& t, const T& e) {
    return detail::map_right(t, e, detail::Plus{});
}
template <detail::ElementOperand T>
Tensor<T> operator-(const Tensor<T>& t, const T& e) {
    return detail::map_right(t, e, detail::Minus{});
}
template <detail::ElementOperand T>
Tensor<T> operator+(const T& e, const Tensor<T>& t) {
    return detail::map_left(e, t, detail::Plus{});
}
template <detail::ElementOperand T>
Tensor<T> operator-(const T& e, const Tensor<T>& t) {
    return detail::map_left(e, t, detail::Minus{});
}
template <detail::ElementOperand T>
Tensor<T>& operator+=(Tensor<T>& t, const T& e) {
    return detail::update_right(t, e, detail::Plus{});
}
template <detail::ElementOperand T>
Tensor<T>& operator-=(Tensor<T>& t, const T& e) {
    return detail::update_right(t, e, detail::Minus{});
}

// A new tensor with every element negated (bools unchanged).
template <detail::Arithmetic T>
Tensor<T> operator-(const Tensor<T>& t) {
    Tensor<T> result = detail::unfilled_tensor<T>(t.shape());
    detail::map_unary(result, t, detail::Negate{});
    return result;
}

}  // namespace mw
