#pragma once
// A collection of PCFs flattened into one contiguous breakpoint array with
// offsets, so the pairwise loops read breakpoints from contiguous memory and
// never touch the (Python-owned) input tensor while they run.

#include <cstddef>
#include <stdexcept>
#include <string>
#include <vector>

#include "mlark/pcf/pcf.hpp"
#include "mlark/tensor/tensor.hpp"
#include "mlark/tensor/walk.hpp"

namespace mw {

template <class T, class V>
class FlatPcfs {
public:
    using point_type = Point<T, V>;

    FlatPcfs() : offsets_{0} {}

    // Copies the PCFs of [begin, end) in order.
    template <class It>
    static FlatPcfs from_range(It begin, It end) {
        FlatPcfs flat;
        const size_t n = static_cast<size_t>(end - begin);
        flat.offsets_.reserve(n + 1);
        size_t total = 0;
        for (It it = begin; it != end; ++it) total += it->points().size();
        flat.points_.reserve(total);
        for (It it = begin; it != end; ++it) flat.append(*it);
        return flat;
    }

    // Copies every PCF of a tensor of any shape, in row-major order. A tensor
    // without axes holds one PCF.
    static FlatPcfs from_tensor(const Tensor<Pcf<T, V>>& t) {
        FlatPcfs flat;
        if (t.numel() == 0) return flat;
        flat.offsets_.reserve(t.numel() + 1);
        size_t total = 0;
        detail::walk(t, [&](const std::vector<size_t>& idx) { total += t.at(idx).points().size(); });
        flat.points_.reserve(total);
        detail::walk(t, [&](const std::vector<size_t>& idx) { flat.append(t.at(idx)); });
        return flat;
    }

    size_t count() const { return offsets_.size() - 1; }
    const point_type* begin(size_t i) const { return points_.data() + offsets_[i]; }
    const point_type* end(size_t i) const { return points_.data() + offsets_[i + 1]; }
    size_t total_points() const { return points_.size(); }

private:
    void append(const Pcf<T, V>& f) {
        const auto& pts = f.points();
        // Every walk starts at a breakpoint; an empty function has none to start at.
        if (pts.empty()) {
            throw std::invalid_argument("PCF at position " + std::to_string(count()) + " has no breakpoints");
        }
        points_.insert(points_.end(), pts.begin(), pts.end());
        offsets_.push_back(points_.size());
    }

    std::vector<size_t> offsets_;
    std::vector<point_type> points_;
};

}  // namespace mw
