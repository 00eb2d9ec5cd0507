// Barcode classes, their tensor classes and the persistence-pair classes of the
// `persistence` submodule.

#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include <string>
#include <vector>

#include "bindings.hpp"
#include "doc_text.hpp"
#include "mlark/persistence/barcode.hpp"
#include "numpy_tensor.hpp"
#include "tensor_class.hpp"

namespace py = pybind11;

namespace mw_py {

namespace {

// Moves bars between NumPy and the C++ barcodes, and registers the Python classes for float and
// double. On the way in, the constructor wraps the array in a NumpyTensor and barcode_from_array
// copies its rows into a vector that the new barcode takes over. On the way out, barcode_buffer
// copies nothing: NumPy gets a pointer into the barcode's own vector, so a write to the array
// changes the barcode. The two public functions instantiate this per width, and each width fills
// the same docstrings through its own DocText.
template <class T>
mw::ph::Barcode<T> barcode_from_array(const NumpyTensor<T>& array) {
    // The loop below reads single values and would survive padding, but barcode_buffer would not:
    // it hands the vector out as rows of exactly two T. A third member in the pair would shift
    // every row after the first.
    static_assert(sizeof(mw::ph::PersistencePair<T>) == 2 * sizeof(T), "bars must be packed as n x 2 values");
    const int64_t ndim = array.ndim();
    // The rank has to be settled before shape[1] is read, since a one-dimensional array has no
    // second extent. So shape (0,) is refused here, while (0, 2) passes both checks and gives an
    // empty barcode.
    if (ndim != 2)
        throw py::value_error("Input should have 2 dimensions (supplied input has " + std::to_string(ndim) +
                              " dimension(s)).");
    const std::vector<size_t> shape = array.shape();
    if (shape[1] != 2)
        throw py::value_error("Input should have shape (n, 2). Supplied input has shape " + mw::shape_to_string(shape) +
                              ".");
    // Read-only arrays are read in place too: nothing here writes to them.
    const char* base = array.bytes();
    // Steps are in bytes, hence the char pointer. A C-ordered float64 array has steps 16 and 8, so
    // row 3 has its birth at byte 48 and its death at byte 56; a transposed or sliced view only
    // changes the two steps.
    const std::vector<int64_t> strides = array.byte_strides();
    std::vector<mw::ph::PersistencePair<T>> bars;
    bars.reserve(shape[0]);
    // The index is made signed before multiplying because a reversed view has a negative row step:
    // with -16, row 2 starts 32 bytes before the base.
    for (size_t i = 0; i < shape[0]; ++i) {
        const char* row = base + static_cast<int64_t>(i) * strides[0];
        bars.emplace_back(*reinterpret_cast<const T*>(row), *reinterpret_cast<const T*>(row + strides[1]));
    }
    return mw::ph::Barcode<T>(std::move(bars));
}

// The returned pointer is good only while the vector keeps its storage, so anything that resizes
// the bars would leave existing NumPy views dangling.
template <class T>
py::buffer_info barcode_buffer(mw::ph::Barcode<T>& barcode) {
    // An empty barcode may have no storage; NumPy still wants a valid address.
    static T empty_storage[2] = {T(0), T(0)};
    auto& bars = barcode.mutable_bars();
    // Calling front() on an empty vector is undefined, so the empty case is decided first.
    // Otherwise birth begins the packed run: bar k has its birth at data[2k] and its death at
    // data[2k + 1].
    T* data = bars.empty() ? empty_storage : &bars.front().birth;
    const auto s = static_cast<py::ssize_t>(sizeof(T));
    // For float the steps are 8 bytes per bar and 4 per endpoint. With no bars the shape is (0,
    // 2), so the placeholder values are never read as elements.
    return py::buffer_info(data, s, py::format_descriptor<T>::format(), 2,
                           {static_cast<py::ssize_t>(bars.size()), py::ssize_t{2}}, {2 * s, s}, /*readonly=*/false);
}

// Docstrings of the barcode classes, filled per width ({Self}, {dtype}, {bits}).
namespace barcode_docs {

constexpr const char* barcode_class =
    "A persistence barcode: a list of bars [birth, death) of {dtype} numbers, kept in the order given (nothing "
    "sorts or checks them; a death of inf is a bar that never ends).\n\n"
    "{Self}(array) builds one from an (n, 2) array of rows (birth, death); numpy.asarray(b) views the bars as a "
    "writable (n, 2) array without a copy, and len(b) is the number of bars. The Rips tasks of "
    "PersistenceRipser{bits} fill Barcode{bits}Tensor objects with barcodes, and PersistenceBarcodeSummary{bits} "
    "turns them into PCFs.";

constexpr const char* init =
    "A barcode from an array of bars.\n\n"
    "array: an (n, 2) array (or nested list) of rows (birth, death), converted to {dtype}.\n"
    "Raises ValueError 'Input should have 2 dimensions (supplied input has k dimension(s)).' or 'Input should have "
    "shape (n, 2). Supplied input has shape (...).'";

constexpr const char* len = "The number of bars.";

constexpr const char* str = "The text Barcode(...) around the bars as __repr__ writes them.";

constexpr const char* repr =
    "The bars as {[birth, death), ...}: a death of inf or of the largest finite value prints as oo, a birth of "
    "-inf or of the lowest finite value as -oo, and a line break follows every tenth bar.";

constexpr const char* is_isomorphic_to =
    "True when the two barcodes hold the same bars in any order, up to a tolerance: both are sorted by (birth, "
    "death) and matched bar by bar. Endpoints equal to inf or to the largest finite value match only each other; "
    "finite endpoints a (this barcode) and b (other) match when |a - b| <= atol + rtol * |b|; with atol and rtol "
    "both 0 the sorted bars must be equal.\n\n"
    "other: a {Self} (another class raises TypeError).\n"
    "atol: absolute tolerance.\n"
    "rtol: tolerance relative to |b|.";

constexpr const char* pair_class =
    "One bar (birth, death) of a Barcode{bits}. Nothing in the module makes or returns objects of this\n"
    "class: barcodes give their bars as an array (numpy.asarray(barcode)).";

}  // namespace barcode_docs

// Anything other than "32" is documented as float64, so callers have to pass exactly "32" or "64".
DocText barcode_doc_text(const std::string& bits) {
    return {{"Self", "Barcode" + bits}, {"dtype", bits == "32" ? "float32" : "float64"}, {"bits", bits}};
}

// T chooses the C++ type and suffix only the Python name and the texts; nothing checks that they
// agree, so the caller must pair them correctly.
template <class T>
void register_barcode_class(py::module_& m, const std::string& suffix) {
    using Barcode = mw::ph::Barcode<T>;
    namespace d = barcode_docs;
    DocText doc = barcode_doc_text(suffix);
    // Both options are required: pybind11 rejects def_buffer on a class lacking buffer_protocol,
    // and guard_module_classes throws for a class that is not module-local.
    py::class_<Barcode>(m, ("Barcode" + suffix).c_str(), doc(d::barcode_class), py::buffer_protocol(),
                        py::module_local())
        .def(py::init(
                 [](const typename NumpyTensor<T>::array_type& a) { return barcode_from_array<T>(NumpyTensor<T>(a)); }),
             py::arg("array"), py::pos_only(), doc(d::init))
        .def_buffer(&barcode_buffer<T>)
        .def(
            "__len__", [](const Barcode& b) { return b.size(); }, doc(d::len))
        .def(
            "__str__", [](const Barcode& b) { return "Barcode(" + mw::ph::to_string(b) + ")"; }, doc(d::str))
        .def(
            "__repr__", [](const Barcode& b) { return mw::ph::to_string(b); }, doc(d::repr))
        .def("is_isomorphic_to", &Barcode::is_isomorphic_to, py::arg("other"), py::arg("atol") = 1e-08,
             py::arg("rtol") = 1e-05, doc(d::is_isomorphic_to));
}

}  // namespace

void register_barcode_bindings(py::module_& m) {
    // Barcodes are registered before their tensors because pybind11 composes a signature when the
    // method is defined, and a class still unknown then would appear under its C++ name.
    register_barcode_class<float>(m, "32");
    register_barcode_class<double>(m, "64");
    register_tensor_class<mw::ph::Barcode<float>>(m, "Barcode32");
    register_tensor_class<mw::ph::Barcode<double>>(m, "Barcode64");
}

// No constructor is bound, so calling either class from Python raises TypeError.
void register_persistence_pair_bindings(py::module_& m) {
    DocText doc32 = barcode_doc_text("32");
    DocText doc64 = barcode_doc_text("64");
    py::class_<mw::ph::PersistencePair<float>>(m, "PersistencePair32", doc32(barcode_docs::pair_class),
                                               py::module_local());
    py::class_<mw::ph::PersistencePair<double>>(m, "PersistencePair64", doc64(barcode_docs::pair_class),
                                                py::module_local());
}

}  // namespace mw_py
