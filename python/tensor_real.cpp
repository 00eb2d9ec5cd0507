// Tensor classes of bool, double and float elements.

#include "tensor_class.hpp"

namespace mw_py {

void register_real_tensor_classes(py::module_& m) {
    register_tensor_class<bool>(m, "Bool");
    register_tensor_class<double>(m, "Float64");
    register_tensor_class<float>(m, "Float32");
}

}  // namespace mw_py
