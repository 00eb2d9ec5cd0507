// Conversion of NumPy arrays (and anything NumPy can turn into one) into new
// numeric tensors. The result never shares memory with the array.

#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <type_traits>
#include <vector>

#include "bindings.hpp"
#include "doc_text.hpp"
#include "mlark/tensor/tensor.hpp"
#include "mlark/tensor/walk.hpp"

namespace mw_py {

namespace py = pybind11;

namespace {

// One element at an address that need not be aligned (packed structured fields).
// A bool byte is read as a byte: NumPy can hold values other than 0 and 1 there,
// which are not valid bool objects.
template <class T>
T read_element(const unsigned char* at) {
    if constexpr (std::is_same_v<T, bool>) {
        return *at != 0;
    } else {
        T value;
        std::memcpy(&value, at, sizeof(T));
        return value;
    }
}

}  // namespace

// Copies the array's elements in its logical (row-major) order, following its own
// byte strides, which may be negative, zero or not a multiple of the item size.
template <class T>
mw::Tensor<T> ndarray_to_tensor(const py::array_t<T, py::array::forcecast>& array) {
    const auto ndim = static_cast<size_t>(array.ndim());
    std::vector<size_t> shape(ndim);
    std::vector<int64_t> strides(ndim);
    for (size_t k = 0; k < ndim; ++k) {
        shape[k] = static_cast<size_t>(array.shape(static_cast<py::ssize_t>(k)));
        strides[k] = static_cast<int64_t>(array.strides(static_cast<py::ssize_t>(k)));
    }
    const auto* base = reinterpret_cast<const unsigned char*>(array.data());

    mw::Tensor<T> result(shape, T{});
    const size_t n = result.numel();
    if (n == 0) return result;
    T* out = result.data();

    // A row-major array is one block: its bytes are the elements in order.
    bool row_major = true;
    int64_t expected = static_cast<int64_t>(sizeof(T));
    for (size_t k = ndim; k-- > 0;) {
        if (shape[k] != 1 && strides[k] != expected) {
            row_major = false;
            break;
        }
        expected *= static_cast<int64_t>(shape[k]);
    }
    if (row_major) {
        if constexpr (std::is_same_v<T, bool>) {
            for (size_t i = 0; i < n; ++i) out[i] = base[i] != 0;
        } else {
            std::memcpy(out, base, n * sizeof(T));
        }
        return result;
    }

    size_t position = 0;
    mw::detail::walk(result, [&](const std::vector<size_t>& idx) {
        int64_t byte_offset = 0;
        for (size_t k = 0; k < ndim; ++k) byte_offset += static_cast<int64_t>(idx[k]) * strides[k];
        // The result is new and row-major, so the walk's count is its storage position.
        out[position++] = read_element<T>(base + byte_offset);
    });
    return result;
}

constexpr const char* ndarray_to_tensor_doc =
    "A new {Self} holding a copy of the elements of a NumPy array, in the array's logical (row-major) order.\n\n"
    "array: a NumPy array of {dtype}, read as it is whatever its strides (read-only arrays included), or anything "
    "NumPy converts to one: arrays of other dtypes are cast by NumPy's rules{cast_note}, and lists and numbers "
    "become arrays (a number gives a tensor without axes).\n"
    "Returns a new contiguous {Self} of the array's shape; it never shares memory with the array.\n"
    "Raises TypeError when NumPy cannot convert the argument.";

template <class T>
void register_ndarray_to_tensor(py::module_& m, const std::string& name, const std::string& tensor_class) {
    DocText doc{{"Self", tensor_class},
                {"dtype", py::str(py::dtype::of<T>()).template cast<std::string>()},
                {"cast_note", std::is_same_v<T, bool> ? " (nonzero is True)" : ""}};
    m.def(name.c_str(), &ndarray_to_tensor<T>, py::arg("array"), py::pos_only(), doc(ndarray_to_tensor_doc));
}

void register_ndarray_conversions(py::module_& m) {
    register_ndarray_to_tensor<float>(m, "ndarray_to_tensor_32", "Float32Tensor");
    register_ndarray_to_tensor<double>(m, "ndarray_to_tensor_64", "Float64Tensor");
    register_ndarray_to_tensor<int32_t>(m, "ndarray_to_tensor_i32", "Int32Tensor");
    register_ndarray_to_tensor<int64_t>(m, "ndarray_to_tensor_i64", "Int64Tensor");
    register_ndarray_to_tensor<uint32_t>(m, "ndarray_to_tensor_u32", "Uint32Tensor");
    register_ndarray_to_tensor<uint64_t>(m, "ndarray_to_tensor_u64", "Uint64Tensor");
    register_ndarray_to_tensor<bool>(m, "ndarray_to_bool_tensor", "BoolTensor");
}

}  // namespace mw_py
