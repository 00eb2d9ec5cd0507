#pragma once

// Element-type casts: a new tensor of the source's shape (fresh, row-major,
// contiguous) with every element converted. The conversions are exactly
// twenty-eight: between the numeric types (none from or to bool, none between
// unsigned integers and floats), between PCFs of one kind (float with double,
// int32 with int64) and between the two point-cloud types.
//
// Integers convert modulo 2^width; integers and doubles become floats with one
// rounding to nearest (int64 goes to float directly, not through double); floats
// become integers by truncation toward zero, saturating outside the range and
// giving 0 for NaN. PCFs keep every breakpoint, with their values converted like
// numbers; a narrowing integer PCF cast refuses times it cannot hold. Point clouds
// get new storage.

#include <cstdint>
#include <stdexcept>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "mlark/pcf/int_arith.hpp"
#include "mlark/tensor/elementwise.hpp"
#include "mlark/tensor/tensor.hpp"

namespace mw {

template <class T, class V>
class Pcf;

namespace detail {

template <class To, class From>
struct CastPair {};

template <class... Pairs>
struct CastPairList {};

// The conversions that exist, as (result, source).
using CastPairs = CastPairList<
    CastPair<int64_t, int32_t>, CastPair<uint32_t, int32_t>, CastPair<uint64_t, int32_t>, CastPair<float, int32_t>,
    CastPair<double, int32_t>, CastPair<int32_t, uint32_t>, CastPair<int64_t, uint32_t>, CastPair<uint64_t, uint32_t>,
    CastPair<int32_t, int64_t>, CastPair<uint32_t, int64_t>, CastPair<uint64_t, int64_t>, CastPair<float, int64_t>,
    CastPair<double, int64_t>, CastPair<int32_t, uint64_t>, CastPair<uint32_t, uint64_t>, CastPair<int64_t, uint64_t>,
    CastPair<int32_t, float>, CastPair<int64_t, float>, CastPair<double, float>, CastPair<int32_t, double>,
    CastPair<int64_t, double>, CastPair<float, double>, CastPair<Pcf<double, double>, Pcf<float, float>>,
    CastPair<Pcf<float, float>, Pcf<double, double>>, CastPair<Pcf<int64_t, int64_t>, Pcf<int32_t, int32_t>>,
    CastPair<Pcf<int32_t, int32_t>, Pcf<int64_t, int64_t>>, CastPair<Tensor<double>, Tensor<float>>,
    CastPair<Tensor<float>, Tensor<double>>>;

template <class Pair, class List>
struct contains_pair;
template <class Pair, class... Pairs>
struct contains_pair<Pair, CastPairList<Pairs...>> : std::bool_constant<(std::is_same_v<Pair, Pairs> || ...)> {};

template <class To, class From>
inline constexpr bool is_cast_pair_v = contains_pair<CastPair<To, From>, CastPairs>::value;

}  // namespace detail

template <class To, class From>
requires detail::is_cast_pair_v<To, From> Tensor<To> cast(const Tensor<From>& source);

namespace detail {

template <class To, class From>
To convert_element(const From& x) {
    if constexpr (std::is_floating_point_v<From> && std::is_integral_v<To>) {
        return elem::from_double<To>(static_cast<double>(x));  // float to double is exact
    } else if constexpr (std::is_arithmetic_v<From>) {
        return static_cast<To>(x);
    } else if constexpr (is_tensor_v<From>) {
        return cast<typename To::value_type>(x);
    } else {
        return To(x);
    }
}

// A PCF's times must not decrease. Narrowed modulo 2^32 a time past the int32 range
// would wrap below the ones before it, so a PCF cast into a narrower integer time
// refuses every time that does not fit, naming the first such PCF in row-major order.
// The check reads the whole source before anything of the result exists.
template <class To, class From>
void check_pcf_times_fit(const Tensor<From>& source) {
    if constexpr (is_pcf_v<From>) {
        using FromTime = typename From::time_type;
        using ToTime = typename To::time_type;
        if constexpr (std::is_integral_v<ToTime> && sizeof(ToTime) < sizeof(FromTime)) {
            walk(source, [&source](const std::vector<size_t>& idx) {
                for (const auto& p : source(idx).points()) {
                    if (!std::in_range<ToTime>(p.t)) {
                        throw std::invalid_argument("Cannot cast the PCF at index " + index_to_string(idx) +
                                                    ": its time " + std::to_string(p.t) + " does not fit in a " +
                                                    std::to_string(8 * sizeof(ToTime)) + "-bit integer");
                    }
                }
            });
        }
    }
}

}  // namespace detail

template <class To, class From>
requires detail::is_cast_pair_v<To, From> Tensor<To> cast(const Tensor<From>& source) {
    detail::check_pcf_times_fit<To>(source);
    Tensor<To> result = detail::unfilled_tensor<To>(source.shape());
    detail::map_unary(result, source, [](const From& x) { return detail::convert_element<To>(x); });
    return result;
}

}  // namespace mw
