// src/base/utf16.h
#pragma once
#include <cstddef>
#include <string>
#include <string_view>

namespace orvid::base {

// Conversions between the UTF-8 text the system keeps and UTF-16, for the
// rules, hashes and formats that are defined on UTF-16 code units.
// Malformed input never fails: every ill-formed UTF-8 sequence (overlong
// forms, surrogates, values above U+10FFFF, truncated sequences) and every
// unpaired surrogate becomes U+FFFD, one per maximal ill-formed subpart.

std::u16string utf8_to_utf16(std::string_view text);
std::string utf16_to_utf8(std::u16string_view text);
// Number of UTF-16 code units of the UTF-8 text (what utf8_to_utf16 gives).
size_t utf16_length(std::string_view text);
// The UTF-8 text with every ill-formed sequence replaced by U+FFFD, that is
// utf16_to_utf8(utf8_to_utf16(text)).
std::string utf8_sanitize(std::string_view text);
// Whether text is well-formed UTF-8 (a Linux file name is bytes, which need
// not be).
bool is_utf8(std::string_view text);
// A text for people from bytes that may not be UTF-8 (a file name from an
// old archive or share): well-formed UTF-8 stays as it is, and each byte of
// an ill-formed part is read as Windows-1252, the Latin-1 of such names
// ("caf\xE9" gives "café"), U+FFFD for the five bytes that code leaves
// undefined. Always well-formed UTF-8.
std::string utf8_from_legacy_bytes(std::string_view bytes);
// Appends the UTF-8 form of one code point (U+FFFD for surrogates and values
// above U+10FFFF).
void append_utf8(std::string& out, char32_t cp);

}  // namespace orvid::base
