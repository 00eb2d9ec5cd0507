#pragma once

// Registration functions of the module body, one per area. Each takes the
// module (or submodule) object and lets exceptions propagate to the module's
// execution step.

#include <pybind11/pybind11.h>

namespace mw_py {

// Ctrl-C and sys.exit() raised by Python code that a binding runs (a file's
// method, a conversion) end the call as themselves, where other errors of that
// code have an answer of the binding's own.
inline bool is_interrupt(PyObject* exception) {
    return exception != nullptr && (PyErr_GivenExceptionMatches(exception, PyExc_KeyboardInterrupt) ||
                                    PyErr_GivenExceptionMatches(exception, PyExc_SystemExit));
}

// What differs between the two deliverables' module functions.
struct DeliverableInfo {
    const char* build_type;  // "CPU" or "CUDA"
    bool with_gpu;           // registers limit_gpus
    size_t (*get_ngpus)();   // raises where the build has no GPU support
};

void register_core_bindings(pybind11::module_& m);
void register_settings_bindings(pybind11::module_& m, const DeliverableInfo& info);
void register_random_bindings(pybind11::module_& m);
void register_tensor_bindings(pybind11::module_& m);
void register_ndarray_conversions(pybind11::module_& m);
void register_pcf_bindings(pybind11::module_& m);
void register_io_bindings(pybind11::module_& m);
void register_serial_content_bindings(pybind11::module_& m);
void register_reductions_bindings(pybind11::module_& m);
void register_distance_bindings(pybind11::module_& m);
void register_inner_product_bindings(pybind11::module_& m);
void register_norms_bindings(pybind11::module_& m);
void register_symmetric_matrix_bindings(pybind11::module_& m);
void register_distance_matrix_bindings(pybind11::module_& m);
// The `persistence` submodule, in registration order.
void register_barcode_bindings(pybind11::module_& m);
void register_barcode_summary_bindings(pybind11::module_& m);
void register_persistence_pair_bindings(pybind11::module_& m);
void register_ripser_bindings(pybind11::module_& m);
// The `point_process` submodule.
void register_poisson_bindings(pybind11::module_& m);
// Last in the module body: every class of the module refuses objects whose
// __init__ never ran, and the objects of another module's class of its C++ type.
void guard_module_classes(pybind11::module_& m);

}  // namespace mw_py
