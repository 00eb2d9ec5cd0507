#pragma once
// PCFs that share one breakpoint grid (the same list of times) have a
// common refinement equal to that grid, so their pairwise values need no
// rectangle walk: the value of a pair is a plain sum over the grid. Grouping
// the functions by grid lets the pairwise tasks compute several pairs at once,
// one per SIMD lane, with each pair still summed strictly in walk order; the
// result is bit for bit that of the walk.

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <limits>
#include <type_traits>
#include <unordered_map>
#include <vector>

#include "mlark/pcf/flat_pcfs.hpp"
#include "mlark/pcf/integral_ops.hpp"

namespace mw {

namespace detail {

// Lane-wise forms of the terms that have one: the same IEEE operations as the
// scalar term in every lane (the absolute value clears the sign bit, as fabs).
template <class Vec>
inline Vec lane_abs(Vec x) {
    using Lane = std::remove_cvref_t<decltype(x[0])>;
    using Bits = std::conditional_t<sizeof(Lane) == 4, int32_t, int64_t>;
    typedef Bits IntVec __attribute__((vector_size(sizeof(Vec))));
    const IntVec mask = IntVec{} + static_cast<Bits>(~(Bits(1) << (8 * sizeof(Bits) - 1)));
    return reinterpret_cast<Vec>(reinterpret_cast<IntVec>(x) & mask);
}

template <class T, class V, class Vec>
inline Vec vector_term(const OperationL1Dist<T, V>&, Vec a, Vec b) {
    return lane_abs(a - b);
}

template <class T, class V, class Vec>
inline Vec vector_term(const OperationL2InnerProduct<T, V>&, Vec a, Vec b) {
    return a * b;
}

template <class Op>
inline constexpr bool is_vector_op = false;
template <class T, class V>
inline constexpr bool is_vector_op<OperationL1Dist<T, V>> = true;
template <class T, class V>
inline constexpr bool is_vector_op<OperationL2InnerProduct<T, V>> = true;

}  // namespace detail

template <class T, class V>
class GridGroups {
public:
    static constexpr size_t kLanes = 16;
    // Lanes of the two-function form: four vectors per function.
    static constexpr size_t kPairLanes = 64 / sizeof(V);
    template <class Op>
    static constexpr bool has_vector_term = detail::is_vector_op<Op>;
    static constexpr int64_t kNone = -1;

    struct Group {
        std::vector<T> times;   // the shared grid, as stored
        size_t start = 0;       // first breakpoint the walk from 0 starts at
        std::vector<V> widths;  // width of each rectangle, the last one up to the largest T
        size_t members = 0;
        std::vector<V> values;  // values[k * members + m]: value of member m on rectangle k
    };

    GridGroups() = default;

    explicit GridGroups(const FlatPcfs<T, V>& pcfs) : group_of_(pcfs.count(), kNone), member_of_(pcfs.count(), 0) {
        const size_t n = pcfs.count();
        for (size_t i = 0; i < n; ++i) {
            const Point<T, V>* b = pcfs.begin(i);
            const Point<T, V>* e = pcfs.end(i);
            if (!eligible(b, e)) continue;
            const uint64_t h = hash_times(b, e);
            int64_t g = kNone;
            auto range = by_hash_.equal_range(h);
            for (auto it = range.first; it != range.second; ++it) {
                if (same_times(groups_[it->second].times, b, e)) {
                    g = static_cast<int64_t>(it->second);
                    break;
                }
            }
            if (g == kNone) {
                g = static_cast<int64_t>(groups_.size());
                groups_.push_back(make_group(b, e));
                by_hash_.emplace(h, groups_.size() - 1);
            }
            group_of_[i] = g;
            member_of_[i] = groups_[g].members++;
        }
        // Values by rectangle, members side by side, so that consecutive members
        // are consecutive in memory for each rectangle.
        // Filled in blocks of members so that the writes of each rectangle stay
        // within one cache line instead of striding across the whole table.
        std::vector<std::vector<size_t>> member_index(groups_.size());
        for (size_t i = 0; i < n; ++i) {
            if (group_of_[i] != kNone) member_index[group_of_[i]].push_back(i);
        }
        constexpr size_t block = 16;
        for (size_t g = 0; g < groups_.size(); ++g) {
            Group& grp = groups_[g];
            const size_t m = grp.members;
            const size_t rects = grp.widths.size();
            grp.values.assign(rects * m, V(0));
            for (size_t first = 0; first < m; first += block) {
                const size_t last = std::min(m, first + block);
                for (size_t k = 0; k < rects; ++k) {
                    V* row = grp.values.data() + k * m;
                    for (size_t mi = first; mi < last; ++mi) row[mi] = pcfs.begin(member_index[g][mi])[grp.start + k].v;
                }
            }
        }
        // run_end_[i]: one past the last index of the run of consecutive indices
        // that share i's group.
        run_end_.assign(n, 0);
        for (size_t i = n; i-- > 0;) {
            run_end_[i] =
                (i + 1 < n && group_of_[i] != kNone && group_of_[i + 1] == group_of_[i]) ? run_end_[i + 1] : i + 1;
        }
    }

    int64_t group_of(size_t i) const { return group_of_[i]; }
    size_t member_of(size_t i) const { return member_of_[i]; }
    size_t run_end(size_t i) const { return run_end_[i]; }
    const Group& group(int64_t g) const { return groups_[static_cast<size_t>(g)]; }

    // The group whose grid is exactly the times of [b, e), or kNone.
    int64_t find(const Point<T, V>* b, const Point<T, V>* e) const {
        if (!eligible(b, e)) return kNone;
        auto range = by_hash_.equal_range(hash_times(b, e));
        for (auto it = range.first; it != range.second; ++it) {
            if (same_times(groups_[it->second].times, b, e)) return static_cast<int64_t>(it->second);
        }
        return kNone;
    }

    // Pair values of one function (its breakpoints from the group's start, on
    // this group's grid) against the kLanes members first .. first + kLanes - 1,
    // each summed over the rectangles in order. The function is the second
    // argument of op. Each lane performs exactly the scalar operations.
    template <class Op>
    static void lanes(const Group& grp, size_t first, const Point<T, V>* f_points, const Op& op, V* out) {
        const size_t m = grp.members;
        const V* col = grp.values.data() + first;
        const size_t rects = grp.widths.size();
        if constexpr (has_vector_term<Op>) {
            typedef V Vec __attribute__((vector_size(16)));
            constexpr size_t per = sizeof(Vec) / sizeof(V);
            constexpr size_t count = kLanes / per;
            Vec acc[count] = {};
            for (size_t k = 0; k < rects; ++k, col += m) {
                const Vec w = Vec{} + grp.widths[k];
                const Vec f = Vec{} + f_points[k].v;
                for (size_t v = 0; v < count; ++v) {
                    Vec a;
                    std::memcpy(&a, col + v * per, sizeof(Vec));
                    const Vec weighted = w * detail::vector_term(op, a, f);
                    acc[v] = acc[v] + weighted;
                }
            }
            for (size_t v = 0; v < count; ++v) {
                for (size_t q = 0; q < per; ++q) out[v * per + q] = op.finalize(acc[v][q]);
            }
        } else {
            lanes_scalar<kLanes>(grp, first, f_points, op, out);
        }
    }

    template <size_t L, class Op>
    static void lanes_scalar(const Group& grp, size_t first, const Point<T, V>* f_points, const Op& op, V* out) {
        const size_t m = grp.members;
        const V* col = grp.values.data() + first;
        V acc[L] = {};
        for (size_t k = 0; k < grp.widths.size(); ++k, col += m) {
            const V w = grp.widths[k];
            const V f = f_points[k].v;
            for (size_t q = 0; q < L; ++q) {
                const V weighted = w * op(col[q], f);
                acc[q] = acc[q] + weighted;
            }
        }
        for (size_t q = 0; q < L; ++q) out[q] = op.finalize(acc[q]);
    }

    // lanes() for two functions at once (a and b, both on this grid): each
    // loaded column value serves both, which halves the reads of the table.
    template <class Op>
    static void lanes2(const Group& grp, size_t first, const Point<T, V>* a_points, const Point<T, V>* b_points,
                       const Op& op, V* out_a, V* out_b) {
        if constexpr (has_vector_term<Op>) {
            typedef V Vec __attribute__((vector_size(16)));
            constexpr size_t per = sizeof(Vec) / sizeof(V);
            constexpr size_t count = kPairLanes / per;
            const size_t m = grp.members;
            const V* col = grp.values.data() + first;
            const size_t rects = grp.widths.size();
            Vec acc_a[count] = {};
            Vec acc_b[count] = {};
            for (size_t k = 0; k < rects; ++k, col += m) {
                const Vec w = Vec{} + grp.widths[k];
                const Vec fa = Vec{} + a_points[k].v;
                const Vec fb = Vec{} + b_points[k].v;
                for (size_t v = 0; v < count; ++v) {
                    Vec c;
                    std::memcpy(&c, col + v * per, sizeof(Vec));
                    const Vec weighted_a = w * detail::vector_term(op, c, fa);
                    acc_a[v] = acc_a[v] + weighted_a;
                    const Vec weighted_b = w * detail::vector_term(op, c, fb);
                    acc_b[v] = acc_b[v] + weighted_b;
                }
            }
            for (size_t v = 0; v < count; ++v) {
                for (size_t q = 0; q < per; ++q) {
                    out_a[v * per + q] = op.finalize(acc_a[v][q]);
                    out_b[v * per + q] = op.finalize(acc_b[v][q]);
                }
            }
        } else {
            static_assert(kPairLanes <= kLanes);
            V tmp[kLanes];
            lanes_scalar<kPairLanes>(grp, first, a_points, op, tmp);
            std::copy(tmp, tmp + kPairLanes, out_a);
            lanes_scalar<kPairLanes>(grp, first, b_points, op, tmp);
            std::copy(tmp, tmp + kPairLanes, out_b);
        }
    }

    // One pair on a shared grid: values a and b (breakpoints from the group's
    // start), a first.
    template <class Op>
    static V single(const Group& grp, const Point<T, V>* a, const Point<T, V>* b, const Op& op) {
        V acc = V(0);
        for (size_t k = 0; k < grp.widths.size(); ++k) {
            const V weighted = grp.widths[k] * op(a[k].v, b[k].v);
            acc = acc + weighted;
        }
        return op.finalize(acc);
    }

private:
    // The grid sum equals the walk when the times are finite, strictly increase
    // and stay below the largest T (so the walk ends with the last piece).
    // Repeated times would give zero-width pieces, which the walk skips and the
    // lanes would weigh by 0 (NaN for an infinite value): they take the walk.
    static bool eligible(const Point<T, V>* b, const Point<T, V>* e) {
        if (b == e) return false;
        for (const Point<T, V>* p = b; p != e; ++p) {
            if (!std::isfinite(p->t)) return false;
            if (p != b && !(p[-1].t < p->t)) return false;
        }
        return e[-1].t < std::numeric_limits<T>::max();
    }

    static uint64_t hash_times(const Point<T, V>* b, const Point<T, V>* e) {
        uint64_t h = 1469598103934665603ull;
        for (const Point<T, V>* p = b; p != e; ++p) {
            unsigned char bytes[sizeof(T)];
            std::memcpy(bytes, &p->t, sizeof(T));
            for (unsigned char c : bytes) h = (h ^ c) * 1099511628211ull;
        }
        return h ^ static_cast<uint64_t>(e - b);
    }

    static bool same_times(const std::vector<T>& times, const Point<T, V>* b, const Point<T, V>* e) {
        if (times.size() != static_cast<size_t>(e - b)) return false;
        for (size_t k = 0; k < times.size(); ++k) {
            if (std::memcmp(&times[k], &b[k].t, sizeof(T)) != 0) return false;
        }
        return true;
    }

    static Group make_group(const Point<T, V>* b, const Point<T, V>* e) {
        Group grp;
        for (const Point<T, V>* p = b; p != e; ++p) grp.times.push_back(p->t);
        grp.start = static_cast<size_t>(detail::find_segment(b, e, T(0)) - b);
        // The walk starts at time 0, whatever the time of its first breakpoint.
        T prev = T(0);
        for (size_t k = grp.start + 1; k < grp.times.size(); ++k) {
            grp.widths.push_back(static_cast<V>(grp.times[k] - prev));
            prev = grp.times[k];
        }
        grp.widths.push_back(static_cast<V>(std::numeric_limits<T>::max() - prev));
        return grp;
    }

    std::vector<Group> groups_;
    std::unordered_multimap<uint64_t, size_t> by_hash_;
    std::vector<int64_t> group_of_;
    std::vector<size_t> member_of_;
    std::vector<size_t> run_end_;
};

}  // namespace mw
