// Tensors of PCFs from serial content: one breakpoint table and an enumeration of row ranges.

#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include <cstdint>
#include <type_traits>
#include <utility>
#include <vector>

#include "bindings.hpp"
#include "doc_text.hpp"
#include "mlark/pcf/serial_content.hpp"

namespace mw {

// Wraps both NumPy arrays in strided views and hands them to the overload that takes such views.
// No element is copied here: forcecast may already have made a converted copy (a float64 array
// becomes float32 for T = float, a fractional row number is truncated), and otherwise the caller's
// own buffer is read.
template <class T>
Tensor<Pcf<T, T>> make_from_serial_content(pybind11::array_t<T, pybind11::array::forcecast> content,
                                           pybind11::array_t<int64_t, pybind11::array::forcecast> enumeration) {
    // Only the type of tag matters: it sets the element type of the view, and its value is never
    // used.
    auto ref = [](const auto& a, auto tag) {
        detail::StridedArrayRef<decltype(tag)> r;
        // Strides count bytes, not elements, so the base pointer is a char pointer. A float64
        // array of shape (n, 2) has strides 16 and 8; its slice [::2] keeps the data pointer and
        // has strides 32 and 8.
        r.data = reinterpret_cast<const char*>(a.data());
        // Every axis is copied whatever their number, so an array of the wrong rank still gets
        // this far and is judged by the callee.
        for (pybind11::ssize_t d = 0; d < a.ndim(); ++d) {
            r.shape.push_back(static_cast<size_t>(a.shape(d)));
            r.byte_strides.push_back(static_cast<int64_t>(a.strides(d)));
        }
        return r;
    };
    // The views borrow the buffers of content and enumeration. Both are by-value parameters and so
    // outlive this call.
    return make_from_serial_content<T>(ref(content, T{}), ref(enumeration, int64_t{}));
}

}  // namespace mw

namespace mw_py {

namespace {

// {dtype} and {Pcfs} must match the keys in register_serial_content. As an example of the
// half-open ranges, [[0, 2], [2, 5]] makes two PCFs, from rows 0 and 1 and from rows 2, 3 and 4.
constexpr const char* serial_content_doc =
    "A tensor of PCFs from serial content: one array holding the breakpoints of all the PCFs one after another, "
    "and an enumeration saying which rows make up each PCF.\n\n"
    "content: an array of rows (time, value), read from columns 0 and 1 and converted to {dtype}.\n"
    "enumeration: an array of at least two axes, converted to int64, whose last axis holds start at position 0 and "
    "stop at position 1: the PCF at index I of the result is made of the content rows start, start + 1, ..., stop "
    "- 1 of enumeration[I], with 0 <= start < stop <= len(content). The leading axes give the result's shape, so "
    "an enumeration of shape (k, 2) gives k PCFs. Ranges may overlap or repeat; rows that no range names are "
    "ignored.\n"
    "Returns a new {Pcfs}.\n"
    "Raises RuntimeError when content is not two-dimensional or has fewer than 2 columns, or the enumeration has "
    "fewer than 2 axes or fewer than 2 entries along its last one; ValueError for the first range, in row-major "
    "order, with start >= stop or out of range (the message names its index), or whose rows are not a PCF (first "
    "time 0, times not decreasing).";

// The caller must pair name with T, since nothing here checks that they agree.
template <class T>
void register_serial_content(pybind11::module_& m, const char* name) {
    // Any T other than float gets the 64-bit texts.
    const bool single = std::is_same_v<T, float>;
    DocText doc{{"dtype", single ? "float32" : "float64"}, {"Pcfs", single ? "Pcf32Tensor" : "Pcf64Tensor"}};
    m.def(
        name,
        [](pybind11::array_t<T, pybind11::array::forcecast> content,
           pybind11::array_t<int64_t, pybind11::array::forcecast> enumeration) {
            return mw::make_from_serial_content<T>(std::move(content), std::move(enumeration));
        },
        pybind11::arg("content"), pybind11::arg("enumeration"), pybind11::pos_only(), doc(serial_content_doc));
}

}  // namespace

// The function's name picks the width, not the dtype of the array passed: forcecast turns a
// float64 array into float32 for the _32 function.
void register_serial_content_bindings(pybind11::module_& m) {
    register_serial_content<float>(m, "make_from_serial_content_32");
    register_serial_content<double>(m, "make_from_serial_content_64");
}

}  // namespace mw_py
