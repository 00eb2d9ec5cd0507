#pragma once

#include <utility>

#include "mlark/tensor/tensor.hpp"

namespace mw::ph {

// The output of a task that fills a tensor its caller passed in. The result is
// made on the starting thread and installed in the caller's object there; the
// workers then write through the task's own share of its storage, so dropping
// or reusing the caller's object cannot free memory a worker still writes.
template <class E>
class TaskOutput {
public:
    explicit TaskOutput(Tensor<E>& caller) : target_(&caller) {}

    void install(Tensor<E> result) {
        output_ = result;
        if (target_ != nullptr) {
            *target_ = std::move(result);
            target_ = nullptr;  // the caller's object is not touched again
        }
    }

    Tensor<E>& tensor() { return output_; }

private:
    Tensor<E>* target_;
    Tensor<E> output_;
};

}  // namespace mw::ph
