#pragma once

// Vietoris-Rips persistence engine (cohomology, coefficients mod 2).
//
// One engine computes the barcodes of one finite metric space, on the calling
// thread or spread over the workers of the CPU-pool job that calls it.
// Simplices are never stored as vertex lists: every list, heap and map holds a
// 16-byte (diameter, index) pair, where the index is the simplex's position in
// the combinatorial number system, and vertices are decoded on demand.
// Coboundary columns are regenerated from their simplex when needed; only the
// simplices added into each reduced column are kept.
//
// On several workers the columns of a dimension are reduced concurrently
// against one shared table of pivots, and a column that meets a pivot held by
// a later column takes it over and hands that column back for more reduction.
// Every column only ever adds columns that precede it in the filtration, so
// the reduced matrix is a reduction of the same matrix by the same kind of
// column operations as on one thread, and its pivots, hence the bars, are the
// same: persistence pairs do not depend on the order in which a reduction
// runs. Engines share no state, so any number can run at once.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <memory>
#include <stdexcept>
#include <string_view>
#include <utility>
#include <vector>

#include "mlark/persistence/barcode.hpp"

namespace mw::ph {

using index_t = int64_t;
using value_t = double;
using coefficient_t = uint16_t;

// Strict lower triangle of a symmetric distance matrix, row after row: the
// entry of (i, j), i > j, sits at i(i-1)/2 + j, which is also the index of the
// edge {i, j}.
class PackedLowerDistanceMatrix {
public:
    PackedLowerDistanceMatrix() = default;

    // Metric: anything with distance(i, j) for 0 <= i, j < n.
    template <class Metric>
    PackedLowerDistanceMatrix(const Metric& metric, index_t n) {
        distances_.reserve(entry_count(static_cast<uint64_t>(std::max<index_t>(n, 0))));
        init_rows(n);
        for (index_t i = 1; i < n; ++i)
            for (index_t j = 0; j < i; ++j) distances_.push_back(static_cast<value_t>(metric.distance(i, j)));
    }

    // Directly from the packed entries (n(n-1)/2 of them).
    PackedLowerDistanceMatrix(std::vector<value_t> distances, index_t n) : distances_(std::move(distances)) {
        init_rows(n);
    }

    PackedLowerDistanceMatrix(PackedLowerDistanceMatrix&&) noexcept = default;
    PackedLowerDistanceMatrix& operator=(PackedLowerDistanceMatrix&&) noexcept = default;
    PackedLowerDistanceMatrix(const PackedLowerDistanceMatrix&) = delete;
    PackedLowerDistanceMatrix& operator=(const PackedLowerDistanceMatrix&) = delete;

    // n(n-1)/2, refused with invalid_argument when its bytes cannot be addressed.
    static size_t entry_count(uint64_t n);

    index_t size() const { return static_cast<index_t>(rows_.size()); }

    value_t operator()(index_t i, index_t j) const {
        if (i == j) return 0;
        if (i < j) std::swap(i, j);
        return distances_[static_cast<size_t>(rows_[static_cast<size_t>(i)] + j)];
    }

    // Entry of the edge {i, j} with i > j.
    value_t lower(index_t i, index_t j) const {
        return distances_[static_cast<size_t>(rows_[static_cast<size_t>(i)] + j)];
    }
    const value_t* row(index_t i) const { return distances_.data() + rows_[static_cast<size_t>(i)]; }

    const std::vector<value_t>& distances() const { return distances_; }

private:
    void init_rows(index_t n) {
        rows_.assign(static_cast<size_t>(n), 0);
        index_t start = 0;
        for (index_t i = 1; i < n; ++i) {
            rows_[static_cast<size_t>(i)] = start;
            start += i;
        }
    }

    std::vector<value_t> distances_;
    std::vector<index_t> rows_;  // row starts; rows_[0] unused
};

struct DiameterIndex {
    value_t diameter;
    index_t index;
};

// One column entry; its coefficient is implicitly 1 (mod 2).
struct DiameterEntry {
    value_t diameter;
    index_t index;

    DiameterEntry() : diameter(0), index(-1) {}
    explicit DiameterEntry(index_t i) : diameter(0), index(i) {}
    DiameterEntry(value_t d, index_t i) : diameter(d), index(i) {}
    DiameterEntry(value_t d, index_t i, coefficient_t) : diameter(d), index(i) {}
    explicit DiameterEntry(const DiameterIndex& di) : diameter(di.diameter), index(di.index) {}
};

inline index_t get_index(const DiameterEntry& e) { return e.index; }
inline value_t get_diameter(const DiameterEntry& e) { return e.diameter; }
inline coefficient_t get_coefficient(const DiameterEntry&) { return 1; }
inline void set_coefficient(DiameterEntry&, coefficient_t) {}

// Larger diameter first; equal diameters by smaller index first. As a heap
// comparator its top is the smallest diameter, then the largest index.
template <class A, class B>
inline bool compare_filtration_desc(const A& a, const B& b) {
    return a.diameter > b.diameter || (a.diameter == b.diameter && a.index < b.index);
}

// Thrown when a simplex index of the filtration does not fit the index type.
void check_index_overflow(uint64_t value);

// C(m, k) for 0 <= m <= n, 0 <= k <= K, one row per k.
class BinomialTable {
public:
    BinomialTable(index_t n, index_t K);
    index_t operator()(index_t m, index_t k) const {
        return table_[static_cast<size_t>(k) * columns_ + static_cast<size_t>(m)];
    }
    const index_t* row(index_t k) const { return table_.data() + static_cast<size_t>(k) * columns_; }

private:
    size_t rows_ = 0;
    size_t columns_ = 0;
    std::vector<index_t> table_;
};

class UnionFind {
public:
    explicit UnionFind(index_t n);
    index_t find(index_t x);
    void link(index_t x, index_t y);

private:
    std::vector<index_t> parent_;
    std::vector<uint8_t> rank_;
};

// What a running engine asks of its caller, from any of its workers: whether
// to give up (asked every few milliseconds of work at every stage), and where
// its progress goes.
class RipsObserver {
public:
    virtual ~RipsObserver() = default;
    virtual bool stop_requested() const = 0;
    // A new phase of `total` units of work.
    virtual void begin_phase(uint64_t total, std::string_view description, std::string_view unit) {
        (void)total, (void)description, (void)unit;
    }
    virtual void advance(uint64_t units) { (void)units; }
    // Work found in the current phase and done at once: its total and its
    // count grow by `units` together (the total first).
    virtual void extend(uint64_t units) { (void)units; }
};

// Thrown out of compute() when the observer asked for a stop; the engine's
// bars are then incomplete and must not be used.
class RipsStopped : public std::runtime_error {
public:
    RipsStopped() : std::runtime_error("Rips computation stopped") {}
};

// Asks an observer (may be null) whether to stop, once every kInterval units
// of work: the count costs a decrement per unit, next to which the question
// (a virtual call and an atomic load) is nothing, and the work between two
// questions stays within a few milliseconds. Used by one thread at a time.
class StopPoll {
public:
    static constexpr int32_t kInterval = 4096;

    explicit StopPoll(const RipsObserver* observer = nullptr) : observer_(observer) {}
    void tick() {
        if (--left_ == 0) ask();
    }
    // Asks now (throws RipsStopped) and starts a new interval.
    void ask();
    // Questions asked so far: a clock of the work done.
    uint64_t asked() const { return asked_; }

private:
    const RipsObserver* observer_;
    int32_t left_ = kInterval;
    uint64_t asked_ = 0;
};

// The storage of a column heap: a list of entries grown with realloc. Entries
// are trivially copyable, so a large block can move by remapping its pages;
// copying gigabytes into a new block and releasing the old one would take a
// good part of a second with no chance to ask for a stop in between.
class EntryBuffer {
public:
    EntryBuffer() = default;
    EntryBuffer(const EntryBuffer&) = delete;
    EntryBuffer& operator=(const EntryBuffer&) = delete;
    ~EntryBuffer();

    bool empty() const { return size_ == 0; }
    size_t size() const { return size_; }
    DiameterEntry* begin() { return data_; }
    DiameterEntry* end() { return data_ + size_; }
    const DiameterEntry& front() const { return data_[0]; }
    DiameterEntry& operator[](size_t i) { return data_[i]; }
    void push_back(const DiameterEntry& e) {
        if (size_ == capacity_) grow();
        data_[size_++] = e;
    }
    void pop_back() { --size_; }
    void clear() { size_ = 0; }
    void shrink_to(size_t n) { size_ = n; }
    size_t capacity() const { return capacity_; }
    // Lowers the capacity by `step` entries, not below `keep` nor the size;
    // false when it did not.
    bool release(size_t keep, size_t step);

private:
    void grow();
    DiameterEntry* data_ = nullptr;
    size_t size_ = 0;
    size_t capacity_ = 0;
};

// Heap of column entries in filtration order (top: smallest diameter, then
// largest index), holding a mod-2 sum: two copies of one entry stand for none.
// A compacting heap that is large and has doubled since it was last compacted
// drops the copies that cancel, so it grows with its live entries rather than
// with all the columns added into it; what it yields does not change. Its
// storage is reused between columns, up to a size: what one long column needed
// is returned when it is cleared. With a poll, every push and pop counts as a
// unit of work, so a column of any size asks for a stop as it goes.
class EntryHeap {
public:
    bool empty() const { return v_.empty(); }
    void clear() {
        v_.clear();
        compact_at_ = compacting_ ? kFirstCompaction : SIZE_MAX;
        if (v_.capacity() > kKeptStorage) release();
    }
    // Compaction bounds the memory of many heaps held at once, at some cost in time.
    void set_compacting(bool on) {
        compacting_ = on;
        clear();
    }
    void set_poll(StopPoll* poll) { poll_ = poll; }
    const DiameterEntry& top() const { return v_.front(); }
    void push(const DiameterEntry& e) {
        if (poll_ != nullptr) poll_->tick();
        if (v_.size() >= compact_at_) compact();
        push_entry(e);
    }
    void pop();

private:
    static constexpr size_t kFirstCompaction = size_t{1} << 16;
    static constexpr size_t kKeptStorage = size_t{1} << 20;  // entries: 16 MiB
    void push_entry(const DiameterEntry& e);
    void compact();
    void release();

    EntryBuffer v_;
    bool compacting_ = true;
    size_t compact_at_ = kFirstCompaction;
    StopPoll* poll_ = nullptr;
};

class Ripser;

namespace detail {
struct RipsWorkspace;
struct RipsRun;
struct RipsReduction;
}  // namespace detail

// Spaces up to this many points get the square distance copy (at most
// 512 MiB, small beside the edge and column lists of such a space).
inline constexpr index_t kDenseDistanceLimit = 8192;

// Cofacets of one simplex, by inserted vertex from n-1 downwards.
class CoboundaryEnumerator {
public:
    explicit CoboundaryEnumerator(const Ripser& engine);
    void set_simplex(const DiameterEntry& simplex, index_t dim);
    bool has_next(bool all = true) const;
    // The next cofacet. Its diameter is exact when it is at most `bound`;
    // otherwise it is only some value above `bound` (the scan of the inserted
    // vertex's distances stops there), which every caller discards.
    DiameterEntry next(value_t bound = std::numeric_limits<value_t>::infinity());
    // The simplex's vertices (decreasing) and the vertex inserted by the last next().
    const std::vector<index_t>& vertices() const { return vertices_; }
    index_t last_vertex() const { return candidate_ + 1; }

private:
    index_t low_part_ = 0;
    index_t high_part_ = 0;
    index_t candidate_ = 0;
    index_t position_ = 0;
    std::vector<index_t> vertices_;
    DiameterEntry simplex_;
    const Ripser& engine_;
};

class Ripser {
public:
    // Spaces of at most `dense_limit` points also keep a square copy of the
    // distances (faster scans for 8 n^2 bytes), made when the computation starts.
    Ripser(PackedLowerDistanceMatrix dist, index_t dim_max, value_t threshold, float ratio, coefficient_t modulus,
           index_t dense_limit = kDenseDistanceLimit);
    ~Ripser();
    Ripser(const Ripser&) = delete;
    Ripser& operator=(const Ripser&) = delete;

    // On the calling thread, to the end.
    void compute();
    // Spreads the work over `workers` workers of the CPU-pool job that calls
    // it (1: the calling thread alone). Throws RipsStopped when `observer`
    // (may be null) asks for a stop. The bars do not depend on `workers`.
    void compute(size_t workers, RipsObserver* observer);

    // Bars recorded for `dim` (0 <= dim <= requested maximum); dimensions above
    // n - 2 are always empty.
    const std::vector<PersistencePair<value_t>>& barcode(index_t dim) const;

    index_t size() const { return n_; }
    index_t dim_max() const { return dim_max_; }
    value_t threshold() const { return threshold_; }

    // Exposed for tests of the simplex coding.
    index_t max_vertex(index_t index, index_t k, index_t top) const;
    template <class Out>
    void simplex_vertices(index_t index, index_t dim, index_t count, Out out) const {
        index_t v = count - 1;
        for (index_t k = dim + 1; k > 1; --k) {
            v = max_vertex(index, k, v);
            *out++ = v;
            index -= B(v, k);
        }
        *out = index;
    }
    value_t simplex_diameter(index_t index, index_t dim);
    index_t binomial(index_t m, index_t k) const { return B(m, k); }
    value_t distance(index_t i, index_t j) const { return dist(i, j); }

private:
    friend class CoboundaryEnumerator;
    using Workspace = detail::RipsWorkspace;
    using Run = detail::RipsRun;
    using Reduction = detail::RipsReduction;
    // The simplices of one dimension, in pieces (one per block of faces they were collected from).
    using Segments = std::vector<std::vector<DiameterIndex>>;

    index_t B(index_t m, index_t k) const { return binomial_(m, k); }

    // Distance of i != j. Small spaces keep a full square copy, whose rows make
    // the scans over a new vertex (cofacets, zero-diameter searches) stream
    // through memory instead of jumping between packed rows.
    value_t dist(index_t i, index_t j) const {
        if (dense_ != nullptr) return dense_[static_cast<size_t>(i) * static_cast<size_t>(n_) + static_cast<size_t>(j)];
        return i > j ? dist_.lower(i, j) : dist_.lower(j, i);
    }
    const value_t* dense_row(index_t i) const {
        return dense_.get() + static_cast<size_t>(i) * static_cast<size_t>(n_);
    }

    // The square copy of the distances, which then replaces the packed ones.
    void make_dense(const Run& run);

    // Dimension 0 and the assembly of the columns of the next dimension.
    std::vector<DiameterIndex> collect_edges(const Run& run) const;
    void compute_dimension_zero(const Run& run, Segments& simplices, std::vector<DiameterIndex>& columns_to_reduce);
    void collect_columns(const Run& run, Segments& simplices, std::vector<DiameterIndex>& columns_to_reduce,
                         const Reduction& previous, index_t dim);

    // The reduction of one dimension.
    void reduce_columns(const Run& run, Reduction& reduction);
    void reduce_column(size_t position, Workspace& ws, Reduction& reduction);
    int64_t finish_column(size_t position, DiameterEntry pivot, bool filled, Workspace& ws, Reduction& reduction);
    DiameterEntry init_column_coboundary(const DiameterEntry& column, Workspace& ws, index_t dim,
                                         const Reduction* reduction, int64_t position);
    void push_simplex_coboundary(const DiameterEntry& simplex, index_t dim, Workspace& ws);
    void push_coboundary(const DiameterEntry& simplex, index_t dim, Workspace& ws);
    void add_reduction_column(const Reduction& reduction, size_t position, Workspace& ws);
    void publish_column(size_t position, const DiameterEntry& pivot, Workspace& ws, Reduction& reduction);
    static DiameterEntry take_pivot(EntryHeap& column);
    static DiameterEntry current_pivot(EntryHeap& column);

    // Zero-diameter and apparent-pair searches. The forms taking `v` get the
    // simplex's vertices (decreasing) instead of decoding its index.
    DiameterEntry apparent_cofacet(const DiameterEntry& simplex, index_t dim, const index_t* v, Workspace& ws) const;
    DiameterEntry apparent_facet(const DiameterEntry& simplex, index_t dim, Workspace& ws) const;
    DiameterEntry apparent_facet(const DiameterEntry& simplex, index_t dim, const index_t* w, Workspace& ws) const;
    bool in_apparent_pair(const DiameterEntry& simplex, index_t dim, const index_t* v, Workspace& ws) const;
    // The first vertex x >= lowest, in cofacet order, whose cofacet keeps the
    // simplex's diameter (-1 if none); `above` counts the simplex's vertices above x.
    index_t zero_cofacet_vertex(const index_t* v, index_t dim, value_t diameter, index_t lowest, size_t& above) const;
    index_t cofacet_index(const index_t* v, index_t dim, index_t x, size_t above) const;
    // Position of the omitted vertex of the first facet keeping the diameter, or -1.
    int64_t zero_facet_position(const index_t* w, index_t dim, value_t diameter, Workspace& ws) const;
    index_t facet_index(const index_t* w, index_t dim, size_t omitted) const;

    PackedLowerDistanceMatrix dist_;
    index_t n_;
    bool dense_wanted_;
    std::unique_ptr<value_t[]> dense_;  // n x n copy of dist_, or null
    index_t dim_max_;
    value_t threshold_;
    float ratio_;
    coefficient_t modulus_;
    BinomialTable binomial_;
    std::vector<std::vector<PersistencePair<value_t>>> barcodes_;  // dimensions 0 .. max(dim_max, 0)
    std::vector<PersistencePair<value_t>> no_bars_;
    std::vector<index_t> vertex_buffer_;
};

}  // namespace mw::ph
