// Tensor classes whose elements are point clouds (tensors of float or double).

#include "tensor_class.hpp"

namespace mw_py {

void register_point_cloud_tensor_classes(py::module_& m, TensorStage stage) {
    tensor_class_stage<mw::Tensor<float>>(m, "PointCloud32", stage);
    tensor_class_stage<mw::Tensor<double>>(m, "PointCloud64", stage);
}

}  // namespace mw_py
