// Barcode summaries of one barcode and summary tasks over barcode tensors.

#include <pybind11/pybind11.h>

#include <limits>
#include <memory>
#include <string>

#include "bindings.hpp"
#include "mlark/executor/executor.hpp"
#include "mlark/persistence/summaries.hpp"
#include "mlark/persistence/summary_tasks.hpp"

namespace py = pybind11;

namespace mw_py {

namespace {

template <class T>
struct PyBarcodeSummaryBindings {
  using Barcode = mw::ph::Barcode<T>;
  using Barcodes = mw::Tensor<mw::ph::Barcode<T>>;
  using Pcfs = mw::Tensor<mw::Pcf<T, T>>;
  using TaskPtr = std::unique_ptr<mw::StoppableTask<void>>;

  template <class Task>
  static TaskPtr started(std::unique_ptr<Task> task) {
    task->start(mw::default_executor());
    return TaskPtr(std::move(task));
  }

  static mw::Pcf<T, T> stable_rank(const Barcode& b) { return mw::ph::barcode_to_stable_rank<T>(b); }
  static mw::Pcf<T, T> betti_curve(const Barcode& b) { return mw::ph::barcode_to_betti_curve<T>(b); }
  static mw::Pcf<T, T> accumulated_persistence(const Barcode& b, T max_death) {
    return mw::ph::barcode_to_accumulated_persistence<T>(b, max_death);
  }
  static TaskPtr spawn_stable_rank(const Barcodes& barcodes, Pcfs& out) {
    return started(mw::ph::make_stable_rank_task<T>(barcodes, out));
  }
  static TaskPtr spawn_betti_curve(const Barcodes& barcodes, Pcfs& out) {
    return started(mw::ph::make_betti_curve_task<T>(barcodes, out));
  }
  static TaskPtr spawn_accumulated_persistence(const Barcodes& barcodes, Pcfs& out, T max_death) {
    return started(mw::ph::make_accumulated_persistence_task<T>(barcodes, out, max_death));
  }

  static void register_class(py::module_& m, const std::string& suffix) {
    const T inf = std::numeric_limits<T>::infinity();
    py::class_<PyBarcodeSummaryBindings>(m, ("PersistenceBarcodeSummary" + suffix).c_str())
        .def_static("barcode_to_stable_rank", &stable_rank)
        .def_static("spawn_barcode_to_stable_rank_task", &spawn_stable_rank)
        .def_static("barcode_to_betti_curve", &betti_curve)
        .def_static("spawn_barcode_to_betti_curve_task", &spawn_betti_curve)
        .def_static("barcode_to_accumulated_persistence", &accumulated_persistence, py::arg("barcode"),
                    py::arg("max_death") = inf)
        .def_static("spawn_barcode_to_accumulated_persistence_task", &spawn_accumulated_persistence,
                    py::arg("barcodes"), py::arg("out"), py::arg("max_death") = inf);
  }
};

}  // namespace

void register_barcode_summary_bindings(py::module_& m) {
  PyBarcodeSummaryBindings<float>::register_class(m, "32");
  PyBarcodeSummaryBindings<double>::register_class(m, "64");
}

}  // namespace mw_py
