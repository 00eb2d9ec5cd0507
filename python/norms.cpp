// Norms_f32_f32 and Norms_f64_f64: the L1 or Lp norm of every PCF of a tensor,
// returned through the task interface (the task is finished on return).

#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <string>
#include <utility>

#include "bindings.hpp"
#include "mlark/pcf/distance_drivers.hpp"
#include "mlark/pcf/lp_exponent.hpp"
#include "pairwise_docs.hpp"
#include "runner.hpp"

namespace py = pybind11;

namespace mw_py {

namespace {

template <class T>
struct PyNormsBindings {
    using Pcfs = mw::Tensor<mw::Pcf<T, T>>;

    static py::tuple lpnorm_l1(const Pcfs& pcfs) { return task_and_result(mw::lpnorm_l1<T>(pcfs)); }
    static py::tuple lpnorm_lp(const Pcfs& pcfs, double p) {
        return task_and_result(mw::lpnorm_lp<T>(pcfs, mw::lp_exponent_as<T>(p)));
    }

    static void register_class(py::module_& m, const std::string& suffix) {
        DocText doc = pairwise_doc_text<T>();
        py::class_<PyNormsBindings>(m, ("Norms" + suffix).c_str(), doc(pairwise_docs::norms_class), py::module_local())
            .def_static("lpnorm_l1", &lpnorm_l1, py::arg("pcfs"), py::pos_only(), doc(pairwise_docs::lpnorm_l1))
            .def_static("lpnorm_lp", &lpnorm_lp, py::arg("pcfs"), py::arg("p"), py::pos_only(),
                        doc(pairwise_docs::lpnorm_lp));
    }
};

}  // namespace

void register_norms_bindings(py::module_& m) {
    PyNormsBindings<float>::register_class(m, "_f32_f32");
    PyNormsBindings<double>::register_class(m, "_f64_f64");
}

}  // namespace mw_py
