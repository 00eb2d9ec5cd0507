/*
 * Registers the 32-bit and 64-bit integer PCF pairs under their own suffixes.
 */
#include "pcf_bindings.hpp"

namespace mw_py {

void register_pcf_integer_pairs(py::module_& m) {
    Backend<int32_t, int32_t>::register_class(m, "_i32_i32");
    Backend<int64_t, int64_t>::register_class(m, "_i64_i64");
}

}  // namespace mw_py
