// SymmetricMatrix_f32, SymmetricMatrix_f64 and their tensor classes.

#include "bindings.hpp"
#include "matrix_class.hpp"
#include "tensor_class.hpp"

namespace mw_py {

// Matrix classes come before the tensors that hold them: pybind11 writes a type's Python name into
// signatures only if the type is registered by then.
void register_symmetric_matrix_bindings(py::module_& m) {
    register_matrix_class<mw::SymmetricMatrix<float>>(m, "_f32");
    register_matrix_class<mw::SymmetricMatrix<double>>(m, "_f64");
    register_tensor_class<mw::SymmetricMatrix<float>, TensorGroup::Object>(m, "SymmetricMatrix32");
    register_tensor_class<mw::SymmetricMatrix<double>, TensorGroup::Object>(m, "SymmetricMatrix64");
}

}  // namespace mw_py
