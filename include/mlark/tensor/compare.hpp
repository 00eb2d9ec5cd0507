#pragma once

// Comparisons of tensors: element-wise with broadcasting (eq, ne for every
// element type; lt, le, gt, ge for numbers and bools), whole-tensor equality
// (array_equal) and closeness of float tensors (allclose), and the early-stopping
// searches they are built on. Whole-tensor answers never broadcast: tensors of
// different shapes are neither equal nor close.

#include <cmath>
#include <type_traits>

#include "mlark/tensor/arithmetic.hpp"
#include "mlark/tensor/elementwise.hpp"
#include "mlark/tensor/tensor.hpp"

namespace mw {

template <class T>
bool array_equal(const Tensor<T>& a, const Tensor<T>& b);

namespace detail {

// Element equality: numbers by value (floats by IEEE ==, so NaN is unequal to
// itself), point clouds by array_equal, everything else by its own ==.
struct Equal {
    template <class T>
    bool operator()(const T& a, const T& b) const {
        if constexpr (is_tensor_v<T>) {
            return array_equal(a, b);
        } else {
            return a == b;
        }
    }
};

struct NotEqual {
    template <class T>
    bool operator()(const T& a, const T& b) const {
        return !Equal{}(a, b);
    }
};

struct Less {
    template <class T>
    bool operator()(T a, T b) const {
        return a < b;
    }
};
struct LessEqual {
    template <class T>
    bool operator()(T a, T b) const {
        return a <= b;
    }
};
struct Greater {
    template <class T>
    bool operator()(T a, T b) const {
        return a > b;
    }
};
struct GreaterEqual {
    template <class T>
    bool operator()(T a, T b) const {
        return a >= b;
    }
};

// NumPy's closeness of two numbers: |a - b| <= atol + rtol * |b| with b finite,
// or a == b. Equal infinities are close, a finite number is never close to an
// infinity, and NaN is close to nothing.
template <class T>
bool is_close(T a, T b, T atol, T rtol) {
    const T diff = std::fabs(a - b);
    const T bound = atol + rtol * std::fabs(b);
    return (diff <= bound && std::isfinite(b)) || a == b;
}

// True when some element of t satisfies pred; stops at the first one.
template <class T, class P>
bool any_of(const Tensor<T>& t, P&& pred) {
    return any_element(t, pred);
}

// True when a and b (of one shape) differ at some position; NaN always differs.
template <class T>
bool any_mismatch(const Tensor<T>& a, const Tensor<T>& b) {
    return any_pair(a, b, [](const T& x, const T& y) { return !(x == y); });
}

}  // namespace detail

template <class T>
Tensor<bool> eq(const Tensor<T>& a, const Tensor<T>& b) {
    return broadcast_binary_op<bool>(a, b, detail::Equal{});
}
template <class T>
Tensor<bool> ne(const Tensor<T>& a, const Tensor<T>& b) {
    return broadcast_binary_op<bool>(a, b, detail::NotEqual{});
}

template <class T>
requires std::is_arithmetic_v<T> Tensor<bool> lt(const Tensor<T>& a, const Tensor<T>& b) {
    return broadcast_binary_op<bool>(a, b, detail::Less{});
}
template <class T>
requires std::is_arithmetic_v<T> Tensor<bool> le(const Tensor<T>& a, const Tensor<T>& b) {
    return broadcast_binary_op<bool>(a, b, detail::LessEqual{});
}
template <class T>
requires std::is_arithmetic_v<T> Tensor<bool> gt(const Tensor<T>& a, const Tensor<T>& b) {
    return broadcast_binary_op<bool>(a, b, detail::Greater{});
}
template <class T>
requires std::is_arithmetic_v<T> Tensor<bool> ge(const Tensor<T>& a, const Tensor<T>& b) {
    return broadcast_binary_op<bool>(a, b, detail::GreaterEqual{});
}

// Same shape and every pair of elements equal; stops at the first difference.
template <class T>
bool array_equal(const Tensor<T>& a, const Tensor<T>& b) {
    if (a.shape() != b.shape()) return false;
    return !detail::any_pair(a, b, detail::NotEqual{});
}

// The exact negation of array_equal, for float and double tensors.
template <class T>
requires std::is_floating_point_v<T>
bool operator!=(const Tensor<T>& a, const Tensor<T>& b) {
    if (a.shape() != b.shape()) return true;
    return detail::any_mismatch(a, b);
}

// Same shape and every pair close by NumPy's rule, in T's own arithmetic. The
// bound scales with b, so allclose(a, b) and allclose(b, a) can differ.
template <class T>
requires std::is_floating_point_v<T>
bool allclose(const Tensor<T>& a, const Tensor<T>& b, T atol, T rtol) {
    if (a.shape() != b.shape()) return false;
    return !detail::any_pair(a, b, [atol, rtol](T x, T y) { return !detail::is_close(x, y, atol, rtol); });
}

}  // namespace mw
