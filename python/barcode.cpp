// Barcode classes, their tensor classes and the persistence-pair classes of the
// `persistence` submodule.

#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include <string>
#include <vector>

#include "bindings.hpp"
#include "mlark/persistence/barcode.hpp"
#include "numpy_tensor.hpp"
#include "tensor_class.hpp"

namespace py = pybind11;

namespace mw_py {

namespace {

template <class T>
mw::ph::Barcode<T> barcode_from_array(const NumpyTensor<T>& array) {
  static_assert(sizeof(mw::ph::PersistencePair<T>) == 2 * sizeof(T), "bars must be packed as n x 2 values");
  const int64_t ndim = array.ndim();
  if (ndim != 2)
    throw py::value_error("Input should have 2 dimensions (supplied input has " + std::to_string(ndim) +
                          " dimension(s)).");
  const std::vector<size_t> shape = array.shape();
  if (shape[1] != 2)
    throw py::value_error("Input should have shape (n, 2). Supplied input has shape " + mw::shape_to_string(shape) +
                          ".");
  // Read-only arrays are read in place too: nothing here writes to them.
  const char* base = array.bytes();
  const std::vector<int64_t> strides = array.byte_strides();
  std::vector<mw::ph::PersistencePair<T>> bars;
  bars.reserve(shape[0]);
  for (size_t i = 0; i < shape[0]; ++i) {
    const char* row = base + static_cast<int64_t>(i) * strides[0];
    bars.emplace_back(*reinterpret_cast<const T*>(row), *reinterpret_cast<const T*>(row + strides[1]));
  }
  return mw::ph::Barcode<T>(std::move(bars));
}

template <class T>
py::buffer_info barcode_buffer(mw::ph::Barcode<T>& barcode) {
  // An empty barcode may have no storage; NumPy still wants a valid address.
  static T empty_storage[2] = {T(0), T(0)};
  auto& bars = barcode.mutable_bars();
  T* data = bars.empty() ? empty_storage : &bars.front().birth;
  const auto s = static_cast<py::ssize_t>(sizeof(T));
  return py::buffer_info(data, s, py::format_descriptor<T>::format(), 2,
                         {static_cast<py::ssize_t>(bars.size()), py::ssize_t{2}}, {2 * s, s}, /*readonly=*/false);
}

template <class T>
void register_barcode_class(py::module_& m, const std::string& suffix) {
  using Barcode = mw::ph::Barcode<T>;
  py::class_<Barcode>(m, ("Barcode" + suffix).c_str(), py::buffer_protocol())
      .def(py::init([](const typename NumpyTensor<T>::array_type& a) { return barcode_from_array<T>(NumpyTensor<T>(a)); }))
      .def_buffer(&barcode_buffer<T>)
      .def("__len__", [](const Barcode& b) { return b.size(); })
      .def("__str__", [](const Barcode& b) { return "Barcode(" + mw::ph::to_string(b) + ")"; })
      .def("__repr__", [](const Barcode& b) { return mw::ph::to_string(b); })
      .def("is_isomorphic_to", &Barcode::is_isomorphic_to, py::arg("other"), py::arg("atol") = 1e-08,
           py::arg("rtol") = 1e-05);
}

}  // namespace

void register_barcode_bindings(py::module_& m) {
  register_barcode_class<float>(m, "32");
  register_barcode_class<double>(m, "64");
  register_tensor_class<mw::ph::Barcode<float>>(m, "Barcode32");
  register_tensor_class<mw::ph::Barcode<double>>(m, "Barcode64");
}

void register_persistence_pair_bindings(py::module_& m) {
  py::class_<mw::ph::PersistencePair<float>>(m, "PersistencePair32");
  py::class_<mw::ph::PersistencePair<double>>(m, "PersistencePair64");
}

}  // namespace mw_py
