// The bytes of records as the writer lays them out, compared with records
// assembled field by field.

#include <gtest/gtest.h>

#include <cstdint>
#include <cctype>
#include <cstring>
#include <sstream>
#include <string>
#include <vector>

#include "io_compare.hpp"

namespace {

using io_test::Bytes;
using io_test::saved_object;
using io_test::saved_tensor;
using mw::Tensor;
using mw_test::message_of;

// Saves small values to a string and compares the bytes with a record put together by hand. This
// first test spells out the whole record without the byte builder, which gives the builder's
// header an independent check; the tests after it use that header and concentrate on the bodies.
// The later ones cover what the writer refuses, how it reports a stream that fails, and the texts
// and type codes that the format depends on. Many expected layouts here mirror rules that the
// reader enforces, such as exact row-major strides, so the two sides must change together.
TEST(RecordBytes, HeaderOfASmallRecordByteForByte) {
    const mw::Pcf<float, float> f(std::vector<mw::Point<float, float>>{{0.0f, 2.5f}});
    const std::string record = saved_object(f);

    const std::string version = mw::library_version_text();
    const std::string date = mw::build_date_text();
    const std::string platform = mw::platform_text();
    std::vector<unsigned char> expected = {0x01, 'Q', 'Z', 'V', 'R', 'e', 2, 0, 0, 0};
    auto append_string = [&](const std::string& s) {
        // The length is a 64-bit number with its lowest byte first: a text of 12 characters gives
        // 12 followed by seven zeros.
        for (int k = 0; k < 8; ++k) expected.push_back(static_cast<unsigned char>(s.size() >> (8 * k)));
        expected.insert(expected.end(), s.begin(), s.end());
    };
    append_string(version);
    append_string(date);
    append_string(platform);
    // The leading 2 is the content kind of a single object.
    for (unsigned char b : {2, 0, 0, 0, /*code*/ 100, 0, 0, 0, /*bits*/ 32, 0, 0, 0, /*count*/ 1, 0, 0, 0, 0, 0, 0, 0})
        expected.push_back(b);
    // The time 0.0f comes first, then the value: 2.5f is 0x40200000, whose bytes are stored from
    // the lowest up.
    for (unsigned char b : {0x00, 0x00, 0x00, 0x00, /*2.5f*/ 0x00, 0x00, 0x20, 0x40}) expected.push_back(b);

    // The sizes must agree before the loop, which indexes both sequences up to the expected size.
    ASSERT_EQ(record.size(), expected.size());
    for (size_t k = 0; k < expected.size(); ++k) {
        EXPECT_EQ(static_cast<unsigned char>(record[k]), expected[k]) << "byte " << k;
    }
    // In order: magic, mark, version, the three texts with their lengths, kind, type code with
    // width, breakpoint count, and one breakpoint of two floats.
    EXPECT_EQ(record.size(),
              5 + 1 + 4 + (8 + version.size()) + (8 + date.size()) + (8 + platform.size()) + 4 + 8 + 8 + 8);
}

// Whether `text` has the form of `pattern`, where '9' stands for any digit,
// '+' for one or more digits and every other character for itself.
bool has_form(const std::string& text, const std::string& pattern) {
    // `k` is the next unread character. A '+' takes as many digits as it can and gives none back,
    // so a pattern must not put '9' or another '+' right after it. "1.12.0" matches "+.+.+".
    size_t k = 0;
    for (char p : pattern) {
        if (p == '9' || p == '+') {
            // The cast is needed because isdigit is undefined for negative values other than EOF,
            // which a plain char can hold.
            if (k >= text.size() || !std::isdigit(static_cast<unsigned char>(text[k]))) return false;
            ++k;
            while (p == '+' && k < text.size() && std::isdigit(static_cast<unsigned char>(text[k]))) ++k;
        } else {
            if (k >= text.size() || text[k] != p) return false;
            ++k;
        }
    }
    // Text left over after the pattern counts as a mismatch.
    return k == text.size();
}

TEST(RecordBytes, HeaderTexts) {
    EXPECT_TRUE(has_form(mw::library_version_text(), "+.+.+")) << mw::library_version_text();
    EXPECT_TRUE(has_form(mw::build_date_text(), "99/99/9999")) << mw::build_date_text();
    // The day comes first: characters 0 and 1 are the day, 3 and 4 the month.
    const int day = std::stoi(mw::build_date_text().substr(0, 2));
    const int month = std::stoi(mw::build_date_text().substr(3, 2));
    EXPECT_TRUE(day >= 1 && day <= 31 && month >= 1 && month <= 12) << mw::build_date_text();
#if defined(__linux__) && defined(__x86_64__)
    EXPECT_EQ(mw::platform_text(), "linux-x86_64");
#endif
}

TEST(RecordBytes, FloatTensorOfTwoRows) {
    Tensor<float> t({2, 3}, 0.0f);
    for (size_t k = 0; k < 6; ++k) t.at_linear(k) = 0.5f * static_cast<float>(k);
    Bytes expected;
    expected.header().kind(1).format(1, 32).num<uint64_t>(2);
    // Each axis is an extent followed by its stride, counted in elements and not in bytes: (2, 3),
    // then (3, 1).
    expected.num<uint64_t>(2).num<int64_t>(3).num<uint64_t>(3).num<int64_t>(1);
    for (size_t k = 0; k < 6; ++k) expected.num<float>(0.5f * static_cast<float>(k));
    EXPECT_EQ(saved_tensor(t), expected.data);
}

TEST(RecordBytes, TransposedViewIsWrittenRowMajor) {
    Tensor<int64_t> base({2, 3}, 0);
    for (size_t k = 0; k < 6; ++k) base.at_linear(k) = static_cast<int64_t>(k);
    // The view swaps the axes of the 2 by 3 base by swapping its strides (3, 1) to (1, 3), over
    // the same storage. The record must hold strides (2, 1) and the elements in the order of the
    // view, 0 3 1 4 2 5, not the order in storage.
    const Tensor<int64_t> transposed(base.storage(), {3, 2}, {1, 3}, 0, mw::ViewType::Strided, false);
    Bytes expected;
    expected.header().kind(1).format(2, 64).num<uint64_t>(2);
    expected.num<uint64_t>(3).num<int64_t>(2).num<uint64_t>(2).num<int64_t>(1);
    for (int64_t v : {0, 3, 1, 4, 2, 5}) expected.num<int64_t>(v);
    EXPECT_EQ(saved_tensor(transposed), expected.data);
}

TEST(RecordBytes, InsertedAxisIsWrittenWithRowMajorStrides) {
    Tensor<uint32_t> base({2, 2}, 0);
    for (size_t k = 0; k < 4; ++k) base.at_linear(k) = static_cast<uint32_t>(10 + k);
    // The view has stride 1 on its axis of extent 1, where a stride never moves anything.
    // Row-major order for (2, 1, 2) gives (2, 2, 1), and that must be written, because the reader
    // compares strides exactly.
    const Tensor<uint32_t> expanded(base.storage(), {2, 1, 2}, {2, 1, 1}, 0, mw::ViewType::Strided, true);
    Bytes expected;
    expected.header().kind(1).format(3, 32).num<uint64_t>(3);
    expected.num<uint64_t>(2).num<int64_t>(2).num<uint64_t>(1).num<int64_t>(2).num<uint64_t>(2).num<int64_t>(1);
    for (uint32_t v : {10u, 11u, 12u, 13u}) expected.num<uint32_t>(v);
    EXPECT_EQ(saved_tensor(expanded), expected.data);
}

// The strides follow the row-major rule even with no elements: (0, 3) gives (3, 1), while (3, 0)
// gives (0, 1). The fill value 1.0 must not appear in the record.
TEST(RecordBytes, EmptyTensorStoresNoElement) {
    Bytes expected;
    expected.header().kind(1).format(1, 64).num<uint64_t>(2);
    expected.num<uint64_t>(0).num<int64_t>(3).num<uint64_t>(3).num<int64_t>(1);
    EXPECT_EQ(saved_tensor(Tensor<double>({0, 3}, 1.0)), expected.data);

    Bytes zero_last;
    zero_last.header().kind(1).format(1, 64).num<uint64_t>(2);
    zero_last.num<uint64_t>(3).num<int64_t>(0).num<uint64_t>(0).num<int64_t>(1);
    EXPECT_EQ(saved_tensor(Tensor<double>({3, 0}, 1.0)), zero_last.data);
}

TEST(RecordBytes, BoolsAreStoredAsZeroOrOne) {
    Tensor<bool> t({3}, false);
    // Storage written through a buffer can hold any byte.
    const unsigned char raw[3] = {0, 1, 7};
    std::memcpy(t.data(), raw, 3);
    Bytes expected;
    expected.header().kind(1).format(4, 8).num<uint64_t>(1).num<uint64_t>(3).num<int64_t>(1);
    expected.num<uint8_t>(0).num<uint8_t>(1).num<uint8_t>(1);
    EXPECT_EQ(saved_tensor(t), expected.data);
}

TEST(RecordBytes, ObjectPayloads) {
    using D = mw::DistanceMatrix<float>;
    using S = mw::SymmetricMatrix<double>;
    // Length of everything before the payload. The zeros merely fill the type code, whose values
    // do not affect its size.
    const size_t head = Bytes().header().kind(2).format(0, 0).data.size();
    // Distance matrices of size 0 and 1 have no entries, so only the 8-byte size is written. Size
    // 3 adds three floats, and a symmetric matrix of size 1 adds its one diagonal double.
    EXPECT_EQ(saved_object(D(0, 0)).size(), head + 8);
    EXPECT_EQ(saved_object(D(1, 0)).size(), head + 8);
    EXPECT_EQ(saved_object(D(3, 0)).size(), head + 8 + 3 * 4);
    EXPECT_EQ(saved_object(S(1, 0)).size(), head + 8 + 8);

    D d(3, 0);
    // The entries come out row by row below the diagonal: (1, 0), (2, 0), (2, 1).
    d(1, 0) = 1.0f;
    d(2, 0) = 2.0f;
    d(2, 1) = 3.0f;
    Bytes matrix;
    matrix.header().kind(2).format(1120, 32).num<uint64_t>(3).num<float>(1).num<float>(2).num<float>(3);
    EXPECT_EQ(saved_object(d), matrix.data);

    Bytes empty_barcode;
    empty_barcode.header().kind(2).format(10000, 64).num<uint64_t>(0);
    EXPECT_EQ(saved_object(mw::ph::Barcode<double>()), empty_barcode.data);

    // The second bar dies before it is born and must be written just as it is, birth first.
    const mw::ph::Barcode<float> bars({{1.0f, 3.0f}, {4.0f, 2.0f}});
    Bytes barcode;
    barcode.header().kind(2).format(10000, 32).num<uint64_t>(2);
    barcode.num<float>(1).num<float>(3).num<float>(4).num<float>(2);
    EXPECT_EQ(saved_object(bars), barcode.data);

    const mw::Pcf<int64_t, int64_t> f(std::vector<mw::Point<int64_t, int64_t>>{{0, -1}, {5, 9}});
    Bytes pcf;
    pcf.header().kind(2).format(101, 64).num<uint64_t>(2);
    pcf.num<int64_t>(0).num<int64_t>(-1).num<int64_t>(5).num<int64_t>(9);
    EXPECT_EQ(saved_object(f), pcf.data);
}

TEST(RecordBytes, PointCloudElementsNestWholeBodies) {
    Tensor<Tensor<float>> clouds({1}, Tensor<float>({1, 2}, 0.0f));
    clouds.at(0).at_linear(1) = 4.0f;
    Bytes expected;
    expected.header().kind(1).format(1000, 32).num<uint64_t>(1).num<uint64_t>(1).num<int64_t>(1);
    // The cloud is written as a body with its own type code, axis count and axes, but without
    // another header or kind.
    expected.format(1, 32).num<uint64_t>(2).num<uint64_t>(1).num<int64_t>(2).num<uint64_t>(2).num<int64_t>(1);
    expected.num<float>(0).num<float>(4);
    EXPECT_EQ(saved_tensor(clouds), expected.data);
}

TEST(RecordBytes, TensorsWithNoAxesAreRefusedBeforeAnyByteUnlessTheyHoldTheDefault) {
    const std::string message = "Cannot save a tensor with no axes: its value would be lost";
    std::ostringstream out;
    EXPECT_EQ(message_of([&] { mw::save_tensor(Tensor<double>({}, 3.5), out); }), message);
    // -0.0 equals 0.0 but would come back as 0.0.
    EXPECT_EQ(message_of([&] { mw::save_tensor(Tensor<double>({}, -0.0), out); }), message);
    // Both breakpoints have the value 0 and the save is still refused, so a PCF that is zero at
    // its breakpoints does not pass as the default for that reason alone.
    const mw::Pcf<float, float> step(std::vector<mw::Point<float, float>>{{0, 0}, {1, 0}});
    EXPECT_EQ(message_of([&] { mw::save_tensor(Tensor<mw::Pcf<float, float>>({}, step), out); }), message);
    // A point cloud with no axes inside a tensor, holding other than 0.
    Tensor<Tensor<float>> clouds({3}, Tensor<float>({2, 2}, 1.0f));
    // The offending cloud is the last of three, so all of them have to be checked before the
    // header is written.
    clouds.at(2) = Tensor<float>({}, 2.0f);
    EXPECT_EQ(message_of([&] { mw::save_tensor(clouds, out); }), message);
    EXPECT_EQ(message_of([&] { mw::save_tensor(Tensor<Tensor<float>>({}, clouds.at(0)), out); }), message);
    // All the refused saves share one stream, so this covers each of them.
    EXPECT_TRUE(out.str().empty());
}

TEST(RecordBytes, DefaultPointCloudsAreBodiesWithNoAxes) {
    // The clouds of a point-cloud tensor fresh from its constructor.
    const Tensor<Tensor<double>> clouds({2}, Tensor<double>());
    Bytes expected;
    expected.header().kind(1).format(1000, 64).num<uint64_t>(1).num<uint64_t>(2).num<int64_t>(1);
    // Each cloud takes 16 bytes: the type code with its width, then an axis count of 0. No element
    // is stored.
    expected.format(1, 64).num<uint64_t>(0).format(1, 64).num<uint64_t>(0);
    EXPECT_EQ(saved_tensor(clouds), expected.data);
    const auto back = std::get<Tensor<Tensor<double>>>(io_test::loaded_tensor(expected.data));
    ASSERT_EQ(back.shape(), std::vector<size_t>{2});
    for (size_t k = 0; k < 2; ++k) {
        EXPECT_EQ(back.at(k).ndim(), 0u);
        // With no axes there is still one element, read here through the data pointer.
        EXPECT_EQ(*back.at(k).data(), 0.0);
    }
}

TEST(RecordBytes, BadStreamFailsAtTheMagic) {
    std::ostringstream out;
    out.setstate(std::ios::badbit);
    EXPECT_EQ(message_of([&] { mw::save_object(mw::ph::Barcode<float>(), out); }), "Bad stream.");
    EXPECT_EQ(message_of([&] { mw::save_tensor(Tensor<int32_t>({2}, 1), out); }), "Bad stream.");
    EXPECT_TRUE(out.str().empty());
}

// A target that takes `limit` bytes and then fails.
class FailingSink : public std::streambuf {
public:
    explicit FailingSink(size_t limit) : limit_(limit) {}
    std::string taken;

protected:
    // No put area is ever set, so single characters arrive here and blocks in xsputn. std::ostream
    // catches the exceptions thrown by either and sets badbit, which the writer has to notice.
    int_type overflow(int_type c) override {
        if (taken.size() >= limit_) throw std::runtime_error("sink full");
        taken.push_back(static_cast<char>(c));
        return c;
    }
    std::streamsize xsputn(const char* s, std::streamsize n) override {
        // A block that would pass the limit is refused whole, so `taken` may end up shorter than
        // the limit but never longer.
        if (taken.size() + static_cast<size_t>(n) > limit_) throw std::runtime_error("sink full");
        taken.append(s, static_cast<size_t>(n));
        return n;
    }

private:
    size_t limit_;
};

TEST(RecordBytes, FailingTargetReportsBadStream) {
    const Tensor<mw::Pcf<double, double>> t = io_test::sample_tensor<mw::Pcf<double, double>>({4});
    const size_t full = saved_tensor(t).size();
    // The limits 0 and 3 fail within the magic and 40 within the header texts. The last two fail
    // in the final element, whose four breakpoints of two doubles take 64 bytes.
    for (size_t limit : {size_t(0), size_t(3), size_t(40), full - 20, full - 1}) {
        FailingSink sink(limit);
        std::ostream out(&sink);
        EXPECT_EQ(message_of([&] { mw::save_tensor(t, out); }), "Bad stream.") << limit;
    }
    // A limit equal to the record's size must succeed, which shows that the failures above come
    // from the missing room alone.
    FailingSink sink(full);
    std::ostream out(&sink);
    mw::save_tensor(t, out);
    EXPECT_EQ(sink.taken, saved_tensor(t));
}

TEST(FormatTexts, KindsAndTypeCodes) {
    EXPECT_EQ(mw::to_string(mw::FormatType::SingleTensor), "SingleTensor");
    EXPECT_EQ(mw::to_string(mw::FormatType::SingleObject), "SingleObject");
    EXPECT_EQ(mw::to_string(static_cast<mw::FormatType>(7)), "Unknown(7)");
    // The number must be printed as unsigned; as a signed value it would read -1.
    EXPECT_EQ(mw::to_string(static_cast<mw::FormatType>(4294967295u)), "Unknown(4294967295)");
    EXPECT_EQ(mw::to_string(mw::DataFormat{2, 64}), "(2, 64)");
    EXPECT_EQ(mw::to_string(mw::DataFormat{-1, 0}), "(-1, 0)");
}

// These pairs are stored in records, so changing one makes existing files unreadable or gives them
// another type. The second number is the width of the scalar, also for PCFs, matrices, barcodes
// and point clouds.
TEST(FormatTexts, TypeCodeTable) {
    using F = mw::DataFormat;
    EXPECT_EQ(mw::data_format<float>(), (F{1, 32}));
    EXPECT_EQ(mw::data_format<double>(), (F{1, 64}));
    EXPECT_EQ(mw::data_format<int32_t>(), (F{2, 32}));
    EXPECT_EQ(mw::data_format<int64_t>(), (F{2, 64}));
    EXPECT_EQ(mw::data_format<uint32_t>(), (F{3, 32}));
    EXPECT_EQ(mw::data_format<uint64_t>(), (F{3, 64}));
    EXPECT_EQ(mw::data_format<bool>(), (F{4, 8}));
    EXPECT_EQ((mw::data_format<mw::Pcf<float, float>>()), (F{100, 32}));
    EXPECT_EQ((mw::data_format<mw::Pcf<double, double>>()), (F{100, 64}));
    EXPECT_EQ((mw::data_format<mw::Pcf<int32_t, int32_t>>()), (F{101, 32}));
    EXPECT_EQ((mw::data_format<mw::Pcf<int64_t, int64_t>>()), (F{101, 64}));
    EXPECT_EQ(mw::data_format<Tensor<float>>(), (F{1000, 32}));
    EXPECT_EQ(mw::data_format<Tensor<double>>(), (F{1000, 64}));
    EXPECT_EQ(mw::data_format<mw::SymmetricMatrix<float>>(), (F{1100, 32}));
    EXPECT_EQ(mw::data_format<mw::SymmetricMatrix<double>>(), (F{1100, 64}));
    EXPECT_EQ(mw::data_format<mw::DistanceMatrix<float>>(), (F{1120, 32}));
    EXPECT_EQ(mw::data_format<mw::DistanceMatrix<double>>(), (F{1120, 64}));
    EXPECT_EQ(mw::data_format<mw::ph::Barcode<float>>(), (F{10000, 32}));
    EXPECT_EQ(mw::data_format<mw::ph::Barcode<double>>(), (F{10000, 64}));
}

}  // namespace
