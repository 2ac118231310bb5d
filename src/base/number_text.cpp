// src/base/number_text.cpp
#include "base/number_text.h"

#include <cmath>
#include <cstdio>
#include <cstdlib>

namespace orvid::base {

// Shortest text with at most 15 significant digits, "." as separator.
std::string float_to_text(double x) {
    if (std::isnan(x)) return "NAN";
    if (std::isinf(x)) return x > 0 ? "INF" : "-INF";
    if (x == 0) return "0";
    char buf[64];
    double ax = std::fabs(x);
    // Rounds before the exponent is read, because rounding can carry: 9.999999999999999 prints as
    // 1.00000000000000E+01, so exp10 is 1 and not 0.
    std::snprintf(buf, sizeof buf, "%.14E", x);  // 15 significant digits, rounded once
    std::string sci = buf;
    size_t e = sci.find('E');
    int exp10 = std::atoi(sci.c_str() + e + 1);
    std::string mant = sci.substr(0, e);
    if (ax >= 1e-5 && exp10 < 15) {
        // Decimals that complete 15 significant digits: 1234.5 has exp10 3, so 11 decimals give
        // "1234.50000000000", stripped to "1234.5".
        int prec = 14 - exp10;
        if (prec < 0) prec = 0;
        std::snprintf(buf, sizeof buf, "%.*f", prec, x);
        std::string s = buf;
        // Without a point the trailing zeros belong to the integer and must stay, as in
        // 100000000000000.
        if (s.find('.') != std::string::npos) {
            while (s.back() == '0') s.pop_back();
            if (s.back() == '.') s.pop_back();
        }
        return s;
    }
    if (mant.find('.') != std::string::npos) {
        while (mant.back() == '0') mant.pop_back();
        if (mant.back() == '.') mant.pop_back();
    }
    return mant + "E" + std::to_string(exp10);
}

}  // namespace orvid::base
