// Comparison, arithmetic and power rows of the integer tensor classes.

#include <cstdint>

#include "tensor_arith_impl.hpp"

MW_TENSOR_ARITH_ROWS(int32_t, mw_py::TensorGroup::Numeric)
MW_TENSOR_ARITH_ROWS(int64_t, mw_py::TensorGroup::Numeric)
MW_TENSOR_ARITH_ROWS(uint32_t, mw_py::TensorGroup::Numeric)
MW_TENSOR_ARITH_ROWS(uint64_t, mw_py::TensorGroup::Numeric)
