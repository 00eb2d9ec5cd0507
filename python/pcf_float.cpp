/*
 * Registers the float and double PCF pairs, each under its own suffix.
 */
#include "pcf_bindings.hpp"

namespace mw_py {

void register_pcf_float_pairs(py::module_& m) {
    Backend<float, float>::register_class(m, "_f32_f32");
    Backend<double, double>::register_class(m, "_f64_f64");
}

}  // namespace mw_py
