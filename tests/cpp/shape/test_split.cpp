// Split at positions, into sections and array_split: the pieces' fields, which
// elements they address, and the refusals in their order.

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "shape_support.hpp"

namespace {

using namespace shape_test;
using Positions = std::vector<size_t>;

std::vector<size_t> extents(const std::vector<Tensor<int>>& pieces, size_t axis) {
    std::vector<size_t> out;
    for (const auto& p : pieces) out.push_back(p.shape()[axis]);
    return out;
}

// Each piece is the whole tensor's view of positions [begin, end) of the axis.
void expect_pieces(const Tensor<int>& t, const std::vector<Tensor<int>>& pieces, size_t axis,
                   const std::vector<size_t>& begins) {
    // Leaves this helper on a wrong count; the loop could otherwise index begins past its end.
    ASSERT_EQ(pieces.size(), begins.size());
    for (size_t k = 0; k < pieces.size(); ++k) {
        const Tensor<int>& p = pieces[k];
        EXPECT_EQ(p.storage(), t.storage());
        EXPECT_EQ(p.strides(), t.strides());
        // A piece has the same steps from a later start: for shape (10, 2) a cut at 3 begins 3 * 2
        // = 6 elements on.
        EXPECT_EQ(p.offset(), t.offset() + static_cast<int64_t>(begins[k]) * t.strides()[axis]);
        // A piece is not marked contiguous even when it covers the whole axis.
        EXPECT_FALSE(p.is_contiguous());
        EXPECT_EQ(p.view_type(), mw::ViewType::Strided);
        Shape shape = t.shape();
        // The extent on the axis is taken from the piece itself, so its length has to be checked
        // separately through extents().
        shape[axis] = p.shape()[axis];
        EXPECT_EQ(p.shape(), shape);
        mw::detail::walk(p, [&](const std::vector<size_t>& idx) {
            std::vector<size_t> at = idx;
            at[axis] += begins[k];
            EXPECT_EQ(&p.at(idx), &t.at(at));
        });
    }
}

TEST(Split, AtPositionsInTheOrderGiven) {
    const Tensor<int> t = iota_tensor<int>({10, 2});
    // A piece runs from one position to the next, both cut to the extent, and is empty when the
    // next lies before it. {3, 20} gives [0, 3), [3, 10) and [10, 10). {5, 2} gives 5 elements,
    // then none, then [2, 10) with 8, so pieces can overlap.
    const std::vector<std::tuple<Positions, std::vector<size_t>, std::vector<size_t>>> cases = {
        {{}, {10}, {0}},
        {{3, 20}, {3, 7, 0}, {0, 3, 10}},
        {{5, 2}, {5, 0, 8}, {0, 5, 2}},
        {{0, 4, 4}, {0, 4, 0, 6}, {0, 0, 4, 4}},
        {{SIZE_MAX}, {10, 0}, {0, 10}},
    };
    for (const auto& [positions, lengths, begins] : cases) {
        const auto pieces = mw::split(t, positions, 0);
        EXPECT_EQ(extents(pieces, 0), lengths);
        expect_pieces(t, pieces, 0, begins);
    }
    // Along an inner axis, from a view with an offset and a negative step.
    const Tensor<int> v = iota_tensor<int>({3, 6}).slice(
        {mw::slice_range(1, std::nullopt, std::nullopt), mw::slice_range(std::nullopt, std::nullopt, -1)});
    // The view has shape (2, 6), offset 6 + 5 = 11 and steps (6, -1). The piece from position 5
    // starts at 11 - 5 = 6, which is column 0 of the source, hence 6 and 12. Positions is spelled
    // out because split also takes a count of sections.
    const auto pieces = mw::split(v, Positions{2, 5}, 1);
    EXPECT_EQ(extents(pieces, 1), (std::vector<size_t>{2, 3, 1}));
    expect_pieces(v, pieces, 1, {0, 2, 5});
    EXPECT_EQ(values(pieces[2]), (std::vector<int>{6, 12}));

    const auto empty = mw::split(iota_tensor<int>({0, 3}), Positions{1, 2}, 0);
    EXPECT_EQ(extents(empty, 0), (std::vector<size_t>{0, 0, 0}));

    // A flat view is cut as the one axis it is.
    const Tensor<int> flat = iota_tensor<int>({2, 3}).flatten();
    EXPECT_EQ(values(mw::split(flat, Positions{4}, 0)[1]), (std::vector<int>{4, 5}));

    // Writes through a piece reach the tensor.
    Tensor<int> w = iota_tensor<int>({4});
    mw::split(w, Positions{2}, 0)[1].at({1}) = -1;
    EXPECT_EQ(w.at({3}), -1);
}

TEST(Split, EqualSections) {
    const Tensor<int> t = iota_tensor<int>({2, 6});
    auto pieces = mw::split(t, size_t{3}, 1);
    EXPECT_EQ(extents(pieces, 1), (std::vector<size_t>{2, 2, 2}));
    expect_pieces(t, pieces, 1, {0, 2, 4});
    pieces = mw::split(t, size_t{1}, 1);
    expect_pieces(t, pieces, 1, {0});
    // 0 divides evenly by 4, so four empty pieces come back. The parentheses make four zeros,
    // where braces would list 4 and 0.
    EXPECT_EQ(extents(mw::split(iota_tensor<int>({0}), size_t{4}, 0), 0), (std::vector<size_t>(4, 0)));
}

TEST(ArraySplit, LongerSectionsFirst) {
    // extent / n is the basic length, and the first extent % n sections get one more. 10 in 3 is 3
    // remainder 1, so 4, 3, 3; 3 in 5 is 0 remainder 3, so three of 1 and two empty ones that
    // begin at the end.
    const std::vector<std::tuple<size_t, size_t, std::vector<size_t>, std::vector<size_t>>> cases = {
        {10, 3, {4, 3, 3}, {0, 4, 7}},
        {9, 3, {3, 3, 3}, {0, 3, 6}},
        {3, 5, {1, 1, 1, 0, 0}, {0, 1, 2, 3, 3}},
        {0, 4, {0, 0, 0, 0}, {0, 0, 0, 0}},
        {7, 1, {7}, {0}},
    };
    for (const auto& [extent, n, lengths, begins] : cases) {
        const Tensor<int> t = iota_tensor<int>({2, extent});
        const auto pieces = mw::array_split(t, n, 1);
        EXPECT_EQ(extents(pieces, 1), lengths);
        expect_pieces(t, pieces, 1, begins);
    }
    const auto two = mw::array_split(iota_tensor<int>({2, 5}), 2, 1);
    EXPECT_EQ(two[0].shape(), (Shape{2, 3}));
    EXPECT_EQ(two[1].shape(), (Shape{2, 2}));
    EXPECT_EQ(two[1].offset(), 3);
}

TEST(Split, RefusalsInTheirOrder) {
    const Tensor<int> t = iota_tensor<int>({2, 5});
    const Tensor<int> s = iota_tensor<int>({});
    const Tensor<int> six = iota_tensor<int>({6});
    // The axis is checked before the count: 0 sections on axis 2 names the axis. A 0-D tensor has
    // no axis to split, so axis 0 is refused too. split needs an even division, and 6 % 4 = 2,
    // where array_split would spread the rest.
    const std::vector<std::pair<std::function<void()>, std::string>> cases = {
        {[&] { mw::split(s, Positions{}, 0); }, "split: axis 0 out of range for 0-D tensor"},
        {[&] { mw::split(t, Positions{1}, 2); }, "split: axis 2 out of range for 2-D tensor"},
        {[&] { mw::split(t, size_t{0}, 2); }, "split: axis 2 out of range for 2-D tensor"},
        {[&] { mw::split(t, size_t{0}, 1); }, "split: number of sections must be > 0"},
        {[&] { mw::split(six, size_t{4}, 0); },
         "split: tensor of size 6 along axis 0 cannot be evenly split into 4 sections"},
        {[&] { mw::split(iota_tensor<int>({3}), size_t{5}, 0); },
         "split: tensor of size 3 along axis 0 cannot be evenly split into 5 sections"},
        {[&] { mw::array_split(s, 2, 0); }, "array_split: axis 0 out of range for 0-D tensor"},
        {[&] { mw::array_split(t, 0, 2); }, "array_split: axis 2 out of range for 2-D tensor"},
        {[&] { mw::array_split(t, 0, 1); }, "array_split: number of sections must be > 0"},
    };
    for (const auto& [call, message] : cases) expect_invalid(call, message);
}

// Counts that no list of sections can hold are refused by name before anything is
// reserved, for every element size.
TEST(Split, SectionCountsNoListCanHoldAreRefused) {
    const Tensor<int> t = iota_tensor<int>({2, 5});
    const Tensor<int> empty = iota_tensor<int>({0});
    // The test for even sections would not stop the last of these: 0 is a multiple of 2^62, so the
    // empty tensor passes it.
    const std::vector<std::pair<std::function<void()>, std::string>> cases = {
        {[&] { mw::array_split(t, size_t{1} << 62, 1); },
         "array_split: number of sections 4611686018427387904 is more than a list can hold"},
        {[&] { mw::array_split(t, SIZE_MAX, 0); },
         "array_split: number of sections 18446744073709551615 is more than a list can hold"},
        {[&] { mw::split(empty, size_t{1} << 62, 0); },
         "split: number of sections 4611686018427387904 is more than a list can hold"},
    };
    for (const auto& [call, message] : cases) {
        EXPECT_EQ(mw_test::message_of(call), message);
        // A length_error and not the invalid_argument of the other refusals, so expect_invalid
        // cannot be used here.
        EXPECT_THROW(call(), std::length_error);
    }
    const Tensor<double> d = iota_tensor<double>({3});
    // One more than the longest list of Tensor<double> pieces is the smallest count that no list
    // can hold.
    EXPECT_THROW(mw::array_split(d, std::vector<Tensor<double>>().max_size() + 1, 0), std::length_error);
}

TEST(Split, ViewsOfHugeBroadcastExtentsAreCutWithoutReadingThem) {
    // An extent beyond int64 can only come from broadcasting; its pieces are
    // views with step 0 and nothing is read.
    const Tensor<int> t = iota_tensor<int>({1}).broadcast_to({(size_t{1} << 63) + 2});
    const auto pieces = mw::split(t, size_t{2}, 0);
    EXPECT_EQ(pieces[1].shape(), Shape{(size_t{1} << 62) + 1});
    // The second piece begins at 2^62 + 1, but times the step 0 the offset stays 0.
    EXPECT_EQ(pieces[1].offset(), 0);
    EXPECT_EQ(pieces[1].at({5}), 0);
}

}  // namespace
