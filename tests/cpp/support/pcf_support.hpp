#pragma once

// PCFs written as lists of (time, value) pairs, for the C++ test programs.

#include <utility>
#include <vector>

#include "mlark/pcf/pcf.hpp"

namespace mw_test {

template <class T>
using P = std::vector<std::pair<T, T>>;

template <class T>
mw::Pcf<T, T> make(P<T> pts) {
    std::vector<mw::Point<T, T>> v;
    for (auto [t, x] : pts) v.push_back({t, x});
    return mw::Pcf<T, T>(std::move(v));
}

template <class T>
P<T> pts(const mw::Pcf<T, T>& f) {
    P<T> out;
    for (const auto& p : f.points()) out.emplace_back(p.t, p.v);
    return out;
}

}  // namespace mw_test
