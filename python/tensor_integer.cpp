// Tensor classes of signed and unsigned 32- and 64-bit integer elements.

#include <cstdint>

#include "tensor_class.hpp"

namespace mw_py {

void register_integer_tensor_classes(py::module_& m, TensorStage stage) {
    tensor_class_stage<int32_t>(m, "Int32", stage);
    tensor_class_stage<int64_t>(m, "Int64", stage);
    tensor_class_stage<uint32_t>(m, "Uint32", stage);
    tensor_class_stage<uint64_t>(m, "Uint64", stage);
}

}  // namespace mw_py
