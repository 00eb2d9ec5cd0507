#pragma once
// The exponent of Lp norms and distances. Only a finite positive p gives a norm:
// p = inf would give 1 for every pair, p <= 0 infinities or zeros, NaN nothing at
// all. The largest difference is what the L-infinity functions are for.

#include <string>

#include "mlark/pcf/int_arith.hpp"

namespace mw {

// The text Python gives a float (its repr): "inf", "nan", "0.0", "-1.0", "2.5",
// "1e-05", "1e+16".
std::string float_repr(double x);

// Throws std::invalid_argument "p must be a finite positive number (got <p>)".
void check_lp_exponent(double p);

// p given as a double (a Python float) for a norm or distance in V: checked as given,
// converted to V (integers: truncated toward zero) and checked again, since V may not
// hold it (0.5 truncates to 0, 1e39 is inf in float).
template <class V>
V lp_exponent_as(double p) {
    check_lp_exponent(p);
    const V converted = elem::from_double<V>(p);
    check_lp_exponent(static_cast<double>(converted));
    return converted;
}

}  // namespace mw
