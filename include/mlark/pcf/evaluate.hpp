#pragma once
// Evaluation of PCFs at many times and of tensors of PCFs.
//
// Many-times evaluation sorts the times once, sweeps every PCF once over the sorted
// times and scatters each value straight to its time's position in the output, so a
// sweep allocates nothing. NaN times sort last and receive NaN, as a single-time
// evaluation at NaN does. A negative time is refused before anything is
// written. Output containers are mw::Tensor<V> or any view that exposes its bytes
// through mutable_bytes() and byte_strides() (the NumPy view of the bindings).

#include <algorithm>
#include <cmath>
#include <concepts>
#include <cstdint>
#include <cstring>
#include <limits>
#include <stdexcept>
#include <type_traits>
#include <utility>
#include <vector>

#include "mlark/executor/executor.hpp"
#include "mlark/executor/settings.hpp"
#include "mlark/pcf/pcf.hpp"
#include "mlark/tensor/parallel_walk.hpp"
#include "mlark/tensor/tensor.hpp"
#include "mlark/tensor/walk.hpp"

namespace mw {

// f at ascending times[0..n); times and out are one-dimensional containers with at(i).
// A NaN time gets NaN and leaves the sweep where it was.
template <class T, class V, class Times, class Out>
void evaluate_sorted(const Pcf<T, V>& f, const Times& times, Out& out, size_t n) {
    const auto& pts = f.points();
    if (pts.empty()) detail::throw_before_time_zero();
    const Point<T, V>* it = pts.data();
    const Point<T, V>* last = pts.data() + pts.size() - 1;
    for (size_t i = 0; i < n; ++i) {
        const T t = times.at(i);
        if constexpr (std::is_floating_point_v<T>) {
            if (std::isnan(t)) {
                out.at(i) = std::numeric_limits<V>::quiet_NaN();
                continue;
            }
        }
        if (t < T(0)) detail::throw_before_time_zero();
        while (it != last && (it + 1)->t <= t) ++it;
        out.at(i) = it->v;
    }
}

namespace detail {

template <class C>
concept ByteView = requires(C& c) {
    { c.mutable_bytes() } -> std::convertible_to<char*>;
    { c.byte_strides() } -> std::convertible_to<std::vector<int64_t>>;
};

template <class C>
concept HasShape = requires(const C& c) {
    {c.shape()};
};

// Start address and byte strides of an output container.
struct OutLayout {
    char* base = nullptr;
    std::vector<int64_t> byte_strides;
};

template <class V>
OutLayout out_layout(Tensor<V>& t) {
    OutLayout l;
    l.base = reinterpret_cast<char*>(t.data());
    if (t.view_type() == ViewType::Flat) {
        l.byte_strides.assign(1, static_cast<int64_t>(sizeof(V)));
    } else {
        for (int64_t s : t.strides()) l.byte_strides.push_back(s * static_cast<int64_t>(sizeof(V)));
    }
    return l;
}

template <ByteView C>
OutLayout out_layout(C& c) {
    OutLayout l;
    l.base = c.mutable_bytes();
    l.byte_strides = c.byte_strides();
    return l;
}

inline size_t count_of(const std::vector<size_t>& shape) {
    size_t n = 1;
    for (size_t e : shape) n *= e;
    return n;
}

inline uint64_t saturating_product(uint64_t a, uint64_t b) {
    if (a != 0 && b > std::numeric_limits<uint64_t>::max() / a) return std::numeric_limits<uint64_t>::max();
    return a * b;
}

// NaN orders after every number, so the ordered times form a prefix.
template <class T>
inline bool time_less(T a, T b) {
    if constexpr (std::is_floating_point_v<T>) {
        if (std::isnan(a)) return false;
        if (std::isnan(b)) return true;
    }
    return a < b;
}

template <class T>
struct SortedTimes {
    std::vector<T> values;         // ascending, NaN last
    std::vector<size_t> position;  // row-major position of each sorted time in the times argument
    size_t n_ordered = 0;          // times before the NaN tail
};

// Collects the times in row-major order and sorts them (unstable; ties in any order).
template <class T, class Times>
SortedTimes<T> sort_times(const Times& times) {
    std::vector<std::pair<T, size_t>> tv;
    tv.reserve(count_of(times.shape()));
    walk_impl(times, [&](const std::vector<size_t>& j, size_t pos) { tv.emplace_back(static_cast<T>(times(j)), pos); });
    std::sort(tv.begin(), tv.end(), [](const auto& a, const auto& b) { return time_less(a.first, b.first); });
    SortedTimes<T> st;
    st.values.resize(tv.size());
    st.position.resize(tv.size());
    for (size_t i = 0; i < tv.size(); ++i) {
        st.values[i] = tv[i].first;
        st.position[i] = tv[i].second;
    }
    st.n_ordered = tv.size();
    if constexpr (std::is_floating_point_v<T>) {
        while (st.n_ordered > 0 && std::isnan(st.values[st.n_ordered - 1])) --st.n_ordered;
    }
    return st;
}

// Byte offsets, within the trailing axes of an output, of the sorted times' positions.
template <class T>
std::vector<int64_t> scatter_offsets(const SortedTimes<T>& st, const std::vector<size_t>& times_shape,
                                     const int64_t* trailing_byte_strides) {
    const size_t nd = times_shape.size();
    std::vector<int64_t> offs(st.position.size());
    for (size_t k = 0; k < offs.size(); ++k) {
        size_t c = st.position[k];
        int64_t o = 0;
        for (size_t d = nd; d-- > 0;) {
            o += static_cast<int64_t>(c % times_shape[d]) * trailing_byte_strides[d];
            c /= times_shape[d];
        }
        offs[k] = o;
    }
    return offs;
}

// One forward sweep of f over the sorted times, writing value k at base + offs[k];
// the NaN times at the end get NaN.
template <class T, class V>
void sweep_into(const Pcf<T, V>& f, const SortedTimes<T>& st, char* base, const int64_t* offs) {
    const auto& pts = f.points();
    if (pts.empty()) throw_before_time_zero();
    const Point<T, V>* it = pts.data();
    const Point<T, V>* last = pts.data() + pts.size() - 1;
    const T* tv = st.values.data();
    const size_t n = st.values.size();
    for (size_t i = 0; i < st.n_ordered; ++i) {
        const T t = tv[i];
        while (it != last && (it + 1)->t <= t) ++it;
        const V v = it->v;
        std::memcpy(base + offs[i], &v, sizeof(V));
    }
    const V nan = std::numeric_limits<V>::quiet_NaN();
    for (size_t i = st.n_ordered; i < n; ++i) std::memcpy(base + offs[i], &nan, sizeof(V));
}

template <class T>
void check_first_time(const SortedTimes<T>& st) {
    if (st.n_ordered > 0 && st.values[0] < T(0)) throw_before_time_zero();
}

template <class X, class F>
void walk_maybe_parallel(const X& t, uint64_t work, F&& f) {
    if (work < settings().parallel_eval_threshold) {
        walk(t, f);
    } else {
        parallel_walk(t, std::forward<F>(f), default_executor());
    }
}

inline int64_t lead_offset(const std::vector<size_t>& idx, const std::vector<int64_t>& bs) {
    int64_t o = 0;
    for (size_t d = 0; d < idx.size(); ++d) o += static_cast<int64_t>(idx[d]) * bs[d];
    return o;
}

}  // namespace detail

// Shape of pcfs followed by the shape of times.
template <class T, class V, detail::HasShape Times>
std::vector<size_t> tensor_eval_shape(const Tensor<Pcf<T, V>>& pcfs, const Times& times) {
    std::vector<size_t> s(pcfs.shape());
    const auto ts = times.shape();
    s.insert(s.end(), ts.begin(), ts.end());
    return s;
}

// out(idx) = pcfs(idx)(t); out has pcfs' shape.
template <class T, class V, class Out>
void tensor_eval(const Tensor<Pcf<T, V>>& pcfs, std::type_identity_t<T> t, Out& out) {
    if (detail::count_of(pcfs.shape()) == 0) return;
    if (t < T(0)) detail::throw_before_time_zero();
    detail::OutLayout l = detail::out_layout(out);
    auto eval = [&pcfs, &l, t](const std::vector<size_t>& idx) {
        const V v = pcfs(idx)(t);
        std::memcpy(l.base + detail::lead_offset(idx, l.byte_strides), &v, sizeof(V));
    };
    detail::walk_maybe_parallel(pcfs, static_cast<uint64_t>(pcfs.size()), eval);
}

// out(idx ++ j) = pcfs(idx)(times(j)); out must have tensor_eval_shape(pcfs, times).
template <class T, class V, detail::HasShape Times, class Out>
void tensor_eval(const Tensor<Pcf<T, V>>& pcfs, const Times& times, Out& out) {
    const std::vector<size_t> times_shape(times.shape());
    const size_t n = detail::count_of(times_shape);
    if (detail::count_of(pcfs.shape()) == 0 || n == 0) return;
    const detail::SortedTimes<T> st = detail::sort_times<T>(times);
    detail::check_first_time(st);
    detail::OutLayout l = detail::out_layout(out);
    const size_t lead = pcfs.ndim();
    if (l.byte_strides.size() != lead + times_shape.size())
        throw std::invalid_argument("tensor_eval: output has " + std::to_string(l.byte_strides.size()) +
                                    " dimensions, expected " + std::to_string(lead + times_shape.size()));
    const std::vector<int64_t> offs = detail::scatter_offsets(st, times_shape, l.byte_strides.data() + lead);
    auto eval_elem = [&pcfs, &st, &l, &offs](const std::vector<size_t>& idx) {
        detail::sweep_into(pcfs(idx), st, l.base + detail::lead_offset(idx, l.byte_strides), offs.data());
    };
    detail::walk_maybe_parallel(pcfs, detail::saturating_product(pcfs.size(), n), eval_elem);
}

}  // namespace mw
