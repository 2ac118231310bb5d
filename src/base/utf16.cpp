/*
 * Converts text between UTF-8 and UTF-16, and repairs ill-formed UTF-8 on the way. Everything that
 * reads UTF-8 goes through next_code_point, so validation, length counting, sanitizing and
 * conversion agree on where each sequence ends. Both functions that build UTF-8 from decoded text,
 * and the UTF-16 direction, emit through append_utf8, which is the one place that refuses
 * surrogates and values above U+10FFFF. No state is kept between calls.
 */
#include "base/utf16.h"

#include <cstdint>

namespace orvid::base {
namespace {

constexpr char32_t kReplacement = 0xFFFD;

// Decodes one code point at text[i], advancing i past it. Ill-formed input
// yields U+FFFD and advances over the maximal ill-formed subpart, as the
// Unicode standard recommends (and as Python's "replace" handler does).
char32_t next_code_point(std::string_view text, size_t& i, bool* ill = nullptr) {
    const auto b0 = static_cast<uint8_t>(text[i]);
    if (b0 < 0x80) {
        ++i;
        return b0;
    }
    // Set before decoding so that each early return below reports ill-formed input; only a
    // complete sequence clears it. A U+FFFD properly encoded in the text is thereby told apart
    // from a replacement.
    if (ill) *ill = true;
    int need;
    char32_t cp;
    uint8_t lo = 0x80, hi = 0xBF;
    if (b0 >= 0xC2 && b0 <= 0xDF) {
        need = 1; cp = b0 & 0x1F;
    } else if (b0 >= 0xE0 && b0 <= 0xEF) {
        need = 2; cp = b0 & 0x0F;
        // The narrowed range applies to the second byte only. It rejects overlong forms (E0 80
        // 80), surrogates (ED A0 80) and values above U+10FFFF (F4 90 80 80) before any bits are
        // combined.
        if (b0 == 0xE0) lo = 0xA0;
        if (b0 == 0xED) hi = 0x9F;
    } else if (b0 >= 0xF0 && b0 <= 0xF4) {
        need = 3; cp = b0 & 0x07;
        if (b0 == 0xF0) lo = 0x90;
        if (b0 == 0xF4) hi = 0x8F;
    } else {
        ++i;
        return kReplacement;
    }
    ++i;
    for (int k = 0; k < need; ++k) {
        if (i >= text.size()) return kReplacement;
        const auto b = static_cast<uint8_t>(text[i]);
        // The offending byte is not consumed, since it may start the next character: E2 82 41
        // gives one U+FFFD and then "A".
        if (b < lo || b > hi) return kReplacement;
        lo = 0x80; hi = 0xBF;
        cp = (cp << 6) | (b & 0x3F);
        ++i;
    }
    if (ill) *ill = false;
    return cp;
}

// Windows-1252's characters for the bytes 0x80 .. 0x9F (0: undefined there).
constexpr char16_t kCp1252High[32] = {
    0x20AC, 0,      0x201A, 0x0192, 0x201E, 0x2026, 0x2020, 0x2021, 0x02C6, 0x2030, 0x0160,
    0x2039, 0x0152, 0,      0x017D, 0,      0,      0x2018, 0x2019, 0x201C, 0x201D, 0x2022,
    0x2013, 0x2014, 0x02DC, 0x2122, 0x0161, 0x203A, 0x0153, 0,      0x017E, 0x0178};

}  // namespace

bool is_utf8(std::string_view text) {
    size_t i = 0;
    while (i < text.size()) {
        bool ill = false;
        next_code_point(text, i, &ill);
        if (ill) return false;
    }
    return true;
}

std::string utf8_from_legacy_bytes(std::string_view bytes) {
    std::string out;
    out.reserve(bytes.size() + bytes.size() / 2);
    size_t i = 0;
    while (i < bytes.size()) {
        const size_t at = i;
        bool ill = false;
        const char32_t cp = next_code_point(bytes, i, &ill);
        if (!ill) {
            append_utf8(out, cp);
            continue;
        }
        // One byte of the ill-formed part, read as Windows-1252; the bytes
        // after it are decoded afresh.
        i = at + 1;
        const auto b = static_cast<uint8_t>(bytes[at]);
        // An ill-formed part never starts with an ASCII byte, so b is at least 0x80 and the table
        // index stays within 0..31. From 0xA0 up, Windows-1252 equals Latin-1 and the byte is the
        // code point.
        const char32_t legacy = b >= 0xA0 ? b : kCp1252High[b - 0x80];
        append_utf8(out, legacy ? legacy : kReplacement);
    }
    return out;
}

void append_utf8(std::string& out, char32_t cp) {
    if ((cp >= 0xD800 && cp <= 0xDFFF) || cp > 0x10FFFF) cp = kReplacement;
    if (cp < 0x80) {
        out.push_back(static_cast<char>(cp));
    } else if (cp < 0x800) {
        out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else if (cp < 0x10000) {
        out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else {
        out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    }
}

std::u16string utf8_to_utf16(std::string_view text) {
    std::u16string out;
    // Enough for any input: no UTF-8 sequence yields more UTF-16 units than it has bytes.
    out.reserve(text.size());
    size_t i = 0;
    while (i < text.size()) {
        const char32_t cp = next_code_point(text, i);
        if (cp >= 0x10000) {
            // U+1F600 leaves v = 0xF600; its upper ten bits 0x3D give D83D and its lower ten 0x200
            // give DE00.
            const char32_t v = cp - 0x10000;
            out.push_back(static_cast<char16_t>(0xD800 + (v >> 10)));
            out.push_back(static_cast<char16_t>(0xDC00 + (v & 0x3FF)));
        } else {
            out.push_back(static_cast<char16_t>(cp));
        }
    }
    return out;
}

std::string utf16_to_utf8(std::u16string_view text) {
    std::string out;
    out.reserve(text.size());
    for (size_t i = 0; i < text.size(); ++i) {
        char32_t cp = text[i];
        // Only a high surrogate directly followed by a low one is joined. Any other surrogate
        // passes through unchanged and append_utf8 turns it into U+FFFD.
        if (cp >= 0xD800 && cp <= 0xDBFF && i + 1 < text.size() && text[i + 1] >= 0xDC00 &&
            text[i + 1] <= 0xDFFF) {
            cp = 0x10000 + ((cp - 0xD800) << 10) + (text[i + 1] - 0xDC00);
            ++i;
        }
        append_utf8(out, cp);
    }
    return out;
}

size_t utf16_length(std::string_view text) {
    size_t n = 0, i = 0;
    while (i < text.size()) n += next_code_point(text, i) >= 0x10000 ? 2 : 1;
    return n;
}

std::string utf8_sanitize(std::string_view text) {
    std::string out;
    // Only a starting size: one bad byte grows to the three bytes of U+FFFD.
    out.reserve(text.size());
    size_t i = 0;
    while (i < text.size()) append_utf8(out, next_code_point(text, i));
    return out;
}

}  // namespace orvid::base
