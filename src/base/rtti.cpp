// src/base/rtti.cpp
#include "base/rtti.h"

#include <cstring>

#include "base/utf16_text.h"

namespace orvid::base {

namespace {

// Bytes beyond the stored size stay 0, so a smaller variable reads as an unsigned number.
uint64_t read_uint(const void* p, uint32_t size) {
    uint64_t v = 0;
    std::memcpy(&v, p, size > 8 ? 8 : size);  // little-endian host
    return v;
}

void write_uint(void* p, uint32_t size, uint64_t v) { std::memcpy(p, &v, size > 8 ? 8 : size); }

// Folds only A to Z; other bytes, including those of UTF-8 sequences, must match exactly.
bool ascii_iequals(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i) {
        char x = a[i], y = b[i];
        if (x >= 'A' && x <= 'Z') x = char(x + 32);
        if (y >= 'A' && y <= 'Z') y = char(y + 32);
        if (x != y) return false;
    }
    return true;
}

bool is_enum(const TypeInfo& t) { return t.kind == TTypeKind::tkEnumeration && !t.members.empty(); }

// The size check guarantees that the whole set fits the 64-bit word that the set functions work
// on.
bool is_enum_set(const TypeInfo& t) {
    return t.kind == TTypeKind::tkSet && t.element && is_enum(*t.element) &&
           (t.size == 1 || t.size == 2 || t.size == 4 || t.size == 8);
}

}  // namespace

std::string enum_to_name(const void* value, const TypeInfo& type) {
    if (!is_enum(type) || !value) return {};
    uint64_t ord = read_uint(value, type.size);
    // Must come before the range check: a Boolean byte of 255 is "True", although it is no valid
    // index into the members.
    if (type.is_boolean) return ord ? "True" : "False";
    // Ordinals are read unsigned, so a stored byte of -1 arrives as 255 and is refused here unless
    // the type has that many members.
    if (ord >= type.members.size()) return {};
    return type.members[ord];
}

bool name_to_enum(void* value, const TypeInfo& type, std::string_view name) {
    if (!is_enum(type) || !value || name.size() >= 256) return false;
    for (size_t i = 0; i < type.members.size(); ++i) {
        if (ascii_iequals(type.members[i], name)) {
            // The position in members is the ordinal, so their order must match the declared
            // values.
            write_uint(value, type.size, i);
            return true;
        }
    }
    return false;
}

std::string set_to_text(const void* set, const TypeInfo& type, bool without_brackets) {
    if (!is_enum_set(type) || !set) return {};
    uint64_t bits = read_uint(set, type.size);
    std::string out;
    const auto& names = type.element->members;
    // The limit of 64 keeps the shift defined; set bits that have no member name are left out of
    // the text.
    for (size_t i = 0; i < names.size() && i < 64; ++i) {
        if (bits & (uint64_t{1} << i)) {
            if (!out.empty()) out += ',';
            out += names[i];
        }
    }
    return without_brackets ? out : "[" + out + "]";
}

// Works on a copy of the bits and stores it once at the end. With members Red and DarkRed and an
// empty set, "[red,dark]" finds Red by its full name and DarkRed by the part "dark", so the stored
// bits are 3.
bool text_to_set(void* set, const TypeInfo& type, std::string_view text) {
    if (!is_enum_set(type) || !set) return false;
    // Brackets are removed only at the two ends; one inside the text stays part of its piece.
    auto strip = [](char c) {
        return c == '[' || c == ']' || c == ' ' || c == ',' || c == '\t' || c == '\n' || c == '\r';
    };
    auto split = [](char c) { return c == ',' || c == ' ' || c == '\r' || c == '\n' || c == '\t'; };
    while (!text.empty() && strip(text.front())) text.remove_prefix(1);
    while (!text.empty() && strip(text.back())) text.remove_suffix(1);
    // Starts from the present content, so members already in the set remain; a caller that wants
    // only the named ones must clear it first.
    uint64_t bits = read_uint(set, type.size);
    const auto& names = type.element->members;
    const size_t max_members = size_t{type.size} * 8;
    bool all = true;
    size_t i = 0;
    while (i < text.size()) {
        while (i < text.size() && split(text[i])) ++i;
        size_t start = i;
        while (i < text.size() && !split(text[i])) ++i;
        if (i == start) continue;
        std::string_view piece = text.substr(start, i - start);
        // An exact member name wins over a longer name that merely contains it.
        int32_t idx = string_array_index(piece, names, true);
        if (idx < 0) idx = string_array_index(piece, names, false);
        // A member beyond the set's own width has no bit to store: a one-byte set takes indexes 0
        // to 7.
        if (idx < 0 || static_cast<size_t>(idx) >= max_members) {
            all = false;
            continue;
        }
        bits |= uint64_t{1} << idx;
    }
    write_uint(set, type.size, bits);
    return all;
}

std::vector<TEnumValue> enum_values(const TypeInfo& type) {
    std::vector<TEnumValue> out;
    if (!is_enum(type)) return out;
    for (size_t i = 0; i < type.members.size(); ++i) out.push_back({type.members[i], static_cast<int32_t>(i)});
    return out;
}

// Hands out the descriptor's own pointer, not a copy; element stays untouched when the result is
// false.
bool array_element_type(const TypeInfo& type, const TypeInfo*& element) {
    if (!type.is_array() || !type.element) return false;
    element = type.element;
    return true;
}

int32_t string_array_index(std::string_view text, const std::vector<std::string>& list, bool exact) {
    if (list.empty()) return -1;
    // Every string contains the empty text, so a loose search would wrongly pick the first
    // element. An exact search may still look for an empty element.
    if (!exact && text.empty()) return -1;
    const std::string t = unicode_lower(text);
    for (size_t i = 0; i < list.size(); ++i) {
        const std::string e = unicode_lower(list[i]);
        // The first hit wins, so in a loose search the list order decides between several elements
        // that contain the text.
        if (exact ? e == t : e.find(t) != std::string::npos) return static_cast<int32_t>(i);
    }
    return -1;
}

}  // namespace orvid::base
