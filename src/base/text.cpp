// src/base/text.cpp
#include "base/text.h"

#include <cmath>
#include <cstdio>
#include <map>

#include "base/exception.h"
#include "base/format.h"
#include "base/number_text.h"
#include "base/utf16_text.h"

namespace orvid::base {

namespace {

// Parses, compares, splits, pads and formats short texts, keeping no state of its own between
// calls. ASCII case folding at the bottom feeds compare_bytes and equal_text, which carry the
// public comparisons and the string-list functions. Version comparison cuts both texts into parts,
// turns release words into small numbers and compares by value where both sides are integers.
// Routines that count characters work on a UTF-16 copy and convert back to UTF-8 at the end.
// Formatting enters through safe_format, which falls back to tolerant_format when the strict
// formatter raises EConvertError.
unsigned char fold_byte(unsigned char c) { return (c >= 'a' && c <= 'z') ? static_cast<unsigned char>(c & ~0x20) : c; }

// Only ASCII letters fold, so the bytes of a multi-byte UTF-8 character must match exactly.
bool ascii_iequal(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i)
        if (fold_byte(static_cast<unsigned char>(a[i])) != fold_byte(static_cast<unsigned char>(b[i]))) return false;
    return true;
}

// The first differing byte decides, compared as unsigned so that bytes from 0x80 up sort after
// ASCII. When one text is the start of the other, the shorter sorts first: "ab" against "abcd"
// gives 2 - 4 = -2.
int compare_bytes(std::string_view a, std::string_view b, bool fold_case) {
    const size_t m = std::min(a.size(), b.size());
    for (size_t i = 0; i < m; ++i) {
        auto x = static_cast<unsigned char>(a[i]);
        auto y = static_cast<unsigned char>(b[i]);
        if (fold_case) {
            x = fold_byte(x);
            y = fold_byte(y);
        }
        if (x != y) return int{x} - int{y};
    }
    return static_cast<int>(a.size()) - static_cast<int>(b.size());
}

// Whole-text integer: optional sign, decimal digits, or "$"/"0x" hexadecimal.
bool text_to_int64(std::string_view s, int64_t& out) {
    size_t i = 0;
    bool neg = false;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) neg = s[i++] == '-';
    int base = 10;
    if (i < s.size() && s[i] == '$') {
        base = 16;
        ++i;
    } else if (i + 1 < s.size() && s[i] == '0' && (s[i + 1] == 'x' || s[i + 1] == 'X')) {
        base = 16;
        i += 2;
    }
    if (i >= s.size()) return false;
    unsigned __int128 v = 0;
    for (; i < s.size(); ++i) {
        int d;
        char c = s[i];
        if (c >= '0' && c <= '9') d = c - '0';
        else if (base == 16 && c >= 'a' && c <= 'f') d = c - 'a' + 10;
        else if (base == 16 && c >= 'A' && c <= 'F') d = c - 'A' + 10;
        else return false;
        // The check below ends the loop as soon as v passes 2^64, so the 128-bit accumulator
        // cannot overflow however long the digit string is.
        v = v * static_cast<unsigned>(base) + static_cast<unsigned>(d);
        if (v > (static_cast<unsigned __int128>(1) << 64)) return false;
    }
    // The decimal range is lopsided: 9223372036854775808 is accepted only with a minus sign.
    // Hexadecimal may fill all 64 bits, so "$FFFFFFFFFFFFFFFF" reads as -1.
    if (base == 10) {
        if (!neg && v > static_cast<unsigned __int128>(INT64_MAX)) return false;
        if (neg && v > static_cast<unsigned __int128>(INT64_MAX) + 1) return false;
    } else if (v > UINT64_MAX) {
        return false;
    }
    const auto u = static_cast<uint64_t>(v);
    out = neg ? static_cast<int64_t>(0 - u) : static_cast<int64_t>(u);
    return true;
}

bool equal_text(std::string_view a, std::string_view b, bool case_sensitive) {
    return case_sensitive ? a == b : ascii_iequal(a, b);
}

}  // namespace

int64_t parse_int(std::string_view text, size_t* end) {
    size_t i = 0;
    // Reading past the end yields NUL, so the scans below need no bounds checks.
    auto at = [&](size_t k) -> char { return k < text.size() ? text[k] : '\0'; };
    while (at(i) == ' ') ++i;
    // Text with nothing but blanks reports the index after them; text with other characters but no
    // digits reports 0 further down.
    if (at(i) == '\0') {
        if (end) *end = i;
        return 0;
    }
    bool neg = false;
    // Each minus flips the sign, and blanks may follow a sign, so "- -5" reads as 5.
    while (at(i) == '+' || at(i) == '-') {
        if (at(i) == '-') neg = !neg;
        ++i;
        while (at(i) == ' ') ++i;
    }
    bool hex = false;
    if (at(i) == '$') {
        hex = true;
        ++i;
    } else if (at(i) == '0' && (at(i + 1) == 'x' || at(i + 1) == 'X')) {
        hex = true;
        i += 2;
    }
    uint64_t v = 0;
    bool any = false;
    for (;; ++i) {
        char c = at(i);
        int d;
        if (c >= '0' && c <= '9') d = c - '0';
        else if (hex && c >= 'a' && c <= 'f') d = c - 'a' + 10;
        else if (hex && c >= 'A' && c <= 'F') d = c - 'A' + 10;
        else break;
        v = v * (hex ? 16u : 10u) + static_cast<uint64_t>(d);  // wraps by design
        any = true;
    }
    // A lone sign, "$" or "0x" ends up here. The caller can tell it from a real zero, for which
    // *end is at least 1.
    if (!any) {
        if (end) *end = 0;
        return 0;
    }
    if (end) *end = i;
    return neg ? static_cast<int64_t>(0 - v) : static_cast<int64_t>(v);
}

int ansi_compare_text(std::string_view a, std::string_view b) { return compare_bytes(a, b, true); }
int ansi_compare_str(std::string_view a, std::string_view b) { return compare_bytes(a, b, false); }

std::string version_word_rank(std::string_view part) {
    static constexpr std::string_view words = "privatealphabetarcrelease";
    if (part.empty() || part.size() > words.size()) return std::string(part);
    size_t pos = std::string_view::npos;
    // The first occurrence in the joined words decides, and only one that begins a word has a
    // rank. "b" is found at 13 and gives "-3", but "a" is found first at 5, inside "private", and
    // comes back unchanged.
    for (size_t i = 0; i + part.size() <= words.size(); ++i) {
        if (ascii_iequal(words.substr(i, part.size()), part)) {
            pos = i + 1;
            break;
        }
    }
    // The case numbers are the 1-based starts of the five words, so any change to the table means
    // working them out again.
    switch (pos) {
        case 1: return "-5";
        case 8: return "-4";
        case 13: return "-3";
        case 17: return "0";
        case 19: return "1";
        default: return std::string(part);
    }
}

int compare_versions(std::string_view a, std::string_view b) {
    // Runs of separators count as one, so "1..2" and "1.2" split alike. Splitting must come before
    // ranking, because '-' is a separator and would cut the sign off a rank such as "-3".
    auto split = [](std::string_view s) {
        static constexpr std::string_view seps = " \t\n\r.,:/_-";
        std::vector<std::string> parts;
        size_t i = 0;
        while (i < s.size()) {
            while (i < s.size() && seps.find(s[i]) != std::string_view::npos) ++i;
            size_t st = i;
            while (i < s.size() && seps.find(s[i]) == std::string_view::npos) ++i;
            if (i > st) parts.emplace_back(s.substr(st, i - st));
        }
        return parts;
    };
    const auto pa = split(a), pb = split(b);
    const size_t n = std::max(pa.size(), pb.size());
    for (size_t i = 0; i < n; ++i) {
        // A missing part counts as "0". Against "1.0", then, "1.0 beta" is older (-3 < 0), "1.0
        // rc" is equal and "1.0 release" is newer (1 > 0).
        const std::string x = i < pa.size() ? version_word_rank(pa[i]) : "0";
        const std::string y = i < pb.size() ? version_word_rank(pb[i]) : "0";
        int64_t xi = 0, yi = 0;
        int r;
        // Integers compare by value, so 10 is newer than 9. If either part is not an integer both
        // compare as text, and "10a" sorts before "9".
        if (text_to_int64(x, xi) && text_to_int64(y, yi)) r = xi < yi ? -1 : xi > yi ? 1 : 0;
        else r = compare_bytes(x, y, true);
        if (r != 0) return r;
    }
    return 0;
}

bool find_in_string_array(std::string_view text, const std::vector<std::string>& list, int32_t& index,
                          bool case_sensitive) {
    // An empty text or list returns before index is touched, while a search without a match sets
    // it to -1.
    if (text.empty() || list.empty()) return false;
    for (size_t i = 0; i < list.size(); ++i) {
        if (equal_text(list[i], text, case_sensitive)) {
            index = static_cast<int32_t>(i);
            return true;
        }
    }
    index = -1;
    return false;
}

bool string_in_array(std::string_view text, const std::vector<std::string>& list, bool case_sensitive) {
    int32_t i = 0;
    return find_in_string_array(text, list, i, case_sensitive);
}

bool array_remove_string(std::string_view text, std::vector<std::string>& list, bool case_sensitive) {
    int32_t i = 0;
    if (!find_in_string_array(text, list, i, case_sensitive)) return false;
    // Only the first match is removed; later duplicates stay.
    list.erase(list.begin() + i);
    return true;
}

bool array_add_unique(std::string_view text, std::vector<std::string>& list, bool case_sensitive) {
    int32_t i = 0;
    if (find_in_string_array(text, list, i, case_sensitive)) return false;
    list.emplace_back(text);
    return true;
}

double text_entropy(std::string_view text) {
    const std::u16string u = utf8_to_utf16(text);
    if (u.empty()) return 0.0;
    std::map<char16_t, size_t> counts;
    for (char16_t c : u) ++counts[c];
    const double n = static_cast<double>(u.size());
    double h = 0;
    for (const auto& [c, k] : counts) {
        const double p = static_cast<double>(k) / n;
        // Each distinct unit adds -p * log2(p): "aabb" has two units with p = 0.5 and gives 0.5 +
        // 0.5 = 1 bit. Counted units occur at least once, so p is never 0 and the logarithm stays
        // finite.
        h -= p * std::log2(p);
    }
    return h;
}

namespace {
std::u16string trim16(std::u16string_view s) {
    size_t a = 0, b = s.size();
    while (a < b && s[a] <= u' ') ++a;
    while (b > a && s[b - 1] <= u' ') --b;
    return std::u16string(s.substr(a, b - a));
}
}  // namespace

bool split_name_value(std::string_view text, std::string& name, std::string& value, char16_t separator,
                      bool unquote) {
    const std::u16string u = utf8_to_utf16(text);
    const size_t k = u.find(separator);
    std::u16string n, v;
    bool ok = false;
    if (k != std::u16string::npos && k > 0) {
        // The name is trimmed, but the value keeps its blanks unless unquote is set.
        n = trim16(std::u16string_view(u).substr(0, k));
        v = u.substr(k + 1);
        ok = true;
    } else {
        v = u;
    }
    if (unquote) {
        v = trim16(v);
        // The size test keeps a lone quote from serving as both the opening and the closing one.
        if (v.size() > 1 && v.front() == u'"' && v.back() == u'"') {
            std::u16string inner = v.substr(1, v.size() - 2), out;
            for (size_t i = 0; i < inner.size(); ++i) {
                out += inner[i];
                // Skipping the second of two adjacent quotes turns a doubled quote into one.
                if (inner[i] == u'"' && i + 1 < inner.size() && inner[i + 1] == u'"') ++i;
            }
            v = std::move(out);
        }
    }
    name = utf16_to_utf8(n);
    value = utf16_to_utf8(v);
    return ok;
}

std::string pad_string(std::string_view text, int32_t width, int32_t align, std::string_view fill) {
    const std::u16string t = utf8_to_utf16(text);
    const std::u16string f = utf8_to_utf16(fill);
    // Text that is already wide enough comes back whole; padding never cuts.
    if (width <= 0 || f.empty() || static_cast<int64_t>(t.size()) >= width) return std::string(text);
    if (align < 0 || align > 2) return std::string(text);
    const size_t n = static_cast<size_t>(width) - t.size();
    const size_t fl = f.size();
    auto forward = [&](size_t count, size_t last) {  // fill[0], fill[1], ... up to fill[last], repeated
        std::u16string s;
        for (size_t i = 0; i < count; ++i) s += f[std::min(i, last)];
        return s;
    };
    auto backward = [&](size_t count) {  // fill[f-1], ..., fill[0], fill[0], ...
        std::u16string s;
        for (size_t i = 0; i < count; ++i) s += f[i < fl ? fl - 1 - i : 0];
        return s;
    };
    std::u16string out;
    switch (align) {
        case 0: out = t + forward(n, fl - 1); break;
        // The left side gets the smaller half when n is odd. Width 7, "ab" and fill "12345" leave
        // n = 5: two units "12" on the left, three units "543" on the right, giving "12ab543".
        case 1: out = forward(n / 2, (fl + 1) / 2 - 1) + t + backward(n - n / 2); break;
        default: out = backward(n) + t; break;
    }
    return utf16_to_utf8(out);
}

namespace {
// Floats for people use the user's decimal separator.
std::string with_separator(std::string s) {
    const std::string& sep = default_format_settings().decimal_separator;
    if (sep == ".") return s;
    size_t p = s.find('.');
    if (p != std::string::npos) s.replace(p, 1, sep);
    return s;
}
}  // namespace

std::string safe_format(std::string_view fmt, const TVarRecArray& args) {
    try {
        return format(fmt, std::span<const TVarRec>(args.data(), args.size()));
    } catch (const EConvertError&) {
        return tolerant_format(fmt, args);
    }
}

std::string varrec_default_text(const TVarRec& v) {
    char buf[32];
    switch (v.kind) {
        case VarKind::Integer:
        case VarKind::Int64:
            return std::to_string(v.i);
        case VarKind::Boolean:
            return v.i ? "True" : "False";
        case VarKind::Char: {
            auto c = static_cast<unsigned char>(v.i);
            if (c < 0x80) return std::string(1, static_cast<char>(c));
            // Codes from 0x80 up are written as two UTF-8 bytes, the character code being the code
            // point: 0xE9 becomes 0xC3 0xA9.
            return std::string{static_cast<char>(0xC0 | (c >> 6)), static_cast<char>(0x80 | (c & 0x3F))};
        }
        case VarKind::WideChar:
            return utf16_to_utf8(std::u16string(1, static_cast<char16_t>(v.i)));
        case VarKind::Extended:
            return with_separator(float_to_text(v.d));
        case VarKind::Currency:
            // Currency arrives as an integer scaled by 10000, so 12345 stands for 1.2345.
            return with_separator(float_to_text(static_cast<double>(v.i) / 10000.0));
        case VarKind::Pointer:
        case VarKind::Object:
        case VarKind::Class:
        case VarKind::Interface:
            std::snprintf(buf, sizeof buf, "$%016llX", static_cast<unsigned long long>(v.i));
            return buf;
        default:
            return v.s;
    }
}

std::string tolerant_format(std::string_view fmt, const TVarRecArray& args) {
    static constexpr std::string_view marker = "[arg. out of range]";
    std::string out;
    if (fmt.empty()) return out;
    const TVarRecArray copy = args;
    const auto count = static_cast<int64_t>(copy.size());
    // Holds the index of the last argument used. Each specifier moves it on by one, and an
    // explicit index resets it: with arguments a and b, "%s %0:s %s" gives "a a b".
    int64_t i = -1;
    size_t p = 0;
    while (p < fmt.size()) {
        if (fmt[p] != '%') {
            out += fmt[p++];
            continue;
        }
        ++p;
        ++i;
        const int64_t before = i - 1;
        size_t d = p;
        while (d < fmt.size() && fmt[d] >= '0' && fmt[d] <= '9') ++d;
        if (d < fmt.size() && fmt[d] == ':') {
            int64_t idx = 0;
            // A colon without digits selects argument 0. An index of more than nine digits is
            // ignored, and the specifier takes the next argument in turn.
            if (d == p) i = 0;
            else if (d - p <= 9 && text_to_int64(fmt.substr(p, d - p), idx)) i = idx;
            p = d + 1;
        }
        while (p < fmt.size() && (fmt[p] == '-' || fmt[p] == '.' || fmt[p] == ':' || (fmt[p] >= '0' && fmt[p] <= '9'))) ++p;
        if (p < fmt.size() && fmt[p] == '%') {
            out += '%';
            ++p;
            i = before;  // "%%" is a literal and takes no argument
            continue;
        }
        if (i >= 0 && i < count) out += varrec_default_text(copy[static_cast<size_t>(i)]);
        else out += marker;
        if (p < fmt.size()) ++p;  // the conversion character
    }
    return out;
}

}  // namespace orvid::base
