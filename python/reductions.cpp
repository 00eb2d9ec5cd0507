// Reductions of PCF tensors along one dimension.

#include <pybind11/pybind11.h>

#include <string>
#include <type_traits>

#include "bindings.hpp"
#include "doc_text.hpp"
#include "mlark/executor/executor.hpp"
#include "mlark/pcf/reduce_dim.hpp"

namespace mw_py {

namespace py = pybind11;

namespace reduction_docs {

// Exposes two reductions of PCF tensors, the pointwise mean and the largest last-breakpoint time,
// as static methods of one class per precision. The docstrings are kept as templates with
// placeholders in braces, which registration fills with the tensor names of the precision at hand.
// A Python call passes through a small lambda to the library function, which runs on the default
// executor and returns a new tensor.
constexpr const char* reductions_class =
    "Reductions of a {Pcfs} along one axis. Static methods only; the class has no instances.";

constexpr const char* mean =
    "The pointwise mean of the PCFs along one axis, computed on all CPU workers.\n\n"
    "tensor: a {Pcfs}.\n"
    "dim: the axis to reduce, a non-negative int below the number of axes.\n"
    "Returns a new {Pcfs} of the shape of tensor without that axis, or (1) when no axis is left; each element is "
    "the sum of the PCFs along the axis divided by its extent (an axis of extent 0 gives PCFs whose value is "
    "NaN).\n"
    "Raises IndexError 'Reduction dimension d is out of range for tensor of dimension n'.";

// Unlike the mean, this refuses an axis of extent 0. The result holds plain numbers, hence {F}
// rather than {Pcfs}: shape (2, 3) reduced along axis 1 gives a number tensor of shape (2).
constexpr const char* max_time =
    "The largest last-breakpoint time of the PCFs along one axis, computed on all CPU workers.\n\n"
    "tensor: a {Pcfs}.\n"
    "dim: the axis to reduce, a non-negative int below the number of axes.\n"
    "Returns a new {F} of the shape of tensor without that axis, or (1) when no axis is left.\n"
    "Raises IndexError 'Reduction dimension d is out of range for tensor of dimension n', and ValueError 'Cannot "
    "reduce an empty dimension: dimension d has size 0'.";

}  // namespace reduction_docs

template <class T, class V>
struct PyReductionsBindings {
    static void register_class(py::module_& m, const std::string& suffix) {
        const bool single = std::is_same_v<T, float>;
        // Each placeholder used in the templates above needs an entry here; a new one must be
        // added for both precisions.
        DocText doc{{"Pcfs", single ? "Pcf32Tensor" : "Pcf64Tensor"},
                    {"F", single ? "Float32Tensor" : "Float64Tensor"}};
        // Shared by both definitions. With py::pos_only they cannot be passed by keyword, so the
        // names serve only signatures and help text.
        const auto tensor = py::arg("tensor");
        const auto dim = py::arg("dim");
        py::class_<PyReductionsBindings> c(m, ("Reductions" + suffix).c_str(), doc(reduction_docs::reductions_class),
                                           py::module_local());
        // The unsigned size_t makes pybind11 reject a negative axis with TypeError, so Python's -1
        // for the last axis does not work. The returned tensor becomes a new object owned by
        // Python.
        c.def_static(
            "mean", [](const mw::Tensor<mw::Pcf<T, V>>& t, size_t d) { return mw::mean(t, d, mw::default_executor()); },
            tensor, dim, py::pos_only(), doc(reduction_docs::mean));
        c.def_static(
            "max_time",
            [](const mw::Tensor<mw::Pcf<T, V>>& t, size_t d) { return mw::max_time(t, d, mw::default_executor()); },
            tensor, dim, py::pos_only(), doc(reduction_docs::max_time));
    }
};

// The suffix names both time and value type, giving Reductions_f32_f32 and Reductions_f64_f64.
void register_reductions_bindings(py::module_& m) {
    PyReductionsBindings<float, float>::register_class(m, "_f32_f32");
    PyReductionsBindings<double, double>::register_class(m, "_f64_f64");
}

}  // namespace mw_py
