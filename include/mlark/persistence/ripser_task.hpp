#pragma once

// Vietoris-Rips barcodes of every element of a tensor of distance matrices or
// point clouds, one engine per element on the CPU pool.
//
// The task keeps tensor values sharing storage with the caller's input and with
// the output it installs, so neither can be freed under a running worker. The
// caller's output object itself is replaced only by run_async, on the starting
// thread.

#include <cmath>
#include <cstdint>
#include <future>
#include <limits>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "mlark/executor/task.hpp"
#include "mlark/pcf/distance_matrix.hpp"
#include "mlark/pcf/serial_content.hpp"
#include "mlark/persistence/task_output.hpp"
#include "mlark/persistence/barcode.hpp"
#include "mlark/persistence/ripser/ripser.hpp"
#include "mlark/tensor/parallel_walk.hpp"
#include "mlark/tensor/tensor.hpp"

namespace mw::ph {

// The largest dimension a Rips task accepts. No bar can exist above it: a bar
// of dimension d needs at least d + 2 points, and once 67 points meet a
// dimension of 31 or more the signed 64-bit simplex indices overflow
// (C(67, 33) > 2^63 - 1), while 66 points reach dimension 64 at most. A larger
// request is a mistake, and refusing it up front also keeps a typo from
// asking for an output axis of billions of barcodes.
inline constexpr uint64_t kMaxRipsDimension = 64;

inline void check_rips_maxdim(uint64_t maxdim) {
  if (maxdim > kMaxRipsDimension)
    throw std::invalid_argument("maxdim must be at most " + std::to_string(kMaxRipsDimension) + " (got " +
                                std::to_string(maxdim) + ")");
}

// Euclidean metric of m points with k coordinates each, held row after row.
class EuclideanPointCloud {
 public:
  EuclideanPointCloud(std::vector<double> coordinates, size_t m, size_t k)
      : coords_(std::move(coordinates)), m_(m), k_(k) {}
  size_t size() const { return m_; }
  double distance(size_t i, size_t j) const {
    const double* a = coords_.data() + i * k_;
    const double* b = coords_.data() + j * k_;
    double s = 0.0;
    for (size_t c = 0; c < k_; ++c) {
      const double d = a[c] - b[c];
      s += d * d;
    }
    return std::sqrt(s);
  }

 private:
  std::vector<double> coords_;
  size_t m_;
  size_t k_;
};

namespace detail {

// The enclosing radius: beyond it the Rips complex is a cone, so cutting the
// filtration there loses no bar. NaN distances are ignored.
inline value_t enclosing_radius(const PackedLowerDistanceMatrix& dist) {
  const index_t n = dist.size();
  std::vector<value_t> radius(static_cast<size_t>(n), -std::numeric_limits<value_t>::infinity());
  for (index_t i = 0; i < n; ++i) {
    value_t& ri = radius[static_cast<size_t>(i)];
    ri = std::max(ri, value_t(0));
    const value_t* row = dist.row(i);
    for (index_t j = 0; j < i; ++j) {
      const value_t d = row[j];
      ri = std::max(ri, d);
      radius[static_cast<size_t>(j)] = std::max(radius[static_cast<size_t>(j)], d);
    }
  }
  value_t threshold = std::numeric_limits<value_t>::infinity();
  for (value_t r : radius) threshold = std::min(threshold, r);
  return threshold;
}

}  // namespace detail

// Barcodes of dimensions 0 .. maxdim of one finite metric space, written at
// `index` with its last entry set to each dimension.
template <class T>
void run_ripser(PackedLowerDistanceMatrix dist, Tensor<Barcode<T>>& output, uint64_t maxdim,
                std::vector<size_t>& index, bool reduced) {
  const index_t n = dist.size();
  const size_t last = index.size() - 1;
  if (n <= 1) {
    if (n == 1 && !reduced) {
      index[last] = 0;
      output(index) = Barcode<T>(std::vector<PersistencePair<T>>{PersistencePair<T>(T(0))});
    }
    return;
  }
  const value_t threshold = detail::enclosing_radius(dist);
  Ripser engine(std::move(dist), static_cast<index_t>(maxdim), threshold, 1.0f, 2);
  engine.compute();
  // dimensions above the engine's are already empty in the output
  const uint64_t top = std::min<uint64_t>(maxdim, static_cast<uint64_t>(std::max<index_t>(engine.dim_max(), 0)));
  for (uint64_t d = 0; d <= top; ++d) {
    const auto& src = engine.barcode(static_cast<index_t>(d));
    std::vector<PersistencePair<T>> bars;
    bars.reserve(src.size() + 1);
    if (d == 0 && !reduced) bars.emplace_back(T(0), std::numeric_limits<T>::infinity());
    for (const auto& p : src) bars.emplace_back(static_cast<T>(p.birth), static_cast<T>(p.death));
    index[last] = static_cast<size_t>(d);
    output(index) = Barcode<T>(std::move(bars));
  }
}

template <class T>
void compute_item_barcodes(const DistanceMatrix<T>& element, Tensor<Barcode<T>>& output, uint64_t maxdim,
                           std::vector<size_t>& index, bool reduced) {
  const DistanceMatrix<T> matrix = element;  // keeps the entries alive while they are read
  const size_t n = matrix.size();
  if (n == 0) return;
  // The condensed layout of a distance matrix is the engine's packed layout.
  std::vector<value_t> packed(n * (n - 1) / 2);
  const T* src = matrix.data();
  for (size_t k = 0; k < packed.size(); ++k) packed[k] = static_cast<value_t>(src[k]);
  run_ripser<T>(PackedLowerDistanceMatrix(std::move(packed), static_cast<index_t>(n)), output, maxdim, index,
                reduced);
}

template <class T>
void compute_item_barcodes(const Tensor<T>& element, Tensor<Barcode<T>>& output, uint64_t maxdim,
                           std::vector<size_t>& index, bool reduced) {
  const Tensor<T> cloud = element;  // keeps the coordinates alive while they are read
  const auto& shape = cloud.shape();
  if (shape.empty()) return;
  for (size_t e : shape)
    if (e == 0) return;
  if (shape.size() != 2) {
    const std::vector<size_t> at(index.begin(), index.end() - 1);
    throw std::runtime_error("Point cloud at index " + index_to_string(at) + " has unexpected shape " +
                             shape_to_string(shape) + " (should be (m, n))");
  }
  const size_t m = shape[0];
  const size_t k = shape[1];
  std::vector<double> coords(m * k);
  const T* base = cloud.data();
  const int64_t s0 = static_cast<int64_t>(cloud.strides()[0]);
  const int64_t s1 = static_cast<int64_t>(cloud.strides()[1]);
  for (size_t i = 0; i < m; ++i)
    for (size_t c = 0; c < k; ++c)
      coords[i * k + c] = static_cast<double>(base[static_cast<int64_t>(i) * s0 + static_cast<int64_t>(c) * s1]);
  const EuclideanPointCloud metric(std::move(coords), m, k);
  run_ripser<T>(PackedLowerDistanceMatrix(metric, static_cast<index_t>(m)), output, maxdim, index, reduced);
}

template <class In, class T>
class RipserTaskImpl : public StoppableTask<void> {
 public:
  RipserTaskImpl(const Tensor<In>& input, Tensor<Barcode<T>>& output, uint64_t maxdim, bool reduced)
      : input_(input), output_(output), maxdim_(maxdim), reduced_(reduced) {}

 protected:
  std::future<void> run_async(Executor& executor) override {
    check_rips_maxdim(maxdim_);
    std::vector<size_t> shape = input_.shape();
    shape.push_back(static_cast<size_t>(maxdim_) + 1);
    Tensor<Barcode<T>> result(shape, Barcode<T>());
    // A 0-d input still holds one element, and the walk visits it.
    begin_work_step(input_.numel(), "Computing persistence", "pointcloud");
    output_.install(std::move(result));
    return mw::detail::parallel_walk_async(
        input_,
        [this](const std::vector<size_t>& idx) {
          if (stop_requested()) return;
          thread_local std::vector<size_t> out_index;
          out_index.assign(idx.begin(), idx.end());
          out_index.push_back(0);
          compute_item_barcodes<T>(input_(idx), output_.tensor(), maxdim_, out_index, reduced_);
          add_work_completed(1);
        },
        executor);
  }

 private:
  Tensor<In> input_;
  TaskOutput<Barcode<T>> output_;
  uint64_t maxdim_;
  bool reduced_;
};

}  // namespace mw::ph
