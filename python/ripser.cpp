// Vietoris-Rips persistence tasks over tensors of point clouds and distance
// matrices.

#include <pybind11/pybind11.h>

#include <memory>
#include <string>

#include "bindings.hpp"
#include "doc_text.hpp"
#include "mlark/executor/executor.hpp"
#include "mlark/persistence/ripser_task.hpp"

namespace py = pybind11;

namespace mw_py {

namespace {

// What the progress of a task of one element shows while that element runs.
const char* const one_element_steps =
    "Progress of a task of one element: the element's own steps, two for each dimension d from 1 to maxdim: "
    "\"Collecting the columns of dimension d\" (unit \"simplex\") and \"Reducing the columns of dimension d\" "
    "(unit \"column\"), each shown once it has lasted half a second (a shorter one leaves the step before it in "
    "view); then \"Computing persistence\" again, 1 of 1. Each step ends at its total. A column that takes "
    "long (one can take most of the run) makes the count of its step "
    "move by the columns added into it, each raising the step's total and its count together, since how many "
    "it will add is not known ahead.\n\n";

// Binds the persistence tasks for one scalar type. The two public entry points differ only in the
// element type of their input and meet in spawn, which creates and starts the task; Python then
// receives the running task and does the waiting, progress display and stopping through that
// object.
template <class T>
struct PyRipserBindings {
    using Barcodes = mw::Tensor<mw::ph::Barcode<T>>;
    using TaskPtr = std::unique_ptr<mw::StoppableTask<void>>;

    // In is the type of one input element, either a point cloud or a distance matrix, and it
    // selects the RipserTaskImpl instantiation. The concrete type is hidden behind
    // StoppableTask<void> on return, so Python sees the same task class for both kinds of input.
    // For an input of shape (2, 3) and maxdim 1, output takes shape (2, 3, 2), with the
    // dimension-1 barcode of element (i, j) at (i, j, 1).
    template <class In>
    static TaskPtr spawn(const mw::Tensor<In>& input, Barcodes& output, size_t maxdim, bool reduced) {
        // An exception thrown here or by start reaches Python straight from the spawn call, so the
        // caller gets no task object. Errors found while the elements are computed surface later,
        // through wait_for.
        auto task = mw::detail::make_task<mw::ph::RipserTaskImpl<In, T>>(input, output, maxdim, reduced);
        // Must come before the return, because moving the pointer out leaves the local task empty.
        // It does not wait for the computation, so output is not yet filled when the caller gets
        // the task.
        task->start(mw::default_executor());
        // Hands sole ownership to pybind11, which ties the task's lifetime to the Python object. A
        // caller that drops the returned object therefore drops the task too.
        return TaskPtr(std::move(task));
    }

    // A plain function with a fixed signature, whose address can be given to def_static directly.
    // Both tensors are bound by reference, so None for either is refused with TypeError. The
    // nested type reads as a tensor of clouds, each cloud being itself a tensor of coordinates.
    static TaskPtr spawn_pcloud_euclidean(const mw::Tensor<mw::Tensor<T>>& input, Barcodes& output, size_t maxdim,
                                          bool reduced) {
        return spawn<mw::Tensor<T>>(input, output, maxdim, reduced);
    }
    // Same contract as the point cloud version, but the distances are supplied rather than
    // computed from coordinates, so no Euclidean metric is involved.
    static TaskPtr spawn_distmat(const mw::Tensor<mw::DistanceMatrix<T>>& input, Barcodes& output, size_t maxdim,
                                 bool reduced) {
        return spawn<mw::DistanceMatrix<T>>(input, output, maxdim, reduced);
    }

    // Registers both entry points in a single class, so suffix "32" gives PersistenceRipser32. The
    // class is only a namespace for them: it has no constructor and holds no state between calls.
    static void register_class(py::module_& m, const std::string& suffix) {
        // S completes tensor names in the texts, so PointCloud{S}Tensor becomes
        // PointCloud32Tensor. The steps entry inserts the shared progress description into both
        // method docstrings, so it is edited in one place. By that description, a single element
        // with maxdim 2 goes through four steps of its own, two each for dimensions 1 and 2, and
        // with maxdim 0 through none.
        DocText doc{{"S", suffix}, {"steps", one_element_steps}};
        // All four arguments of each method are positional and have no defaults, so callers must
        // state maxdim and reduced every time, in that order.
        py::class_<PyRipserBindings>(
            m, ("PersistenceRipser" + suffix).c_str(),
            doc("Vietoris-Rips persistent homology with coefficients mod 2, of every element of a tensor of point "
                "clouds or of distance matrices, computed as a stoppable task. Only static methods; the class is not "
                "instantiated.\n\n"
                "Clouds are spread over the CPU workers; when there are fewer clouds than workers, each large cloud is "
                "itself computed on all of them, with the same bars."),
            py::module_local())
            .def_static(
                "spawn_ripser_pcloud_euclidean_task", &spawn_pcloud_euclidean, py::arg("input"), py::arg("output"),
                py::arg("maxdim"), py::arg("reduced"), py::pos_only(),
                doc("Starts the computation of the Rips barcodes of every point cloud of input, with Euclidean "
                    "distances, in homology dimensions 0 to maxdim, and returns the running task at once.\n\n"
                    "input: PointCloud{S}Tensor of any shape; each element an (m, n) point cloud of m points in n "
                    "dimensions (an empty cloud gets empty barcodes).\n"
                    "output: Barcode{S}Tensor, replaced at once by a tensor of shape input.shape + (maxdim + 1,): "
                    "element (..., k) receives the dimension-k barcode of the matching cloud, so a "
                    "one-dimensional input of c clouds gives shape (c, maxdim + 1). Read it once wait_for has "
                    "returned True.\n"
                    "maxdim: highest homology dimension computed, from 0 to 64.\n"
                    "reduced: True drops the infinite bar (0, inf) of dimension 0 (reduced homology); False keeps "
                    "it at the start of every non-empty cloud's dimension-0 barcode.\n\n"
                    "Returns the started StoppableTask_void: work_completed counts finished clouds of work_total "
                    "(\"Computing persistence\", unit \"pointcloud\"; a task of one cloud shows the cloud's "
                    "own steps meanwhile, see below); request_stop() skips the clouds not begun and ends a "
                    "running one within about 100 ms, leaving its barcodes empty; wait_for(ms) waits.\n\n"
                    "{steps}"
                    "Raises ValueError when maxdim is above 64. Raised later by wait_for: RuntimeError for an "
                    "element that is not an (m, n) cloud; ValueError \"point cloud contains NaN\", or for a "
                    "cloud whose coordinates or distances cannot be stored; OverflowError when the cloud has too "
                    "many points for maxdim (its simplices cannot be numbered in 64 bits)."))
            .def_static(
                "spawn_ripser_distmat_task", &spawn_distmat, py::arg("input"), py::arg("output"), py::arg("maxdim"),
                py::arg("reduced"), py::pos_only(),
                doc("Starts the computation of the Rips barcodes of every distance matrix of input, in homology "
                    "dimensions 0 to maxdim, and returns the running task at once.\n\n"
                    "input: DistanceMatrix{S}Tensor of any shape; each element the pairwise distances of one "
                    "finite metric space (a matrix of size 0 gets empty barcodes).\n"
                    "output: Barcode{S}Tensor, replaced at once by a tensor of shape input.shape + (maxdim + 1,): "
                    "element (..., k) receives the dimension-k barcode of the matching matrix, so a "
                    "one-dimensional input of c matrices gives shape (c, maxdim + 1). Read it once wait_for has "
                    "returned True.\n"
                    "maxdim: highest homology dimension computed, from 0 to 64.\n"
                    "reduced: True drops the infinite bar (0, inf) of dimension 0 (reduced homology); False keeps "
                    "it at the start of every non-empty matrix's dimension-0 barcode.\n\n"
                    "Returns the started StoppableTask_void: work_completed counts finished matrices of "
                    "work_total (\"Computing persistence\", unit \"pointcloud\"; a task of one matrix shows "
                    "the matrix's own steps meanwhile, see below); request_stop() skips the matrices not begun "
                    "and ends a running one within about 100 ms, leaving its barcodes empty; wait_for(ms) "
                    "waits.\n\n"
                    "{steps}"
                    "Raises ValueError when maxdim is above 64. Raised later by wait_for: ValueError \"distance "
                    "matrix contains NaN\", or for a matrix whose distances cannot be stored; OverflowError when "
                    "the matrix is too large for maxdim (its simplices cannot be numbered in 64 bits)."));
    }
};

}  // namespace

// The tensor classes should already be registered, so that signatures show their Python names.
// StoppableTask<void> must be registered by the time a method is called, since pybind11 raises
// TypeError when asked to return an unregistered type.
void register_ripser_bindings(py::module_& m) {
    PyRipserBindings<float>::register_class(m, "32");
    PyRipserBindings<double>::register_class(m, "64");
}

}  // namespace mw_py
