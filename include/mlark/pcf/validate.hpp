#pragma once
// Checks of breakpoints that come from outside input (arrays, serial content).

#include <cstdio>
#include <stdexcept>
#include <string>
#include <vector>

#include "mlark/pcf/pcf.hpp"

namespace mw::detail {

// Times must not decrease (a NaN time is out of order) and the first time must be 0.
template <class T, class V>
void validate_breakpoints(const std::vector<Point<T, V>>& pts) {
    for (size_t i = 1; i < pts.size(); ++i) {
        if (!(pts[i].t >= pts[i - 1].t))
            throw std::invalid_argument("Breakpoints must be given in non-decreasing time order.");
    }
    if (!pts.empty() && !(pts[0].t == T(0))) {
        char buf[64];
        std::snprintf(buf, sizeof buf, "%f", static_cast<double>(pts[0].t));
        throw std::invalid_argument(std::string("The first breakpoint must have time t=0 (got t=") + buf + ").");
    }
}

}  // namespace mw::detail
