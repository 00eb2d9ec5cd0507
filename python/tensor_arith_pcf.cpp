// Comparison, arithmetic and power rows of the PCF tensor classes.

#include <cstdint>

#include "mlark/pcf/pcf.hpp"
#include "tensor_arith_impl.hpp"

namespace {
using Pcf32 = mw::Pcf<float, float>;
using Pcf64 = mw::Pcf<double, double>;
using Pcf32i = mw::Pcf<int32_t, int32_t>;
using Pcf64i = mw::Pcf<int64_t, int64_t>;
}  // namespace

MW_TENSOR_ARITH_ROWS(Pcf32, mw_py::TensorGroup::Pcf)
MW_TENSOR_ARITH_ROWS(Pcf64, mw_py::TensorGroup::Pcf)
MW_TENSOR_ARITH_ROWS(Pcf32i, mw_py::TensorGroup::Pcf)
MW_TENSOR_ARITH_ROWS(Pcf64i, mw_py::TensorGroup::Pcf)
