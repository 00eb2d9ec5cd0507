#pragma once

// Homogeneous Poisson point process in an axis-aligned box, one independent
// sample per element of a tensor of point clouds, filled on the CPU pool.
//
// Each element draws only from its own engine (the generator's block base plus
// its row-major position), so the samples do not depend on the worker count or
// on scheduling. The workers build the clouds into a tensor that the job owns;
// the caller's tensor is written afterwards, on the calling thread, so nothing
// the caller does while it waits can touch memory a worker writes.

#include <atomic>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <future>
#include <limits>
#include <memory>
#include <optional>
#include <random>
#include <stdexcept>
#include <utility>
#include <vector>

#include "mlark/executor/executor.hpp"
#include "mlark/random/generator.hpp"
#include "mlark/tensor/parallel_walk.hpp"
#include "mlark/tensor/tensor.hpp"
#include "mlark/tensor/walk.hpp"

namespace mw::pp {

namespace detail {

inline bool finite(double x) { return std::isfinite(x); }

// Checks the arguments in their fixed order and returns rate * volume.
template <class T>
T poisson_mean(size_t dim, T rate, const std::vector<T>& lo, const std::vector<T>& hi) {
    if (lo.size() != dim || hi.size() != dim) throw std::invalid_argument("lo and hi must have length equal to dim");
    if (!finite(static_cast<double>(rate)) || rate < T(0)) {
        throw std::invalid_argument("rate must be finite and non-negative");
    }
    for (size_t i = 0; i < dim; ++i) {
        if (!finite(static_cast<double>(lo[i])) || !finite(static_cast<double>(hi[i]))) {
            throw std::invalid_argument("lo and hi must be finite in every dimension");
        }
        if (lo[i] > hi[i]) throw std::invalid_argument("lo must be <= hi in every dimension");
    }
    T volume = T(1);
    for (size_t j = 0; j < dim; ++j) volume = volume * (hi[j] - lo[j]);
    const T mean = rate * volume;
    if (!finite(static_cast<double>(mean))) {
        throw std::invalid_argument("rate * volume is not finite (the sampling region is too large)");
    }
    // A finite mean can still ask for clouds no memory holds, or for counts the
    // count type cannot represent (the standard Poisson sampler then rejects
    // every draw and never returns). Refuse means whose typical cloud would need
    // more than half the addressable bytes; larger draws are still caught per
    // element before their cloud is allocated.
    const double bytes_per_point = static_cast<double>(sizeof(T)) * static_cast<double>(dim == 0 ? 1 : dim);
    const double max_mean = static_cast<double>(std::numeric_limits<std::ptrdiff_t>::max()) / 2.0 / bytes_per_point;
    if (static_cast<double>(mean) > max_mean) {
        throw std::invalid_argument("rate * volume is too large (the sampling region is too large)");
    }
    return mean;
}

// What every element reads, shared read-only by the workers for the whole fill.
template <class T>
struct PoissonJob {
    PoissonJob(size_t dim, T mean, std::vector<T> lo, std::vector<T> hi, const std::vector<size_t>& shape)
        : dim(dim),
          has_points(mean > T(0)),
          count_dist(has_points ? static_cast<double>(mean) : 1.0),
          lo(std::move(lo)),
          hi(std::move(hi)),
          steps(Tensor<Tensor<T>>::row_major_strides(shape)) {}

    // The row-major position of a multi-index of the output.
    size_t position(const std::vector<size_t>& idx) const {
        size_t k = 0;
        for (size_t d = 0; d < idx.size(); ++d) k += idx[d] * static_cast<size_t>(steps[d]);
        return k;
    }

    size_t dim;
    // A mean of 0 (or -0) draws nothing: the standard distribution needs a positive mean.
    bool has_points;
    // Copied per element: a copy is a fresh distribution (no cached normal variate)
    // without recomputing its set-up from the mean.
    std::poisson_distribution<uint64_t> count_dist;
    std::vector<T> lo;
    std::vector<T> hi;
    std::vector<int64_t> steps;
    std::atomic<bool> stop{false};

    // One sample: the count, then the points one after another, each coordinate
    // in axis order from a fresh uniform distribution.
    template <class Engine>
    Tensor<T> sample(Engine& engine) const {
        uint64_t n = 0;
        if (has_points) {
            std::poisson_distribution<uint64_t> dist = count_dist;
            n = dist(engine);
        }
        std::vector<size_t> shape{static_cast<size_t>(n), dim};
        const size_t count = mw::detail::checked_numel(shape, sizeof(T));
        std::shared_ptr<T[]> storage = std::make_shared_for_overwrite<T[]>(count);
        T* p = storage.get();
        for (size_t i = 0; i < count; i += dim) {
            for (size_t j = 0; j < dim; ++j) {
                std::uniform_real_distribution<T> coord_dist(lo[j], hi[j]);
                p[i + j] = coord_dist(engine);
            }
        }
        std::vector<int64_t> strides = Tensor<T>::row_major_strides(shape);
        return Tensor<T>(std::move(storage), std::move(shape), std::move(strides), 0, ViewType::Strided, true);
    }
};

}  // namespace detail

// Replaces every element of out by an independent sample: a count drawn from the
// Poisson law with mean rate * volume, then that many points uniform in the box
// [lo, hi]. Invalid arguments throw std::invalid_argument before the generator or
// out is touched. An exception from an element (or from wait) leaves out as it
// was; the generator's block has been taken by then.
template <class T, class Engine, class Wait = mw::detail::BlockingWait>
void sample_poisson(Tensor<Tensor<T>>& out, size_t dim, T rate, const std::vector<T>& lo, const std::vector<T>& hi,
                    RandomGenerator<Engine>& generator, Executor& executor, Wait wait = {}) {
    const T mean = detail::poisson_mean(dim, rate, lo, hi);
    Tensor<Tensor<T>> target = out;
    auto job = std::make_shared<detail::PoissonJob<T>>(dim, mean, lo, hi, target.shape());
    // One slot per element in row-major order, empty until its worker fills it.
    auto results = std::make_shared<std::optional<Tensor<T>>[]>(target.numel());
    const mw::detail::BlockingRun run(job->stop);
    std::future<void> done = mw::detail::parallel_walk_async(
        target, generator,
        [results, job](const std::vector<size_t>& idx, Engine& engine) {
            if (job->stop.load(std::memory_order_relaxed)) return;
            results[job->position(idx)].emplace(job->sample(engine));
        },
        executor);
    wait(done, job->stop);
    run.throw_if_stopped_for_exit();
    done.get();
    // Swapping keeps the calling thread's share of the work to a few pointer moves; the
    // replaced clouds are released on the pool rather than one by one here.
    mw::detail::walk_impl(target, [&](const std::vector<size_t>& idx, size_t k) {
        using std::swap;
        swap(target(idx), *results[k]);
    });
    try {
        executor.submit([results = std::move(results)]() mutable { results.reset(); });
    } catch (const std::exception&) {
        // The pool takes no more work (the process is exiting): they go here.
    }
}

}  // namespace mw::pp
