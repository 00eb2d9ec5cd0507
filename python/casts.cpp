// The 28 cast functions of the tensor part: cast_<source>_<target>, each taking
// one tensor of the source class and returning a new tensor of the target class.

#include <pybind11/pybind11.h>

#include <cstdint>

#include "mlark/pcf/pcf.hpp"
#include "mlark/tensor/casts.hpp"
#include "tensor_class.hpp"

namespace mw_py {

namespace {

constexpr const char* cast_doc =
    "Returns a new tensor of the source's shape (fresh, contiguous storage) with every element converted to "
    "the target element type; the source is unchanged. Integers convert modulo 2^width (sign- or "
    "zero-extended when widening), integers and doubles round to the nearest float, floats truncate toward "
    "zero into integers (saturating outside the range, NaN gives 0), PCFs keep every breakpoint and point "
    "clouds are converted into new storage. Argument: the tensor to convert.";

template <class To, class From>
void def_cast(py::module_& m, const char* name) {
    m.def(name, [](const mw::Tensor<From>& source) { return mw::cast<To>(source); }, cast_doc);
}

}  // namespace

void register_cast_functions(py::module_& m) {
    using Pcf32 = mw::Pcf<float, float>;
    using Pcf64 = mw::Pcf<double, double>;
    using Pcf32i = mw::Pcf<int32_t, int32_t>;
    using Pcf64i = mw::Pcf<int64_t, int64_t>;
    def_cast<double, float>(m, "cast_f32_f64");
    def_cast<float, double>(m, "cast_f64_f32");
    def_cast<int64_t, int32_t>(m, "cast_i32_i64");
    def_cast<int32_t, int64_t>(m, "cast_i64_i32");
    def_cast<uint64_t, uint32_t>(m, "cast_u32_u64");
    def_cast<uint32_t, uint64_t>(m, "cast_u64_u32");
    def_cast<int32_t, double>(m, "cast_f64_i32");
    def_cast<int64_t, double>(m, "cast_f64_i64");
    def_cast<int32_t, float>(m, "cast_f32_i32");
    def_cast<int64_t, float>(m, "cast_f32_i64");
    def_cast<float, int32_t>(m, "cast_i32_f32");
    def_cast<double, int32_t>(m, "cast_i32_f64");
    def_cast<float, int64_t>(m, "cast_i64_f32");
    def_cast<double, int64_t>(m, "cast_i64_f64");
    def_cast<uint32_t, int32_t>(m, "cast_i32_u32");
    def_cast<uint64_t, int32_t>(m, "cast_i32_u64");
    def_cast<uint32_t, int64_t>(m, "cast_i64_u32");
    def_cast<uint64_t, int64_t>(m, "cast_i64_u64");
    def_cast<int32_t, uint32_t>(m, "cast_u32_i32");
    def_cast<int64_t, uint32_t>(m, "cast_u32_i64");
    def_cast<int32_t, uint64_t>(m, "cast_u64_i32");
    def_cast<int64_t, uint64_t>(m, "cast_u64_i64");
    def_cast<Pcf64, Pcf32>(m, "cast_pcf32_pcf64");
    def_cast<Pcf32, Pcf64>(m, "cast_pcf64_pcf32");
    def_cast<Pcf64i, Pcf32i>(m, "cast_pcf32i_pcf64i");
    def_cast<Pcf32i, Pcf64i>(m, "cast_pcf64i_pcf32i");
    def_cast<mw::Tensor<double>, mw::Tensor<float>>(m, "cast_pcloud32_pcloud64");
    def_cast<mw::Tensor<float>, mw::Tensor<double>>(m, "cast_pcloud64_pcloud32");
}

}  // namespace mw_py
