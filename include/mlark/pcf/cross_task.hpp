#pragma once
// Distances between every PCF of x and every PCF of y on the CPU pool, into a
// dense tensor of shape x.shape + y.shape.

#include <cstddef>
#include <future>
#include <limits>
#include <utility>

#include "mlark/executor/executor.hpp"
#include "mlark/executor/task.hpp"
#include "mlark/pcf/flat_pcfs.hpp"
#include "mlark/pcf/integral_ops.hpp"
#include "mlark/pcf/pairwise_task.hpp"
#include "mlark/pcf/row_kernel.hpp"
#include "mlark/tensor/tensor.hpp"

namespace mw {

// One row per PCF of x: the unit of stop checks and progress. The task copies
// both inputs, so the caller may change or drop them while it runs. `out` must
// be a fresh row-major tensor with offset 0 (the driver makes it).
template <class Op>
class CdistTask : public StoppableTask<void> {
public:
    using T = typename Op::value_type;

    CdistTask(const Tensor<Pcf<T, T>>& x, const Tensor<Pcf<T, T>>& y, Tensor<T> out, Op op)
        : x_(FlatPcfs<T, T>::from_tensor(x)),
          y_(FlatPcfs<T, T>::from_tensor(y)),
          y_grids_(y_),
          out_(std::move(out)),
          op_(op) {}

protected:
    std::future<void> run_async(Executor& ex) override {
        const size_t nx = x_.count();
        const size_t ny = y_.count();
        begin_work_step(static_cast<uint64_t>(nx) * ny, "Computing cross-distances.", "integral");
        if (nx == 0 || ny == 0) return detail::ready_future();
        return ex.submit([this, nx] {
            parallel_for_each(nx, 1, [this](size_t first, size_t last) {
                for (size_t a = first; a < last; ++a) compute_row(a);
            });
        });
    }

private:
    void compute_row(size_t a) {
        if (stop_requested()) return;
        const size_t ny = y_.count();
        T* out = out_.data() + a * ny;
        const Point<T, T>* xb = x_.begin(a);
        const Point<T, T>* xe = x_.end(a);
        detail::integrate_row(xb, xe, y_grids_.find(xb, xe), y_, y_grids_, ny, op_,
                              [out](size_t i, T v) { out[i] = v; });
        add_work_completed(ny);
    }

    FlatPcfs<T, T> x_;
    FlatPcfs<T, T> y_;
    GridGroups<T, T> y_grids_;
    Tensor<T> out_;
    Op op_;
};

}  // namespace mw
