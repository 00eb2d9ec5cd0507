/*
 * Binds a condensed matrix type to Python, with the differences between the two kinds settled at
 * compile time by a traits flag. The flag says whether the diagonal is stored, and it selects
 * constructors, docstrings, buffer support, the dense import and the row length of the dense
 * export. Import tests each mirrored pair of a square array before storing it once, while export
 * walks the stored entries in order and writes each to both halves. A std::invalid_argument thrown
 * here reaches Python as ValueError.
 */
#pragma once

// The Python classes of the condensed matrices: SymmetricMatrix_f32/_f64 and
// DistanceMatrix_f32/_f64. One routine registers either kind; the symmetric
// kind adds a constructor with an initial value and a read-only buffer of its
// stored entries.

#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <cmath>
#include <cstddef>
#include <stdexcept>
#include <string>
#include <type_traits>
#include <utility>

#include "mlark/pcf/distance_matrix.hpp"
#include "mlark/pcf/symmetric_matrix.hpp"
#include "doc_text.hpp"
#include "matrix_docs.hpp"

namespace mw_py {

namespace py = pybind11;

// Declared without a definition, so registering a type that has no specialization fails to
// compile.
template <class M>
struct MatrixTraits;

template <class T>
struct MatrixTraits<mw::SymmetricMatrix<T>> {
    using value_type = T;
    static constexpr bool symmetric = true;
    static constexpr const char* kind = "SymmetricMatrix";
};

template <class T>
struct MatrixTraits<mw::DistanceMatrix<T>> {
    using value_type = T;
    static constexpr bool symmetric = false;
    static constexpr const char* kind = "DistanceMatrix";
};

// Dense n x n copy, filled straight from the stored triangle.
template <class M>
py::array_t<typename MatrixTraits<M>::value_type> matrix_to_dense(const M& m) {
    using T = typename MatrixTraits<M>::value_type;
    const auto n = static_cast<py::ssize_t>(m.size());
    // NumPy allocates this without clearing it, so the loops below have to write each of the n * n
    // cells, the diagonal included.
    py::array_t<T> dense({n, n});
    auto a = dense.template mutable_unchecked<2>();
    const T* stored = m.data();
    for (py::ssize_t i = 0; i < n; ++i) {
        if constexpr (!MatrixTraits<M>::symmetric) a(i, i) = T(0);
        // Stored length of row i. For n = 3 the symmetric kind reads 1 + 2 + 3 = 6 entries and the
        // distance kind 0 + 1 + 2 = 3, so the pointer ends just past the last stored entry.
        const py::ssize_t last = MatrixTraits<M>::symmetric ? i + 1 : i;
        for (py::ssize_t j = 0; j < last; ++j) {
            const T v = *stored++;
            a(i, j) = v;
            a(j, i) = v;
        }
    }
    return dense;
}

template <class T>
void check_square(const py::array_t<T, py::array::forcecast>& array) {
    // The dimension count comes first: shape(1) on a 1-D array would throw pybind11's index_error,
    // seen in Python as an IndexError instead of this message.
    if (array.ndim() != 2) throw std::invalid_argument("Expected a 2-D array");
    if (array.shape(0) != array.shape(1)) throw std::invalid_argument("Expected a square array");
}

// A NaN off the diagonal compares unequal to its mirror entry, which would
// otherwise be reported as asymmetry; the caller is told what the matrix holds.
template <class T>
void check_not_nan(T a, T b) {
    if (std::isnan(a) || std::isnan(b)) throw std::invalid_argument("Matrix contains NaN");
}

template <class T>
mw::SymmetricMatrix<T> symmetric_from_dense(const py::array_t<T, py::array::forcecast>& array) {
    check_square(array);
    const auto a = array.template unchecked<2>();
    const auto n = a.shape(0);
    mw::SymmetricMatrix<T> m(static_cast<size_t>(n), T(0));
    for (py::ssize_t i = 0; i < n; ++i) {
        // A diagonal entry has no mirror to compare with, so it is copied untested and may be NaN.
        m(i, i) = a(i, i);
        for (py::ssize_t j = i + 1; j < n; ++j) {
            check_not_nan(a(i, j), a(j, i));
            // Equality is exact but applies after conversion to T: two float64 inputs that round
            // to the same float32 count as symmetric.
            if (!(a(i, j) == a(j, i))) throw std::invalid_argument("Matrix must be symmetric");
            m(i, j) = a(i, j);
        }
    }
    return m;
}

template <class T>
mw::DistanceMatrix<T> distance_from_dense(const py::array_t<T, py::array::forcecast>& array) {
    check_square(array);
    const auto a = array.template unchecked<2>();
    const auto n = a.shape(0);
    for (py::ssize_t i = 0; i < n; ++i) {
        // The negated comparison also catches NaN, which equals nothing, so a NaN here is reported
        // as a non-zero diagonal.
        if (!(a(i, i) == T(0))) throw std::invalid_argument("Diagonal entries must be zero");
    }
    mw::DistanceMatrix<T> m(static_cast<size_t>(n), T(0));
    for (py::ssize_t i = 0; i < n; ++i) {
        for (py::ssize_t j = i + 1; j < n; ++j) {
            check_not_nan(a(i, j), a(j, i));
            // Only the upper entry is validated; the equality test below then extends the result
            // to its mirror. An upper 1 with a lower -1 therefore fails as asymmetric.
            mw::detail::validate_distance_entry(a(i, j));
            if (!(a(i, j) == a(j, i))) throw std::invalid_argument("Matrix must be symmetric");
            m(i, j) = a(i, j);
        }
    }
    return m;
}

template <class M>
py::class_<M> register_matrix_class(py::module_& m, const std::string& suffix) {
    using Traits = MatrixTraits<M>;
    using T = typename Traits::value_type;
    using Key = std::pair<size_t, size_t>;
    namespace d = matrix_docs;
    const std::string name = std::string(Traits::kind) + suffix;
    constexpr bool symmetric = Traits::symmetric;
    DocText doc{{"Self", name},
                {"Kind", Traits::kind},
                {"dtype", std::is_same_v<T, float> ? "float32" : "float64"},
                {"bits", std::is_same_v<T, float> ? "32" : "64"},
                {"count", symmetric ? "n(n+1)/2" : "n(n-1)/2"},
                {"diagonal_reads", symmetric ? "" : " (0 on the diagonal)"},
                {"dense_diagonal", symmetric ? "" : ", with zeros on the diagonal"}};

    auto cls = [&]() {
        if constexpr (symmetric) {
            // pybind11 accepts def_buffer only on a class created with buffer_protocol, so the tag
            // has to be given here. module_local keeps the registration inside this extension
            // module, so another module can bind the same C++ type without a clash.
            return py::class_<M>(m, name.c_str(), doc(d::symmetric_class), py::buffer_protocol(), py::module_local());
        } else {
            return py::class_<M>(m, name.c_str(), doc(d::distance_class), py::module_local());
        }
    }();

    cls.def(py::init([](size_t n) { return M(n, T(0)); }), py::arg("n"), doc(d::init_size));
    if constexpr (symmetric) {
        cls.def(py::init([](size_t n, T init) { return M(n, init); }), py::arg("n"), py::arg("init"),
                doc(d::init_value));
    }
    cls.def_property_readonly(
        "size", [](const M& self) { return self.size(); }, doc(d::size));
    cls.def_property_readonly(
        "storage_count", [](const M& self) { return self.storage_count(); }, doc(d::storage_count));
    cls.def(
        "__getitem__", [](const M& self, const Key& key) -> T { return self(key.first, key.second); }, py::arg("key"),
        py::pos_only(), doc(d::getitem));
    cls.def(
        "__setitem__", [](M& self, const Key& key, T value) { self(key.first, key.second) = value; }, py::arg("key"),
        py::arg("value"), py::pos_only(), doc(symmetric ? d::setitem_symmetric : d::setitem_distance));
    if constexpr (symmetric) {
        // The live stored entries, in storage order; consumers may not write.
        cls.def_buffer([](M& self) {
            // The view is one-dimensional because rows of growing length have no constant row
            // stride. For n = 3 and float32 it has 6 items, 4 bytes apart.
            return py::buffer_info(self.data(), static_cast<py::ssize_t>(sizeof(T)), py::format_descriptor<T>::format(),
                                   1, {static_cast<py::ssize_t>(self.storage_count())},
                                   {static_cast<py::ssize_t>(sizeof(T))}, /*readonly=*/true);
        });
    }
    cls.def(
        "to_dense", [](const M& self) { return matrix_to_dense(self); }, doc(d::to_dense));
    if constexpr (symmetric) {
        cls.def_static("from_dense", &symmetric_from_dense<T>, py::arg("array"), py::pos_only(),
                       doc(d::from_dense_symmetric));
    } else {
        cls.def_static("from_dense", &distance_from_dense<T>, py::arg("array"), py::pos_only(),
                       doc(d::from_dense_distance));
    }
    cls.def(
        "allclose",
        [](const M& self, const M& other, double atol, double rtol) {
            if (self.size() != other.size()) return false;
            return self.allclose(other, static_cast<T>(atol), static_cast<T>(rtol));
        },
        py::arg("other"), py::arg("atol") = 1e-08, py::arg("rtol") = 1e-05, doc(d::allclose));
    // The name is captured by value because the method outlives this call's local string.
    cls.def(
        "__repr__", [name](const M& self) { return name + "(size=" + std::to_string(self.size()) + ")"; },
        doc(d::repr));
    return cls;
}

}  // namespace mw_py
