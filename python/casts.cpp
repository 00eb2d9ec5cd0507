// The 28 cast functions of the tensor part: cast_<source>_<target>, each taking
// one tensor of the source class and returning a new tensor of the target class.

#include <pybind11/pybind11.h>

#include <cstdint>

#include "mlark/pcf/pcf.hpp"
#include "mlark/tensor/casts.hpp"
#include "doc_text.hpp"
#include "tensor_class.hpp"

namespace mw_py {

namespace {

// Exposes mw::cast to Python as one function per pair of element types. Each line of
// register_cast_functions instantiates def_cast, which binds a small lambda and puts the rule's
// wording into this shared docstring. The wording only describes: the conversion is chosen by the
// template arguments alone, so a changed rule needs both edited.
constexpr const char* cast_doc =
    "A new tensor with every element of source converted to the target's element type: {rule}.\n\n"
    "source: the tensor to convert (any view); it is not changed.\n"
    "Returns a new contiguous tensor of the source's shape with storage of its own.";

// The target comes first here but last in the Python name: def_cast<double, float> is
// cast_f32_f64. Swapped arguments would still compile and bind the opposite conversion.
template <class To, class From>
void def_cast(py::module_& m, const char* name, const char* rule) {
    DocText doc{{"rule", rule}};
    m.def(
        name, [](const mw::Tensor<From>& source) { return mw::cast<To>(source); }, py::arg("source"), py::pos_only(),
        doc(cast_doc));
}

}  // namespace

void register_cast_functions(py::module_& m) {
    using Pcf32 = mw::Pcf<float, float>;
    using Pcf64 = mw::Pcf<double, double>;
    using Pcf32i = mw::Pcf<int32_t, int32_t>;
    using Pcf64i = mw::Pcf<int64_t, int64_t>;
    // By this rule -2.7 becomes -2, and 3e9 cast to int32 becomes 2147483647.
    const char* truncated = "truncated toward zero (saturating outside the range; NaN gives 0)";
    def_cast<double, float>(m, "cast_f32_f64", "exact");
    def_cast<float, double>(m, "cast_f64_f32", "to the nearest float (beyond the float range: an infinity)");
    def_cast<int64_t, int32_t>(m, "cast_i32_i64", "sign-extended (exact)");
    // Large values wrap instead of saturating: 2**32 + 5 gives 5, and 2**31 gives -2**31.
    def_cast<int32_t, int64_t>(m, "cast_i64_i32", "the low 32 bits, read as two's complement");
    def_cast<uint64_t, uint32_t>(m, "cast_u32_u64", "zero-extended (exact)");
    def_cast<uint32_t, uint64_t>(m, "cast_u64_u32", "the low 32 bits (modulo 2**32)");
    def_cast<int32_t, double>(m, "cast_f64_i32", truncated);
    def_cast<int64_t, double>(m, "cast_f64_i64", truncated);
    def_cast<int32_t, float>(m, "cast_f32_i32", truncated);
    def_cast<int64_t, float>(m, "cast_f32_i64", truncated);
    // A float has 24 significant bits, so 16777217 becomes 16777216; a double has 53 and holds
    // every int32, which makes the next cast exact.
    def_cast<float, int32_t>(m, "cast_i32_f32", "to the nearest float");
    def_cast<double, int32_t>(m, "cast_i32_f64", "exact");
    def_cast<float, int64_t>(m, "cast_i64_f32", "to the nearest float");
    // Exactness ends above 2**53: 2**53 + 1 becomes 2**53.
    def_cast<double, int64_t>(m, "cast_i64_f64", "to the nearest double");
    def_cast<uint32_t, int32_t>(m, "cast_i32_u32", "the same 32 bits (modulo 2**32)");
    // Widening happens before the sign is dropped; going through uint32 would turn -1 into 2**32 -
    // 1 instead.
    def_cast<uint64_t, int32_t>(m, "cast_i32_u64", "sign-extended, then modulo 2**64 (-1 becomes 2**64 - 1)");
    def_cast<uint32_t, int64_t>(m, "cast_i64_u32", "the low 32 bits (modulo 2**32)");
    def_cast<uint64_t, int64_t>(m, "cast_i64_u64", "the same 64 bits (modulo 2**64)");
    def_cast<int32_t, uint32_t>(m, "cast_u32_i32", "the same 32 bits, read as two's complement");
    def_cast<int64_t, uint32_t>(m, "cast_u32_i64", "zero-extended (exact)");
    def_cast<int32_t, uint64_t>(m, "cast_u64_i32", "the low 32 bits, read as two's complement");
    def_cast<int64_t, uint64_t>(m, "cast_u64_i64", "the same 64 bits, read as two's complement");
    def_cast<Pcf64, Pcf32>(m, "cast_pcf32_pcf64", "every breakpoint's time and value exactly");
    def_cast<Pcf32, Pcf64>(m, "cast_pcf64_pcf32", "every breakpoint's time and value to the nearest float");
    def_cast<Pcf64i, Pcf32i>(m, "cast_pcf32i_pcf64i", "every breakpoint's time and value sign-extended");
    // Values may wrap but times may not, because wrapping could reorder breakpoints: times 2**31 -
    // 1 and 2**31 would become 2**31 - 1 and -2**31.
    def_cast<Pcf32i, Pcf64i>(m, "cast_pcf64i_pcf32i",
                             "every breakpoint's value to its low 32 bits and its time exactly; a time outside "
                             "the int32 range raises ValueError naming the PCF's index, and nothing is returned");
    // The element type is itself a tensor, so the source is a tensor of tensors. Copying such an
    // element would share its storage, whereas a changed number type needs a new array for each
    // cloud.
    def_cast<mw::Tensor<double>, mw::Tensor<float>>(m, "cast_pcloud32_pcloud64",
                                                    "every point cloud exactly, into storage of its own");
    def_cast<mw::Tensor<float>, mw::Tensor<double>>(m, "cast_pcloud64_pcloud32",
                                                    "every point cloud to the nearest floats, into storage of its own");
}

}  // namespace mw_py
