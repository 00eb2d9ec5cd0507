#pragma once

// The generic Python tensor class: one routine registers the class of any
// element type with every method that does not depend on the element type.
//
// Usage (in the translation unit of your element type's group):
//
//     #include "tensor_class.hpp"
//     void mw_py::register_pcf_tensor_classes(pybind11::module_& m) {
//         auto cls = mw_py::register_tensor_class<mw::Pcf<float, float>, mw_py::TensorGroup::Pcf>(m, "Pcf32");
//         cls.def("__call__", ...);   // methods only your element type has, after the generic ones
//     }
//
// The element type's own Python class (the PCF class, Float32Tensor for point
// clouds, the matrix classes) must be registered before any call converts an
// element, not before this routine runs. Elements travel by value: reads return
// a copy (a handle for point clouds and matrices), writes store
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
#include "tensor_array.hpp"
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
inline constexpr TensorGroup default_tensor_group =
    std::is_arithmetic_v<T> ? TensorGroup::Numeric
                            : (is_point_cloud<T>::value ? TensorGroup::PointCloud : TensorGroup::Object);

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

template <class T, TensorGroup G = default_tensor_group<T>>
py::class_<mw::Tensor<T>> register_tensor_class(py::module_& m, const std::string& prefix,
                                                const std::string& suffix = "") {
    using Tensor = mw::Tensor<T>;
    constexpr bool numeric = G == TensorGroup::Numeric;
    static_assert(!numeric || std::is_arithmetic_v<T>, "only number element types are numeric");

    const std::string name = prefix + "Tensor" + suffix;
    auto cls = [&]() {
        if constexpr (numeric) {
            py::class_<Tensor> c(m, name.c_str(), py::buffer_protocol());
            c.def_buffer(&tensor_buffer<T>);
            c.def("__array__", &tensor_array<T>, py::arg("dtype") = py::none(), py::arg("copy") = py::none(),
                  "The tensor as a NumPy array: its own elements when it is contiguous, else a copy.\n\n"
                  "dtype: the element type wanted (None: the tensor's own); another type is a copy.\n"
                  "copy: None copies only where needed, True always, False never (ValueError where a copy "
                  "is needed).");
            return c;
        } else {
            return py::class_<Tensor>(m, name.c_str());
        }
    }();

    // The rows below are in their fixed order: a name bound twice is tried in
    // registration order, so the order is part of the behaviour.
    cls.def(py::init([](const Shape& shape) { return Tensor(shape.extents, T{}); }));
    cls.def(py::init([](const Shape& shape, const T& value) { return Tensor(shape.extents, value); }));
    cls.def_property_readonly("shape", [](const Tensor& t) { return Shape(t.shape()); });
    cls.def_property_readonly("strides", [](const Tensor& t) { return t.strides(); });
    cls.def_property_readonly("offset", [](const Tensor& t) { return t.offset(); });

    cls.def("__getitem__",
            [](const Tensor& t, const ListOf<mw::SliceItem>& items) { return mw::slice(t, items); });
    cls.def("__setitem__", [](Tensor& t, const ListOf<mw::SliceItem>& items, const Tensor& value) {
        Tensor view = mw::slice(t, items);
        mw::broadcast_assign(view, value);
    });

    // Equality (__eq__, __ne__, array_equal) joins here with the comparison operations.
    bind_equality_rows<T, G>(cls);

    cls.def("_get_element", [](const Tensor& t, const ListOf<size_t>& index) -> T {
        check_element_index(t, index);
        return t.at(index);
    });
    cls.def("_get_element", [](const Tensor& t, size_t position) -> T {
        check_element_index(t, position);
        return t.at(std::vector<size_t>{position});
    });
    cls.def("_set_element", [](Tensor& t, const ListOf<size_t>& index, const T& value) {
        check_element_index(t, index);
        t.at(index) = mw::detail::copy_element(value);
    });

    cls.def("copy", [](const Tensor& t) { return t.copy(); });
    cls.def("flatten", [](const Tensor& t) { return t.flatten(); });

    // Shape operations (reshape, transpose, swapaxes, squeeze, expand_dims and the
    // static concatenate, stack, split_sections, split_indices, array_split) join here.
    register_shape_rows<ListOf>(cls);

    cls.def("is_contiguous", [](const Tensor& t) { return t.is_contiguous(); });

    // Arithmetic between tensors (__neg__, allclose, the ordering comparisons and
    // the four operators with their in-place forms) joins here.
    if constexpr (G != TensorGroup::Object) bind_tensor_operator_rows<T, G>(cls);

    cls.def("broadcast_to",
            [](const Tensor& t, const ListOf<size_t>& shape) { return t.broadcast_to(shape); });

    using Mask = mw::Tensor<bool>;
    using Indices = mw::Tensor<int64_t>;
    using Masks = ListOf<mw::AxisMask>;
    using Selectors = ListOf<mw::AxisSelector>;
    cls.def("masked_select", [](const Tensor& t, const Mask& mask) { return mw::masked_select(t, mask); });
    cls.def("masked_assign", [](Tensor& t, const Mask& mask, const Tensor& values) {
        mw::masked_assign(t, mask, values);
    });
    cls.def("masked_fill", [](Tensor& t, const Mask& mask, const T& value) { mw::masked_fill(t, mask, value); });
    cls.def("axis_select",
            [](const Tensor& t, size_t axis, const Mask& mask) { return mw::axis_select(t, axis, mask); });
    cls.def("axis_assign", [](Tensor& t, size_t axis, const Mask& mask, const Tensor& values) {
        mw::axis_assign(t, axis, mask, values);
    });
    cls.def("axis_fill", [](Tensor& t, size_t axis, const Mask& mask, const T& value) {
        mw::axis_fill(t, axis, mask, value);
    });
    cls.def("multi_axis_select",
            [](const Tensor& t, const Masks& pairs) { return mw::multi_axis_select(t, pairs); });
    cls.def("multi_axis_assign", [](Tensor& t, const Masks& pairs, const Tensor& values) {
        mw::multi_axis_assign(t, pairs, values);
    });
    cls.def("multi_axis_fill",
            [](Tensor& t, const Masks& pairs, const T& value) { mw::multi_axis_fill(t, pairs, value); });
    cls.def("outer_select", [](const Tensor& t, const Selectors& pairs) { return mw::outer_select(t, pairs); });
    cls.def("outer_assign", [](Tensor& t, const Selectors& pairs, const Tensor& values) {
        mw::outer_assign(t, pairs, values);
    });
    cls.def("outer_fill",
            [](Tensor& t, const Selectors& pairs, const T& value) { mw::outer_fill(t, pairs, value); });
    cls.def("index_select", [](const Tensor& t, size_t axis, const Indices& indices) {
        return mw::index_select(t, axis, indices);
    });
    cls.def("index_assign", [](Tensor& t, size_t axis, const Indices& indices, const Tensor& values) {
        mw::index_assign(t, axis, indices, values);
    });
    cls.def("index_fill", [](Tensor& t, size_t axis, const Indices& indices, const T& value) {
        mw::index_fill(t, axis, indices, value);
    });

    // The scalar and element operators and the powers join here.
    if constexpr (G != TensorGroup::Object) bind_scalar_operator_rows<T, G>(cls);

    cls.def("__bool__", [](const Tensor& t) { return tensor_truth(t); });
    return cls;
}

// The generic tensor classes, one function per group so that each group's
// instantiations compile in their own translation unit.
void register_tensor_support(py::module_& m);
void register_real_tensor_classes(py::module_& m);     // Bool, Float64, Float32
void register_integer_tensor_classes(py::module_& m);  // Int32, Int64, Uint32, Uint64
void register_point_cloud_tensor_classes(py::module_& m);
void register_cast_functions(py::module_& m);  // the 28 cast_* functions

}  // namespace mw_py
