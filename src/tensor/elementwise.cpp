// The processor check of the AVX2 element loops.

#include "mlark/tensor/elementwise.hpp"

namespace mw::detail {

#if MW_ELEMENTWISE_AVX2
bool cpu_has_avx2() {
    static const bool available = __builtin_cpu_supports("avx2");
    return available;
}
#endif

}  // namespace mw::detail
