/*
 * Gives the Python tensor classes their comparison, arithmetic and power methods by binding small
 * lambdas that forward to the C++ tensor library. Three function templates each add a group of
 * rows to the pybind11 class they are given; T is the element type, and T and G decide at compile
 * time whether ordering, allclose and powers exist for it. Names such as __add__ are bound several
 * times across the groups, and pybind11 picks the overload by the type of the other operand. The
 * macro at the end instantiates the templates for one element type, which is what the declarations
 * in the rows header link against.
 */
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

// One text can serve several rows: this one covers __eq__ and __ne__, order the four ordering
// rows, and tensor_op all four operators. A change of wording must therefore hold for each row
// that uses the string. As an example of the broadcast rule, shapes (2, 1) and (3) give a result
// of shape (2, 3).
inline constexpr const char* eq =
    "Element-wise equality (==) or inequality (!=) with a tensor of the same class; the two shapes\n"
    "broadcast (NumPy's rule, axes aligned from the right).\n\n"
    "other: a tensor of this class; anything else raises TypeError.\n"
    "Returns a new BoolTensor of the broadcast shape. Elements compare exactly, NaN equals nothing.\n"
    "Raises ValueError when the shapes do not broadcast.";
inline constexpr const char* array_equal =
    "True when other has the same shape and every pair of elements is equal (no broadcasting; NaN is\n"
    "unequal to itself).\n\n"
    "other: a tensor of this class.";
inline constexpr const char* neg =
    "A new tensor with every element negated (integers wrap, bools stay as they are, PCFs value by value,\n"
    "point clouds coordinate by coordinate).";
// With atol 0 and rtol 0.5, a = 1 and b = 2 are close, since 1 <= 0.5 * 2, but a = 2 and b = 1 are
// not, since 1 > 0.5 * 1. The clause a == b is what lets two equal infinities pass, because the
// tolerance clause demands a finite b.
inline constexpr const char* allclose =
    "True when other has the same shape and every pair of elements a (from self) and b (from other) is\n"
    "close: |a - b| <= atol + rtol * |b| with b finite, or a == b, computed in the element type. NaN is\n"
    "never close; the test is not symmetric in a and b.\n\n"
    "other: a tensor of this class (another shape gives False; no broadcasting).\n"
    "atol: absolute tolerance.\n"
    "rtol: tolerance relative to |b|.";
inline constexpr const char* order =
    "Element-wise ordering comparison with a tensor of the same class, self on the left; the two shapes\n"
    "broadcast.\n\n"
    "other: a tensor of this class (a number is not accepted).\n"
    "Returns a new BoolTensor of the broadcast shape; any comparison with NaN is False.\n"
    "Raises ValueError when the shapes do not broadcast.";
inline constexpr const char* tensor_op =
    "Element-wise arithmetic with a tensor of the same class, self on the left; the two shapes broadcast.\n\n"
    "other: a tensor of this class.\n"
    "Returns a new tensor; neither operand changes. Integers wrap, integer division truncates toward zero\n"
    "(-7 / 2 is -3), x / 0 is 0 for integers and x / False is False; PCFs combine over the union of their\n"
    "breakpoints; point clouds combine coordinate by coordinate.\n"
    "Raises ValueError when the shapes do not broadcast.";
// Self's shape is fixed here, unlike in tensor_op: a self of shape (2, 3) accepts an other of
// shape (3), but a self of shape (3) refuses an other of shape (2, 3), although the plain operator
// takes the two either way round.
inline constexpr const char* tensor_iop =
    "In-place element-wise arithmetic with a tensor of the same class, broadcast to self's shape.\n\n"
    "other: a tensor of this class; when it shares self's storage it is read as it was before.\n"
    "Returns self. Integers wrap, integer division truncates toward zero, x / 0 is 0 for integers and\n"
    "x / False is False.\n"
    "Raises ValueError, changing nothing, when the shapes do not broadcast to self's shape.";
inline constexpr const char* element_op =
    "Arithmetic of every element with one element, self's element on the left.\n\n"
    "other: one element of this class (a number, a PCF or a point cloud); a point cloud's shape must\n"
    "    broadcast to each cloud's shape.\n"
    "Returns a new tensor; neither operand changes. Integers wrap.\n"
    "Raises ValueError when a point cloud's shape does not broadcast.";
// The shape rule is looser than in element_op. With a cloud of shape (1, 2) in self and a given
// cloud of shape (5, 2), t + e raises because (5, 2) does not broadcast to (1, 2), while __radd__
// yields a cloud of shape (5, 2).
inline constexpr const char* element_rop =
    "Arithmetic of one element with every element, the given element on the left (reached by calling the\n"
    "method; e + t calls the element's own operator).\n\n"
    "other: one element of this class (a number, a PCF or a point cloud).\n"
    "Returns a new tensor; neither operand changes. Integers wrap. Point clouds take the broadcast shape\n"
    "of the two.\n"
    "Raises ValueError when the point clouds' shapes do not broadcast.";
// Because the clouds change in their own storage, whatever else shares that storage sees the new
// coordinates.
inline constexpr const char* element_iop =
    "In-place arithmetic of every element with one element.\n\n"
    "other: one element of this class (a number, a PCF or a point cloud); a point cloud's shape must\n"
    "    broadcast to each cloud's shape, and the clouds change in their own storage.\n"
    "Returns self. Integers wrap.\n"
    "Raises ValueError, changing nothing, when a point cloud's shape does not broadcast.";
inline constexpr const char* scalar_op =
    "Arithmetic of every element with a number, self's element on the left (PCFs: every breakpoint value;\n"
    "point clouds: every coordinate).\n\n"
    "other: a number of the element type.\n"
    "Returns a new tensor; self does not change. Integers wrap, integer division truncates toward zero\n"
    "(-7 / 2 is -3), x / 0 is 0 for integers and x / False is False.";
inline constexpr const char* scalar_rop =
    "Arithmetic of a number with every element, the number on the left (1 - t, 2 / t).\n\n"
    "other: a number of the element type.\n"
    "Returns a new tensor; self does not change. Integers wrap, integer division truncates toward zero,\n"
    "x / 0 is 0 for integers and x / False is False.";
inline constexpr const char* scalar_iop =
    "In-place arithmetic of every element with a number; point clouds change in their own storage.\n\n"
    "other: a number of the element type.\n"
    "Returns self. Integers wrap, integer division truncates toward zero, x / 0 is 0 for integers and\n"
    "x / False is False.";
// For int32 elements 2 ** -1 is 0.5 in double and truncates to 0, and 3 ** 20 is 3486784401 and
// saturates to 2147483647. An int32 PCF value of 65536 squared wraps to 0 instead, since it is
// multiplied by itself in its own type.
inline constexpr const char* pow =
    "Every element raised to a power (floats in their own precision; integers through double,\n"
    "truncated and saturated, so 0 ** -1 is the largest value; PCFs value by value as a PCF's own **,\n"
    "where the exponent 2 multiplies an integer value by itself and so wraps).\n\n"
    "exponent: a number of the element type.\n"
    "Returns a new tensor; self does not change.\n"
    "Warns RuntimeWarning 'invalid or infinite value encountered in pow' when the result holds NaN or an\n"
    "infinity.";
inline constexpr const char* ipow =
    "Every element raised to a power in place, as ** computes it (integers saturate, except that an\n"
    "integer PCF's values wrap when squared), without a warning.\n\n"
    "exponent: a number of the element type.\n"
    "Returns self.";

}  // namespace arith_doc

// These rows are the same for each group. Binding __eq__ also makes pybind11 set __hash__ to None
// on a class that does not define a __hash__ of its own, as Python does for its own classes.
template <class T, TensorGroup G>
void bind_equality_rows(pybind11::class_<mw::Tensor<T>>& cls) {
    using Tensor = mw::Tensor<T>;
    // These two annotations are only read by def, so one pair serves all the rows. The pos_only
    // marker makes the operand positional: a call such as t.__eq__(other=x) is refused.
    const auto other = pybind11::arg("other");
    const auto positional = pybind11::pos_only();
    cls.def(
        "__eq__", [](const Tensor& a, const Tensor& b) { return mw::eq(a, b); }, other, positional, arith_doc::eq);
    // Needed in its own right: without it Python would derive != by inverting the truth value of
    // the whole == result, which cannot give an element-wise answer.
    cls.def(
        "__ne__", [](const Tensor& a, const Tensor& b) { return mw::ne(a, b); }, other, positional, arith_doc::eq);
    cls.def(
        "array_equal", [](const Tensor& a, const Tensor& b) { return mw::array_equal(a, b); }, other, positional,
        arith_doc::array_equal);
}

// Binds the forms whose two operands are tensors of the same class. T limits allclose and G limits
// the ordering rows; the remaining rows are bound for each instantiated type, so T must support
// negation and the four operators.
template <class T, TensorGroup G>
void bind_tensor_operator_rows(pybind11::class_<mw::Tensor<T>>& cls) {
    namespace py = pybind11;
    using Tensor = mw::Tensor<T>;
    const auto other = py::arg("other");
    const auto positional = py::pos_only();
    cls.def(
        "__neg__", [](const Tensor& t) { return -t; }, arith_doc::neg);
    // True for float and double elements only. For integers, bools, PCFs and point clouds the
    // branch is discarded at compile time, so mw::allclose need not compile for them.
    if constexpr (std::is_floating_point_v<T>) {
        // This row leaves out the positional marker, so other, atol and rtol may all be given by
        // keyword.
        cls.def(
            "allclose",
            [](const Tensor& a, const Tensor& b, double atol, double rtol) {
                // The tolerances arrive as Python floats, that is as doubles, and are narrowed to
                // T so that the whole test runs in the element type. For a float tensor 1e-08
                // therefore becomes the nearest float.
                return mw::allclose(a, b, static_cast<T>(atol), static_cast<T>(rtol));
            },
            py::arg("other"), py::arg("atol") = 1e-08, py::arg("rtol") = 1e-05, arith_doc::allclose);
    }
    // Bool tensors belong to the Numeric group too and so get the ordering rows; PCFs and point
    // clouds do not.
    if constexpr (G == TensorGroup::Numeric) {
        cls.def(
            "__lt__", [](const Tensor& a, const Tensor& b) { return mw::lt(a, b); }, other, positional,
            arith_doc::order);
        cls.def(
            "__le__", [](const Tensor& a, const Tensor& b) { return mw::le(a, b); }, other, positional,
            arith_doc::order);
        cls.def(
            "__gt__", [](const Tensor& a, const Tensor& b) { return mw::gt(a, b); }, other, positional,
            arith_doc::order);
        cls.def(
            "__ge__", [](const Tensor& a, const Tensor& b) { return mw::ge(a, b); }, other, positional,
            arith_doc::order);
    }
    cls.def(
        "__add__", [](const Tensor& a, const Tensor& b) { return a + b; }, other, positional, arith_doc::tensor_op);
    // The explicit Tensor& return type matters in each in-place row. A lambda without it would
    // return a copy, and since Python rebinds the name to whatever __iadd__ returns, t += u would
    // leave t naming a new object. With the reference, pybind11 finds the Python object already
    // registered for that address.
    cls.def(
        "__iadd__", [](Tensor& a, const Tensor& b) -> Tensor& { return a += b; }, other, positional,
        arith_doc::tensor_iop);
    cls.def(
        "__sub__", [](const Tensor& a, const Tensor& b) { return a - b; }, other, positional, arith_doc::tensor_op);
    cls.def(
        "__isub__", [](Tensor& a, const Tensor& b) -> Tensor& { return a -= b; }, other, positional,
        arith_doc::tensor_iop);
    cls.def(
        "__mul__", [](const Tensor& a, const Tensor& b) { return a * b; }, other, positional, arith_doc::tensor_op);
    cls.def(
        "__imul__", [](Tensor& a, const Tensor& b) -> Tensor& { return a *= b; }, other, positional,
        arith_doc::tensor_iop);
    // Python's / is mapped straight onto the C++ operator, so integer tensors stay integer: -7 / 2
    // gives -3, where Python's own / gives -3.5 and its // gives -4.
    cls.def(
        "__truediv__", [](const Tensor& a, const Tensor& b) { return a / b; }, other, positional, arith_doc::tensor_op);
    cls.def(
        "__itruediv__", [](Tensor& a, const Tensor& b) -> Tensor& { return a /= b; }, other, positional,
        arith_doc::tensor_iop);
}

// Adds the forms with one element (T) or one number (S) to the same method names. pybind11 tries
// the overloads in order without conversion, then again with it. A number must load as S: for
// int32 elements both 2.5 and 2 ** 40 fail in either pass, so no number row takes them and nothing
// is silently truncated or wrapped on the way in.
template <class T, TensorGroup G>
void bind_scalar_operator_rows(pybind11::class_<mw::Tensor<T>>& cls) {
    using Tensor = mw::Tensor<T>;
    using S = mw::detail::scalar_t<T>;
    const auto other = pybind11::arg("other");
    const auto exponent = pybind11::arg("exponent");
    const auto positional = pybind11::pos_only();
    // The element forms (+ and -) come first; for numbers and bools the element is
    // the number itself, and the number forms bound after them compute the same.
    cls.def(
        "__add__", [](const Tensor& t, const T& e) { return t + e; }, other, positional, arith_doc::element_op);
    cls.def(
        "__radd__", [](const Tensor& t, const T& e) { return e + t; }, other, positional, arith_doc::element_rop);
    cls.def(
        "__iadd__", [](Tensor& t, const T& e) -> Tensor& { return t += e; }, other, positional, arith_doc::element_iop);
    cls.def(
        "__add__", [](const Tensor& t, S s) { return t + s; }, other, positional, arith_doc::scalar_op);
    cls.def(
        "__iadd__", [](Tensor& t, S s) -> Tensor& { return t += s; }, other, positional, arith_doc::scalar_iop);
    // Python reaches this row for 1 + t: int's own __add__ answers NotImplemented for a tensor,
    // and Python then calls t.__radd__(1).
    cls.def(
        "__radd__", [](const Tensor& t, S s) { return s + t; }, other, positional, arith_doc::scalar_rop);
    cls.def(
        "__sub__", [](const Tensor& t, const T& e) { return t - e; }, other, positional, arith_doc::element_op);
    cls.def(
        "__rsub__", [](const Tensor& t, const T& e) { return e - t; }, other, positional, arith_doc::element_rop);
    cls.def(
        "__isub__", [](Tensor& t, const T& e) -> Tensor& { return t -= e; }, other, positional, arith_doc::element_iop);
    cls.def(
        "__sub__", [](const Tensor& t, S s) { return t - s; }, other, positional, arith_doc::scalar_op);
    cls.def(
        "__isub__", [](Tensor& t, S s) -> Tensor& { return t -= s; }, other, positional, arith_doc::scalar_iop);
    // Python passes the right operand as self, so the lambda must put s back on the left: 1 - t
    // with an element 3 gives -2, not 2.
    cls.def(
        "__rsub__", [](const Tensor& t, S s) { return s - t; }, other, positional, arith_doc::scalar_rop);
    // Multiplication and division have no element form in this group, so a tensor of PCFs or point
    // clouds is scaled here by a number only.
    cls.def(
        "__mul__", [](const Tensor& t, S s) { return t * s; }, other, positional, arith_doc::scalar_op);
    cls.def(
        "__imul__", [](Tensor& t, S s) -> Tensor& { return t *= s; }, other, positional, arith_doc::scalar_iop);
    cls.def(
        "__rmul__", [](const Tensor& t, S s) { return s * t; }, other, positional, arith_doc::scalar_rop);
    cls.def(
        "__truediv__", [](const Tensor& t, S s) { return t / s; }, other, positional, arith_doc::scalar_op);
    cls.def(
        "__itruediv__", [](Tensor& t, S s) -> Tensor& { return t /= s; }, other, positional, arith_doc::scalar_iop);
    // For an integer tensor with elements 1, 4 and 0, 2 / t gives 2, 0 and 0: the second truncates
    // and the third is the integer rule for a zero divisor.
    cls.def(
        "__rtruediv__", [](const Tensor& t, S s) { return s / t; }, other, positional, arith_doc::scalar_rop);
    // A point-cloud class gets neither power row, and the discarded branch keeps the power
    // functions from being instantiated for clouds.
    if constexpr (G != TensorGroup::PointCloud) {
        cls.def(
            "__pow__",
            [](const Tensor& t, S e) {
                // The power and the test for NaN or infinity come back from one call, so the
                // result is complete before a warning can be raised.
                auto [result, nonfinite] = mw::pow_with_nonfinite_test(t, e);
                // The warning is issued at most once per call, however many elements are affected.
                // Stack level 1 attributes it to the Python line that evaluated the power. A
                // negative return means that the warning filters turned it into an exception.
                if (nonfinite &&
                    PyErr_WarnEx(PyExc_RuntimeWarning, "invalid or infinite value encountered in pow", 1) < 0) {
                    // The Python error is already pending at this point, and error_already_set
                    // takes it over and carries it to the caller. Returning the result with the
                    // error still set would make Python report a SystemError instead.
                    throw pybind11::error_already_set();
                }
                return result;
            },
            exponent, positional, arith_doc::pow);
        cls.def(
            "__ipow__",
            [](Tensor& t, S e) -> Tensor& {
                // No flag comes back here, so NaN or infinity enters t silently. The tensor is
                // returned by a separate statement, as the same reference, to keep the in-place
                // contract.
                mw::pow_inplace(t, e);
                return t;
            },
            exponent, positional, arith_doc::ipow);
    }
}

}  // namespace mw_py

// Explicit instantiations of the three row groups for one element type and group.
#define MW_TENSOR_ARITH_ROWS(T, G)                                                          \
    template void mw_py::bind_equality_rows<T, G>(pybind11::class_<mw::Tensor<T>>&);        \
    template void mw_py::bind_tensor_operator_rows<T, G>(pybind11::class_<mw::Tensor<T>>&); \
    template void mw_py::bind_scalar_operator_rows<T, G>(pybind11::class_<mw::Tensor<T>>&);
