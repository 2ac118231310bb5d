/*
 * Turns typed arguments into readable text and stores them in a binary stream. A stored argument
 * is one kind byte followed by a payload whose form depends on the kind: variable-length integer,
 * single byte, two or eight bytes with the low byte first, or a string. varrec_write and
 * varrec_read must therefore change together, case by case, or every value after a mismatch is
 * read from the wrong place. The numeric cases are the values of VarKind.
 */
#include "base/var_rec_stream.h"

#include <cinttypes>
#include <cmath>
#include <cstdio>
#include <cstring>

#include "base/stream_helper.h"
#include "base/utf16.h"

namespace orvid::base {
namespace {

// Pads a 64-bit value to 32 digits, so the first 16 are always zeros.
std::string hex32(uint64_t v) {
    char buf[40];
    std::snprintf(buf, sizeof buf, "%032" PRIX64, v);
    return buf;
}

std::string quoted(const std::string& s) { return "\"" + s + "\""; }

// Shortest general form with 15 significant digits: fixed notation for
// decimal exponents -5..14, else mantissa and "E" exponent ("1E20", "1.5E-10").
std::string float_text(double d) {
    if (std::isnan(d)) return "NAN";
    if (std::isinf(d)) return d < 0 ? "-INF" : "INF";
    // Also catches negative zero, which would otherwise print with a sign.
    if (d == 0) return "0";
    char buf[64];
    // One digit before the point and 14 after make the 15 significant digits. The exponent is
    // taken from this rounded text, so a value that rounds up to the next power of ten already has
    // the higher exponent.
    std::snprintf(buf, sizeof buf, "%.14E", d);
    const char* e = std::strchr(buf, 'E');
    const int exp = std::atoi(e + 1);
    auto trim = [](std::string s) {
        // Zeros are dropped only behind a decimal point; without this test "100" would shrink to
        // "1".
        if (s.find('.') != std::string::npos) {
            while (!s.empty() && s.back() == '0') s.pop_back();
            if (!s.empty() && s.back() == '.') s.pop_back();
        }
        return s;
    };
    if (exp >= -5 && exp < 15) {
        // 14 - exp decimals keep 15 significant digits: 1234.5 has exp 3, prints with 11 decimals
        // as 1234.50000000000 and is trimmed to 1234.5. The range of exp keeps the precision
        // between 0 and 19.
        std::snprintf(buf, sizeof buf, "%.*f", 14 - exp, d);
        return trim(buf);
    }
    std::string mantissa = trim(std::string(static_cast<const char*>(buf), e));
    // std::to_string writes the exponent without plus sign or leading zeros, so E+20 becomes E20.
    return mantissa + "E" + std::to_string(exp);
}

std::string currency_text(int64_t x10000) {
    const bool neg = x10000 < 0;
    // Negating in unsigned arithmetic also works for the smallest int64_t, whose magnitude has no
    // signed form.
    const uint64_t mag = neg ? 0 - static_cast<uint64_t>(x10000) : static_cast<uint64_t>(x10000);
    std::string text = (neg ? "-" : "") + std::to_string(mag / 10000);
    uint64_t frac = mag % 10000;
    if (frac != 0) {
        char buf[8];
        // The leading zeros carry the place value: 500 gives "0500", trimmed to "05", hence 0.05.
        // As frac is not zero, the trimming loop stops before the string is empty.
        std::snprintf(buf, sizeof buf, "%04u", static_cast<unsigned>(frac));
        std::string f = buf;
        while (f.back() == '0') f.pop_back();
        text += "." + f;
    }
    return text;
}

// Shifts fix the byte order as lowest first on any machine; get_u64 rebuilds the value from the
// last byte down.
void put_u64(Stream& s, uint64_t v) {
    uint8_t b[8];
    for (int k = 0; k < 8; ++k) b[k] = static_cast<uint8_t>(v >> (8 * k));
    write_exact(s, b, 8);
}

uint64_t get_u64(Stream& s) {
    uint8_t b[8];
    read_exact(s, b, 8);
    uint64_t v = 0;
    for (int k = 7; k >= 0; --k) v = (v << 8) | b[k];
    return v;
}

constexpr size_t kShortStringMax = 255;

}  // namespace

std::string varrec_to_text(const TVarRec& v) {
    const auto word = static_cast<uint64_t>(v.i);
    // Switches on the number because varrec_read accepts any kind byte; values outside VarKind
    // reach the default case.
    switch (static_cast<int>(v.kind)) {
        case 0: return "Integer = " + std::to_string(static_cast<int32_t>(v.i));
        case 1: return std::string("Boolean = ") + ((v.i & 0xFF) ? "-1" : "0");
        case 2: {
            std::string ch;
            append_utf8(ch, static_cast<char32_t>(v.i & 0xFF));  // the 8-bit code page is Latin-1
            char code[8];
            std::snprintf(code, sizeof code, "%02X", static_cast<unsigned>(v.i & 0xFF));
            return "Ansichar = " + quoted(ch) + " (#$" + code + ")";
        }
        case 3: return "Extended = " + float_text(v.d);
        case 4: return "ShortString = " + quoted(v.s);
        case 5: return "Pointer = $" + hex32(word);
        case 6: return "PAnsichar = " + quoted(v.s);
        case 7: return "Tobject = $" + hex32(word);
        case 8: return "TClass = $" + hex32(word);
        case 9: {
            // A lone surrogate shows as U+FFFD between the quotes, while the hex code still gives
            // the real unit.
            const auto unit = static_cast<char16_t>(v.i & 0xFFFF);
            char code[8];
            std::snprintf(code, sizeof code, "%04X", static_cast<unsigned>(unit));
            return "Widechar = " + quoted(utf16_to_utf8(std::u16string_view(&unit, 1))) + " (#$" +
                   code + ")";
        }
        case 10: return "PWidechar = " + quoted(v.s);
        case 11: return "Ansistring = " + quoted(v.s);
        case 12: return "Currency = " + currency_text(v.i);
        case 13: return "Variant = " + v.s;
        case 14: return "Interface = $" + hex32(word);
        case 15:
        case 17: return "Widestring = " + quoted(v.s);
        case 16: return "Int64 = " + std::to_string(v.i);
        default:
            return "unknow type (" + std::to_string(static_cast<int>(v.kind)) + ") data = $" +
                   hex32(word);
    }
}

void varrec_write(Stream& stream, const TVarRec& v) {
    const int kind = static_cast<int>(v.kind);
    // Tested before the kind byte goes out, so a refused string leaves nothing half-written in the
    // stream.
    if (kind == 4 && v.s.size() > kShortStringMax)
        throw EWriteError("Write error at offset " + std::to_string(stream.position()) +
                          ". Short string of " + std::to_string(v.s.size()) +
                          " bytes exceeds 255 bytes");
    const auto kind_byte = static_cast<uint8_t>(kind);
    write_exact(stream, &kind_byte, 1);
    switch (kind) {
        case 0: write_vint(stream, static_cast<int32_t>(v.i)); break;
        case 1:
        case 2: {
            const auto b = static_cast<uint8_t>(v.i);
            write_exact(stream, &b, 1);
            break;
        }
        case 3: {
            uint64_t bits;
            // Copies the bit pattern, so every double comes back exactly, NaN payloads included.
            std::memcpy(&bits, &v.d, 8);
            put_u64(stream, bits);
            break;
        }
        case 5: case 7: case 8: case 14: case 12: case 16:
            put_u64(stream, static_cast<uint64_t>(v.i));
            break;
        case 4: case 6: case 11: write_rawstring(stream, v.s); break;
        case 9: {
            const uint8_t b[2] = {static_cast<uint8_t>(v.i), static_cast<uint8_t>(v.i >> 8)};
            write_exact(stream, b, 2);
            break;
        }
        case 10: case 13: case 15: case 17: write_utf8string(stream, v.s); break;
        // An unknown kind is stored as its kind byte alone, and varrec_read likewise expects no
        // payload for it.
        default: break;
    }
}

void varrec_read(Stream& stream, TVarRec& v) {
    uint8_t kind_byte = 0;
    read_exact(stream, &kind_byte, 1);
    // Filled in place of v, which is assigned only at the end: an exception on the way leaves the
    // caller's argument as it was. Fields the kind does not use keep their defaults.
    TVarRec r;
    r.kind = static_cast<VarKind>(kind_byte);
    switch (kind_byte) {
        case 0: {
            int32_t i = 0;
            read_vint32(stream, i);
            r.i = i;
            break;
        }
        case 1:
        case 2: {
            uint8_t b = 0;
            read_exact(stream, &b, 1);
            r.i = b;
            break;
        }
        case 9: {
            uint8_t b[2];
            read_exact(stream, b, 2);
            // Low byte first, as written: AC 20 gives 0x20AC.
            r.i = b[0] | (b[1] << 8);
            break;
        }
        case 3: {
            const uint64_t bits = get_u64(stream);
            std::memcpy(&r.d, &bits, 8);
            break;
        }
        case 5: case 7: case 8: case 14: case 12: case 16:
            r.i = static_cast<int64_t>(get_u64(stream));
            break;
        case 4:
            read_rawstring(stream, r.s);
            if (r.s.size() > kShortStringMax)
                throw EReadError("Read error at offset " + std::to_string(stream.position()) +
                                 ". Short string of " + std::to_string(r.s.size()) +
                                 " bytes exceeds 255 bytes");
            break;
        case 6: case 11: read_rawstring(stream, r.s); break;
        case 10: case 13: case 15: case 17: read_utf8string(stream, r.s); break;
        default: break;
    }
    v = std::move(r);
}

}  // namespace orvid::base
