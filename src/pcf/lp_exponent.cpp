/*
 * Refuses an Lp exponent that is not finite and positive, and writes doubles in the layout of
 * Python's repr for the error message.
 */
#include "mlark/pcf/lp_exponent.hpp"

#include <charconv>
#include <cmath>
#include <cstdlib>
#include <stdexcept>
#include <string>
#include <system_error>

namespace mw {

std::string float_repr(double x) {
    if (std::isnan(x)) return "nan";
    if (std::isinf(x)) return x < 0 ? "-inf" : "inf";
    // The shortest digits that read back as x, then Python's layout: positional
    // notation for decimal exponents from -4 up to 15, scientific otherwise.
    char buf[64];
    // Without a precision, to_chars gives the shortest form that reads back exactly. It writes no
    // terminating zero, so res.ptr marks the end.
    const auto res = std::to_chars(buf, buf + sizeof(buf), x, std::chars_format::scientific);
    const std::string sci(buf, res.ptr);
    const size_t e_pos = sci.find('e');
    std::string digits;
    bool negative = false;
    for (size_t i = 0; i < e_pos; ++i) {
        if (sci[i] == '-') negative = true;
        else if (sci[i] != '.') digits += sci[i];
    }
    const int exponent = std::atoi(sci.c_str() + e_pos + 1);
    // 1234.5 arrives as "1.2345e+03": digits "12345", exponent 3, so point is 4 and the result
    // "1234.5".
    const int point = exponent + 1;  // digits before the decimal point
    const int n = static_cast<int>(digits.size());
    std::string out = negative ? "-" : "";
    // 0.0001 has point -3 and stays positional; 0.00001 has point -4 and becomes "1e-05". At the
    // upper end, 1e16 has point 17 and becomes "1e+16".
    if (point <= -4 || point > 16) {
        out += digits[0];
        if (n > 1) {
            out += '.';
            out.append(digits, 1);
        }
        const int e = point - 1;
        out += e < 0 ? "e-" : "e+";
        const std::string mag = std::to_string(std::abs(e));
        if (mag.size() < 2) out += '0';
        out += mag;
    } else if (point <= 0) {
        out += "0.";
        out.append(static_cast<size_t>(-point), '0');
        out += digits;
    } else if (point >= n) {
        out += digits;
        // 100 has the single digit "1" and point 3, so two zeros follow: "100.0".
        out.append(static_cast<size_t>(point - n), '0');
        out += ".0";
    } else {
        out.append(digits, 0, static_cast<size_t>(point));
        out += '.';
        out.append(digits, static_cast<size_t>(point));
    }
    return out;
}

void check_lp_exponent(double p) {
    // isfinite also turns away NaN; zero fails the second test.
    if (std::isfinite(p) && p > 0) return;
    throw std::invalid_argument("p must be a finite positive number (got " + float_repr(p) + ")");
}

}  // namespace mw
