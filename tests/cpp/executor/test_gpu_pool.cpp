#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <memory>
#include <vector>

#include "mlark/executor/executor.hpp"

namespace {

TEST(GpuPool, WorkerIdsAndAPoolReleasedFromItsOwnWorker) {
    auto pool = std::make_shared<mw::GpuPool>(3);
    EXPECT_EQ(pool->this_worker_id(), -1);
    std::vector<int> ids(3, -2);
    for (size_t w = 0; w < 3; ++w) pool->submit(w, [&ids, w, p = pool.get()] { ids[w] = p->this_worker_id(); }).get();
    EXPECT_EQ(ids, (std::vector<int>{0, 1, 2}));
    // The last owner lets go inside a job: the pool must not join its own thread.
    std::promise<void> done;
    auto finished = done.get_future();
    mw::GpuPool* raw = pool.get();
    raw->submit(1, [keep = std::move(pool), &done]() mutable {
        keep.reset();
        done.set_value();
    });
    EXPECT_EQ(finished.wait_for(std::chrono::seconds(30)), std::future_status::ready);
}

}  // namespace
