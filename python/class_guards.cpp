// Two rules for every class of the module, which pybind11 does not apply by
// itself; the module body applies them last, once every class exists.
//
// Objects made with Cls.__new__(Cls) whose __init__ never ran hold no C++
// value. pybind11 would hand such an object's methods freshly allocated,
// unconstructed memory as `self`; every class of the module refuses instead.
//
// _mw_cpu and _mw_cuda12 register classes of the same C++ types from the same
// binding code. For both to load into one process, each registers its classes
// module-local (pybind11 keeps one process-wide table of the other classes,
// and the second module would find its types taken). A module then uses only
// objects it made itself: pybind11 would let it take the other module's object
// of the same C++ type, an object that belongs to the other copy of the
// library (its tasks, executor and settings); it gets a TypeError instead.

#include <pybind11/pybind11.h>

#include <stdexcept>
#include <string>

#include "bindings.hpp"

namespace py = pybind11;

namespace mw_py {

namespace {

// pybind11 calls a class's operator_new only to give an object without a value
// one on first use; refusing there covers every method, property and operator.
[[noreturn]] void* refuse_uninitialised(size_t) {
    throw py::type_error("This object was never initialised: its __init__ was not called.");
}

std::string qualified_name(py::handle type) {
    return py::str(type.attr("__module__")).cast<std::string>() + "." +
           py::str(type.attr("__qualname__")).cast<std::string>();
}

// Another module that has no class of its own for an object asks the object's
// class for its value through this hook; it is called only for an object of
// this module whose C++ type the asking module expected.
[[noreturn]] void* refuse_other_module(PyObject* object, const py::detail::type_info*) {
    throw py::type_error(qualified_name(py::type::handle_of(py::handle(object))) +
                         " cannot be used by another module: the objects of _mw_cpu and _mw_cuda12 do not mix "
                         "(move data between them through NumPy or IoOps).");
}

bool belongs_to(py::handle type, const std::string& module) {
    if (!py::hasattr(type, "__module__")) return false;
    const std::string owner = py::str(type.attr("__module__"));
    return owner == module || owner.rfind(module + ".", 0) == 0;
}

}  // namespace

void guard_module_classes(py::module_& m) {
    const std::string module = py::str(m.attr("__name__"));
    py::detail::with_internals([&](py::detail::internals& internals) {
        for (auto& [type, infos] : internals.registered_types_py) {
            const py::handle cls(reinterpret_cast<PyObject*>(type));
            if (!belongs_to(cls, module)) continue;
            for (py::detail::type_info* info : infos) {
                if (!info->module_local) {
                    throw std::runtime_error("The class " + qualified_name(cls) +
                                             " is not module-local: the CPU and CUDA modules could not both load.");
                }
                info->operator_new = &refuse_uninitialised;
                info->module_local_load = &refuse_other_module;
            }
        }
    });
}

}  // namespace mw_py
