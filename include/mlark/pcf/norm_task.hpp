#pragma once
// Element-wise task: out(idx) = fn(in(idx)) for every multi-index, computed
// inside start() on the calling thread. The caller gets the same task handle
// as for the asynchronous requests, already finished.

#include <future>
#include <utility>
#include <vector>

#include "mlark/executor/executor.hpp"
#include "mlark/executor/task.hpp"
#include "mlark/pcf/pairwise_task.hpp"
#include "mlark/tensor/walk.hpp"

namespace mw {

// Holds its input and output as tensor values (sharing their storage), so the
// task never refers to objects it does not keep alive. Out must have In's shape.
template <class In, class Out, class Fn>
class ApplyFunctional : public StoppableTask<void> {
public:
    ApplyFunctional(In in, Out out, Fn fn) : in_(std::move(in)), out_(std::move(out)), fn_(std::move(fn)) {}

protected:
    std::future<void> run_async(Executor&) override {
        detail::walk(in_, [this](const std::vector<size_t>& idx) { out_(idx) = fn_(in_(idx)); });
        return detail::ready_future();
    }

private:
    In in_;
    Out out_;
    Fn fn_;
};

}  // namespace mw
