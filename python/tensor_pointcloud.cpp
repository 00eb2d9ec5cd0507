// Tensor classes whose elements are point clouds (tensors of float or double).

#include "tensor_class.hpp"

namespace mw_py {

void register_point_cloud_tensor_classes(py::module_& m) {
    register_tensor_class<mw::Tensor<float>>(m, "PointCloud32");
    register_tensor_class<mw::Tensor<double>>(m, "PointCloud64");
}

}  // namespace mw_py
