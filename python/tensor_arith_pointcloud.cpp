// Comparison and arithmetic rows of the point-cloud tensor classes.

#include "tensor_arith_impl.hpp"

namespace {
using PointCloud32 = mw::Tensor<float>;
using PointCloud64 = mw::Tensor<double>;
}  // namespace

MW_TENSOR_ARITH_ROWS(PointCloud32, mw_py::TensorGroup::PointCloud)
MW_TENSOR_ARITH_ROWS(PointCloud64, mw_py::TensorGroup::PointCloud)
