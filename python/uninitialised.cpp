// Objects made with Cls.__new__(Cls) whose __init__ never ran hold no C++
// value. pybind11 would hand such an object's methods freshly allocated,
// unconstructed memory as `self`; every class of the module refuses instead.

#include <pybind11/pybind11.h>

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

bool belongs_to(py::handle type, const std::string& module) {
    if (!py::hasattr(type, "__module__")) return false;
    const std::string owner = py::str(type.attr("__module__"));
    return owner == module || owner.rfind(module + ".", 0) == 0;
}

}  // namespace

void guard_uninitialised_objects(py::module_& m) {
    const std::string module = py::str(m.attr("__name__"));
    py::detail::with_internals([&](py::detail::internals& internals) {
        for (auto& [type, infos] : internals.registered_types_py) {
            if (!belongs_to(py::handle(reinterpret_cast<PyObject*>(type)), module)) continue;
            for (py::detail::type_info* info : infos) info->operator_new = &refuse_uninitialised;
        }
    });
}

}  // namespace mw_py
