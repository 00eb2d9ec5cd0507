#pragma once

// Vietoris-Rips persistence engine (cohomology, coefficients mod 2).
//
// One engine computes the barcodes of one finite metric space on one thread.
// Simplices are never stored as vertex lists: every list, heap and map holds a
// 16-byte (diameter, index) pair, where the index is the simplex's position in
// the combinatorial number system, and vertices are decoded on demand.
// Coboundary columns are regenerated from their simplex when needed; only the
// simplices added into each reduced column are kept (packed in one list).
// Engines share no state, so any number can run at once.

#include <cstddef>
#include <cstdint>
#include <limits>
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
    distances_.reserve(static_cast<size_t>(n) * static_cast<size_t>(n > 0 ? n - 1 : 0) / 2);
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

  index_t size() const { return static_cast<index_t>(rows_.size()); }

  value_t operator()(index_t i, index_t j) const {
    if (i == j) return 0;
    if (i < j) std::swap(i, j);
    return distances_[static_cast<size_t>(rows_[static_cast<size_t>(i)] + j)];
  }

  // Entry of the edge {i, j} with i > j.
  value_t lower(index_t i, index_t j) const { return distances_[static_cast<size_t>(rows_[static_cast<size_t>(i)] + j)]; }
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

// Heap of column entries in filtration order (top: smallest diameter, then
// largest index). Its storage is reused between columns.
class EntryHeap {
 public:
  bool empty() const { return v_.empty(); }
  void clear() { v_.clear(); }
  const DiameterEntry& top() const { return v_.front(); }
  void push(const DiameterEntry& e);
  void pop();

 private:
  std::vector<DiameterEntry> v_;
};

// Open-addressing map from a pivot simplex index (>= 0) to a column position.
class PivotMap {
 public:
  void reserve(size_t n);
  // position of the column with this pivot, or -1
  int64_t find(index_t key) const;
  void insert(index_t key, int64_t value);

 private:
  size_t slot(index_t key) const {
    uint64_t h = static_cast<uint64_t>(key) * 0x9E3779B97F4A7C15ull;
    return static_cast<size_t>(h >> shift_);
  }
  void grow();

  std::vector<index_t> keys_;
  std::vector<int64_t> values_;
  size_t count_ = 0;
  size_t mask_ = 0;
  unsigned shift_ = 64;
};

// Columns of the reduction matrix, one after the other.
class CompressedColumns {
 public:
  void append_column() { ends_.push_back(entries_.size()); }
  void push_back(const DiameterEntry& e) {
    entries_.push_back(e);
    ++ends_.back();
  }
  const DiameterEntry* begin(size_t i) const { return entries_.data() + (i == 0 ? 0 : ends_[i - 1]); }
  const DiameterEntry* end(size_t i) const { return entries_.data() + ends_[i]; }

 private:
  std::vector<size_t> ends_;
  std::vector<DiameterEntry> entries_;
};

class Ripser;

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
  // distances (faster scans for 8 n^2 bytes).
  Ripser(PackedLowerDistanceMatrix dist, index_t dim_max, value_t threshold, float ratio, coefficient_t modulus,
         index_t dense_limit = kDenseDistanceLimit);
  Ripser(const Ripser&) = delete;
  Ripser& operator=(const Ripser&) = delete;

  void compute();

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

  index_t B(index_t m, index_t k) const { return binomial_(m, k); }

  // Distance of i != j. Small spaces keep a full square copy, whose rows make
  // the scans over a new vertex (cofacets, zero-diameter searches) stream
  // through memory instead of jumping between packed rows.
  value_t dist(index_t i, index_t j) const {
    if (!dense_.empty()) return dense_[static_cast<size_t>(i) * static_cast<size_t>(n_) + static_cast<size_t>(j)];
    return i > j ? dist_.lower(i, j) : dist_.lower(j, i);
  }
  const value_t* dense_row(index_t i) const { return dense_.data() + static_cast<size_t>(i) * static_cast<size_t>(n_); }

  std::vector<DiameterIndex> collect_edges() const;
  void compute_dimension_zero(std::vector<DiameterIndex>& simplices, std::vector<DiameterIndex>& columns_to_reduce);
  void collect_columns(std::vector<DiameterIndex>& simplices, std::vector<DiameterIndex>& columns_to_reduce,
                       const PivotMap& pivot_column_index, index_t dim);
  void reduce_columns(const std::vector<DiameterIndex>& columns_to_reduce, PivotMap& pivot_column_index, index_t dim);
  DiameterEntry init_column_coboundary(const DiameterEntry& column, EntryHeap& working_coboundary, index_t dim,
                                       const PivotMap& pivot_column_index);
  void push_simplex_coboundary(const DiameterEntry& simplex, index_t dim, EntryHeap& working_reduction_column,
                               EntryHeap& working_coboundary);
  void add_reduction_column(const CompressedColumns& reduction_matrix,
                            const std::vector<DiameterIndex>& columns_to_reduce, size_t position, index_t dim,
                            EntryHeap& working_reduction_column, EntryHeap& working_coboundary);
  static DiameterEntry take_pivot(EntryHeap& column);
  static DiameterEntry current_pivot(EntryHeap& column);

  // Zero-diameter and apparent-pair searches. The forms taking `v` get the
  // simplex's vertices (decreasing) instead of decoding its index.
  DiameterEntry zero_diameter_cofacet(const DiameterEntry& simplex, index_t dim);
  DiameterEntry zero_diameter_facet(const DiameterEntry& simplex, index_t dim);
  DiameterEntry apparent_cofacet(const DiameterEntry& simplex, index_t dim);
  DiameterEntry apparent_cofacet(const DiameterEntry& simplex, index_t dim, const index_t* v);
  DiameterEntry apparent_facet(const DiameterEntry& simplex, index_t dim);
  DiameterEntry apparent_facet(const DiameterEntry& simplex, index_t dim, const index_t* v);
  bool in_apparent_pair(const DiameterEntry& simplex, index_t dim, const index_t* v);
  // The first vertex x >= lowest, in cofacet order, whose cofacet keeps the
  // simplex's diameter (-1 if none); `above` counts the simplex's vertices above x.
  index_t zero_cofacet_vertex(const index_t* v, index_t dim, value_t diameter, index_t lowest, size_t& above) const;
  index_t cofacet_index(const index_t* v, index_t dim, index_t x, size_t above) const;
  // Position of the omitted vertex of the first facet keeping the diameter, or -1.
  int64_t zero_facet_position(const index_t* w, index_t dim, value_t diameter);
  index_t facet_index(const index_t* w, index_t dim, size_t omitted) const;

  PackedLowerDistanceMatrix dist_;
  index_t n_;
  std::vector<value_t> dense_;  // n x n copy of dist_, or empty
  index_t dim_max_;
  value_t threshold_;
  float ratio_;
  coefficient_t modulus_;
  BinomialTable binomial_;
  std::vector<DiameterEntry> cofacet_buffer_;
  std::vector<index_t> vertex_buffer_;
  std::vector<std::vector<PersistencePair<value_t>>> barcodes_;  // dimensions 0 .. max(dim_max, 0)
  std::vector<PersistencePair<value_t>> no_bars_;
  CoboundaryEnumerator column_cofacet_enumerator_;
  CoboundaryEnumerator push_cofacet_enumerator_;
  EntryHeap working_reduction_column_;
  EntryHeap working_coboundary_;
  std::vector<index_t> zero_vertices_;
  std::vector<index_t> facet_vertices_;
  std::vector<value_t> facet_pairs_;
  std::vector<index_t> apparent_vertices_;
  std::vector<index_t> collect_vertices_;
};


}  // namespace mw::ph
