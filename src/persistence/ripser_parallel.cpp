// How the Rips engine spreads over workers: block scheduling, the concurrent
// pivot table, the reduction arenas and the sort.

#include <algorithm>
#include <atomic>
#include <stdexcept>
#include <string>
#include <system_error>
#include <thread>

#include "mlark/executor/executor.hpp"
#include "ripser_internal.hpp"

namespace mw::ph::detail {

void RipsRun::for_each_worker(const std::function<void(size_t)>& body) const {
    if (workers <= 1) {
        body(0);
        return;
    }
    mw::parallel_for_each(workers, 1, [&](size_t begin, size_t end) {
        for (size_t w = begin; w < end; ++w) body(w);
    });
}

void RipsRun::for_blocks(size_t n, size_t grain, const std::function<void(size_t, size_t, size_t)>& body,
                         bool counted) const {
    if (n == 0) return;
    grain = std::max<size_t>(grain, 1);
    // Blocks go out in increasing order, so the work in flight stays near the
    // front: what later blocks read of earlier ones is then mostly finished.
    std::atomic<size_t> next{0};
    for_each_worker([&](size_t worker) {
        for (;;) {
            check_stop();
            const size_t begin = next.fetch_add(grain, std::memory_order_relaxed);
            if (begin >= n) return;
            const size_t end = std::min(n, begin + grain);
            body(worker, begin, end);
            if (counted) advance(end - begin);
        }
    });
}

void release_in_background(std::shared_ptr<void> garbage) {
    try {
        std::thread([held = std::move(garbage)]() mutable { held.reset(); }).detach();
    } catch (const std::system_error&) {
        // no thread to spare: the garbage is let go here, with the thread's state
    }
}

namespace {

template <class Less>
void sort_with(std::vector<DiameterIndex>& v, const RipsRun& run, Less less) {
    const size_t n = v.size();
    if (n <= kSortPiece) {
        std::sort(v.begin(), v.end(), less);
        return;
    }
    // Split by partitioning until every piece is small, then sort the pieces;
    // each round splits its large pieces concurrently.
    auto ask = [&run] { run.check_stop(); };
    std::vector<std::pair<size_t, size_t>> pieces{{0, n}}, next;
    for (;;) {
        std::vector<size_t> big;
        for (size_t p = 0; p < pieces.size(); ++p)
            if (pieces[p].second - pieces[p].first > kSortPiece) big.push_back(p);
        if (big.empty()) break;
        std::vector<size_t> cuts(big.size());
        run.for_blocks(
            big.size(), 1,
            [&](size_t, size_t begin, size_t end) {
                for (size_t b = begin; b < end; ++b) {
                    const auto [first, last] = pieces[big[b]];
                    cuts[b] = split_range(v.data() + first, last - first, less, ask);
                }
            },
            false);
        next.clear();
        size_t b = 0;
        for (size_t p = 0; p < pieces.size(); ++p) {
            if (b < big.size() && big[b] == p) {
                const size_t cut = cuts[b++];
                if (cut == 0) continue;  // all equal: already in order
                next.emplace_back(pieces[p].first, pieces[p].first + cut);
                next.emplace_back(pieces[p].first + cut, pieces[p].second);
            } else {
                next.push_back(pieces[p]);
            }
        }
        pieces.swap(next);
    }
    run.for_blocks(
        pieces.size(), 1,
        [&](size_t, size_t begin, size_t end) {
            for (size_t p = begin; p < end; ++p)
                std::sort(v.begin() + static_cast<std::ptrdiff_t>(pieces[p].first),
                          v.begin() + static_cast<std::ptrdiff_t>(pieces[p].second), less);
        },
        false);
}

}  // namespace

void sort_entries(std::vector<DiameterIndex>& v, const RipsRun& run, bool ascending) {
    if (ascending)
        sort_with(v, run, [](const DiameterIndex& a, const DiameterIndex& b) { return compare_filtration_desc(b, a); });
    else
        sort_with(v, run, [](const DiameterIndex& a, const DiameterIndex& b) { return compare_filtration_desc(a, b); });
}

PivotTable::PivotTable(size_t columns) {
    size_t capacity = 16;
    while (capacity < 2 * columns + 2) capacity <<= 1;
    slots_ = std::make_unique<Slot[]>(capacity);
    mask_ = capacity - 1;
    shift_ = 64 - static_cast<unsigned>(__builtin_ctzll(capacity));
}

int64_t PivotTable::claim(index_t key, int64_t column) {
    for (size_t s = first_slot(key);; s = (s + 1) & mask_) {
        Slot& slot = slots_[s];
        index_t k = slot.key.load(std::memory_order_acquire);
        if (k == -1 && slot.key.compare_exchange_strong(k, key, std::memory_order_acq_rel)) k = key;
        if (k != key) continue;
        // The key's slot exists; its first claimant becomes its owner.
        int64_t expected = -1;
        if (slot.owner.compare_exchange_strong(expected, column, std::memory_order_acq_rel)) return -1;
        return expected;
    }
}

bool PivotTable::transfer(index_t key, int64_t from, int64_t to) {
    const Slot* s = find(key);
    if (s == nullptr) return false;
    int64_t expected = from;
    return const_cast<Slot*>(s)->owner.compare_exchange_strong(expected, to, std::memory_order_acq_rel);
}

void RipsReduction::begin() {
    for (auto& ws : *run.spaces) {
        ws->added = ws->counted = ws->finished = 0;
        ws->began_at = ws->watched_at = ws->reported_at = ws->poll.asked();
    }
    run.begin_phase(columns.size(), "Reducing the columns of dimension " + std::to_string(dim), "column");
}

void RipsReduction::column_finished(RipsWorkspace& ws) {
    // Quick columns are counted a few at a time: one shared count raised by
    // every worker for every column would be fought over.
    if (++ws.finished < kColumnsPerReport && ws.poll.asked() == ws.reported_at) return;
    report_finished(ws);
}

void RipsReduction::report_finished(RipsWorkspace& ws) {
    if (ws.finished != 0) run.advance(ws.finished);
    ws.finished = 0;
    ws.reported_at = ws.poll.asked();
}

void RipsReduction::count_added(RipsWorkspace& ws) {
    if (ws.added > ws.counted) run.extend(ws.added - ws.counted);
    ws.counted = ws.added;
}

void RipsReduction::watch(RipsWorkspace& ws) {
    if (ws.poll.asked() - ws.began_at >= kLongColumnQuestions) count_added(ws);
}

void RipsReduction::end_column(RipsWorkspace& ws) {
    watch(ws);  // a long column: what it added since last watched
    ws.added = ws.counted = 0;
    ws.began_at = ws.poll.asked();
}

const DiameterEntry* ReductionArena::store(const std::vector<DiameterEntry>& entries) {
    const size_t need = entries.size() + 1;
    if (used_ + need > capacity_) {
        const size_t size = std::max(kBlock, need);
        blocks_.push_back(std::make_unique<DiameterEntry[]>(size));
        used_ = 0;
        capacity_ = size;
    }
    DiameterEntry* header = blocks_.back().get() + used_;
    header->diameter = 0;
    header->index = static_cast<index_t>(entries.size());
    std::copy(entries.begin(), entries.end(), header + 1);
    used_ += need;
    return header;
}

void ReductionArena::clear() {
    blocks_.clear();
    used_ = 0;
    capacity_ = 0;
}

}  // namespace mw::ph::detail
