#pragma once

// The generic Python tensor class: one routine registers the class of any
// element type with every method that does not depend on the element type, each
// with its docstring (tensor_docs.hpp, filled in with the class's own names).
//
// Usage (in the translation unit of your element type's group):
//
//     #include "tensor_class.hpp"
//     void mw_py::register_symmetric_matrix_bindings(pybind11::module_& m) {
//         auto cls = mw_py::register_tensor_class<mw::SymmetricMatrix<float>, mw_py::TensorGroup::Object>(
//             m, "SymmetricMatrix32");
//         cls.def(...);   // methods only your element type has, after the generic ones
//     }
//
// Classes that name each other in their signatures are declared first and bound
// afterwards (tensor_class_stage). The element type's own Python class (the PCF
// class, Float32Tensor for point clouds, the matrix classes) must be registered
// before the tensor class, whose docstrings name it. Elements travel by value:
// reads return a copy (a handle for point clouds and matrices), writes store
// mw::detail::copy_element of the value. The group decides which method rows a
// class gets; numbers and point clouds are recognised on their own, every other
// element type defaults to Object (no arithmetic), so PCF callers pass Pcf.
// Only numeric classes export the buffer protocol.

#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <cstddef>
#include <cstdint>
#include <iterator>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "mlark/tensor/indexing.hpp"
#include "mlark/tensor/selection.hpp"
#include "mlark/tensor/tensor.hpp"
#include "doc_text.hpp"
#include "tensor_array.hpp"
#include "tensor_docs.hpp"
#include "tensor_shape_rows.hpp"
#include "tensor_arith_rows.hpp"

namespace mw_py {

// A list parameter that takes exactly a Python list or tuple: an unordered set or
// a one-shot iterable would otherwise convert as well, in an order of its own.
template <class T>
struct ListOf : std::vector<T> {
    using std::vector<T>::vector;
};

}  // namespace mw_py

namespace pybind11::detail {

template <class T>
struct type_caster<mw_py::ListOf<T>> {
    PYBIND11_TYPE_CASTER(mw_py::ListOf<T>, const_name("list[") + make_caster<T>::name + const_name("]"));

    bool load(handle src, bool convert) {
        if (!PyList_Check(src.ptr()) && !PyTuple_Check(src.ptr())) return false;
        make_caster<std::vector<T>> items;
        if (!items.load(src, convert)) return false;
        auto& loaded = cast_op<std::vector<T>&>(items);
        value.assign(std::make_move_iterator(loaded.begin()), std::make_move_iterator(loaded.end()));
        return true;
    }

    static handle cast(const mw_py::ListOf<T>& src, return_value_policy policy, handle parent) {
        return make_caster<std::vector<T>>::cast(static_cast<const std::vector<T>&>(src), policy, parent);
    }
};

}  // namespace pybind11::detail

namespace mw_py {

namespace py = pybind11;

// The shape object taken by every tensor constructor and returned by `shape`.
struct Shape {
    std::vector<size_t> extents;

    Shape() = default;
    explicit Shape(std::vector<size_t> e) : extents(std::move(e)) {}

    bool operator==(const Shape& other) const { return extents == other.extents; }
    size_t __len__() const { return extents.size(); }
    size_t __getitem__(size_t i) const {
        if (i >= extents.size()) throw py::index_error("Attempted to get index >= len");
        return extents[i];
    }
    std::string to_string() const { return mw::shape_to_string(extents); }
    std::string __str__() const { return "Shape" + to_string(); }
};

enum class TensorGroup {
    Numeric,     // numbers and bool: arithmetic, ordering, buffer protocol
    Pcf,         // arithmetic without ordering; evaluation is added by the caller
    PointCloud,  // arithmetic without ordering or powers
    Object,      // matrices and barcodes: no arithmetic at all
};

template <class T>
struct is_point_cloud : std::false_type {};
template <class U>
struct is_point_cloud<mw::Tensor<U>> : std::true_type {};

template <class T>
inline constexpr TensorGroup default_tensor_group = std::is_arithmetic_v<T>
                                                        ? TensorGroup::Numeric
                                                        : (is_point_cloud<T>::value ? TensorGroup::PointCloud
                                                                                    : TensorGroup::Object);

// The one guard in front of every single-element read and write: element access
// in the library itself does not check bounds.
template <class T>
void check_element_index(const mw::Tensor<T>& t, const std::vector<size_t>& index) {
    const auto& shape = t.shape();
    if (index.size() != shape.size()) throw py::index_error("Index out of range");
    for (size_t k = 0; k < index.size(); ++k) {
        if (index[k] >= shape[k]) throw py::index_error("Index out of range");
    }
}

template <class T>
void check_element_index(const mw::Tensor<T>& t, size_t position) {
    if (t.ndim() != 1 || position >= t.shape()[0]) throw py::index_error("Index out of range");
}

template <class T>
constexpr const char* buffer_format() {
    if constexpr (std::is_same_v<T, bool>) return "?";
    else if constexpr (std::is_same_v<T, float>) return "f";
    else if constexpr (std::is_same_v<T, double>) return "d";
    else if constexpr (std::is_same_v<T, int32_t>) return "i";
    else if constexpr (std::is_same_v<T, uint32_t>) return "I";
    else if constexpr (std::is_same_v<T, int64_t>) return "q";
    else if constexpr (std::is_same_v<T, uint64_t>) return "Q";
    else static_assert(sizeof(T) == 0, "no buffer format for this element type");
}

// The tensor's own memory, described in place: NumPy sees the elements without a
// copy and writes through to every tensor sharing the storage.
template <class T>
py::buffer_info tensor_buffer(mw::Tensor<T>& t) {
    if (!t.is_contiguous()) throw std::runtime_error("Noncontiguous tensor not supported.");
    std::vector<py::ssize_t> shape;
    std::vector<py::ssize_t> strides;
    shape.reserve(t.ndim());
    strides.reserve(t.ndim());
    for (size_t k = 0; k < t.ndim(); ++k) {
        shape.push_back(static_cast<py::ssize_t>(t.shape()[k]));
        // A flat tensor's single axis always has step 1, whatever its record says.
        const int64_t step = t.view_type() == mw::ViewType::Flat ? 1 : t.strides()[k];
        strides.push_back(static_cast<py::ssize_t>(step * static_cast<int64_t>(sizeof(T))));
    }
    return py::buffer_info(t.data(), static_cast<py::ssize_t>(sizeof(T)), buffer_format<T>(),
                           static_cast<py::ssize_t>(t.ndim()), std::move(shape), std::move(strides),
                           /*readonly=*/false);
}

// Truth of a tensor: only a tensor of exactly one element has one (an empty one
// included, none has); anything else would make `if a == b:` silently true.
template <class T>
bool tensor_truth(const mw::Tensor<T>& t) {
    if (t.numel() != 1) {
        throw py::value_error("The truth value of a tensor with more than one element is ambiguous");
    }
    const T& element = t.at(std::vector<size_t>(t.ndim(), 0));
    if constexpr (std::is_arithmetic_v<T>) {
        return element != T{};
    } else {
        return py::bool_(py::cast(element));
    }
}

// What the docstrings of one tensor class say about its elements (tensor_docs.hpp).
template <class T>
const char* number_words() {
    if constexpr (std::is_same_v<T, bool>) return "booleans (Python bool)";
    else if constexpr (std::is_same_v<T, float>) return "32-bit floats (Python float)";
    else if constexpr (std::is_same_v<T, double>) return "64-bit floats (Python float)";
    else if constexpr (std::is_same_v<T, int32_t>) return "signed 32-bit integers (Python int)";
    else if constexpr (std::is_same_v<T, int64_t>) return "signed 64-bit integers (Python int)";
    else if constexpr (std::is_same_v<T, uint32_t>) return "unsigned 32-bit integers (Python int)";
    else return "unsigned 64-bit integers (Python int)";
}

// The placeholders of tensor_docs.hpp that describe the element type.
struct ElementWords {
    std::string element, elements, default_value, value_shares, read_gives, store_copies, copy_shares;
};

// Elements that are values of their own (PCFs, barcodes): reads and writes copy them.
inline ElementWords own_value_words(const std::string& e, const std::string& elements, const std::string& empty,
                                    const std::string& noun) {
    return {e,
            elements,
            empty,
            "each element is a copy of its own",
            "a copy of the " + noun + ", a " + e + " independent of the tensor",
            "a copy of it",
            ""};
}

// Elements that are handles on storage of their own (point clouds, matrices): element
// copies share it, element writes store a deep copy.
inline ElementWords shared_storage_words(const std::string& e, const std::string& elements, const std::string& empty,
                                         const std::string& noun, const std::string& nouns) {
    return {e,
            elements,
            empty,
            "all elements share value's storage, so a write into value is seen in every element",
            "the " + noun + ", a " + e + " sharing the element's storage (writing into it changes the tensor)",
            "a copy with storage of its own (later writes into value do not reach the tensor)",
            "; its " + nouns + " share their storage with the source's"};
}

template <class T, TensorGroup G>
ElementWords element_words() {
    if constexpr (G == TensorGroup::Numeric) {
        const std::string e = std::is_same_v<T, bool> ? "bool" : std::is_floating_point_v<T> ? "float" : "int";
        return {e,
                number_words<T>(),
                std::is_same_v<T, bool> ? "False" : "0",
                "every element holds that number",
                "the element, a Python " + e,
                "the number",
                ""};
    } else {
        // The element class is registered before the tensor class.
        const std::string e = py::type::handle_of<T>().attr("__name__").template cast<std::string>();
        if constexpr (G == TensorGroup::Pcf) {
            return own_value_words(e, "piecewise constant functions (PCFs), each a " + e,
                                   "the zero function (one breakpoint (0, 0))", "PCF");
        } else if constexpr (G == TensorGroup::PointCloud) {
            return shared_storage_words(e, "point clouds, each a " + e + " of shape (points, coordinates)",
                                        "a point cloud without axes holding 0", "point cloud", "point clouds");
        } else if constexpr (requires(const T& x) { x.storage_count(); }) {
            return shared_storage_words(e, "condensed matrices, each a " + e, "a matrix of size 0", "matrix",
                                        "matrices");
        } else {
            return own_value_words(e, "persistence barcodes, each a " + e, "an empty barcode", "barcode");
        }
    }
}

template <class T, TensorGroup G>
DocText tensor_doc_text(const std::string& self) {
    const ElementWords w = element_words<T, G>();
    return {{"Self", self},
            {"E", w.element},
            {"elements", w.elements},
            {"default", w.default_value},
            {"value_shares", w.value_shares},
            {"read_gives", w.read_gives},
            {"store_copies", w.store_copies},
            {"copy_shares", w.copy_shares}};
}

// Creates the class of one element type, with its docstring and, for numbers,
// the buffer protocol; its methods come from bind_tensor_rows.
template <class T, TensorGroup G = default_tensor_group<T>>
py::class_<mw::Tensor<T>> declare_tensor_class(py::module_& m, const std::string& prefix,
                                               const std::string& suffix = "") {
    using Tensor = mw::Tensor<T>;
    constexpr bool numeric = G == TensorGroup::Numeric;
    static_assert(!numeric || std::is_arithmetic_v<T>, "only number element types are numeric");

    const std::string name = prefix + "Tensor" + suffix;
    DocText doc = tensor_doc_text<T, G>(name);
    std::string class_doc = tensor_docs::class_doc;
    if constexpr (G == TensorGroup::Numeric) class_doc += tensor_docs::numeric_note;
    if constexpr (G == TensorGroup::Pcf) class_doc += tensor_docs::pcf_note;
    if constexpr (G == TensorGroup::PointCloud) class_doc += tensor_docs::point_cloud_note;
    if constexpr (numeric) {
        py::class_<Tensor> c(m, name.c_str(), doc(class_doc), py::buffer_protocol(), py::module_local());
        c.def_buffer(&tensor_buffer<T>);
        c.def("__array__", &tensor_array<T>, py::arg("dtype") = py::none(), py::arg("copy") = py::none(),
              "The tensor as a NumPy array: its own elements when it is contiguous, else a copy.\n\n"
              "dtype: the element type wanted (None: the tensor's own); another type is a copy.\n"
              "copy: None copies only where needed, True always, False never (ValueError where a copy "
              "is needed).");
        return c;
    } else {
        return py::class_<Tensor>(m, name.c_str(), doc(class_doc), py::module_local());
    }
}

// Binds every method of a class made by declare_tensor_class. Signatures name
// the Python classes registered by then, so all tensor classes of the module are
// declared before any is bound (register_tensor_bindings).
template <class T, TensorGroup G = default_tensor_group<T>>
void bind_tensor_rows(py::class_<mw::Tensor<T>>& cls) {
    using Tensor = mw::Tensor<T>;
    namespace doc_ = tensor_docs;
    DocText doc = tensor_doc_text<T, G>(cls.attr("__name__").template cast<std::string>());

    // The rows below are in their fixed order: a name bound twice is tried in
    // registration order, so the order is part of the behaviour.
    cls.def(py::init([](const Shape& shape) { return Tensor(shape.extents, T{}); }), py::arg("shape"), py::pos_only(),
            doc(doc_::init_shape));
    cls.def(py::init([](const Shape& shape, const T& value) { return Tensor(shape.extents, value); }), py::arg("shape"),
            py::arg("value"), py::pos_only(), doc(doc_::init_value));
    cls.def_property_readonly(
        "shape", [](const Tensor& t) { return Shape(t.shape()); }, doc(doc_::shape));
    cls.def_property_readonly(
        "strides", [](const Tensor& t) { return t.strides(); }, doc(doc_::strides));
    cls.def_property_readonly(
        "offset", [](const Tensor& t) { return t.offset(); }, doc(doc_::offset));

    cls.def(
        "__getitem__", [](const Tensor& t, const ListOf<mw::SliceItem>& items) { return t.slice(items); },
        py::arg("items"), py::pos_only(), doc(doc_::getitem));
    cls.def(
        "__setitem__",
        [](Tensor& t, const ListOf<mw::SliceItem>& items, const Tensor& value) {
            Tensor view = t.slice(items);
            mw::broadcast_assign(view, value);
        },
        py::arg("items"), py::arg("value"), py::pos_only(), doc(doc_::setitem));

    // Equality (__eq__, __ne__, array_equal) joins here with the comparison operations.
    bind_equality_rows<T, G>(cls);

    cls.def(
        "_get_element",
        [](const Tensor& t, const ListOf<size_t>& index) -> T {
            check_element_index(t, index);
            return t.at(index);
        },
        py::arg("index"), py::pos_only(), doc(doc_::get_element_index));
    cls.def(
        "_get_element",
        [](const Tensor& t, size_t position) -> T {
            check_element_index(t, position);
            return t.at(std::vector<size_t>{position});
        },
        py::arg("position"), py::pos_only(), doc(doc_::get_element_position));
    cls.def(
        "_set_element",
        [](Tensor& t, const ListOf<size_t>& index, const T& value) {
            check_element_index(t, index);
            t.at(index) = mw::detail::copy_element(value);
        },
        py::arg("index"), py::arg("value"), py::pos_only(), doc(doc_::set_element));

    cls.def(
        "copy", [](const Tensor& t) { return t.copy(); }, doc(doc_::copy));
    cls.def(
        "flatten", [](const Tensor& t) { return t.flatten(); }, doc(doc_::flatten));

    // Shape operations (reshape, transpose, swapaxes, squeeze, expand_dims and the
    // static concatenate, stack, split_sections, split_indices, array_split) join here.
    register_shape_rows<ListOf>(cls);

    cls.def(
        "is_contiguous", [](const Tensor& t) { return t.is_contiguous(); }, doc(doc_::is_contiguous));

    // Arithmetic between tensors (__neg__, allclose, the ordering comparisons and
    // the four operators with their in-place forms) joins here.
    if constexpr (G != TensorGroup::Object) bind_tensor_operator_rows<T, G>(cls);

    cls.def(
        "broadcast_to", [](const Tensor& t, const ListOf<size_t>& shape) { return t.broadcast_to(shape); },
        py::arg("shape"), py::pos_only(), doc(doc_::broadcast_to));

    using Mask = mw::Tensor<bool>;
    using Indices = mw::Tensor<int64_t>;
    using Masks = ListOf<mw::AxisMask>;
    using Selectors = ListOf<mw::AxisSelector>;
    const auto mask = py::arg("mask");
    const auto axis = py::arg("axis");
    const auto pairs = py::arg("pairs");
    const auto indices = py::arg("indices");
    const auto values = py::arg("values");
    const auto value = py::arg("value");
    const auto positional = py::pos_only();
    cls.def(
        "masked_select", [](const Tensor& t, const Mask& m) { return mw::masked_select(t, m); }, mask, positional,
        doc(doc_::masked_select));
    cls.def(
        "masked_assign", [](Tensor& t, const Mask& m, const Tensor& v) { mw::masked_assign(t, m, v); }, mask, values,
        positional, doc(doc_::masked_assign));
    cls.def(
        "masked_fill", [](Tensor& t, const Mask& m, const T& v) { mw::masked_fill(t, m, v); }, mask, value, positional,
        doc(doc_::masked_fill));
    cls.def(
        "axis_select", [](const Tensor& t, size_t a, const Mask& m) { return mw::axis_select(t, a, m); }, axis, mask,
        positional, doc(doc_::axis_select));
    cls.def(
        "axis_assign", [](Tensor& t, size_t a, const Mask& m, const Tensor& v) { mw::axis_assign(t, a, m, v); }, axis,
        mask, values, positional, doc(doc_::axis_assign));
    cls.def(
        "axis_fill", [](Tensor& t, size_t a, const Mask& m, const T& v) { mw::axis_fill(t, a, m, v); }, axis, mask,
        value, positional, doc(doc_::axis_fill));
    cls.def(
        "multi_axis_select", [](const Tensor& t, const Masks& p) { return mw::multi_axis_select(t, p); }, pairs,
        positional, doc(doc_::multi_axis_select));
    cls.def(
        "multi_axis_assign", [](Tensor& t, const Masks& p, const Tensor& v) { mw::multi_axis_assign(t, p, v); }, pairs,
        values, positional, doc(doc_::multi_axis_assign));
    cls.def(
        "multi_axis_fill", [](Tensor& t, const Masks& p, const T& v) { mw::multi_axis_fill(t, p, v); }, pairs, value,
        positional, doc(doc_::multi_axis_fill));
    cls.def(
        "outer_select", [](const Tensor& t, const Selectors& p) { return mw::outer_select(t, p); }, pairs, positional,
        doc(doc_::outer_select));
    cls.def(
        "outer_assign", [](Tensor& t, const Selectors& p, const Tensor& v) { mw::outer_assign(t, p, v); }, pairs,
        values, positional, doc(doc_::outer_assign));
    cls.def(
        "outer_fill", [](Tensor& t, const Selectors& p, const T& v) { mw::outer_fill(t, p, v); }, pairs, value,
        positional, doc(doc_::outer_fill));
    cls.def(
        "index_select", [](const Tensor& t, size_t a, const Indices& i) { return mw::index_select(t, a, i); }, axis,
        indices, positional, doc(doc_::index_select));
    cls.def(
        "index_assign", [](Tensor& t, size_t a, const Indices& i, const Tensor& v) { mw::index_assign(t, a, i, v); },
        axis, indices, values, positional, doc(doc_::index_assign));
    cls.def(
        "index_fill", [](Tensor& t, size_t a, const Indices& i, const T& v) { mw::index_fill(t, a, i, v); }, axis,
        indices, value, positional, doc(doc_::index_fill));

    // The scalar and element operators and the powers join here.
    if constexpr (G != TensorGroup::Object) bind_scalar_operator_rows<T, G>(cls);

    cls.def(
        "__bool__", [](const Tensor& t) { return tensor_truth(t); }, doc(doc_::truth));
}

// Declares and binds one class: for element types whose signatures name only
// classes that exist already (the matrix and barcode tensors).
template <class T, TensorGroup G = default_tensor_group<T>>
py::class_<mw::Tensor<T>> register_tensor_class(py::module_& m, const std::string& prefix,
                                                const std::string& suffix = "") {
    auto cls = declare_tensor_class<T, G>(m, prefix, suffix);
    bind_tensor_rows<T, G>(cls);
    return cls;
}

// The thirteen tensor classes of numbers, PCFs and point clouds name each other
// (index_select of BoolTensor takes an Int64Tensor), so registration runs in two
// stages over all of them: every class is declared, in its fixed order, then
// every class gets its methods.
enum class TensorStage { Declare, Bind };

template <class T, TensorGroup G = default_tensor_group<T>>
py::class_<mw::Tensor<T>> tensor_class_stage(py::module_& m, const std::string& prefix, TensorStage stage) {
    if (stage == TensorStage::Declare) return declare_tensor_class<T, G>(m, prefix);
    auto cls = py::reinterpret_borrow<py::class_<mw::Tensor<T>>>(m.attr((prefix + "Tensor").c_str()));
    bind_tensor_rows<T, G>(cls);
    return cls;
}

// The generic tensor classes, one function per group so that each group's
// instantiations compile in their own translation unit.
void register_tensor_support(py::module_& m);
void register_real_tensor_classes(py::module_& m, TensorStage stage);     // Bool, Float64, Float32
void register_integer_tensor_classes(py::module_& m, TensorStage stage);  // Int32, Int64, Uint32, Uint64
void register_pcf_tensor_classes(py::module_& m, TensorStage stage);      // Pcf32, Pcf64, Pcf32i, Pcf64i
void register_point_cloud_tensor_classes(py::module_& m, TensorStage stage);
void register_cast_functions(py::module_& m);  // the 28 cast_* functions

}  // namespace mw_py
