// Equality rows of the matrix and barcode tensor classes (they have no arithmetic).

#include "mlark/pcf/distance_matrix.hpp"
#include "mlark/pcf/symmetric_matrix.hpp"
#include "mlark/persistence/barcode.hpp"
#include "tensor_arith_impl.hpp"

// Each use is an explicit instantiation definition: it emits that bind_equality_rows
// specialisation into this object file, where binding code compiled elsewhere can link to it. The
// expansion ends in its own semicolon.
#define MW_TENSOR_EQUALITY_ROWS(T) \
    template void mw_py::bind_equality_rows<T, mw_py::TensorGroup::Object>(pybind11::class_<mw::Tensor<T>>&);

namespace {
using Symmetric32 = mw::SymmetricMatrix<float>;
using Symmetric64 = mw::SymmetricMatrix<double>;
using Distance32 = mw::DistanceMatrix<float>;
using Distance64 = mw::DistanceMatrix<double>;
using Barcode32 = mw::ph::Barcode<float>;
using Barcode64 = mw::ph::Barcode<double>;
}  // namespace

// The aliases name existing types, so the anonymous namespace does not give these instantiations
// internal linkage.
MW_TENSOR_EQUALITY_ROWS(Symmetric32)
MW_TENSOR_EQUALITY_ROWS(Symmetric64)
MW_TENSOR_EQUALITY_ROWS(Distance32)
MW_TENSOR_EQUALITY_ROWS(Distance64)
MW_TENSOR_EQUALITY_ROWS(Barcode32)
MW_TENSOR_EQUALITY_ROWS(Barcode64)
