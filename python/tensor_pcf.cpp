// The tensor classes of PCFs and their evaluation at one time, at a NumPy array of
// times and at a tensor of times.

#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include <cstdint>
#include <string>
#include <type_traits>
#include <vector>

#include "bindings.hpp"
#include "mlark/pcf/evaluate.hpp"
#include "mlark/pcf/pcf.hpp"
#include "numpy_tensor.hpp"
#include "pcf_times.hpp"
#include "tensor_class.hpp"

namespace mw_py {

// Every PCF of the tensor at time t, as a new NumPy array of the tensor's shape.
template <class T, class V>
py::array_t<V> eval_at_time(const mw::Tensor<mw::Pcf<T, V>>& pcfs, T t) {
    const auto& s = pcfs.shape();
    // pybind11 takes signed extents, so the range constructor converts each one. The new array's
    // memory is uninitialised until tensor_eval fills it through out, so arr may be handed back
    // only after that call.
    py::array_t<V> arr(std::vector<py::ssize_t>(s.begin(), s.end()));
    NumpyTensor<V> out(arr);
    mw::tensor_eval(pcfs, t, out);
    return arr;
}

namespace {

// Runs once per stage for one time type T. T is also the value type, so evaluating a PCF of
// int32_t gives int32_t entries.
template <class T>
void register_pcf_tensor_class(py::module_& m, const std::string& prefix, TensorStage stage) {
    using PcfT = mw::Pcf<T, T>;
    using Tensor = mw::Tensor<PcfT>;
    auto cls = tensor_class_stage<PcfT, TensorGroup::Pcf>(m, prefix, stage);
    // Other stages end once tensor_class_stage has done its part. The call overloads below belong
    // to the Bind stage alone; adding them at each stage would register them repeatedly.
    if (stage != TensorStage::Bind) return;
    // The time class of numbers, its NumPy dtype and the tensor class of times.
    constexpr bool integral = std::is_integral_v<T>;
    // Building the text needs Tensor<T> to be registered with pybind11 already, because handle_of
    // throws for an unknown type. For integral T both NaN entries stay empty, since an integer
    // time cannot be NaN.
    DocText doc{{"time", integral ? "Python int" : "Python float"},
                {"dtype", py::str(py::dtype::of<T>()).template cast<std::string>()},
                {"Times", py::type::handle_of<mw::Tensor<T>>().attr("__name__").template cast<std::string>()},
                {"nan_time", integral ? "" : " With float times, a NaN time gives NaN in every entry."},
                {"nan_times", integral ? "" : " With float times, a NaN time j gives NaN in every entry (i, j)."},
                {"float_times", " " + (integral ? integer_times_doc<T>() : float_times_doc<T>())},
                {"times_raise", integral ? integer_times_raises<T>() : float_times_raises()},
                {"not_real_time", not_real_time_raises()},
                {"not_real_times", not_real_times_raises()}};
    cls.def(
        "__call__", [](const Tensor& pcfs, ScalarTime<T> t) { return eval_at_time(pcfs, t.value); }, py::arg("t"),
        py::pos_only(), doc(tensor_docs::call_time));
    cls.def(
        "__call__",
        [](const Tensor& pcfs, const Times<T>& times) {
            NumpyTensor<T> tv(times.array);
            // The result's shape depends on both operands, so it is computed before the array is
            // allocated. Entry (i, j) pairs PCF i with time j: 3 PCFs and 5 times give shape (3,
            // 5).
            const std::vector<size_t> shape = mw::tensor_eval_shape(pcfs, tv);
            py::array_t<T> arr(std::vector<py::ssize_t>(shape.begin(), shape.end()));
            NumpyTensor<T> out(arr);
            mw::tensor_eval(pcfs, tv, out);
            return arr;
        },
        py::arg("times"), py::pos_only(), doc(tensor_docs::call_array));
    cls.def(
        "__call__",
        [](const Tensor& pcfs, const mw::Tensor<T>& times) {
            // Unlike the NumPy overload, this one starts from a zero-filled library tensor and
            // returns that class, so the result type follows the type of the times.
            mw::Tensor<T> out(mw::tensor_eval_shape(pcfs, times), T(0));
            mw::tensor_eval(pcfs, times, out);
            return out;
        },
        py::arg("times"), py::pos_only(), doc(tensor_docs::call_tensor));
}

}  // namespace

void register_pcf_tensor_classes(py::module_& m, TensorStage stage) {
    register_pcf_tensor_class<float>(m, "Pcf32", stage);
    register_pcf_tensor_class<double>(m, "Pcf64", stage);
    register_pcf_tensor_class<int32_t>(m, "Pcf32i", stage);
    register_pcf_tensor_class<int64_t>(m, "Pcf64i", stage);
}

}  // namespace mw_py
