// The reader's checks and messages, and what it does with counts it cannot
// trust. Forged counts run under ASan here: an allocation sized by one of them
// would abort the program instead of failing the test.

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <sstream>
#include <string>
#include <variant>

#include "io_compare.hpp"

namespace {

using io_test::Bytes;
using io_test::loaded_object;
using io_test::loaded_tensor;
using mw::Tensor;
using mw_test::message_of;

// Feeds the two loaders records that are forged, cut short or served by awkward streams, and
// compares the thrown text word for word. Records are assembled with the byte builder in the order
// in which they are read: header, kind, type code, then counts and payload. The two functions here
// run a loader on such bytes and hand back its message, so a test fails as soon as a different
// check fires first. The tests move outward from the header through tensor bodies and object
// payloads to the stream itself, where a failing source must be told apart from data that ends
// early.
std::string tensor_error(const std::string& bytes) {
    return message_of([&] { loaded_tensor(bytes); });
}
std::string object_error(const std::string& bytes) {
    return message_of([&] { loaded_object(bytes); });
}

// Expected where a fixed-size number, such as a count, a type code or an element, is cut short or
// missing. Magic, mark and string characters that run out give "Unexpected EOF" instead, so the
// text also tells which kind of read failed.
const std::string short_number = "Incorrect number of bytes returned (file may be corrupted)";
const std::string too_large = "Tensor shape in saved data is too large (file may be corrupted)";
// 2^62 is below the 2^63 limit on shape products, so a single axis of this extent passes the shape
// check and the reader goes on to the elements. Multiplied by 4 it is 2^64, which wraps to 0 in 64
// bits.
constexpr uint64_t huge = uint64_t(1) << 62;

struct HeaderCase {
    std::string name;
    std::string bytes;
    std::string message;
};

class HeaderFailure : public ::testing::TestWithParam<HeaderCase> {};

// Both entry points must report the same thing, because these failures come up before the content
// kind is looked at.
TEST_P(HeaderFailure, Message) {
    EXPECT_EQ(tensor_error(GetParam().bytes), GetParam().message);
    EXPECT_EQ(object_error(GetParam().bytes), GetParam().message);
}

// Ends right after the version, so that a case can append the header strings itself and break them
// at a chosen byte. The parameter has to stay a 32-bit type, since its size decides how many bytes
// are written.
std::string with_version(int32_t v) { return Bytes().raw(std::string("\x01QZVR", 5)).raw("e").num(v).data; }

const std::string endianness =
    "Data were saved on a platform with different endianness and cannot be read on this platform. If you need to "
    "move data in this way, please file an issue.";

// Literals given with a length must keep it: in "version cut" the data holds a zero byte, where a
// plain C string would end. The cases with a wrong version stop after that field, so the version
// must be judged before any string is read. The two oversized strings have no characters behind
// their length, so the limit must be applied to the length alone. "string beyond the data" keeps
// 10 of the 11 bytes of length plus "1.0", leaving 2 of 3 characters.
INSTANTIATE_TEST_SUITE_P(
    Cases, HeaderFailure,
    ::testing::Values(
        HeaderCase{"empty", "", "Unexpected EOF"}, HeaderCase{"four bytes", "\x01QZV", "Unexpected EOF"},
        HeaderCase{"leading byte", "\x02QZVRe", "Unrecognized file format."},
        HeaderCase{"letters", std::string("\x01QZVXe", 6), "Unrecognized file format."},
        HeaderCase{"no mark", std::string("\x01QZVR", 5), "Unexpected EOF"},
        HeaderCase{"mark E", std::string("\x01QZVRE", 6), endianness},
        HeaderCase{"version cut", std::string("\x01QZVRe\x02\x00", 8), short_number},
        HeaderCase{"version 0", with_version(0),
                   "Input file has format version 0. This version of morrowlark reads format versions 1 through 2."},
        HeaderCase{"version -1", with_version(-1),
                   "Input file has format version -1. This version of morrowlark reads format versions 1 through 2."},
        HeaderCase{"version 3", with_version(3),
                   "Input file has format version 3. This version of morrowlark reads format versions 1 through 2."},
        HeaderCase{"long string", with_version(2) + Bytes().num<uint64_t>(32768).data,
                   "Read string of length 32768 which exceeds the 32767 limit (this is likely a corrupted file)."},
        HeaderCase{"huge string", with_version(2) + Bytes().num<uint64_t>(~uint64_t(0)).data,
                   "Read string of length 18446744073709551615 which exceeds the 32767 limit (this is likely a "
                   "corrupted file)."},
        HeaderCase{"string beyond the data", with_version(2) + Bytes().str("1.0").data.substr(0, 10), "Unexpected EOF"},
        HeaderCase{"string length cut", with_version(2) + std::string("\x03\x00\x00", 3), short_number},
        HeaderCase{"no platform", with_version(2) + Bytes().str("1.0").str("01/01/2020").data, short_number}),
    [](const auto& info) {
        // GoogleTest takes only letters, digits and underscores in parameter names, and the names
        // must differ within the suite. "version -1" becomes "version__1", so new case names must
        // remain distinct after the replacement.
        std::string name = info.param.name;
        for (char& c : name)
            if (!isalnum(static_cast<unsigned char>(c))) c = '_';
        return name;
    });

// The accepted side of the limit: 32767 characters pass here, while the header case with 32768 is
// refused. An empty second string must pass as well.
TEST(Header, LongestStringIsAccepted) {
    Bytes b;
    b.raw(std::string("\x01QZVR", 5)).raw("e").num<int32_t>(2).str(std::string(32767, 'x')).str("").str("p");
    // A barcode with zero bars is complete after its count, so nothing behind the header can cause
    // a failure here.
    b.kind(2).format(10000, 32).num<uint64_t>(0);
    EXPECT_TRUE(std::holds_alternative<mw::ph::Barcode<float>>(loaded_object(b.data)));
}

// Everything after the header is laid out alike in both versions, so a version 1 record can be
// made by putting the shorter header in front of a body saved now.
TEST(Header, VersionOneRecordsHaveNoPlatform) {
    const Tensor<uint64_t> t = io_test::sample_tensor<uint64_t>({2, 2});
    const std::string v2 = io_test::saved_tensor(t);
    Bytes v1;
    v1.header(1);
    // Dropping as many bytes as the built header has leaves the body. This relies on the builder
    // writing the same texts as the writer, because their lengths vary with the build.
    const std::string body = v2.substr(Bytes().header(2).data.size());
    const Tensor<uint64_t> from_v1 = std::get<Tensor<uint64_t>>(loaded_tensor(v1.data + body));
    EXPECT_TRUE(io_test::same_tensor(from_v1, t));

    // Sample 3 has 3 % 4 + 1 = 4 breakpoints, at times 0, 2, 4 and 6 with values 3, 2, 1 and 0.
    const auto f = io_test::Sample<mw::Pcf<int32_t, int32_t>>::make(3);
    const std::string object_body = io_test::saved_object(f).substr(Bytes().header(2).data.size());
    EXPECT_TRUE((std::get<mw::Pcf<int32_t, int32_t>>(loaded_object(v1.data + object_body)) == f));
}

// The kind is checked ahead of the type code: the records with an unknown kind end right after it
// and still get the message about the kind, not the one for missing bytes.
TEST(ContentKind, MustMatchTheEntryPoint) {
    const std::string object = io_test::saved_object(mw::ph::Barcode<double>());
    const std::string tensor = io_test::saved_tensor(Tensor<float>({1}, 0.0f));
    EXPECT_EQ(tensor_error(object),
              "Expected format type SingleTensor for this operation but got format type SingleObject");
    EXPECT_EQ(object_error(tensor),
              "Expected format type SingleObject for this operation but got format type SingleTensor");
    EXPECT_EQ(tensor_error(Bytes().header().kind(0).data),
              "Expected format type SingleTensor for this operation but got format type Unknown(0)");
    // The largest 32-bit value must be printed as unsigned; through a signed type it would appear
    // as -1.
    EXPECT_EQ(object_error(Bytes().header().kind(4294967295u).data),
              "Expected format type SingleObject for this operation but got format type Unknown(4294967295)");
    EXPECT_EQ(tensor_error(Bytes().header().data), short_number);
}

// Code and bit width are looked up as a pair, so a known code with a foreign width, such as (1,
// 16), is refused like an unknown code. Both numbers are signed in the message.
TEST(TypeCode, UnknownCodesAreRefused) {
    EXPECT_EQ(tensor_error(Bytes().header().kind(1).format(5, 32).data), "Unhandled tensor type (5, 32)");
    EXPECT_EQ(tensor_error(Bytes().header().kind(1).format(1, 16).data), "Unhandled tensor type (1, 16)");
    EXPECT_EQ(tensor_error(Bytes().header().kind(1).format(-100, -32).data), "Unhandled tensor type (-100, -32)");
    // These three pairs are valid as tensor element types (double, point cloud, bool) but not as
    // single objects, so the two loaders need separate sets of accepted types.
    EXPECT_EQ(object_error(Bytes().header().kind(2).format(1, 64).data), "Unhandled object type (1, 64)");
    EXPECT_EQ(object_error(Bytes().header().kind(2).format(1000, 64).data), "Unhandled object type (1000, 64)");
    EXPECT_EQ(object_error(Bytes().header().kind(2).format(4, 8).data), "Unhandled object type (4, 8)");
    // Only the code is present; the bit width that belongs to it is missing.
    EXPECT_EQ(object_error(Bytes().header().kind(2).num<int32_t>(100).data), short_number);
}

// Stops after the type code. Callers go on with the number of axes, one extent and stride per
// axis, and then the elements.
Bytes tensor_head(int32_t code, int32_t bits) {
    Bytes b;
    b.header().kind(1).format(code, bits);
    return b;
}

// A tensor record up to its (extent, stride) pairs.
Bytes tensor_axes(int32_t code, int32_t bits, const std::vector<std::pair<uint64_t, int64_t>>& axes) {
    Bytes b = tensor_head(code, bits).num<uint64_t>(axes.size());
    // The stride is written as a signed number, which lets a test forge a negative one.
    for (const auto& [extent, stride] : axes) b.num<uint64_t>(extent).num<int64_t>(stride);
    return b;
}

// Strides are recomputed from the extents and compared exactly. The last is 1 and each earlier one
// is the product of the extents behind it, so extents (2, 3) call for (3, 1). No elements follow
// the axes in these records, so the comparison must happen before any element is read.
TEST(TensorBody, StridesMustBeRowMajor) {
    struct Case {
        std::vector<std::pair<uint64_t, int64_t>> axes;
        std::string message;
    };
    // The messages show a single stride bare and several in parentheses. In the last case the
    // extents are (2, 0, 3): the last stride is 1, the middle one 3 and the first 0 * 3 = 0.
    const std::vector<Case> cases = {
        {{{4, 2}}, "Incorrect strides in saved data (expected 1 but got 2)"},
        {{{2, 1}, {3, 2}}, "Incorrect strides in saved data (expected (3, 1) but got (1, 2))"},
        {{{3, -1}}, "Incorrect strides in saved data (expected 1 but got -1)"},
        // A zero extent makes every stride before it 0.
        {{{4, 0}, {0, 0}}, "Incorrect strides in saved data (expected (0, 1) but got (0, 0))"},
        {{{2, 0}, {0, 1}, {3, 1}}, "Incorrect strides in saved data (expected (0, 3, 1) but got (0, 1, 1))"},
    };
    for (const Case& c : cases) EXPECT_EQ(tensor_error(tensor_axes(2, 64, c.axes).data), c.message);
}

// The record ends after an axis count of 0, although such a tensor holds one element. The reader
// must fill in the default value instead of looking for bytes, which is why the writer refuses to
// save any other value in this form.
TEST(TensorBody, TensorWithNoAxesReadsTheDefaultElement) {
    const auto t = std::get<Tensor<double>>(loaded_tensor(tensor_head(1, 64).num<uint64_t>(0).data));
    EXPECT_EQ(t.ndim(), 0u);
    EXPECT_EQ(t.at(std::vector<size_t>{}), 0.0);
    const auto p = std::get<Tensor<mw::Pcf<float, float>>>(loaded_tensor(tensor_head(100, 32).num<uint64_t>(0).data));
    EXPECT_TRUE(p.at(std::vector<size_t>{}) == (mw::Pcf<float, float>()));
}

// In {0, huge, 4} the full product is 0, yet the suffix 2^62 * 4 is 2^64, so testing the total
// alone would miss it. The same goes for {3, 2^32, 2^32}, whose last two extents already multiply
// to 2^64 and wrap to 0.
TEST(TensorBody, ShapesWhoseProductsOverflowAreRefused) {
    // Every suffix product of the extents must stay below 2^63.
    const std::vector<std::vector<uint64_t>> shapes = {
        {huge, 4}, {uint64_t(1) << 63}, {~uint64_t(0)}, {0, huge, 4}, {3, uint64_t(1) << 32, uint64_t(1) << 32}};
    for (const auto& shape : shapes) {
        std::vector<std::pair<uint64_t, int64_t>> axes;
        // The stride of 1 is wrong for most of these axes on purpose: {huge, 4} would need (4, 1).
        // The expected message still concerns the size, so the size check has to come before the
        // stride check.
        for (uint64_t e : shape) axes.emplace_back(e, 1);
        EXPECT_EQ(tensor_error(tensor_axes(1, 64, axes).data), too_large);
    }
}

TEST(TensorBody, ForgedCountsEndAtTheEndOfTheData) {
    // Extents whose product fits, with strides that match, and three elements.
    Bytes floats = tensor_head(1, 32).num<uint64_t>(2);
    // Two extents of 2^31 multiply to 2^62, which passes the shape check, and the strides (2^31,
    // 1) are the right ones. Only the missing elements can stop the reader.
    floats.num<uint64_t>(uint64_t(1) << 31).num<int64_t>(int64_t(1) << 31).num<uint64_t>(uint64_t(1) << 31);
    floats.num<int64_t>(1).num<float>(1).num<float>(2).num<float>(3);
    EXPECT_EQ(tensor_error(floats.data), short_number);               // ends between elements
    EXPECT_EQ(tensor_error(floats.data + "\x01\x02"), short_number);  // ends inside an element

    Bytes pcfs = tensor_head(101, 64).num<uint64_t>(1).num<uint64_t>(huge).num<int64_t>(1);
    // The first element is complete, with a count of 1 and the breakpoint (0, 5).
    pcfs.num<uint64_t>(1).num<int64_t>(0).num<int64_t>(5);
    EXPECT_EQ(tensor_error(pcfs.data), short_number);  // the next count is missing

    // Nothing follows the axis, so the first cloud already fails at its own type code.
    Bytes clouds = tensor_head(1000, 64).num<uint64_t>(1).num<uint64_t>(huge).num<int64_t>(1);
    EXPECT_EQ(tensor_error(clouds.data), short_number);

    Bytes bools = tensor_head(4, 8).num<uint64_t>(1).num<uint64_t>(huge).num<int64_t>(1).num<uint8_t>(1);
    EXPECT_EQ(tensor_error(bools.data), short_number);

    // A forged number of axes runs out at the first missing extent.
    EXPECT_EQ(tensor_error(tensor_head(1, 64).num<uint64_t>(huge).num<uint64_t>(2).num<int64_t>(1).data), short_number);
}

TEST(ObjectPayload, ForgedCountsEndAtTheEndOfTheData) {
    Bytes pcf;
    // The count claims 2^62 breakpoints, but only (0, 1) follows. The eight zero bytes added below
    // supply the time of a second breakpoint without its value.
    pcf.header().kind(2).format(100, 64).num<uint64_t>(huge).num<double>(0).num<double>(1);
    EXPECT_EQ(object_error(pcf.data), short_number);
    EXPECT_EQ(object_error(pcf.data + std::string(8, '\0')), short_number);

    Bytes bars;
    // With a count of 2^64 - 1, a size in bytes worked out from it would wrap around. The expected
    // message is the one for missing data, so the count by itself is not what gets refused.
    bars.header().kind(2).format(10000, 32).num<uint64_t>(~uint64_t(0)).num<float>(0).num<float>(1);
    EXPECT_EQ(object_error(bars.data), short_number);

    for (int32_t bits : {32, 64}) {
        Bytes matrix;
        // A distance matrix of size n stores n(n - 1)/2 entries, here 549,755,289,600, or about 2
        // TB even as floats. Eight bytes follow: two floats or one double.
        matrix.header().kind(2).format(1120, bits).num<uint64_t>(uint64_t(1) << 20).num<double>(1);
        EXPECT_EQ(object_error(matrix.data), short_number);
        Bytes sym;
        // A symmetric matrix stores n(n + 1)/2 entries, here 12,502,500. That would fit in memory,
        // so this case ends at the missing data and not at a size limit.
        sym.header().kind(2).format(1100, bits).num<uint64_t>(5000).num<double>(1);
        EXPECT_EQ(object_error(sym.data), short_number);
    }
}

// The records stop after the size, so it has to be refused before any entry is read; otherwise the
// message would be the one for missing bytes.
TEST(ObjectPayload, MatrixSizesWhoseStorageOverflowsAreRefused) {
    const std::string message = "Matrix size in saved data is too large (file may be corrupted)";
    // 3037000500 is the smallest size whose square, 9223372037000250000, reaches 2^63 =
    // 9223372036854775808. Both matrix kinds are expected to refuse it.
    for (uint64_t n : {uint64_t(1) << 32, uint64_t(1) << 40, ~uint64_t(0), uint64_t(3037000500)}) {
        for (int32_t code : {1100, 1120}) {
            Bytes b;
            b.header().kind(2).format(code, 64).num<uint64_t>(n);
            EXPECT_EQ(object_error(b.data), message) << n << " " << code;
        }
    }
}

TEST(ObjectPayload, PcfWithNoBreakpointsIsRefused) {
    const std::string message = "PCF with no breakpoints in saved data (file may be corrupted)";
    Bytes object;
    object.header().kind(2).format(101, 32).num<uint64_t>(0);
    EXPECT_EQ(object_error(object.data), message);
    Bytes tensor = tensor_head(100, 32).num<uint64_t>(1).num<uint64_t>(2).num<int64_t>(1);
    // The first element is valid, with the single breakpoint (0, 1); the second claims none. The
    // message is the same as for a single object, with no hint of the position.
    tensor.num<uint64_t>(1).num<float>(0).num<float>(1).num<uint64_t>(0);
    EXPECT_EQ(tensor_error(tensor.data), message);
}

TEST(ObjectPayload, BarsLoadAsStored) {
    // Bars that die before they are born are kept: their constructor takes them.
    Bytes bars;
    // The birth is stored before the death, so this bar is born at 5 and dies at 2.
    bars.header().kind(2).format(10000, 64).num<uint64_t>(1).num<double>(5).num<double>(2);
    const auto b = std::get<mw::ph::Barcode<double>>(loaded_object(bars.data));
    // Stops the test if the bar is missing, because the lines below index the first one.
    ASSERT_EQ(b.size(), 1u);
    EXPECT_EQ(b.bars()[0].birth, 5.0);
    EXPECT_EQ(b.bars()[0].death, 2.0);
}

// The payload of a PCF with the given breakpoints, as an object record and as
// the second element of a tensor record whose first element is valid.
template <class T>
std::pair<std::string, std::string> pcf_records(const std::vector<std::pair<T, T>>& points) {
    // PCFs over floating-point scalars have code 100 and those over integers 101; the width comes
    // from the scalar.
    const int32_t code = std::is_floating_point_v<T> ? 100 : 101;
    const int32_t bits = 8 * sizeof(T);
    Bytes payload;
    payload.num<uint64_t>(points.size());
    for (const auto& [t, v] : points) payload.template num<T>(t).template num<T>(v);
    Bytes object;
    object.header().kind(2).format(code, bits).raw(payload.data);
    Bytes tensor = tensor_head(code, bits).num<uint64_t>(1).num<uint64_t>(2).num<int64_t>(1);
    // A valid first element, one breakpoint at (0, 1), makes sure that the elements after the
    // first are checked too.
    tensor.template num<uint64_t>(1).template num<T>(0).template num<T>(1).raw(payload.data);
    return {object.data, tensor.data};
}

template <class T>
class LoadedPcfRules : public ::testing::Test {};
using PcfScalars = ::testing::Types<float, double, int32_t, int64_t>;
TYPED_TEST_SUITE(LoadedPcfRules, PcfScalars);

// The constructor's own text must appear inside the reader's message, so rewording it there breaks
// these expectations. Times are printed with six decimals for integer scalars as well. An empty
// message marks a case that must load.
TYPED_TEST(LoadedPcfRules, PcfsTheConstructorRefusesAreRefused) {
    using T = TypeParam;
    const std::string order =
        "Invalid PCF in saved data: Breakpoints must be given in non-decreasing time order. (file may be corrupted)";
    const auto first = [](const char* got) {
        return std::string("Invalid PCF in saved data: The first breakpoint must have time t=0 (got t=") + got +
               "). (file may be corrupted)";
    };
    std::vector<std::pair<std::vector<std::pair<T, T>>, std::string>> cases = {
        {{{3, 1}, {4, 2}}, first("3.000000")},
        {{{0, 1}, {4, 2}, {1, 3}}, order},
        {{{1, 1}}, first("1.000000")},
        {{{0, 1}, {2, 2}, {2, 3}}, ""},  // equal times are allowed
    };
    // The integer scalars have no NaN (quiet_NaN gives 0 for them), so these cases exist only for
    // floating point. Ordering comparisons with NaN are false, so a check that only asks whether a
    // time is less than the one before would let it pass.
    if constexpr (std::is_floating_point_v<T>) {
        const T nan = std::numeric_limits<T>::quiet_NaN();
        cases.push_back({{{0, 1}, {nan, 2}}, order});
        cases.push_back({{{nan, 1}}, first("nan")});
        cases.push_back({{{T(-0.0), 1}, {2, 2}}, ""});  // -0 is 0
    }
    // Each PCF goes through both loaders, so the rule must hold for a single object and for a
    // tensor element alike.
    for (const auto& [points, message] : cases) {
        const auto [object, tensor] = pcf_records<T>(points);
        if (message.empty()) {
            EXPECT_NO_THROW(loaded_object(object));
            EXPECT_NO_THROW(loaded_tensor(tensor));
        } else {
            EXPECT_EQ(object_error(object), message);
            EXPECT_EQ(tensor_error(tensor), message);
        }
    }
}

template <class T>
class LoadedMatrixRules : public ::testing::Test {};
using MatrixScalars = ::testing::Types<float, double>;
TYPED_TEST_SUITE(LoadedMatrixRules, MatrixScalars);

TYPED_TEST(LoadedMatrixRules, DistancesThatFromDenseRefusesAreRefused) {
    using T = TypeParam;
    const int32_t bits = 8 * sizeof(T);
    const T nan = std::numeric_limits<T>::quiet_NaN();
    const T inf = std::numeric_limits<T>::infinity();
    const std::string negative =
        "Invalid distance matrix in saved data: Entries must be nonnegative (file may be corrupted)";
    const std::string not_a_number =
        "Invalid distance matrix in saved data: Matrix contains NaN (file may be corrupted)";
    // The bad entry stands last, first and in the middle, so a check that stops early would be
    // caught. Infinity is an allowed distance, -0.0 counts as nonnegative, and NaN has its own
    // message.
    const std::vector<std::pair<std::vector<T>, std::string>> cases = {
        {{1, 2, -2}, negative}, {{-0.5, 2, 3}, negative}, {{1, nan, 3}, not_a_number},
        {{1, inf, 0}, ""},      {{-0.0, 0, 0}, ""},
    };
    for (const auto& [entries, message] : cases) {
        for (int32_t code : {1120, 1100}) {
            // A matrix of size 3 (3 stored entries as a distance matrix, 6 as a
            // symmetric one), as an object and as the element of a tensor.
            Bytes payload;
            payload.num<uint64_t>(3);
            // The three entries are written twice for a symmetric matrix, because size 3 needs 3 *
            // 4 / 2 = 6 of them.
            for (int repeat = 0; repeat < (code == 1100 ? 2 : 1); ++repeat) {
                for (T e : entries) payload.template num<T>(e);
            }
            Bytes object;
            object.header().kind(2).format(code, bits).raw(payload.data);
            Bytes tensor = tensor_head(code, bits).num<uint64_t>(1).num<uint64_t>(1).num<int64_t>(1).raw(payload.data);
            // The message applies to code 1120 only; the same bad values must load under 1100.
            if (code == 1120 && !message.empty()) {
                EXPECT_EQ(object_error(object.data), message);
                EXPECT_EQ(tensor_error(tensor.data), message);
            } else {
                // Symmetric matrices take any value, as their constructor does.
                EXPECT_NO_THROW(loaded_object(object.data));
                EXPECT_NO_THROW(loaded_tensor(tensor.data));
            }
        }
    }
}

// Each cloud starts with a type code of its own, which must be the scalar of the outer tensor. The
// first record has the right width with the wrong code, the second the right code with the wrong
// width. Both end there, so the check comes before the cloud's axes are read.
TEST(TensorBody, PointCloudElementsMustHaveTheScalarType) {
    Bytes b = tensor_head(1000, 32).num<uint64_t>(1).num<uint64_t>(1).num<int64_t>(1).format(2, 32);
    EXPECT_EQ(tensor_error(b.data), "Unexpected tensor of type (2, 32) where (1, 32) was expected.");
    Bytes c = tensor_head(1000, 64).num<uint64_t>(1).num<uint64_t>(1).num<int64_t>(1).format(1, 32);
    EXPECT_EQ(tensor_error(c.data), "Unexpected tensor of type (1, 32) where (1, 64) was expected.");
}

TEST(TensorBody, BoolBytesOtherThanZeroAndOneReadAsTrue) {
    Bytes b = tensor_head(4, 8).num<uint64_t>(1).num<uint64_t>(4).num<int64_t>(1);
    b.num<uint8_t>(0).num<uint8_t>(1).num<uint8_t>(2).num<uint8_t>(255);
    const auto t = std::get<Tensor<bool>>(loaded_tensor(b.data));
    EXPECT_EQ(mw_test::values(t), (std::vector<bool>{false, true, true, true}));
    // The stored bytes are examined as unsigned char, since comparing bools would not show whether
    // 2 and 255 had been turned into exactly 1 in memory.
    const auto* raw = reinterpret_cast<const unsigned char*>(t.data());
    EXPECT_EQ(raw[2], 1);
    EXPECT_EQ(raw[3], 1);
}

TEST(TensorBody, StreamEndingInsideAnElement) {
    const std::string full = io_test::saved_tensor(io_test::sample_tensor<double>({3}));
    // Three doubles take 24 bytes; 21 remain, which is two elements and 5 bytes of the third.
    EXPECT_EQ(tensor_error(full.substr(0, full.size() - 3)), short_number);
    EXPECT_EQ(tensor_error(full.substr(0, full.size() - 8)), short_number);  // between two elements
    const std::string pcfs = io_test::saved_tensor(io_test::sample_tensor<mw::Pcf<float, float>>({3}));
    // The last element has three breakpoints, so this cut removes half of the last float value.
    EXPECT_EQ(tensor_error(pcfs.substr(0, pcfs.size() - 2)), short_number);
    const std::string matrices = io_test::saved_object(io_test::Sample<mw::SymmetricMatrix<float>>::make(3));
    EXPECT_EQ(object_error(matrices.substr(0, matrices.size() - 1)), short_number);
}

// Serves its bytes one per call and fails once `fail_at` bytes were served.
class TrickleSource : public std::streambuf {
public:
    explicit TrickleSource(std::string data, size_t fail_at = std::string::npos)
        : data_(std::move(data)), fail_at_(fail_at) {}

protected:
    // Makes a one-byte get area over `current_`, so each further byte needs another call. The
    // failure test comes before the end test, so `fail_at` equal to the data size fails instead of
    // ending. The exception does not reach the caller of the stream's read functions: std::istream
    // catches it and sets badbit.
    int_type underflow() override {
        if (pos_ >= fail_at_) throw std::runtime_error("source failed");
        if (pos_ >= data_.size()) return traits_type::eof();
        current_ = data_[pos_++];
        setg(&current_, &current_, &current_ + 1);
        // to_int_type keeps a 0xFF byte distinct from eof; a plain char could turn into -1 and end
        // the data early.
        return traits_type::to_int_type(current_);
    }

private:
    std::string data_;
    size_t fail_at_;
    size_t pos_ = 0;
    char current_ = 0;
};

// Two records stand back to back in one stream. The second loads only if the first load consumed
// exactly its own bytes and read nothing ahead.
TEST(Streams, SourceGivingOneByteAtATime) {
    const auto t = io_test::sample_tensor<mw::Pcf<double, double>>({2, 3});
    TrickleSource source(io_test::saved_tensor(t) + io_test::saved_tensor(t));
    std::istream in(&source);
    for (int k = 0; k < 2; ++k) {
        EXPECT_TRUE(io_test::same_tensor(std::get<Tensor<mw::Pcf<double, double>>>(mw::load_tensor(in)), t));
    }
}

TEST(Streams, LargePayloadsGrowFromASourceThatTellsNothing) {
    // More entries than are made room for at once, so the lists grow.
    const auto numbers = io_test::sample_tensor<double>({3, 7000});
    const auto bools = io_test::sample_tensor<bool>({9000});
    // A symmetric matrix of size 300 has 300 * 301 / 2 = 45150 entries. Each holds its own index,
    // which a float represents exactly, so a lost or shifted entry shows up.
    mw::SymmetricMatrix<float> matrix(300, 0.0f);
    for (uint64_t k = 0; k < matrix.storage_count(); ++k) matrix.data()[k] = static_cast<float>(k);
    std::vector<mw::Point<int64_t, int64_t>> points;
    // Times start at 0 and increase, as the PCF constructor demands.
    for (int64_t k = 0; k < 10000; ++k) points.push_back({k, -k});
    const mw::Pcf<int64_t, int64_t> pcf(std::move(points));

    // The four records must be read back in this order, each with the entry point of its kind.
    TrickleSource source(io_test::saved_tensor(numbers) + io_test::saved_tensor(bools) + io_test::saved_object(matrix) +
                         io_test::saved_object(pcf));
    std::istream in(&source);
    EXPECT_TRUE(io_test::same_tensor(std::get<Tensor<double>>(mw::load_tensor(in)), numbers));
    EXPECT_TRUE(io_test::same_tensor(std::get<Tensor<bool>>(mw::load_tensor(in)), bools));
    EXPECT_TRUE(std::get<mw::SymmetricMatrix<float>>(mw::load_object(in)) == matrix);
    EXPECT_TRUE((std::get<mw::Pcf<int64_t, int64_t>>(mw::load_object(in)) == pcf));
}

TEST(Streams, FailingSourceReportsBadStream) {
    const std::string record = io_test::saved_tensor(io_test::sample_tensor<float>({8}));
    const size_t header = Bytes().header().data.size();
    // Each call starts a fresh source over the same record, because a source keeps its position
    // and its stream stays bad after a failure.
    auto error_at = [&](size_t fail_at) {
        TrickleSource source(record, fail_at);
        std::istream in(&source);
        return message_of([&] { mw::load_tensor(in); });
    };
    // A failure is no end of the data, also in the magic, the mark and the
    // header strings, whose bytes are otherwise only counted.
    EXPECT_EQ(error_at(0), "Bad stream.");
    // The offsets fall, in turn, inside the magic, at the mark, inside the version, at the last
    // byte of the platform text, inside the kind and before the last float.
    EXPECT_EQ(error_at(3), "Bad stream.");
    EXPECT_EQ(error_at(5), "Bad stream.");
    EXPECT_EQ(error_at(7), "Bad stream.");
    EXPECT_EQ(error_at(header - 1), "Bad stream.");
    EXPECT_EQ(error_at(header + 2), "Bad stream.");
    EXPECT_EQ(error_at(record.size() - 4), "Bad stream.");
}

TEST(Streams, ReadExactTellsABadStreamFromAnEnd) {
    std::istringstream bad(std::string("\x01QZVRe", 6));
    // The data would be long enough for the read, so only the flag can cause the message.
    bad.setstate(std::ios::badbit);
    EXPECT_EQ(message_of([&] { mw::detail::read_exact(bad, 5); }), "Bad stream.");
    std::istringstream short_data("\x01QZ");
    EXPECT_EQ(message_of([&] { mw::detail::read_exact(short_data, 5); }), "Unexpected EOF");
    std::istringstream whole(std::string("\x01QZVRe", 6));
    // Six bytes are available and five are asked for; exactly the first five must come back.
    EXPECT_EQ(mw::detail::read_exact(whole, 5), std::string("\x01QZVR", 5));
}

}  // namespace
