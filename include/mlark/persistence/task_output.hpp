#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <utility>

#include "mlark/tensor/tensor.hpp"

namespace mw::ph {

// The output of a task that fills a tensor its caller passed in.
//
// The caller's object gets the result tensor, with default elements, on the
// starting thread. Its elements own heap memory (barcodes, PCFs), and Python
// may read them at any moment, so the workers never write them: each finished
// element goes to storage only the task touches, and publish() moves the
// finished ones into the result's storage once the run has ended (the task's
// publish_results, see StoppableTask::publish). Every reader so sees whole
// elements, default or finished, and views of the result see the results too.
// The task keeps its own share of the result's storage, so dropping or
// reusing the caller's object frees nothing it still writes.
template <class E>
class TaskOutput {
public:
    explicit TaskOutput(Tensor<E>& caller) : target_(&caller) {}

    // On the starting thread: `result` must be a new row-major tensor. Nothing
    // in the caller's object changes if this throws.
    void install(Tensor<E> result) {
        const size_t n = result.numel();
        results_ = std::unique_ptr<E[]>(new E[n]());
        finished_ = std::unique_ptr<uint8_t[]>(new uint8_t[n]());
        count_ = n;
        output_ = result;
        if (target_ != nullptr) {
            *target_ = std::move(result);
            target_ = nullptr;  // the caller's object is not touched again
        }
    }

    // On a worker: the finished element at a row-major position of the
    // result. Units of work set disjoint positions.
    void set(size_t position, E value) {
        results_[position] = std::move(value);
        finished_[position] = 1;
    }

    // After the run has ended, where nobody reads the result meanwhile.
    void publish() {
        if (!results_) return;
        E* out = output_.data();
        for (size_t i = 0; i < count_; ++i)
            if (finished_[i] != 0) out[i] = std::move(results_[i]);
        results_.reset();
        finished_.reset();
        count_ = 0;
    }

private:
    Tensor<E>* target_;
    Tensor<E> output_;
    std::unique_ptr<E[]> results_;
    std::unique_ptr<uint8_t[]> finished_;
    size_t count_ = 0;
};

}  // namespace mw::ph
