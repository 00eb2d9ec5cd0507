#include "mlark/persistence/ripser/ripser.hpp"

#include <algorithm>
#include <stdexcept>
#include <string>

namespace mw::ph {

void check_index_overflow(uint64_t value) {
  if (value > static_cast<uint64_t>(std::numeric_limits<index_t>::max()))
    throw std::overflow_error("simplex index " + std::to_string(value) +
                              " in filtration is larger than maximum index 36028797018963967");
}

BinomialTable::BinomialTable(index_t n, index_t K) {
  if (n < 0 || K < 0) throw std::invalid_argument("binomial table: negative size");
  rows_ = static_cast<size_t>(K) + 1;
  columns_ = static_cast<size_t>(n) + 1;
  // Column i of Pascal's triangle from column i - 1, in unsigned arithmetic:
  // the largest entry of every column is checked before the next one is
  // built, so no sum can wrap. The whole triangle is checked before the table
  // claims its memory.
  std::vector<uint64_t> col(rows_, 0), prev(rows_, 0);
  auto next_column = [&](size_t i) {
    std::fill(col.begin(), col.end(), uint64_t{0});
    col[0] = 1;
    const size_t upper = std::min(i, rows_);
    for (size_t j = 1; j < upper; ++j) {
      uint64_t sum;
      if (__builtin_add_overflow(prev[j - 1], prev[j], &sum)) check_index_overflow(~uint64_t{0});
      col[j] = sum;
    }
    if (i < rows_) col[i] = 1;
    check_index_overflow(col[std::min(i >> 1, rows_ - 1)]);
    std::swap(col, prev);  // prev now holds column i
  };
  for (size_t i = 0; i < columns_; ++i) next_column(i);
  table_.assign(rows_ * columns_, 0);
  std::fill(prev.begin(), prev.end(), uint64_t{0});
  for (size_t i = 0; i < columns_; ++i) {
    next_column(i);
    for (size_t j = 0; j < rows_; ++j) table_[j * columns_ + i] = static_cast<index_t>(prev[j]);
  }
}

UnionFind::UnionFind(index_t n) : parent_(static_cast<size_t>(n)), rank_(static_cast<size_t>(n), 0) {
  for (index_t i = 0; i < n; ++i) parent_[static_cast<size_t>(i)] = i;
}

index_t UnionFind::find(index_t x) {
  index_t root = x;
  while (parent_[static_cast<size_t>(root)] != root) root = parent_[static_cast<size_t>(root)];
  while (parent_[static_cast<size_t>(x)] != root) {
    const index_t next = parent_[static_cast<size_t>(x)];
    parent_[static_cast<size_t>(x)] = root;
    x = next;
  }
  return root;
}

void UnionFind::link(index_t x, index_t y) {
  x = find(x);
  y = find(y);
  if (x == y) return;
  const size_t sx = static_cast<size_t>(x), sy = static_cast<size_t>(y);
  if (rank_[sx] > rank_[sy]) {
    parent_[sy] = x;
  } else {
    parent_[sx] = y;
    if (rank_[sx] == rank_[sy]) ++rank_[sy];
  }
}

namespace {
inline bool heap_less(const DiameterEntry& a, const DiameterEntry& b) { return compare_filtration_desc(a, b); }
}  // namespace

void EntryHeap::push(const DiameterEntry& e) {
  v_.push_back(e);
  std::push_heap(v_.begin(), v_.end(), heap_less);
}

void EntryHeap::pop() {
  std::pop_heap(v_.begin(), v_.end(), heap_less);
  v_.pop_back();
}

void PivotMap::reserve(size_t n) {
  size_t cap = 16;
  while (cap < 2 * n + 2) cap <<= 1;
  if (cap <= keys_.size()) return;
  std::vector<index_t> old_keys(cap, -1);
  std::vector<int64_t> old_values(cap, -1);
  old_keys.swap(keys_);
  old_values.swap(values_);
  mask_ = cap - 1;
  shift_ = 64 - static_cast<unsigned>(__builtin_ctzll(cap));
  count_ = 0;
  for (size_t i = 0; i < old_keys.size(); ++i)
    if (old_keys[i] != -1) insert(old_keys[i], old_values[i]);
}

void PivotMap::grow() { reserve(keys_.empty() ? 8 : keys_.size()); }

int64_t PivotMap::find(index_t key) const {
  if (keys_.empty()) return -1;
  for (size_t s = slot(key);; s = (s + 1) & mask_) {
    const index_t k = keys_[s];
    if (k == key) return values_[s];
    if (k == -1) return -1;
  }
}

void PivotMap::insert(index_t key, int64_t value) {
  if (2 * (count_ + 1) > keys_.size()) grow();
  for (size_t s = slot(key);; s = (s + 1) & mask_) {
    if (keys_[s] == -1) {
      keys_[s] = key;
      values_[s] = value;
      ++count_;
      return;
    }
    if (keys_[s] == key) {
      values_[s] = value;
      return;
    }
  }
}

CoboundaryEnumerator::CoboundaryEnumerator(const Ripser& engine) : engine_(engine) {}

void CoboundaryEnumerator::set_simplex(const DiameterEntry& simplex, index_t dim) {
  low_part_ = simplex.index;
  high_part_ = 0;
  candidate_ = engine_.n_ - 1;
  position_ = dim + 1;
  simplex_ = simplex;
  vertices_.resize(static_cast<size_t>(dim + 1));
  engine_.simplex_vertices(simplex.index, dim, engine_.n_, vertices_.begin());
}

bool CoboundaryEnumerator::has_next(bool all) const {
  if (candidate_ < position_) return false;
  return all || engine_.B(candidate_, position_) > low_part_;
}

DiameterEntry CoboundaryEnumerator::next(value_t bound) {
  index_t b;
  while ((b = engine_.B(candidate_, position_)) <= low_part_) {
    low_part_ -= b;
    high_part_ += engine_.B(candidate_, position_ + 1);
    --candidate_;
    --position_;
  }
  const index_t c = candidate_;
  value_t diameter = simplex_.diameter;
  if (!engine_.dense_.empty()) {
    // Row v at column c: successive candidates read neighbouring entries.
    for (index_t v : vertices_) {
      const value_t d = engine_.dense_row(v)[c];
      if (d > diameter) {  // a NaN distance never raises the diameter
        diameter = d;
        if (diameter > bound) break;
      }
    }
  } else {
    for (index_t v : vertices_) {
      const value_t d = engine_.dist(c, v);
      if (d > diameter) {
        diameter = d;
        if (diameter > bound) break;
      }
    }
  }
  const index_t index = high_part_ + engine_.B(c, position_ + 1) + low_part_;
  --candidate_;
  return DiameterEntry(diameter, index);
}

namespace {
index_t clamp_dim(index_t requested, index_t n) { return std::min(requested, n - 2); }
}  // namespace

Ripser::Ripser(PackedLowerDistanceMatrix dist, index_t dim_max, value_t threshold, float ratio,
               coefficient_t modulus, index_t dense_limit)
    : dist_(std::move(dist)),
      n_(dist_.size()),
      dim_max_(clamp_dim(dim_max, n_)),
      threshold_(threshold),
      ratio_(ratio),
      modulus_(modulus),
      binomial_(n_, std::max<index_t>(dim_max_ + 2, 0)),
      column_cofacet_enumerator_(*this),
      push_cofacet_enumerator_(*this) {
  // Entries carry no coefficient: every column addition is mod 2.
  if (modulus_ != 2) throw std::invalid_argument("Ripser: only coefficients mod 2 are supported");
  if (n_ > 1 && n_ <= dense_limit) {
    const size_t n = static_cast<size_t>(n_);
    dense_.assign(n * n, 0.0);
    for (size_t i = 1; i < n; ++i) {
      const value_t* row = dist_.row(static_cast<index_t>(i));
      for (size_t j = 0; j < i; ++j) dense_[i * n + j] = dense_[j * n + i] = row[j];
    }
    dist_ = PackedLowerDistanceMatrix();  // the square copy replaces it
  }
  barcodes_.resize(static_cast<size_t>(std::max<index_t>(dim_max_, 0)) + 1);
}

const std::vector<PersistencePair<value_t>>& Ripser::barcode(index_t dim) const {
  if (dim >= 0 && dim <= dim_max_) return barcodes_[static_cast<size_t>(dim)];
  if (dim == 0) return barcodes_[0];
  return no_bars_;
}

index_t Ripser::max_vertex(index_t index, index_t k, index_t top) const {
  // The largest v in [k - 1, top] with C(v, k) <= index; C(k - 1, k) = 0, so
  // the predicate holds at the bottom. Branch-free halving of the range.
  if (B(top, k) <= index) return top;
  const index_t* row = binomial_.row(k);
  index_t lo = k - 1;
  index_t count = top - lo;  // candidates lo .. top - 1
  while (count > 1) {
    const index_t half = count >> 1;
    lo = row[lo + half] <= index ? lo + half : lo;
    count -= half;
  }
  return lo;
}

value_t Ripser::simplex_diameter(index_t index, index_t dim) {
  vertex_buffer_.resize(static_cast<size_t>(dim + 1));
  simplex_vertices(index, dim, n_, vertex_buffer_.begin());
  value_t diameter = -std::numeric_limits<value_t>::infinity();
  for (size_t i = 1; i < vertex_buffer_.size(); ++i)
    for (size_t j = 0; j < i; ++j) diameter = std::max(diameter, dist(vertex_buffer_[i], vertex_buffer_[j]));
  return diameter;
}

std::vector<DiameterIndex> Ripser::collect_edges() const {
  // Visits the edges in decreasing index order: i(i-1)/2 + j falls with i, then j.
  std::vector<DiameterIndex> edges;
  for (index_t i = n_ - 1; i >= 1; --i) {
    const index_t base = i * (i - 1) / 2;
    for (index_t j = i - 1; j >= 0; --j) {
      const value_t d = dist(i, j);
      if (d <= threshold_) edges.push_back({d, base + j});
    }
  }
  return edges;
}

index_t Ripser::zero_cofacet_vertex(const index_t* v, index_t dim, value_t diameter, index_t lowest,
                                    size_t& above) const {
  // Candidates in the cofacet order (inserted vertex from n - 1 downwards);
  // a candidate passes when no distance to the simplex exceeds its diameter
  // (a NaN distance never raises a diameter).
  above = 0;
  for (index_t x = n_ - 1; x >= lowest; --x) {
    if (above <= static_cast<size_t>(dim) && x == v[above]) {
      ++above;
      continue;
    }
    bool equal = true;
    if (!dense_.empty()) {
      for (index_t k = 0; k <= dim; ++k)
        if (dense_row(v[k])[x] > diameter) {
          equal = false;
          break;
        }
    } else {
      for (index_t k = 0; k <= dim; ++k)
        if (dist(x, v[k]) > diameter) {
          equal = false;
          break;
        }
    }
    if (equal) return x;
  }
  return -1;
}

index_t Ripser::cofacet_index(const index_t* v, index_t dim, index_t x, size_t above) const {
  index_t index = B(x, dim + 2 - static_cast<index_t>(above));
  for (size_t k = 0; k <= static_cast<size_t>(dim); ++k) {
    const index_t rank = static_cast<index_t>(k);
    index += k < above ? B(v[k], dim + 2 - rank) : B(v[k], dim + 1 - rank);
  }
  return index;
}

int64_t Ripser::zero_facet_position(const index_t* w, index_t dim, value_t diameter) {
  // Facets in the facet order (without the largest vertex first); each one's
  // diameter is the maximum over the vertex pairs it keeps.
  const size_t m = static_cast<size_t>(dim) + 1;
  facet_pairs_.resize(m * m);
  for (size_t i = 1; i < m; ++i)
    for (size_t j = 0; j < i; ++j) facet_pairs_[i * m + j] = dist(w[i], w[j]);
  for (size_t k = 0; k < m; ++k) {
    value_t facet_diameter = -std::numeric_limits<value_t>::infinity();
    for (size_t i = 1; i < m; ++i) {
      if (i == k) continue;
      for (size_t j = 0; j < i; ++j)
        if (j != k) facet_diameter = std::max(facet_diameter, facet_pairs_[i * m + j]);
    }
    if (facet_diameter == diameter) return static_cast<int64_t>(k);
  }
  return -1;
}

index_t Ripser::facet_index(const index_t* w, index_t dim, size_t omitted) const {
  index_t index = 0;
  for (size_t j = 0; j <= static_cast<size_t>(dim); ++j) {
    if (j == omitted) continue;
    const index_t rank = static_cast<index_t>(j);
    index += j < omitted ? B(w[j], dim - rank) : B(w[j], dim + 1 - rank);
  }
  return index;
}

DiameterEntry Ripser::zero_diameter_cofacet(const DiameterEntry& simplex, index_t dim) {
  zero_vertices_.resize(static_cast<size_t>(dim + 1));
  simplex_vertices(simplex.index, dim, n_, zero_vertices_.begin());
  size_t above;
  const index_t x = zero_cofacet_vertex(zero_vertices_.data(), dim, simplex.diameter, 0, above);
  if (x < 0) return DiameterEntry(-1);
  return DiameterEntry(simplex.diameter, cofacet_index(zero_vertices_.data(), dim, x, above));
}

DiameterEntry Ripser::zero_diameter_facet(const DiameterEntry& simplex, index_t dim) {
  facet_vertices_.resize(static_cast<size_t>(dim + 1));
  simplex_vertices(simplex.index, dim, n_, facet_vertices_.begin());
  const int64_t k = zero_facet_position(facet_vertices_.data(), dim, simplex.diameter);
  if (k < 0) return DiameterEntry(-1);
  return DiameterEntry(simplex.diameter, facet_index(facet_vertices_.data(), dim, static_cast<size_t>(k)));
}

DiameterEntry Ripser::apparent_cofacet(const DiameterEntry& simplex, index_t dim, const index_t* v) {
  // The zero-diameter cofacet c = simplex + x is apparent when the simplex is
  // c's first facet of equal diameter, that is, the one without x.
  size_t above;
  const index_t x = zero_cofacet_vertex(v, dim, simplex.diameter, 0, above);
  if (x < 0) return DiameterEntry(-1);
  const size_t m = static_cast<size_t>(dim) + 1;
  apparent_vertices_.resize(m + 1);
  std::copy(v, v + above, apparent_vertices_.begin());
  apparent_vertices_[above] = x;
  std::copy(v + above, v + m, apparent_vertices_.begin() + static_cast<std::ptrdiff_t>(above) + 1);
  if (zero_facet_position(apparent_vertices_.data(), dim + 1, simplex.diameter) != static_cast<int64_t>(above))
    return DiameterEntry(-1);
  return DiameterEntry(simplex.diameter, cofacet_index(v, dim, x, above));
}

DiameterEntry Ripser::apparent_facet(const DiameterEntry& simplex, index_t dim, const index_t* w) {
  // The zero-diameter facet f = simplex - w[k] is apparent when the simplex is
  // f's first cofacet of equal diameter: w[k] passes the cofacet scan of f,
  // so no larger vertex may pass it.
  const int64_t k = zero_facet_position(w, dim, simplex.diameter);
  if (k < 0) return DiameterEntry(-1);
  const size_t omitted = static_cast<size_t>(k);
  apparent_vertices_.assign(w, w + dim + 1);
  apparent_vertices_.erase(apparent_vertices_.begin() + static_cast<std::ptrdiff_t>(omitted));
  size_t above;
  if (zero_cofacet_vertex(apparent_vertices_.data(), dim - 1, simplex.diameter, w[omitted] + 1, above) >= 0)
    return DiameterEntry(-1);
  return DiameterEntry(simplex.diameter, facet_index(w, dim, omitted));
}

DiameterEntry Ripser::apparent_cofacet(const DiameterEntry& simplex, index_t dim) {
  zero_vertices_.resize(static_cast<size_t>(dim + 1));
  simplex_vertices(simplex.index, dim, n_, zero_vertices_.begin());
  return apparent_cofacet(simplex, dim, zero_vertices_.data());
}

DiameterEntry Ripser::apparent_facet(const DiameterEntry& simplex, index_t dim) {
  facet_vertices_.resize(static_cast<size_t>(dim + 1));
  simplex_vertices(simplex.index, dim, n_, facet_vertices_.begin());
  return apparent_facet(simplex, dim, facet_vertices_.data());
}

bool Ripser::in_apparent_pair(const DiameterEntry& simplex, index_t dim, const index_t* v) {
  if (apparent_cofacet(simplex, dim, v).index != -1) return true;
  return apparent_facet(simplex, dim, v).index != -1;
}

void Ripser::compute_dimension_zero(std::vector<DiameterIndex>& simplices,
                                    std::vector<DiameterIndex>& columns_to_reduce) {
  UnionFind dset(n_);
  simplices = collect_edges();
  std::sort(simplices.rbegin(), simplices.rend(),
            [](const DiameterIndex& a, const DiameterIndex& b) { return compare_filtration_desc(a, b); });
  index_t vertices[2];
  for (const DiameterIndex& e : simplices) {
    simplex_vertices(e.index, 1, n_, vertices);
    const index_t u = dset.find(vertices[0]);
    const index_t v = dset.find(vertices[1]);
    if (u != v) {
      if (e.diameter != 0) barcodes_[0].emplace_back(0.0, e.diameter);
      dset.link(u, v);
    } else if (dim_max_ > 0) {
      if (apparent_cofacet(DiameterEntry(e), 1, vertices).index == -1) columns_to_reduce.push_back(e);
    }
  }
  if (dim_max_ > 0) std::reverse(columns_to_reduce.begin(), columns_to_reduce.end());
}

DiameterEntry Ripser::take_pivot(EntryHeap& column) {
  for (;;) {
    if (column.empty()) return DiameterEntry(-1);
    const DiameterEntry pivot = column.top();
    column.pop();
    if (column.empty() || column.top().index != pivot.index) return pivot;
    column.pop();  // two copies of one simplex cancel mod 2
  }
}

DiameterEntry Ripser::current_pivot(EntryHeap& column) {
  const DiameterEntry r = take_pivot(column);
  if (r.index != -1) column.push(r);
  return r;
}

void Ripser::push_simplex_coboundary(const DiameterEntry& simplex, index_t dim, EntryHeap& working_reduction_column,
                                     EntryHeap& working_coboundary) {
  working_reduction_column.push(simplex);
  push_cofacet_enumerator_.set_simplex(simplex, dim);
  while (push_cofacet_enumerator_.has_next(true)) {
    const DiameterEntry c = push_cofacet_enumerator_.next(threshold_);
    if (c.diameter <= threshold_) working_coboundary.push(c);
  }
}

DiameterEntry Ripser::init_column_coboundary(const DiameterEntry& column, EntryHeap& working_coboundary,
                                             index_t dim, const PivotMap& pivot_column_index) {
  cofacet_buffer_.clear();
  bool check_for_emergent_pair = true;
  column_cofacet_enumerator_.set_simplex(column, dim);
  while (column_cofacet_enumerator_.has_next(true)) {
    const DiameterEntry c = column_cofacet_enumerator_.next(threshold_);
    if (!(c.diameter <= threshold_)) continue;
    cofacet_buffer_.push_back(c);
    if (check_for_emergent_pair && c.diameter == column.diameter) {
      if (pivot_column_index.find(c.index) == -1 && apparent_facet(c, dim + 1).index == -1) return c;
      check_for_emergent_pair = false;
    }
  }
  for (const DiameterEntry& c : cofacet_buffer_) working_coboundary.push(c);
  return current_pivot(working_coboundary);
}

void Ripser::add_reduction_column(const CompressedColumns& reduction_matrix,
                                  const std::vector<DiameterIndex>& columns_to_reduce, size_t position,
                                  index_t dim, EntryHeap& working_reduction_column,
                                  EntryHeap& working_coboundary) {
  push_simplex_coboundary(DiameterEntry(columns_to_reduce[position]), dim, working_reduction_column,
                          working_coboundary);
  for (const DiameterEntry* e = reduction_matrix.begin(position); e != reduction_matrix.end(position); ++e)
    push_simplex_coboundary(*e, dim, working_reduction_column, working_coboundary);
}

void Ripser::reduce_columns(const std::vector<DiameterIndex>& columns_to_reduce, PivotMap& pivot_column_index,
                            index_t dim) {
  CompressedColumns reduction_matrix;
  auto& bars = barcodes_[static_cast<size_t>(dim)];
  EntryHeap& working_reduction_column = working_reduction_column_;
  EntryHeap& working_coboundary = working_coboundary_;
  for (size_t i = 0; i < columns_to_reduce.size(); ++i) {
    const DiameterEntry column_to_reduce(columns_to_reduce[i]);
    const value_t diameter = column_to_reduce.diameter;
    reduction_matrix.append_column();
    working_reduction_column.clear();
    working_coboundary.clear();
    DiameterEntry pivot = init_column_coboundary(column_to_reduce, working_coboundary, dim, pivot_column_index);
    for (;;) {
      if (pivot.index == -1) {
        bars.emplace_back(diameter, std::numeric_limits<value_t>::infinity());
        break;
      }
      const int64_t j = pivot_column_index.find(pivot.index);
      if (j != -1) {
        add_reduction_column(reduction_matrix, columns_to_reduce, static_cast<size_t>(j), dim,
                             working_reduction_column, working_coboundary);
        pivot = current_pivot(working_coboundary);
        continue;
      }
      const DiameterEntry e = apparent_facet(pivot, dim + 1);
      if (e.index != -1) {
        push_simplex_coboundary(e, dim, working_reduction_column, working_coboundary);
        pivot = current_pivot(working_coboundary);
        continue;
      }
      const value_t death = pivot.diameter;
      if (death > diameter * static_cast<value_t>(ratio_)) bars.emplace_back(diameter, death);
      pivot_column_index.insert(pivot.index, static_cast<int64_t>(i));
      for (DiameterEntry r = take_pivot(working_reduction_column); r.index != -1;
           r = take_pivot(working_reduction_column))
        reduction_matrix.push_back(r);
      break;
    }
  }
}

void Ripser::collect_columns(std::vector<DiameterIndex>& simplices, std::vector<DiameterIndex>& columns_to_reduce,
                             const PivotMap& pivot_column_index, index_t dim) {
  columns_to_reduce.clear();
  std::vector<DiameterIndex> next_simplices;
  CoboundaryEnumerator cofacets(*this);
  for (const DiameterIndex& s : simplices) {
    cofacets.set_simplex(DiameterEntry(s), dim - 1);
    while (cofacets.has_next(false)) {
      const DiameterEntry c = cofacets.next(threshold_);
      if (!(c.diameter <= threshold_)) continue;
      if (dim < dim_max_) next_simplices.push_back({c.diameter, c.index});
      // The map lookup is cheaper than the apparent-pair search, so it goes
      // first. c is s plus a vertex above all of s's: its vertex list is known.
      if (pivot_column_index.find(c.index) != -1) continue;
      const auto& sv = cofacets.vertices();
      collect_vertices_.resize(sv.size() + 1);
      collect_vertices_[0] = cofacets.last_vertex();
      std::copy(sv.begin(), sv.end(), collect_vertices_.begin() + 1);
      if (!in_apparent_pair(c, dim, collect_vertices_.data())) columns_to_reduce.push_back({c.diameter, c.index});
    }
  }
  if (dim < dim_max_) simplices.swap(next_simplices);
  std::sort(columns_to_reduce.begin(), columns_to_reduce.end(),
            [](const DiameterIndex& a, const DiameterIndex& b) { return compare_filtration_desc(a, b); });
}

void Ripser::compute() {
  std::vector<DiameterIndex> simplices, columns_to_reduce;
  compute_dimension_zero(simplices, columns_to_reduce);
  for (index_t dim = 1; dim <= dim_max_; ++dim) {
    PivotMap pivot_column_index;
    pivot_column_index.reserve(columns_to_reduce.size());
    reduce_columns(columns_to_reduce, pivot_column_index, dim);
    if (dim < dim_max_) collect_columns(simplices, columns_to_reduce, pivot_column_index, dim + 1);
  }
}

}  // namespace mw::ph
