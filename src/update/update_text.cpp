// src/update/update_text.cpp
#include "update/update_text.h"

#include <charconv>

namespace orvid::update {

std::string trim_text(std::string_view s) {
    // Bytes up to 0x20 count as blanks, control characters included; text of blanks alone gives an
    // empty string.
    size_t b = 0, e = s.size();
    while (b < e && static_cast<unsigned char>(s[b]) <= ' ') ++b;
    while (e > b && static_cast<unsigned char>(s[e - 1]) <= ' ') --e;
    return std::string(s.substr(b, e - b));
}

std::string lower_ascii(std::string_view s) {
    std::string out(s);
    for (char& c : out)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return out;
}

std::string replace_all_nocase(std::string_view text, std::string_view what, std::string_view with) {
    if (what.empty()) return std::string(text);
    // lower_ascii keeps the length, so an offset found in lt fits text too, and the parts copied
    // from text keep their case.
    const std::string lt = lower_ascii(text), lw = lower_ascii(what);
    std::string out;
    size_t pos = 0;
    for (;;) {
        size_t hit = lt.find(lw, pos);
        if (hit == std::string::npos) break;
        out.append(text.substr(pos, hit - pos));
        out.append(with);
        pos = hit + what.size();
    }
    out.append(text.substr(pos));
    return out;
}

std::optional<int64_t> parse_decimal(std::string_view s) {
    std::string t = trim_text(s);
    if (t.empty()) return std::nullopt;
    const char* b = t.data();
    const char* e = t.data() + t.size();
    if (*b == '+') {
        ++b;
        // from_chars takes "-" itself but no "+", so the plus is stepped over here and "+-5" has
        // to be refused by hand.
        if (b != e && *b == '-') return std::nullopt;
    }
    int64_t v = 0;
    auto [p, ec] = std::from_chars(b, e, v);
    // p short of e means trailing text, as in "12x"; a lone "+" leaves b at e.
    if (ec != std::errc() || p != e || b == e) return std::nullopt;
    return v;
}

}  // namespace orvid::update
