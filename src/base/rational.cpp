/*
 * Converts text and floating-point numbers to 32-bit fractions and back. A plain decimal number
 * goes from parse_rational to rational_from_float, which scales it to a 64-bit fraction and lets
 * rational_reduce find the closest small one. Text with a separator is kept as written and skips
 * the reduction. The functions share no state.
 */
#include "base/rational.h"

#include <charconv>
#include <cmath>
#include <limits>

#include "base/exception.h"
#include "base/format.h"

namespace orvid::base {
namespace {

// Drops spaces and control characters. The unsigned cast keeps UTF-8 bytes above 127 from counting
// as negative and being trimmed.
void trim(std::string_view& s) {
    while (!s.empty() && static_cast<unsigned char>(s.front()) <= ' ') s.remove_prefix(1);
    while (!s.empty() && static_cast<unsigned char>(s.back()) <= ' ') s.remove_suffix(1);
}

// An optional sign and decimal digits, within 32 bits.
bool read_int32(std::string_view s, int32_t& v) {
    // from_chars accepts a minus sign but no plus, so one plus is removed first.
    if (!s.empty() && s[0] == '+') s.remove_prefix(1);
    if (s.empty() || s[0] == '+') return false;
    auto r = std::from_chars(s.data(), s.data() + s.size(), v, 10);
    // The end pointer must reach the end of the text, or "12a" would be read as 12.
    return r.ec == std::errc() && r.ptr == s.data() + s.size();
}

// Binary method: the common factors of two are set aside in z and put back at the end. For 12 and
// 18, z is 1 and the odd parts are 3 and 9; 9 - 3 = 6 shifts down to 3, both are equal, and 3 << 1
// gives 6.
uint64_t gcd_u64(uint64_t a, uint64_t b) {
    // Zero must leave here, because __builtin_ctzll is undefined for 0.
    if (a == 0) return b;
    if (b == 0) return a;
    int z = std::min(__builtin_ctzll(a), __builtin_ctzll(b));
    a >>= __builtin_ctzll(a);
    b >>= __builtin_ctzll(b);
    // Both values are odd here, so their difference is even and, while they differ, not zero; each
    // round therefore shrinks the larger one.
    while (a != b) {
        if (a > b) {
            a -= b;
            a >>= __builtin_ctzll(a);
        } else {
            b -= a;
            b >>= __builtin_ctzll(b);
        }
    }
    return a << z;
}

// Digits after the first "." of s, with that point removed.
size_t drop_point(std::string& s) {
    auto p = s.find('.');
    if (p == std::string::npos) return 0;
    size_t d = s.size() - p - 1;
    s.erase(p, 1);
    return d;
}

}  // namespace

int64_t rational_gcd(int64_t a, int64_t b) {
    return static_cast<int64_t>(gcd_u64(static_cast<uint64_t>(a), static_cast<uint64_t>(b)));
}

bool rational_reduce(int64_t num_in, int64_t den_in, int64_t max, TRational& result) {
    using i128 = __int128;
    const bool sign = (num_in < 0) != (den_in < 0);
    // Magnitudes as unsigned: |INT64_MIN| has no signed form.
    uint64_t num = num_in < 0 ? 0 - static_cast<uint64_t>(num_in) : static_cast<uint64_t>(num_in);
    uint64_t den = den_in < 0 ? 0 - static_cast<uint64_t>(den_in) : static_cast<uint64_t>(den_in);
    const uint64_t g = gcd_u64(num, den);
    // The divisor is 0 only for 0/0, which then passes through as 0/0.
    if (g != 0) {
        num /= g;
        den /= g;
    }
    // Convergents, computed wide so that no product can overflow.
    i128 a0n = 0, a0d = 1, a1n = 1, a1d = 0;
    const i128 m = max;
    // A reduced fraction that already fits is the answer; setting den to 0 skips the loop and
    // reports it as exact.
    if (static_cast<i128>(num) <= m && static_cast<i128>(den) <= m) {
        a1n = num;
        a1d = den;
        den = 0;
    }
    // Each round takes the next quotient x and builds the next convergent. For 314159/100000 with
    // max 1000 the steps are 3/1, 22/7, 333/106 and 355/113; the next numerator, 9208, is over the
    // limit.
    while (den != 0) {
        i128 x = num / den;
        const uint64_t next = num - den * static_cast<uint64_t>(x);
        const i128 a2n = x * a1n + a0n;
        const i128 a2d = x * a1d + a0d;
        if (a2n > m || a2d > m) {
            // Shrinks x to the largest quotient that keeps both parts within max. In the example
            // above x drops from 25 to 1.
            if (a1n != 0) x = (m - a0n) / a1n;
            if (a1d != 0) x = std::min(x, (m - a0d) / a1d);
            // The shortened step is taken only when it lies closer than the last convergent. In
            // the example 33 * 332 is not above 854 * 113, so 355/113 stays.
            if (static_cast<i128>(den) * (2 * x * a1d + a0d) > static_cast<i128>(num) * a1d) {
                a1n = x * a1n + a0n;
                a1d = x * a1d + a0d;
            }
            break;
        }
        a0n = a1n;
        a0d = a1d;
        a1n = a2n;
        a1d = a2d;
        num = den;
        den = next;
    }
    const int64_t rn = static_cast<int64_t>(a1n), rd = static_cast<int64_t>(a1d);
    if (rational_gcd(rn, rd) > 1) {
        TRational bad{static_cast<int32_t>(rn), static_cast<int32_t>(rd)};
        throw EAssertionFailed(format("GCD redux failed: %s (%.4f) is not <= 1",
                                      {rational_to_text(bad), rational_to_float(bad)}, invariant_format_settings()));
    }
    result.num = static_cast<int32_t>(sign ? -rn : rn);
    result.den = static_cast<int32_t>(rd);
    // The remainder reaches 0 only when the expansion ended before the limit stopped it.
    return den == 0;
}

TRational rational_from_float(double x, int32_t max) {
    // 2^61 and beyond cannot be scaled to the 64-bit numerator the reduction takes.
    if (!std::isfinite(x) || std::fabs(x) >= 2305843009213693952.0) return kInvalidRational;
    // The small addend keeps log2 away from 0, where it would be minus infinity.
    int e = static_cast<int>(std::log2(std::fabs(x) + 1e-20));
    if (e < 0) e = 0;
    // Uses as many bits as fit: 29.97 gives e = 4 and a scale of 2^57, so the numerator stays
    // below 2^62.
    const int64_t scale = int64_t{1} << (61 - e);
    const int64_t n = static_cast<int64_t>(x * static_cast<double>(scale) + 0.5);
    TRational r;
    rational_reduce(n, scale, max, r);
    return r;
}

TRational parse_rational(std::string_view text) {
    if (text.empty()) return kInvalidRational;
    std::string s(text);
    for (char& c : s)
        if (c == ',') c = '.';
    if (auto colon = s.find(':'); colon != std::string::npos) s[colon] = '/';
    auto slash = s.find('/');
    if (slash == std::string::npos) {
        std::string_view body = s;
        trim(body);
        double x = 0;
        if (!parse_invariant_double(body, x) || x == -1) return kInvalidRational;
        return rational_from_float(x, std::numeric_limits<int32_t>::max());
    }
    std::string_view lv = std::string_view(s).substr(0, slash), rv = std::string_view(s).substr(slash + 1);
    trim(lv);
    trim(rv);
    std::string left(lv), right(rv);
    // Each side later gets as many zeros as the other side had decimals: "29.97/1.5" becomes 2997
    // and 15, then 29970/1500.
    const size_t d1 = drop_point(left), d2 = drop_point(right);
    // Both sides scaled by the same power of ten; too many digits overflow and
    // fall back to the defaults below.
    if (d2 > 0 && d2 < 64) left.append(d2, '0');
    if (d1 > 0 && d1 < 64) right.append(d1, '0');
    // A side that cannot be read keeps its default, so "x/5" gives 0/5 and "5/x" gives 5/1.
    TRational r{0, 1};
    int32_t v;
    if (d2 < 64 && read_int32(left, v)) r.num = v;
    if (d1 < 64 && read_int32(right, v)) r.den = v;
    return r;
}

std::string rational_to_text(TRational r) {
    if (r.num < 0 && r.den < 0) return std::string();
    if (r.den == 1) return std::to_string(r.num);
    return std::to_string(r.num) + "/" + std::to_string(r.den);
}

double rational_to_float(TRational r) {
    if (r.den == 0) {
        if (r.num > 0) return std::numeric_limits<double>::infinity();
        if (r.num < 0) return -std::numeric_limits<double>::infinity();
        return 0;
    }
    return static_cast<double>(r.num) / r.den;
}

bool rational_is_undefined(TRational r) { return r.num <= 0 || r.den <= 0; }

}  // namespace orvid::base
