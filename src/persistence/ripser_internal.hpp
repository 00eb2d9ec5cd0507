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
    // body(w) for every worker slot w, concurrently on the calling pool job's
    // workers when there are several. Each slot runs on one thread at a time.
    void for_each_worker(const std::function<void(size_t)>& body) const;
    // body(worker, begin, end) over blocks of [0, n) of `grain` items, taken
    // in increasing order by whichever worker is free. Asks for a stop before
    // each block; `counted` blocks advance the progress by their size.
    void for_blocks(size_t n, size_t grain, const std::function<void(size_t, size_t, size_t)>& body,
                    bool counted = true) const;
};

// Sorts in place; on several workers the top levels partition and the pieces
// are then sorted concurrently. Asks for a stop between pieces.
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
    explicit RipsWorkspace(const Ripser& engine)
        : column_cofacets(engine), push_cofacets(engine), collect_cofacets(engine) {}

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
};

}  // namespace mw::ph::detail
