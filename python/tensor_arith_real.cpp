// Comparison, arithmetic and power rows of the bool, float and double tensor classes.

#include "tensor_arith_impl.hpp"

MW_TENSOR_ARITH_ROWS(bool, mw_py::TensorGroup::Numeric)
MW_TENSOR_ARITH_ROWS(double, mw_py::TensorGroup::Numeric)
MW_TENSOR_ARITH_ROWS(float, mw_py::TensorGroup::Numeric)
