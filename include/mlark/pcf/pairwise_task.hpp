#pragma once
// The value of an integral operation for every pair of one list of PCFs,
// written into a condensed matrix on the CPU pool: distance matrices (pairs
// i != j) and kernel matrices (the diagonal included).

#include <cstddef>
#include <cstdint>
#include <future>
#include <limits>
#include <stdexcept>
#include <type_traits>
#include <utility>

#include "mlark/executor/executor.hpp"
#include "mlark/executor/task.hpp"
#include "mlark/pcf/distance_matrix.hpp"
#include "mlark/pcf/flat_pcfs.hpp"
#include "mlark/pcf/grid_groups.hpp"
#include "mlark/pcf/row_kernel.hpp"
#include "mlark/pcf/integral_ops.hpp"
#include "mlark/pcf/matrix_storage.hpp"
#include "mlark/pcf/symmetric_matrix.hpp"

namespace mw {

namespace detail {

inline std::future<void> ready_future() {
    std::promise<void> done;
    done.set_value();
    return done.get_future();
}

}  // namespace detail

// Work is scheduled by rows of the matrix's storage: row r holds the pairs
// (r, j) with j < r (j <= r with the diagonal), which lie next to each other in
// storage, so a row writes one contiguous run. Stop checks come before each
// block of two rows and progress after each row: after a stop every row is
// either complete or untouched.
template <class Op, class It, class Mat, bool Diagonal>
class CpuPairwiseIntegrationTask : public StoppableTask<void> {
public:
    using pcf_type = typename std::iterator_traits<It>::value_type;
    using T = typename pcf_type::time_type;
    using V = typename pcf_type::value_type;

    CpuPairwiseIntegrationTask(Mat matrix, It begin, It end, Op op)
        : pcfs_(FlatPcfs<T, V>::from_range(begin, end)), grids_(pcfs_), matrix_(std::move(matrix)), op_(op) {
        if (matrix_.size() != pcfs_.count()) {
            throw std::invalid_argument("pairwise integration: matrix size " + std::to_string(matrix_.size()) +
                                        " does not match " + std::to_string(pcfs_.count()) + " PCFs");
        }
    }

protected:
    std::future<void> run_async(Executor& ex) override {
        const size_t n = pcfs_.count();
        begin_work_step(detail::triangle_count(n, Diagonal),
                        Diagonal ? "Computing kernel matrix." : "Computing distance matrix.", "integral");
        if (n == 0) return detail::ready_future();
        return ex.submit([this] { run_rows(); });
    }

private:
    void run_rows() {
        const size_t n = pcfs_.count();
        // Rows go in blocks of two neighbours (rows 2b and 2b + 1), which share
        // almost all their columns. Block b is paired with block B - 1 - b, so
        // every chunk has the same amount of work and no worker is left with the
        // long rows at the end.
        const size_t blocks = (n + 1) / 2;
        parallel_for_each((blocks + 1) / 2, 1, [this, blocks](size_t first, size_t last) {
            for (size_t k = first; k < last; ++k) {
                compute_block(blocks - 1 - k);
                if (k != blocks - 1 - k) compute_block(k);
            }
        });
    }

    static size_t row_count(size_t r) { return Diagonal ? r + 1 : r; }

    // Both rows of a block, or neither when a stop was requested.
    void compute_block(size_t b) {
        if (stop_requested()) return;
        const size_t r0 = 2 * b;
        const size_t r1 = r0 + 1;
        const int64_t g = grids_.group_of(r0);
        if (r1 >= pcfs_.count() || g == GridGroups<T, V>::kNone || grids_.group_of(r1) != g) {
            compute_row(r0);
            if (r1 < pcfs_.count()) compute_row(r1);
            return;
        }
        T* out0 = matrix_.data() + detail::triangle_count(r0, Diagonal);
        T* out1 = matrix_.data() + detail::triangle_count(r1, Diagonal);
        const size_t shared = row_count(r0);
        detail::integrate_two_rows(
            pcfs_.begin(r0), pcfs_.end(r0), pcfs_.begin(r1), pcfs_.end(r1), g, pcfs_, grids_, shared, op_,
            [out0](size_t j, V v) { store(out0, j, v); }, [out1](size_t j, V v) { store(out1, j, v); });
        add_work_completed(shared);
        // The columns only the second row has.
        detail::integrate_row(pcfs_.begin(r1), pcfs_.end(r1), g, pcfs_, grids_, shared, row_count(r1), op_,
                              [out1](size_t j, V v) { store(out1, j, v); });
        add_work_completed(row_count(r1));
    }

    void compute_row(size_t r) {
        const size_t count = row_count(r);
        T* out = matrix_.data() + detail::triangle_count(r, Diagonal);
        detail::integrate_row(pcfs_.begin(r), pcfs_.end(r), grids_.group_of(r), pcfs_, grids_, count, op_,
                              [out](size_t j, V v) { store(out, j, v); });
        add_work_completed(count);
    }

    // A distance is never negative; a row that meets one ends there, leaving
    // its later entries as they were.
    static void store(T* out, size_t j, V v) {
        if constexpr (!Diagonal) {
            if (v < V(0)) throw std::invalid_argument("Distance matrix entries must be nonnegative");
        }
        out[j] = v;
    }

    FlatPcfs<T, V> pcfs_;
    GridGroups<T, V> grids_;
    Mat matrix_;
    Op op_;
};

}  // namespace mw
