#pragma once

// Tasks that apply one barcode summary to every barcode of a tensor.
//
// Barcodes are values that Python may replace while the run goes on, so the
// task reads its own copy of them, taken on the starting thread. The output is
// a TaskOutput: the PCFs reach the caller's tensor when the run's end is seen.

#include <functional>
#include <future>
#include <memory>
#include <string>
#include <utility>

#include "mlark/executor/task.hpp"
#include "mlark/persistence/summaries.hpp"
#include "mlark/persistence/task_output.hpp"
#include "mlark/tensor/parallel_walk.hpp"
#include "mlark/tensor/tensor.hpp"

namespace mw::ph {

template <class T, class Fn>
class BarcodeSummaryTask : public StoppableTask<void> {
public:
    BarcodeSummaryTask(const Tensor<Barcode<T>>& barcodes, Tensor<Pcf<T, T>>& out, Fn fn, std::string description)
        : input_(barcodes.copy()), output_(out), fn_(std::move(fn)), description_(std::move(description)) {}

protected:
    std::future<void> run_async(Executor& executor) override {
        Tensor<Pcf<T, T>> result(input_.shape(), Pcf<T, T>());
        begin_work_step(input_.size(), description_, "barcode");
        output_.install(std::move(result));
        return mw::detail::parallel_walk_async(
            input_,
            [this](const std::vector<size_t>& idx) {
                // The input is a row-major copy, so its offsets are the output's positions.
                output_.set(static_cast<size_t>(input_.flat_offset(idx)), fn_(input_(idx)));
                add_work_completed(1);
            },
            executor);
    }

    void publish_results() override { output_.publish(); }

private:
    Tensor<Barcode<T>> input_;
    TaskOutput<Pcf<T, T>> output_;
    Fn fn_;
    std::string description_;
};

template <class T>
using SummaryFunction = Pcf<T, T> (*)(const Barcode<T>&);

template <class T>
using AccumulatedPersistenceFunction = std::function<Pcf<T, T>(const Barcode<T>&)>;

template <class T>
std::unique_ptr<BarcodeSummaryTask<T, SummaryFunction<T>>> make_betti_curve_task(const Tensor<Barcode<T>>& barcodes,
                                                                                 Tensor<Pcf<T, T>>& out) {
    return mw::detail::make_task<BarcodeSummaryTask<T, SummaryFunction<T>>>(
        barcodes, out, &barcode_to_betti_curve<T>, std::string("Converting barcodes to Betti curves"));
}

template <class T>
std::unique_ptr<BarcodeSummaryTask<T, SummaryFunction<T>>> make_stable_rank_task(const Tensor<Barcode<T>>& barcodes,
                                                                                 Tensor<Pcf<T, T>>& out) {
    return mw::detail::make_task<BarcodeSummaryTask<T, SummaryFunction<T>>>(
        barcodes, out, &barcode_to_stable_rank<T>, std::string("Converting barcodes to stable rank functions"));
}

template <class T>
std::unique_ptr<BarcodeSummaryTask<T, AccumulatedPersistenceFunction<T>>> make_accumulated_persistence_task(
    const Tensor<Barcode<T>>& barcodes, Tensor<Pcf<T, T>>& out, T max_death) {
    AccumulatedPersistenceFunction<T> func = [max_death](const Barcode<T>& b) {
        return barcode_to_accumulated_persistence<T>(b, max_death);
    };
    return mw::detail::make_task<BarcodeSummaryTask<T, AccumulatedPersistenceFunction<T>>>(
        barcodes, out, std::move(func), std::string("Converting barcodes to accumulated persistence functions"));
}

}  // namespace mw::ph
