// Distance_f32_f32 and Distance_f64_f64: distance matrices, cross distances and
// single-pair distances of PCFs.

#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <string>
#include <utility>

#include "bindings.hpp"
#include "mlark/pcf/distance_drivers.hpp"
#include "mlark/pcf/integral_ops.hpp"
#include "mlark/pcf/lp_exponent.hpp"
#include "pairwise_docs.hpp"
#include "runner.hpp"

namespace py = pybind11;

namespace mw_py {

namespace {

// Exposes PCF distances to Python as static methods, one class per value type. The pdist and cdist
// methods pair an operation with a runner of the same kind and hand both to the mw driver, whose
// outcome task_and_result turns into the Python tuple. The single-pair methods return a plain T
// instead. No state is kept between calls.
template <class T>
struct PyDistanceBindings {
    using Pcfs = mw::Tensor<mw::Pcf<T, T>>;

    static py::tuple pdist_l1(const Pcfs& pcfs) {
        return task_and_result(mw::pdist(pcfs, mw::OperationL1Dist<T, T>{}, pdist_l1_runner<T>()));
    }
    static py::tuple pdist_lp(const Pcfs& pcfs, double p) {
        // The exponent arrives from Python as a double and is converted once, so the operation and
        // the runner get the identical T value.
        const T q = mw::lp_exponent_as<T>(p);
        return task_and_result(mw::pdist(pcfs, mw::OperationLpDist<T, T>(q), pdist_lp_runner<T>(q)));
    }
    // Goes through the same mw::lp_distance as the general form, with the exponent fixed at 1.
    static T lp_distance_l1(const mw::Pcf<T, T>& f, const mw::Pcf<T, T>& g) { return mw::lp_distance(f, g, T(1)); }
    static T lp_distance_lp(const mw::Pcf<T, T>& f, const mw::Pcf<T, T>& g, double p) {
        return mw::lp_distance(f, g, mw::lp_exponent_as<T>(p));
    }
    static py::tuple cdist_l1(const Pcfs& x, const Pcfs& y) {
        return task_and_result(mw::cdist(x, y, mw::OperationL1Dist<T, T>{}, cdist_l1_runner<T>()));
    }
    static py::tuple cdist_lp(const Pcfs& x, const Pcfs& y, double p) {
        const T q = mw::lp_exponent_as<T>(p);
        return task_and_result(mw::cdist(x, y, mw::OperationLpDist<T, T>(q), cdist_lp_runner<T>(q)));
    }

    static void register_class(py::module_& m, const std::string& suffix) {
        namespace d = pairwise_docs;
        DocText doc = pairwise_doc_text<T>();
        const auto pcfs = py::arg("pcfs");
        const auto p = py::arg("p");
        // Placed after the last argument, this marker makes those before it positional, so a call
        // with p=2 as a keyword is refused.
        const auto positional = py::pos_only();
        // No constructor is bound, so Python can call the static methods but cannot make an
        // instance.
        py::class_<PyDistanceBindings>(m, ("Distance" + suffix).c_str(), doc(d::distance_class), py::module_local())
            .def_static("pdist_l1", &pdist_l1, pcfs, positional, doc(d::pdist_l1))
            .def_static("pdist_lp", &pdist_lp, pcfs, p, positional, doc(d::pdist_lp))
            .def_static("lp_distance_l1", &lp_distance_l1, py::arg("f"), py::arg("g"), positional,
                        doc(d::lp_distance_l1))
            .def_static("lp_distance_lp", &lp_distance_lp, py::arg("f"), py::arg("g"), p, positional,
                        doc(d::lp_distance_lp))
            .def_static("cdist_l1", &cdist_l1, py::arg("x"), py::arg("y"), positional, doc(d::cdist_l1))
            .def_static("cdist_lp", &cdist_lp, py::arg("x"), py::arg("y"), p, positional, doc(d::cdist_lp));
    }
};

}  // namespace

void register_distance_bindings(py::module_& m) {
    // The suffix completes the Python name, here Distance_f32_f32.
    PyDistanceBindings<float>::register_class(m, "_f32_f32");
    PyDistanceBindings<double>::register_class(m, "_f64_f64");
}

}  // namespace mw_py
