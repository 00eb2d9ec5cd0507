/*
 * Feeds one distance matrix to two independent computations of persistence bars and compares the
 * results. A Full matrix comes from euclidean or read_data; run_engine packs it, runs Ripser and
 * reads the bars back, while reference reduces a boundary matrix built from the same distances.
 * Both return one list of bars for each dimension from 0 to maxdim, in no agreed order, so
 * expect_same sorts them before matching.
 */
#pragma once

// The Rips engine's test helpers: distance matrices, the engine on one or on
// several workers, and a plain column reduction to compare it with.

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <limits>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "mlark/executor/executor.hpp"
#include "mlark/persistence/ripser/ripser.hpp"

namespace rips_test {

using mw::ph::index_t;
using mw::ph::PackedLowerDistanceMatrix;
using mw::ph::Ripser;
using Bars = std::vector<std::pair<double, double>>;
constexpr double kInf = std::numeric_limits<double>::infinity();

// Row-major square matrix: d must hold n * n entries. n == 0 is what read_data returns when the
// file can't be opened.
struct Full {
    std::vector<double> d;
    index_t n;
    double operator()(index_t i, index_t j) const { return d[static_cast<size_t>(i * n + j)]; }
    double distance(index_t i, index_t j) const { return (*this)(i, j); }
};

// Every point needs the same number of coordinates, since the inner loop takes its count from row
// i and indexes row j with it.
inline Full euclidean(const std::vector<std::vector<double>>& pts) {
    Full f{{}, static_cast<index_t>(pts.size())};
    f.d.resize(pts.size() * pts.size());
    for (size_t i = 0; i < pts.size(); ++i)
        for (size_t j = 0; j < pts.size(); ++j) {
            double s = 0;
            for (size_t c = 0; c < pts[i].size(); ++c) s += (pts[i][c] - pts[j][c]) * (pts[i][c] - pts[j][c]);
            f.d[i * pts.size() + j] = std::sqrt(s);
        }
    return f;
}

// Takes each point's distance to its farthest point and returns the smallest. For points 0, 1 and
// 3 on a line the row maxima are 3, 2 and 3, so the result is 2. From that threshold on, one point
// is joined to all others and the complex is a cone. An empty matrix gives infinity.
inline double enclosing_radius(const Full& f) {
    double t = kInf;
    for (index_t i = 0; i < f.n; ++i) {
        double r = -kInf;
        for (index_t j = 0; j < f.n; ++j) r = std::max(r, f(i, j));
        t = std::min(t, r);
    }
    return t;
}

// Runs compute on `workers` workers of a job of the default pool (1: on the
// calling thread).
inline void compute_on(Ripser& r, size_t workers, mw::ph::RipsObserver* observer = nullptr) {
    if (workers <= 1) {
        r.compute(1, observer);
        return;
    }
    mw::default_executor().submit([&] { r.compute(workers, observer); }).get();
}

inline std::vector<Bars> bars_of(const Ripser& r, index_t maxdim) {
    std::vector<Bars> out;
    for (index_t d = 0; d <= maxdim; ++d) {
        Bars b;
        for (auto& p : r.barcode(d)) b.emplace_back(p.birth, p.death);
        out.push_back(b);
    }
    return out;
}

// dense_limit 0 keeps the engine on its packed distances only
inline std::vector<Bars> run_engine(const Full& f, index_t maxdim, double threshold,
                                    index_t dense_limit = mw::ph::kDenseDistanceLimit, size_t workers = 1) {
    Ripser r(PackedLowerDistanceMatrix(f, f.n), maxdim, threshold, 1.0f, 2, dense_limit);
    compute_on(r, workers);
    return bars_of(r, maxdim);
}

// The worker counts every comparison runs at.
inline const std::vector<size_t> kWorkerCounts{1, 2, 8};

// Plain homology column reduction over all simplices up to maxdim + 1 with
// diameter within the threshold: small and slow, but obviously right.
inline std::vector<Bars> reference(const Full& f, index_t maxdim, double threshold) {
    struct Simplex {
        std::vector<index_t> v;
        double diam;
    };
    std::vector<Simplex> all;
    std::vector<index_t> cur;
    // Extends cur only with vertices above its last one, so each vertex set is visited once and
    // stored in ascending order.
    auto rec = [&](auto&& self, index_t start) -> void {
        if (!cur.empty()) {
            double diam = 0;
            for (size_t a = 0; a < cur.size(); ++a)
                for (size_t b = 0; b < a; ++b) diam = std::max(diam, f(cur[a], cur[b]));
            if (!(diam <= threshold)) return;  // no coface can be within either
            all.push_back({cur, diam});
        }
        // maxdim + 2 vertices make a simplex of dimension maxdim + 1, the highest needed to close
        // bars of dimension maxdim.
        if (static_cast<index_t>(cur.size()) == maxdim + 2) return;
        for (index_t x = start; x < f.n; ++x) {
            cur.push_back(x);
            self(self, x + 1);
            cur.pop_back();
        }
    };
    rec(rec, 0);
    // Every face must come before its cofaces. A face never has the larger diameter, and on a tie
    // the smaller vertex count goes first: three points at mutual distance 1 give the vertices
    // positions 0 to 2, the edges 3 to 5 and the triangle 6.
    std::stable_sort(all.begin(), all.end(), [](const Simplex& a, const Simplex& b) {
        return a.diam < b.diam || (a.diam == b.diam && a.v.size() < b.v.size());
    });
    std::map<std::vector<index_t>, size_t> pos;
    for (size_t i = 0; i < all.size(); ++i) pos[all[i].v] = i;
    std::vector<std::vector<size_t>> cols(all.size());
    std::map<size_t, size_t> low_to_col;
    std::vector<bool> paired(all.size(), false);
    std::vector<Bars> out(static_cast<size_t>(maxdim) + 1);
    for (size_t j = 0; j < all.size(); ++j) {
        std::vector<size_t> col;
        if (all[j].v.size() > 1)
            for (size_t k = 0; k < all[j].v.size(); ++k) {
                auto face = all[j].v;
                face.erase(face.begin() + static_cast<long>(k));
                // The lookup can't miss: a face of a kept simplex has no larger diameter, so it
                // was kept too, and erasing a vertex leaves the key ascending.
                col.push_back(pos.at(face));
            }
        std::sort(col.begin(), col.end());
        // Adds earlier columns mod 2 until the largest entry is unclaimed or nothing is left. Both
        // columns are sorted and share their last entry, which cancels, so the largest entry falls
        // at each turn and the loop ends. With three equal edges, column [1, 2] plus [0, 2] gives
        // [0, 1], and adding [0, 1] empties it: that edge closes a loop.
        while (!col.empty()) {
            auto it = low_to_col.find(col.back());
            if (it == low_to_col.end()) break;
            std::vector<size_t> sum;
            std::set_symmetric_difference(col.begin(), col.end(), cols[it->second].begin(), cols[it->second].end(),
                                          std::back_inserter(sum));
            col.swap(sum);
        }
        if (!col.empty()) {
            low_to_col[col.back()] = j;
            // Simplex col.back() opens the bar and j closes it. Both are marked even when their
            // diameters agree and no bar is recorded; otherwise the loop below would report the
            // opener as infinite.
            paired[col.back()] = paired[j] = true;
            const size_t dim = all[col.back()].v.size() - 1;
            if (all[j].diam > all[col.back()].diam) out[dim].emplace_back(all[col.back()].diam, all[j].diam);
        }
        cols[j] = col;
    }
    // What is left unpaired opens a bar that nothing closes. Simplices of dimension maxdim + 1 are
    // passed over, as their cofaces were not enumerated.
    for (size_t j = 0; j < all.size(); ++j)
        if (!paired[j] && static_cast<index_t>(all[j].v.size()) - 1 <= maxdim)
            out[all[j].v.size() - 1].emplace_back(all[j].diam, kInf);
    // the engine leaves the one infinite bar of dimension 0 to its caller
    auto& b0 = out[0];
    // Dimension 0 bars are all born at 0, so it doesn't matter which infinite one goes; further
    // components keep theirs.
    auto inf0 = std::find_if(b0.begin(), b0.end(), [](auto& p) { return p.second == kInf; });
    if (inf0 != b0.end()) b0.erase(inf0);
    return out;
}

inline Bars sorted(Bars b) {
    std::sort(b.begin(), b.end());
    return b;
}

// A failed ASSERT returns from this helper only, so the calling test carries on.
inline void expect_same(const std::vector<Bars>& a, const std::vector<Bars>& b, const std::string& what) {
    ASSERT_EQ(a.size(), b.size()) << what;
    for (size_t d = 0; d < a.size(); ++d) {
        Bars x = sorted(a[d]), y = sorted(b[d]);
        ASSERT_EQ(x.size(), y.size()) << what << " dim " << d;
        for (size_t i = 0; i < x.size(); ++i) {
            EXPECT_DOUBLE_EQ(x[i].first, y[i].first) << what << " dim " << d << " bar " << i;
            EXPECT_DOUBLE_EQ(x[i].second, y[i].second) << what << " dim " << d << " bar " << i;
        }
    }
}

// The reference inputs live in shared/data/rips beside the repository.
inline std::string data_dir() {
    if (const char* d = std::getenv("MW_RIPS_DATA")) return d;
    // From tests/cpp/persistence, three steps up reach the repository and the fourth the folder
    // that holds it.
    const std::filesystem::path here = std::filesystem::path(__FILE__).parent_path();
    return (here / ".." / ".." / ".." / ".." / "shared" / "data" / "rips").string();
}

// Why a test that needs a reference input is skipped when it is absent.
inline std::string missing_input(const std::string& name) {
    return "reference input " + data_dir() + "/" + name +
           " not found: the Rips reference inputs live in shared/data/rips beside the repository (set MW_RIPS_DATA "
           "to use another folder)";
}

// Reads a full distance matrix (rows of comma-separated values) or a lower
// triangle (comma- or line-separated) or points (tab- or space-separated rows).
inline Full read_data(const std::string& name) {
    std::ifstream in(data_dir() + "/" + name);
    Full f{{}, 0};
    if (!in) return f;
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // Tested before .csv, so a name that contains both is read as a triangle.
    if (name.find(".lower_distance_matrix") != std::string::npos) {
        std::vector<double> v;
        std::string cell;
        // Line ends become commas, so one split serves both layouts; the blank cells this leaves
        // are skipped below.
        for (char& c : text)
            if (c == '\n') c = ',';
        std::stringstream ss(text);
        while (std::getline(ss, cell, ','))
            if (cell.find_first_not_of(" \t\r") != std::string::npos) v.push_back(std::stod(cell));
        // Finds n from the n * (n - 1) / 2 entries below the diagonal: 6 values give n = 4. The
        // count has to fit exactly, as the fill reads v unchecked.
        index_t n = 1;
        while (n * (n - 1) / 2 < static_cast<index_t>(v.size())) ++n;
        f.n = n;
        f.d.assign(static_cast<size_t>(n * n), 0);
        size_t k = 0;
        for (index_t i = 1; i < n; ++i)
            for (index_t j = 0; j < i; ++j)
                f.d[static_cast<size_t>(i * n + j)] = f.d[static_cast<size_t>(j * n + i)] = v[k++];
        return f;
    }
    std::stringstream lines(text);
    std::string line;
    if (name.find(".csv") != std::string::npos) {
        while (std::getline(lines, line)) {
            if (line.empty()) continue;
            std::stringstream ss(line);
            std::string cell;
            while (std::getline(ss, cell, ',')) f.d.push_back(std::stod(cell));
            // n counts rows, so each row must hold as many values as there are rows.
            ++f.n;
        }
        return f;
    }
    std::vector<std::vector<double>> pts;
    while (std::getline(lines, line)) {
        std::stringstream ss(line);
        std::vector<double> row;
        double x;
        while (ss >> x) row.push_back(x);
        if (!row.empty()) pts.push_back(row);
    }
    return euclidean(pts);
}

}  // namespace rips_test
