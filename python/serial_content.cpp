// Tensors of PCFs from serial content: one breakpoint table and an enumeration of row ranges.

#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include <cstdint>
#include <vector>

#include "bindings.hpp"
#include "mlark/pcf/serial_content.hpp"

namespace mw {

template <class T>
Tensor<Pcf<T, T>> make_from_serial_content(pybind11::array_t<T, pybind11::array::forcecast> content,
                                           pybind11::array_t<int64_t, pybind11::array::forcecast> enumeration) {
  auto ref = [](const auto& a, auto tag) {
    detail::StridedArrayRef<decltype(tag)> r;
    r.data = reinterpret_cast<const char*>(a.data());
    for (pybind11::ssize_t d = 0; d < a.ndim(); ++d) {
      r.shape.push_back(static_cast<size_t>(a.shape(d)));
      r.byte_strides.push_back(static_cast<int64_t>(a.strides(d)));
    }
    return r;
  };
  return make_from_serial_content<T>(ref(content, T{}), ref(enumeration, int64_t{}));
}

}  // namespace mw

namespace mw_py {

void register_serial_content_bindings(pybind11::module_& m) {
  m.def("make_from_serial_content_32",
        [](pybind11::array_t<float, pybind11::array::forcecast> content,
           pybind11::array_t<int64_t, pybind11::array::forcecast> enumeration) {
          return mw::make_from_serial_content<float>(std::move(content), std::move(enumeration));
        });
  m.def("make_from_serial_content_64",
        [](pybind11::array_t<double, pybind11::array::forcecast> content,
           pybind11::array_t<int64_t, pybind11::array::forcecast> enumeration) {
          return mw::make_from_serial_content<double>(std::move(content), std::move(enumeration));
        });
}

}  // namespace mw_py
