// src/base/rtti.h
#pragma once
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/type_info.h"

namespace orvid::base {

// Enumeration and set names, driven by the type descriptors. Stateless and
// thread-safe. Variables are passed by address and read or written with the
// stored size of their type.

struct TEnumValue {
    std::string name;
    int32_t ord_value = 0;
};

// The member's name; "" when the type is not an enumeration or the stored
// ordinal is outside it. The Boolean type gives "True" for any non-zero byte.
std::string enum_to_name(const void* value, const TypeInfo& type);
// Stores the ordinal of the member named `name` (ASCII case ignored); false and
// the variable untouched when the type is not an enumeration or no member has
// that name.
bool name_to_enum(void* value, const TypeInfo& type, std::string_view name);
// Member names of the set joined by ",", in ordinal order, inside "[" "]"
// unless without_brackets; "" when the type is not a set of 1, 2, 4 or 8 bytes.
std::string set_to_text(const void* set, const TypeInfo& type, bool without_brackets);
// Adds the members named in text to the set. A piece selects the member whose
// name equals it (case ignored), else the first member whose name contains it.
// False when a piece selects nothing (the others are still applied) or the
// type is not a set of 1, 2, 4 or 8 bytes.
bool text_to_set(void* set, const TypeInfo& type, std::string_view text);
std::vector<TEnumValue> enum_values(const TypeInfo& type);
bool array_element_type(const TypeInfo& type, const TypeInfo*& element);
// Index of the first element equal to (exact) or containing (not exact) text,
// both lower-cased by the Unicode mapping; -1 when none.
int32_t string_array_index(std::string_view text, const std::vector<std::string>& list, bool exact);

// Typed conveniences.
template <typename E>
std::string enum_to_name(E value) {
    return enum_to_name(&value, type_info_of<E>());
}
template <typename E>
bool name_to_enum(E& value, std::string_view name) {
    return name_to_enum(&value, type_info_of<E>(), name);
}
template <typename S>
std::string set_to_text(const S& set, bool without_brackets) {
    return set_to_text(&set, type_info_of<S>(), without_brackets);
}
template <typename S>
bool text_to_set(S& set, std::string_view text) {
    return text_to_set(&set, type_info_of<S>(), text);
}

}  // namespace orvid::base
