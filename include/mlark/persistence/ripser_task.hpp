#pragma once

// Vietoris-Rips barcodes of every element of a tensor of distance matrices or
// point clouds.
//
// A tensor of many elements runs one engine per element, one element per
// worker. In a task with fewer elements than workers each large element also
// spreads over the whole pool, so that no worker idles; the bars are the same
// either way.
//
// The task takes a handle of every element when it starts, on the starting
// thread, so replacing or dropping the caller's elements while it runs frees
// nothing a worker reads. The output is a TaskOutput: its barcodes reach the
// caller's tensor when the run's end is seen.

#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <future>
#include <limits>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "mlark/executor/task.hpp"
#include "mlark/pcf/distance_matrix.hpp"
#include "mlark/pcf/serial_content.hpp"
#include "mlark/persistence/barcode.hpp"
#include "mlark/persistence/ripser/ripser.hpp"
#include "mlark/persistence/task_output.hpp"
#include "mlark/tensor/tensor.hpp"
#include "mlark/tensor/walk.hpp"

namespace mw::ph {

// The largest dimension a Rips task accepts. No bar can exist above it: a bar
// of dimension d needs at least d + 2 points, and once 67 points meet a
// dimension of 31 or more the signed 64-bit simplex indices overflow
// (C(67, 33) > 2^63 - 1), while 66 points reach dimension 64 at most. A larger
// request is a mistake, and refusing it up front also keeps a typo from
// asking for an output axis of billions of barcodes.
inline constexpr uint64_t kMaxRipsDimension = 64;

// Below this many points an element is computed on one worker even when
// workers would otherwise idle: its whole computation is then too short to
// gain from being spread.
inline constexpr size_t kParallelRipsPoints = 96;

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

// Gives up with RipsStopped once `observer` (may be null) asks for a stop: the
// passes over all distances before the engine starts take a while on large
// inputs, and a stop must not wait for them.
inline void check_rips_stop(const RipsObserver* observer) {
    if (observer != nullptr && observer->stop_requested()) throw RipsStopped();
}

// The enclosing radius: beyond it the Rips complex is a cone, so cutting the
// filtration there loses no bar. NaN distances are ignored.
inline value_t enclosing_radius(const PackedLowerDistanceMatrix& dist, const RipsObserver* observer = nullptr) {
    const index_t n = dist.size();
    std::vector<value_t> radius(static_cast<size_t>(n), -std::numeric_limits<value_t>::infinity());
    for (index_t i = 0; i < n; ++i) {
        if ((i & 63) == 0) check_rips_stop(observer);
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

// The number of points of an element, as its engine would see it (0 when it
// has nothing to compute or is malformed).
template <class T>
size_t rips_points(const DistanceMatrix<T>& element) {
    return element.size();
}
template <class T>
size_t rips_points(const Tensor<T>& element) {
    return element.shape().size() == 2 ? element.shape()[0] : 0;
}

// The distances of one element, or an empty matrix when it has no entries.
// `where` gives the element's index text for messages.
template <class T, class Where>
PackedLowerDistanceMatrix rips_distances(const DistanceMatrix<T>& matrix, Where where,
                                         const RipsObserver* observer = nullptr) {
    (void)where;
    const size_t n = matrix.size();
    if (n == 0) return PackedLowerDistanceMatrix();
    // The condensed layout of a distance matrix is the engine's packed layout.
    std::vector<value_t> packed(PackedLowerDistanceMatrix::entry_count(static_cast<index_t>(n)));
    const T* src = matrix.data();
    for (size_t k = 0; k < packed.size(); ++k) {
        if ((k & 0xFFFF) == 0) check_rips_stop(observer);
        if (std::isnan(src[k])) throw std::invalid_argument("distance matrix contains NaN");
        packed[k] = static_cast<value_t>(src[k]);
    }
    return PackedLowerDistanceMatrix(std::move(packed), static_cast<index_t>(n));
}

template <class T, class Where>
PackedLowerDistanceMatrix rips_distances(const Tensor<T>& cloud, Where where, const RipsObserver* observer = nullptr) {
    const auto& shape = cloud.shape();
    if (shape.empty()) return PackedLowerDistanceMatrix();
    for (size_t e : shape)
        if (e == 0) return PackedLowerDistanceMatrix();
    if (shape.size() != 2)
        throw std::runtime_error("Point cloud at index " + where() + " has unexpected shape " + shape_to_string(shape) +
                                 " (should be (m, n))");
    const size_t m = shape[0];
    const size_t k = shape[1];
    // A view (a broadcast, say) can have more coordinates than any storage.
    size_t count = 0;
    if (__builtin_mul_overflow(m, k, &count) || count > std::numeric_limits<size_t>::max() / sizeof(double))
        throw std::invalid_argument("Point cloud at index " + where() + " of shape " + shape_to_string(shape) +
                                    " has more coordinates than can be stored.");
    // The distances claim their (larger) storage first, so a cloud too large
    // for them fails before its coordinates are copied.
    std::vector<value_t> packed;
    packed.reserve(PackedLowerDistanceMatrix::entry_count(m));
    std::vector<double> coords(count);
    // Read through the element's own strides, so views are accepted.
    const T* base = cloud.data();
    const int64_t s0 = cloud.strides()[0];
    const int64_t s1 = cloud.strides()[1];
    for (size_t i = 0; i < m; ++i) {
        if ((i & 0xFFF) == 0) check_rips_stop(observer);
        for (size_t c = 0; c < k; ++c) {
            const T x = base[static_cast<int64_t>(i) * s0 + static_cast<int64_t>(c) * s1];
            if (std::isnan(x)) throw std::invalid_argument("point cloud contains NaN");
            coords[i * k + c] = static_cast<double>(x);
        }
    }
    const EuclideanPointCloud metric(std::move(coords), m, k);
    for (size_t i = 1; i < m; ++i) {
        if ((i & 63) == 0) check_rips_stop(observer);
        for (size_t j = 0; j < i; ++j) packed.push_back(metric.distance(i, j));
    }
    return PackedLowerDistanceMatrix(std::move(packed), static_cast<index_t>(m));
}

// Shows an engine's phases as the steps of a task, each once it has lasted
// `after`: a phase that ends sooner shows no step at all, and the step before
// stays. A step seen for a moment could not be followed, and would seem to
// end short of its total to whoever looked at it last; the phases that last
// show, from the count they have reached. Counts may come from any worker;
// a phase begins while none come.
class PhaseDisplay {
public:
    using Clock = std::chrono::steady_clock;

    PhaseDisplay(StoppableTask<void>& task, Clock::duration after) : task_(task), after_(after) {}

    void begin(uint64_t total, std::string_view description, std::string_view unit) {
        std::lock_guard<std::mutex> lock(mutex_);
        shown_.store(false, std::memory_order_relaxed);
        total_ = total;
        done_ = 0;
        description_ = description;
        unit_ = unit;
        began_ = Clock::now();
        show_if_due();
    }
    void advance(uint64_t units) { count(units, 0); }
    // Work found and done at once: total and count grow together.
    void extend(uint64_t units) { count(units, units); }

private:
    void count(uint64_t done, uint64_t grown) {
        if (!shown_.load(std::memory_order_acquire)) {
            std::lock_guard<std::mutex> lock(mutex_);
            if (!shown_.load(std::memory_order_relaxed)) {
                total_ += grown;
                done_ += done;
                show_if_due();
                return;
            }
        }
        if (grown != 0) task_.grow_work_step(grown);
        else task_.add_work_completed(done);
    }
    void show_if_due() {
        if (Clock::now() - began_ < after_) return;
        task_.begin_work_step(total_, description_, unit_);
        task_.add_work_completed(done_);
        shown_.store(true, std::memory_order_release);
    }

    StoppableTask<void>& task_;
    const Clock::duration after_;
    std::mutex mutex_;
    std::atomic<bool> shown_{false};
    // The phase not shown yet, under the mutex.
    uint64_t total_ = 0;
    uint64_t done_ = 0;
    std::string description_;
    std::string unit_;
    Clock::time_point began_;
};

// How long an engine phase runs before the task shows it as a step.
inline constexpr std::chrono::milliseconds kShowPhaseAfter{500};

// Barcodes of dimensions 0 .. maxdim of one finite metric space (nothing for
// an empty one), computed on `workers` workers of the calling pool job.
template <class T>
std::vector<Barcode<T>> run_ripser(PackedLowerDistanceMatrix dist, uint64_t maxdim, bool reduced, size_t workers,
                                   RipsObserver* observer) {
    const index_t n = dist.size();
    std::vector<Barcode<T>> result(static_cast<size_t>(maxdim) + 1);
    if (n <= 1) {
        if (n == 1 && !reduced) result[0] = Barcode<T>(std::vector<PersistencePair<T>>{PersistencePair<T>(T(0))});
        return result;
    }
    const value_t threshold = enclosing_radius(dist, observer);
    Ripser engine(std::move(dist), static_cast<index_t>(maxdim), threshold, 1.0f, 2);
    engine.compute(workers, observer);
    // dimensions above the engine's stay empty
    const uint64_t top = std::min<uint64_t>(maxdim, static_cast<uint64_t>(std::max<index_t>(engine.dim_max(), 0)));
    for (uint64_t d = 0; d <= top; ++d) {
        const auto& src = engine.barcode(static_cast<index_t>(d));
        std::vector<PersistencePair<T>> bars;
        bars.reserve(src.size() + 1);
        if (d == 0 && !reduced) bars.emplace_back(T(0), std::numeric_limits<T>::infinity());
        for (const auto& p : src) bars.emplace_back(static_cast<T>(p.birth), static_cast<T>(p.death));
        result[d] = Barcode<T>(std::move(bars));
    }
    return result;
}

}  // namespace detail

template <class In, class T>
class RipserTaskImpl : public StoppableTask<void> {
public:
    RipserTaskImpl(const Tensor<In>& input, Tensor<Barcode<T>>& output, uint64_t maxdim, bool reduced)
        : input_(input), in_shape_(input.shape()), output_(output), maxdim_(maxdim), reduced_(reduced) {}

protected:
    std::future<void> run_async(Executor& executor) override {
        check_rips_maxdim(maxdim_);
        std::vector<size_t> shape = input_.shape();
        shape.push_back(static_cast<size_t>(maxdim_) + 1);
        Tensor<Barcode<T>> result(shape, Barcode<T>());
        // Handles of the elements, in row-major order (a 0-d input holds one).
        const size_t count = mw::detail::checked_numel(input_.shape(), sizeof(In));
        elements_.reserve(count);
        mw::detail::walk(input_, [&](const std::vector<size_t>& idx) { elements_.push_back(input_(idx)); });
        input_ = Tensor<In>();  // the handles are all the workers read
        const size_t workers = executor.cpu_workers();
        spread_.assign(count, 0);
        if (count < workers)
            for (size_t k = 0; k < count; ++k) spread_[k] = detail::rips_points(elements_[k]) >= kParallelRipsPoints;
        begin_work_step(count, "Computing persistence", "pointcloud");
        output_.install(std::move(result));
        return executor.submit([this, workers] { run(workers); });
    }

private:
    // Forwards stops, and the engine's phases (through `display`, null for
    // none) when the element is the task's only one.
    class Observer final : public RipsObserver {
    public:
        Observer(RipserTaskImpl& task, detail::PhaseDisplay* display) : task_(task), display_(display) {}
        bool stop_requested() const override { return task_.stop_requested(); }
        void begin_phase(uint64_t total, std::string_view description, std::string_view unit) override {
            if (display_ != nullptr) display_->begin(total, description, unit);
        }
        void advance(uint64_t units) override {
            if (display_ != nullptr) display_->advance(units);
        }
        void extend(uint64_t units) override {
            if (display_ != nullptr) display_->extend(units);
        }

    private:
        RipserTaskImpl& task_;
        detail::PhaseDisplay* display_;
    };

    void run(size_t workers) {
        // One element per worker; a large element of a task with fewer
        // elements than workers also spreads over the whole pool, and idle
        // workers help whichever element has work left.
        const size_t count = elements_.size();
        mw::parallel_for(count, [&](size_t begin, size_t end) {
            for (size_t k = begin; k < end; ++k) {
                if (stop_requested()) return;
                const bool spread = spread_[k] != 0;
                compute(k, spread ? workers : 1, count == 1);
            }
        });
    }

    void compute(size_t k, size_t workers, bool phases) {
        auto where = [&] { return index_to_string(unravel_index(k, in_shape_)); };
        std::optional<detail::PhaseDisplay> display;
        if (phases) display.emplace(*this, detail::kShowPhaseAfter);
        Observer observer(*this, display ? &*display : nullptr);
        std::vector<Barcode<T>> bars;
        try {
            bars = detail::run_ripser<T>(detail::rips_distances(elements_[k], where, &observer), maxdim_, reduced_,
                                         workers, &observer);
        } catch (const RipsStopped&) {
            // left empty, as an element that had not begun
        } catch (...) {
            if (phases) count_elements();
            throw;
        }
        if (phases) count_elements();
        if (bars.empty()) return;
        for (size_t d = 0; d < bars.size(); ++d) output_.set(k * bars.size() + d, std::move(bars[d]));
        add_work_completed(1);
    }

    void publish_results() override { output_.publish(); }

    // Back from the engine's phases to the element step (only one element
    // announces phases, so nothing else was counted meanwhile).
    void count_elements() { begin_work_step(elements_.size(), "Computing persistence", "pointcloud"); }

    Tensor<In> input_;
    std::vector<size_t> in_shape_;
    TaskOutput<Barcode<T>> output_;
    uint64_t maxdim_;
    bool reduced_;
    std::vector<In> elements_;
    std::vector<uint8_t> spread_;  // 1: the element spreads over the pool
};

}  // namespace mw::ph
