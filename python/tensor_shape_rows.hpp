/*
 * Attaches the shape methods to one pybind11 tensor class and keeps their Python help texts. Each
 * binding is a thin lambda that converts the Python arguments and forwards to a Tensor member or
 * to a free function of the library, so the checks and the element work happen there. Methods of
 * one tensor are bound as instance methods, while joining and cutting are static and take their
 * tensors as arguments. Signed parameters mark the places where a negative value has a meaning;
 * the other axes and counts are unsigned.
 */
#pragma once

// The shape methods of every tensor class, bound once for all element types:
// reshape, transpose, swapaxes, squeeze, expand_dims and the static concatenate,
// stack, split_sections, split_indices and array_split. Their failures are the
// library's std::invalid_argument, which Python sees as ValueError; negative
// values for unsigned parameters match no signature (TypeError).

#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <cstddef>
#include <cstdint>
#include <vector>

#include "mlark/tensor/shape_ops.hpp"

namespace mw_py {

namespace py = pybind11;

namespace shape_docs {

// With 12 elements, [3, -1] becomes (3, 4), while [5, -1] fails because 5 does not divide 12.
// Whether writes to the result reach the original depends on this tensor being contiguous.
inline constexpr const char* reshape =
    "Return the elements, read in row-major order, under a new shape.\n\n"
    "shape: the new extents; one entry may be -1 and is inferred from the element count.\n"
    "Returns a contiguous tensor: a view sharing this tensor's storage when this tensor is contiguous,\n"
    "otherwise built over a new copy of its elements.\n"
    "Raises ValueError for an entry below -1, a second -1, an extent that cannot be inferred,\n"
    "or extents whose product differs from the element count.";

// Shape (2, 3, 4) with axes [2, 0, 1] becomes (4, 2, 3), and with the empty list (4, 3, 2). As the
// view is never marked contiguous, a reshape after it works on a copy and no longer shares
// storage.
inline constexpr const char* transpose =
    "Return a view with the axes permuted.\n\n"
    "axes: axis i of the result is axis axes[i] of this tensor; the empty list reverses the axes.\n"
    "Returns a view sharing this tensor's storage (never marked contiguous).\n"
    "Raises ValueError when axes is not empty and is not a permutation of 0 .. ndim-1.";

// Shape (2, 3, 4) with axes 0 and 2 becomes (4, 3, 2). Equal axes also lose the contiguous mark,
// so a later reshape copies.
inline constexpr const char* swapaxes =
    "Return a view with two axes exchanged.\n\n"
    "axis1, axis2: the axes to exchange (equal axes give the same order).\n"
    "Returns a view sharing this tensor's storage (never marked contiguous).\n"
    "Raises ValueError when either axis is not below the number of axes.";

// Shape (1, 3, 1) becomes (3); the one-axis form below, given axis 0, leaves (3, 1).
inline constexpr const char* squeeze_all =
    "Return a view without the axes of extent 1.\n\n"
    "Returns a view sharing this tensor's storage; it is contiguous when this tensor is.";

inline constexpr const char* squeeze_axis =
    "Return a view without one axis of extent 1.\n\n"
    "axis: the axis to drop; its extent must be 1.\n"
    "Returns a view sharing this tensor's storage; it is contiguous when this tensor is.\n"
    "Raises ValueError when the axis is out of range or its extent is not 1.";

// For shape (3, 4) the valid axes run from -3 to 2, counted in the three-axis result: 0 and -3
// give (1, 3, 4), 2 and -1 give (3, 4, 1).
inline constexpr const char* expand_dims =
    "Return a view with a new axis of extent 1.\n\n"
    "axis: the position of the new axis in the result, 0 to ndim; a negative axis counts from the end\n"
    "(-1 appends an axis).\n"
    "Returns a view sharing this tensor's storage; it is contiguous when this tensor is.\n"
    "Raises ValueError when the axis is out of range.";

// Shapes (2, 3) and (4, 3) join along axis 0 to (6, 3); along axis 1 they are refused, because 2
// and 4 differ off that axis.
inline constexpr const char* concatenate =
    "Join tensors along an existing axis into a new tensor.\n\n"
    "tensors: a non-empty list of tensors of this class with the same number of axes and equal extents\n"
    "off the joining axis.\n"
    "axis: the joining axis.\n"
    "Returns a new contiguous tensor with storage of its own.\n"
    "Raises ValueError for an empty list, an axis out of range, differing ranks or extents, or a result too\n"
    "large.";

// Three tensors of shape (4, 5) give (3, 4, 5) with axis 0 and (4, 5, 3) with axis -1.
inline constexpr const char* stack =
    "Join tensors of one shape along a new axis into a new tensor.\n\n"
    "tensors: a non-empty list of tensors of this class, all of the same shape.\n"
    "axis: the position of the new axis in the result, 0 to ndim; a negative axis counts from the end.\n"
    "Returns a new contiguous tensor with storage of its own; position j of the new axis holds tensors[j].\n"
    "Raises ValueError for an empty list, an axis out of range, differing shapes, or a result too large.";

// An extent of 12 in 3 sections gives pieces of 4; 5 sections raise, where array_split would
// accept them.
inline constexpr const char* split_sections =
    "Cut a tensor along an axis into equal consecutive pieces.\n\n"
    "tensor: the tensor to cut.\n"
    "n_sections: the number of pieces; it must be positive and divide the extent along the axis.\n"
    "axis: the axis to cut.\n"
    "Returns a list of n_sections views sharing the tensor's storage.\n"
    "Raises ValueError for an axis out of range, no sections, an extent not divisible by n_sections, or more\n"
    "sections than a list can hold.";

// On an extent of 8, [2, 5] gives pieces of 2, 3 and 3 positions. [3, 20] gives 3, 5 and 0, since
// 20 counts as 8, and with [5, 2] the second piece is empty.
inline constexpr const char* split_indices =
    "Cut a tensor along an axis at the given positions.\n\n"
    "tensor: the tensor to cut.\n"
    "indices: the cut positions in the order given; positions beyond the extent count as the extent, and a\n"
    "position below the one before it gives an empty piece.\n"
    "axis: the axis to cut.\n"
    "Returns a list of len(indices) + 1 views sharing the tensor's storage.\n"
    "Raises ValueError for an axis out of range.";

// An extent of 10 in 4 sections gives 3, 3, 2, 2. An extent of 2 in 3 sections gives 1, 1, 0, so
// pieces can be empty.
inline constexpr const char* array_split =
    "Cut a tensor along an axis into nearly equal consecutive pieces.\n\n"
    "tensor: the tensor to cut.\n"
    "n_sections: the number of pieces, positive; with D the extent, each piece has D // n_sections\n"
    "positions and the first D % n_sections pieces one more.\n"
    "axis: the axis to cut.\n"
    "Returns a list of n_sections views sharing the tensor's storage.\n"
    "Raises ValueError for an axis out of range, no sections, or more sections than a list can hold.";

}  // namespace shape_docs

// List is the tensor classes' list parameter (ListOf of tensor_class.hpp, which
// takes only lists and tuples); it comes in as an argument because that header
// includes this one.
template <template <class> class List, class T>
void register_shape_rows(py::class_<mw::Tensor<T>>& cls) {
    using Tensor = mw::Tensor<T>;
    using Tensors = List<Tensor>;
    namespace doc = shape_docs;

    // The entries are signed so that -1 can reach the library, which infers that extent.
    cls.def(
        "reshape", [](const Tensor& t, const List<int64_t>& shape) { return t.reshape(shape); }, py::arg("shape"),
        py::pos_only(), doc::reshape);
    // pybind11 converts the default to a Python object while binding, so List<size_t> must be
    // castable to Python at this point.
    cls.def(
        "transpose", [](const Tensor& t, const List<size_t>& axes) { return t.transpose(axes); },
        py::arg("axes") = List<size_t>{}, doc::transpose);
    cls.def(
        "swapaxes", [](const Tensor& t, size_t axis1, size_t axis2) { return t.swapaxes(axis1, axis2); },
        py::arg("axis1"), py::arg("axis2"), doc::swapaxes);
    // The two squeeze rows are overloads of one Python name, told apart by whether an axis is
    // passed.
    cls.def(
        "squeeze", [](const Tensor& t) { return t.squeeze(); }, doc::squeeze_all);
    cls.def(
        "squeeze", [](const Tensor& t, size_t axis) { return t.squeeze(axis); }, py::arg("axis"), doc::squeeze_axis);
    cls.def(
        "expand_dims", [](const Tensor& t, int64_t axis) { return t.expand_dims(axis); }, py::arg("axis"),
        doc::expand_dims);

    // T is given explicitly, so it need not be deduced from the List argument.
    cls.def_static(
        "concatenate", [](const Tensors& tensors, size_t axis) { return mw::concatenate<T>(tensors, axis); },
        py::arg("tensors"), py::arg("axis") = size_t{0}, doc::concatenate);
    cls.def_static(
        "stack", [](const Tensors& tensors, int64_t axis) { return mw::stack<T>(tensors, axis); }, py::arg("tensors"),
        py::arg("axis") = int64_t{0}, doc::stack);
    cls.def_static(
        "split_sections",
        [](const Tensor& tensor, size_t n_sections, size_t axis) { return mw::split(tensor, n_sections, axis); },
        py::arg("tensor"), py::arg("n_sections"), py::arg("axis") = size_t{0}, doc::split_sections);
    cls.def_static(
        "split_indices",
        [](const Tensor& tensor, const List<size_t>& indices, size_t axis) {
            // mw::split takes either a count or a vector of positions; the cast presents the list
            // as a plain vector, which selects the overload for positions.
            return mw::split(tensor, static_cast<const std::vector<size_t>&>(indices), axis);
        },
        py::arg("tensor"), py::arg("indices"), py::arg("axis") = size_t{0}, doc::split_indices);
    cls.def_static(
        "array_split",
        [](const Tensor& tensor, size_t n_sections, size_t axis) { return mw::array_split(tensor, n_sections, axis); },
        py::arg("tensor"), py::arg("n_sections"), py::arg("axis") = size_t{0}, doc::array_split);
}

}  // namespace mw_py
