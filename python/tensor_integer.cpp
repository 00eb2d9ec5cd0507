// Tensor classes of signed and unsigned 32- and 64-bit integer elements.

#include <cstdint>

#include "tensor_class.hpp"

namespace mw_py {

void register_integer_tensor_classes(py::module_& m) {
    register_tensor_class<int32_t>(m, "Int32");
    register_tensor_class<int64_t>(m, "Int64");
    register_tensor_class<uint32_t>(m, "Uint32");
    register_tensor_class<uint64_t>(m, "Uint64");
}

}  // namespace mw_py
