#pragma once

// NumPy's array protocol for the numeric tensor classes. NumPy reads a tensor
// through the buffer protocol first; a view whose elements are not contiguous
// refuses a buffer, and without this method NumPy would then wrap the tensor
// object itself in a 0-d object array. Here a contiguous tensor is seen in
// place and any other view is copied, as NumPy 2's `copy` argument allows.

#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include <cstdint>
#include <vector>

#include "mlark/tensor/tensor.hpp"

namespace mw_py {

namespace py = pybind11;

// __array__(dtype=None, copy=None): copy=None copies only where it must (a view
// that is not contiguous, another dtype), copy=True always, copy=False never (it
// raises ValueError where a copy is needed).
template <class T>
py::array tensor_array(const mw::Tensor<T>& t, const py::object& dtype, const py::object& copy) {
    // The Python object that holds t (found, not made): the view keeps it alive.
    const py::object self = py::cast(&t, py::return_value_policy::reference);
    const py::dtype natural = py::dtype::of<T>();
    const py::dtype wanted = dtype.is_none() ? natural : py::dtype::from_args(dtype);
    const bool same_type = wanted.equal(natural);
    const bool copy_given = !copy.is_none();
    const bool must_copy = !t.is_contiguous() || !same_type;
    if (copy_given && !py::bool_(copy) && must_copy) {
        throw py::value_error("Unable to avoid copy while creating an array as requested.");
    }
    // The tensor's own elements, by their own strides: NumPy handles any layout,
    // so this view is exact whatever the tensor is.
    std::vector<py::ssize_t> shape;
    std::vector<py::ssize_t> strides;
    for (size_t k = 0; k < t.ndim(); ++k) {
        shape.push_back(static_cast<py::ssize_t>(t.shape()[k]));
        // A flat tensor's single axis always has step 1, whatever its record says.
        const int64_t step = t.view_type() == mw::ViewType::Flat ? 1 : t.strides()[k];
        strides.push_back(static_cast<py::ssize_t>(step * static_cast<int64_t>(sizeof(T))));
    }
    py::array view(natural, std::move(shape), std::move(strides), t.data(), self);
    if (!same_type) return view.attr("astype")(wanted);
    if (must_copy || (copy_given && py::bool_(copy))) return view.attr("copy")();
    return view;
}

}  // namespace mw_py
