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
    // A load, not an isinstance check, so that another module's Shape is refused as such.
    py::detail::make_caster<Shape> shape;
    if (shape.load(other, false)) return self == py::detail::cast_op<const Shape&>(shape);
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

namespace support_docs {

constexpr const char* shape_class =
    "The shape of a tensor: the extents of its axes, axis 0 first. Shape([2, 3]) has two axes, Shape(5)\n"
    "one and Shape([]) none. A Shape equals another Shape, a list or a tuple of the same extents, and for\n"
    "one axis its extent as an int; len(s) is the number of axes, s[i] the extent of axis i, and it\n"
    "iterates over its extents.";

constexpr const char* shape_init_list =
    "A shape from its extents.\n\n"
    "extents: a list or tuple of non-negative ints, axis 0 first ([] for a tensor without axes).";

constexpr const char* shape_init_int =
    "A shape of one axis.\n\n"
    "n: the extent, a non-negative int.";

constexpr const char* shape_eq =
    "True when other describes the same extents.\n\n"
    "other: a Shape, a list of ints, a tuple (an item that is not an int makes it unequal) or an int (equal\n"
    "    to a shape of one axis of that extent).\n"
    "Raises RuntimeError 'Unsupported comparison with object of type ...' for another type, and\n"
    "RuntimeError for a negative int or one beyond 64 bits.";

constexpr const char* shape_getitem =
    "The extent of axis i.\n\n"
    "i: a non-negative int (negative positions do not count from the end).\n"
    "Raises IndexError 'Attempted to get index >= len' when i is not below the number of axes.";

constexpr const char* shape_len = "The number of axes.";
constexpr const char* shape_repr = "The extents as text: (2, 3), (3) or ().";
constexpr const char* shape_str = "The text Shape(2, 3).";

constexpr const char* slice_all_class =
    "An index item for a whole axis. No function makes or takes one: slice_all() gives the SliceRange\n"
    "of a whole axis.";

constexpr const char* slice_index_class =
    "An index item that selects one position of an axis and drops the axis, made by slice_index(i).";

constexpr const char* slice_range_class =
    "An index item that selects positions of an axis by Python's slice rules and keeps the axis, made by\n"
    "slice_range(start, stop, step) and slice_all().";

constexpr const char* slice_all =
    "The index item of a whole axis, as the Python slice [:].\n\n"
    "Returns a SliceRange without start, stop and step.";

constexpr const char* slice_index =
    "The index item that selects position i of an axis and drops the axis.\n\n"
    "i: the position, an int; a negative position counts from the end.\n"
    "Returns a SliceIndex; indexing with it raises IndexError when i is out of bounds.";

constexpr const char* slice_range =
    "The index item that selects positions start, start + step, ... before stop, by Python's slice rules;\n"
    "the axis stays.\n\n"
    "start, stop, step: ints or None, all three given; None takes Python's default.\n"
    "Returns a SliceRange; indexing with a step of 0 raises ValueError 'slice step cannot be zero'.";

}  // namespace support_docs

}  // namespace

void register_tensor_support(py::module_& m) {
    namespace d = support_docs;
    // Methods without named arguments take self by reference (see the task class).
    py::class_<Shape>(m, "Shape", d::shape_class, py::module_local())
        .def(py::init([](const ListOf<size_t>& extents) { return Shape(extents); }), py::arg("extents"), py::pos_only(),
             d::shape_init_list)
        .def(py::init([](size_t n) { return Shape(std::vector<size_t>{n}); }), py::arg("n"), py::pos_only(),
             d::shape_init_int)
        .def("__eq__", &shape_equals, py::arg("other"), py::pos_only(), d::shape_eq)
        .def("__getitem__", &Shape::__getitem__, py::arg("i"), py::pos_only(), d::shape_getitem)
        .def(
            "__len__", [](const Shape& s) { return s.__len__(); }, d::shape_len)
        .def(
            "__repr__", [](const Shape& s) { return s.to_string(); }, d::shape_repr)
        .def(
            "__str__", [](const Shape& s) { return s.__str__(); }, d::shape_str);

    py::class_<mw::SliceAll>(m, "SliceAll", d::slice_all_class, py::module_local());
    py::class_<mw::SliceIndex>(m, "SliceIndex", d::slice_index_class, py::module_local());
    py::class_<mw::SliceRange>(m, "SliceRange", d::slice_range_class, py::module_local());

    m.def(
        "slice_all", []() { return mw::slice_all(); }, d::slice_all);
    m.def(
        "slice_index", [](int64_t i) { return mw::slice_index(i); }, py::arg("i"), py::pos_only(), d::slice_index);
    m.def(
        "slice_range",
        [](std::optional<int64_t> start, std::optional<int64_t> stop, std::optional<int64_t> step) {
            return mw::slice_range(start, stop, step);
        },
        py::arg("start"), py::arg("stop"), py::arg("step"), py::pos_only(), d::slice_range);

    // The cast functions register after the tensor classes (register_tensor_bindings).
}

void register_tensor_bindings(py::module_& m) {
    register_tensor_support(m);
    // Every class first, in the fixed order, so that the signatures of the methods
    // bound next name them all (BoolTensor.index_select takes an Int64Tensor).
    for (const TensorStage stage : {TensorStage::Declare, TensorStage::Bind}) {
        register_real_tensor_classes(m, stage);         // Bool, Float64, Float32
        register_integer_tensor_classes(m, stage);      // Int32, Int64, Uint32, Uint64
        register_pcf_tensor_classes(m, stage);          // Pcf32, Pcf64, Pcf32i, Pcf64i
        register_point_cloud_tensor_classes(m, stage);  // PointCloud32, PointCloud64
    }
    // After the classes they convert between, so that their signatures name them.
    register_cast_functions(m);
}

}  // namespace mw_py
