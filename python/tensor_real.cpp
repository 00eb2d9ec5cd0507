// Tensor classes of bool, double and float elements.

#include "tensor_class.hpp"

namespace mw_py {

void register_real_tensor_classes(py::module_& m, TensorStage stage) {
    tensor_class_stage<bool>(m, "Bool", stage);
    tensor_class_stage<double>(m, "Float64", stage);
    tensor_class_stage<float>(m, "Float32", stage);
}

}  // namespace mw_py
