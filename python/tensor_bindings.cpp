// The tensor part of the module: the shape and index-item classes, then every
// tensor class of the numeric, PCF and point-cloud element types, in a fixed order.

#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <optional>
#include <string>
#include <vector>

#include "bindings.hpp"
#include "tensor_class.hpp"

namespace mw_py {

namespace {

// Equality of a shape with another object. Tuples compare item by item and an
// item that is not an int simply fails; lists and ints must convert.
bool shape_equals(const Shape& self, const py::object& other) {
    if (py::isinstance<Shape>(other)) return self == other.cast<const Shape&>();
    if (py::isinstance<py::list>(other)) return self.extents == other.cast<std::vector<size_t>>();
    if (PyLong_Check(other.ptr())) {
        const auto n = other.cast<size_t>();
        return self.extents.size() == 1 && self.extents[0] == n;
    }
    if (py::isinstance<py::tuple>(other)) {
        const auto items = other.cast<py::tuple>();
        if (items.size() != self.extents.size()) return false;
        for (size_t k = 0; k < items.size(); ++k) {
            const py::handle item = items[k];
            if (!PyLong_Check(item.ptr())) return false;
            if (item.cast<size_t>() != self.extents[k]) return false;
        }
        return true;
    }
    throw std::runtime_error("Unsupported comparison with object of type " +
                             py::str(py::type::handle_of(other).attr("__name__")).cast<std::string>());
}

}  // namespace

void register_tensor_support(py::module_& m) {
    py::class_<Shape>(m, "Shape")
        .def(py::init([](const ListOf<size_t>& extents) { return Shape(extents); }))
        .def(py::init([](size_t n) { return Shape(std::vector<size_t>{n}); }))
        .def("__eq__", &shape_equals)
        .def("__getitem__", &Shape::__getitem__)
        .def("__len__", &Shape::__len__)
        .def("__repr__", &Shape::to_string)
        .def("__str__", &Shape::__str__);

    py::class_<mw::SliceAll>(m, "SliceAll");
    py::class_<mw::SliceIndex>(m, "SliceIndex");
    py::class_<mw::SliceRange>(m, "SliceRange");

    m.def("slice_all", []() { return mw::slice_all(); });
    m.def("slice_index", [](int64_t i) { return mw::slice_index(i); });
    m.def("slice_range", [](std::optional<int64_t> start, std::optional<int64_t> stop,
                            std::optional<int64_t> step) { return mw::slice_range(start, stop, step); });

    // The cast functions register after the tensor classes (register_tensor_bindings).
}

void register_tensor_bindings(py::module_& m) {
    register_tensor_support(m);
    register_real_tensor_classes(m);     // Bool, Float64, Float32
    register_integer_tensor_classes(m);  // Int32, Int64, Uint32, Uint64
    // PCF tensor classes (Pcf32, Pcf64, Pcf32i, Pcf64i) register on the next line:
    register_pcf_tensor_classes(m);
    register_point_cloud_tensor_classes(m);  // PointCloud32, PointCloud64
    // After the classes they convert between, so that their signatures name them.
    register_cast_functions(m);
}

}  // namespace mw_py
