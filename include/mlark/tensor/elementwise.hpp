#pragma once

// The element loops behind arithmetic, comparisons, powers, closeness and casts.
//
// Every loop visits the positions of one shape in row-major order, the same
// order as the serial walk, but it does not go through multi-index vectors: the
// shape is reduced to as few axes as the operands allow (axes of extent 1 are
// dropped, and neighbouring axes that every operand steps through evenly are
// merged into one), a running offset per operand steps through the outer axes,
// and an inner loop runs along the last axis. Contiguous operands of one shape
// become a single flat loop, and an operand repeated along the inner axis (a
// broadcast scalar) is read once per row, so the compiler can vectorise both.
//
// Bool elements are read by their byte (not zero is true): storage written
// through the buffer protocol can hold other bytes than 0 and 1.

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <type_traits>
#include <utility>
#include <vector>

#include "mlark/tensor/sharing.hpp"
#include "mlark/tensor/tensor.hpp"
#include "mlark/tensor/unfilled.hpp"

namespace mw {

template <class T, class V>
class Pcf;

}  // namespace mw

namespace mw::detail {

template <class T>
struct is_tensor : std::false_type {};
template <class U>
struct is_tensor<Tensor<U>> : std::true_type {};
template <class T>
inline constexpr bool is_tensor_v = is_tensor<T>::value;

template <class T>
struct is_pcf : std::false_type {};
template <class T, class V>
struct is_pcf<Pcf<T, V>> : std::true_type {};
template <class T>
inline constexpr bool is_pcf_v = is_pcf<T>::value;

// One element as the operations see it: a bool by its byte, anything else by reference.
template <class T>
inline decltype(auto) load(const T* p) {
    if constexpr (std::is_same_v<T, bool>) {
        return is_set(*p);
    } else {
        return (*p);
    }
}

// The shape reduced for K operands that all have it: extents and, per axis, the
// step of each operand. `empty` when some extent is 0 (nothing to visit).
template <size_t K>
struct LoopPlan {
    std::vector<size_t> extents;
    std::vector<std::array<int64_t, K>> steps;
    bool empty = false;
};

template <size_t K>
LoopPlan<K> plan_loop(const std::vector<size_t>& shape, const std::array<std::vector<int64_t>, K>& steps) {
    LoopPlan<K> plan;
    for (size_t e : shape) {
        if (e == 0) {
            plan.empty = true;
            return plan;
        }
    }
    for (size_t k = 0; k < shape.size(); ++k) {
        if (shape[k] == 1) continue;
        std::array<int64_t, K> step{};
        for (size_t j = 0; j < K; ++j) step[j] = steps[j][k];
        if (!plan.extents.empty()) {
            // The previous axis merges into this one when each operand's step on it
            // spans exactly this axis: the two axes then walk like one.
            const auto& outer = plan.steps.back();
            bool merge = true;
            for (size_t j = 0; j < K && merge; ++j) {
                int64_t span = 0;
                merge = !__builtin_mul_overflow(step[j], static_cast<int64_t>(shape[k]), &span) && span == outer[j];
            }
            if (merge) {
                plan.extents.back() *= shape[k];
                plan.steps.back() = step;
                continue;
            }
        }
        plan.extents.push_back(shape[k]);
        plan.steps.push_back(step);
    }
    return plan;
}

// Calls row(offsets, n, inner_steps) for every row of the plan in row-major
// order: offsets[j] is operand j's element offset at the row's first position,
// relative to its data(). row returns void, or bool where false stops the loop;
// the result is false when a row stopped it.
template <size_t K, class Row>
bool for_each_row(const LoopPlan<K>& plan, Row&& row) {
    auto call = [&row](const std::array<int64_t, K>& at, size_t n, const std::array<int64_t, K>& step) {
        if constexpr (std::is_same_v<decltype(row(at, n, step)), bool>) {
            return row(at, n, step);
        } else {
            row(at, n, step);
            return true;
        }
    };
    if (plan.empty) return true;
    const size_t nd = plan.extents.size();
    if (nd == 0) return call(std::array<int64_t, K>{}, 1, std::array<int64_t, K>{});
    const size_t inner = plan.extents[nd - 1];
    const auto& inner_step = plan.steps[nd - 1];
    std::vector<size_t> counter(nd - 1, 0);
    std::array<int64_t, K> at{};
    for (;;) {
        if (!call(at, inner, inner_step)) return false;
        size_t k = nd - 1;
        for (;;) {
            if (k == 0) return true;
            --k;
            for (size_t j = 0; j < K; ++j) at[j] += plan.steps[k][j];
            if (++counter[k] < plan.extents[k]) break;
            for (size_t j = 0; j < K; ++j) at[j] -= plan.steps[k][j] * static_cast<int64_t>(plan.extents[k]);
            counter[k] = 0;
        }
    }
}

#if defined(__x86_64__) && defined(__GNUC__)
#define MW_ELEMENTWISE_AVX2 1
// The processor runs AVX2 code (and the system saves its registers).
bool cpu_has_avx2();
#else
#define MW_ELEMENTWISE_AVX2 0
#endif

template <class R, class G>
inline void write_row_plain(R* out, size_t n, G& g) {
    for (size_t i = 0; i < n; ++i) out[i] = g(i);
}

#if MW_ELEMENTWISE_AVX2
// The same loop compiled for AVX2 as well: the baseline instruction set has no
// vector narrowing of 64-bit comparisons to bools, and half the vector width.
// Results are identical: the same IEEE operations, and no contraction into FMA.
template <class R, class G>
__attribute__((target("avx2"))) void write_row_avx2(R* out, size_t n, G& g) {
    for (size_t i = 0; i < n; ++i) out[i] = g(i);
}
#endif

// out[i] = g(i) for i < n, a contiguous row.
template <class R, class G>
inline void write_row(R* out, size_t n, G&& g) {
#if MW_ELEMENTWISE_AVX2
    if constexpr (std::is_arithmetic_v<R>) {
        if (n >= 32 && cpu_has_avx2()) {
            write_row_avx2(out, n, g);
            return;
        }
    }
#endif
    write_row_plain(out, n, g);
}

// out(i) = f(a(i)) at every position; out and a have one shape. out may be a
// itself (an update in place), positions are then visited in row-major order and
// each is read before it is written.
template <class R, class A, class F>
void map_unary(Tensor<R>& out, const Tensor<A>& a, F&& f) {
    const auto plan = plan_loop<2>(out.shape(), {element_steps(out), element_steps(a)});
    R* const o = out.data();
    const A* const x = a.data();
    for_each_row(plan, [&](const std::array<int64_t, 2>& at, size_t n, const std::array<int64_t, 2>& s) {
        R* op = o + at[0];
        const A* xp = x + at[1];
        if (s[0] == 1 && s[1] == 1) {
            write_row(op, n, [&](size_t i) { return f(load(xp + i)); });
        } else {
            for (size_t i = 0; i < n; ++i) op[i * s[0]] = f(load(xp + i * s[1]));
        }
    });
}

// out(i) = f(a(i), b(i)) at every position; the three have one shape (a and b
// usually broadcast views). out may be a itself, as for map_unary.
template <class R, class A, class B, class F>
void map_binary(Tensor<R>& out, const Tensor<A>& a, const Tensor<B>& b, F&& f) {
    const auto plan = plan_loop<3>(out.shape(), {element_steps(out), element_steps(a), element_steps(b)});
    R* const o = out.data();
    const A* const x = a.data();
    const B* const y = b.data();
    constexpr bool plain = std::is_trivially_copyable_v<A> && std::is_trivially_copyable_v<B>;
    for_each_row(plan, [&](const std::array<int64_t, 3>& at, size_t n, const std::array<int64_t, 3>& s) {
        R* op = o + at[0];
        const A* xp = x + at[1];
        const B* yp = y + at[2];
        if constexpr (plain) {
            if (s[0] == 1 && s[1] == 1 && s[2] == 1) {
                write_row(op, n, [&](size_t i) { return f(load(xp + i), load(yp + i)); });
                return;
            }
            if (s[0] == 1 && s[1] == 1 && s[2] == 0) {
                const B yv = load(yp);
                write_row(op, n, [&](size_t i) { return f(load(xp + i), yv); });
                return;
            }
            if (s[0] == 1 && s[1] == 0 && s[2] == 1) {
                const A xv = load(xp);
                write_row(op, n, [&](size_t i) { return f(xv, load(yp + i)); });
                return;
            }
        }
        for (size_t i = 0; i < n; ++i) op[i * s[0]] = f(load(xp + i * s[1]), load(yp + i * s[2]));
    });
}

// True when pred(a(i)) holds at some position; stops at the first one.
template <class A, class P>
bool any_element(const Tensor<A>& a, P&& pred) {
    const auto plan = plan_loop<1>(a.shape(), {element_steps(a)});
    const A* const x = a.data();
    return !for_each_row(plan, [&](const std::array<int64_t, 1>& at, size_t n, const std::array<int64_t, 1>& s) {
        const A* xp = x + at[0];
        for (size_t i = 0; i < n; ++i) {
            if (pred(load(xp + i * s[0]))) return false;
        }
        return true;
    });
}

// True when pred(a(i), b(i)) holds at some position of their common shape;
// stops at the first one.
template <class A, class B, class P>
bool any_pair(const Tensor<A>& a, const Tensor<B>& b, P&& pred) {
    const auto plan = plan_loop<2>(a.shape(), {element_steps(a), element_steps(b)});
    const A* const x = a.data();
    const B* const y = b.data();
    return !for_each_row(plan, [&](const std::array<int64_t, 2>& at, size_t n, const std::array<int64_t, 2>& s) {
        const A* xp = x + at[0];
        const B* yp = y + at[1];
        for (size_t i = 0; i < n; ++i) {
            if (pred(load(xp + i * s[0]), load(yp + i * s[1]))) return false;
        }
        return true;
    });
}

}  // namespace mw::detail
