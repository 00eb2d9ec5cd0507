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
// Comparing with == and != is such a use too: a class without an equality of
// its own would compare by identity and an enumeration compares only with its
// own class, so an object of the other module would silently compare unequal
// to its twin. Both refuse it instead.

#include <pybind11/pybind11.h>

#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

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

// Loads `object` as a value of the C++ type of `info`, for its refusals: the
// other module's object of that type (refuse_other_module) and an object of
// this module whose __init__ never ran (refuse_uninitialised). Any other
// object simply does not load.
void refuse_as(const py::detail::type_info* info, py::handle object) {
    py::detail::type_caster_generic caster(info);
    caster.load(object, false);
}

const char* const identity_doc =
    "True only for the object itself: objects of this class compare by identity, as Python objects do by "
    "default. Raises TypeError for an object of the same class of the other module (_mw_cpu or _mw_cuda12), "
    "whose objects do not mix with this module's.";

const char* const enum_docs[2] = {
    "True for the same value of this enumeration, False for anything else. Raises TypeError for a value of the "
    "same enumeration of the other module (_mw_cpu or _mw_cuda12), whose objects do not mix with this module's.",
    "The negation of ==, which it raises like."};

// Gives every class of the module an == and a != that refuse the other
// module's twin object: classes without an equality of their own keep
// comparing by identity, and enumerations keep their comparison.
void guard_equality(py::handle cls, const py::detail::type_info* info, const py::object& object_eq) {
    const bool identity = py::object(cls.attr("__eq__")).is(object_eq);
    const bool enumeration = py::hasattr(cls, "__members__");
    if (identity) {
        // object's != asks this __eq__ first, so it refuses too.
        cls.attr("__eq__") = py::cpp_function(
            [info](py::handle self, py::handle other) -> py::object {
                refuse_as(info, self);
                refuse_as(info, other);
                return py::reinterpret_borrow<py::object>(Py_NotImplemented);
            },
            py::name("__eq__"), py::is_method(cls), py::arg("other"), py::pos_only(), identity_doc);
    } else if (enumeration) {
        const char* const names[2] = {"__eq__", "__ne__"};
        for (size_t k = 0; k < 2; ++k) {
            const py::object compare = cls.attr(names[k]);
            cls.attr(names[k]) = py::cpp_function(
                [info, compare](py::handle self, py::handle other) -> py::object {
                    refuse_as(info, self);
                    refuse_as(info, other);
                    return compare(self, other);
                },
                py::name(names[k]), py::is_method(cls), py::arg("other"), py::pos_only(), enum_docs[k]);
        }
    }
}

bool belongs_to(py::handle type, const std::string& module) {
    if (!py::hasattr(type, "__module__")) return false;
    const std::string owner = py::str(type.attr("__module__"));
    return owner == module || owner.rfind(module + ".", 0) == 0;
}

}  // namespace

void guard_module_classes(py::module_& m) {
    const std::string module = py::str(m.attr("__name__"));
    std::vector<std::pair<py::handle, const py::detail::type_info*>> guarded;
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
            guarded.emplace_back(cls, infos.front());
        }
    });
    // Outside the walk: setting an attribute of a class may run Python code.
    const py::object object_eq = py::module_::import("builtins").attr("object").attr("__eq__");
    for (const auto& [cls, info] : guarded) guard_equality(cls, info, object_eq);
}

}  // namespace mw_py
