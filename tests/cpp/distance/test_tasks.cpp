/*
 * Runs the computations over whole collections (pairwise distances, cross-distances, the inner
 * product kernel and norms) and checks them against single-pair or single-function results. Each
 * driver returns a task together with its result: the result has its shape at once, but its values
 * may be read only after the task has been waited on or destroyed, except for norms, which are
 * ready on return. The task also reports total work, completed work and a step description.
 * Further tests stop tasks midway, drop the task, result or input while work may be running, and
 * capture what is written to standard output. The last tests compare exactly with a plain
 * rectangle walk, using shared, repeated and irregular breakpoint times.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <iostream>
#include <limits>
#include <memory>
#include <random>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "mlark/executor/executor.hpp"
#include "mlark/executor/settings.hpp"
#include "mlark/pcf/distance_drivers.hpp"
#include "mlark/pcf/integral_ops.hpp"
#include "mlark/pcf/norms.hpp"
#include "support/test_support.hpp"

namespace {

using namespace std::chrono_literals;

template <class T>
using PcfT = mw::Pcf<T, T>;

template <class T>
PcfT<T> random_pcf(std::mt19937_64& rng, int k) {
    // Values are never negative here, so the inner products of two such functions are not either.
    std::uniform_real_distribution<T> val(0, 3);
    std::uniform_real_distribution<T> gap(0.05, 1);
    std::vector<mw::Point<T, T>> pts;
    T t = 0;
    for (int i = 0; i < k; ++i) {
        // Ending in 0 keeps the piece that runs to the largest time from dominating each integral.
        pts.push_back({t, i + 1 == k ? T(0) : val(rng)});
        t += gap(rng);
    }
    return PcfT<T>(std::move(pts));
}

template <class T>
mw::Tensor<PcfT<T>> random_tensor(std::vector<size_t> shape, uint64_t seed, int max_points = 12) {
    std::mt19937_64 rng(seed);
    mw::Tensor<PcfT<T>> t(shape, PcfT<T>());
    // Lengths go through 1 to max_points in turn. Each function at a multiple of max_points has
    // one breakpoint and is zero everywhere, so pairs of zero functions occur as well.
    for (size_t k = 0; k < t.size(); ++k) t.at_linear(k) = random_pcf<T>(rng, 1 + int(k % max_points));
    return t;
}

using mw_test::message_of;

// Returns false after a minute, so a task that hangs turns into a failed assertion. An error
// raised by the work comes out of this call as an exception.
bool finish(mw::StoppableTask<void>& task) { return task.wait_for(std::chrono::milliseconds(60000)); }

// Settings changed by a test are restored afterwards.
struct SettingsGuard {
    // Copied when the guard is built, so the guard has to be declared before the first change to a
    // setting.
    mw::Settings saved = mw::settings();
    ~SettingsGuard() { mw::settings() = saved; }
};

struct CoutCapture {
    std::ostringstream text;
    // Members are initialised in order of declaration, so text has to stand before old: its buffer
    // is handed to cout here. The destructor body puts the old buffer back before text is
    // destroyed, so cout is not left with a dead buffer.
    std::streambuf* old = std::cout.rdbuf(text.rdbuf());
    ~CoutCapture() { std::cout.rdbuf(old); }
};

template <class T>
class DriverTest : public ::testing::Test {};
using Reals = ::testing::Types<float, double>;
TYPED_TEST_SUITE(DriverTest, Reals);

TYPED_TEST(DriverTest, PdistMatchesPairValues) {
    using T = TypeParam;
    auto pcfs = random_tensor<T>({37}, 1);
    for (T p : {T(1), T(2.5)}) {
        // The exponent 1 has an operation of its own; other exponents go through the general one.
        // Both calls return the same types, so one binding serves for either.
        auto [task, m] = p == T(1) ? mw::pdist(pcfs, mw::OperationL1Dist<T, T>{}, {})
                                   : mw::pdist(pcfs, mw::OperationLpDist<T, T>(p), {});
        ASSERT_TRUE(finish(*task));
        // Each unordered pair is one unit of work: 37 * 36 / 2 = 666, with the diagonal not
        // counted.
        EXPECT_EQ(task->work_total(), 37u * 36u / 2u);
        EXPECT_EQ(task->work_completed(), 37u * 36u / 2u);
        EXPECT_EQ(task->work_step_desc(), "Computing distance matrix.");
        EXPECT_EQ(task->work_step_unit(), "integral");
        ASSERT_EQ(m.size(), 37u);
        for (size_t i = 0; i < 37; ++i) {
            for (size_t j = 0; j < 37; ++j) {
                // Both (i, j) and (j, i) are compared exactly. Swapping the functions only flips
                // the sign inside the absolute value, so the sums round alike.
                const T expected = i == j ? T(0) : mw::lp_distance(pcfs.at(i), pcfs.at(j), p);
                EXPECT_EQ(std::as_const(m)(i, j), expected) << i << "," << j;
            }
        }
    }
}

TYPED_TEST(DriverTest, ZeroWidthPiecesAddNothingOnEveryPath) {
    using T = TypeParam;
    // Breakpoints of equal times holding an infinite value: the side-by-side and
    // the single walks of every task must skip them.
    auto plain = random_tensor<T>({23}, 12);
    auto poisoned = plain.copy();
    // Only every second function is changed, so the pairs cover two changed functions, one changed
    // with one plain, and two plain ones.
    for (size_t k = 0; k < 23; k += 2) {
        std::vector<mw::Point<T, T>> pts(plain.at(k).points());
        const size_t at = pts.size() / 2;
        // The new point repeats the time of the point it is put in front of, so infinity holds
        // over width 0 and the old value takes over at once. Multiplying would give 0 * inf, which
        // is NaN and would spoil the sum, so the piece has to be skipped. For a function with one
        // breakpoint, the repeated time is 0 itself.
        pts.insert(pts.begin() + static_cast<std::ptrdiff_t>(at), {pts[at].t, std::numeric_limits<T>::infinity()});
        poisoned.at(k) = PcfT<T>(std::move(pts));
    }
    auto [t1, m1] = mw::pdist(plain, mw::OperationL1Dist<T, T>{}, {});
    auto [t2, m2] = mw::pdist(poisoned, mw::OperationL1Dist<T, T>{}, {});
    auto [t3, x1] = mw::cdist(plain, plain, mw::OperationLpDist<T, T>(T(2)), {});
    auto [t4, x2] = mw::cdist(poisoned, poisoned, mw::OperationLpDist<T, T>(T(2)), {});
    auto [t5, k1] = mw::l2_kernel(plain, {});
    auto [t6, k2] = mw::l2_kernel(poisoned, {});
    for (auto* t : {t1.get(), t2.get(), t3.get(), t4.get(), t5.get(), t6.get()}) ASSERT_TRUE(finish(*t));
    for (size_t i = 0; i < 23; ++i) {
        for (size_t j = 0; j < 23; ++j) {
            EXPECT_EQ(std::as_const(m2)(i, j), std::as_const(m1)(i, j)) << i << "," << j;
            EXPECT_EQ(x2.at({i, j}), x1.at({i, j})) << i << "," << j;
            EXPECT_EQ(std::as_const(k2)(i, j), std::as_const(k1)(i, j)) << i << "," << j;
        }
    }
}

TYPED_TEST(DriverTest, KernelMatchesPairValues) {
    using T = TypeParam;
    auto pcfs = random_tensor<T>({23}, 2);
    auto [task, m] = mw::l2_kernel<T>(pcfs, {});
    ASSERT_TRUE(finish(*task));
    // The kernel includes the diagonal, so the total is 23 * 24 / 2 = 276 where distances would
    // need 253.
    EXPECT_EQ(task->work_total(), 23u * 24u / 2u);
    EXPECT_EQ(task->work_completed(), task->work_total());
    EXPECT_EQ(task->work_step_desc(), "Computing kernel matrix.");
    for (size_t i = 0; i < 23; ++i) {
        for (size_t j = 0; j < 23; ++j) {
            EXPECT_EQ(m(i, j), mw::pair_value(pcfs.at(i), pcfs.at(j), mw::OperationL2InnerProduct<T, T>{}));
        }
    }
}

TYPED_TEST(DriverTest, SmallSizes) {
    using T = TypeParam;
    struct Case {
        size_t n;
        uint64_t distance_total;
        uint64_t kernel_total;
    };
    // n functions need n(n - 1)/2 distances but n(n + 1)/2 kernel entries: 3 and 6 for n = 3. A
    // single function thus gives a distance task with nothing to do and a kernel task with one
    // integral.
    for (Case c : {Case{0, 0, 0}, Case{1, 0, 1}, Case{2, 1, 3}, Case{3, 3, 6}}) {
        auto pcfs = random_tensor<T>({c.n}, 3);
        auto [dtask, d] = mw::pdist(pcfs, mw::OperationL1Dist<T, T>{}, {});
        auto [ktask, k] = mw::l2_kernel<T>(pcfs, {});
        ASSERT_TRUE(finish(*dtask));
        ASSERT_TRUE(finish(*ktask));
        EXPECT_EQ(d.size(), c.n);
        EXPECT_EQ(k.size(), c.n);
        EXPECT_EQ(dtask->work_total(), c.distance_total);
        EXPECT_EQ(ktask->work_total(), c.kernel_total);
        EXPECT_EQ(ktask->work_completed(), c.kernel_total);
        // With no functions at all, the tasks are expected to report no step: an empty description
        // and step number 0.
        if (c.n == 0) {
            EXPECT_EQ(dtask->work_step_desc(), "");
            EXPECT_EQ(ktask->work_step(), 0u);
        }
    }
}

TYPED_TEST(DriverTest, StridedViewGivesViewedFunctions) {
    using T = TypeParam;
    auto base = random_tensor<T>({20}, 4);
    // Shape 10, stride 2 and offset 1 make element i of the view the base element 2i + 1, up to
    // 19. A driver that read the storage in sequence, ignoring the stride, would use other
    // functions and fail below.
    mw::Tensor<PcfT<T>> every_second(base.storage(), {10}, {2}, 1, mw::ViewType::Strided, false);
    auto [task, m] = mw::pdist(every_second, mw::OperationL1Dist<T, T>{}, {});
    ASSERT_TRUE(finish(*task));
    for (size_t i = 0; i < 10; ++i) {
        for (size_t j = i + 1; j < 10; ++j) {
            EXPECT_EQ(std::as_const(m)(i, j), mw::lp_distance(base.at(2 * i + 1), base.at(2 * j + 1), T(1)));
        }
    }
}

TYPED_TEST(DriverTest, NotOneDimensionalIsRefused) {
    using T = TypeParam;
    mw::Tensor<PcfT<T>> two_d({2, 3}, PcfT<T>());
    // A default tensor has no axes and prints its shape as (). The pairwise drivers refuse it,
    // while cdist takes a tensor without axes as a single function.
    mw::Tensor<PcfT<T>> zero_d;
    // The refusal is thrown by the call itself, before a task exists, so there is nothing to wait
    // for.
    EXPECT_EQ(message_of([&] { mw::pdist(two_d, mw::OperationL1Dist<T, T>{}, {}); }),
              "pdist: expected a one-dimensional tensor of PCFs, got shape (2, 3)");
    EXPECT_EQ(message_of([&] { mw::pdist(zero_d, mw::OperationLpDist<T, T>(T(2)), {}); }),
              "pdist: expected a one-dimensional tensor of PCFs, got shape ()");
    EXPECT_EQ(message_of([&] { mw::l2_kernel<T>(two_d, {}); }),
              "l2: expected a one-dimensional tensor of PCFs, got shape (2, 3)");
    EXPECT_THROW(mw::l2_kernel<T>(zero_d, {}), std::invalid_argument);
}

TYPED_TEST(DriverTest, InputChangesAfterStartDoNotMatter) {
    using T = TypeParam;
    auto pcfs = random_tensor<T>({300}, 5);
    // A deep copy, because the entries of pcfs are overwritten below and the expected values need
    // the original functions.
    auto reference = pcfs.copy();
    auto [task, m] = mw::pdist(pcfs, mw::OperationL1Dist<T, T>{}, {});
    auto [xtask, x] = mw::cdist(pcfs, pcfs, mw::OperationL1Dist<T, T>{}, {});
    // Replaces the functions in place and then drops the tensor, possibly while both tasks are
    // still running. They have to work on what they took over at the start; otherwise entries
    // would be computed from the replacements or from freed storage.
    for (size_t k = 0; k < 300; ++k) pcfs.at(k) = PcfT<T>();
    pcfs = mw::Tensor<PcfT<T>>();
    ASSERT_TRUE(finish(*task));
    ASSERT_TRUE(finish(*xtask));
    for (size_t i = 0; i < 300; i += 7) {
        for (size_t j = 0; j < 300; j += 11) {
            const T expected = mw::lp_distance(reference.at(i), reference.at(j), T(1));
            if (i != j) {
                EXPECT_EQ(std::as_const(m)(i, j), expected);
            }
            // The output is laid out row by row, so the pair (i, j) of 300 by 300 lies at i * 300
            // + j.
            EXPECT_EQ(x.at_linear(i * 300 + j), expected);
        }
    }
}

TYPED_TEST(DriverTest, NegativeIntegralIsReportedOnWait) {
    using T = TypeParam;
    mw::Tensor<PcfT<T>> pcfs({3}, PcfT<T>());
    // Decreasing times give a rectangle of negative width.
    pcfs.at(1) = PcfT<T>(std::vector<mw::Point<T, T>>{{0, 1}, {2, 0}, {1, 0}});
    // Against a function that is zero, this one integrates to 2 * 0 + (1 - 2) * 1 = -1, which the
    // distance matrix refuses. The function before it gives 2 * 1 + (1 - 2) * 0 = 2 against zero,
    // since its backward step has height 0.
    pcfs.at(2) = PcfT<T>(std::vector<mw::Point<T, T>>{{0, 0}, {2, 1}, {1, 0}});
    auto [task, m] = mw::pdist(pcfs, mw::OperationL1Dist<T, T>{}, {});
    // pdist returns normally here; the refused write happens in the running work and its error
    // reaches the caller through the wait. The second wait then finds an ended task and no error
    // left to raise.
    EXPECT_EQ(message_of([&] { finish(*task); }), "Distance matrix entries must be nonnegative");
    EXPECT_TRUE(finish(*task));  // raised once
}

TYPED_TEST(DriverTest, EmptyPcfIsRefusedBeforeStart) {
    using T = TypeParam;
    mw::Tensor<PcfT<T>> pcfs({3}, PcfT<T>());
    // An explicitly empty list of points differs from a default function: positions 0 and 1 hold
    // defaults and pass, as the reported position 2 shows. The check is made in the call, before
    // any work starts.
    pcfs.at(2) = PcfT<T>(std::vector<mw::Point<T, T>>{});
    EXPECT_EQ(message_of([&] { mw::pdist(pcfs, mw::OperationL1Dist<T, T>{}, {}); }),
              "PCF at position 2 has no breakpoints");
    EXPECT_THROW(mw::cdist(pcfs, pcfs, mw::OperationL1Dist<T, T>{}, {}), std::invalid_argument);
}

TYPED_TEST(DriverTest, CdistShapesAndValues) {
    using T = TypeParam;
    auto x = random_tensor<T>({2, 3}, 6);
    auto y = random_tensor<T>({4}, 7);
    for (T p : {T(1), T(1.5)}) {
        auto [task, out] = p == T(1) ? mw::cdist(x, y, mw::OperationL1Dist<T, T>{}, {})
                                     : mw::cdist(x, y, mw::OperationLpDist<T, T>(p), {});
        ASSERT_TRUE(finish(*task));
        // The output shape is the shape of x followed by that of y. Every function of x meets
        // every function of y, which makes 6 * 4 = 24 integrals, and none is saved by symmetry.
        EXPECT_EQ(out.shape(), (std::vector<size_t>{2, 3, 4}));
        EXPECT_EQ(task->work_total(), 24u);
        EXPECT_EQ(task->work_completed(), 24u);
        EXPECT_EQ(task->work_step_desc(), "Computing cross-distances.");
        EXPECT_EQ(task->work_step_unit(), "integral");
        for (size_t r = 0; r < 2; ++r)
            for (size_t c = 0; c < 3; ++c)
                for (size_t k = 0; k < 4; ++k) EXPECT_EQ(out.at({r, c, k}), mw::lp_distance(x.at({r, c}), y.at(k), p));
    }
}

TYPED_TEST(DriverTest, CdistZeroDimensionalAndEmptyInputs) {
    using T = TypeParam;
    auto y = random_tensor<T>({2}, 8);
    // A tensor without axes is the one PCF it holds.
    const PcfT<T> held(std::vector<mw::Point<T, T>>{{0, 3}, {1, 1}, {4, 0}});
    // An empty shape still means one element, so this tensor contributes no axis to an output
    // shape: with y of shape (2) the result has shape (2).
    mw::Tensor<PcfT<T>> zero_d(std::vector<size_t>{}, held);
    // One axis of length 0 leaves no functions, yet the axes still count in the output shape.
    mw::Tensor<PcfT<T>> hollow({3, 0}, PcfT<T>());
    auto [t1, o1] = mw::cdist(zero_d, y, mw::OperationL1Dist<T, T>{}, {});
    ASSERT_TRUE(finish(*t1));
    EXPECT_EQ(o1.shape(), (std::vector<size_t>{2}));
    EXPECT_EQ(t1->work_total(), 2u);
    for (size_t k = 0; k < 2; ++k) EXPECT_EQ(o1.at(k), mw::lp_distance(held, y.at(k), T(1)));
    auto [t2, o2] = mw::cdist(hollow, y, mw::OperationL1Dist<T, T>{}, {});
    EXPECT_EQ(o2.shape(), (std::vector<size_t>{3, 0, 2}));
    // There is nothing to compute, so the task has to be over already: a wait of 0 ms returns true
    // only for a finished task.
    EXPECT_TRUE(t2->wait_for(0ms));
    EXPECT_EQ(t2->work_total(), 0u);
    auto [t3, o3] = mw::cdist(y, zero_d, mw::OperationLpDist<T, T>(T(2)), {});
    ASSERT_TRUE(finish(*t3));
    EXPECT_EQ(o3.shape(), (std::vector<size_t>{2}));
    for (size_t k = 0; k < 2; ++k) EXPECT_EQ(o3.at(k), mw::lp_distance(y.at(k), held, T(2)));
    auto [t4, o4] = mw::cdist(zero_d, zero_d, mw::OperationL1Dist<T, T>{}, {});
    ASSERT_TRUE(finish(*t4));
    EXPECT_TRUE(o4.shape().empty());
    // The one entry is the distance of held to itself, and an empty index list addresses it.
    EXPECT_EQ(o4.at(std::vector<size_t>{}), T(0));
    auto [t5, o5] = mw::cdist(zero_d, hollow, mw::OperationL1Dist<T, T>{}, {});
    EXPECT_EQ(o5.shape(), (std::vector<size_t>{3, 0}));
    EXPECT_TRUE(t5->wait_for(0ms));
}

TYPED_TEST(DriverTest, NormsThroughTheTaskInterface) {
    using T = TypeParam;
    auto pcfs = random_tensor<T>({2, 3}, 9);
    auto [t1, n1] = mw::lpnorm_l1(pcfs);
    auto [t2, n2] = mw::lpnorm_lp(pcfs, T(3));
    // The values are there before anyone waits.
    for (size_t k = 0; k < 6; ++k) {
        EXPECT_EQ(n1.at_linear(k), mw::single_l1_norm(pcfs.at_linear(k)));
        EXPECT_EQ(n2.at_linear(k), mw::single_lp_norm(pcfs.at_linear(k), T(3)));
    }
    EXPECT_EQ(n1.shape(), (std::vector<size_t>{2, 3}));
    // Norms are computed inside the call, so the task comes back finished and reports no work:
    // zero totals, step 0 and empty texts.
    EXPECT_TRUE(t1->wait_for(0ms));
    EXPECT_EQ(t1->work_total(), 0u);
    EXPECT_EQ(t1->work_completed(), 0u);
    EXPECT_EQ(t1->work_step(), 0u);
    EXPECT_EQ(t1->work_step_desc(), "");
    EXPECT_EQ(t1->work_step_unit(), "");

    mw::Tensor<PcfT<T>> one(std::vector<size_t>{}, PcfT<T>(std::vector<mw::Point<T, T>>{{0, 2}, {3, 0}}));
    auto [t3, n3] = mw::lpnorm_l1(one);
    EXPECT_TRUE(n3.shape().empty());
    // The value 2 over a width of 3 gives 6, in a result that has no axes, like its input.
    EXPECT_EQ(n3.at(std::vector<size_t>{}), T(6));
    mw::Tensor<PcfT<T>> empty({0, 4}, PcfT<T>());
    auto [t4, n4] = mw::lpnorm_lp(empty, T(2));
    EXPECT_EQ(n4.shape(), (std::vector<size_t>{0, 4}));
    EXPECT_TRUE(t4->wait_for(0ms));
}

// Each stored row of the lower triangle is either complete or all zero, and
// the completed count is the sum of the complete rows' pair counts.
template <class T>
void expect_whole_rows(const T* data, size_t n, bool diagonal, const std::vector<T>& full, uint64_t completed) {
    // pairs adds up the entries of the rows found written, to be compared with the task's own
    // count. pos is where the current row begins in the flat storage.
    uint64_t pairs = 0;
    size_t complete_rows = 0;
    size_t pos = 0;
    for (size_t r = 0; r < n; ++r) {
        // Row r has r entries, or r + 1 when the diagonal is stored.
        const size_t len = diagonal ? r + 1 : r;
        size_t written = 0;
        // A row counts as written if at least one entry differs from 0. The input therefore has to
        // give every finished row such an entry: a finished row of zeros would be taken for an
        // untouched one and the counts would disagree. Row 0 without a diagonal is empty and adds
        // nothing either way.
        for (size_t j = 0; j < len; ++j) written += data[pos + j] != T(0);
        if (written != 0) {
            // One nonzero entry obliges the whole row to match the full run, which rules out rows
            // left half done. A failed ASSERT leaves only this helper, not the calling test.
            for (size_t j = 0; j < len; ++j) ASSERT_EQ(data[pos + j], full[pos + j]) << "row " << r;
            pairs += len;
            ++complete_rows;
        }
        pos += len;
    }
    EXPECT_EQ(pairs, completed);
    EXPECT_LT(complete_rows, n);
}

TEST(TaskStop, PdistStopsBetweenRows) {
    auto pcfs = random_tensor<double>({2000}, 10, 60);
    auto [full_task, full] = mw::pdist(pcfs, mw::OperationL1Dist<double, double>{}, {});
    ASSERT_TRUE(finish(*full_task));
    // Copied in storage order, so the helper can use one position for both the stopped and the
    // full run.
    std::vector<double> expected(full.data(), full.data() + full.storage_count());

    auto [task, m] = mw::pdist(pcfs, mw::OperationL1Dist<double, double>{}, {});
    // Stop once some rows are done, so that both kinds of row exist.
    const auto deadline = std::chrono::steady_clock::now() + 30s;
    while (task->work_completed() == 0 && std::chrono::steady_clock::now() < deadline) std::this_thread::yield();
    // This only asks for a stop. Rows already begun are still completed, so the wait below has to
    // come before the counts and values are read.
    task->request_stop();
    ASSERT_TRUE(finish(*task));
    EXPECT_EQ(task->work_total(), 2000u * 1999u / 2u);
    // Holds only if the stop arrives before the end, which is why the input is large: 1999000
    // integrals over functions of up to 60 breakpoints.
    EXPECT_LT(task->work_completed(), task->work_total());
    expect_whole_rows(m.data(), 2000, false, expected, task->work_completed());
}

TEST(TaskStop, CdistStopsBetweenRows) {
    auto x = random_tensor<float>({3000}, 11, 60);
    auto y = random_tensor<float>({1000}, 12, 60);
    auto [task, out] = mw::cdist(x, y, mw::OperationL1Dist<float, float>{}, {});
    // Asked for right after the start, so perhaps no row is done yet. Zero completed work is a
    // valid outcome and passes the checks below.
    task->request_stop();
    ASSERT_TRUE(finish(*task));
    EXPECT_EQ(task->work_total(), 3000000u);
    // A row holds the 1000 distances from one function of x, and work is counted in whole rows.
    EXPECT_EQ(task->work_completed() % 1000, 0u);
    EXPECT_LT(task->work_completed(), task->work_total());
    uint64_t rows = 0;
    for (size_t a = 0; a < 3000; ++a) {
        size_t written = 0;
        // The zero functions in x still differ from the nonzero ones in y, so their finished rows
        // are recognised too.
        for (size_t i = 0; i < 1000; ++i) written += out.at_linear(a * 1000 + i) != 0.0f;
        if (written) {
            ++rows;
            // One column stands in for the row here; the count after the loop checks that the
            // written rows are the completed ones.
            EXPECT_EQ(out.at_linear(a * 1000 + 5), mw::lp_distance(x.at(a), y.at(5), 1.0f));
        }
    }
    EXPECT_EQ(rows * 1000, task->work_completed());
}

TEST(TaskLifetime, DroppingResultOrTaskWhileRunning) {
    auto pcfs = random_tensor<float>({2000}, 13, 40);
    {
        // The result goes first; the task keeps the storage alive until it ends.
        auto result = mw::pdist(pcfs, mw::OperationL1Dist<float, float>{}, {});
        // Moved out of the pair so that the matrix can be given up by itself, while the task may
        // still be writing to its storage.
        auto task = std::move(result.first);
        result.second = mw::DistanceMatrix<float>();
        task.reset();
    }
    {
        // The task goes first: it stops and waits; the matrix stays readable.
        auto [task, m] = mw::l2_kernel<float>(pcfs, {});
        task.reset();
        float sum = 0;
        // Reading every entry shows that the storage outlives the task. Rows that were not reached
        // hold 0 and finished ones hold nonnegative products, so the sum is at least 0; a NaN
        // would fail the comparison.
        for (uint64_t k = 0; k < m.storage_count(); ++k) sum += m.data()[k];
        EXPECT_GE(sum, 0.0f);
    }
    {
        auto [task, out] = mw::cdist(pcfs, pcfs, mw::OperationL1Dist<float, float>{}, {});
        // Output and input are both dropped before the task. This block has to come last, since it
        // empties pcfs, which the blocks above still use.
        out = mw::Tensor<float>();
        pcfs = mw::Tensor<PcfT<float>>();
        task.reset();
    }
}

TEST(Runner, NoGpuPoolMeansCpu) {
    SettingsGuard guard;
    // With force_cpu off and a threshold of 0, the missing GPU pool is left as the reason for
    // computing on the CPU.
    mw::settings().force_cpu = false;
    mw::settings().cuda_threshold = 0;
    mw::settings().device_verbose = true;
    // A precondition of the test: if the executor had a GPU pool, the expectations below would not
    // apply, so the test stops here.
    ASSERT_EQ(mw::default_executor().gpu(), nullptr);
    int calls = 0;
    // Only counts its calls. The count has to stay 0, as the driver should not turn to the runner
    // without a GPU pool.
    mw::PairwiseRunner<float> runner = [&calls](mw::DistanceMatrix<float>&, const std::vector<PcfT<float>>&, float,
                                                float) -> mw::TaskPtr {
        ++calls;
        return nullptr;
    };
    auto pcfs = random_tensor<float>({5}, 14);
    // Declared before the task, so it is destroyed after it, and cout stays redirected for the
    // whole life of the task.
    CoutCapture capture;
    auto [task, m] = mw::pdist(pcfs, mw::OperationL1Dist<float, float>{}, runner);
    ASSERT_TRUE(finish(*task));
    EXPECT_EQ(calls, 0);
    EXPECT_EQ(capture.text.str(), "Integral computation on CPU(s)\n");
}

TEST(Verbose, LinesOfEachRequest) {
    SettingsGuard guard;
    mw::settings().device_verbose = true;
    auto pcfs = random_tensor<double>({4}, 15);
    mw::Tensor<PcfT<double>> none({0}, PcfT<double>());
    struct Case {
        std::function<mw::TaskPtr()> call;
        std::string line;
    };
    // Each request is wrapped in a function, so that it starts only under the capture made for it
    // in the loop. The functions return just the task and let the result go, which the task has to
    // withstand. Cross-distances write no line, and neither do distances or kernels of an empty
    // input.
    std::vector<Case> cases = {
        {[&] { return mw::pdist(pcfs, mw::OperationL1Dist<double, double>{}, {}).first; },
         "Integral computation on CPU(s)\n"},
        {[&] { return mw::pdist(pcfs, mw::OperationLpDist<double, double>(2.0), {}).first; },
         "Integral computation on CPU(s)\n"},
        {[&] { return mw::l2_kernel<double>(pcfs, {}).first; }, "Kernel computation on CPU(s)\n"},
        {[&] { return mw::cdist(pcfs, pcfs, mw::OperationL1Dist<double, double>{}, {}).first; }, ""},
        {[&] { return mw::pdist(none, mw::OperationL1Dist<double, double>{}, {}).first; }, ""},
        {[&] { return mw::l2_kernel<double>(none, {}).first; }, ""},
    };
    for (auto& c : cases) {
        // A fresh capture for each case, so the text holds the lines of one request only.
        CoutCapture capture;
        auto task = c.call();
        ASSERT_TRUE(finish(*task));
        EXPECT_EQ(capture.text.str(), c.line);
    }
}

}  // namespace

namespace {

// Reference pair value straight from the library's rectangle walk.
template <class T, class Op>
T walk_value(const PcfT<T>& f, const PcfT<T>& g, const Op& op) {
    // The sum follows the order of the walk, one rectangle at a time. The exact comparisons below
    // depend on this, because another order could round differently.
    T sum = 0;
    mw::iterate_rectangles(
        f, g,
        [&](const mw::Rectangle<T, T>& r) {
            const T w = r.right - r.left;
            const T prod = w * op(r.f_value, r.g_value);
            sum = sum + prod;
        },
        T(0), std::numeric_limits<T>::max());
    // Applies the operation's last step to the sum, such as the root for an Lp distance.
    return op.finalize(sum);
}

// Functions on a few shared grids (one with a repeated time and one starting
// with a repeated 0), interleaved, plus functions on grids of their own.
template <class T>
mw::Tensor<PcfT<T>> grid_tensor(size_t n, uint64_t seed) {
    std::mt19937_64 rng(seed);
    std::uniform_real_distribution<T> val(-2, 3);
    const std::vector<std::vector<T>> grids = {
        {0, 0.5, 1, 1.5, 2.25, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 17},
        {0, 0, 0.25, 1, 1, 2, 3.5},
        {0, 0.1, 0.2},
    };
    mw::Tensor<PcfT<T>> t({n}, PcfT<T>());
    for (size_t i = 0; i < n; ++i) {
        // Runs of equal grids, long enough for whole lane blocks, broken up now and then.
        const size_t pick = i % 37 == 0 ? 4 : (i / 40) % 5;
        std::vector<mw::Point<T, T>> pts;
        if (pick < grids.size()) {
            for (T time : grids[pick]) pts.push_back({time, val(rng)});
        } else {
            pts = random_pcf<T>(rng, 1 + int(i % 9)).points();
        }
        // On the shared grids the last value is otherwise random, so the piece up to the largest
        // time can swamp the sum or overflow to infinity. Such results have to match as well, and
        // equal infinities do compare equal.
        if (i % 4 == 0) pts.back().v = 0;
        t.at(i) = PcfT<T>(std::move(pts));
    }
    return t;
}

TYPED_TEST(DriverTest, SharedGridsMatchTheWalkExactly) {
    using T = TypeParam;
    // One more than 256, so dividing the functions into blocks of 2, 4 or any higher power of two
    // up to 256 leaves one over.
    const size_t n = 257;
    auto pcfs = grid_tensor<T>(n, 21);
    auto [dtask, d] = mw::pdist(pcfs, mw::OperationL1Dist<T, T>{}, {});
    auto [ptask, p] = mw::pdist(pcfs, mw::OperationLpDist<T, T>(T(1.5)), {});
    auto [ktask, k] = mw::l2_kernel<T>(pcfs, {});
    auto [xtask, x] = mw::cdist(pcfs, pcfs, mw::OperationL1Dist<T, T>{}, {});
    // Waits for the four tasks in turn; all of them have to be finished before any entry is
    // compared.
    ASSERT_TRUE(finish(*dtask) && finish(*ptask) && finish(*ktask) && finish(*xtask));
    for (size_t i = 0; i < n; ++i) {
        for (size_t j = 0; j < n; ++j) {
            // A symmetric result has one value for (i, j) and (j, i), so the reference puts the
            // smaller index first for both. The cross-distances compute each order separately and
            // are compared with i and j as given.
            const auto& f = pcfs.at(std::min(i, j));
            const auto& g = pcfs.at(std::max(i, j));
            // The distance matrices store no diagonal, so only the kernel and the cross-distances
            // are compared there.
            if (i != j) {
                ASSERT_EQ(std::as_const(d)(i, j), walk_value(f, g, mw::OperationL1Dist<T, T>{})) << i << "," << j;
                ASSERT_EQ(std::as_const(p)(i, j), walk_value(f, g, mw::OperationLpDist<T, T>(T(1.5)))) << i << "," << j;
            }
            ASSERT_EQ(k(i, j), walk_value(f, g, mw::OperationL2InnerProduct<T, T>{})) << i << "," << j;
            ASSERT_EQ(x.at({i, j}), walk_value(pcfs.at(i), pcfs.at(j), mw::OperationL1Dist<T, T>{})) << i << "," << j;
        }
    }
}

TYPED_TEST(DriverTest, IntegralMatchesTheWalkOnRaggedFunctions) {
    using T = TypeParam;
    std::mt19937_64 rng(22);
    std::uniform_int_distribution<int> coin(0, 3);
    for (int trial = 0; trial < 300; ++trial) {
        auto f = random_pcf<T>(rng, 1 + trial % 11);
        auto g = random_pcf<T>(rng, 1 + trial % 6);
        // Shared and repeated times exercise the equal-time steps of the walk.
        std::vector<mw::Point<T, T>> fp = f.points();
        // The coin is drawn first in both conditions, so the random sequence does not depend on
        // the lengths. This step gives points 1 and 2 the same time, which leaves the value of
        // point 1 a width of zero.
        if (coin(rng) == 0 && fp.size() > 2) fp[2].t = fp[1].t;
        // Gives f and g a common time after 0. Point 2 sets no limit on the move, so times can
        // also run backwards: 0, 0.2, 0.4 with a new second time of 0.9 becomes 0, 0.9, 0.4. Both
        // sides of the comparisons below receive the same altered function.
        if (coin(rng) == 0 && g.points().size() > 1 && fp.size() > 1) fp[1].t = g.points()[1].t;
        f = PcfT<T>(std::move(fp));
        EXPECT_EQ(mw::lp_distance(f, g, T(1)), walk_value(f, g, mw::OperationL1Dist<T, T>{}));
        EXPECT_EQ(mw::lp_distance(f, g, T(2)), walk_value(f, g, mw::OperationLpDist<T, T>(T(2))));
        EXPECT_EQ(mw::pair_value(f, g, mw::OperationL2InnerProduct<T, T>{}),
                  walk_value(f, g, mw::OperationL2InnerProduct<T, T>{}));
    }
}

}  // namespace
