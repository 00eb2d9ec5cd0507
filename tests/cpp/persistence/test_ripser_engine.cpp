#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <limits>
#include <map>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "mlark/persistence/ripser/ripser.hpp"

using mw::ph::index_t;
using mw::ph::PackedLowerDistanceMatrix;
using mw::ph::Ripser;

namespace {

using Bars = std::vector<std::pair<double, double>>;
constexpr double kInf = std::numeric_limits<double>::infinity();

struct Full {
  std::vector<double> d;
  index_t n;
  double operator()(index_t i, index_t j) const { return d[static_cast<size_t>(i * n + j)]; }
  double distance(index_t i, index_t j) const { return (*this)(i, j); }
};

Full euclidean(const std::vector<std::vector<double>>& pts) {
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

double enclosing_radius(const Full& f) {
  double t = kInf;
  for (index_t i = 0; i < f.n; ++i) {
    double r = -kInf;
    for (index_t j = 0; j < f.n; ++j) r = std::max(r, f(i, j));
    t = std::min(t, r);
  }
  return t;
}

// dense_limit 0 keeps the engine on its packed distances only
std::vector<Bars> run_engine(const Full& f, index_t maxdim, double threshold,
                             index_t dense_limit = mw::ph::kDenseDistanceLimit) {
  Ripser r(PackedLowerDistanceMatrix(f, f.n), maxdim, threshold, 1.0f, 2, dense_limit);
  r.compute();
  std::vector<Bars> out;
  for (index_t d = 0; d <= maxdim; ++d) {
    Bars b;
    for (auto& p : r.barcode(d)) b.emplace_back(p.birth, p.death);
    out.push_back(b);
  }
  return out;
}

// Plain homology column reduction over all simplices up to maxdim + 1 with
// diameter within the threshold: small and slow, but obviously right.
std::vector<Bars> reference(const Full& f, index_t maxdim, double threshold) {
  struct Simplex {
    std::vector<index_t> v;
    double diam;
  };
  std::vector<Simplex> all;
  std::vector<index_t> cur;
  auto rec = [&](auto&& self, index_t start) -> void {
    if (!cur.empty()) {
      double diam = 0;
      for (size_t a = 0; a < cur.size(); ++a)
        for (size_t b = 0; b < a; ++b) diam = std::max(diam, f(cur[a], cur[b]));
      if (!(diam <= threshold)) return;  // no coface can be within either
      all.push_back({cur, diam});
    }
    if (static_cast<index_t>(cur.size()) == maxdim + 2) return;
    for (index_t x = start; x < f.n; ++x) {
      cur.push_back(x);
      self(self, x + 1);
      cur.pop_back();
    }
  };
  rec(rec, 0);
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
        col.push_back(pos.at(face));
      }
    std::sort(col.begin(), col.end());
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
      paired[col.back()] = paired[j] = true;
      const size_t dim = all[col.back()].v.size() - 1;
      if (all[j].diam > all[col.back()].diam) out[dim].emplace_back(all[col.back()].diam, all[j].diam);
    }
    cols[j] = col;
  }
  for (size_t j = 0; j < all.size(); ++j)
    if (!paired[j] && static_cast<index_t>(all[j].v.size()) - 1 <= maxdim)
      out[all[j].v.size() - 1].emplace_back(all[j].diam, kInf);
  // the engine leaves the one infinite bar of dimension 0 to its caller
  auto& b0 = out[0];
  auto inf0 = std::find_if(b0.begin(), b0.end(), [](auto& p) { return p.second == kInf; });
  if (inf0 != b0.end()) b0.erase(inf0);
  return out;
}

Bars sorted(Bars b) {
  std::sort(b.begin(), b.end());
  return b;
}

void expect_same(const std::vector<Bars>& a, const std::vector<Bars>& b, const std::string& what) {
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

}  // namespace

TEST(RipserEngine, SquareHasOneLoop) {
  const double s = std::sqrt(2.0);
  Full f{{0, 1, s, 1, 1, 0, 1, s, s, 1, 0, 1, 1, s, 1, 0}, 4};
  auto bars = run_engine(f, 2, enclosing_radius(f));
  EXPECT_EQ(bars[0], (Bars{{0, 1}, {0, 1}, {0, 1}}));
  EXPECT_EQ(bars[1], (Bars{{1, s}}));
  EXPECT_TRUE(bars[2].empty());
}

TEST(RipserEngine, MatchesColumnReductionOnRandomClouds) {
  std::mt19937_64 rng(12345);
  for (int trial = 0; trial < 40; ++trial) {
    const size_t n = 5 + trial % 9;
    const size_t dims = 1 + trial % 3;
    const index_t maxdim = trial % 3 == 0 ? 2 : 1;
    std::uniform_real_distribution<double> u(0, 1);
    std::vector<std::vector<double>> pts(n, std::vector<double>(dims));
    for (auto& p : pts)
      for (auto& c : p) c = u(rng);
    Full f = euclidean(pts);
    const double t = enclosing_radius(f);
    const auto ref = reference(f, maxdim, t);
    expect_same(run_engine(f, maxdim, t), ref, "trial " + std::to_string(trial));
    expect_same(run_engine(f, maxdim, t, 0), ref, "packed trial " + std::to_string(trial));
  }
}

TEST(RipserEngine, MatchesColumnReductionWithManyTies) {
  // integer distances make equal diameters common, which exercises the
  // apparent and emergent pair shortcuts
  std::mt19937_64 rng(7);
  for (int trial = 0; trial < 30; ++trial) {
    const index_t n = 6 + trial % 5;
    Full f{std::vector<double>(static_cast<size_t>(n * n), 0), n};
    std::uniform_int_distribution<int> u(1, 4);
    for (index_t i = 0; i < n; ++i)
      for (index_t j = 0; j < i; ++j) f.d[static_cast<size_t>(i * n + j)] = f.d[static_cast<size_t>(j * n + i)] = u(rng);
    const double t = enclosing_radius(f);
    const auto ref = reference(f, 3, t);
    expect_same(run_engine(f, 3, t), ref, "trial " + std::to_string(trial));
    expect_same(run_engine(f, 3, t, 0), ref, "packed trial " + std::to_string(trial));
    // without threshold cut the answers still agree
    expect_same(run_engine(f, 2, kInf), reference(f, 2, kInf), "inf trial " + std::to_string(trial));
  }
}

TEST(RipserEngine, EqualDistancesGiveOnlyMerges) {
  const index_t n = 7;
  Full f{std::vector<double>(n * n, 2.5), n};
  for (index_t i = 0; i < n; ++i) f.d[static_cast<size_t>(i * n + i)] = 0;
  auto bars = run_engine(f, 3, enclosing_radius(f));
  EXPECT_EQ(bars[0], Bars(n - 1, {0, 2.5}));
  for (int d = 1; d <= 3; ++d) EXPECT_TRUE(bars[static_cast<size_t>(d)].empty());
}

TEST(RipserEngine, TwoPointsAndDimensionsAboveNMinusTwo) {
  Full f{{0, 3, 3, 0}, 2};
  Ripser r(PackedLowerDistanceMatrix(f, 2), 5, kInf, 1.0f, 2);
  EXPECT_EQ(r.dim_max(), 0);
  r.compute();
  ASSERT_EQ(r.barcode(0).size(), 1u);
  EXPECT_EQ(r.barcode(0)[0].death, 3);
  for (int d = 1; d <= 5; ++d) EXPECT_TRUE(r.barcode(d).empty());
  Full z{{0, 0, 0, 0}, 2};
  Ripser rz(PackedLowerDistanceMatrix(z, 2), 1, kInf, 1.0f, 2);
  rz.compute();
  EXPECT_TRUE(rz.barcode(0).empty());
}

TEST(RipserEngine, NegativeAndNanEntries) {
  // 3 points: d(1,0) = -1, d(2,0) = NaN, d(2,1) = 2
  const double nan = std::numeric_limits<double>::quiet_NaN();
  Full f{{0, -1, nan, -1, 0, 2, nan, 2, 0}, 3};
  for (index_t dense_limit : {index_t{0}, mw::ph::kDenseDistanceLimit}) {
    auto bars = run_engine(f, 1, kInf, dense_limit);
    EXPECT_EQ(bars[0], (Bars{{0, -1}, {0, 2}}));
    EXPECT_TRUE(bars[1].empty());
  }
}

TEST(RipserEngine, CodingRoundTrip) {
  Full f{std::vector<double>(100, 1.0), 10};
  Ripser r(PackedLowerDistanceMatrix(f, 10), 3, kInf, 1.0f, 2);
  // every 3-subset of 10 vertices decodes to its combinatorial index
  index_t expected = 0;
  std::vector<std::vector<index_t>> all;
  for (index_t a = 0; a < 10; ++a)
    for (index_t b = 0; b < a; ++b)
      for (index_t c = 0; c < b; ++c) all.push_back({a, b, c});
  std::sort(all.begin(), all.end(), [](auto& x, auto& y) {
    return std::lexicographical_compare(x.begin(), x.end(), y.begin(), y.end());
  });
  for (auto& v : all) {
    const index_t idx = r.binomial(v[0], 3) + r.binomial(v[1], 2) + r.binomial(v[2], 1);
    EXPECT_EQ(idx, expected++);
    index_t out[3];
    r.simplex_vertices(idx, 2, 10, out);
    EXPECT_EQ(out[0], v[0]);
    EXPECT_EQ(out[1], v[1]);
    EXPECT_EQ(out[2], v[2]);
  }
}

TEST(RipserEngine, BinomialOverflowBoundaries) {
  // (requested dimension, first point count whose table overflows); the table
  // has rows up to requested + 2
  struct Case {
    index_t request;
    index_t bad_n;
  };
  for (Case c : {Case{10, 207}, Case{4, 4338}, Case{2, 121978}}) {
    EXPECT_NO_THROW(mw::ph::BinomialTable(c.bad_n - 1, c.request + 2)) << c.request;
    EXPECT_THROW(mw::ph::BinomialTable(c.bad_n, c.request + 2), std::overflow_error) << c.request;
  }
  // through the engine, which clamps the dimension to n - 2 first
  auto build = [](index_t n, index_t request) {
    PackedLowerDistanceMatrix m(std::vector<double>(static_cast<size_t>(n * (n - 1) / 2), 1.0), n);
    Ripser r(std::move(m), request, 1.0, 1.0f, 2);
  };
  EXPECT_NO_THROW(build(206, 10));
  // clamped to 398, which still overflows: the error comes after a few
  // columns, before the rest of the 400 x 401 table is claimed
  EXPECT_THROW(build(400, 1000000), std::overflow_error);
  EXPECT_NO_THROW(build(30, 1000000));
  try {
    PackedLowerDistanceMatrix m(std::vector<double>(207 * 206 / 2, 1.0), 207);
    Ripser r(std::move(m), 10, 1.0, 1.0f, 2);
    FAIL();
  } catch (const std::overflow_error& e) {
    // C(207, 12), which wraps a signed 64-bit sum but fits an unsigned one
    EXPECT_STREQ(e.what(),
                 "simplex index 9336812873630705295 in filtration is larger than maximum index 36028797018963967");
  }
}

namespace {
// The reference inputs live in shared/data/rips beside the repository.
std::string data_dir() {
  if (const char* d = std::getenv("MW_RIPS_DATA")) return d;
  const std::filesystem::path here = std::filesystem::path(__FILE__).parent_path();
  return (here / ".." / ".." / ".." / ".." / "shared" / "data" / "rips").string();
}
}  // namespace

TEST(RipserEngine, ProjectivePlaneHasOneClassInDimensionsOneAndTwo) {
  std::ifstream in(data_dir() + "/projective_plane.csv");
  if (!in) GTEST_SKIP() << "data not available";
  std::vector<double> d;
  std::string line;
  index_t n = 0;
  while (std::getline(in, line)) {
    if (line.empty()) continue;
    std::stringstream ss(line);
    std::string cell;
    while (std::getline(ss, cell, ',')) d.push_back(std::stod(cell));
    ++n;
  }
  Full f{d, n};
  auto bars = run_engine(f, 2, enclosing_radius(f));
  expect_same(bars, reference(f, 2, enclosing_radius(f)), "projective plane");
  ASSERT_EQ(bars[1].size(), 1u);
  ASSERT_EQ(bars[2].size(), 1u);
}
