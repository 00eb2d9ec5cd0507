/*
 * Gives the module and its two submodules their help() text, which is written as constants here
 * and completed at import time. The function at the end asks the already populated Python module
 * for its name and build type, turns them into the two placeholder values and assigns the three
 * docstrings. It therefore has to run after the bindings are registered, as the module body does
 * by calling it last. The class and function names in the texts are plain words that no compiler
 * checks, so renaming a binding means editing them too.
 */
#pragma once

// The docstrings of the module and its two submodules: what help() shows first.
// {module} is the deliverable's own name (_mw_cpu or _mw_cuda12).

#include <pybind11/pybind11.h>

#include <string>

#include "doc_text.hpp"

namespace mw_py {

namespace module_docs {

// Line breaks are placed by hand, with four spaces before continuation lines, because help()
// prints the text as it stands; an edit has to rewrap its paragraph. {module} appears only in the
// closing examples, so that they can be typed as shown for either deliverable. The advice to end
// PCFs with 0 matters for integrals: a last value of 1 in 32-bit floats would add an area of about
// 3.4e38, while a last value of 0 adds nothing.
inline constexpr const char* module =
    "morrowlark: tensors, piecewise constant functions (PCFs), distance and kernel matrices of PCFs, and\n"
    "Vietoris-Rips persistent homology, computed in C++ on all CPU cores. {build}\n\n"
    "Tensors. n-dimensional tensors of numbers (BoolTensor, Int32Tensor, Int64Tensor, Uint32Tensor,\n"
    "    Uint64Tensor, Float32Tensor, Float64Tensor), of PCFs (Pcf32Tensor, Pcf64Tensor, Pcf32iTensor,\n"
    "    Pcf64iTensor), of point clouds (PointCloud32Tensor, PointCloud64Tensor) and of matrices\n"
    "    (DistanceMatrix32Tensor, SymmetricMatrix32Tensor and their 64-bit forms), made from a Shape.\n"
    "    ndarray_to_tensor_* copy NumPy arrays into tensors, numpy.asarray reads numeric tensors in\n"
    "    place, cast_* convert between element types, and slice_index, slice_range and slice_all make\n"
    "    the index items of t[...]. _get_element and _set_element read and write one element.\n"
    "PCFs. Pcf_f32_f32, Pcf_f64_f64, Pcf_i32_i32 and Pcf_i64_i64 from (n, 2) arrays of breakpoints\n"
    "    (time, value) with arithmetic and evaluation; make_from_serial_content_32/_64 build many at\n"
    "    once; Backend_* (norms, averages, combinations by a C function), Reductions_* (mean and largest\n"
    "    time along an axis), Random_* (noisy sine and cosine samples). A PCF's last value holds up to\n"
    "    the largest finite time, so PCFs should end with the value 0 before they are integrated.\n"
    "Distances and kernels. Distance_* (pdist_l1, pdist_lp, cdist_l1, cdist_lp, lp_distance_*),\n"
    "    InnerProduct_*.l2 and Norms_* return (task, result): DistanceMatrix_f32/_f64,\n"
    "    SymmetricMatrix_f32/_f64 or a tensor, filled by the task.\n"
    "Tasks. Long computations return a running StoppableTask_void at once: work_completed() and\n"
    "    work_total() give the progress, wait_for(ms) waits up to ms milliseconds and returns False while\n"
    "    the task runs and True once it has finished (an error of the work is raised there),\n"
    "    request_stop() ends it early.\n"
    "Saving and loading. IoOps writes one tensor or object per call, as a record of the library's file\n"
    "    format, into a file object opened in binary mode (open(path, 'wb') or io.BytesIO; a path\n"
    "    string is refused): save_float64_tensor(t, file), save_pcf64_object(f, file) and one function\n"
    "    for every other class. load_tensor_from_file(file) and load_object_from_file(file) read the\n"
    "    next record back as a new object of its class, so records load one after another.\n"
    "Submodules. persistence: Rips barcodes of point clouds and distance matrices, Betti curves, stable\n"
    "    ranks and accumulated persistence. point_process: Poisson point clouds.\n"
    "Settings. limit_cpus(n) sizes the worker pool; seed(s) seeds the default RandomGenerator;\n"
    "    set_parallel_eval_threshold, force_cpu, set_cuda_threshold, set_device_verbose, set_block_dim,\n"
    "    set_min_block_side and get_ngpus (limit_gpus in _mw_cuda12) tune the work.\n\n"
    "Every class and function documents itself, for example help({module}.Pcf64Tensor),\n"
    "help({module}.Distance_f64_f64.pdist_l1) or help({module}.persistence).";

// Worked cases for the rules below. Five clouds with maxdim = 1 give an output of shape (5, 2),
// where element (3, 1) is the dimension 1 barcode of the fourth cloud. For the bars [0, 2) and [1,
// 4), the Betti curve is 2 at t = 1.5 and 0 at t = 4, since death is excluded. Their lengths are 2
// and 3, so the stable rank at t = 2 is 1. Their midpoints are 1 and 2.5, so the accumulated
// persistence is 2 from t = 1 and 5 from t = 2.5; max_death = 3 would drop the second bar.
inline constexpr const char* persistence =
    "Persistent homology: Vietoris-Rips barcodes (coefficients mod 2) of point clouds and distance\n"
    "matrices, and summaries of barcodes as PCFs. Every class has a 32-bit and a 64-bit form.\n\n"
    "Barcode32, Barcode64: one barcode, a list of bars [birth, death) (numpy.asarray(b) is an (n, 2)\n"
    "    array); Barcode32Tensor, Barcode64Tensor: tensors of them.\n\n"
    "PersistenceRipser32, PersistenceRipser64 (static methods, each returning a running\n"
    "StoppableTask_void at once):\n"
    "    spawn_ripser_pcloud_euclidean_task(input, output, maxdim, reduced): input is a\n"
    "        PointCloud32Tensor (PointCloud64Tensor) whose elements are (points, coordinates) arrays,\n"
    "        measured with the Euclidean distance;\n"
    "    spawn_ripser_distmat_task(input, output, maxdim, reduced): input is a DistanceMatrix32Tensor\n"
    "        (DistanceMatrix64Tensor).\n"
    "    output: a Barcode32Tensor (Barcode64Tensor) of any shape; the call replaces it by a tensor of\n"
    "        shape input.shape + (maxdim + 1,), so one axis of clouds gives (clouds, maxdim + 1), and\n"
    "        element (i, d) becomes the barcode of dimension d of input element i.\n"
    "    maxdim: the highest homology dimension computed (0 to 64).\n"
    "    reduced: True drops the infinite bar (0, inf) that dimension 0 of every non-empty input has;\n"
    "        False keeps it as the first bar of dimension 0.\n"
    "    The task computes one input element per work unit ('pointcloud'): work_completed() and\n"
    "    work_total() give the progress (a task of one element shows that element's own steps\n"
    "    meanwhile), wait_for(ms) waits up to ms milliseconds and returns False while\n"
    "    the task runs (an error such as a point cloud that is not two-dimensional is raised there), and\n"
    "    request_stop() skips the elements not yet begun. Read output once wait_for has returned True.\n\n"
    "PersistenceBarcodeSummary32, PersistenceBarcodeSummary64 (static methods):\n"
    "    barcode_to_betti_curve(barcode): the PCF whose value at t is the number of bars alive at t\n"
    "        (birth <= t < death).\n"
    "    barcode_to_stable_rank(barcode): the PCF whose value at t is the number of bars longer than t.\n"
    "    barcode_to_accumulated_persistence(barcode, max_death=inf): the PCF whose value at t is the\n"
    "        total length of the bars whose midpoint (birth + death) / 2 is at most t. Only bars with a\n"
    "        finite death of at most max_death count: max_death leaves out the bars that die later, and\n"
    "        the default, inf, leaves out only the infinite bars.\n"
    "    spawn_barcode_to_betti_curve_task(barcodes, out),\n"
    "    spawn_barcode_to_stable_rank_task(barcodes, out) and\n"
    "    spawn_barcode_to_accumulated_persistence_task(barcodes, out, max_death=inf) do the same for\n"
    "        every barcode of a Barcode32Tensor as a task: out, a Pcf32Tensor (Pcf64Tensor), is\n"
    "        replaced by a tensor of the shape of barcodes that the task fills.\n"
    "    An infinite bar never ends, so the Betti curve and stable rank of a barcode that has one do not\n"
    "    end at 0, and distances between them are the largest finite value or inf: compute barcodes with\n"
    "    reduced=True, or leave dimension 0 out, before comparing such summaries.";

// The rate is a density, not a number of points: the count in a cloud is itself random, with mean
// rate times the volume of the box. A rate of 100 in a 1 by 2 box gives 200 points on average, and
// a small rate can give an empty cloud.
inline constexpr const char* point_process =
    "Point processes. Poisson32.sample_poisson and Poisson64.sample_poisson(out, dim, rate, lo, hi,\n"
    "generator=None) fill every element of a PointCloud32Tensor (PointCloud64Tensor) with an independent\n"
    "sample of the homogeneous Poisson point process of intensity rate in the box [lo, hi]; the clouds\n"
    "can go straight to persistence.PersistenceRipser32 (64).spawn_ripser_pcloud_euclidean_task.";

}  // namespace module_docs

// Sets the docstrings of the module and of its submodules.
inline void set_module_docs(pybind11::module_& m, pybind11::module_& persistence, pybind11::module_& point_process) {
    // Taken from the live module so that one text serves both deliverables. When the module is
    // imported as part of a package, this is the full dotted name, and the help() examples then
    // show that path.
    const std::string name = m.attr("__name__").cast<std::string>();
    // _build_type is a Python function on the module, called here, so it has to be registered by
    // now; if it were absent, the lookup would throw and the import would fail. Asking at run time
    // keeps this header free of the MW_WITH_CUDA switch. The match is exact, and any other string
    // selects the CPU wording.
    const bool cuda = m.attr("_build_type")().cast<std::string>() == "CUDA";
    // The parentheses around the conditional are required, because + binds tighter than ?: and the
    // joined string would otherwise become the condition. For _mw_cpu in a CPU build the result is
    // "This is _mw_cpu, which computes everything on CPU threads."
    DocText doc{{"module", name},
                {"build", "This is " + name +
                              (cuda ? ", which also computes distance and kernel matrices of many PCFs on NVIDIA "
                                      "GPUs (set_cuda_threshold)."
                                    : ", which computes everything on CPU threads.")}};
    // The module definition leaves its own doc field null, so this assignment to __doc__ is what
    // help() shows.
    m.doc() = doc(module_docs::module);
    // The submodule texts contain no placeholders, so they come out the same in both deliverables.
    // The arguments are handles to the Python modules themselves, so the assignments take effect
    // on the objects users import.
    persistence.doc() = doc(module_docs::persistence);
    point_process.doc() = doc(module_docs::point_process);
}

}  // namespace mw_py
