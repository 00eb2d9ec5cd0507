#pragma once

// The comparison, arithmetic and power rows of the tensor classes, bound at their
// places in the generic class registration. Only declared here: their bodies
// (python/tensor_arith_impl.hpp) compile in translation units of their own, one
// per group of element types, so a class's arithmetic does not lengthen the
// compilation of the class itself.

#include <pybind11/pybind11.h>

#include "mlark/tensor/tensor.hpp"

namespace mw_py {

enum class TensorGroup;

// __eq__, __ne__ and array_equal (every class).
template <class T, TensorGroup G>
void bind_equality_rows(pybind11::class_<mw::Tensor<T>>& cls);

// __neg__, allclose, the ordering comparisons and the four operators between two
// tensors with their in-place forms (classes with arithmetic).
template <class T, TensorGroup G>
void bind_tensor_operator_rows(pybind11::class_<mw::Tensor<T>>& cls);

// The operators with one element or one number, reflected and in place, and the
// powers (classes with arithmetic).
template <class T, TensorGroup G>
void bind_scalar_operator_rows(pybind11::class_<mw::Tensor<T>>& cls);

}  // namespace mw_py
