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
//
// Pickling with protocol 0 or 1 (and __reduce__, which is protocol 0) makes
// Python's copy protocol call the binding layer's base class on the object,
// which throws a C++ exception through the interpreter and ends the process.
// Every class refuses those protocols as Python refuses the others for an
// object it cannot pickle.

#include <pybind11/pybind11.h>

#include <climits>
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

// The other module, whose objects do not mix with this module's.
std::string twin_of(const std::string& module) { return module == "_mw_cpu" ? "_mw_cuda12" : "_mw_cpu"; }

bool belongs_to(py::handle type, const std::string& module) {
    if (!py::hasattr(type, "__module__")) return false;
    const std::string owner = py::str(type.attr("__module__"));
    return owner == module || owner.rfind(module + ".", 0) == 0;
}

// Refuses, as an operand of == or !=, the other module's object (also of a
// class derived from the one `info` describes, which pybind11 does not match
// by C++ type) and an object of this module whose __init__ never ran. Any
// other object passes.
void refuse_as(const py::detail::type_info* info, const std::string& twin, py::handle object) {
    py::detail::type_caster_generic caster(info);
    caster.load(object, false);
    for (const py::handle base : py::reinterpret_borrow<py::tuple>(py::type::handle_of(object).attr("__mro__"))) {
        if (belongs_to(base, twin)) refuse_other_module(object.ptr(), info);
    }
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
void guard_equality(py::handle cls, const py::detail::type_info* info, const std::string& twin,
                    const py::object& object_eq) {
    const bool identity = py::object(cls.attr("__eq__")).is(object_eq);
    const bool enumeration = py::hasattr(cls, "__members__");
    if (identity) {
        // object's != asks this __eq__ first, so it refuses too.
        cls.attr("__eq__") = py::cpp_function(
            [info, twin](py::handle self, py::handle other) -> py::object {
                refuse_as(info, twin, self);
                refuse_as(info, twin, other);
                return py::reinterpret_borrow<py::object>(Py_NotImplemented);
            },
            py::name("__eq__"), py::is_method(cls), py::arg("other"), py::pos_only(), identity_doc);
    } else if (enumeration) {
        const char* const names[2] = {"__eq__", "__ne__"};
        for (size_t k = 0; k < 2; ++k) {
            const py::object compare = cls.attr(names[k]);
            cls.attr(names[k]) = py::cpp_function(
                [info, twin, compare](py::handle self, py::handle other) -> py::object {
                    refuse_as(info, twin, self);
                    refuse_as(info, twin, other);
                    return compare(self, other);
                },
                py::name(names[k]), py::is_method(cls), py::arg("other"), py::pos_only(), enum_docs[k]);
        }
    }
}

[[noreturn]] void refuse_pickle(py::handle self) {
    throw py::type_error(std::string("cannot pickle '") + Py_TYPE(self.ptr())->tp_name + "' object");
}

// The protocol number object.__reduce_ex__ takes: an int, of any size.
long long protocol_number(py::handle protocol) {
    if (!PyLong_Check(protocol.ptr())) {
        throw py::type_error(std::string("__reduce_ex__() argument must be int, not ") +
                             Py_TYPE(protocol.ptr())->tp_name);
    }
    int overflow = 0;
    const long long number = PyLong_AsLongLongAndOverflow(protocol.ptr(), &overflow);
    if (overflow != 0) return overflow > 0 ? LLONG_MAX : LLONG_MIN;
    return number;
}

// __reduce_ex__ and __reduce__ for every class. Protocols 2 and above keep
// what Python does for them (object.__reduce_ex__, which cannot be called
// once __reduce__ is replaced): refused, unless the class gives its state
// (enumerations do), or a subclass has a __reduce__ of its own.
void guard_pickling(py::handle cls, const py::detail::type_info* info, const std::string& twin,
                    const py::object& object_getstate, const py::object& newobj) {
    cls.attr("__reduce__") = py::cpp_function(
        [info, twin](py::handle self) -> py::object {
            refuse_as(info, twin, self);
            refuse_pickle(self);
        },
        py::name("__reduce__"), py::is_method(cls),
        "Raises TypeError: the protocol-0 reduction that copyreg would make cannot rebuild objects of this class.");
    // What the class answers for __reduce__ (a method is stored wrapped).
    const py::object reduce = cls.attr("__reduce__");
    cls.attr("__reduce_ex__") = py::cpp_function(
        [info, twin, object_getstate, newobj, reduce](py::handle self, py::handle protocol) -> py::object {
            refuse_as(info, twin, self);
            if (protocol_number(protocol) < 2) refuse_pickle(self);
            const py::handle type = py::type::handle_of(self);
            if (!py::object(type.attr("__reduce__")).is(reduce)) return self.attr("__reduce__")();
            if (py::object(type.attr("__getstate__")).is(object_getstate)) refuse_pickle(self);
            return py::make_tuple(newobj, py::make_tuple(type), self.attr("__getstate__")(), py::none(), py::none());
        },
        py::name("__reduce_ex__"), py::is_method(cls), py::arg("protocol"), py::pos_only(),
        "The reduction pickle asks for. Protocols 0 and 1 raise TypeError; from protocol 2 on, an object is "
        "refused as Python refuses an object it cannot pickle, unless its class gives its state.");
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
    const py::object object = py::module_::import("builtins").attr("object");
    const py::object object_eq = object.attr("__eq__");
    const py::object object_getstate = object.attr("__getstate__");
    const py::object newobj = py::module_::import("copyreg").attr("__newobj__");
    const std::string twin = twin_of(module);
    for (const auto& [cls, info] : guarded) {
        guard_equality(cls, info, twin, object_eq);
        guard_pickling(cls, info, twin, object_getstate, newobj);
    }
}

}  // namespace mw_py
