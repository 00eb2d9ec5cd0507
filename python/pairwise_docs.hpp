/*
 * Supplies the docstring templates of the pairwise and norm classes, and the table that fills them
 * in for one float width. pairwise_doc_text<T>() returns a DocText; a registration function such
 * as PyNormsBindings::register_class calls that object on a template and hands the result to
 * pybind11. The templates are shared by both widths, and only the table depends on T. A
 * placeholder used in a template needs an entry in the table. The texts of task and where are
 * entries too, so a change to either shows up in several docstrings.
 */
#pragma once

// Docstrings of the Distance, InnerProduct and Norms classes, written once for
// both widths. Placeholders, filled per width by pairwise_doc_text:
//   {Pcf}     the PCF class, e.g. Pcf_f32_f32
//   {Pcfs}    the tensor class of PCFs, e.g. Pcf32Tensor
//   {D}, {S}  the distance and symmetric matrix classes
//   {F}       the tensor class of numbers of the width
//   {tmax}    the largest finite time, where every PCF ends
//   {task}    how to use the task that comes back with a result
//   {p_conv}  how the Lp exponent is converted

#include <limits>
#include <string>
#include <type_traits>

#include "doc_text.hpp"
#include "mlark/pcf/lp_exponent.hpp"

namespace mw_py {

namespace pairwise_docs {

// Inserted for {task} in the pdist, cdist and l2 texts, whose result is still being filled when
// the call returns. The two lpnorm texts leave it out, because their results are complete on
// return.
inline constexpr const char* task =
    "The task is a StoppableTask_void already running: work_completed() and work_total() count 'integral' units, "
    "wait_for(ms) waits up to ms milliseconds and returns False while the task runs, True once it has finished, "
    "request_stop() ends it early (entries not yet computed stay 0), and an error of the work is raised by "
    "wait_for. Read the result once wait_for has returned True.";

// Inserted for {where}. The cdist texts continue on the same line with "Here the problem size is
// ...", so this text has to end with a full stop and without a line break.
inline constexpr const char* where =
    "It runs on all CPU workers; in _mw_cuda12 on the GPUs when the problem reaches set_cuda_threshold and "
    "force_cpu is off.";

// The sizes follow from the integration range: two float32 PCFs that end 1 apart differ over about
// 3.4e38 units of time, which gives about 3.4e38, and a final gap of 2 gives about 6.8e38, more
// than float32 can hold.
inline constexpr const char* distance_class =
    "L1 and Lp distances between {Pcf} PCFs: whole distance matrices and cross-distance tables as tasks (pdist_*, "
    "cdist_*) and the distance of two PCFs (lp_distance_*). Distances integrate |f - g| up to the largest finite "
    "time, {tmax}, where every PCF ends, so two PCFs whose last values differ are at a distance of the order of "
    "that time, or inf. Static methods only; the class has no instances.";

inline constexpr const char* pdist_l1 =
    "The L1 distance matrix of a one-axis tensor of PCFs, computed by a task.\n\n"
    "pcfs: a one-axis {Pcfs} of n PCFs.\n"
    "Returns the tuple (task, matrix) at once: matrix is a {D} of size n, entry (i, j) the integral of |f_i - f_j| "
    "over [0, {tmax}], filled by the task.\n{task}\n{where}\n"
    "Raises ValueError for a tensor that is not one-axis.";

// {p_conv} stands between a word and the full stop, so its value must begin with a comma or be
// empty.
inline constexpr const char* pdist_lp =
    "The Lp distance matrix of a one-axis tensor of PCFs, computed by a task.\n\n"
    "pcfs: a one-axis {Pcfs} of n PCFs.\n"
    "p: the exponent, a finite positive float{p_conv}.\n"
    "Returns the tuple (task, matrix) at once: matrix is a {D} of size n, entry (i, j) the p-th root of the "
    "integral of |f_i - f_j|**p over [0, {tmax}], filled by the task.\n{task}\n{where}\n"
    "Raises ValueError for a tensor that is not one-axis or 'p must be a finite positive number (got ...)'.";

inline constexpr const char* lp_distance_l1 =
    "The L1 distance of two PCFs, computed during the call: the integral of |f - g| over [0, {tmax}].\n\n"
    "f, g: {Pcf} objects.\n"
    "Returns a Python float.";

inline constexpr const char* lp_distance_lp =
    "The Lp distance of two PCFs, computed during the call: the p-th root of the integral of |f - g|**p over [0, "
    "{tmax}] (p = 1 gives lp_distance_l1).\n\n"
    "f, g: {Pcf} objects.\n"
    "p: the exponent, a finite positive float{p_conv}.\n"
    "Returns a Python float.\n"
    "Raises ValueError 'p must be a finite positive number (got ...)' for any other p.";

// The shapes are joined, not broadcast: x of shape (2, 3) and y of shape (4,) give distances of
// shape (2, 3, 4). Those 6 * 4 = 24 pairs are the size compared with the squared threshold, which
// is 10000 for a threshold of 100.
inline constexpr const char* cdist_l1 =
    "The L1 distances between every PCF of x and every PCF of y, computed by a task.\n\n"
    "x, y: {Pcfs} tensors of any shapes.\n"
    "Returns the tuple (task, distances) at once: distances is a new {F} of shape x.shape + y.shape, entry (a, b) "
    "the integral of |x_a - y_b| over [0, {tmax}], filled by the task.\n{task}\n{where} Here the problem size is "
    "the number of PCFs in x times that in y, against the threshold squared.";

inline constexpr const char* cdist_lp =
    "The Lp distances between every PCF of x and every PCF of y, computed by a task.\n\n"
    "x, y: {Pcfs} tensors of any shapes.\n"
    "p: the exponent, a finite positive float{p_conv}.\n"
    "Returns the tuple (task, distances) at once: distances is a new {F} of shape x.shape + y.shape, entry (a, b) "
    "the p-th root of the integral of |x_a - y_b|**p over [0, {tmax}], filled by the task.\n{task}\n{where} Here the "
    "problem size is the number of PCFs in x times that in y, against the threshold squared.\n"
    "Raises ValueError 'p must be a finite positive number (got ...)' for any other p.";

inline constexpr const char* inner_product_class =
    "L2 inner products (kernel matrices) of {Pcf} PCFs, computed by tasks. The integrals run up to {tmax}, where "
    "every PCF ends, so PCFs whose last value is not 0 give huge products, or inf. Static methods only; the class "
    "has no instances.";

// Unlike a distance matrix, this one has a diagonal that carries information: entry (i, i) is the
// integral of f_i squared.
inline constexpr const char* l2 =
    "The L2 kernel matrix of a one-axis tensor of PCFs, computed by a task.\n\n"
    "pcfs: a one-axis {Pcfs} of n PCFs.\n"
    "Returns the tuple (task, matrix) at once: matrix is a {S} of size n, entry (i, j) the integral of f_i * f_j "
    "over [0, {tmax}] (the diagonal included), filled by the task.\n{task}\n{where}\n"
    "Raises ValueError for a tensor that is not one-axis.";

inline constexpr const char* norms_class =
    "L1 and Lp norms of every PCF of a tensor. The integrals run up to {tmax}, where every PCF ends, so a PCF "
    "whose last value is not 0 has a huge norm, or inf. Static methods only; the class has no instances.";

inline constexpr const char* lpnorm_l1 =
    "The L1 norm of every PCF of a tensor, computed during the call: the integral of |f| over [0, {tmax}].\n\n"
    "pcfs: a {Pcfs} of any shape.\n"
    "Returns the tuple (task, norms): norms is a new {F} of the shape of pcfs, complete when the call returns; the "
    "task is a StoppableTask_void that is finished or about to finish.";

inline constexpr const char* lpnorm_lp =
    "The Lp norm of every PCF of a tensor, computed during the call: the p-th root of the integral of |f|**p over "
    "[0, {tmax}].\n\n"
    "pcfs: a {Pcfs} of any shape.\n"
    "p: the exponent, a finite positive float{p_conv}.\n"
    "Returns the tuple (task, norms): norms is a new {F} of the shape of pcfs, complete when the call returns; the "
    "task is a StoppableTask_void that is finished or about to finish.\n"
    "Raises ValueError 'p must be a finite positive number (got ...)' for any other p.";

}  // namespace pairwise_docs

// The values of the placeholders above for PCFs of T.
template <class T>
DocText pairwise_doc_text() {
    // Anything that is not float gets the 64-bit names, so T has to be float or double.
    constexpr bool single = std::is_same_v<T, float>;
    const char* bits = single ? "32" : "64";
    // Used twice in the PCF class name, for times and values (Pcf_f32_f32), and once in the matrix
    // names (DistanceMatrix_f32). The tensor names take bits instead (Pcf32Tensor).
    const char* suffix = single ? "_f32" : "_f64";
    // Widening the largest float to double is exact, so float_repr receives the true limit for
    // both widths. Only float32 needs {p_conv}: 1e39 lies above its maximum of about 3.4e38, and
    // 1e-46 is below half its smallest positive value of about 1.4e-45.
    return {
        {"Pcf", std::string("Pcf") + suffix + suffix},
        {"Pcfs", std::string("Pcf") + bits + "Tensor"},
        {"D", std::string("DistanceMatrix") + suffix},
        {"S", std::string("SymmetricMatrix") + suffix},
        {"F", std::string("Float") + bits + "Tensor"},
        {"tmax", mw::float_repr(static_cast<double>(std::numeric_limits<T>::max()))},
        {"task", pairwise_docs::task},
        {"p_conv", single ? ", converted to float32 (where 1e39 becomes inf and 1e-46 becomes 0, both refused)" : ""},
        {"where", pairwise_docs::where}};
}

}  // namespace mw_py
