// InnerProduct_f32_f32 and InnerProduct_f64_f64: L2 kernel matrices of PCFs.

#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <string>
#include <utility>

#include "bindings.hpp"
#include "mlark/pcf/distance_drivers.hpp"
#include "pairwise_docs.hpp"
#include "runner.hpp"

namespace py = pybind11;

namespace mw_py {

namespace {

// Exposes the L2 kernel to Python once per scalar type: l2 passes the tensor and a runner of the
// same T to the library, then returns the result as a tuple.
template <class T>
struct PyInnerProductBindings {
    static py::tuple l2(const mw::Tensor<mw::Pcf<T, T>>& pcfs) {
        return task_and_result(mw::l2_kernel<T>(pcfs, l2_kernel_runner<T>()));
    }

    static void register_class(py::module_& m, const std::string& suffix) {
        DocText doc = pairwise_doc_text<T>();
        // No constructor is bound, so Python cannot instantiate this class and reaches l2 through
        // the class itself.
        py::class_<PyInnerProductBindings>(m, ("InnerProduct" + suffix).c_str(),
                                           doc(pairwise_docs::inner_product_class), py::module_local())
            .def_static("l2", &l2, py::arg("pcfs"), py::pos_only(), doc(pairwise_docs::l2));
    }
};

}  // namespace

void register_inner_product_bindings(py::module_& m) {
    // Suffix and template argument are paired by hand; nothing checks that they agree.
    PyInnerProductBindings<float>::register_class(m, "_f32_f32");
    PyInnerProductBindings<double>::register_class(m, "_f64_f64");
}

}  // namespace mw_py
