// Registration of the PCF part of the module, type pairs in their fixed order.
#include "bindings.hpp"
#include "pcf_bindings.hpp"

namespace mw_py {

void register_pcf_bindings(py::module_& m) {
    register_pcf_float_pairs(m);
    register_pcf_integer_pairs(m);
}

}  // namespace mw_py
