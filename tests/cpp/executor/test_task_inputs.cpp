// Tasks read what they need at their start: Python may replace the elements of
// an input tensor while the run goes on.

#include <gtest/gtest.h>

#include <chrono>
#include <vector>

#include "blocker.hpp"
#include "mlark/persistence/summaries.hpp"
#include "mlark/persistence/summary_tasks.hpp"

using namespace std::chrono_literals;
using mw::ph::Barcode;
using mw::ph::PersistencePair;

namespace {

Barcode<double> bars_from(double base, size_t n) {
    std::vector<PersistencePair<double>> bars;
    for (size_t i = 0; i < n; ++i) bars.emplace_back(base + double(i), base + 2.0 * double(i) + 1.0);
    return Barcode<double>(std::move(bars));
}

}  // namespace

// The run is queued behind a blocked worker while the caller replaces every
// input barcode; the results are still the summaries of the barcodes given.
TEST(SummaryTask, ReadsTheBarcodesAsTheyWereAtItsStart) {
    auto& ex = mw::default_executor();
    ex.limit_cpus(1);
    mw::Tensor<Barcode<double>> barcodes({2, 3}, Barcode<double>());
    for (size_t i = 0; i < barcodes.numel(); ++i) barcodes.at_linear(i) = bars_from(double(i), 5 + i);
    const mw::Tensor<Barcode<double>> original = barcodes.copy();
    mw::Tensor<mw::Pcf<double, double>> out({1}, mw::Pcf<double, double>());
    std::unique_ptr<mw::StoppableTask<void>> task;
    {
        mw_test::Blocker busy(ex);
        task = mw::ph::make_stable_rank_task<double>(barcodes, out);
        task->start(ex);
        for (size_t i = 0; i < barcodes.numel(); ++i) barcodes.at_linear(i) = bars_from(100.0, 1);
        barcodes.at_linear(0) = Barcode<double>();
    }
    ASSERT_TRUE(task->wait_for(10000ms));
    ASSERT_EQ(out.shape(), (std::vector<size_t>{2, 3}));
    for (size_t i = 0; i < out.numel(); ++i) {
        EXPECT_EQ(out.at_linear(i), mw::ph::barcode_to_stable_rank<double>(original.at_linear(i))) << i;
    }
}
