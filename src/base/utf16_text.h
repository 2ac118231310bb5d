// src/base/utf16_text.h
#pragma once
#include <string>
#include <string_view>

namespace orvid::base {

// UTF-8 <-> UTF-16 for the rules that count or index UTF-16 code units.
// Malformed input (bad UTF-8, lone surrogates) becomes U+FFFD.
std::u16string utf8_to_utf16(std::string_view text);
std::string utf16_to_utf8(std::u16string_view text);
// Unicode lower-case mapping, independent of the user's locale.
std::string unicode_lower(std::string_view text);

}  // namespace orvid::base
