#pragma once

// The Rips engine's working structures, shared by its translation units: what
// one worker keeps for itself, and what the workers of one dimension share.

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string_view>
#include <utility>
#include <vector>

#include "mlark/persistence/ripser/ripser.hpp"

namespace mw::ph::detail {

struct RipsWorkspace;

// How one computation runs: its worker count, its observer and one workspace
// per worker slot.
struct RipsRun {
    size_t workers = 1;
    RipsObserver* observer = nullptr;
    std::vector<std::unique_ptr<RipsWorkspace>>* spaces = nullptr;

    RipsWorkspace& workspace(size_t worker) const { return *(*spaces)[worker]; }

    void check_stop() const {
        if (observer != nullptr && observer->stop_requested()) throw RipsStopped();
    }
    void begin_phase(uint64_t total, std::string_view description, std::string_view unit) const {
        if (observer != nullptr) observer->begin_phase(total, description, unit);
    }
    void advance(uint64_t units) const {
        if (observer != nullptr) observer->advance(units);
    }
    void extend(uint64_t units) const {
        if (observer != nullptr) observer->extend(units);
    }
    // body(w) for every worker slot w, concurrently on the calling pool job's
    // workers when there are several. Each slot runs on one thread at a time.
    void for_each_worker(const std::function<void(size_t)>& body) const;
    // body(worker, begin, end) over blocks of [0, n) of `grain` items, taken
    // in increasing order by whichever worker is free. Asks for a stop before
    // each block; `counted` blocks advance the progress by their size.
    void for_blocks(size_t n, size_t grain, const std::function<void(size_t, size_t, size_t)>& body,
                    bool counted = true) const;
};

// Sorting in pieces, so that a stop is asked for every few milliseconds in a
// list of any length: longer ranges are split by partitioning passes that ask
// every kSortPiece entries, and pieces of at most kSortPiece entries are
// sorted whole.
inline constexpr size_t kSortPiece = size_t{1} << 16;

// Moves the entries below a pivot to the front and returns their count, which
// is neither 0 nor n; 0 when all n entries are equal (nothing to sort).
template <class T, class Less, class Ask>
size_t split_range(T* v, size_t n, Less less, Ask ask) {
    auto median = [&](const T& a, const T& b, const T& c) -> const T& {
        return less(a, b) ? (less(b, c) ? b : (less(a, c) ? c : a)) : (less(a, c) ? a : (less(b, c) ? c : b));
    };
    const size_t s = n / 8;
    const T pivot = median(median(v[0], v[s], v[2 * s]), median(v[3 * s], v[n / 2], v[5 * s]),
                           median(v[6 * s], v[7 * s], v[n - 1]));
    auto split = [&](auto front) {
        size_t i = 0, j = n, since = 0;
        for (;;) {
            while (i < j && front(v[i])) {
                ++i;
                if (++since == kSortPiece) since = 0, ask();
            }
            while (i < j && !front(v[j - 1])) {
                --j;
                if (++since == kSortPiece) since = 0, ask();
            }
            if (i == j) return i;
            std::swap(v[i++], v[--j]);
        }
    };
    const size_t below = split([&](const T& x) { return less(x, pivot); });
    if (below != 0) return below;  // the pivot itself is not below: below < n
    // The pivot is the least entry: its copies go first, unless all are copies.
    const size_t least = split([&](const T& x) { return !less(pivot, x); });
    return least == n ? 0 : least;
}

// Sorts v[0, n) on the calling thread, asking for a stop as it goes.
template <class T, class Less, class Ask>
void sort_in_pieces(T* v, size_t n, Less less, Ask ask) {
    std::vector<std::pair<size_t, size_t>> todo{{0, n}};
    while (!todo.empty()) {
        const auto [first, last] = todo.back();
        todo.pop_back();
        if (last - first <= kSortPiece) {
            std::sort(v + first, v + last, less);
            ask();
            continue;
        }
        const size_t cut = split_range(v + first, last - first, less, ask);
        if (cut == 0) continue;
        todo.emplace_back(first + cut, last);
        todo.emplace_back(first, first + cut);
    }
}

// Lets go of `garbage` on a thread of its own, or here when no thread can be
// started: for memory whose release would hold up the caller.
void release_in_background(std::shared_ptr<void> garbage);

// Sorts in place; on several workers the top levels partition and the pieces
// are then sorted concurrently. Asks for a stop as it goes.
void sort_entries(std::vector<DiameterIndex>& v, const RipsRun& run, bool ascending);

// Pivot simplex -> the column that holds it, shared by all workers of one
// dimension. Open addressing with linear probing; keys are never removed, and
// every key has an owner once its inserter has returned, so there are never
// more keys than columns and the table never fills.
class PivotTable {
public:
    explicit PivotTable(size_t columns);

    // The column holding `key`, or -1.
    int64_t owner(index_t key) const {
        const Slot* s = find(key);
        return s == nullptr ? -1 : s->owner.load(std::memory_order_acquire);
    }
    bool contains(index_t key) const { return owner(key) != -1; }
    // Gives `key` to `column` unless some column holds it; returns -1 when
    // `column` got it, else the holder. Everything the caller wrote before is
    // visible to whoever then reads the key's owner.
    int64_t claim(index_t key, int64_t column);
    // Moves `key` from column `from` to column `to`; false when `from` no
    // longer holds it.
    bool transfer(index_t key, int64_t from, int64_t to);

private:
    struct Slot {
        std::atomic<index_t> key{-1};
        std::atomic<int64_t> owner{-1};
    };
    size_t first_slot(index_t key) const {
        return static_cast<size_t>((static_cast<uint64_t>(key) * 0x9E3779B97F4A7C15ull) >> shift_);
    }
    const Slot* find(index_t key) const {
        for (size_t s = first_slot(key);; s = (s + 1) & mask_) {
            const index_t k = slots_[s].key.load(std::memory_order_acquire);
            if (k == key) return &slots_[s];
            if (k == -1) return nullptr;
        }
    }

    std::unique_ptr<Slot[]> slots_;
    size_t mask_ = 0;
    unsigned shift_ = 64;
};

// Append-only storage of one worker's reduction columns; what it hands out
// stays put until it is cleared.
class ReductionArena {
public:
    // Stores the list behind a header entry that holds its length; returns the header.
    const DiameterEntry* store(const std::vector<DiameterEntry>& entries);
    void clear();

private:
    static constexpr size_t kBlock = 1 << 14;
    std::vector<std::unique_ptr<DiameterEntry[]>> blocks_;
    size_t used_ = 0;
    size_t capacity_ = 0;
};

// What one worker keeps for itself: enumerators, heaps and scratch lists.
// Aligned (and so padded) to whole cache lines: no two workers' state shares one.
struct alignas(64) RipsWorkspace {
    RipsWorkspace(const Ripser& engine, const RipsObserver* observer)
        : column_cofacets(engine), push_cofacets(engine), collect_cofacets(engine), poll(observer) {
        reduction.set_poll(&poll);
        coboundary.set_poll(&poll);
    }
    RipsWorkspace(const RipsWorkspace&) = delete;
    RipsWorkspace& operator=(const RipsWorkspace&) = delete;

    CoboundaryEnumerator column_cofacets;
    CoboundaryEnumerator push_cofacets;
    CoboundaryEnumerator collect_cofacets;
    EntryHeap reduction;   // the simplices added into the current column
    EntryHeap coboundary;  // the current column itself
    std::vector<DiameterEntry> cofacet_buffer;
    std::vector<DiameterEntry> published;
    std::vector<index_t> facet_vertices;
    std::vector<index_t> apparent_vertices;
    std::vector<index_t> collect_vertices;
    std::vector<value_t> facet_pairs;
    ReductionArena arena;
    // Counts the work of this worker's columns and asks for a stop as it goes.
    StopPoll poll;
    // The column at hand: the columns added into it, and how its progress
    // is watched (see RipsReduction::watch).
    uint64_t added = 0;
    uint64_t counted = 0;     // of `added`, what the progress has counted
    uint64_t began_at = 0;    // `poll.asked()` when the column began
    uint64_t watched_at = 0;  // `poll.asked()` when last watched
    // Columns finished and not counted yet, and `poll.asked()` when last counted.
    uint64_t finished = 0;
    uint64_t reported_at = 0;
};

// The reduction of one dimension, shared by its workers.
struct RipsReduction {
    RipsReduction(const RipsRun& r, const std::vector<DiameterIndex>& c, index_t d)
        : run(r),
          columns(c),
          dim(d),
          pivots(c.size()),
          pivot_of(c.size()),
          heads(std::make_unique<std::atomic<const DiameterEntry*>[]>(c.size())) {}

    // Progress: one phase per dimension, counting columns as they finish.
    // One long column can take most of a run while no other finishes; once a
    // column runs long, the columns added into it count too, each growing the
    // phase's total and its count together: the count moves, never passes the
    // total, and reaches it when the dimension is done. (How many columns a
    // long one will add is not known ahead.)
    void begin();
    void column_finished(RipsWorkspace& ws);
    // Counts the columns `ws` finished and has not counted yet.
    void report_finished(RipsWorkspace& ws);
    // At every stop question during a column.
    void watch(RipsWorkspace& ws);
    // When a worker's column ends (finished, or handed over to another column).
    void end_column(RipsWorkspace& ws);

    // Column i's reduction list (the simplices added into it), or an empty range.
    std::pair<const DiameterEntry*, const DiameterEntry*> added(size_t i) const {
        const DiameterEntry* h = heads[i].load(std::memory_order_acquire);
        if (h == nullptr) return {nullptr, nullptr};
        return {h + 1, h + 1 + h->index};
    }

    const RipsRun& run;
    const std::vector<DiameterIndex>& columns;
    index_t dim;
    PivotTable pivots;
    // The pivot each column ended with (index -1: none, an essential class).
    // Written by the column's current reducer before it claims the pivot.
    std::vector<DiameterEntry> pivot_of;
    // Each column's published reduction list (header entry, then the list).
    // A list never changes once published; a column reduced again publishes a
    // new one, and readers of the old one still hold a valid (superseded) sum.
    std::unique_ptr<std::atomic<const DiameterEntry*>[]> heads;

private:
    // A column runs long once it has asked this many stop questions: about a
    // million heap operations, a good part of a second.
    static constexpr uint64_t kLongColumnQuestions = 256;
    // Columns a worker finishes before it counts them, unless it has asked a
    // stop question since it last counted (columns that take a while count at once).
    static constexpr uint64_t kColumnsPerReport = 64;
    // Counts the columns added into a long column since last counted.
    void count_added(RipsWorkspace& ws);
};

}  // namespace mw::ph::detail
