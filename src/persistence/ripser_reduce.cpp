// The Rips engine's passes: dimension 0, the assembly of each dimension's
// columns, and their reduction, on one worker or on several.

#include <algorithm>
#include <memory>
#include <new>
#include <string>
#include <tuple>

#include "mlark/persistence/ripser/ripser.hpp"
#include "ripser_internal.hpp"

namespace mw::ph {

namespace {

// Block sizes: small enough that stops and progress come often and the
// workers share the work evenly, large enough to keep scheduling cheap.
constexpr size_t kRowBlock = 64;  // rows of the distance matrix

// Edges per block when seeking apparent cofacets, each a scan over up to all
// n vertices: a few million distance reads per block.
size_t edge_grain(index_t n) { return std::clamp<size_t>((size_t{1} << 22) / static_cast<size_t>(n), 64, 4096); }

// Entries handled between two stop questions in plain passes over long lists.
constexpr size_t kPassChunk = size_t{1} << 20;

// Faces per block when collecting cofacets: a few hundred blocks per worker.
size_t face_grain(size_t faces, size_t workers) { return std::clamp<size_t>(faces / (workers * 256), 1, 4096); }

// Columns are reduced one at a time, in order: a block of several would hold
// the columns behind a slow one back while other workers run ahead, and the
// further ahead a column is finished, the likelier an earlier one takes its
// pivot and makes it start again.
constexpr size_t kColumnBlock = 1;

}  // namespace

void Ripser::make_dense(const Run& run) {
    // Each block of rows writes its rows' lower parts and, transposed, their
    // upper parts: every entry is written once, by one worker. Rows go out in
    // blocks, as copying half a gigabyte takes a good part of a second.
    const size_t n = static_cast<size_t>(n_);
    dense_.reset(new value_t[n * n]);
    run.for_blocks(
        n, kRowBlock,
        [&](size_t, size_t begin, size_t end) {
            value_t* dense = dense_.get();
            for (size_t i = begin; i < end; ++i) {
                std::copy_n(dist_.row(static_cast<index_t>(i)), i, dense + i * n);
                dense[i * n + i] = 0;
            }
            for (size_t j = 0; j + 1 < end; ++j)
                for (size_t i = std::max(begin, j + 1); i < end; ++i)
                    dense[j * n + i] = dist_.lower(static_cast<index_t>(i), static_cast<index_t>(j));
        },
        false);
    dist_ = PackedLowerDistanceMatrix();
}

std::vector<DiameterIndex> Ripser::collect_edges(const Run& run) const {
    // Rows from n - 1 down to 1, each from its last column down: decreasing
    // edge index i(i-1)/2 + j. Counting first gives the list its exact size.
    const size_t rows = n_ > 1 ? static_cast<size_t>(n_ - 1) : 0;
    const size_t blocks = (rows + kRowBlock - 1) / kRowBlock;
    auto visit = [&](size_t begin, size_t end, auto&& emit) {
        for (size_t r = begin; r < end; ++r) {
            const index_t i = n_ - 1 - static_cast<index_t>(r);
            const index_t base = i * (i - 1) / 2;
            for (index_t j = i - 1; j >= 0; --j) {
                const value_t d = dist(i, j);
                if (d <= threshold_) emit(d, base + j);
            }
        }
    };
    std::vector<size_t> offsets(blocks + 1, 0);
    run.for_blocks(
        rows, kRowBlock,
        [&](size_t, size_t begin, size_t end) {
            size_t count = 0;
            visit(begin, end, [&](value_t, index_t) { ++count; });
            offsets[begin / kRowBlock + 1] = count;
        },
        false);
    for (size_t b = 0; b < blocks; ++b) offsets[b + 1] += offsets[b];
    std::vector<DiameterIndex> edges(offsets[blocks]);
    run.for_blocks(
        rows, kRowBlock,
        [&](size_t, size_t begin, size_t end) {
            DiameterIndex* out = edges.data() + offsets[begin / kRowBlock];
            visit(begin, end, [&](value_t d, index_t index) { *out++ = {d, index}; });
        },
        false);
    return edges;
}

void Ripser::compute_dimension_zero(const Run& run, Segments& simplices,
                                    std::vector<DiameterIndex>& columns_to_reduce) {
    std::vector<DiameterIndex> edges = collect_edges(run);
    // Increasing diameter; equal diameters by decreasing index.
    detail::sort_entries(edges, run, true);
    UnionFind dset(n_);
    // 1 marks an edge that closes a cycle: a column unless it is in an apparent pair.
    std::vector<uint8_t> column(dim_max_ > 0 ? edges.size() : 0, 0);
    index_t vertices[2];
    for (size_t k = 0; k < edges.size(); ++k) {
        if ((k & 0xFFFF) == 0) run.check_stop();
        const DiameterIndex& e = edges[k];
        simplex_vertices(e.index, 1, n_, vertices);
        const index_t u = dset.find(vertices[0]);
        const index_t v = dset.find(vertices[1]);
        if (u != v) {
            if (e.diameter != 0) barcodes_[0].emplace_back(0.0, e.diameter);
            dset.link(u, v);
        } else if (dim_max_ > 0) {
            column[k] = 1;
        }
    }
    if (dim_max_ > 0) {
        // The search for apparent pairs takes most of this pass (seconds, for
        // thousands of points): it is the step that shows.
        run.begin_phase(edges.size(), "Collecting the columns of dimension 1", "simplex");
        run.for_blocks(edges.size(), edge_grain(n_), [&](size_t worker, size_t begin, size_t end) {
            Workspace& ws = run.workspace(worker);
            index_t v[2];
            for (size_t k = begin; k < end; ++k) {
                if (column[k] == 0) continue;
                simplex_vertices(edges[k].index, 1, n_, v);
                if (apparent_cofacet(DiameterEntry(edges[k]), 1, v, ws).index != -1) column[k] = 0;
            }
        });
        // Reversed: decreasing diameter, equal diameters by increasing index.
        size_t count = 0;
        for (uint8_t c : column) count += c;
        columns_to_reduce.reserve(count);
        for (size_t k = edges.size(); k-- > 0;) {
            if (k % kPassChunk == 0) run.check_stop();
            if (column[k] != 0) columns_to_reduce.push_back(edges[k]);
        }
    }
    simplices.clear();
    simplices.push_back(std::move(edges));
}

void Ripser::collect_columns(const Run& run, Segments& simplices, std::vector<DiameterIndex>& columns_to_reduce,
                             const Reduction& previous, index_t dim) {
    // Faces are numbered across the segments; a block may span several.
    std::vector<size_t> starts{0};
    for (const auto& segment : simplices) starts.push_back(starts.back() + segment.size());
    const size_t faces = starts.back();
    const size_t grain = face_grain(faces, run.workers);
    const size_t blocks = (faces + grain - 1) / grain;
    const bool keep = dim < dim_max_;  // the next dimension builds on these cofacets
    std::vector<std::vector<DiameterIndex>> found(blocks), next(keep ? blocks : 0);
    run.begin_phase(faces, "Collecting the columns of dimension " + std::to_string(dim), "simplex");
    run.for_blocks(faces, grain, [&](size_t worker, size_t begin, size_t end) {
        Workspace& ws = run.workspace(worker);
        // Filled here and moved out at the end: neighbouring blocks run on
        // other workers, and their list headers share cache lines.
        std::vector<DiameterIndex> out, kept;
        std::vector<DiameterIndex>* cofacets = keep ? &kept : nullptr;
        size_t segment =
            static_cast<size_t>(std::upper_bound(starts.begin(), starts.end(), begin) - starts.begin()) - 1;
        for (size_t face = begin; face < end; ++face) {
            while (face >= starts[segment + 1]) ++segment;
            run.check_stop();
            const DiameterIndex& s = simplices[segment][face - starts[segment]];
            CoboundaryEnumerator& enumerator = ws.collect_cofacets;
            enumerator.set_simplex(DiameterEntry(s), dim - 1);
            while (enumerator.has_next(false)) {
                const DiameterEntry c = enumerator.next(threshold_);
                if (!(c.diameter <= threshold_)) continue;
                if (cofacets != nullptr) cofacets->push_back({c.diameter, c.index});
                // The table lookup is cheaper than the apparent-pair search, so it goes
                // first. c is s plus a vertex above all of s's: its vertex list is known.
                if (previous.pivots.contains(c.index)) continue;
                const auto& sv = enumerator.vertices();
                ws.collect_vertices.resize(sv.size() + 1);
                ws.collect_vertices[0] = enumerator.last_vertex();
                std::copy(sv.begin(), sv.end(), ws.collect_vertices.begin() + 1);
                if (!in_apparent_pair(c, dim, ws.collect_vertices.data(), ws)) out.push_back({c.diameter, c.index});
            }
        }
        found[begin / grain] = std::move(out);
        if (keep) {
            kept.shrink_to_fit();
            next[begin / grain] = std::move(kept);
        }
    });
    simplices.clear();
    if (keep)
        for (auto& block : next)
            if (!block.empty()) simplices.push_back(std::move(block));
    size_t count = 0;
    for (const auto& block : found) count += block.size();
    std::vector<DiameterIndex> columns;
    columns.reserve(count);
    for (auto& block : found) {
        run.check_stop();
        columns.insert(columns.end(), block.begin(), block.end());
        std::vector<DiameterIndex>().swap(block);
    }
    detail::sort_entries(columns, run, false);
    columns_to_reduce.swap(columns);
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

void Ripser::push_coboundary(const DiameterEntry& simplex, index_t dim, Workspace& ws) {
    CoboundaryEnumerator& cofacets = ws.push_cofacets;
    cofacets.set_simplex(simplex, dim);
    while (cofacets.has_next(true)) {
        const DiameterEntry c = cofacets.next(threshold_);
        if (c.diameter <= threshold_) ws.coboundary.push(c);
    }
}

void Ripser::push_simplex_coboundary(const DiameterEntry& simplex, index_t dim, Workspace& ws) {
    ws.reduction.push(simplex);
    push_coboundary(simplex, dim, ws);
}

DiameterEntry Ripser::init_column_coboundary(const DiameterEntry& column, Workspace& ws, index_t dim,
                                             const Reduction* reduction, int64_t position) {
    // With `reduction` given, a column whose first cofacet of equal diameter is
    // no earlier column's pivot and in no apparent pair is finished at once
    // (an emergent pair): its heap is left empty.
    ws.cofacet_buffer.clear();
    bool check_for_emergent_pair = reduction != nullptr;
    CoboundaryEnumerator& cofacets = ws.column_cofacets;
    cofacets.set_simplex(column, dim);
    while (cofacets.has_next(true)) {
        const DiameterEntry c = cofacets.next(threshold_);
        if (!(c.diameter <= threshold_)) continue;
        ws.cofacet_buffer.push_back(c);
        if (check_for_emergent_pair && c.diameter == column.diameter) {
            const int64_t owner = reduction->pivots.owner(c.index);
            if ((owner == -1 || owner > position) && apparent_facet(c, dim + 1, ws).index == -1) return c;
            check_for_emergent_pair = false;
        }
    }
    for (const DiameterEntry& c : ws.cofacet_buffer) ws.coboundary.push(c);
    return current_pivot(ws.coboundary);
}

void Ripser::add_reduction_column(const Reduction& reduction, size_t position, Workspace& ws) {
    push_simplex_coboundary(DiameterEntry(reduction.columns[position]), reduction.dim, ws);
    const auto [begin, end] = reduction.added(position);
    for (const DiameterEntry* e = begin; e != end; ++e) push_simplex_coboundary(*e, reduction.dim, ws);
}

void Ripser::publish_column(size_t position, const DiameterEntry& pivot, Workspace& ws, Reduction& reduction) {
    // The mod-2 sum of the simplices added into the column, smallest diameter
    // first (equal diameters by larger index first).
    ws.published.clear();
    for (DiameterEntry r = take_pivot(ws.reduction); r.index != -1; r = take_pivot(ws.reduction))
        ws.published.push_back(r);
    reduction.pivot_of[position] = pivot;
    reduction.heads[position].store(ws.published.empty() ? nullptr : ws.arena.store(ws.published),
                                    std::memory_order_release);
}

int64_t Ripser::finish_column(size_t position, DiameterEntry pivot, bool filled, Workspace& ws, Reduction& reduction) {
    // Returns -1 when the column is done, or the later column whose pivot it took.
    const int64_t self = static_cast<int64_t>(position);
    const DiameterEntry column(reduction.columns[position]);
    auto fill = [&] {
        if (filled) return;
        init_column_coboundary(column, ws, reduction.dim, nullptr, -1);
        filled = true;
    };
    // The stop questions come from the heaps, at every few thousand entries
    // pushed or taken; they also time the watch over the column's progress.
    for (;;) {
        if (ws.poll.asked() != ws.watched_at) {
            ws.watched_at = ws.poll.asked();
            reduction.watch(ws);
        }
        if (pivot.index == -1) {
            reduction.pivot_of[position] = pivot;  // essential
            return -1;
        }
        int64_t owner = reduction.pivots.owner(pivot.index);
        if (owner != -1 && owner < self) {
            fill();
            add_reduction_column(reduction, static_cast<size_t>(owner), ws);
            ++ws.added;
            pivot = current_pivot(ws.coboundary);
            continue;
        }
        if (owner == -1 && filled) {  // an emergent pivot is known to be in no apparent pair
            const DiameterEntry e = apparent_facet(pivot, reduction.dim + 1, ws);
            if (e.index != -1) {
                push_simplex_coboundary(e, reduction.dim, ws);
                ++ws.added;
                pivot = current_pivot(ws.coboundary);
                continue;
            }
        }
        // The pivot is free, or held by a later column: take it.
        publish_column(position, pivot, ws, reduction);
        if (owner == -1) {
            if (reduction.pivots.claim(pivot.index, self) == -1) return -1;
        } else if (reduction.pivots.transfer(pivot.index, owner, self)) {
            return owner;
        }
        // Another column took it first: resume with the added simplices and look again.
        for (const DiameterEntry& e : ws.published) ws.reduction.push(e);
    }
}

void Ripser::reduce_column(size_t position, Workspace& ws, Reduction& reduction) {
    ws.reduction.clear();
    ws.coboundary.clear();
    DiameterEntry pivot = init_column_coboundary(DiameterEntry(reduction.columns[position]), ws, reduction.dim,
                                                 &reduction, static_cast<int64_t>(position));
    bool filled = pivot.index == -1 || !ws.coboundary.empty();
    for (;;) {
        const int64_t displaced = finish_column(position, pivot, filled, ws, reduction);
        reduction.end_column(ws);
        if (displaced == -1) return;
        // The later column lost its pivot to this one: rebuild it from its own
        // simplex and its published additions, and reduce it further.
        position = static_cast<size_t>(displaced);
        ws.reduction.clear();
        ws.coboundary.clear();
        push_coboundary(DiameterEntry(reduction.columns[position]), reduction.dim, ws);
        const auto [begin, end] = reduction.added(position);
        for (const DiameterEntry* e = begin; e != end; ++e) push_simplex_coboundary(*e, reduction.dim, ws);
        pivot = current_pivot(ws.coboundary);
        filled = true;
    }
}

void Ripser::reduce_columns(const Run& run, Reduction& reduction) {
    const size_t count = reduction.columns.size();
    reduction.begin();
    run.for_blocks(
        count, kColumnBlock,
        [&](size_t worker, size_t begin, size_t end) {
            Workspace& ws = run.workspace(worker);
            for (size_t i = begin; i < end; ++i) {
                reduce_column(i, ws, reduction);
                reduction.column_finished(ws);
            }
        },
        false);
    for (auto& ws : *run.spaces) {
        reduction.report_finished(*ws);
        ws->arena.clear();
        // what a long column left in its worker's heaps goes back now
        ws->coboundary.clear();
        ws->reduction.clear();
    }
    // Bars in column order: decreasing birth, equal births by increasing index.
    auto& bars = barcodes_[static_cast<size_t>(reduction.dim)];
    for (size_t i = 0; i < count; ++i) {
        if (i % kPassChunk == 0) run.check_stop();
        const value_t birth = reduction.columns[i].diameter;
        const DiameterEntry& pivot = reduction.pivot_of[i];
        if (pivot.index == -1) bars.emplace_back(birth, std::numeric_limits<value_t>::infinity());
        else if (pivot.diameter > birth * static_cast<value_t>(ratio_)) bars.emplace_back(birth, pivot.diameter);
    }
}

void Ripser::compute() { compute(1, nullptr); }

void Ripser::compute(size_t workers, RipsObserver* observer) {
    std::vector<std::unique_ptr<Workspace>> spaces;
    Run run;
    run.workers = std::max<size_t>(workers, 1);
    run.observer = observer;
    run.spaces = &spaces;
    for (size_t w = 0; w < run.workers; ++w) {
        spaces.push_back(std::make_unique<Workspace>(*this, observer));
        // One worker holds one column at a time, as it always has; several
        // would each keep the largest column they met.
        spaces.back()->coboundary.set_compacting(run.workers > 1);
        spaces.back()->reduction.set_compacting(run.workers > 1);
    }
    Segments simplices;
    std::vector<DiameterIndex> columns;
    try {
        if (dense_wanted_ && dense_ == nullptr) make_dense(run);
        compute_dimension_zero(run, simplices, columns);
        for (index_t dim = 1; dim <= dim_max_; ++dim) {
            Reduction reduction(run, columns, dim);
            reduce_columns(run, reduction);
            if (dim < dim_max_) collect_columns(run, simplices, columns, reduction, dim + 1);
        }
    } catch (...) {
        // A stop can come while a long column holds gigabytes in its worker's
        // heaps. Giving them back takes time in proportion (half a second for
        // four), which the stop must not wait for: they go to a thread of
        // their own, with the lists of simplices and columns.
        try {
            detail::release_in_background(std::make_shared<std::tuple<decltype(spaces), Segments, decltype(columns)>>(
                std::move(spaces), std::move(simplices), std::move(columns)));
        } catch (const std::bad_alloc&) {
            // released here, then: the stop itself goes on
        }
        throw;
    }
}

}  // namespace mw::ph
