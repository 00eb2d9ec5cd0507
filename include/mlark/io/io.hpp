#pragma once

// Saving one tensor or one object as a record of the file format, and loading
// it back. The streams are plain standard streams; the record is written and
// read in blocks, so a buffered stream pays per block rather than per number.

#include <cstdint>
#include <istream>
#include <ostream>
#include <variant>

#include "mlark/io/format.hpp"

namespace mw {

// Every tensor type a record can hold, in type-code order of the binding layer.
using AnyTensor =
    std::variant<Tensor<float>, Tensor<double>, Tensor<int32_t>, Tensor<int64_t>, Tensor<uint32_t>, Tensor<uint64_t>,
                 Tensor<bool>, Tensor<Pcf<float, float>>, Tensor<Pcf<double, double>>, Tensor<Pcf<int32_t, int32_t>>,
                 Tensor<Pcf<int64_t, int64_t>>, Tensor<Tensor<float>>, Tensor<Tensor<double>>,
                 Tensor<ph::Barcode<float>>, Tensor<ph::Barcode<double>>, Tensor<SymmetricMatrix<float>>,
                 Tensor<SymmetricMatrix<double>>, Tensor<DistanceMatrix<float>>, Tensor<DistanceMatrix<double>>>;

// Every object type a record can hold.
using AnyObject = std::variant<Pcf<float, float>, Pcf<double, double>, Pcf<int32_t, int32_t>, Pcf<int64_t, int64_t>,
                               ph::Barcode<float>, ph::Barcode<double>, SymmetricMatrix<float>, SymmetricMatrix<double>,
                               DistanceMatrix<float>, DistanceMatrix<double>>;

// Header, content kind SingleTensor and the tensor body. Views are written in
// their logical row-major order with the row-major strides of their shape. A
// tensor with no axes (also as a point-cloud element) is refused before a byte
// is written unless it holds the default element, since its body holds no
// element and loading gives back the default one.
template <class T>
void save_tensor(const Tensor<T>& tensor, std::ostream& os);

// Header, content kind SingleObject, the object's type code and its payload.
template <class X>
void save_object(const X& object, std::ostream& os);

// Read exactly one record and return its value in new storage; every failure
// is a std::runtime_error and leaves nothing behind.
AnyTensor load_tensor(std::istream& is);
AnyObject load_object(std::istream& is);

namespace detail {
DataFormat tensor_data_format(const AnyTensor& tensor);
}

}  // namespace mw
