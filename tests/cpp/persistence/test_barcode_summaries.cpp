/*
 * Exercises barcodes and what is computed from them, on small inputs with literal expected
 * results. bc builds a barcode from number pairs and pts turns a curve back into pairs, so both
 * sides can be written as plain lists and compared exactly. The later tests run the conversions
 * and the Rips computation as tasks: start gives the output its shape, the work fills it on the
 * executor, and wait has to return before the filled values are read.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <memory>
#include <limits>
#include <sstream>
#include <string>
#include <vector>

#include "mlark/persistence/barcode.hpp"
#include "mlark/persistence/ripser_task.hpp"
#include "mlark/persistence/summaries.hpp"
#include "mlark/persistence/summary_tasks.hpp"

using mw::Pcf;
using mw::Point;
using mw::ph::Barcode;
using mw::ph::PersistencePair;

namespace {
constexpr double kInf = std::numeric_limits<double>::infinity();
constexpr double kMax = std::numeric_limits<double>::max();

Barcode<double> bc(std::vector<std::pair<double, double>> v) {
    std::vector<PersistencePair<double>> p;
    for (auto [b, d] : v) p.emplace_back(b, d);
    return Barcode<double>(std::move(p));
}

using Pts = std::vector<std::pair<double, double>>;
Pts pts(const Pcf<double, double>& f) {
    Pts out;
    for (auto& p : f.points()) out.emplace_back(p.t, p.v);
    return out;
}
}  // namespace

TEST(Barcode, TextForm) {
    EXPECT_EQ(mw::ph::to_string(bc({{0, 1.5}, {0.25, kInf}})), "{[0, 1.5), [0.25, oo)}");
    EXPECT_EQ(mw::ph::to_string(Barcode<double>()), "{}");
    // As an end of a bar the largest finite double prints as oo, just like infinity, and its
    // negative as -oo; a birth at +infinity prints as inf.
    EXPECT_EQ(mw::ph::to_string(bc({{-kMax, kMax}, {-kInf, 1}, {kInf, 2}})), "{[-oo, oo), [-oo, 1), [inf, 2)}");
    // Ten bars go on a line, so 21 bars break twice, after the 10th and the 20th.
    std::vector<std::pair<double, double>> many(21, {0, 1});
    const std::string s = mw::ph::to_string(bc(many));
    EXPECT_EQ(std::count(s.begin(), s.end(), '\n'), 2);
    EXPECT_EQ(s.substr(0, s.find('\n')),
              "{[0, 1), [0, 1), [0, 1), [0, 1), [0, 1), [0, 1), [0, 1), [0, 1), [0, 1), [0, 1),");
    EXPECT_EQ(s.substr(s.find('\n'), 10), "\n  [0, 1),");
}

TEST(Barcode, IsomorphismAndEquality) {
    auto a = bc({{0, 1}, {0.5, kInf}});
    auto b = bc({{0.5, kInf}, {0, 1}});
    // == depends on the order of the bars; is_isomorphic_to does not.
    EXPECT_FALSE(a == b);
    EXPECT_TRUE(a.is_isomorphic_to(b, 0, 0));
    EXPECT_TRUE(a.is_isomorphic_to(b, 1e-8, 1e-5));
    // With zero tolerances infinity and the largest double differ; with the small ones on the next
    // line they match.
    EXPECT_FALSE(bc({{0, kInf}}).is_isomorphic_to(bc({{0, kMax}}), 0, 0));
    EXPECT_TRUE(bc({{0, kInf}}).is_isomorphic_to(bc({{0, kMax}}), 1e-8, 1e-5));
    // 1e10 * 1e300 overflows to infinity, yet a death at 1e300 must still not match an infinite
    // one.
    EXPECT_FALSE(bc({{0, kInf}}).is_isomorphic_to(bc({{0, 1e300}}), 1e-8, 1e10));
    EXPECT_FALSE(bc({{-kInf, 1}}).is_isomorphic_to(bc({{-kInf, 1}}), 1e-8, 1e-5));
    EXPECT_TRUE(bc({{-kInf, 1}}).is_isomorphic_to(bc({{-kInf, 1}}), 0, 0));
    // The relative tolerance scales with the argument, not with the object: a gap of 1 passes
    // against 0.095 * 11 = 1.045 but fails against 0.095 * 10 = 0.95.
    EXPECT_TRUE(bc({{0, 10}}).is_isomorphic_to(bc({{0, 11}}), 0, 0.095));
    EXPECT_FALSE(bc({{0, 11}}).is_isomorphic_to(bc({{0, 10}}), 0, 0.095));
    EXPECT_FALSE(bc({{0, 1}}).is_isomorphic_to(bc({{0, 1}, {2, 2}}), 1, 1));
    EXPECT_TRUE(Barcode<double>().is_isomorphic_to(Barcode<double>(), 0, 0));
    const double nan = std::numeric_limits<double>::quiet_NaN();
    auto with_nan = bc({{nan, 1}, {0, nan}, {0, 1}, {nan, nan}});
    EXPECT_FALSE(with_nan == with_nan);
    EXPECT_FALSE(with_nan.is_isomorphic_to(with_nan, 1e-8, 1e-5));  // NaN is never close, but sorting is safe
}

// max_death is used for kind 2 alone. expected lists every point of the curve, including those
// where the value doesn't change.
struct SummaryCase {
    const char* name;
    int kind;  // 0 betti, 1 stable rank, 2 accumulated persistence
    std::vector<std::pair<double, double>> bars;
    double max_death;
    Pts expected;
};

class Summaries : public ::testing::TestWithParam<SummaryCase> {};

TEST_P(Summaries, WorkedExamples) {
    const auto& c = GetParam();
    const auto b = bc(c.bars);
    Pcf<double, double> f = c.kind == 0   ? mw::ph::barcode_to_betti_curve(b)
                            : c.kind == 1 ? mw::ph::barcode_to_stable_rank(b)
                                          : mw::ph::barcode_to_accumulated_persistence(b, c.max_death);
    EXPECT_EQ(pts(f), c.expected) << c.name;
}

// Betti curves count the bars alive at t and keep a point where one bar ends as another begins.
// Stable rank counts the bars longer than t: lengths 1, 2, 2 and 5 give 4, 3, 1, 0. Accumulated
// persistence adds each bar's length at its midpoint, so [0, 2) and [1, 3) add 2 at time 1 and 2
// at time 2. Infinite bars are left out of it even with an infinite max_death; a death equal to
// max_death still counts, a later one does not.
INSTANTIATE_TEST_SUITE_P(
    All, Summaries,
    ::testing::Values(
        SummaryCase{"betti empty", 0, {}, 0, {{0, 0}}}, SummaryCase{"betti inf", 0, {{0, kInf}}, 0, {{0, 1}}},
        SummaryCase{"betti 1-3", 0, {{1, 3}}, 0, {{0, 0}, {1, 1}, {3, 0}}},
        SummaryCase{"betti touching", 0, {{0, 1}, {1, 2}}, 0, {{0, 1}, {1, 1}, {2, 0}}},
        SummaryCase{"betti zero length", 0, {{2, 2}}, 0, {{0, 0}, {2, 0}}},
        SummaryCase{"betti max death", 0, {{1, kMax}}, 0, {{0, 0}, {1, 1}}},
        // negative times are moved to 0: the curve restricted to [0, inf)
        SummaryCase{"betti negative birth", 0, {{-1, 2}}, 0, {{0, 1}, {2, 0}}},
        SummaryCase{"betti all negative", 0, {{-2, -1}, {0, 1}}, 0, {{0, 1}, {1, 0}}},
        SummaryCase{"betti nan", 0, {{std::nan(""), 1}, {0, std::nan("")}, {1, 2}}, 0, {{0, 0}, {1, 1}, {2, 0}}},
        SummaryCase{"rank empty", 1, {}, 0, {{0, 0}}},
        SummaryCase{"rank 1 2 2 5", 1, {{0, 1}, {1, 3}, {2, 4}, {0, 5}}, 0, {{0, 4}, {1, 3}, {2, 1}, {5, 0}}},
        SummaryCase{"rank inf", 1, {{0, 1}, {0, kInf}}, 0, {{0, 2}, {1, 1}}},
        SummaryCase{"rank only inf", 1, {{0, kInf}}, 0, {{0, 1}}},
        SummaryCase{"rank zero life", 1, {{3, 3}, {0, 1}}, 0, {{0, 2}, {0, 1}, {1, 0}}},
        // a bar that closes before it opens is alive at no time and counts nowhere
        SummaryCase{"rank negative life", 1, {{3, 1}, {0, 1}}, 0, {{0, 1}, {1, 0}}},
        SummaryCase{"ap empty", 2, {}, kInf, {{0, 0}}},
        SummaryCase{"ap inf", 2, {{0, 2}, {1, 3}, {0, kInf}}, kInf, {{0, 0}, {1, 2}, {2, 4}}},
        SummaryCase{"ap max 2", 2, {{0, 2}, {1, 3}, {0, kInf}}, 2, {{0, 0}, {1, 2}}},
        SummaryCase{"ap all skipped", 2, {{0, 5}, {0, kInf}}, 2, {{0, 0}}},
        SummaryCase{"ap midpoint 0", 2, {{-1, 1}}, kInf, {{0, 2}}},
        SummaryCase{"ap negative midpoint", 2, {{-3, 1}, {1, 3}}, kInf, {{0, 4}, {2, 6}}},
        SummaryCase{"ap nan max", 2, {{0, 2}}, std::nan(""), {{0, 0}, {1, 2}}},
        // the midpoint of a bar near the largest double, whose ends' sum overflows
        SummaryCase{"ap huge", 2, {{1e308, 1.5e308}}, kInf, {{0, 0}, {1.25e308, 5e307}}},
        // bars that close before they open are alive at no time and count nowhere
        SummaryCase{"betti reversed", 0, {{3, 1}, {0, 2}}, 0, {{0, 1}, {2, 0}}},
        SummaryCase{"betti only reversed", 0, {{3, 1}, {5, -kInf}}, 0, {{0, 0}}},
        SummaryCase{"ap reversed", 2, {{3, 1}, {0, 2}}, kInf, {{0, 0}, {1, 2}}},
        SummaryCase{"rank only reversed", 1, {{3, 1}}, 0, {{0, 0}}}));

namespace {
// Polls until the task is finished. An error raised by the work comes out of wait_for, which the
// point cloud shape test relies on.
template <class Task>
void wait(Task& t) {
    while (!t.wait_for(std::chrono::milliseconds(100))) {
    }
}
}  // namespace

TEST(SummaryTasks, FillOutputAndReportProgress) {
    mw::Tensor<Barcode<double>> in({2, 3}, Barcode<double>());
    // Each cell gets its own finite bar, [1, 4) for cell {1, 2}, so a result stored there from
    // another cell would show.
    for (size_t i = 0; i < 2; ++i)
        for (size_t j = 0; j < 3; ++j) in({i, j}) = bc({{double(i), double(i + j + 1)}, {0, kInf}});
    // Starts with an unrelated shape to show that start replaces it, before any waiting.
    mw::Tensor<Pcf<double, double>> out({7}, Pcf<double, double>());
    auto task = mw::ph::make_betti_curve_task<double>(in, out);
    task->start(mw::default_executor());
    EXPECT_EQ(out.shape(), (std::vector<size_t>{2, 3}));
    EXPECT_EQ(task->work_step_desc(), "Converting barcodes to Betti curves");
    EXPECT_EQ(task->work_step_unit(), "barcode");
    EXPECT_EQ(task->work_total(), 6u);
    task->request_stop();  // summaries ignore stops
    wait(*task);
    EXPECT_EQ(task->work_completed(), 6u);
    EXPECT_EQ(pts(out({1, 2})), pts(mw::ph::barcode_to_betti_curve(in({1, 2}))));
}

TEST(SummaryTasks, SurviveCallerDroppingTensors) {
    // Both tensors go out of scope at the end of the block, possibly while the work is running, so
    // the task has to keep what it needs alive by itself.
    std::unique_ptr<mw::StoppableTask<void>> task;
    {
        mw::Tensor<Barcode<float>> in({200}, Barcode<float>());
        mw::Tensor<Pcf<float, float>> out;
        task = mw::ph::make_accumulated_persistence_task<float>(in, out, 2.0f);
        task->start(mw::default_executor());
    }
    wait(*task);
    EXPECT_EQ(task->work_completed(), 200u);
}

TEST(SummaryTasks, ZeroDimensionalAndEmptyInputs) {
    // An empty shape means one element, not none. Its bar has length 2, so the rank is 1 up to
    // time 2.
    mw::Tensor<Barcode<double>> scalar(std::vector<size_t>{}, bc({{0, 2}}));
    mw::Tensor<Pcf<double, double>> out;
    auto task = mw::ph::make_stable_rank_task<double>(scalar, out);
    task->start(mw::default_executor());
    wait(*task);
    // For this shape the total is 0 although one barcode is completed, so progress code can't
    // assume completed <= total.
    EXPECT_EQ(task->work_total(), 0u);
    EXPECT_EQ(task->work_completed(), 1u);
    EXPECT_EQ(pts(out(std::vector<size_t>{})), (Pts{{0, 1}, {2, 0}}));
    // A dimension of length 0 leaves nothing to convert; the task must still finish and reshape
    // out, reused from above.
    mw::Tensor<Barcode<double>> empty({3, 0}, Barcode<double>());
    auto task2 = mw::ph::make_stable_rank_task<double>(empty, out);
    task2->start(mw::default_executor());
    wait(*task2);
    EXPECT_EQ(out.shape(), (std::vector<size_t>{3, 0}));
}

TEST(RipsTask, PointCloudsAndShapeError) {
    mw::Tensor<mw::Tensor<double>> in({3}, mw::Tensor<double>());
    mw::Tensor<double> two({2, 1}, 0.0);
    two({1, 0}) = 2.0;
    in({0}) = two;
    in({1}) = mw::Tensor<double>({0, 3}, 0.0);
    mw::Tensor<mw::ph::Barcode<double>> out;
    auto task = mw::detail::make_task<mw::ph::RipserTaskImpl<mw::Tensor<double>, double>>(in, out, 1, false);
    task->start(mw::default_executor());
    // One row per cloud and one column per dimension from 0 to maxdim, here 1.
    EXPECT_EQ(out.shape(), (std::vector<size_t>{3, 2}));
    wait(*task);
    // The points at 0 and 2 merge at distance 2 and one component lives on. Since == depends on
    // order, the infinite bar must come first.
    EXPECT_EQ(out({0, 0}), bc({{0, kInf}, {0, 2}}));
    EXPECT_TRUE(out({1, 0}).empty());
    in({2}) = mw::Tensor<double>({5}, 1.0);
    auto bad = mw::detail::make_task<mw::ph::RipserTaskImpl<mw::Tensor<double>, double>>(in, out, 1, true);
    // The bad shape must not make start throw: the error is expected from wait, so only wait is
    // inside the try block.
    bad->start(mw::default_executor());
    try {
        wait(*bad);
        FAIL() << "no error";
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "Point cloud at index 2 has unexpected shape (5) (should be (m, n))");
    }
}

TEST(RipsTask, PointCloudViewsAreReadThroughTheirStrides) {
    // the unit square, stored coordinate-major: row 0 holds x, row 1 holds y
    std::shared_ptr<double[]> coords(new double[8]{0, 1, 1, 0, 0, 0, 1, 1});
    // Strides {1, 4} make point i (coords[i], coords[4 + i]): (0, 0), (1, 0), (1, 1), (0, 1).
    const mw::Tensor<double> transposed(coords, {4, 2}, {1, 4}, 0, mw::ViewType::Strided, false);
    // Starts at offset 3 and steps back, so point i is (coords[3 - i], coords[7 - i]): the same
    // corners in reverse order.
    const mw::Tensor<double> reversed(coords, {4, 2}, {-1, 4}, 3, mw::ViewType::Strided, false);
    mw::Tensor<mw::Tensor<double>> in({2}, mw::Tensor<double>());
    in({0}) = transposed;
    in({1}) = reversed;
    mw::Tensor<Barcode<double>> out;
    auto task = mw::detail::make_task<mw::ph::RipserTaskImpl<mw::Tensor<double>, double>>(in, out, 1, true);
    task->start(mw::default_executor());
    wait(*task);
    for (size_t i = 0; i < 2; ++i) {
        // Four corners merge through three sides of length 1. The last task argument is true here
        // and no infinite bar is expected; the point cloud test above passes false and expects
        // one.
        EXPECT_EQ(out({i, 0}), bc({{0, 1}, {0, 1}, {0, 1}})) << i;
        // The fourth side closes the loop at 1, and the diagonals fill it at sqrt(2).
        EXPECT_EQ(out({i, 1}), bc({{1, std::sqrt(2.0)}})) << i;
    }
}

TEST(RipsTask, MaxdimBoundLeavesOutputAlone) {
    mw::Tensor<mw::DistanceMatrix<float>> in({2}, mw::DistanceMatrix<float>());
    // The largest value is a case of its own: maxdim + 1 wraps to 0 there.
    for (uint64_t maxdim : {uint64_t{65}, uint64_t{1} << 40, std::numeric_limits<uint64_t>::max()}) {
        mw::Tensor<mw::ph::Barcode<float>> out({5}, Barcode<float>());
        auto task =
            mw::detail::make_task<mw::ph::RipserTaskImpl<mw::DistanceMatrix<float>, float>>(in, out, maxdim, false);
        try {
            // Unlike a bad cloud shape, a bad maxdim is refused by start itself, before out loses
            // its shape.
            task->start(mw::default_executor());
            FAIL() << maxdim;
        } catch (const std::invalid_argument& e) {
            EXPECT_EQ(std::string(e.what()), "maxdim must be at most 64 (got " + std::to_string(maxdim) + ")");
        }
        EXPECT_EQ(out.shape(), (std::vector<size_t>{5}));
    }
    mw::Tensor<mw::ph::Barcode<float>> out;
    auto task = mw::detail::make_task<mw::ph::RipserTaskImpl<mw::DistanceMatrix<float>, float>>(in, out, 64, false);
    task->start(mw::default_executor());
    wait(*task);
    EXPECT_EQ(out.shape(), (std::vector<size_t>{2, 65}));
}

TEST(RipsTask, MaxdimBoundIsTheLastComputableDimension) {
    // 66 points reach dimension 64 within signed 64-bit simplex indices ...
    EXPECT_NO_THROW(mw::ph::BinomialTable(66, 64 + 2));
    // ... while dimension 65 needs 67 points, whose indices no longer fit
    mw::ph::PackedLowerDistanceMatrix m(std::vector<double>(67 * 66 / 2, 1.0), 67);
    // The constructor itself has to throw; compute is never reached.
    EXPECT_THROW(mw::ph::Ripser(std::move(m), 65, 1.0, 1.0f, 2), std::overflow_error);
}
