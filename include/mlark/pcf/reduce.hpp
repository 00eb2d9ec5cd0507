#pragma once
// Parallel reduction of a list of PCFs under a rectangle operation, and the average.
//
// The grouping is fixed by the list length and the block size alone: each block is
// folded left to right, then block results are merged pairwise, level by level, the
// earlier part always on the left. Levels are run one after the other with fixed-grain
// loops, so the pool's scheduling never changes a result, even for operations that are
// not associative.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <future>
#include <limits>
#include <stdexcept>
#include <utility>
#include <vector>

#include "mlark/executor/executor.hpp"
#include "mlark/pcf/pcf.hpp"
#include "mlark/pcf/rectangles.hpp"

namespace mw {

namespace detail {

template <class T, class V>
struct PcfAccumulator {
    std::function<V(const Rectangle<T, V>&)> op;
    Pcf<T, V> acc{std::vector<Point<T, V>>{}};
    std::vector<Point<T, V>> scratch;

    PcfAccumulator() = default;
    explicit PcfAccumulator(std::function<V(const Rectangle<T, V>&)> o) : op(std::move(o)) {}

    void add(const Pcf<T, V>& f) {
        if (acc.points().empty()) {
            acc = f;
            return;
        }
        merge(f);
    }

    // acc = combine(acc, g, op), built in scratch and swapped in; buffers are reused.
    void merge(const Pcf<T, V>& g) {
        const auto& ap = acc.points();
        const auto& gp = g.points();
        if (ap.empty() || gp.empty()) throw std::invalid_argument("parallel_reduce: PCF has no breakpoints");
        scratch.resize(ap.size() + gp.size() + 1);
        Point<T, V>* out = scratch.data();
        size_t i = 0;
        V last = V(0);
        auto emit = [&](const Rectangle<T, V>& r) {
            const V v = op(r);
            if (v != last || r.left == T(0)) out[i++] = Point<T, V>{r.left, v};
            last = v;
        };
        detail::iterate_all_rectangles_ptr(ap.data(), ap.data() + ap.size(), gp.data(), gp.data() + gp.size(), emit);
        scratch.resize(i);
        acc.swap_points(scratch);
    }
};

}  // namespace detail

// Reduces [begin, end) under op with blocks of block_size (0: one block). Blocks until
// done (through `wait`, see detail::BlockingWait: a wait that throws ends the run early);
// the first exception of the run is rethrown here. An empty range is refused. A run that
// the process's exit stopped throws the executor's shut-down message (see
// Executor::shut_down) rather than return a partial result.
template <class It, class T, class V, class Wait = detail::BlockingWait>
Pcf<T, V> parallel_reduce(It begin, It end, std::function<V(const Rectangle<T, V>&)> op, size_t block_size,
                          Executor& executor, Wait wait = {}) {
    const size_t n = static_cast<size_t>(end - begin);
    if (n == 0) throw std::invalid_argument("parallel_reduce: cannot reduce an empty list of PCFs");
    if (block_size == 0 || block_size > n) block_size = n;
    const std::vector<std::pair<size_t, size_t>> blocks = detail::block_boundaries(block_size, n);
    std::vector<detail::PcfAccumulator<T, V>> accs;
    accs.reserve(blocks.size());
    for (size_t b = 0; b < blocks.size(); ++b) accs.emplace_back(op);

    std::atomic<bool> stop{false};
    const auto stopped = [&] { return stop.load(std::memory_order_relaxed); };
    const detail::BlockingRun run(stop);
    std::future<void> done = executor.submit([&] {
        parallel_for_each(blocks.size(), 1, [&](size_t b0, size_t b1) {
            for (size_t b = b0; b < b1; ++b) {
                for (size_t i = blocks[b].first; i <= blocks[b].second && !stopped(); ++i) accs[b].add(*(begin + i));
            }
        });
        // Level by level: entry j of a level holds accumulator index j * step.
        for (size_t step = 1; step < blocks.size(); step *= 2) {
            const size_t groups = (blocks.size() + 2 * step - 1) / (2 * step);
            parallel_for_each(groups, 1, [&](size_t g0, size_t g1) {
                for (size_t g = g0; g < g1; ++g) {
                    const size_t target = g * 2 * step;
                    const size_t other = target + step;
                    if (other < blocks.size() && !stopped()) accs[target].merge(accs[other].acc);
                }
            });
        }
    });
    wait(done, stop);
    run.throw_if_stopped_for_exit();
    done.get();
    return accs[0].acc;
}

// Pointwise mean: the parallel sum divided by the count. An empty list is refused.
template <class T, class V, class Wait = detail::BlockingWait>
Pcf<T, V> average(const std::vector<Pcf<T, V>>& pcfs, size_t block_size, Wait wait = {}) {
    if (pcfs.empty()) throw std::invalid_argument("average: cannot average an empty list of PCFs");
    Pcf<T, V> s =
        parallel_reduce(pcfs.begin(), pcfs.end(), std::function<V(const Rectangle<T, V>&)>(detail::OpSum<T, V>{}),
                        block_size, default_executor(), wait);
    return s / static_cast<V>(pcfs.size());
}

}  // namespace mw
