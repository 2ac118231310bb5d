// src/log/log_kinds.cpp
#include "log/log_kinds.h"

#include "base/utf16.h"

namespace orvid::log {

namespace {

// The position in this table and in kKindIdents is the Tlog_kind value, so entries must stay in
// enum order; log_kind_name also uses the last one, at 13, for larger values.
const char* const kKindNames[kLogKindCount] = {
    "------------", "Group", "Show Stopper", "Critical", "Exception", "Error", "Warning",
    "Hint", "Important", "Info", "Verbose", "Very Verbose", "Debug", "Unknown",
};

const char* const kKindIdents[kLogKindCount] = {
    "LK_DECORATION", "LK_GROUP", "LK_SHOWSTOPPER", "LK_CRITICAL", "LK_EXCEPTION", "LK_ERROR", "LK_WARNING",
    "LK_HINT", "LK_IMPORTANT", "LK_INFO", "LK_VERBOSE", "LK_VERYVERBOSE", "LK_DEBUG", "LK_UNDEFINED",
};

// Folds only A to Z, by adding 32 ('A' 65 becomes 'a' 97); other bytes must match exactly,
// whatever the locale.
bool equals_ascii_ci(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i) {
        char x = a[i], y = b[i];
        if (x >= 'A' && x <= 'Z') x = static_cast<char>(x + 32);
        if (y >= 'A' && y <= 'Z') y = static_cast<char>(y + 32);
        if (x != y) return false;
    }
    return true;
}

ECheckValueArray build_glyphs() {
    static const char32_t cps[kCheckValueCount] = {
        0,       0x2B1B,  0x274E,  0x2705,  0x2714,  0x274C,  0x26AA,  0x2B1C,  0x1F518, 0x1F533,
        0x1F532, 0x2611,  0x270F,  0x1F4C1, 0x1F4DD, 0x1F4CB, 0x1F5C3, 0x1F5D1, 0x2699,  0x26A0,
        0x2754,  0x2755,  0x1F4CC, 0x1F4CD, 0x1F4C8, 0x1F4C9, 0x1F4C6, 0x1F4BC, 0x1F4E6, 0x1F4C0,
        0x1F39E, 0x1F4FA, 0x1F4F7, 0x1F3A5, 0x1F509, 0x1F3A4, 0x1F3A7, 0x1F4FB, 0x1F4F1, 0x1F642,
        0x1F610, 0x1F641, 0x1F4AF, 0x1F44C, 0x1F44D, 0x1F44E, 0x1F440, 0x1F441,
    };
    ECheckValueArray a;
    // Starting at 1 leaves slot 0 an empty string; the later code points sit at their ECheckValue
    // positions.
    for (int i = 1; i < kCheckValueCount; ++i) base::append_utf8(a[i], cps[i]);
    return a;
}

}  // namespace

std::string log_kind_name(Tlog_kind kind) {
    return kKindNames[kind > LK_DEBUG ? LK_UNDEFINED : kind];
}

std::string log_kind_ident(Tlog_kind kind) {
    // A value past the table gives an empty text instead of a read beyond its end.
    return kind < kLogKindCount ? kKindIdents[kind] : "";
}

Tlog_kind log_kind_from_name(std::string_view name) {
    for (int k = LK_DECORATION; k <= LK_DEBUG; ++k)
        if (equals_ascii_ci(name, kKindNames[k])) return static_cast<Tlog_kind>(k);
    return LK_UNDEFINED;
}

std::string kinds_to_text(Tlog_kinds kinds) {
    std::string out = "[";
    bool first = true;
    // Walks the bits upwards: bits 0x1020 (5 and 12) give "[LK_ERROR,LK_DEBUG]". Bits 14 and 15
    // have no name and are left out.
    for (int k = 0; k < kLogKindCount; ++k) {
        if (!kinds.contains(static_cast<Tlog_kind>(k))) continue;
        if (!first) out += ',';
        out += kKindIdents[k];
        first = false;
    }
    return out + "]";
}

// Brackets, commas and blanks all just end a word, so "LK_INFO LK_DEBUG" parses too, and a text
// without words gives the empty set.
bool text_to_kinds(std::string_view text, Tlog_kinds& kinds) {
    Tlog_kinds result;
    std::string word;
    auto flush = [&]() -> bool {
        // Neighbouring separators such as ", " leave no word between them, which is not an error.
        if (word.empty()) return true;
        for (int k = 0; k < kLogKindCount; ++k) {
            if (equals_ascii_ci(word, kKindIdents[k])) {
                result.include(static_cast<Tlog_kind>(k));
                word.clear();
                return true;
            }
        }
        return false;
    };
    for (char c : text) {
        if (c == '[' || c == ']' || c == ',' || c == ' ' || c == '\t' || c == '\r' || c == '\n') {
            if (!flush()) return false;
        } else {
            word += c;
        }
    }
    // The last word may have no separator after it.
    if (!flush()) return false;
    // Assigned only here, so the caller's set is unchanged after a failure.
    kinds = result;
    return true;
}

const ECheckValueArray& check_value_glyphs() {
    // Built once, on the first call; the language makes concurrent first callers wait until it is
    // complete.
    static const ECheckValueArray glyphs = build_glyphs();
    return glyphs;
}

}  // namespace orvid::log
