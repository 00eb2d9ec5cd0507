#pragma once
// One row of a pairwise computation: the value of an operation for one
// function against a run of columns of a flattened collection. Columns on the
// row's own grid go through the SIMD lanes of GridGroups; the others through
// rectangle walks, several side by side. Every value equals the plain walk's
// bit for bit (all three operations are symmetric in their two functions, so
// the order of the pair does not change a value either).

#include <cstddef>
#include <cstdint>
#include <limits>

#include "mlark/pcf/flat_pcfs.hpp"
#include "mlark/pcf/grid_groups.hpp"
#include "mlark/pcf/integral_ops.hpp"

namespace mw::detail {

// store(j, value) receives the finished values in increasing column order.
// Columns [first, count) of one row.
template <class T, class V, class Op, class Store>
void integrate_row(const Point<T, V>* rb, const Point<T, V>* re, int64_t row_group, const FlatPcfs<T, V>& cols,
                   const GridGroups<T, V>& grids, size_t first, size_t count, const Op& op, Store&& store) {
    constexpr T upper = std::numeric_limits<T>::max();
    constexpr size_t lanes = GridGroups<T, V>::kLanes;
    constexpr size_t walks = 4;
    const bool on_grid = row_group != GridGroups<T, V>::kNone;
    size_t j = first;
    while (j < count) {
        if (on_grid && grids.group_of(j) == row_group) {
            const auto& grp = grids.group(row_group);
            const size_t run_end = std::min(grids.run_end(j), count);
            for (; j + lanes <= run_end; j += lanes) {
                V block[lanes];
                GridGroups<T, V>::lanes(grp, grids.member_of(j), rb + grp.start, op, block);
                for (size_t q = 0; q < lanes; ++q) store(j + q, block[q]);
            }
            for (; j < run_end; ++j)
                store(j, GridGroups<T, V>::single(grp, cols.begin(j) + grp.start, rb + grp.start, op));
            continue;
        }
        size_t batch = 0;
        size_t picked[walks];
        while (j < count && batch < walks && !(on_grid && grids.group_of(j) == row_group)) picked[batch++] = j++;
        if (batch == walks) {
            const Point<T, V>* fb[walks];
            const Point<T, V>* fe[walks];
            const Point<T, V>* gb[walks];
            const Point<T, V>* ge[walks];
            for (size_t s = 0; s < walks; ++s) {
                fb[s] = cols.begin(picked[s]);
                fe[s] = cols.end(picked[s]);
                gb[s] = rb;
                ge[s] = re;
            }
            V sums[walks];
            integrate_points_multi<walks>(fb, fe, gb, ge, op, T(0), upper, sums);
            for (size_t s = 0; s < walks; ++s) {
                V sum = sums[s];
                if (needs_zero_width_walk(sum))
                    sum = walk_integral_skipping_zero_widths(fb[s], fe[s], rb, re, op, T(0), upper);
                store(picked[s], op.finalize(sum));
            }
        } else {
            for (size_t s = 0; s < batch; ++s) {
                const size_t c = picked[s];
                store(c, op.finalize(integrate_points(cols.begin(c), cols.end(c), rb, re, op, T(0), upper)));
            }
        }
    }
}

template <class T, class V, class Op, class Store>
void integrate_row(const Point<T, V>* rb, const Point<T, V>* re, int64_t row_group, const FlatPcfs<T, V>& cols,
                   const GridGroups<T, V>& grids, size_t count, const Op& op, Store&& store) {
    integrate_row(rb, re, row_group, cols, grids, size_t(0), count, op, store);
}

// Columns [0, count) of two rows a and b that lie on the same grid `group`.
// Runs of columns on that grid go through the two-function lanes; the other
// columns are done one row after the other.
template <class T, class V, class Op, class StoreA, class StoreB>
void integrate_two_rows(const Point<T, V>* ab, const Point<T, V>* ae, const Point<T, V>* bb, const Point<T, V>* be,
                        int64_t group, const FlatPcfs<T, V>& cols, const GridGroups<T, V>& grids, size_t count,
                        const Op& op, StoreA&& store_a, StoreB&& store_b) {
    constexpr size_t lanes = GridGroups<T, V>::kPairLanes;
    const auto& grp = grids.group(group);
    size_t j = 0;
    while (j < count) {
        if (grids.group_of(j) == group) {
            const size_t run_end = std::min(grids.run_end(j), count);
            for (; j + lanes <= run_end; j += lanes) {
                V block_a[lanes];
                V block_b[lanes];
                GridGroups<T, V>::lanes2(grp, grids.member_of(j), ab + grp.start, bb + grp.start, op, block_a, block_b);
                for (size_t q = 0; q < lanes; ++q) store_a(j + q, block_a[q]);
                for (size_t q = 0; q < lanes; ++q) store_b(j + q, block_b[q]);
            }
            for (; j < run_end; ++j) {
                const Point<T, V>* c = cols.begin(j) + grp.start;
                store_a(j, GridGroups<T, V>::single(grp, c, ab + grp.start, op));
                store_b(j, GridGroups<T, V>::single(grp, c, bb + grp.start, op));
            }
            continue;
        }
        size_t next = j;
        while (next < count && grids.group_of(next) != group) ++next;
        integrate_row(ab, ae, group, cols, grids, j, next, op, store_a);
        integrate_row(bb, be, group, cols, grids, j, next, op, store_b);
        j = next;
    }
}

}  // namespace mw::detail
