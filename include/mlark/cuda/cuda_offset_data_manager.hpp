#pragma once

// A list of PCFs flattened into one array of breakpoints and one array of
// prefix-sum offsets, so that any run of consecutive PCFs is one contiguous
// slice of each, uploaded to a device in two copies.

#include <cstddef>
#include <stdexcept>
#include <vector>

#include "mlark/cuda/cuda_api.hpp"
#include "mlark/cuda/cuda_device_array.hpp"
#include "mlark/pcf/pcf.hpp"

namespace mw {

namespace detail {

struct BreakpointCount {
    template <class Item>
    size_t operator()(const Item& item) const {
        return item.points().size();
    }
};

struct BreakpointAt {
    template <class Item>
    const auto& operator()(const Item& item, size_t i) const {
        return item.points()[i];
    }
};

}  // namespace detail

template <class T, class V>
class OffsetDataManager {
public:
    using point_type = Point<T, V>;

    // Replaces the content with the items of [first, last).
    template <class It, class CountOf = detail::BreakpointCount, class PointOf = detail::BreakpointAt>
    void assign(It first, It last, CountOf count_of = {}, PointOf point_of = {}) {
        const size_t n = static_cast<size_t>(last - first);
        std::vector<size_t> offsets(n + 1);
        size_t running = 0;
        size_t k = 0;
        for (It it = first; it != last; ++it, ++k) {
            offsets[k] = running;
            if (__builtin_add_overflow(running, count_of(*it), &running)) {
                throw std::length_error("Too many breakpoints to flatten");
            }
        }
        offsets[n] = running;
        std::vector<point_type> points(running);
        k = 0;
        for (It it = first; it != last; ++it, ++k) {
            const size_t m = count_of(*it);
            for (size_t i = 0; i < m; ++i) points[offsets[k] + i] = point_of(*it, i);
        }
        offsets_ = std::move(offsets);
        points_ = std::move(points);
        count_ = n;
    }

    size_t count() const { return count_; }
    const std::vector<size_t>& offsets() const { return offsets_; }
    const std::vector<point_type>& points() const { return points_; }

    // Breakpoints of items first .. first + n - 1.
    size_t count_points(size_t first, size_t n) const { return offsets_[first + n] - offsets_[first]; }

    // Uploads items first .. first + n - 1 to `device` in order on `stream`:
    // n + 1 offsets rebased to start at 0, then their breakpoints. `staging`
    // is the caller's host buffer for the rebased offsets (reused per block).
    void upload_range(int device, size_t first, size_t n, DeviceArray<size_t>& offsets_dev,
                      DeviceArray<point_type>& points_dev, std::vector<size_t>& staging, CudaStream stream) const {
        MW_CUDA_CHECK(cuda_api().set_device(device));
        const size_t base = offsets_[first];
        const size_t npoints = offsets_[first + n] - base;
        staging.resize(n + 1);
        for (size_t k = 0; k <= n; ++k) staging[k] = offsets_[first + k] - base;
        offsets_dev.copy_from_host_async(stream, staging.data(), n + 1);
        points_dev.copy_from_host_async(stream, points_.data() + base, npoints);
    }

private:
    std::vector<size_t> offsets_{0};
    std::vector<point_type> points_;
    size_t count_ = 0;
};

}  // namespace mw
