// The Rips engine's building blocks: the binomial table, the simplex coding,
// the enumerators and the zero-diameter and apparent-pair searches.

#include "mlark/persistence/ripser/ripser.hpp"

#include <algorithm>
#include <cstdlib>
#include <new>
#include <stdexcept>
#include <string>
#include <type_traits>

#include "ripser_internal.hpp"

namespace mw::ph {

void check_index_overflow(uint64_t value) {
    if (value > static_cast<uint64_t>(std::numeric_limits<index_t>::max()))
        throw std::overflow_error("simplex index " + std::to_string(value) +
                                  " in filtration is larger than maximum index 36028797018963967");
}

size_t PackedLowerDistanceMatrix::entry_count(uint64_t m) {
    if (m < 2) return 0;
    uint64_t pairs = 0, bytes = 0;
    // m(m-1)/2 without overflow: halve the even factor first
    const bool ok =
        m % 2 == 0 ? !__builtin_mul_overflow(m / 2, m - 1, &pairs) : !__builtin_mul_overflow(m, (m - 1) / 2, &pairs);
    if (!ok || __builtin_mul_overflow(pairs, sizeof(value_t), &bytes) ||
        bytes > static_cast<uint64_t>(std::numeric_limits<std::ptrdiff_t>::max()))
        throw std::invalid_argument("Rips persistence of " + std::to_string(m) +
                                    " points needs more distances than can be stored.");
    return static_cast<size_t>(pairs);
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

void StopPoll::ask() {
    left_ = kInterval;
    ++asked_;
    if (observer_ != nullptr && observer_->stop_requested()) throw RipsStopped();
}

// Moved by realloc, so entries must be trivially copyable.
static_assert(std::is_trivially_copyable_v<DiameterEntry> && std::is_trivially_destructible_v<DiameterEntry>);

EntryBuffer::~EntryBuffer() { std::free(data_); }

void EntryBuffer::grow() {
    const size_t capacity = std::max<size_t>(64, 2 * capacity_);
    if (capacity > std::numeric_limits<size_t>::max() / sizeof(DiameterEntry)) throw std::bad_alloc();
    void* data = std::realloc(data_, capacity * sizeof(DiameterEntry));
    if (data == nullptr) throw std::bad_alloc();
    data_ = static_cast<DiameterEntry*>(data);
    capacity_ = capacity;
}

bool EntryBuffer::release(size_t keep, size_t step) {
    const size_t floor = std::max(keep, size_);
    if (capacity_ <= floor) return false;
    const size_t capacity = capacity_ - std::min(step, capacity_ - floor);
    if (capacity == 0) {
        std::free(data_);
        data_ = nullptr;
    } else {
        void* data = std::realloc(data_, capacity * sizeof(DiameterEntry));
        if (data == nullptr) return false;  // the larger block stays
        data_ = static_cast<DiameterEntry*>(data);
    }
    capacity_ = capacity;
    return true;
}

namespace {
inline bool heap_less(const DiameterEntry& a, const DiameterEntry& b) { return compare_filtration_desc(a, b); }
}  // namespace

void EntryHeap::push_entry(const DiameterEntry& e) {
    v_.push_back(e);
    std::push_heap(v_.begin(), v_.end(), heap_less);
}

void EntryHeap::compact() {
    // Sorted in the order entries leave the heap (smallest diameter first,
    // then larger index), the list is itself a heap, and copies of one simplex,
    // which carry its one diameter, are side by side: an even run cancels, an
    // odd one leaves a single entry. A heap can hold tens of millions of
    // entries, so the sort and the sweep ask for a stop as they go.
    auto ask = [this] {
        if (poll_ != nullptr) poll_->ask();
    };
    detail::sort_in_pieces(
        v_.begin(), v_.size(), [](const DiameterEntry& a, const DiameterEntry& b) { return heap_less(b, a); }, ask);
    size_t kept = 0;
    for (size_t i = 0, since = 0; i < v_.size();) {
        size_t j = i + 1;
        while (j < v_.size() && v_[j].index == v_[i].index) ++j;
        if ((j - i) % 2 == 1) v_[kept++] = v_[i];
        since += j - i;
        i = j;
        if (since >= detail::kSortPiece) since = 0, ask();
    }
    // A compaction that frees little shows a column whose entries are mostly
    // live: sorting it again and again would cost time (seconds, for tens of
    // millions of entries) and free nothing, so until it is cleared this heap
    // grows as a heap that does not compact.
    compact_at_ = kept > v_.size() - v_.size() / 8 ? SIZE_MAX : std::max(kFirstCompaction, 2 * kept);
    v_.shrink_to(kept);
}

void EntryHeap::release() {
    // Returning memory takes time in proportion to it (a gigabyte takes a good
    // part of a second), so it goes back in pieces, with a stop question
    // between them.
    constexpr size_t kStep = size_t{1} << 22;  // entries: 64 MiB
    do {
        if (poll_ != nullptr) poll_->ask();
    } while (v_.release(kKeptStorage, kStep));
}

void EntryHeap::pop() {
    if (poll_ != nullptr) poll_->tick();
    std::pop_heap(v_.begin(), v_.end(), heap_less);
    v_.pop_back();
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
    if (engine_.dense_ != nullptr) {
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

Ripser::Ripser(PackedLowerDistanceMatrix dist, index_t dim_max, value_t threshold, float ratio, coefficient_t modulus,
               index_t dense_limit)
    : dist_(std::move(dist)),
      n_(dist_.size()),
      dense_wanted_(n_ > 1 && n_ <= dense_limit),
      dim_max_(clamp_dim(dim_max, n_)),
      threshold_(threshold),
      ratio_(ratio),
      modulus_(modulus),
      binomial_(n_, std::max<index_t>(dim_max_ + 2, 0)) {
    // Entries carry no coefficient: every column addition is mod 2.
    if (modulus_ != 2) throw std::invalid_argument("Ripser: only coefficients mod 2 are supported");
    barcodes_.resize(static_cast<size_t>(std::max<index_t>(dim_max_, 0)) + 1);
}

Ripser::~Ripser() = default;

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
        if (dense_ != nullptr) {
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

int64_t Ripser::zero_facet_position(const index_t* w, index_t dim, value_t diameter, Workspace& ws) const {
    // Facets in the facet order (without the largest vertex first); each one's
    // diameter is the maximum over the vertex pairs it keeps.
    const size_t m = static_cast<size_t>(dim) + 1;
    std::vector<value_t>& pairs = ws.facet_pairs;
    pairs.resize(m * m);
    for (size_t i = 1; i < m; ++i)
        for (size_t j = 0; j < i; ++j) pairs[i * m + j] = dist(w[i], w[j]);
    for (size_t k = 0; k < m; ++k) {
        value_t facet_diameter = -std::numeric_limits<value_t>::infinity();
        for (size_t i = 1; i < m; ++i) {
            if (i == k) continue;
            for (size_t j = 0; j < i; ++j)
                if (j != k) facet_diameter = std::max(facet_diameter, pairs[i * m + j]);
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

DiameterEntry Ripser::apparent_cofacet(const DiameterEntry& simplex, index_t dim, const index_t* v,
                                       Workspace& ws) const {
    // The zero-diameter cofacet c = simplex + x is apparent when the simplex is
    // c's first facet of equal diameter, that is, the one without x.
    size_t above;
    const index_t x = zero_cofacet_vertex(v, dim, simplex.diameter, 0, above);
    if (x < 0) return DiameterEntry(-1);
    const size_t m = static_cast<size_t>(dim) + 1;
    std::vector<index_t>& c = ws.apparent_vertices;
    c.resize(m + 1);
    std::copy(v, v + above, c.begin());
    c[above] = x;
    std::copy(v + above, v + m, c.begin() + static_cast<std::ptrdiff_t>(above) + 1);
    if (zero_facet_position(c.data(), dim + 1, simplex.diameter, ws) != static_cast<int64_t>(above))
        return DiameterEntry(-1);
    return DiameterEntry(simplex.diameter, cofacet_index(v, dim, x, above));
}

DiameterEntry Ripser::apparent_facet(const DiameterEntry& simplex, index_t dim, const index_t* w, Workspace& ws) const {
    // The zero-diameter facet f = simplex - w[k] is apparent when the simplex is
    // f's first cofacet of equal diameter: w[k] passes the cofacet scan of f,
    // so no larger vertex may pass it.
    const int64_t k = zero_facet_position(w, dim, simplex.diameter, ws);
    if (k < 0) return DiameterEntry(-1);
    const size_t omitted = static_cast<size_t>(k);
    std::vector<index_t>& f = ws.apparent_vertices;
    f.assign(w, w + dim + 1);
    f.erase(f.begin() + static_cast<std::ptrdiff_t>(omitted));
    size_t above;
    if (zero_cofacet_vertex(f.data(), dim - 1, simplex.diameter, w[omitted] + 1, above) >= 0) return DiameterEntry(-1);
    return DiameterEntry(simplex.diameter, facet_index(w, dim, omitted));
}

DiameterEntry Ripser::apparent_facet(const DiameterEntry& simplex, index_t dim, Workspace& ws) const {
    ws.facet_vertices.resize(static_cast<size_t>(dim + 1));
    simplex_vertices(simplex.index, dim, n_, ws.facet_vertices.begin());
    return apparent_facet(simplex, dim, ws.facet_vertices.data(), ws);
}

bool Ripser::in_apparent_pair(const DiameterEntry& simplex, index_t dim, const index_t* v, Workspace& ws) const {
    if (apparent_cofacet(simplex, dim, v, ws).index != -1) return true;
    return apparent_facet(simplex, dim, v, ws).index != -1;
}

}  // namespace mw::ph
