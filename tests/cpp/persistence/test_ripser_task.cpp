// The Rips task: what it takes at its start, how a stop reaches a running
// element, the sizes it checks and the inputs it refuses.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "mlark/executor/executor.hpp"
#include "mlark/persistence/ripser_task.hpp"
#include "support/test_support.hpp"

using mw::Tensor;
using mw::ph::Barcode;

namespace {

using CloudTask = mw::ph::RipserTaskImpl<Tensor<double>, double>;
using Clock = std::chrono::steady_clock;

void wait(mw::StoppableTask<void>& task) {
    while (!task.wait_for(std::chrono::milliseconds(100))) {
    }
}

Tensor<double> random_cloud(uint64_t seed, size_t m, size_t k) {
    std::mt19937_64 rng(seed);
    std::uniform_real_distribution<double> u(0, 1);
    Tensor<double> cloud({m, k}, 0.0);
    for (size_t i = 0; i < m * k; ++i) cloud.data()[i] = u(rng);
    return cloud;
}

// Barcodes of dimensions 0 .. maxdim of the cloud, by a task over it alone on
// the calling thread's pool.
std::vector<Barcode<double>> barcodes_of(const Tensor<double>& cloud, uint64_t maxdim) {
    Tensor<Tensor<double>> in({1}, cloud);
    Tensor<Barcode<double>> out;
    auto task = mw::detail::make_task<CloudTask>(in, out, maxdim, false);
    task->start(mw::default_executor());
    wait(*task);
    std::vector<Barcode<double>> bars;
    for (size_t d = 0; d <= maxdim; ++d) bars.push_back(out({0, d}));
    return bars;
}

std::string error_of(mw::StoppableTask<void>& task) {
    return mw_test::message_of([&] { wait(task); });
}

}  // namespace

TEST(RipsTaskElements, ReplacingTheCallersElementsChangesNothing) {
    const Tensor<double> a = random_cloud(1, 150, 3).copy();
    const Tensor<double> b = random_cloud(2, 40, 2).copy();
    const auto expect_a = barcodes_of(a, 2);
    const auto expect_b = barcodes_of(b, 2);
    for (int round = 0; round < 3; ++round) {
        Tensor<Tensor<double>> in({2}, Tensor<double>());
        in({0}) = a.copy();
        in({1}) = b.copy();
        Tensor<Barcode<double>> out;
        auto task = mw::detail::make_task<CloudTask>(in, out, 2, false);
        task->start(mw::default_executor());
        // The caller's elements go away while the workers read them.
        for (int i = 0; i < 50; ++i) {
            in({0}) = Tensor<double>({2, 2}, 0.5);
            in({1}) = Tensor<double>({3, 1}, 0.25);
        }
        in = Tensor<Tensor<double>>();
        wait(*task);
        for (size_t d = 0; d <= 2; ++d) {
            EXPECT_EQ(out({0, d}), expect_a[d]) << round << " " << d;
            EXPECT_EQ(out({1, d}), expect_b[d]) << round << " " << d;
        }
    }
}

TEST(RipsTaskStop, ReachesARunningElement) {
    // One large element (on the whole pool when there are several workers),
    // then several (one per worker): each would run for many seconds.
    const size_t workers = mw::default_executor().cpu_workers();
    for (size_t count : {size_t{1}, 2 * workers}) {
        Tensor<Tensor<double>> in({count}, random_cloud(3, 1500, 4));
        Tensor<Barcode<double>> out;
        auto task = mw::detail::make_task<CloudTask>(in, out, 2, false);
        task->start(mw::default_executor());
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        const auto asked = Clock::now();
        task->request_stop();
        if (!task->wait_for(std::chrono::seconds(30))) {
            // Without a stop inside the element the run goes on for minutes.
            ADD_FAILURE() << "the stop did not reach the running element";
            std::fflush(nullptr);
            std::_Exit(1);
        }
        const double seconds = std::chrono::duration<double>(Clock::now() - asked).count();
        EXPECT_LT(seconds, 5.0) << count << " elements";
        EXPECT_EQ(task->work_completed(), 0u);
        EXPECT_EQ(task->work_step_desc(), "Computing persistence");
        EXPECT_EQ(task->work_total(), count);
        for (size_t i = 0; i < count; ++i)
            for (size_t d = 0; d <= 2; ++d) EXPECT_TRUE(out({i, d}).empty()) << i << " " << d;
    }
}

namespace {

// Asks for a stop from its `patience`-th question on, counting every question.
class StopAfterQuestions final : public mw::ph::RipsObserver {
public:
    explicit StopAfterQuestions(long patience) : patience_(patience) {}
    bool stop_requested() const override { return ++asked_ > patience_; }
    long asked() const { return asked_; }

private:
    long patience_;
    mutable long asked_ = 0;
};

}  // namespace

TEST(RipsTaskStop, ReachesThePassesBeforeTheEngine) {
    // Building the distances of a large cloud and its enclosing radius are
    // long single passes; a stop must not wait for them to end.
    const Tensor<double> cloud = random_cloud(5, 3000, 3);
    auto where = [] { return std::string("(0,)"); };
    for (long patience : {0L, 1L, 3L}) {
        StopAfterQuestions stop(patience);
        EXPECT_THROW(mw::ph::detail::rips_distances(cloud, where, &stop), mw::ph::RipsStopped) << patience;
    }
    mw::DistanceMatrix<double> matrix(3000, 1.0);
    StopAfterQuestions matrix_stop(2);
    EXPECT_THROW(mw::ph::detail::rips_distances(matrix, where, &matrix_stop), mw::ph::RipsStopped);

    StopAfterQuestions never(1L << 40);
    const mw::ph::PackedLowerDistanceMatrix dist = mw::ph::detail::rips_distances(cloud, where, &never);
    EXPECT_GT(never.asked(), 20) << "asked too rarely while building the distances";
    const long before = never.asked();
    const double radius = mw::ph::detail::enclosing_radius(dist, &never);
    EXPECT_EQ(radius, mw::ph::detail::enclosing_radius(dist));
    EXPECT_GT(never.asked() - before, 20) << "asked too rarely while finding the enclosing radius";
    StopAfterQuestions radius_stop(2);
    EXPECT_THROW(mw::ph::detail::enclosing_radius(dist, &radius_stop), mw::ph::RipsStopped);
}

namespace {

struct Progress {
    uint64_t step, total, completed;
    std::string description;
    bool operator==(const Progress&) const = default;
};

Progress progress_of(const mw::StoppableTask<void>& task) {
    return {task.work_step(), task.work_total(), task.work_completed(), task.work_step_desc()};
}

}  // namespace

TEST(RipsTaskProgress, APhaseShowsOnceItHasLasted) {
    using mw::ph::detail::PhaseDisplay;
    mw::EmptyTask<void> task;
    // A finished step of the task's own, as the one before a phase.
    auto step_before = [&] {
        task.begin_work_step(4, "before", "unit");
        task.add_work_completed(4);
        return progress_of(task);
    };
    const Progress before = step_before();

    // At once: the step and every count as they come.
    PhaseDisplay at_once(task, std::chrono::milliseconds(0));
    at_once.begin(10, "phase", "column");
    at_once.advance(2);
    at_once.extend(3);
    EXPECT_EQ(progress_of(task), (Progress{before.step + 1, 13, 5, "phase"}));

    // A phase that ends before it is due shows nothing.
    const Progress again = step_before();
    PhaseDisplay never(task, std::chrono::hours(1));
    never.begin(10, "hidden", "column");
    never.advance(10);
    never.extend(7);
    EXPECT_EQ(progress_of(task), again);

    // Once due, the next count shows the phase with all it has counted, and
    // the next phase waits again.
    PhaseDisplay later(task, std::chrono::milliseconds(200));
    later.begin(10, "slow", "simplex");
    later.advance(2);
    later.extend(3);
    EXPECT_EQ(progress_of(task), again);
    std::this_thread::sleep_for(std::chrono::milliseconds(400));
    later.advance(1);
    EXPECT_EQ(progress_of(task), (Progress{again.step + 1, 13, 6, "slow"}));
    EXPECT_EQ(task.work_step_unit(), "simplex");
    later.extend(4);
    EXPECT_EQ(progress_of(task), (Progress{again.step + 1, 17, 10, "slow"}));
    later.begin(5, "quick", "column");
    later.advance(5);
    EXPECT_EQ(progress_of(task), (Progress{again.step + 1, 17, 10, "slow"}));
}

TEST(RipsTaskProgress, CountsFromManyWorkersAreAllShownAndNeverPassTheTotal) {
    using mw::ph::detail::PhaseDisplay;
    mw::EmptyTask<void> task;
    PhaseDisplay display(task, std::chrono::milliseconds(2));
    display.begin(8 * 20000, "phase", "column");
    std::atomic<bool> over{false};
    std::vector<std::thread> workers;
    for (int w = 0; w < 8; ++w) {
        workers.emplace_back([&, w] {
            for (int k = 0; k < 20000; ++k) {
                if (w % 2 == 0) display.advance(1);
                else display.extend(1), display.advance(1);
                if (task.work_completed() > task.work_total()) over = true;
            }
        });
    }
    for (auto& t : workers) t.join();
    // shown by now, or at the next count once due
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    display.advance(0);
    EXPECT_FALSE(over);
    EXPECT_EQ(task.work_step_desc(), "phase");
    EXPECT_EQ(task.work_total(), 8u * 20000 + 4 * 20000);
    EXPECT_EQ(task.work_completed(), task.work_total());
}

TEST(RipsTaskProgress, TheOnlyElementOfATaskShowsItsLongPhases) {
    // On one worker as on the whole pool: the element step, the phases of the
    // engine that last (the reduction of dimension 1, whose loop column takes
    // most of the run, at least), then the element step again.
    std::mt19937_64 rng(8);
    std::uniform_real_distribution<double> angle(0, 6.283185307179586);
    std::normal_distribution<double> noise(0, 0.1);
    // Large enough that the reduction lasts several times the delay before a
    // phase shows, also on a fast machine.
    Tensor<double> circle({900, 2}, 0.0);
    for (size_t i = 0; i < 900; ++i) {
        const double a = angle(rng);
        circle({i, 0}) = std::cos(a) + noise(rng);
        circle({i, 1}) = std::sin(a) + noise(rng);
    }
    mw::Executor& ex = mw::default_executor();
    const size_t all = ex.cpu_workers();
    for (size_t workers : {size_t{1}, all}) {
        ex.limit_cpus(workers);
        Tensor<Tensor<double>> in({1}, circle);
        Tensor<Barcode<double>> out;
        auto task = mw::detail::make_task<CloudTask>(in, out, 1, false);
        task->start(ex);
        bool reducing = false;
        while (!task->wait_for(std::chrono::milliseconds(1))) {
            const Progress p = progress_of(*task);
            EXPECT_LE(p.completed, p.total);
            reducing = reducing || p.description == "Reducing the columns of dimension 1";
        }
        EXPECT_TRUE(reducing) << workers << " workers";
        EXPECT_GE(task->work_step(), 3u);
        EXPECT_EQ(task->work_step_desc(), "Computing persistence");
        EXPECT_EQ(task->work_step_unit(), "pointcloud");
        EXPECT_EQ(task->work_total(), 1u);
        EXPECT_EQ(task->work_completed(), 1u);
    }
    ex.limit_cpus(all);
}

TEST(RipsTaskSizes, ViewsWithMoreCoordinatesThanStorageAreRefused) {
    const size_t inverse_of_3 = 12297829382473034411ull;  // 3 * this wraps to 1
    std::shared_ptr<double[]> one(new double[1]{1.0});
    struct Case {
        std::vector<size_t> shape;
        std::string message;
    };
    const std::vector<Case> cases{
        {{size_t{1} << 32, size_t{1} << 32},
         "Point cloud at index 0 of shape (4294967296, 4294967296) has more coordinates than can be stored."},
        {{3, inverse_of_3},
         "Point cloud at index 0 of shape (3, 12297829382473034411) has more coordinates than can be stored."},
        {{size_t{1} << 40, 1}, "Rips persistence of 1099511627776 points needs more distances than can be stored."},
    };
    for (const Case& c : cases) {
        const Tensor<double> view(one, c.shape, {0, 0}, 0, mw::ViewType::Strided, false);
        Tensor<Tensor<double>> in({1}, view);
        Tensor<Barcode<double>> out;
        auto task = mw::detail::make_task<CloudTask>(in, out, 1, false);
        task->start(mw::default_executor());
        EXPECT_EQ(error_of(*task), c.message);
        EXPECT_EQ(task->work_completed(), 0u);
    }
}

TEST(RipsTaskInputs, NanIsRefused) {
    Tensor<double> cloud = random_cloud(5, 6, 2).copy();
    cloud({3, 1}) = std::nan("");
    Tensor<Tensor<double>> clouds({2}, random_cloud(6, 5, 2));
    clouds({1}) = cloud;
    Tensor<Barcode<double>> out;
    auto task = mw::detail::make_task<CloudTask>(clouds, out, 1, false);
    task->start(mw::default_executor());
    EXPECT_EQ(error_of(*task), "point cloud contains NaN");

    mw::DistanceMatrix<float> matrix(4, 1.0f);
    matrix(2, 1) = std::numeric_limits<float>::quiet_NaN();
    Tensor<mw::DistanceMatrix<float>> matrices({1}, matrix);
    Tensor<Barcode<float>> bars;
    auto dm_task =
        mw::detail::make_task<mw::ph::RipserTaskImpl<mw::DistanceMatrix<float>, float>>(matrices, bars, 1, false);
    dm_task->start(mw::default_executor());
    EXPECT_EQ(error_of(*dm_task), "distance matrix contains NaN");
    // infinite distances are ordinary entries: the edge never enters
    matrix(2, 1) = std::numeric_limits<float>::infinity();
    auto inf_task =
        mw::detail::make_task<mw::ph::RipserTaskImpl<mw::DistanceMatrix<float>, float>>(matrices, bars, 1, false);
    inf_task->start(mw::default_executor());
    wait(*inf_task);
    EXPECT_EQ(bars({0, 0}).size(), 4u);
}
