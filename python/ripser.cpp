// Vietoris-Rips persistence tasks over tensors of point clouds and distance
// matrices.

#include <pybind11/pybind11.h>

#include <memory>
#include <string>

#include "bindings.hpp"
#include "mlark/executor/executor.hpp"
#include "mlark/persistence/ripser_task.hpp"

namespace py = pybind11;

namespace mw_py {

namespace {

template <class T>
struct PyRipserBindings {
  using Barcodes = mw::Tensor<mw::ph::Barcode<T>>;
  using TaskPtr = std::unique_ptr<mw::StoppableTask<void>>;

  template <class In>
  static TaskPtr spawn(const mw::Tensor<In>& input, Barcodes& output, size_t maxdim, bool reduced) {
    auto task = mw::detail::make_task<mw::ph::RipserTaskImpl<In, T>>(input, output, maxdim, reduced);
    task->start(mw::default_executor());
    return TaskPtr(std::move(task));
  }

  static TaskPtr spawn_pcloud_euclidean(const mw::Tensor<mw::Tensor<T>>& input, Barcodes& output, size_t maxdim,
                                        bool reduced) {
    return spawn<mw::Tensor<T>>(input, output, maxdim, reduced);
  }
  static TaskPtr spawn_distmat(const mw::Tensor<mw::DistanceMatrix<T>>& input, Barcodes& output, size_t maxdim,
                               bool reduced) {
    return spawn<mw::DistanceMatrix<T>>(input, output, maxdim, reduced);
  }

  static void register_class(py::module_& m, const std::string& suffix) {
    py::class_<PyRipserBindings>(m, ("PersistenceRipser" + suffix).c_str())
        .def_static("spawn_ripser_pcloud_euclidean_task", &spawn_pcloud_euclidean)
        .def_static("spawn_ripser_distmat_task", &spawn_distmat);
  }
};

}  // namespace

void register_ripser_bindings(py::module_& m) {
  PyRipserBindings<float>::register_class(m, "32");
  PyRipserBindings<double>::register_class(m, "64");
}

}  // namespace mw_py
