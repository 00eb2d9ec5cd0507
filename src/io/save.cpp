// The writer's instances: every tensor type and every object type of a record.

#include "mlark/io/io.hpp"
#include "mlark/io/writer.hpp"

namespace mw {

namespace {
using Pcf32 = Pcf<float, float>;
using Pcf64 = Pcf<double, double>;
using Pcf32i = Pcf<int32_t, int32_t>;
using Pcf64i = Pcf<int64_t, int64_t>;
}  // namespace

// Explicit instantiation: emits save_tensor for T in this unit, so that other units can link to
// it. T must hold no bare comma, which the preprocessor would take as an argument separator; hence
// aliases such as Pcf32 for Pcf<float, float>.
#define MW_SAVE_TENSOR(T) template void save_tensor<T>(const Tensor<T>&, std::ostream&);
// For types that may also be saved alone, as a single object.
#define MW_SAVE_BOTH(T) MW_SAVE_TENSOR(T) template void save_object<T>(const T&, std::ostream&);

MW_SAVE_TENSOR(float)
MW_SAVE_TENSOR(double)
MW_SAVE_TENSOR(int32_t)
MW_SAVE_TENSOR(int64_t)
MW_SAVE_TENSOR(uint32_t)
MW_SAVE_TENSOR(uint64_t)
MW_SAVE_TENSOR(bool)
MW_SAVE_TENSOR(Tensor<float>)
MW_SAVE_TENSOR(Tensor<double>)
MW_SAVE_BOTH(Pcf32)
MW_SAVE_BOTH(Pcf64)
MW_SAVE_BOTH(Pcf32i)
MW_SAVE_BOTH(Pcf64i)
MW_SAVE_BOTH(ph::Barcode<float>)
MW_SAVE_BOTH(ph::Barcode<double>)
MW_SAVE_BOTH(SymmetricMatrix<float>)
MW_SAVE_BOTH(SymmetricMatrix<double>)
MW_SAVE_BOTH(DistanceMatrix<float>)
MW_SAVE_BOTH(DistanceMatrix<double>)

#undef MW_SAVE_BOTH
#undef MW_SAVE_TENSOR

}  // namespace mw
