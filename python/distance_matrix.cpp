// DistanceMatrix_f32, DistanceMatrix_f64 and their tensor classes.

#include "bindings.hpp"
#include "matrix_class.hpp"
#include "tensor_class.hpp"

namespace mw_py {

// Registers the float and double distance matrices with Python: first the two matrix classes, then
// the tensor classes over them, both in the Object tensor group.
void register_distance_matrix_bindings(py::module_& m) {
    register_matrix_class<mw::DistanceMatrix<float>>(m, "_f32");
    register_matrix_class<mw::DistanceMatrix<double>>(m, "_f64");
    register_tensor_class<mw::DistanceMatrix<float>, TensorGroup::Object>(m, "DistanceMatrix32");
    register_tensor_class<mw::DistanceMatrix<double>, TensorGroup::Object>(m, "DistanceMatrix64");
}

}  // namespace mw_py
