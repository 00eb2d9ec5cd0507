#pragma once

// Bodies of the comparison, arithmetic and power rows of the tensor classes
// (declared in tensor_arith_rows.hpp). Include only from the translation units
// that instantiate them for a group of element types (MW_TENSOR_ARITH_ROWS).
//
// Rows are bound in their fixed order: a name bound more than once is tried in
// registration order. No row answers NotImplemented, so an operand of another
// class raises TypeError rather than trying the other operand's reflected method.
// In-place rows return self (pybind11 hands back the very object called).

#include <pybind11/pybind11.h>

#include <Python.h>

#include "mlark/tensor/arithmetic.hpp"
#include "mlark/tensor/compare.hpp"
#include "mlark/tensor/pow.hpp"
#include "mlark/tensor/tensor.hpp"
#include "tensor_arith_rows.hpp"
#include "tensor_class.hpp"

namespace mw_py {

namespace arith_doc {

inline constexpr const char* eq =
    "Element-wise comparison with a tensor of the same class; both shapes broadcast (NumPy's rule). "
    "Returns a new BoolTensor of the broadcast shape. Raises ValueError when the shapes do not broadcast.";
inline constexpr const char* array_equal =
    "True when the other tensor (same class) has the same shape and every pair of elements is equal; "
    "no broadcasting, NaN is unequal to itself.";
inline constexpr const char* neg = "A new tensor with every element negated (bools unchanged).";
inline constexpr const char* allclose =
    "True when other has the same shape and every pair of elements a (self), b (other) is close: "
    "|a - b| <= atol + rtol * |b| with b finite, or a == b. NaN is never close. "
    "Arguments: other (tensor of the same class), atol (absolute tolerance), rtol (tolerance relative to |b|).";
inline constexpr const char* order =
    "Element-wise ordering comparison with a tensor of the same class (self on the left); both shapes broadcast. "
    "Returns a new BoolTensor; any comparison with NaN is False. Raises ValueError when the shapes do not "
    "broadcast.";
inline constexpr const char* tensor_op =
    "Element-wise arithmetic with a tensor of the same class (self on the left); both shapes broadcast. "
    "Returns a new tensor; neither operand changes. Integers wrap, x / 0 is 0 for integers and x / False is "
    "False. Raises ValueError when the shapes do not broadcast.";
inline constexpr const char* tensor_iop =
    "In-place element-wise arithmetic with a tensor of the same class, broadcast to self's shape; returns self. "
    "An operand sharing self's storage is read as it was before. Raises ValueError (and changes nothing) when "
    "the shapes do not broadcast to self's shape.";
inline constexpr const char* element_op =
    "Arithmetic with one element (a number, a PCF or a point cloud of the element class), self's element on "
    "the left. Returns a new tensor; neither operand changes. Point clouds: the element's shape must broadcast "
    "to each cloud's shape, else ValueError.";
inline constexpr const char* element_rop =
    "Arithmetic with one element on the left of every element of self. Returns a new tensor; neither operand "
    "changes. Point clouds take the broadcast shape of the two; ValueError when they do not broadcast.";
inline constexpr const char* element_iop =
    "In-place arithmetic of every element with one element; returns self. Point clouds change in their own "
    "storage; the element's shape must broadcast to each cloud's shape, else ValueError (nothing changes).";
inline constexpr const char* scalar_op =
    "Arithmetic of every element with a number (self's element on the left). Returns a new tensor; self does "
    "not change. Integers wrap, x / 0 is 0 for integers and x / False is False.";
inline constexpr const char* scalar_rop =
    "Arithmetic of a number with every element (the number on the left). Returns a new tensor; self does not "
    "change.";
inline constexpr const char* scalar_iop =
    "In-place arithmetic of every element with a number; returns self. Point clouds change in their own storage.";
inline constexpr const char* pow =
    "Every element raised to the exponent, into a new tensor (floats in their own precision; integers through "
    "double, truncated and saturated; PCFs value by value). Issues RuntimeWarning 'invalid or infinite value "
    "encountered in pow' when the result holds NaN or an infinity.";
inline constexpr const char* ipow = "Every element raised to the exponent in place; returns self. No warning.";

}  // namespace arith_doc

template <class T, TensorGroup G>
void bind_equality_rows(pybind11::class_<mw::Tensor<T>>& cls) {
    using Tensor = mw::Tensor<T>;
    cls.def("__eq__", [](const Tensor& a, const Tensor& b) { return mw::eq(a, b); }, arith_doc::eq);
    cls.def("__ne__", [](const Tensor& a, const Tensor& b) { return mw::ne(a, b); }, arith_doc::eq);
    cls.def("array_equal", [](const Tensor& a, const Tensor& b) { return mw::array_equal(a, b); },
            arith_doc::array_equal);
}

template <class T, TensorGroup G>
void bind_tensor_operator_rows(pybind11::class_<mw::Tensor<T>>& cls) {
    namespace py = pybind11;
    using Tensor = mw::Tensor<T>;
    cls.def("__neg__", [](const Tensor& t) { return -t; }, arith_doc::neg);
    if constexpr (std::is_floating_point_v<T>) {
        cls.def(
            "allclose",
            [](const Tensor& a, const Tensor& b, double atol, double rtol) {
                return mw::allclose(a, b, static_cast<T>(atol), static_cast<T>(rtol));
            },
            py::arg("other"), py::arg("atol") = 1e-08, py::arg("rtol") = 1e-05, arith_doc::allclose);
    }
    if constexpr (G == TensorGroup::Numeric) {
        cls.def("__lt__", [](const Tensor& a, const Tensor& b) { return mw::lt(a, b); }, arith_doc::order);
        cls.def("__le__", [](const Tensor& a, const Tensor& b) { return mw::le(a, b); }, arith_doc::order);
        cls.def("__gt__", [](const Tensor& a, const Tensor& b) { return mw::gt(a, b); }, arith_doc::order);
        cls.def("__ge__", [](const Tensor& a, const Tensor& b) { return mw::ge(a, b); }, arith_doc::order);
    }
    cls.def("__add__", [](const Tensor& a, const Tensor& b) { return a + b; }, arith_doc::tensor_op);
    cls.def("__iadd__", [](Tensor& a, const Tensor& b) -> Tensor& { return a += b; }, arith_doc::tensor_iop);
    cls.def("__sub__", [](const Tensor& a, const Tensor& b) { return a - b; }, arith_doc::tensor_op);
    cls.def("__isub__", [](Tensor& a, const Tensor& b) -> Tensor& { return a -= b; }, arith_doc::tensor_iop);
    cls.def("__mul__", [](const Tensor& a, const Tensor& b) { return a * b; }, arith_doc::tensor_op);
    cls.def("__imul__", [](Tensor& a, const Tensor& b) -> Tensor& { return a *= b; }, arith_doc::tensor_iop);
    cls.def("__truediv__", [](const Tensor& a, const Tensor& b) { return a / b; }, arith_doc::tensor_op);
    cls.def("__itruediv__", [](Tensor& a, const Tensor& b) -> Tensor& { return a /= b; }, arith_doc::tensor_iop);
}

template <class T, TensorGroup G>
void bind_scalar_operator_rows(pybind11::class_<mw::Tensor<T>>& cls) {
    using Tensor = mw::Tensor<T>;
    using S = mw::detail::scalar_t<T>;
    // The element forms (+ and -) come first; for numbers and bools the element is
    // the number itself, and the number forms bound after them compute the same.
    cls.def("__add__", [](const Tensor& t, const T& e) { return t + e; }, arith_doc::element_op);
    cls.def("__radd__", [](const Tensor& t, const T& e) { return e + t; }, arith_doc::element_rop);
    cls.def("__iadd__", [](Tensor& t, const T& e) -> Tensor& { return t += e; },
            arith_doc::element_iop);
    cls.def("__add__", [](const Tensor& t, S s) { return t + s; }, arith_doc::scalar_op);
    cls.def("__iadd__", [](Tensor& t, S s) -> Tensor& { return t += s; }, arith_doc::scalar_iop);
    cls.def("__radd__", [](const Tensor& t, S s) { return s + t; }, arith_doc::scalar_rop);
    cls.def("__sub__", [](const Tensor& t, const T& e) { return t - e; }, arith_doc::element_op);
    cls.def("__rsub__", [](const Tensor& t, const T& e) { return e - t; }, arith_doc::element_rop);
    cls.def("__isub__", [](Tensor& t, const T& e) -> Tensor& { return t -= e; },
            arith_doc::element_iop);
    cls.def("__sub__", [](const Tensor& t, S s) { return t - s; }, arith_doc::scalar_op);
    cls.def("__isub__", [](Tensor& t, S s) -> Tensor& { return t -= s; }, arith_doc::scalar_iop);
    cls.def("__rsub__", [](const Tensor& t, S s) { return s - t; }, arith_doc::scalar_rop);
    cls.def("__mul__", [](const Tensor& t, S s) { return t * s; }, arith_doc::scalar_op);
    cls.def("__imul__", [](Tensor& t, S s) -> Tensor& { return t *= s; }, arith_doc::scalar_iop);
    cls.def("__rmul__", [](const Tensor& t, S s) { return s * t; }, arith_doc::scalar_rop);
    cls.def("__truediv__", [](const Tensor& t, S s) { return t / s; }, arith_doc::scalar_op);
    cls.def("__itruediv__", [](Tensor& t, S s) -> Tensor& { return t /= s; }, arith_doc::scalar_iop);
    cls.def("__rtruediv__", [](const Tensor& t, S s) { return s / t; }, arith_doc::scalar_rop);
    if constexpr (G != TensorGroup::PointCloud) {
        cls.def(
            "__pow__",
            [](const Tensor& t, S e) {
                auto [result, nonfinite] = mw::pow_with_nonfinite_test(t, e);
                if (nonfinite &&
                    PyErr_WarnEx(PyExc_RuntimeWarning, "invalid or infinite value encountered in pow", 1) < 0) {
                    throw pybind11::error_already_set();
                }
                return result;
            },
            arith_doc::pow);
        cls.def("__ipow__", [](Tensor& t, S e) -> Tensor& {
            mw::pow_inplace(t, e);
            return t;
        }, arith_doc::ipow);
    }
}

}  // namespace mw_py

// Explicit instantiations of the three row groups for one element type and group.
#define MW_TENSOR_ARITH_ROWS(T, G)                                                                        \
    template void mw_py::bind_equality_rows<T, G>(pybind11::class_<mw::Tensor<T>>&);                    \
    template void mw_py::bind_tensor_operator_rows<T, G>(pybind11::class_<mw::Tensor<T>>&);             \
    template void mw_py::bind_scalar_operator_rows<T, G>(pybind11::class_<mw::Tensor<T>>&);
