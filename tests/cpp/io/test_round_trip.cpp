// Every tensor type and every object type comes back from its record, views
// included, in new row-major storage.

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <functional>
#include <limits>
#include <ostream>
#include <sstream>
#include <streambuf>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "io_compare.hpp"
#include "mlark/tensor/indexing.hpp"

namespace {

using io_test::loaded_object;
using io_test::loaded_tensor;
using io_test::same_tensor;
using io_test::sample_tensor;
using io_test::saved_object;
using io_test::saved_tensor;
using mw::Tensor;

using AllElementTypes =
    ::testing::Types<float, double, int32_t, int64_t, uint32_t, uint64_t, bool, mw::Pcf<float, float>,
                     mw::Pcf<double, double>, mw::Pcf<int32_t, int32_t>, mw::Pcf<int64_t, int64_t>, Tensor<float>,
                     Tensor<double>, mw::ph::Barcode<float>, mw::ph::Barcode<double>, mw::SymmetricMatrix<float>,
                     mw::SymmetricMatrix<double>, mw::DistanceMatrix<float>, mw::DistanceMatrix<double>>;

using AllObjectTypes = ::testing::Types<mw::Pcf<float, float>, mw::Pcf<double, double>, mw::Pcf<int32_t, int32_t>,
                                        mw::Pcf<int64_t, int64_t>, mw::ph::Barcode<float>, mw::ph::Barcode<double>,
                                        mw::SymmetricMatrix<float>, mw::SymmetricMatrix<double>,
                                        mw::DistanceMatrix<float>, mw::DistanceMatrix<double>>;

// Goes through the record and back, and returns the loaded tensor for the caller to compare by
// value. The layout checks sit here, so a test that passes a view learns that the view's strides
// and offset did not travel with it.
template <class T>
Tensor<T> round_trip(const Tensor<T>& t) {
    const mw::AnyTensor any = loaded_tensor(saved_tensor(t));
    EXPECT_TRUE(std::holds_alternative<Tensor<T>>(any));
    // The check above is an EXPECT and does not stop the test, so a record loaded as another type
    // ends here with std::bad_variant_access instead of a wrong comparison.
    const Tensor<T> back = std::get<Tensor<T>>(any);
    EXPECT_EQ(back.strides(), Tensor<T>::row_major_strides(back.shape()));
    EXPECT_EQ(back.offset(), 0);
    EXPECT_TRUE(back.is_contiguous());
    EXPECT_EQ(mw::detail::tensor_data_format(any), mw::data_format<T>());
    return back;
}

template <class T>
class TensorRoundTrip : public ::testing::Test {};
TYPED_TEST_SUITE(TensorRoundTrip, AllElementTypes);

TYPED_TEST(TensorRoundTrip, ContiguousTensorsOfEveryShape) {
    using T = TypeParam;
    // The shapes with a 0 hold no elements, at either end of the shape, so the shape itself must
    // survive without data; {2, 1, 3} has an axis of size one.
    for (const std::vector<size_t>& shape : std::vector<std::vector<size_t>>{{5}, {2, 3}, {0, 3}, {3, 0}, {2, 1, 3}}) {
        SCOPED_TRACE(mw::shape_to_string(shape));
        const Tensor<T> t = sample_tensor<T>(shape);
        const Tensor<T> back = round_trip(t);
        EXPECT_TRUE(same_tensor(t, back));
        // The storage must be new rather than shared with the source. With no elements there is
        // nothing to share, so the pointers are compared only for a non-empty tensor.
        if (t.size() > 0) {
            EXPECT_NE(back.storage().get(), t.storage().get());
        }
    }
}

TYPED_TEST(TensorRoundTrip, NoAxesAndTheDefaultElementLoseNothing) {
    using T = TypeParam;
    // An empty shape still means one element. It has to be the default T{}, since a save refuses a
    // tensor without axes that holds another value, as the last test of the point clouds shows.
    const Tensor<T> back = round_trip(Tensor<T>({}, T{}));
    EXPECT_EQ(back.ndim(), 0u);
    EXPECT_TRUE(io_test::same_value(back.at(std::vector<size_t>{}), T{}));
}

TYPED_TEST(TensorRoundTrip, ViewsComeBackInTheirLogicalOrder) {
    using T = TypeParam;
    // Row-major strides are {5, 1}, so element (i, j) lies at 5 * i + j of the storage. The
    // hand-built views below rely on this.
    const Tensor<T> base = sample_tensor<T>({4, 5});
    const auto& storage = base.storage();
    const std::vector<std::pair<std::string, Tensor<T>>> views = {
        {"every second column", base.slice({mw::slice_all(), mw::slice_range(1, std::nullopt, 2)})},
        {"rows reversed", base.slice({mw::slice_range(std::nullopt, std::nullopt, -1)})},
        {"one row (offset, contiguous data)", base.slice({mw::slice_index(2)})},
        {"transposed", Tensor<T>(storage, {5, 4}, {1, 5}, 0, mw::ViewType::Strided, false)},
        {"broadcast", base.slice({mw::slice_index(1)}).broadcast_to({3, 5})},
        {"flattened slice", base.slice({mw::slice_range(1, 3, std::nullopt)}).flatten()},
        // The view of an inserted axis: marked contiguous, the new axis carrying
        // the stride of the axis after it rather than the row-major one.
        {"inserted axis", Tensor<T>(storage, {4, 1, 5}, {5, 1, 1}, 0, mw::ViewType::Strided, true)},
        {"inserted axis last", Tensor<T>(storage, {4, 5, 1}, {5, 1, 1}, 0, mw::ViewType::Strided, true)},
    };
    for (const auto& [name, view] : views) {
        SCOPED_TRACE(name);
        EXPECT_TRUE(same_tensor(view, round_trip(view)));
    }
}

template <class X>
class ObjectRoundTrip : public ::testing::Test {};
TYPED_TEST_SUITE(ObjectRoundTrip, AllObjectTypes);

TYPED_TEST(ObjectRoundTrip, ComesBackEqual) {
    using X = TypeParam;
    for (size_t i = 0; i < 6; ++i) {
        const X x = io_test::Sample<X>::make(i);
        const mw::AnyObject any = loaded_object(saved_object(x));
        // An ASSERT, because the std::get below would throw on another type and hide which sample
        // failed.
        ASSERT_TRUE(std::holds_alternative<X>(any));
        EXPECT_TRUE(std::get<X>(any) == x) << "sample " << i;
    }
}

TEST(PointCloudRoundTrip, ElementViewsLoadAsContiguousClouds) {
    Tensor<Tensor<double>> clouds({2}, Tensor<double>());
    const Tensor<double> cloud = io_test::Sample<Tensor<double>>::make(2);  // (3, 2)
    // The cloud has strides {2, 1}; swapping them with the shape gives its transpose, whose
    // neighbours in a row lie two elements apart.
    clouds.at(0) = Tensor<double>(cloud.storage(), {2, 3}, {1, 2}, 0, mw::ViewType::Strided, false);
    // A step of -2 from the last row picks rows 2 and 0, in that order.
    clouds.at(1) = cloud.slice({mw::slice_range(std::nullopt, std::nullopt, -2)});
    const Tensor<Tensor<double>> back = round_trip(clouds);
    // round_trip looks at the layout of the outer tensor alone, so the layout of the clouds inside
    // it is checked here.
    for (size_t k = 0; k < 2; ++k) {
        EXPECT_TRUE(same_tensor(clouds.at(k), back.at(k)));
        EXPECT_TRUE(back.at(k).is_contiguous());
        EXPECT_EQ(back.at(k).strides(), Tensor<double>::row_major_strides(back.at(k).shape()));
    }
}

TEST(NumberRoundTrip, FloatBitsAreKept) {
    Tensor<double> t({4}, 0.0);
    t.at(0) = std::numeric_limits<double>::quiet_NaN();
    t.at(1) = -0.0;
    t.at(2) = std::numeric_limits<double>::infinity();
    t.at(3) = std::numeric_limits<double>::denorm_min();
    const Tensor<double> back = round_trip(t);
    // Compares bytes, since == could not tell: a NaN differs from itself and -0.0 equals 0.0.
    EXPECT_EQ(std::memcmp(back.data(), t.data(), 4 * sizeof(double)), 0);
}

TEST(ManyRecords, LoadOneAfterAnotherFromOneStream) {
    std::stringstream stream;
    const Tensor<int32_t> a = sample_tensor<int32_t>({3});
    const mw::Pcf<double, double> f = io_test::Sample<mw::Pcf<double, double>>::make(3);
    const Tensor<mw::Pcf<float, float>> b = sample_tensor<mw::Pcf<float, float>>({2, 2});
    mw::save_tensor(a, stream);
    mw::save_object(f, stream);
    // Marks where the third record starts. Loading the second must stop there, or the third load
    // would begin in the wrong place.
    const auto end_of_second = stream.tellp();
    mw::save_tensor(b, stream);

    // The records are read in the order they were written, and the kind of load must match:
    // tensor, object, tensor. All three results have different types, so a mixed-up record fails
    // in std::get.
    EXPECT_TRUE(same_tensor(std::get<Tensor<int32_t>>(mw::load_tensor(stream)), a));
    EXPECT_TRUE((std::get<mw::Pcf<double, double>>(mw::load_object(stream)) == f));
    EXPECT_EQ(stream.tellg(), end_of_second);  // exactly the record, nothing more
    EXPECT_TRUE(same_tensor(std::get<Tensor<mw::Pcf<float, float>>>(mw::load_tensor(stream)), b));
}

// A stream whose target runs the caller's code (as a Python file's write may):
// `on_write` is called at each write, with the length the write brings the
// record to, before the stream keeps the write's bytes.
class CallingBuf : public std::streambuf {
public:
    explicit CallingBuf(std::function<void(size_t)> on_write) : on_write_(std::move(on_write)) {}
    std::string bytes;

protected:
    // No put area is set and overflow is not overridden, so block writes through sputn arrive
    // here, while a single character put with sputc would fail.
    std::streamsize xsputn(const char* s, std::streamsize n) override {
        // Runs before the append, so the callback can change the source while the stream still has
        // this write's bytes to take from `s`.
        on_write_(bytes.size() + static_cast<size_t>(n));
        bytes.append(s, static_cast<size_t>(n));
        return n;
    }

private:
    std::function<void(size_t)> on_write_;
};

// Runs `change` once, at the write that brings the record to `at` bytes.
std::function<void(size_t)> once_at(size_t at, std::function<void()> change) {
    return [at, change = std::move(change)](size_t length) mutable {
        // std::exchange empties `change` before the call, so later writes find nothing to run,
        // even one made from inside `change` itself. The length need not hit `at` exactly: the
        // first write to reach or pass it counts.
        if (change && length >= at) std::exchange(change, nullptr)();
    };
}

template <class T>
class ElementReplacedWhileSaved : public ::testing::Test {};
using ElementsWithArrays =
    ::testing::Types<mw::Pcf<double, double>, mw::ph::Barcode<float>, Tensor<double>, mw::SymmetricMatrix<double>>;
TYPED_TEST_SUITE(ElementReplacedWhileSaved, ElementsWithArrays);

TYPED_TEST(ElementReplacedWhileSaved, IsWrittenFromTheValueItHadWhenItsWriteBegan) {
    using T = TypeParam;
    Tensor<T> t = sample_tensor<T>({3});
    // A copy, so that the replacements made in `t` during the save leave the expected value alone.
    Tensor<T> expected = t.copy();
    expected.at(0) = io_test::Sample<T>::make(5);  // replaced by the header's writes already
    // Each write gives element 0 a new value of its own, releasing the arrays of the
    // value it held.
    CallingBuf buf([&](size_t) { t.at(0) = io_test::Sample<T>::make(5); });
    std::ostream os(&buf);
    mw::save_tensor(t, os);
    // Every replacement is the same sample, so the expected bytes do not depend on how many writes
    // the save makes. Elements 1 and 2 must come out untouched.
    EXPECT_EQ(buf.bytes, saved_tensor(expected));
}

template <class T>
class DistancesChangedWhileSaved : public ::testing::Test {};
using DistanceScalars = ::testing::Types<float, double>;
TYPED_TEST_SUITE(DistancesChangedWhileSaved, DistanceScalars);

// The matrix is checked before the record's first byte, and changed by the
// write of its size, right before its entries: a NaN must not reach a record
// that no load could read, and a distance is written as it is then.
TYPED_TEST(DistancesChangedWhileSaved, ANaNIsRefusedWhereTheSaveMeetsItAndADistanceIsWritten) {
    using T = TypeParam;
    const size_t n = 1200;
    for (const bool in_tensor : {false, true}) {
        for (const T entry : {std::numeric_limits<T>::quiet_NaN(), T(7)}) {
            mw::DistanceMatrix<T> m(n, T(1));
            // The matrix under test goes in the last slot, so that its entries end the record in
            // the tensor case as they do in the object case.
            Tensor<mw::DistanceMatrix<T>> t({2}, mw::DistanceMatrix<T>());
            t.at(1) = m;  // a copy shares the entries
            // A first save, undisturbed, measures the record. Its length holds for the second save
            // too, as only the value of one entry changes there.
            const size_t length = in_tensor ? saved_tensor(t).size() : saved_object(m).size();
            // The entries are the last storage_count() * sizeof(T) bytes, so the subtraction gives
            // the length of all that precedes them. The write that reaches this length changes the
            // entry.
            CallingBuf buf(once_at(length - m.storage_count() * sizeof(T), [&] { m(n - 1, n - 2) = entry; }));
            std::ostream os(&buf);
            const std::string message = mw_test::message_of([&] {
                if (in_tensor) {
                    mw::save_tensor(t, os);
                } else {
                    mw::save_object(m, os);
                }
            });
            if (std::isnan(entry)) {
                EXPECT_EQ(message, "Cannot save a distance matrix that contains NaN: it could not be loaded back");
                // The refusal came in the middle of the record, so there is nothing complete to
                // load.
                continue;
            }
            ASSERT_EQ(message, "<no exception>");
            const mw::DistanceMatrix<T> back =
                in_tensor ? std::get<Tensor<mw::DistanceMatrix<T>>>(loaded_tensor(buf.bytes)).at(1)
                          : std::get<mw::DistanceMatrix<T>>(loaded_object(buf.bytes));
            EXPECT_EQ(back(n - 1, n - 2), T(7));
            // A neighbouring entry keeps its 1: the change reached the record for one distance and
            // no other.
            EXPECT_EQ(back(n - 1, 0), T(1));
        }
    }
}

TEST(PointCloudChangedWhileSaved, ACloudWithNoAxesPutInIsRefusedWhereTheSaveMeetsIt) {
    for (const float value : {2.0f, 0.0f}) {
        Tensor<Tensor<float>> clouds({3}, Tensor<float>({2, 2}, 1.0f));
        // The threshold of 1 byte is met by the first write that carries data, so cloud 2 changes
        // after the save has begun but before its own turn comes.
        CallingBuf buf(once_at(1, [&] { clouds.at(2) = Tensor<float>({}, value); }));  // at the magic
        std::ostream os(&buf);
        const std::string message = mw_test::message_of([&] { mw::save_tensor(clouds, os); });
        if (value != 0.0f) {
            EXPECT_EQ(message, "Cannot save a tensor with no axes: its value would be lost");
            continue;
        }
        ASSERT_EQ(message, "<no exception>");  // holding the default value, nothing is lost
        const auto back = std::get<Tensor<Tensor<float>>>(loaded_tensor(buf.bytes));
        EXPECT_EQ(back.at(2).ndim(), 0u);
        // The clouds before the replaced one keep their shape in the record.
        EXPECT_EQ(back.at(1).shape(), (std::vector<size_t>{2, 2}));
    }
}

}  // namespace
