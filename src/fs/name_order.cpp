// src/fs/name_order.cpp
#include "fs/name_order.h"

#include <unicode/uchar.h>

#include "base/utf16.h"

namespace orvid::fs {

namespace {

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// The code point at i of well-formed UTF-8 text; i moves past it.
char32_t next_code_point(std::string_view s, size_t& i) {
    const auto b = static_cast<unsigned char>(s[i]);
    if (b < 0x80) {
        ++i;
        return b;
    }
    const int extra = b >= 0xF0 ? 3 : b >= 0xE0 ? 2 : 1;
    char32_t cp = b & (0x3F >> extra);
    for (int k = 1; k <= extra && i + k < s.size(); ++k) cp = (cp << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3F);
    i += static_cast<size_t>(extra) + 1;
    return cp;
}

char32_t folded(char32_t cp) {
    if (cp < 0x80) return (cp >= 'A' && cp <= 'Z') ? cp + ('a' - 'A') : cp;
    return static_cast<char32_t>(u_foldCase(static_cast<UChar32>(cp), U_FOLD_CASE_DEFAULT));
}

// <0, 0, >0 as a is shown before, with, after b (both well-formed UTF-8),
// letter case and leading zeros aside.
int compare_text(std::string_view a, std::string_view b) {
    size_t i = 0, j = 0;
    while (i < a.size() && j < b.size()) {
        if (is_digit(a[i]) && is_digit(b[j])) {
            // A run of digits by its value: without its leading zeros, the
            // longer run is the larger number, else the digits tell.
            while (i < a.size() && a[i] == '0') ++i;
            while (j < b.size() && b[j] == '0') ++j;
            size_t ei = i, ej = j;
            while (ei < a.size() && is_digit(a[ei])) ++ei;
            while (ej < b.size() && is_digit(b[ej])) ++ej;
            if (ei - i != ej - j) return ei - i < ej - j ? -1 : 1;
            if (const int c = a.substr(i, ei - i).compare(b.substr(j, ej - j)); c != 0) return c;
            i = ei;
            j = ej;
            continue;
        }
        const char32_t x = folded(next_code_point(a, i)), y = folded(next_code_point(b, j));
        if (x != y) return x < y ? -1 : 1;
    }
    if (i < a.size()) return 1;
    if (j < b.size()) return -1;
    return 0;
}

}  // namespace

bool name_is_text(std::string_view name) { return base::is_utf8(name); }

bool shown_before(std::string_view a, bool a_text, std::string_view b, bool b_text) {
    if (a_text != b_text) return a_text;
    if (a_text)
        if (const int c = compare_text(a, b); c != 0) return c < 0;
    // Equal but for case or zeros, or no text: the bytes give a fixed order.
    return a < b;
}

bool shown_before(std::string_view a, std::string_view b) {
    return shown_before(a, name_is_text(a), b, name_is_text(b));
}

}  // namespace orvid::fs
