// Reductions of PCF tensors along one dimension.

#include <pybind11/pybind11.h>

#include <string>

#include "bindings.hpp"
#include "mlark/executor/executor.hpp"
#include "mlark/pcf/reduce_dim.hpp"

namespace mw_py {

namespace py = pybind11;

template <class T, class V>
struct PyReductionsBindings {
  static void register_class(py::module_& m, const std::string& suffix) {
    py::class_<PyReductionsBindings> c(m, ("Reductions" + suffix).c_str());
    c.def_static("mean", [](const mw::Tensor<mw::Pcf<T, V>>& t, size_t dim) {
      return mw::mean(t, dim, mw::default_executor());
    });
    c.def_static("max_time", [](const mw::Tensor<mw::Pcf<T, V>>& t, size_t dim) {
      return mw::max_time(t, dim, mw::default_executor());
    });
  }
};

void register_reductions_bindings(py::module_& m) {
  PyReductionsBindings<float, float>::register_class(m, "_f32_f32");
  PyReductionsBindings<double, double>::register_class(m, "_f64_f64");
}

}  // namespace mw_py
