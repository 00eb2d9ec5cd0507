#pragma once

// Barcode summaries as piecewise constant functions of the filtration value:
// Betti curve, stable rank and accumulated persistence.
//
// A PCF lives on [0, inf), so event times below 0 (negative births, deaths,
// lifetimes or midpoints) are moved to 0: the result is the summary restricted
// to [0, inf), and its breakpoint times start at 0 and never decrease. A bar
// with a NaN endpoint, lifetime or midpoint, and a bar whose birth is after its
// (finite) death, is alive at no time and leaves no event: no summary counts it
// and a Betti curve never goes negative.

#include "mlark/pcf/pcf.hpp"
#include "mlark/persistence/barcode.hpp"

namespace mw::ph {

template <class T>
Pcf<T, T> barcode_to_betti_curve(const Barcode<T>& barcode);

template <class T>
Pcf<T, T> barcode_to_stable_rank(const Barcode<T>& barcode);

template <class T>
Pcf<T, T> barcode_to_accumulated_persistence(const Barcode<T>& barcode, T max_death);

extern template Pcf<float, float> barcode_to_betti_curve<float>(const Barcode<float>&);
extern template Pcf<double, double> barcode_to_betti_curve<double>(const Barcode<double>&);
extern template Pcf<float, float> barcode_to_stable_rank<float>(const Barcode<float>&);
extern template Pcf<double, double> barcode_to_stable_rank<double>(const Barcode<double>&);
extern template Pcf<float, float> barcode_to_accumulated_persistence<float>(const Barcode<float>&, float);
extern template Pcf<double, double> barcode_to_accumulated_persistence<double>(const Barcode<double>&, double);

}  // namespace mw::ph
