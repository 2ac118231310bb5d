// src/base/rational.h
#pragma once
#include <cstdint>
#include <string>
#include <string_view>

namespace orvid::base {

// A frame rate or a ratio. Fractions are kept as written (not reduced); den may
// be 0 or negative. -1/-1 is the invalid value; num <= 0 or den <= 0 is undefined.
struct TRational {
    int32_t num = 0;
    int32_t den = 0;
    friend bool operator==(const TRational&, const TRational&) = default;
};

constexpr TRational kInvalidRational{-1, -1};

// Fractions ("30000/1001", "0/0"), aspect ratios ("16:9") with decimal parts
// scaled to integers ("29.97/1" is 2997/100), and decimal numbers ("29.97",
// "29,97") approximated by the closest fraction. Empty or unreadable text, -1,
// and numbers beyond the 61-bit range of the approximation give kInvalidRational.
TRational parse_rational(std::string_view text);
// "" for the invalid value (both parts negative), "25" when den is 1, else "num/den".
std::string rational_to_text(TRational r);
// num / den; for den 0: +inf, -inf or 0 by the sign of num.
double rational_to_float(TRational r);
bool rational_is_undefined(TRational r);
// Greatest common divisor of two non-negative numbers (binary method).
int64_t rational_gcd(int64_t a, int64_t b);
// The closest fraction to num/den with both parts not above max (continued
// fractions); true when it is exact. max must be positive and fit 32 bits.
bool rational_reduce(int64_t num, int64_t den, int64_t max, TRational& result);
// The closest fraction to x with parts not above max; kInvalidRational when x is
// not finite or its magnitude reaches 2^61.
TRational rational_from_float(double x, int32_t max);

}  // namespace orvid::base
