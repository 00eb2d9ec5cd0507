// The module entry and the module body. This file is compiled once per
// deliverable (MW_MODULE_NAME is _mw_cpu or _mw_cuda12); everything it
// registers comes from the shared binding files.
//
// The registration order below is part of the module's behaviour: classes must
// exist before the functions whose signatures name them, and overloads are
// tried in the order they were registered.

#include <pybind11/pybind11.h>

#include <stdexcept>

#include "bindings.hpp"
#include "module_docs.hpp"
#include "version_check.hpp"

namespace py = pybind11;

#ifndef MW_MODULE_NAME
#error "MW_MODULE_NAME must name the deliverable"
#endif

#ifdef MW_WITH_CUDA
#include "cuda_module.hpp"
#else
namespace {
size_t get_ngpus_without_gpu() {
    throw std::runtime_error("This version of morrowlark is compiled without GPU support.");
}
const mw_py::DeliverableInfo deliverable{"CPU", false, &get_ngpus_without_gpu};
}  // namespace
#endif

static void mw_module_body(py::module_& m) {
    // 1. PCF, rectangle, backend and PCF future classes.
    mw_py::register_pcf_bindings(m);

    // 2-6. Tasks, the gated task, FutureStatus and Future_void.
    mw_py::register_core_bindings(m);

    // 7. Settings and pool functions.
    mw_py::register_settings_bindings(m, deliverable);

    // 8. Random generators.
    mw_py::register_random_bindings(m);
    // 9. Saving and loading.
    mw_py::register_io_bindings(m);
    // 10. The tensor part.
    mw_py::register_tensor_bindings(m);

    // 11. NumPy converters.
    mw_py::register_ndarray_conversions(m);

    // 12. Serial-content constructors.
    mw_py::register_serial_content_bindings(m);
    // 13. Reductions.
    mw_py::register_reductions_bindings(m);
    // 14. Distances.
    mw_py::register_distance_bindings(m);
    // 15. Inner products.
    mw_py::register_inner_product_bindings(m);
    // 16. Norms.
    mw_py::register_norms_bindings(m);
    // 17. Symmetric matrices and their tensors.
    mw_py::register_symmetric_matrix_bindings(m);
    // 18. Distance matrices and their tensors.
    mw_py::register_distance_matrix_bindings(m);

    // 19. Persistence.
    py::module_ persistence = m.def_submodule("persistence");
    mw_py::register_barcode_bindings(persistence);
    mw_py::register_barcode_summary_bindings(persistence);
    mw_py::register_persistence_pair_bindings(persistence);
    mw_py::register_ripser_bindings(persistence);

    // 20. Point processes.
    py::module_ point_process = m.def_submodule("point_process");
    mw_py::register_poisson_bindings(point_process);

    mw_py::set_module_docs(m, persistence, point_process);
}

static int mw_module_exec(PyObject* pm) {
    try {
        py::detail::ensure_internals();
        auto m = py::reinterpret_borrow<py::module_>(pm);
        if (!py::detail::get_cached_module(m.attr("__spec__").attr("name"))) {
            mw_module_body(m);
            mw_py::guard_module_classes(m);
            py::detail::cache_completed_module(m);
        }
        return 0;
    }
    PYBIND11_CATCH_INIT_EXCEPTIONS
    return -1;
}

#define MW_STRINGIFY2(x) #x
#define MW_STRINGIFY(x) MW_STRINGIFY2(x)
#define MW_CONCAT2(a, b) a##b
#define MW_CONCAT(a, b) MW_CONCAT2(a, b)

extern "C" PYBIND11_EXPORT PyObject* MW_CONCAT(PyInit_, MW_MODULE_NAME)() {
    static const char compiled[] = MW_STRINGIFY(PY_MAJOR_VERSION) "." MW_STRINGIFY(PY_MINOR_VERSION);
    const char* runtime = Py_GetVersion();
    if (!mw_py::python_version_matches(compiled, runtime)) {
        PyErr_Format(PyExc_ImportError,
                     "Python version mismatch: module was compiled for Python %s, but the interpreter version is "
                     "incompatible: %s.",
                     compiled, runtime);
        return nullptr;
    }
    try {
        py::detail::ensure_internals();
        static py::detail::slots_array slots =
            py::detail::init_slots(&mw_module_exec, py::multiple_interpreters::not_supported());
        static PyModuleDef def{/* m_base */ PyModuleDef_HEAD_INIT,
                               /* m_name */ MW_STRINGIFY(MW_MODULE_NAME),
                               /* m_doc */ nullptr,
                               /* m_size */ 0,
                               /* m_methods */ nullptr,
                               /* m_slots */ slots.data(),
                               /* m_traverse */ nullptr,
                               /* m_clear */ nullptr,
                               /* m_free */ nullptr};
        return PyModuleDef_Init(&def);
    }
    PYBIND11_CATCH_INIT_EXCEPTIONS
    return nullptr;
}
