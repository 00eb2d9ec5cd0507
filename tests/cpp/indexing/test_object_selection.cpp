// How matrix and barcode elements travel through views, assignment, selection
// and fill: the same element object, a copy that shares the matrix entries, or
// an independent copy. Each rule is shown by writing through one element and
// reading another.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "mlark/pcf/distance_matrix.hpp"
#include "mlark/pcf/symmetric_matrix.hpp"
#include "mlark/persistence/barcode.hpp"
#include "mlark/tensor/indexing.hpp"
#include "mlark/tensor/selection.hpp"
#include "support/test_support.hpp"

namespace {

using mw_test::bools;
using mw_test::message_of;
using mw_test::positions;

using mw::Tensor;

// Elements carry a label (to tell which source an element came from), a size,
// and one spare slot that the tests overwrite to see who else observes it.
template <class E>
struct Kind;

// The entry type comes from data() itself, so one set of helpers serves both matrix classes in
// float and double. label and peek read stored entries directly and therefore need a matrix with
// at least one stored entry, which a default-made element need not have.
template <class M>
struct MatrixKind {
    using Value = std::remove_cvref_t<decltype(*std::declval<M>().data())>;
    // Copying such a matrix with its own copy leaves both copies on the same entries. check reads
    // this flag to decide whether a write through an ElementCopy link must show.
    static constexpr bool shares = true;
    static M make(int label, size_t n) {
        M m(n, Value(0));
        // Entry k holds label + 1 + k / 8, so label 2 gives 3, 3.125, 3.25 and so on. Eighths are
        // exact in float and double, so values compare without rounding. The added 1 keeps label 0
        // apart from a matrix of zeros, which would read as label -1.
        for (uint64_t k = 0; k < m.storage_count(); ++k) m.data()[k] = Value(label + 1) + Value(k) / Value(8);
        return m;
    }
    // Entry 0 has no fraction, so the cast gives label + 1 exactly. It stays readable after a poke
    // as long as the matrix stores more than one entry, since poke writes the last one.
    static int label(const M& m) { return static_cast<int>(m.data()[0]) - 1; }
    static size_t size(const M& m) { return m.size(); }
    static double peek(const M& m) { return m.data()[m.storage_count() - 1]; }
    static void poke(M& m, double v) { m.data()[m.storage_count() - 1] = Value(v); }
};

template <class T>
struct Kind<mw::DistanceMatrix<T>> : MatrixKind<mw::DistanceMatrix<T>> {};
template <class T>
struct Kind<mw::SymmetricMatrix<T>> : MatrixKind<mw::SymmetricMatrix<T>> {};

// Barcodes get the same five helpers as the matrices, built on bars instead of stored entries, so
// the tests below can treat all element types alike.
template <class T>
struct Kind<mw::ph::Barcode<T>> {
    using B = mw::ph::Barcode<T>;
    // A copied barcode owns its bars, so a write to one copy must stay invisible in the other,
    // even where a matrix would show it.
    static constexpr bool shares = false;
    static B make(int label, size_t n) {
        std::vector<mw::ph::PersistencePair<T>> bars;
        // All births equal the label and the deaths step up by one: make(2, 4) gives (2, 3), (2,
        // 4), (2, 5) and (2, 6). The label can then be read from whichever bar comes first.
        for (size_t k = 0; k < n; ++k) bars.emplace_back(T(label), T(label) + T(k + 1));
        return B(std::move(bars));
    }
    // Needs at least one bar, so it must not be called on a default-made barcode.
    static int label(const B& b) { return static_cast<int>(b.bars().front().birth); }
    static size_t size(const B& b) { return b.size(); }
    static double peek(const B& b) { return b.bars().back().death; }
    // Changes a death and leaves all births alone, so the label survives a poke even in a barcode
    // of one bar.
    static void poke(B& b, double v) { b.mutable_bars().back().death = T(v); }
};

// Half-open range with the step left unset. A missing stop runs to the end of the axis: on four
// elements range(1, nullopt) covers positions 1, 2 and 3.
mw::SliceItem range(std::optional<int64_t> start, std::optional<int64_t> stop) {
    return mw::slice_range(start, stop, std::nullopt);
}

// How a write through one element shows through another.
enum class Rule {
    SameObject,   // both name one element object
    ElementCopy,  // the element type's own copy: matrices share entries, barcodes do not
    DeepCopy,     // nothing is shared
    Unrelated,    // an element the operation did not touch
};

// One claim for check: after a write through writer, does reader show it? The pointers own nothing
// and point at elements inside tensors or at locals, so those must outlive the check, and the
// order of the two decides the direction that is tried.
template <class E>
struct Link {
    E* writer;
    const E* reader;
    Rule rule;
};

// The fixture has static helpers and no state of its own. The tests reach them through the Self
// alias, which also works inside lambdas that capture nothing.
template <class E>
class ObjectSelection : public ::testing::Test {
protected:
    using K = Kind<E>;

    // Labels 0..n-1, matrices of size 4 / barcodes of 4 pairs: sources and
    // targets of assignments differ in size, so a taken-over size shows.
    static Tensor<E> labelled(size_t n, int first, size_t size) {
        Tensor<E> t({n}, E{});
        // A separate make for each slot gives each element its own entries. Passing one matrix to
        // the Tensor constructor would leave all slots sharing entries, and links meant to be
        // Unrelated would then show writes. Labels run upwards from first: labelled(2, 10, 3)
        // holds 10 and 11.
        for (size_t i = 0; i < n; ++i) t.at(i) = K::make(first + static_cast<int>(i), size);
        return t;
    }

    static std::vector<int> labels(const Tensor<E>& t) {
        std::vector<int> out;
        // The walk goes row by row with the last axis fastest, which is the order in which the
        // expected lists are written for tensors of two axes. Each element must be non-empty,
        // because its label is read from its content.
        mw::detail::walk(t, [&](const std::vector<size_t>& idx) { out.push_back(K::label(t.at(idx))); });
        return out;
    }

    static std::vector<size_t> sizes(const Tensor<E>& t) {
        std::vector<size_t> out;
        // Sources are made with size 3 and targets with size 4, so a 3 among the sizes shows that
        // a target took over the whole source element and not just values within its old size.
        mw::detail::walk(t, [&](const std::vector<size_t>& idx) { out.push_back(K::size(t.at(idx))); });
        return out;
    }

    static void check(const std::vector<Link<E>>& links) {
        // The markers start above all values that make produces for the labels used here, and
        // whole numbers of this size are exact in float too.
        double marker = 1000.0;
        for (size_t k = 0; k < links.size(); ++k) {
            SCOPED_TRACE("link " + std::to_string(k));
            const Link<E>& link = links[k];
            // Identity is settled by comparing addresses. Nothing is written, so the marker does
            // not advance for such a link.
            if (link.rule == Rule::SameObject) {
                EXPECT_EQ(link.writer, link.reader);
                continue;
            }
            // For the other rules the objects must be distinct, otherwise a visible write would
            // prove nothing about shared entries.
            EXPECT_NE(static_cast<const E*>(link.writer), link.reader);
            // Each write uses a new value: the first is 1001, the next 1002. Pokes are not undone
            // between links, so a repeated marker could be mistaken for a write that has just come
            // through.
            marker += 1.0;
            // Must be read before the poke, since with shared entries the old value is gone
            // afterwards.
            const double before = K::peek(*link.reader);
            K::poke(*link.writer, marker);
            const bool seen = K::peek(*link.reader) == marker;
            // A visible write is expected in one case alone: an element copy of a type that
            // shares. Barcodes under ElementCopy, and both types under DeepCopy and Unrelated,
            // must not show it.
            const bool expected = link.rule == Rule::ElementCopy && K::shares;
            EXPECT_EQ(seen, expected);
            // An unseen write must also leave the reader at its old value. Comparing with the
            // marker alone would let a change to some third value pass.
            if (!seen) {
                EXPECT_EQ(K::peek(*link.reader), before);
            }
        }
    }
};

using ObjectTypes = ::testing::Types<mw::SymmetricMatrix<float>, mw::SymmetricMatrix<double>, mw::DistanceMatrix<float>,
                                     mw::DistanceMatrix<double>, mw::ph::Barcode<float>, mw::ph::Barcode<double>>;
// Each TYPED_TEST below runs once for each of the six types, so an expectation written there must
// hold for matrices and barcodes alike.
TYPED_TEST_SUITE(ObjectSelection, ObjectTypes);

// One row per path: runs the operation on fresh tensors, checks which elements
// landed where, and hands back the pairs of elements whose link is to be seen.
TYPED_TEST(ObjectSelection, EveryPathCopiesByItsRule) {
    using E = TypeParam;
    using K = Kind<E>;
    using Self = ObjectSelection<E>;
    using Links = std::vector<Link<E>>;
    constexpr auto Same = Rule::SameObject;
    constexpr auto Elem = Rule::ElementCopy;
    constexpr auto Deep = Rule::DeepCopy;
    constexpr auto None = Rule::Unrelated;

    // A row holds both the operation and its expectations; the name serves as the trace that tells
    // which row failed.
    struct Row {
        const char* name;
        std::function<void()> run;
    };
    // Every row keeps its tensors alive until its links are checked.
    const std::vector<Row> rows = {
        {"slice view",
         [] {
             Tensor<E> t = Self::labelled(4, 0, 4);
             // Positions 1 and 2 of t become 0 and 1 of the view. The links compare addresses, so
             // a slice that copied its elements would fail here even with the right labels.
             Tensor<E> v = t.slice({range(1, 3)});
             EXPECT_EQ(Self::labels(v), (std::vector<int>{1, 2}));
             Self::check(Links{{&v.at(size_t{0}), &t.at(size_t{1}), Same}, {&v.at(size_t{1}), &t.at(size_t{2}), Same}});
         }},
        {"broadcast assign of one element",
         [&] {
             Tensor<E> t = Self::labelled(4, 0, 4);
             // A tensor of shape () holds one element, which is spread over the three positions of
             // the view. Position 3 lies outside the view and keeps label 3 and size 4.
             Tensor<E> rhs({}, K::make(20, 3));
             Tensor<E> view = t.slice({range(0, 3)});
             mw::broadcast_assign(view, rhs);
             EXPECT_EQ(Self::labels(t), (std::vector<int>{20, 20, 20, 3}));
             EXPECT_EQ(Self::sizes(t), (std::vector<size_t>{3, 3, 3, 4}));
             // The empty index names the single element of a tensor without axes.
             E& source = rhs.at(std::vector<size_t>{});
             // The links try both directions between source and targets, and then between targets.
             // The latter would fail if one deep copy were made and then shared by all three
             // positions.
             Self::check(Links{{&source, &t.at(size_t{0}), Deep},
                               {&t.at(size_t{1}), &source, Deep},
                               {&t.at(size_t{0}), &t.at(size_t{1}), Deep},
                               {&t.at(size_t{2}), &t.at(size_t{1}), Deep}});
         }},
        {"broadcast assign from an overlapping view",
         [] {
             Tensor<E> t = Self::labelled(4, 0, 4);
             // Target positions 1 to 3 read from positions 0 to 2 of the same storage. Writing in
             // place from the front would carry element 0 along and give 0, 0, 0, 0; the expected
             // 0, 0, 1, 2 needs the sources as they were before the first write.
             Tensor<E> dst = t.slice({range(1, std::nullopt)});
             mw::broadcast_assign(dst, t.slice({range(0, 3)}));
             EXPECT_EQ(Self::labels(t), (std::vector<int>{0, 0, 1, 2}));
             Self::check(Links{{&t.at(size_t{0}), &t.at(size_t{1}), Deep}, {&t.at(size_t{1}), &t.at(size_t{2}), Deep}});
         }},
        {"copy_element",
         [] {
             E source = K::make(5, 3);
             // Unlike the element's own copy, this one separates matrices too, while label and
             // size are kept.
             E copy = mw::detail::copy_element(source);
             EXPECT_EQ(K::label(copy), 5);
             EXPECT_EQ(K::size(copy), 3u);
             Self::check(Links{{&source, &copy, Deep}});
         }},
        {"tensor built from a value",
         [] {
             E value = K::make(7, 3);
             // All slots are plain copies of one value. For matrices a write to the value shows in
             // slot 0, and one in slot 1 shows in slot 2.
             Tensor<E> t({3}, value);
             Self::check(Links{{&value, &t.at(size_t{0}), Elem}, {&t.at(size_t{1}), &t.at(size_t{2}), Elem}});
         }},
        {"tensor copy",
         [] {
             Tensor<E> t = Self::labelled(3, 0, 4);
             // The copy has its own element objects, but its matrices still share entries with
             // those of t. Replacing an element in the copy leaves t alone; writing into a matrix
             // entry does not.
             Tensor<E> c = t.copy();
             EXPECT_EQ(Self::labels(c), (std::vector<int>{0, 1, 2}));
             Self::check(Links{{&c.at(size_t{1}), &t.at(size_t{1}), Elem}});
         }},
        {"axis_select",
         [] {
             Tensor<E> t = Self::labelled(4, 0, 4);
             // The mask keeps positions 0, 2 and 3, so r[1] comes from t[2] and r[2] from t[3].
             // The dropped t[1] must have no link to the result.
             Tensor<E> r = mw::axis_select(t, 0, bools({true, false, true, true}));
             EXPECT_EQ(Self::labels(r), (std::vector<int>{0, 2, 3}));
             EXPECT_EQ(Self::sizes(r), (std::vector<size_t>{4, 4, 4}));
             Self::check(Links{{&r.at(size_t{1}), &t.at(size_t{2}), Elem},
                               {&t.at(size_t{3}), &r.at(size_t{2}), Elem},
                               {&t.at(size_t{1}), &r.at(size_t{0}), None}});
         }},
        {"index_select with a repeat",
         [] {
             Tensor<E> t = Self::labelled(4, 0, 4);
             // Position 1 is taken twice, which makes r[1] and r[2] two objects copied from t[1].
             // As matrices they share entries with each other as well as with t[1].
             Tensor<E> r = mw::index_select(t, 0, positions({3, 1, 1}));
             EXPECT_EQ(Self::labels(r), (std::vector<int>{3, 1, 1}));
             Self::check(Links{{&r.at(size_t{1}), &r.at(size_t{2}), Elem},
                               {&r.at(size_t{2}), &t.at(size_t{1}), Elem},
                               {&t.at(size_t{3}), &r.at(size_t{0}), Elem}});
         }},
        {"masked_select",
         [] {
             Tensor<E> t = Self::labelled(4, 0, 4);
             Tensor<E> r = mw::masked_select(t, bools({false, true, true, false}));
             EXPECT_EQ(Self::labels(r), (std::vector<int>{1, 2}));
             Self::check(Links{{&r.at(size_t{0}), &t.at(size_t{1}), Elem}, {&t.at(size_t{2}), &r.at(size_t{1}), Elem}});
         }},
        {"multi_axis_select",
         [] {
             Tensor<E> t = Self::labelled(4, 0, 4);
             Tensor<E> r = mw::multi_axis_select(t, {{0, bools({false, true, false, true})}});
             EXPECT_EQ(Self::labels(r), (std::vector<int>{1, 3}));
             Self::check(Links{{&r.at(size_t{1}), &t.at(size_t{3}), Elem}});
         }},
        {"outer_select",
         [] {
             Tensor<E> t = Self::labelled(4, 0, 4);
             // Outer selection counts negative positions from the end, so -1 is position 3 here.
             Tensor<E> r = mw::outer_select(t, {{0, positions({2, -1, 0})}});
             EXPECT_EQ(Self::labels(r), (std::vector<int>{2, 3, 0}));
             Self::check(Links{{&r.at(size_t{1}), &t.at(size_t{3}), Elem}, {&t.at(size_t{0}), &r.at(size_t{2}), Elem}});
         }},
        {"axis_assign",
         [] {
             Tensor<E> t = Self::labelled(4, 0, 4);
             Tensor<E> values = Self::labelled(2, 10, 3);
             // Values are used up in order at the true positions: 10 goes to position 1 and 11 to
             // position 3, each bringing its size 3 along.
             mw::axis_assign(t, 0, bools({false, true, false, true}), values);
             EXPECT_EQ(Self::labels(t), (std::vector<int>{0, 10, 2, 11}));
             EXPECT_EQ(Self::sizes(t), (std::vector<size_t>{4, 3, 4, 3}));
             Self::check(Links{{&values.at(size_t{0}), &t.at(size_t{1}), Elem},
                               {&t.at(size_t{3}), &values.at(size_t{1}), Elem}});
         }},
        {"index_assign with a repeat",
         [] {
             Tensor<E> t = Self::labelled(4, 0, 4);
             Tensor<E> values = Self::labelled(3, 10, 3);
             // Position 2 is written twice, first with 10 and then with 11, and the later write
             // wins; position 0 gets 12. The overwritten value 10 must keep no link to t[2].
             mw::index_assign(t, 0, positions({2, 2, 0}), values);
             EXPECT_EQ(Self::labels(t), (std::vector<int>{12, 1, 11, 3}));
             Self::check(Links{{&values.at(size_t{1}), &t.at(size_t{2}), Elem},
                               {&values.at(size_t{0}), &t.at(size_t{2}), None},
                               {&t.at(size_t{0}), &values.at(size_t{2}), Elem}});
         }},
        {"masked_assign",
         [] {
             Tensor<E> t = Self::labelled(4, 0, 4);
             Tensor<E> values = Self::labelled(2, 10, 3);
             mw::masked_assign(t, bools({true, false, false, true}), values);
             EXPECT_EQ(Self::labels(t), (std::vector<int>{10, 1, 2, 11}));
             Self::check(Links{{&values.at(size_t{0}), &t.at(size_t{0}), Elem},
                               {&t.at(size_t{3}), &values.at(size_t{1}), Elem}});
         }},
        {"multi_axis_assign",
         [] {
             Tensor<E> t = Self::labelled(4, 0, 4);
             Tensor<E> values = Self::labelled(2, 10, 3);
             mw::multi_axis_assign(t, {{0, bools({false, false, true, true})}}, values);
             EXPECT_EQ(Self::labels(t), (std::vector<int>{0, 1, 10, 11}));
             Self::check(Links{{&values.at(size_t{1}), &t.at(size_t{3}), Elem}});
         }},
        {"outer_assign",
         [] {
             Tensor<E> t = Self::labelled(4, 0, 4);
             Tensor<E> values = Self::labelled(2, 10, 3);
             // The order of the list decides the pairing: the first value, 10, goes to position
             // -1, which is 3, and the second, 11, to position 0.
             mw::outer_assign(t, {{0, positions({-1, 0})}}, values);
             EXPECT_EQ(Self::labels(t), (std::vector<int>{11, 1, 2, 10}));
             Self::check(Links{{&values.at(size_t{0}), &t.at(size_t{3}), Elem},
                               {&t.at(size_t{0}), &values.at(size_t{1}), Elem}});
         }},
        {"index_assign from an overlapping view",
         [] {
             Tensor<E> t = Self::labelled(4, 0, 4);
             // The labels match the overlapping broadcast above, but the elements are plain
             // copies, so t[1] shares matrix entries with t[0]. t[3] took the former t[2], whose
             // place now holds the former t[1], hence no link between those two.
             mw::index_assign(t, 0, positions({1, 2, 3}), t.slice({range(0, 3)}));
             EXPECT_EQ(Self::labels(t), (std::vector<int>{0, 0, 1, 2}));
             Self::check(Links{{&t.at(size_t{0}), &t.at(size_t{1}), Elem}, {&t.at(size_t{2}), &t.at(size_t{3}), None}});
         }},
        {"axis_fill",
         [] {
             Tensor<E> t = Self::labelled(4, 0, 4);
             E value = K::make(30, 3);
             // Both filled positions are copies of the same value, so for matrices a write to one
             // shows in the other and in the value.
             mw::axis_fill(t, 0, bools({true, false, true, false}), value);
             EXPECT_EQ(Self::labels(t), (std::vector<int>{30, 1, 30, 3}));
             EXPECT_EQ(Self::sizes(t), (std::vector<size_t>{3, 4, 3, 4}));
             Self::check(Links{{&value, &t.at(size_t{0}), Elem},
                               {&t.at(size_t{0}), &t.at(size_t{2}), Elem},
                               {&value, &t.at(size_t{1}), None}});
         }},
        {"index_fill",
         [] {
             Tensor<E> t = Self::labelled(4, 0, 4);
             E value = K::make(30, 3);
             // Naming position 3 twice stores the same value again and changes nothing in the
             // result.
             mw::index_fill(t, 0, positions({3, 1, 3}), value);
             EXPECT_EQ(Self::labels(t), (std::vector<int>{0, 30, 2, 30}));
             Self::check(Links{{&value, &t.at(size_t{3}), Elem}, {&t.at(size_t{1}), &value, Elem}});
         }},
        {"masked_fill",
         [] {
             Tensor<E> t = Self::labelled(4, 0, 4);
             E value = K::make(30, 3);
             mw::masked_fill(t, bools({false, true, true, false}), value);
             EXPECT_EQ(Self::labels(t), (std::vector<int>{0, 30, 30, 3}));
             Self::check(Links{{&value, &t.at(size_t{2}), Elem}, {&t.at(size_t{1}), &t.at(size_t{2}), Elem}});
         }},
        {"multi_axis_fill",
         [] {
             Tensor<E> t = Self::labelled(4, 0, 4);
             E value = K::make(30, 3);
             // Two masks on one axis are intersected by the fill: {0, 1, 3} and {1, 2, 3} leave
             // positions 1 and 3.
             mw::multi_axis_fill(t, {{0, bools({true, true, false, true})}, {0, bools({false, true, true, true})}},
                                 value);
             EXPECT_EQ(Self::labels(t), (std::vector<int>{0, 30, 2, 30}));
             Self::check(Links{{&value, &t.at(size_t{1}), Elem}, {&t.at(size_t{3}), &value, Elem}});
         }},
        {"outer_fill",
         [] {
             Tensor<E> t = Self::labelled(4, 0, 4);
             E value = K::make(30, 3);
             // Outer selectors on one axis do not intersect by the same route: the last replaces
             // the earlier ones. The list naming all four positions is dropped here, and the mask
             // picks 0 and 3.
             mw::outer_fill(t, {{0, positions({0, 1, 2, 3})}, {0, bools({true, false, false, true})}}, value);
             EXPECT_EQ(Self::labels(t), (std::vector<int>{30, 1, 2, 30}));
             Self::check(Links{{&value, &t.at(size_t{0}), Elem}, {&t.at(size_t{3}), &value, Elem}});
         }},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        row.run();
    }
}

// Refused calls change nothing, also where the count of true positions is only
// known after a walk over the whole mask.
TYPED_TEST(ObjectSelection, RefusedAssignmentsWriteNothing) {
    using E = TypeParam;
    using Self = ObjectSelection<E>;
    // The call receives a tensor labelled 0 to 3, and the message must match in full, so a changed
    // wording or count fails the row.
    struct Row {
        std::function<void(Tensor<E>&)> call;
        std::string message;
    };
    const std::vector<Row> rows = {
        {[](Tensor<E>& t) {
             // Three true positions against two values. Two writes could be made before the
             // shortage shows, so the count must be settled before the first one.
             mw::masked_assign(t, bools({true, true, false, true}), Self::labelled(2, 10, 3));
         },
         "masked_assign: more true values in mask than elements in values"},
        {[](Tensor<E>& t) {
             // The opposite mismatch, with one value too many, has its own message that names both
             // counts.
             mw::masked_assign(t, bools({true, false, false, true}), Self::labelled(3, 10, 3));
         },
         "masked_assign: values length (3) does not match number of true values in mask (2)"},
        {[](Tensor<E>& t) {
             // A values tensor of shape () is refused even though it holds one element and the
             // mask has one true position; it is not spread as in broadcast_assign.
             mw::masked_assign(t, bools({false, true, false, false}), Tensor<E>({}, E{}));
         },
         "masked_assign: more true values in mask than elements in values"},
        {[](Tensor<E>& t) {
             mw::axis_assign(t, 0, bools({true, false, false, true}), Self::labelled(3, 10, 3));
         },
         "axis_assign: values shape does not match expected shape"},
        {[](Tensor<E>& t) {
             // Position 0 is valid and comes first, so t[0] would already be overwritten if
             // positions were checked one by one while writing.
             mw::index_assign(t, 0, positions({0, 4}), Self::labelled(2, 10, 3));
         },
         "index 4 is out of bounds for axis with size 4"},
        {[](Tensor<E>& t) {
             // index_fill does not count from the end, so -1 is out of bounds here, while
             // outer_select and outer_assign accept it.
             mw::index_fill(t, 0, positions({1, -1}), E{});
         },
         "index -1 is out of bounds for axis with size 4"},
        {[](Tensor<E>& t) {
             mw::multi_axis_fill(t, {{0, bools({true, true, true, true})}, {1, bools({true})}}, E{});
         },
         "axis 1 out of range for tensor with 1 dimensions"},
        {[](Tensor<E>& t) {
             // A repeated position counts each time it is named: {1, 1} expects two values, not
             // one.
             mw::outer_assign(t, {{0, positions({1, 1})}}, Self::labelled(3, 10, 3));
         },
         "outer_assign: values shape (3) does not match expected shape (2)"},
        {[](Tensor<E>& t) {
             // The first selector is valid and the second is not, so all selectors must be checked
             // before any element is filled.
             mw::outer_fill(t, {{0, positions({1})}, {0, bools({true})}}, E{});
         },
         "outer indexing: bool mask length must match axis size"},
        {[](Tensor<E>& t) {
             // Writes through the view would land in t, which is why checking t afterwards is
             // enough.
             Tensor<E> view = t.slice({range(0, 2)});
             mw::broadcast_assign(view, Self::labelled(3, 10, 3));
         },
         "Shapes are not broadcast-compatible: (2) and (3)"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.message);
        // Each row starts from a fresh tensor, so a write by one refused call cannot affect the
        // rows after it.
        Tensor<E> t = Self::labelled(4, 0, 4);
        EXPECT_EQ(message_of([&] { row.call(t); }), row.message);
        EXPECT_EQ(Self::labels(t), (std::vector<int>{0, 1, 2, 3}));
        // Refused values have size 3 or are default-made, so the sizes reveal a partial write
        // alongside the labels.
        EXPECT_EQ(Self::sizes(t), (std::vector<size_t>{4, 4, 4, 4}));
    }
}

// An axis named twice with selections of different lengths: the later one alone
// maps the axis, so the earlier (shorter or longer) list is never read past its
// end. Barcodes hold heap memory, so a stray read shows under the sanitizers.
TEST(ObjectSelectionRepeatedAxis, DifferentLengthsOnOneAxis) {
    using B = mw::ph::Barcode<double>;
    using K = Kind<B>;
    Tensor<B> t({3, 4}, B{});
    for (size_t i = 0; i < 3; ++i) {
        // The label encodes the place, row 1 and column 3 giving 13, so the expected lists show
        // directly which columns were taken.
        for (size_t j = 0; j < 4; ++j) t.at({i, j}) = K::make(static_cast<int>(10 * i + j), 2);
    }
    auto labels = [](const Tensor<B>& x) {
        std::vector<int> out;
        mw::detail::walk(x, [&](const std::vector<size_t>& idx) { out.push_back(K::label(x.at(idx))); });
        return out;
    };
    // The two masks pick columns {0, 1, 3} and {2}. As they have none in common, a result shows at
    // once which mask was used, and their intersection is empty.
    const Tensor<bool> three = bools({true, true, false, true});
    const Tensor<bool> one = bools({false, false, true, false});

    for (const bool long_first : {true, false}) {
        SCOPED_TRACE(long_first ? "long list first" : "short list first");
        const std::vector<mw::AxisMask> masks = long_first ? std::vector<mw::AxisMask>{{1, three}, {1, one}}
                                                           : std::vector<mw::AxisMask>{{1, one}, {1, three}};
        const std::vector<mw::AxisSelector> lists =
            long_first ? std::vector<mw::AxisSelector>{{1, positions({0, 1, 3, 3, 1})}, {1, positions({2})}}
                       : std::vector<mw::AxisSelector>{{1, positions({2})}, {1, positions({0, 1, 3, 3, 1})}};

        const Tensor<B> by_mask = mw::multi_axis_select(t, masks);
        const Tensor<B> by_list = mw::outer_select(t, lists);
        if (long_first) {
            // The last selection names column 2 alone. The axis stays with length 1, giving shape
            // (3, 1) and labels 2, 12 and 22.
            EXPECT_EQ(by_mask.shape(), (std::vector<size_t>{3, 1}));
            EXPECT_EQ(labels(by_mask), (std::vector<int>{2, 12, 22}));
            EXPECT_EQ(labels(by_list), (std::vector<int>{2, 12, 22}));
        } else {
            EXPECT_EQ(labels(by_mask), (std::vector<int>{0, 1, 3, 10, 11, 13, 20, 21, 23}));
            // A list keeps repeats and order, so {0, 1, 3, 3, 1} yields five columns where the
            // mask for the same columns yields three.
            EXPECT_EQ(by_list.shape(), (std::vector<size_t>{3, 5}));
            EXPECT_EQ(labels(by_list), (std::vector<int>{0, 1, 3, 3, 1, 10, 11, 13, 13, 11, 20, 21, 23, 23, 21}));
        }

        Tensor<B> target = t.copy();
        // The values must have the shape the selection would return: (3, 1) or (3, 3) for the
        // masks, and up to (3, 5) for the lists with their repeats.
        Tensor<B> values(by_mask.shape(), K::make(99, 1));
        mw::multi_axis_assign(target, masks, values);
        Tensor<B> target2 = t.copy();
        mw::outer_assign(target2, lists, Tensor<B>(by_list.shape(), K::make(99, 1)));
        // Masks and lists write the same columns, since repeats fall on the same place. All values
        // carry label 99, so it does not matter here which repeat is written last.
        const std::vector<size_t> written = long_first ? std::vector<size_t>{2} : std::vector<size_t>{0, 1, 3};
        for (size_t i = 0; i < 3; ++i) {
            for (size_t j = 0; j < 4; ++j) {
                const bool hit = std::find(written.begin(), written.end(), j) != written.end();
                const int expected = hit ? 99 : static_cast<int>(10 * i + j);
                EXPECT_EQ(K::label(target.at({i, j})), expected);
                EXPECT_EQ(K::label(target2.at({i, j})), expected);
            }
        }

        // Fill: masks intersect (nothing is both in {0, 1, 3} and {2}); lists take the last.
        Tensor<B> filled = t.copy();
        // With an empty intersection the fill must write nothing, whichever mask comes first.
        // multi_axis_assign above behaves differently for the same masks: it writes the columns of
        // the last one.
        mw::multi_axis_fill(filled, masks, K::make(77, 1));
        EXPECT_EQ(labels(filled), labels(t));
        Tensor<B> filled2 = t.copy();
        mw::outer_fill(filled2, lists, K::make(77, 1));
        for (size_t i = 0; i < 3; ++i) {
            for (size_t j = 0; j < 4; ++j) {
                const bool hit = std::find(written.begin(), written.end(), j) != written.end();
                EXPECT_EQ(K::label(filled2.at({i, j})), hit ? 77 : static_cast<int>(10 * i + j));
            }
        }
    }
}

}  // namespace
