// The engine spread over several workers gives the one-worker bars, bar for
// bar and in the same order, stops when asked and reports its phases, also
// through a column that takes most of the run.

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <mutex>
#include <random>
#include <string>
#include <vector>

#include "rips_reference.hpp"

using namespace rips_test;

namespace {

std::vector<Bars> run_on(const Full& f, index_t maxdim, double threshold, size_t workers,
                         index_t dense_limit = mw::ph::kDenseDistanceLimit) {
    return run_engine(f, maxdim, threshold, dense_limit, workers);
}

Full random_cloud(std::mt19937_64& rng, size_t n, size_t dims) {
    std::uniform_real_distribution<double> u(0, 1);
    std::vector<std::vector<double>> pts(n, std::vector<double>(dims));
    for (auto& p : pts)
        for (auto& c : p) c = u(rng);
    return euclidean(pts);
}

// Few distinct distances: long runs of equal diameters, so that apparent and
// emergent pairs and the tie-break decide many pivots.
Full integer_matrix(std::mt19937_64& rng, index_t n, int levels) {
    Full f{std::vector<double>(static_cast<size_t>(n * n), 0), n};
    std::uniform_int_distribution<int> u(1, levels);
    for (index_t i = 0; i < n; ++i)
        for (index_t j = 0; j < i; ++j)
            f.d[static_cast<size_t>(i * n + j)] = f.d[static_cast<size_t>(j * n + i)] = u(rng);
    return f;
}

void expect_identical(const Full& f, index_t maxdim, double threshold, const std::string& what,
                      index_t dense_limit = mw::ph::kDenseDistanceLimit) {
    const auto serial = run_on(f, maxdim, threshold, 1, dense_limit);
    for (size_t workers : {2, 3, 8, 16})
        EXPECT_EQ(run_on(f, maxdim, threshold, workers, dense_limit), serial) << what << " on " << workers;
}

}  // namespace

TEST(RipserParallel, RandomCloudsGiveTheSameBarsInTheSameOrder) {
    std::mt19937_64 rng(99);
    for (int trial = 0; trial < 8; ++trial) {
        const size_t n = 40 + 15 * static_cast<size_t>(trial);
        const Full f = random_cloud(rng, n, 2 + trial % 3);
        expect_identical(f, 2, enclosing_radius(f), "cloud " + std::to_string(trial));
    }
    const Full f = random_cloud(rng, 60, 3);
    expect_identical(f, 2, enclosing_radius(f), "packed cloud", 0);
    expect_identical(f, 2, kInf, "uncut cloud");
}

TEST(RipserParallel, TieHeavyMatricesGiveTheSameBarsInTheSameOrder) {
    std::mt19937_64 rng(5);
    for (int trial = 0; trial < 10; ++trial) {
        const index_t n = 18 + 3 * trial;
        const Full f = integer_matrix(rng, n, 2 + trial % 3);
        const index_t maxdim = n <= 30 ? 3 : 2;
        expect_identical(f, maxdim, enclosing_radius(f), "matrix " + std::to_string(trial));
    }
}

TEST(RipserParallel, RepeatedRunsAgree) {
    // Scheduling differs from run to run; the bars must not.
    std::mt19937_64 rng(17);
    const Full f = integer_matrix(rng, 40, 3);
    const double t = enclosing_radius(f);
    const auto serial = run_on(f, 2, t, 1);
    for (int run = 0; run < 12; ++run) ASSERT_EQ(run_on(f, 2, t, 8), serial) << "run " << run;
}

TEST(RipserParallel, ReferenceInputs) {
    const Full sphere = read_data("sphere_3_192.lower_distance_matrix");
    if (sphere.n == 0) GTEST_SKIP() << missing_input("sphere_3_192.lower_distance_matrix");
    expect_identical(sphere, 2, enclosing_radius(sphere), "sphere_3_192");
    const Full r16 = read_data("random16.lower_distance_matrix");
    expect_identical(r16, 7, enclosing_radius(r16), "random16");
    const Full plane = read_data("projective_plane.csv");
    expect_identical(plane, 3, enclosing_radius(plane), "projective plane");
    const Full o3 = read_data("o3_1024.txt");
    expect_identical(o3, 2, 1.0, "o3_1024 to 1.0");
}

namespace {

// Asks for a stop once it has been asked `patience` times.
class StopAfter final : public mw::ph::RipsObserver {
public:
    explicit StopAfter(long patience) : left_(patience) {}
    bool stop_requested() const override { return left_.fetch_sub(1) <= 0; }
    long asked(long patience) const { return patience - left_.load(); }

private:
    mutable std::atomic<long> left_;
};

// Records the phases, the units each one advanced by and how often.
class Phases final : public mw::ph::RipsObserver {
public:
    struct Phase {
        uint64_t announced;  // the total it began with
        uint64_t total;
        std::string description;
        std::string unit;
        uint64_t done;
        uint64_t advances;
        uint64_t extensions;  // how often the total grew with the count
        uint64_t extended;    // by how much
        bool overran;         // the count went past the total at some point
    };
    bool stop_requested() const override { return false; }
    void begin_phase(uint64_t total, std::string_view description, std::string_view unit) override {
        std::lock_guard<std::mutex> lock(mutex_);
        phases.push_back({total, total, std::string(description), std::string(unit), 0, 0, 0, 0, false});
    }
    void advance(uint64_t units) override {
        std::lock_guard<std::mutex> lock(mutex_);
        ASSERT_FALSE(phases.empty());
        Phase& p = phases.back();
        p.done += units;
        ++p.advances;
        p.overran = p.overran || p.done > p.total;
    }
    void extend(uint64_t units) override {
        std::lock_guard<std::mutex> lock(mutex_);
        ASSERT_FALSE(phases.empty());
        Phase& p = phases.back();
        p.total += units;
        p.done += units;
        ++p.extensions;
        p.extended += units;
        p.overran = p.overran || p.done > p.total;
    }
    std::vector<Phase> phases;

private:
    std::mutex mutex_;
};

}  // namespace

TEST(RipserParallel, StopEndsTheComputation) {
    std::mt19937_64 rng(3);
    const Full f = random_cloud(rng, 120, 3);
    for (size_t workers : {1, 8}) {
        for (long patience : {0L, 1L, 50L, 400L}) {
            Ripser r(PackedLowerDistanceMatrix(f, f.n), 2, enclosing_radius(f), 1.0f, 2);
            StopAfter stop(patience);
            EXPECT_THROW(compute_on(r, workers, &stop), mw::ph::RipsStopped) << workers << " " << patience;
        }
        // an observer that never stops changes nothing
        Ripser r(PackedLowerDistanceMatrix(f, f.n), 2, enclosing_radius(f), 1.0f, 2);
        StopAfter never(1L << 40);
        compute_on(r, workers, &never);
        EXPECT_EQ(bars_of(r, 2), run_on(f, 2, enclosing_radius(f), 1));
        EXPECT_GT(never.asked(1L << 40), 100) << "asked too rarely";
    }
}

TEST(RipserParallel, PhasesCountTheirUnits) {
    std::mt19937_64 rng(4);
    const Full f = random_cloud(rng, 80, 3);
    for (size_t workers : {1, 8}) {
        Ripser r(PackedLowerDistanceMatrix(f, f.n), 2, enclosing_radius(f), 1.0f, 2);
        Phases phases;
        compute_on(r, workers, &phases);
        ASSERT_EQ(phases.phases.size(), 4u);
        const auto& p = phases.phases;
        for (size_t k = 0; k < 4; ++k) {
            const std::string dim = std::to_string(k / 2 + 1);
            if (k % 2 == 0) {
                EXPECT_EQ(p[k].description, "Collecting the columns of dimension " + dim);
                EXPECT_EQ(p[k].unit, "simplex");
            } else {
                EXPECT_EQ(p[k].description, "Reducing the columns of dimension " + dim);
                EXPECT_EQ(p[k].unit, "column");
            }
            EXPECT_EQ(p[k].done, p[k].total) << p[k].description;
            EXPECT_FALSE(p[k].overran) << p[k].description;
        }
        // dimension 1 has one column per edge that closes a cycle and is in no
        // apparent pair; every edge within the threshold is a face of dimension 2
        EXPECT_GT(p[1].total, 0u);
        EXPECT_GT(p[0].total, p[1].total);
        EXPECT_EQ(p[2].total, p[0].total);
    }
}

namespace {

// Points near the unit circle: the column of dimension 1 whose class is the
// loop adds most edges of the filtration, one at a time, and takes most of
// the reduction.
Full noisy_circle(uint64_t seed, size_t n) {
    std::mt19937_64 rng(seed);
    std::uniform_real_distribution<double> angle(0, 6.283185307179586);
    std::normal_distribution<double> noise(0, 0.1);
    std::vector<std::vector<double>> pts(n);
    for (auto& p : pts) {
        const double a = angle(rng);
        p = {std::cos(a) + noise(rng), std::sin(a) + noise(rng)};
    }
    return euclidean(pts);
}

// Counts the stop questions asked while no column of dimension 1 finishes.
class QuestionsPerColumn final : public mw::ph::RipsObserver {
public:
    bool stop_requested() const override {
        std::lock_guard<std::mutex> lock(mutex_);
        longest_ = std::max(longest_, ++since_);
        return false;
    }
    void begin_phase(uint64_t, std::string_view description, std::string_view unit) override {
        std::lock_guard<std::mutex> lock(mutex_);
        in_columns_ = description == "Reducing the columns of dimension 1" && unit == "column";
        if (in_columns_) since_ = longest_ = 0;  // count from the first column on
    }
    void advance(uint64_t) override {  // a column finished
        std::lock_guard<std::mutex> lock(mutex_);
        if (in_columns_) since_ = 0;
    }
    long longest() const { return longest_; }

private:
    mutable std::mutex mutex_;
    mutable long since_ = 0;
    mutable long longest_ = 0;
    bool in_columns_ = false;
};

}  // namespace

TEST(RipserParallel, ALongColumnAsksForAStopThroughout) {
    // The loop's column pushes millions of heap entries. A stop must reach it
    // within a few thousand of them: hundreds of questions while it runs
    // alone, not the handful one question per thousand column additions gives.
    const Full f = noisy_circle(8, 500);
    const double t = enclosing_radius(f);
    for (size_t workers : {1, 8}) {
        Ripser r(PackedLowerDistanceMatrix(f, f.n), 1, t, 1.0f, 2);
        QuestionsPerColumn questions;
        compute_on(r, workers, &questions);
        EXPECT_GE(questions.longest(), 100) << workers << " workers";
        EXPECT_EQ(bars_of(r, 1), run_on(f, 1, t, 1)) << workers << " workers";
    }
}

TEST(RipserParallel, AStopAtAnyQuestionEndsTheComputation) {
    const Full f = noisy_circle(8, 400);
    const double t = enclosing_radius(f);
    for (size_t workers : {1, 8}) {
        Ripser full(PackedLowerDistanceMatrix(f, f.n), 1, t, 1.0f, 2);
        StopAfter never(1L << 40);
        compute_on(full, workers, &never);
        const long asked = never.asked(1L << 40);
        // Stops spread over the whole run, most of it inside the loop's column.
        for (long k = 0; k < 12; ++k) {
            const long patience = asked * k / 12;
            Ripser r(PackedLowerDistanceMatrix(f, f.n), 1, t, 1.0f, 2);
            StopAfter stop(patience);
            EXPECT_THROW(compute_on(r, workers, &stop), mw::ph::RipsStopped) << workers << " " << patience;
        }
    }
}

TEST(RipserParallel, ALongColumnMovesTheCountOfItsDimension) {
    // While the loop's column runs, no other column of dimension 1 finishes
    // for most of the run. The dimension's one step still moves: the columns
    // added into the long column raise its total and its count together, so
    // the step ends exactly at its total and never shows a count above it.
    const Full f = noisy_circle(8, 500);
    const double t = enclosing_radius(f);
    for (size_t workers : {1, 8}) {
        Ripser r(PackedLowerDistanceMatrix(f, f.n), 1, t, 1.0f, 2);
        Phases phases;
        compute_on(r, workers, &phases);
        ASSERT_EQ(phases.phases.size(), 2u) << workers << " workers";
        const auto& p = phases.phases.back();
        EXPECT_EQ(p.description, "Reducing the columns of dimension 1");
        EXPECT_EQ(p.unit, "column");
        EXPECT_EQ(p.done, p.total);
        EXPECT_FALSE(p.overran);
        EXPECT_GE(p.extensions, 10u) << "the count moves as the long column goes on";
        EXPECT_EQ(p.done - p.extended, p.announced) << "every column finished is counted once";
        EXPECT_GT(p.total, 2 * p.announced) << "the long column adds more columns than the dimension has";
        EXPECT_EQ(bars_of(r, 1), run_on(f, 1, t, 1)) << workers << " workers";
    }
}
